// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The lane record and the operations the lane's states share.
#include "JuxBusinessFlow.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCameraInputs.h"
#include "JuxETC.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"
#include "JuxPaymentState.h"
#include "JuxSettings.h"
#include "JuxTimer.h"
#include "JuxVehiclePlateDetect.h"
#include "JuxVoice.h"

BusinessFlowInfoType BusinessFlowInfo;
BusinessFlowInfoType *pBusinessFlowInfo = &BusinessFlowInfo;

DeviceCommServer tDeviceCommCloudServer;
DeviceCommServer tDeviceCommFrontServer;
DeviceCommServer *pDeviceCommCloudServer = &tDeviceCommCloudServer;
DeviceCommServer *pDeviceCommFrontServer = &tDeviceCommFrontServer;

namespace {

BusinessPostObserver g_postObserver = nullptr;

// The camera's "sent, no answer" is the lane's.
static_assert(kCameraGateUnanswered == BUSINESS_GATE_UNANSWERED);
uint8_t CameraOpenGate() { return Camera_OpenGate(); }
uint8_t CameraStartSnap() { return Camera_StartSnap(); }
uint8_t CameraCloseGate() { return Camera_CloseGate(); }
constexpr BusinessCameraOutputs kCameraOutputs{CameraOpenGate, CameraStartSnap, CameraCloseGate};
const BusinessCameraOutputs *g_camera = &kCameraOutputs;

// A plate is a 10-byte field without terminator when all ten are used: it is
// measured within its field, never into the auxiliary plate behind it.
void CopyPlateText(char *out, size_t capacity, const unsigned char *plate) {
  const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
  const size_t room = n < capacity ? n : capacity - 1;
  memcpy(out, plate, room);
  out[room] = '\0';
}

void CopyText(char *out, size_t capacity, const char *text) {
  snprintf(out, capacity, "%s", text != nullptr ? text : "");
}

void FillFromVehicle(PassRecordEntry &record, uint8_t recordType) {
  const VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
  memcpy(record.ucVehiclePlateNumber, v.ucVehiclePlateNumber, 10);
  memcpy(record.ucVehiclePlateAuxNumber, v.ucVehiclePlateAuxNumber, 10);
  record.ucRecordType = recordType;
  record.ucVehicleType = v.ucVehicleType;
  // The colour field carries the plate-type code; the server reads it so.
  record.ucVehicleColor = v.ucPlateType;
  record.ucVehicleBrand = v.ucVehicleBrand;
  record.ulDateTime = v.ulDateTime;
  record.ucRemoteOperateFlag = BUSINESS_REMOTE_NONE;
  record.ucReliabilityFlag = Business_CheckGroundSenseCount();
}

// The waited-for vehicle's record (both the pass and the virtual record).
void FillWaited(PassRecordEntry &record, uint8_t noPlate, uint8_t remoteFlag) {
  const uint8_t found = pBusinessFlowInfo->tVehicle.tPlate.ucRecordType;
  uint8_t type = BUSINESS_RECORD_TYPE_TEMP;
  if (noPlate == 0 && (found == 1 || found == 8 || found == 9 || found == 10 || found == 11)) type = found;
  FillFromVehicle(record, type);
  if (remoteFlag == BUSINESS_REMOTE_KEY)
    memcpy(record.ucVehiclePlateAuxNumber, pBusinessFlowInfo->tRemoteMessage.ucKeyId, 10);
  record.ucRemoteOperateFlag = remoteFlag;
}

// An unanswered barrier command is sent again at most this often, within
// this many seconds of the send that went unanswered: the camera may have
// opened already, and a camera that acts before it answers would otherwise
// keep the barrier open for every vehicle behind.
constexpr uint8_t kUnansweredRepeats = 2;
constexpr uint32_t kUnansweredRepeatSeconds = 3;

// The open states, in which the lane holds a vehicle its barrier was opened
// for (0xF4 in virtual mode).
bool OpenForItsVehicle(uint8_t s) {
  return (s >= BUSINESS_FLOW_STATUS_IN_OPEN_SPECIAL && s <= BUSINESS_FLOW_STATUS_IN_OPEN_SPARE) ||
         (s >= BUSINESS_FLOW_STATUS_OUT_OPEN_SPECIAL && s <= BUSINESS_FLOW_STATUS_OUT_OPEN_SPARE) ||
         s == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
}

// The opening's barrier command goes out (the first time, or again while
// it is held): what the camera reports from now on about the vehicle's
// loops decides whether an unanswered command may be repeated.
uint8_t SendOpeningCommand() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.ulOpenGateLeftOne = Camera_InputDepartures(1);
  b.ulOpenGateLeftTwo = Camera_InputDepartures(2);
  return Business_OpenGate();
}

