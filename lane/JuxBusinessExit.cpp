// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The exit decision of a vehicle with a plate (0xA0) and without (0xA1).
#include "JuxBusinessExit.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxTimer.h"
#include "JuxWhiteList.h"

namespace {

// The white list's locked vehicle (ucVehicleState).
constexpr uint8_t kVehicleLocked = 1;

// The plate as text for an announcement or a log line: a plate that uses all
// ten bytes has no terminator of its own.
struct PlateText {
  char text[11];
  explicit PlateText(const unsigned char *plate) {
    const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
    memcpy(text, plate, n);
    text[n] = '\0';
  }
};

VehiclePlateEntry &Vehicle() { return pBusinessFlowInfo->tVehicle.tPlate; }

// A refusal: the message with the current plate as line 2, status := state.
void Refuse(const char *line3, const char *voice, uint8_t state) {
  const PlateText plate(Vehicle().ucVehiclePlateNumber);
  Business_Announce(0xE8, 56, "禁止出场", plate.text, line3, nullptr, voice);
  pBusinessFlowInfo->ucStatus = state;
}

// The server decides: sub-status 0 starts its request (0xC1 / 0xC2).
uint8_t WaitForServer(uint8_t state) {
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = state;
  return 1;
}

// The validity of a list entry, continuing the log line of its lookup.
void LogValidity(const PlateListEntry &entry, const char *end) {
  char start[32];
  char stop[32];
  BF_SecondToDateTime(entry.ulStartDateTime, start);
  BF_SecondToDateTime(entry.ulEndDateTime, stop);
  Debug_PrintInformation(3, ", Start Date=%s", start);
  Debug_PrintInformation(3, ", EndDate=%s%s", stop, end);
}

// Looks the current plate up in one list; the entry keeps what was found.
unsigned char Lookup(PlateListEntry &entry, unsigned char (*find)(PlateListEntry *)) {
  memset(&entry, 0, sizeof entry);
  memcpy(entry.ucVehiclePlateNumber, Vehicle().ucVehiclePlateNumber, 10);
  return find(&entry);
}

// A listed vehicle: a fuzzy match replaces the plate that was read.
void TakeListedPlate(const PlateListEntry &entry) {
  memcpy(Vehicle().ucVehiclePlateNumber, entry.ucVehiclePlateNumber, 10);
}

uint8_t Open(uint8_t recordType, uint8_t event, const char *line1, uint8_t openState) {
  return Business_DecisionOpen(kBusinessExitSide, recordType, event, line1, openState);
}

// The temporary rules (also every vehicle the white list does not open).
uint8_t DecideTemporary() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (checkTemporaryPermit(BUSINESS_FLOW_STATUS_OUT_IDLE) != 0) return 0;
  Debug_PrintInformation(3, ", 不是月租车\n");

  if (d.ParaBusiness_TempVehicleOutMode == 0) {
    Refuse("临时车请联系管理员，如识别错请倒车重试", "临时车请联系管理员，如识别错请倒车虫试",
           BUSINESS_FLOW_STATUS_OUT_REFUSE);
    return 1;
  }

  // The exit applies the auto-pass slots at any hour and on any weekday.
  if (d.ParaBusiness_AutoPassVehicleOutFlag == 1 &&
      Bussiness_CheckAutoPassPalte(Vehicle().ucVehiclePlateNumber, Vehicle().ucPlateType) == 1)
    return Open(BUSINESS_RECORD_TYPE_ADMITTED, 0xB9, "自动放行", BUSINESS_FLOW_STATUS_OUT_OPEN_TEMP);

  // A pre-authorisation comes before a pre-payment of the same plate.
  if (Lookup(b.tPreAuthorization, PreAuthorization_FindRecordEx) == 0) {
    TakeListedPlate(b.tPreAuthorization);
    // The pre-authorisation keeps the vehicle type in its first one-byte field.
    Vehicle().ucVehicleType = b.tPreAuthorization.ucLongType;
    const PlateText plate(Vehicle().ucVehiclePlateNumber);
    Debug_PrintInformation(3, "  Business_DealBusinessFlow: Vehicle plate detect PreAuthorization Plate=%s",
                           plate.text);
    LogValidity(b.tPreAuthorization, "\n");
    return Open(BUSINESS_RECORD_TYPE_PRE_AUTHORIZE, 0xBB, "已授权", BUSINESS_FLOW_STATUS_OUT_OPEN_PRE_AUTHORIZATION);
  }

