// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The entrance decision: a vehicle with a plate (0x30) and one without (0x31).
#include "JuxBusinessEntrance.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"

namespace {

const BusinessOpenSide &kSide = kBusinessEntranceSide;
constexpr uint8_t kIdle = BUSINESS_FLOW_STATUS_IN_IDLE;

VehiclePlateEntry &Vehicle() { return pBusinessFlowInfo->tVehicle.tPlate; }

struct PlateText {
  char text[11];
  PlateText() {
    const unsigned char *plate = Vehicle().ucVehiclePlateNumber;
    const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
    memcpy(text, plate, n);
    text[n] = '\0';
  }
};

void SetStatus(uint8_t status) { pBusinessFlowInfo->ucStatus = status; }

// A server wait: the server decides (sub-status 0 asks on the next pass).
uint8_t WaitForServer(uint8_t state) {
  pBusinessFlowInfo->ucSubStatus = 0;
  SetStatus(state);
  return 1;
}

uint8_t Refuse(uint8_t state, const char *text1, const char *text3, const char *voice) {
  const PlateText plate;
  Business_Announce(0xE1, 56, text1, plate.text, text3, nullptr, voice);
  SetStatus(state);
  return 1;
}

uint8_t TemporaryRefusal(uint8_t state) {
  return Refuse(state, "临时车禁止入场，如识别错请倒车重试", "如识别错请倒车重试", "临时车禁止入场，如识别错请倒车虫试");
}

uint8_t RealNameRefusal() {
  return Refuse(BUSINESS_FLOW_STATUS_IN_REFUSE, "实名临租车禁止入场，如识别错请倒车重试", "如识别错请倒车重试",
                "实名临租车禁止入场，如识别错请倒车虫试");
}

// The list entry's vehicle: plate (a fuzzy match replaces the read one),
// vehicle type, validity and the list type it was admitted under.
void TakeWhiteListEntry(const PlateListEntry &entry, uint8_t recordType) {
  VehiclePlateEntry &v = Vehicle();
  memcpy(v.ucVehiclePlateNumber, entry.ucVehiclePlateNumber, 10);
  v.ucVehicleType = entry.ucVehicleType;
  v.ulValidStart = entry.ulStartDateTime;
  v.ulValidEnd = entry.ulEndDateTime;
  v.ucRecordType = recordType;
}

void LogValidity(const PlateListEntry &entry) {
  char date[32];
  BF_SecondToDateTime(entry.ulStartDateTime, date);
  Debug_PrintInformation(3, ", Start Date=%s", date);
  BF_SecondToDateTime(entry.ulEndDateTime, date);
  Debug_PrintInformation(3, ", EndDate=%s\n", date);
}

uint8_t AutoPassOpening(uint8_t recordType) {
  return Business_DecisionOpen(kSide, recordType, 0xB1, "自动放行", BUSINESS_FLOW_STATUS_IN_OPEN_TEMP);
}

// The temporary decision: vehicles not admitted by the white list.
uint8_t DecideTemporary() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (checkTemporaryPermit(kIdle) != 0) return 0;
  Debug_PrintInformation(3, "，月租已过期，或者月租未开始，按照临时车处理\n");
  if (d.ParaBusiness_TempVehicleInMode == 0 || Business_TempWindowRefuses() != 0)
    return TemporaryRefusal(BUSINESS_FLOW_STATUS_IN_REFUSE);

  PlateListEntry &pre = b.tPreAuthorization;
  memset(&pre, 0, sizeof pre);
  memcpy(pre.ucVehiclePlateNumber, Vehicle().ucVehiclePlateNumber, 10);
  const bool preAuthorized = PreAuthorization_FindRecordEx(&pre) == 0;
  // A pre-authorisation's record type sits in the entry's third byte; type 1
  // is a booked space, which needs no free temporary space.
  const uint8_t found = Vehicle().ucRecordType;
  if (!(preAuthorized && pre.ucVehicleState == 1)) {
    if (checkParkspaceFull(found == 11 ? 11 : BUSINESS_RECORD_TYPE_TEMP, BUSINESS_FLOW_STATUS_IN_FULL_TEMP) != 0)
      return 0;
  }

  if (d.ParaBusiness_AutoPassVehicleInFlag == 1 && Business_AutoPassWindowAdmits() != 0 &&
      Bussiness_CheckAutoPassPalte(Vehicle().ucVehiclePlateNumber, Vehicle().ucPlateType) == 1)
    return AutoPassOpening(BUSINESS_RECORD_TYPE_ADMITTED);

  if (preAuthorized) {
    memcpy(Vehicle().ucVehiclePlateNumber, pre.ucVehiclePlateNumber, 10);
    Vehicle().ucVehicleType = pre.ucLongType;  // the vehicle type of a pre-authorisation
    Debug_PrintInformation(3, "  Business_DealBusinessFlow: Vehicle plate detect PreAuthorization Plate=%.10s",
                           reinterpret_cast<const char *>(pre.ucVehiclePlateNumber));
    LogValidity(pre);
    return Business_DecisionOpen(kSide, BUSINESS_RECORD_TYPE_PRE_AUTHORIZE, 0xB2, "已预约",
                                 BUSINESS_FLOW_STATUS_IN_OPEN_PRE_AUTHORIZATION);
  }