// The camera reported, since the opening's command first went out, that
// its vehicle has gone: it left input two (a second loop there: it drove
// through or backed off it), or it left loop one with no second loop
// holding it now (drove away or through). A second loop that is the gate
// board's door loop is read from its loop record.
bool OpenedVehicleLeftTheLoops() {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const uint8_t second = d.ExistFlag_GroundSenseTwo;
  const bool secondOnInputTwo = second == 1 || second == 2;
  if (secondOnInputTwo && Camera_InputDepartures(2) != b.ulOpenGateLeftTwo) return true;
  // Loop one is read wherever a loop is (the direction machines read it).
  const bool loopOneRead = d.ExistFlag_GroundSenseOne != 0 || (second >= 1 && second <= 3);
  if (!loopOneRead || Camera_InputDepartures(1) == b.ulOpenGateLeftOne) return false;
  bool onSecond = false;
  if (secondOnInputTwo) onSecond = IO_State2.load() == 0;
  if (second == 3) onSecond = pGroundSenseDoorGate->ucPresent.load() != 0;
  return !onSecond;
}

// The command went out and no answer came: the barrier may be open, so the
// opening counts as made, and the command is repeated a bounded number of
// times for this vehicle only.
void OpeningUnanswered(uint32_t now) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.ucOpenGateUnanswered = 1;
  b.ucOpenGateRepeats = 0;
  b.ulOpenGateUnansweredTime = now;
  b.ulOpenGateTryTime = now;
  memcpy(b.ucOpenGatePlate, b.tVehicle.tPlate.ucVehiclePlateNumber, sizeof b.ucOpenGatePlate);
  Debug_PrintInformation(2, "  Business_OpenRoadGate: open gate sent, no answer: taken as opened, sent again at most "
                         "%u times\n",
                         static_cast<unsigned>(kUnansweredRepeats));
}

// An opening held longer than the bound: the vehicle may long have gone and
// the next, unread one would drive in on it. Nothing is stored, and the
// vehicle is forgotten so that its plate, read again, is decided again.
void DropHeldOpening(uint32_t now) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Debug_PrintInformation(2, "  Business_OpenRoadGate: opening of %.10s held %u s, dropped, no pass stored, Status=%d\n",
                         reinterpret_cast<const char *>(b.tPassRecord.ucVehiclePlateNumber),
                         static_cast<unsigned>(now - b.ulOpenGateHeldSince), b.ucStatus);
  if (b.ucPaidAtLaneDevice != 0) Business_SettleDroppedPaidOpening();
  b.ucOpenGatePending = 0;
  b.ucPaidAtLaneDevice = 0;
  memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, sizeof b.tVehicle.tPlate.ucVehiclePlateNumber);
  b.ucSubStatus = 0;
  b.ucStatus = Business_IdleStatus();
}

DeviceCommServer *Post(uint8_t code, bool restartExceptionCount) {
  DeviceCommServer *link = Business_GetCommunicationDevice();
  pBusinessFlowInfo->pCommServer = link;
  if (link == nullptr) return nullptr;
  link->usRequestSerialNo = static_cast<uint16_t>(link->usRequestSerialNo + 1);
  link->usRequestWord = code;
  if (restartExceptionCount) link->ucServiceExceptionCount = 0;
  if (g_postObserver != nullptr) g_postObserver(link, code);
  return link;
}

bool IsLaneRequest(uint8_t code) {
  switch (code) {
    case 0x2F:
    case 0x33:
    case 0x34:
    case 0x36:
    case 0x3A:
    case 0x3C:
      return true;
    default:
      return false;
  }
}

// A vehicle waits in these for the answer to 0x2F or 0x33.
bool InServerWait(uint8_t status) {
  switch (status) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_CARD:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
      return true;
    default:
      return false;
  }
}