  if (Lookup(b.tPrePayment, PrePayment_FindRecordEx) == 0) {
    TakeListedPlate(b.tPrePayment);
    const PlateText plate(Vehicle().ucVehiclePlateNumber);
    Debug_PrintInformation(3, "  Business_DealBusinessFlow: Vehicle plate detect PrePayment Plate=%s", plate.text);
    LogValidity(b.tPrePayment, "\n");
    return Open(BUSINESS_RECORD_TYPE_PRE_PAYMENT, 0xBC, "已付费", BUSINESS_FLOW_STATUS_OUT_OPEN_PRE_PAYMENT);
  }

  switch (d.ParaBusiness_TempVehicleOutMode) {
    case 1:
      Refuse("请先交费或授权后出场，如识别错请倒车重试", "请付费或授权后出场，如识别错请倒车虫试",
             BUSINESS_FLOW_STATUS_OUT_REFUSE);
      return 1;
    case 3:
      return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM);
    default:  // 2, 4 and above
      return Open(BUSINESS_RECORD_TYPE_ADMITTED, 0xB0, "临时车", BUSINESS_FLOW_STATUS_OUT_OPEN_TEMP);
  }
}

// A white-list vehicle valid now.
uint8_t DecideWhiteListed() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const PlateListEntry &w = b.tWhiteList;
  VehiclePlateEntry &v = Vehicle();
  LogValidity(w, "");
  TakeListedPlate(w);
  v.ucVehicleType = w.ucVehicleType;
  v.ulValidStart = w.ulStartDateTime;
  v.ulValidEnd = w.ulEndDateTime;
  v.ucRecordType = w.ucLongType;

  if (w.ucVehicleState == kVehicleLocked) {
    Debug_PrintInformation(3, ", 月租车车辆锁定，不允许出场\n");
    const PlateText plate(v.ucVehiclePlateNumber);
    Business_Announce(0xD0, 57, "月租车", plate.text, "车辆被锁定，请解锁后出场", nullptr,
                      "请注意：车辆被锁定，请解锁后出场");
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_REFUSE_LOCKED;
    return 0;
  }

  switch (w.ucLongType) {
    case 1:
    case 10:
      if (checkRegistedPermit(BUSINESS_FLOW_STATUS_OUT_IDLE) != 0) return 0;
      return Business_DecisionOpenWhiteList(kBusinessExitSide, w.ucLongType, BUSINESS_FLOW_STATUS_OUT_OPEN_LONG);
    case 8:
      if (checkRegistedPermit(BUSINESS_FLOW_STATUS_OUT_IDLE) != 0) return 0;
      // Shared spaces are opened by the server whenever it can be asked.
      if ((d.ParaBusiness_NoShareAutoPassFlag == 0 || Business_GetCommunicationDevice() != nullptr) &&
          d.ParaBusiness_TempVehicleOutMode != 4)
        return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM);
      return Business_DecisionOpenWhiteList(kBusinessExitSide, 8, BUSINESS_FLOW_STATUS_OUT_OPEN_LONG_CONFIRM);
    default:  // 9 and every other type leave as temporary vehicles
      return DecideTemporary();
  }
}

}  // namespace