  switch (d.ParaBusiness_TempVehicleInMode) {
    case 1:
      return Refuse(BUSINESS_FLOW_STATUS_IN_REFUSE, "非预约车禁止入场，如识别错请倒车重试", "如识别错请倒车重试",
                    "非预约车禁止入场，如识别错请倒车虫试");
    case 3:
      return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM);
    default:  // 2, 4 and above
      if (checkCardRepeatedEnter(BUSINESS_FLOW_STATUS_IN_CONFIRM) != 0) return 0;
      return Business_DecisionOpen(kSide, found == 11 ? 11 : BUSINESS_RECORD_TYPE_ADMITTED, 0xB0, "临时车",
                                   BUSINESS_FLOW_STATUS_IN_OPEN_TEMP);
  }
}

// A real-name vehicle (list type 11) by ParaBusiness_RealNameInMode. In mode
// 4 a listed type-11 vehicle has its space checked before the window
// (spaceBeforeWindow), one decided as real-name for want of a valid entry
// after it.
uint8_t DecideRealName(bool spaceBeforeWindow) {
  switch (pDeviceParameterDynamicInfo->ParaBusiness_RealNameInMode) {
    case 3:
      if (Business_RealNameWindowAdmits() == 0) return RealNameRefusal();
      if (checkParkspaceFull(11, BUSINESS_FLOW_STATUS_IN_FULL_TEMP) != 0) return 0;
      return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM);
    case 4:
      if (spaceBeforeWindow && checkParkspaceFull(11, BUSINESS_FLOW_STATUS_IN_FULL_TEMP) != 0) return 0;
      if (Business_RealNameWindowAdmits() == 0) return RealNameRefusal();
      if (!spaceBeforeWindow && checkParkspaceFull(11, BUSINESS_FLOW_STATUS_IN_FULL_TEMP) != 0) return 0;
      if (checkCardRepeatedEnter(BUSINESS_FLOW_STATUS_IN_CONFIRM) != 0) return 0;
      return AutoPassOpening(11);
    default:
      return DecideTemporary();
  }
}

uint8_t DecideWhiteList(PlateListEntry &entry) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  LogValidity(entry);
  TakeWhiteListEntry(entry, entry.ucLongType);
  switch (entry.ucLongType) {
    case 1:
      if (checkRegistedPermit(kIdle) != 0) return 0;
      if (checkParkspaceFull(1, BUSINESS_FLOW_STATUS_IN_FULL_LONG) != 0) return 0;
      if (checkCardRepeatedEnter(BUSINESS_FLOW_STATUS_IN_CONFIRM_CARD) != 0) return 0;
      return Business_DecisionOpenWhiteList(kSide, 1, BUSINESS_FLOW_STATUS_IN_OPEN_LONG);
    case 8:
      if (checkRegistedPermit(kIdle) != 0) return 0;
      if (checkParkspaceFull(8, BUSINESS_FLOW_STATUS_IN_FULL_LONG_CONFIRM) != 0) return 0;
      // The server confirms these vehicles; a lane that cannot ask (no link,
      // and told not to share the rule) or is told to admit everyone opens.
      if ((d.ParaBusiness_NoShareAutoPassFlag != 0 && Business_GetCommunicationDevice() == nullptr) ||
          d.ParaBusiness_TempVehicleInMode == 4)
        return Business_DecisionOpenWhiteList(kSide, 8, BUSINESS_FLOW_STATUS_IN_OPEN_LONG_CONFIRM);
      return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG);
    case 9:
      if (checkTemporaryPermit(kIdle) != 0) return 0;
      if (d.ParaBusiness_BlackListInMode != 0) {
        if (checkParkspaceFull(9, BUSINESS_FLOW_STATUS_IN_FULL_TEMP) != 0) return 0;
        if (Business_TempWindowRefuses() != 0) return TemporaryRefusal(BUSINESS_FLOW_STATUS_IN_REFUSE);
        return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM);
      }
      return Refuse(BUSINESS_FLOW_STATUS_IN_REFUSE, "禁止入场，如识别错请倒车重试", "如识别错请倒车重试",
                    "禁止入场，如识别错请倒车虫试");
    case 10:
      if (checkRegistedPermit(kIdle) != 0) return 0;
      return Business_DecisionOpenWhiteList(kSide, 10, BUSINESS_FLOW_STATUS_IN_OPEN_LONG_FREE);
    case 11:
      if (checkRegistedPermit(kIdle) != 0) return 0;
      Vehicle().ucRecordType = 11;
      return DecideRealName(true);
    default:
      return DecideTemporary();
  }
}

}  // namespace