// The protocol word holds a request of the lane's still to go out (low
// byte), or a server wait sent (high byte) whose answer the vehicle still
// waits for. An answered wait keeps its word on purpose (it goes out again if
// the vehicle has not passed), and the vehicle's own pass or deduction ends
// it by replacing it: that is not a request anyone waits on.
bool LaneRequestPending(const DeviceCommServer &link) {
  const uint16_t word = link.usRequestWord;
  if ((word & 0xFF) != 0) return IsLaneRequest(static_cast<uint8_t>(word & 0xFF));
  const uint8_t awaited = static_cast<uint8_t>(word >> 8);
  return (awaited == 0x2F || awaited == 0x33) && InServerWait(pBusinessFlowInfo->ucStatus);
}

}  // namespace

void Business_InitializeRecord() {
  pBusinessFlowInfo = &BusinessFlowInfo;
  // Every field zero (the record holds an atomic, so it is rebuilt instead of
  // being cleared with memset), then the two start values that are not.
  std::destroy_at(pBusinessFlowInfo);
  std::construct_at(pBusinessFlowInfo);
  pBusinessFlowInfo->ulServerCaptureTime = kSystemTimerPreset;
  pBusinessFlowInfo->tPassRecord.ucReserved = 0;
  pBusinessFlowInfo->tVirtualPassRecord.ucReserved = 1;
  // The tick runs the countdown down once a second (registering it again
  // changes nothing).
  Timer_RegisterCountdown(&pBusinessFlowInfo->usCountDown);
}

bool Business_IsEntrance() { return pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType == 1; }

uint8_t Business_IdleStatus() {
  return Business_IsEntrance() ? BUSINESS_FLOW_STATUS_IN_IDLE : BUSINESS_FLOW_STATUS_OUT_IDLE;
}

void Business_SetIdleState(uint8_t status) {
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = status;
}

DeviceCommServer *Business_GetCommunicationDevice() {
  if (pDeviceCommFrontServer->ucLinkStatus == kDeviceCommLinkOnline) return pDeviceCommFrontServer;
  if (pDeviceCommCloudServer->ucLinkStatus == kDeviceCommLinkOnline) return pDeviceCommCloudServer;
  return nullptr;
}

DeviceCommServer *Business_PostRequest(uint8_t code) { return Post(code, false); }
DeviceCommServer *Business_PostWaitRequest(uint8_t code) { return Post(code, true); }
DeviceCommServer *Business_PostUpload(uint8_t code) {
  const DeviceCommServer *link = Business_GetCommunicationDevice();
  if (link != nullptr && LaneRequestPending(*link)) {
    Debug_PrintInformation(4, "  Business_PostUpload: request 0x%04X on Server %d goes first, upload 0x%02X after the heartbeat\n",
                           link->usRequestWord, link->ucServerNo, code);
    return nullptr;
  }
  return Post(code, false);
}
bool Business_DealOkButton() { return Business_PostRequest(0x36) != nullptr; }

void Business_SetPostObserver(BusinessPostObserver observer) { g_postObserver = observer; }

void Business_SetCameraOutputs(const BusinessCameraOutputs *outputs) {
  g_camera = outputs != nullptr ? outputs : &kCameraOutputs;
}
uint8_t Business_OpenGate() { return g_camera->OpenGate != nullptr ? g_camera->OpenGate() : 255; }
uint8_t Business_StartSnap() { return g_camera->StartSnap != nullptr ? g_camera->StartSnap() : 255; }
uint8_t Business_CloseGate() {
  // A repeat after this would open the barrier the lane is closing.
  pBusinessFlowInfo->ucOpenGateUnanswered = 0;
  return g_camera->CloseGate != nullptr ? g_camera->CloseGate() : 255;
}

void Business_Announce(uint8_t event, uint8_t templateNo, const char *text1, const char *text2,
                       const char *text3, const char *text4, const char *voice) {
  Display_DisplayAll(event, templateNo, text1, text2, text3, text4);
  switch (pDeviceParameterDynamicInfo->ExistFlag_Voice) {
    case 1: {
      uint8_t clips[kVoiceClipListSize];
      uint16_t count = 0;
      Voice_PreparePlayIndex(voice, clips, &count, kVoiceClipListSize);
      Voice_StartPlay(count, clips);
      break;
    }
    case 2:
      Voice_StartPlay(0, voice != nullptr ? voice : "");
      break;
    default:
      break;
  }
}