uint8_t Business_HandleOutGetPlate() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  b.ucVirtualRequestFlag = 0;

  if (checkLaneStateDisable(0, 1) != 0) return 0;
  if (checkVehicleMeetingBack(Business_PassageCode(), BUSINESS_FLOW_STATUS_OUT_IDLE,
                              BUSINESS_FLOW_STATUS_OUT_MEET_BACK) != 0)
    return 0;

  if (d.ParaBusiness_PoliceVehicleOutMode == 1 && Business_IsSpecialVehicle(Vehicle().ucVehiclePlateNumber)) {
    Open(BUSINESS_RECORD_TYPE_ADMITTED, 0xB8, "临时车", BUSINESS_FLOW_STATUS_OUT_OPEN_SPECIAL);
    return 1;
  }

  const PlateText plate(Vehicle().ucVehiclePlateNumber);
  Debug_PrintInformation(3, "  Business_DealBusinessFlow: Vehicle plate detect White List Plate=%s", plate.text);
  unsigned char found = Lookup(b.tWhiteList, WhiteList_FindRecordEx);
  // Under flag 2 a valid long-term vehicle (but a type 9) leaves as a
  // temporary one; the entrance reads the flag more widely.
  if (found == 0 && b.tWhiteList.ucLongType != 9 && d.ParaBusiness_PrePaymentAsRealNameFlag == 2) found = 254;

  if (found == 0) return DecideWhiteListed();

  if (found == 254) {
    const PlateListEntry &w = b.tWhiteList;
    if (w.ucLongType != 9 && w.ucLongType != 11 && d.ParaBusiness_PrePaymentAsRealNameFlag != 0) {
      // A real-name vehicle; the exit has no real-name modes, so it then
      // leaves by the temporary rules like every other 254.
      b.tWhiteList.ucLongType = 11;
      VehiclePlateEntry &v = Vehicle();
      v.ucVehicleType = w.ucVehicleType;
      TakeListedPlate(w);
      v.ulValidStart = w.ulStartDateTime;
      v.ulValidEnd = w.ulEndDateTime;
      v.ucRecordType = 11;
    }
  }
  return DecideTemporary();
}

uint8_t Business_HandleOutNonePlate() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  b.ucVirtualRequestFlag = 0;

  // The exit applies no time window to vehicles without plate.
  if (checkTemporaryPermit(BUSINESS_FLOW_STATUS_OUT_IDLE) != 0) return 0;
  if (checkLaneStateDisable(0, 1) != 0) return 0;
  if (checkVehicleMeetingBack(Business_PassageCode(), BUSINESS_FLOW_STATUS_OUT_IDLE,
                              BUSINESS_FLOW_STATUS_OUT_MEET_BACK_NONE_PLATE) != 0)
    return 0;

  switch (d.ParaBusiness_TempVehicleOutMode) {
    case 0:
      if (d.ParaBusiness_NoPlateSendRequestFlag != 0) return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE);
      Refuse("临时车请联系管理员，如识别错请倒车重试", "临时车请联系管理员，如识别错请倒车虫试",
             BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE);
      return 1;
    case 1:
      if (d.ParaBusiness_NoPlateSendRequestFlag != 0) return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE);
      Refuse("无牌车请联系管理员，有牌车请倒车重试", "无牌车请联系管理员，有牌车请倒车虫试",
             BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE);
      return 1;
    case 2:
    case 3:
      return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE);
    default:
      break;
  }

  // Out mode 4 and above. A capture the server ordered moments ago: the
  // server decides about the vehicle it asked to see.
  const uint32_t now = ulSystemTimerCount.load();
  if (b.ucServerCaptureFlag == 1 && static_cast<uint32_t>(now - b.ulServerCaptureTime) <= 3) {
    b.ucServerCaptureFlag = 0;
    return WaitForServer(BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE);
  }
  char buffer[32];
  generateVehiclePlate(buffer);
  Business_FillPassRecord(BUSINESS_RECORD_TYPE_ADMITTED);
  if (d.VirtualDeviceFlag == 1) {
    b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
    return 1;
  }
  Business_PrepareOpenMessage(0xB0, "临时车");
  checkVehicleMeetingWait(Business_PassageCode(), BUSINESS_FLOW_STATUS_OUT_IDLE,
                          BUSINESS_FLOW_STATUS_OUT_MEET_WAIT_NONE_PLATE, BUSINESS_FLOW_STATUS_OUT_OPEN_NONE_PLATE,
                          "临租车");
  return 0;
}