uint8_t Business_HandleInGetPlate() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  b.ucVirtualRequestFlag = 0;

  if (checkLaneStateDisable(0, 1) != 0) return 0;
  if (checkVehicleMeetingBack(Business_PassageCode(), kIdle, BUSINESS_FLOW_STATUS_IN_MEET_BACK) != 0) return 0;

  if (d.ParaBusiness_PoliceVehicleInMode == 1 && Business_IsSpecialVehicle(Vehicle().ucVehiclePlateNumber)) {
    Business_DecisionOpen(kSide, BUSINESS_RECORD_TYPE_ADMITTED, 0xB0, "临时车", BUSINESS_FLOW_STATUS_IN_OPEN_SPECIAL);
    return 1;
  }

  PlateListEntry &entry = b.tWhiteList;
  memset(&entry, 0, sizeof entry);
  memcpy(entry.ucVehiclePlateNumber, Vehicle().ucVehiclePlateNumber, 10);
  Debug_PrintInformation(3, "  Business_DealBusinessFlow: Vehicle plate detect White List Plate=%.10s",
                         reinterpret_cast<const char *>(entry.ucVehiclePlateNumber));
  uint8_t result = WhiteList_FindRecordEx(&entry);
  // Pre-payment treated as real-name (flag 2 and above): a valid long-term
  // entry is decided as a real-name vehicle whose time is not valid.
  const uint8_t asRealName = d.ParaBusiness_PrePaymentAsRealNameFlag;
  if (result == 0 && asRealName != 0 && asRealName != 1 && entry.ucLongType != 9 && entry.ucLongType != 11)
    result = 254;

  if (result == 0) return DecideWhiteList(entry);
  if (result == 254 && entry.ucLongType != 9 && entry.ucLongType != 11 && asRealName != 0) {
    if (checkRegistedPermit(kIdle) != 0) return 0;
    entry.ucLongType = 11;
    TakeWhiteListEntry(entry, 11);
    const uint8_t mode = d.ParaBusiness_RealNameInMode;
    if (mode == 3 || mode == 4) return DecideRealName(false);
  }
  return DecideTemporary();
}

uint8_t Business_HandleInNonePlate() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  b.ucVirtualRequestFlag = 0;

  if (checkTemporaryPermit(kIdle) != 0 || checkLaneStateDisable(0, 1) != 0) return 0;
  if (Business_TempWindowRefuses() != 0) return TemporaryRefusal(BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE);
  const uint8_t passage = Business_PassageCode();
  if (checkVehicleMeetingBack(passage, kIdle, BUSINESS_FLOW_STATUS_IN_MEET_BACK_NONE_PLATE) != 0) return 0;

  const uint8_t mode = d.ParaBusiness_TempVehicleInMode;
  // Modes 0 and 1 ask the server only when told to; the others always wait
  // for it, except mode 4, which admits on its own.
  if ((mode <= 1 && d.ParaBusiness_NoPlateSendRequestFlag != 0) || mode == 2 || mode == 3) {
    if (checkParkspaceFull(BUSINESS_RECORD_TYPE_TEMP, BUSINESS_FLOW_STATUS_IN_FULL_NONE_PLATE) != 0) return 0;
    return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE);
  }
  if (mode == 0) {
    const PlateText plate;
    Business_Announce(0xE1, 56, "临时车禁止入场，如识别错请倒车重试", plate.text, "临时车禁止入场，如识别错请倒车重试",
                      nullptr, "临时车禁止入场，如识别错请倒车虫试");
    SetStatus(BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE);
    return 1;
  }
  if (mode == 1) {
    const PlateText plate;
    Business_Announce(0xE2, 56, "无牌车请联系管理员，有牌车请倒车重试", plate.text,
                      "无牌车请联系管理员，有牌车请倒车重试", nullptr, "无牌车请联系管理员，有牌车请倒车虫试");
    SetStatus(BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE);
    return 1;
  }

  // Mode 4 and above.
  if (checkParkspaceFull(BUSINESS_RECORD_TYPE_TEMP, BUSINESS_FLOW_STATUS_IN_FULL_NONE_PLATE) != 0) return 0;
  if (Business_TempWindowRefuses() != 0) {
    const PlateText plate;
    Business_Announce(0xE1, 56, "临时车禁止入场", plate.text, "请返回", nullptr, "临时车禁止入场，如识别错请倒车虫试");
    SetStatus(BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE);
    return 1;
  }
  // The server ordered this capture a moment ago and will decide the vehicle.
  const uint32_t now = ulSystemTimerCount.load();
  if (b.ucServerCaptureFlag == 1 && now >= b.ulServerCaptureTime && now - b.ulServerCaptureTime <= 3) {
    b.ucServerCaptureFlag = 0;
    return WaitForServer(BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE);
  }
  char buffer[32];
  generateVehiclePlate(buffer);
  Business_FillPassRecord(BUSINESS_RECORD_TYPE_ADMITTED);
  if (d.VirtualDeviceFlag == 1) {
    SetStatus(BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM);
    return 1;
  }
  Business_PrepareOpenMessage(0xB0, "临时车");
  checkVehicleMeetingWait(passage, kIdle, BUSINESS_FLOW_STATUS_IN_MEET_WAIT_NONE_PLATE,
                          BUSINESS_FLOW_STATUS_IN_OPEN_NONE_PLATE, "临时车");
  return 0;
}