void Business_PrepareOpenMessage(uint8_t event, const char *line1) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  b.ucDisplayEvent = event;
  b.ucDisplayTemplate = 49;
  CopyText(b.cDisplayText1, sizeof b.cDisplayText1, line1);
  CopyPlateText(b.cDisplayText2, sizeof b.cDisplayText2, b.tVehicle.tPlate.ucVehiclePlateNumber);
  const uint8_t phrase = Business_IsEntrance() ? d.ParaLedDisplay_TempVehicleWelcomeInIndex
                                               : d.ParaLedDisplay_TempVehicleSeeOffIndex;
  const char *text = DisplayAndVoiceStringBuffer[phrase].text;
  // The phrase fills its 128 bytes at most; it is read only within them.
  const size_t n = strnlen(text, sizeof DisplayAndVoiceStringBuffer[phrase].text);
  memset(b.cDisplayText3, 0, sizeof b.cDisplayText3);
  memcpy(b.cDisplayText3, text, n < sizeof b.cDisplayText3 ? n : sizeof b.cDisplayText3 - 1);
  b.cDisplayText4[0] = '\0';
  CopyText(b.cVoiceText, sizeof b.cVoiceText, b.cDisplayText3);
  Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
}

void Business_OpenRoadGate() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Display_DisplayAll(b.ucDisplayEvent, b.ucDisplayTemplate, b.cDisplayText1, b.cDisplayText2, b.cDisplayText3,
                     b.cDisplayText4);
  switch (pDeviceParameterDynamicInfo->ExistFlag_Voice) {
    case 1:
      Voice_StartPlay(b.usVoiceIndexCount, b.ucVoiceIndex);
      break;
    case 2:
      Voice_StartPlay(0, b.cVoiceText);
      break;
    default:
      break;
  }
  GOX40_SendGreenLightStatus();
  const uint32_t now = ulSystemTimerCount.load();
  b.ulOpenGateTryTime = now;
  b.ulOpenGateHeldSince = now;
  // A new opening: an earlier one's repeats are over.
  b.ucOpenGateUnanswered = 0;
  const uint8_t result = SendOpeningCommand();
  b.ucOpenGatePending = result != 0 && result != BUSINESS_GATE_UNANSWERED ? 1 : 0;
  // The command went out (answered or not): a charge settled for this
  // vehicle pays nothing more. A held opening counts only once it goes out:
  // dropped unmade, its vehicle's charge is kept for its next notice.
  if (b.ucOpenGatePending == 0) Payment_VehicleLetOut(b.tVehicle.tPlate.ucVehiclePlateNumber, now);
  if (result == BUSINESS_GATE_UNANSWERED) {
    OpeningUnanswered(now);
  } else if (b.ucOpenGatePending != 0) {
    Debug_PrintInformation(2, "  Business_OpenRoadGate: open gate failed, sent again when the camera answers\n");
  }
}

BusinessOpening Business_OpeningOut() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucOpenGatePending == 0) return BusinessOpening::kOut;
  const uint32_t now = ulSystemTimerCount.load();
  // A clock set back under the held opening starts its age again.
  if (now < b.ulOpenGateHeldSince) b.ulOpenGateHeldSince = now;
  if (now - b.ulOpenGateHeldSince > jux::settings::kHeldOpeningMaxSeconds) {
    DropHeldOpening(now);
    return BusinessOpening::kDropped;
  }
  if (now == b.ulOpenGateTryTime) return BusinessOpening::kPending;
  b.ulOpenGateTryTime = now;
  const uint8_t result = SendOpeningCommand();
  if (result != 0 && result != BUSINESS_GATE_UNANSWERED) return BusinessOpening::kPending;
  b.ucOpenGatePending = 0;
  Payment_VehicleLetOut(b.tVehicle.tPlate.ucVehiclePlateNumber, now);
  if (result == BUSINESS_GATE_UNANSWERED) {
    OpeningUnanswered(now);
  } else {
    Debug_PrintInformation(2, "  Business_OpenRoadGate: open gate sent again, done\n");
  }
  return BusinessOpening::kOut;
}

void Business_ForgetAbandonedOpening() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucOpenGatePending == 0 || OpenForItsVehicle(b.ucStatus)) return;
  b.ucOpenGatePending = 0;
  Debug_PrintInformation(2, "  Business_OpenRoadGate: opening no longer held (Status=%d), not sent again\n",
                         b.ucStatus);
  // Never let out, as an opening dropped for its age: a fee it paid at the
  // lane is kept for its next notice.
  if (b.ucPaidAtLaneDevice != 0) Business_SettleDroppedPaidOpening();
  b.ucPaidAtLaneDevice = 0;
}

void Business_NotePlateRead(const unsigned char *plate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucOpenGateUnanswered == 0 || memcmp(plate, b.ucOpenGatePlate, sizeof b.ucOpenGatePlate) == 0) return;
  b.ucOpenGateUnanswered = 0;
  Debug_PrintInformation(2, "  Business_OpenRoadGate: another plate read, unanswered open gate not sent again\n");
}

void Business_RepeatUnansweredOpening() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucOpenGateUnanswered == 0) return;
  const uint32_t now = ulSystemTimerCount.load();
  if (now == b.ulOpenGateTryTime) return;
  // Unsigned: a clock set back ends the repeats rather than stretching them.
  if (b.ucOpenGateRepeats >= kUnansweredRepeats || now - b.ulOpenGateUnansweredTime > kUnansweredRepeatSeconds) {
    b.ucOpenGateUnanswered = 0;
    return;
  }
  // The last send held the main loop for its wait: what arrived meanwhile
  // is still in the plate queue and the camera's reports, not yet taken up
  // by the lane.
  if (VehiclePlateDetect_OtherPlateWaiting(b.ucOpenGatePlate)) {
    b.ucOpenGateUnanswered = 0;
    Debug_PrintInformation(2, "  Business_OpenRoadGate: another plate read, unanswered open gate not sent again\n");
    return;
  }
  if (OpenedVehicleLeftTheLoops()) {
    b.ucOpenGateUnanswered = 0;
    Debug_PrintInformation(2, "  Business_OpenRoadGate: vehicle left the loops, unanswered open gate not sent again\n");
    return;
  }
  b.ulOpenGateTryTime = now;
  ++b.ucOpenGateRepeats;
  const uint8_t result = Business_OpenGate();
  if (result == 0) {
    b.ucOpenGateUnanswered = 0;
    Debug_PrintInformation(2, "  Business_OpenRoadGate: open gate sent again, answered\n");
    return;
  }
  Debug_PrintInformation(2, "  Business_OpenRoadGate: open gate sent again (%u of %u), %s\n",
                         static_cast<unsigned>(b.ucOpenGateRepeats), static_cast<unsigned>(kUnansweredRepeats),
                         result == BUSINESS_GATE_UNANSWERED ? "no answer" : "not taken");
}

DevicePaymentOrder Business_NoticeOrder() {
  const BusinessPaymentNotice &n = pBusinessFlowInfo->tPaymentNotice;
  DevicePaymentOrder o{};
  memcpy(o.ucVehiclePlateNumber, n.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber);
  o.ucPlateType = n.ucReserved;
  o.Minutes = n.Minutes;
  o.ParkingFee = n.ParkingFee;
  o.RealFee = n.RealFee;
  o.Discount = n.Discount;
  o.Payed = n.Payed;
  o.ulCaptureTime = pBusinessFlowInfo->ulNoticeCaptureTime;
  o.ucRecordType = pBusinessFlowInfo->ucNoticeVirtualFlag;
  return o;
}

void Business_SettleDroppedPaidOpening() {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Debug_PrintInformation(2, "  Business_SettleDroppedPaidOpening: %.10s paid at the lane (%s), its opening dropped: "
                         "the charge is settled, let it out as paid\n",
                         reinterpret_cast<const char *>(b.tPassRecord.ucVehiclePlateNumber),
                         b.ucPaidAtLaneDevice == 1 ? "card reader" : "ETC unit");
  // Kept with the order it paid, so that the server's next notice for the
  // plate lets the vehicle out with no second charge. The money was taken
  // just before the opening's first try, which starts its stay.
  SettledCharge charge{};
  charge.ucDevice = b.ucPaidAtLaneDevice == 1                                              ? kSettledByCard
                    : pDeviceParameterDynamicInfo->ETC_DeviceType == ETC_DEVICE_TYPE_WANJI ? kSettledByHttpUnit
                                                                                           : kSettledByRoadSideUnit;
  charge.ulChargedAt = b.ulOpenGateHeldSince;
  charge.tOrder = Business_NoticeOrder();
  Payment_KeepSettledCharge(charge);
}

uint8_t Business_CheckGroundSenseCount() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (d.ExistFlag_GroundSenseTwo != 0) return 2;
  if (d.ExistFlag_GroundSenseOne != 0) return 1;
  return 0;
}

void Business_FillPassRecord(uint8_t recordType) { FillFromVehicle(pBusinessFlowInfo->tPassRecord, recordType); }

void fillWaitedPassRecord(uint8_t noPlate, uint8_t remoteFlag, char *buffer) {
  if (noPlate != 0) generateVehiclePlate(buffer);
  FillWaited(pBusinessFlowInfo->tPassRecord, noPlate, remoteFlag);
}

void fillVirtualPassRecord(uint8_t remoteFlag) { FillWaited(pBusinessFlowInfo->tVirtualPassRecord, 0, remoteFlag); }

void Check_Whether_AddVirtualRecord(uint8_t remoteFlag, char * /*buffer*/) {
  if (pDeviceParameterDynamicInfo->VirtualDeviceFlag != 1) return;
  const uint8_t status = pBusinessFlowInfo->ucStatus;
  // In these two states the server link prepared the virtual record itself.
  if (status != BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT && status != BUSINESS_FLOW_STATUS_VIRTUAL_OPEN)
    fillVirtualPassRecord(remoteFlag);
  (void)PassRecord_AddRecordOrKeep(&pBusinessFlowInfo->tVirtualPassRecord);
}

void Business_SavePassRecord(const char *place, bool withVirtual) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.tPassRecord.ucReliabilityFlag = Business_CheckGroundSenseCount();
  // Stored, or kept and stored again once the table takes it (254): either
  // way the vehicle's record is not lost and is reported as any other.
  (void)PassRecord_AddRecordOrKeep(&b.tPassRecord);
  if (withVirtual) {
    char buffer[32];
    Check_Whether_AddVirtualRecord(b.ucStatus == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN ? 0 : BUSINESS_REMOTE_FORCED,
                                   buffer);
  }
  Debug_PrintInformation(3, "  Business_DealBusinessFlow: 增加通行记录 %s，使用数量=%d, 空闲数量=%d\n", place,
                         usPassRecordUseCount, usPassRecordFreeCount);
  Business_PostRequest(0x38);
}

void Business_StoreKeptPassRecords() {
  if (PassRecord_AddKeptRecords() > 0) Business_PostUpload(0x38);
}

void generateVehiclePlate(char *buffer) {
  BF_SecondToDateTime(ulSystemTimerCount.load(), buffer);
  unsigned char *plate = pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber;
  const int day = (buffer[8] - '0') * 10 + (buffer[9] - '0');
  plate[0] = 'J';
  plate[1] = 'X';
  plate[2] = static_cast<unsigned char>(day <= 9 ? '0' + day : 'A' + (day - 10));
  plate[3] = static_cast<unsigned char>(buffer[11]);
  plate[4] = static_cast<unsigned char>(buffer[12]);
  plate[5] = static_cast<unsigned char>(buffer[14]);
  plate[6] = static_cast<unsigned char>(buffer[15]);
  plate[7] = static_cast<unsigned char>(buffer[17]);
  plate[8] = static_cast<unsigned char>(buffer[18]);
  plate[9] = 0;
}

uint8_t isInsideTimeSegment(uint16_t start, uint16_t end) {
  const uint32_t m = (ulSystemTimerCount.load() / 60) % 1440;
  if (start < end) return (start < m && m < end) ? 1 : 0;
  return (m > start || m < end) ? 1 : 0;
}

uint8_t checkLaneStateDisable(uint8_t announceOpen, uint8_t announceClosed) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (pDeviceParameterDynamicInfo->ParaBusiness_RunningMode != 0) {
    if (announceOpen == 0) return 0;
    Business_Announce(0x20, 33, "车道开启", "正常通行", nullptr, nullptr, "请注意：车道开启，正常通行");
    b.ucSubStatus = 0;
    b.ucStatus = Business_IdleStatus();
    return 0;
  }
  if (announceClosed == 0) return 1;
  Business_Announce(0x10, 51, "车道关闭", "禁止通行", "请绕行", nullptr, "请注意：车道关闭，请绕行");
  b.ucStatus = Business_IsEntrance() ? BUSINESS_FLOW_STATUS_IN_CLOSE : BUSINESS_FLOW_STATUS_OUT_CLOSE;
  return 1;
}
