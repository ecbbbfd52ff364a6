// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The dispatcher of unasked server commands and their replies.
#include "JuxCommunicationCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxByteOrder.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxETC.h"
#include "JuxEthernetIo.h"
#include "JuxFileIo.h"
#include "JuxGox40.h"
#include "JuxLinkLog.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxPaymentPrompt.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"
#include "JuxRecordReport.h"
#include "JuxSynchronizationSignal.h"
#include "JuxTimer.h"
#include "JuxVoice.h"
#include "JuxWhiteList.h"

namespace {

constexpr uint8_t kIdentify = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_RESEARCH_DEVICE;
constexpr uint8_t kClearAuthorization = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION;
constexpr uint8_t kSetParameter = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER;
constexpr uint8_t kSetWhiteList = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_WHITE_LIST;
constexpr uint8_t kUploadPassRecord = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD;
constexpr uint8_t kSetCameraAddress = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_CAMERA_ADDRESS;
constexpr uint8_t kClearPassRecord = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD;
constexpr uint8_t kLogReport = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_LOG_REPORT;
constexpr uint8_t kDoorControl = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL;
constexpr uint8_t kRunningMode = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_RUNNING_MODE;
constexpr uint8_t kParkingSpace = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE;
constexpr uint8_t kNoticePay = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_NOTICE_PAY;
constexpr uint8_t kUpgrade = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE;
constexpr uint8_t kPassRecordRequest = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD;

// Shortest pushes that hold one whole item after the command byte: a
// parameter item of value length 0 is code, n and the 8-byte version; a
// plate-list item is 28 bytes.
constexpr uint16_t kParameterItemMin = 10;
constexpr uint16_t kPlateListItemLength = 28;
constexpr uint16_t kVersionLength = 8;

// Record type of a pass the server opened for.
constexpr uint8_t kRecordTypeServerOpen = 4;

// The upgrade order's fields in the 0x72 body: offset and width (the widths
// of the running block's fields).
constexpr unsigned kUpgradeAppAt = 1;
constexpr unsigned kUpgradeMd5At = 33;
constexpr unsigned kUpgradeUrlAt = 66;
constexpr unsigned kUpgradeSizeAt = 216;

uint8_t DefaultSetCameraAddress() { return Camera_SetIpAddress(); }
int DefaultRebootCamera() { return Camera_Reboot(); }
void DefaultSleep(uint32_t microseconds) { jux::io::SleepMicroseconds(microseconds); }

constexpr ServerCommandHooks kDefaultHooks = {
    Parameter_Setting, Communication_Notice_Pay, DefaultSetCameraAddress, DefaultRebootCamera, DefaultSleep,
};
ServerCommandHooks g_hooks = kDefaultHooks;
ServerCommandPaymentDevices g_devices = {};

// ---- replies ----------------------------------------------------------------

enum class ReplyForm { Short, Id, IdAndVersion, Version };

void PutDeviceId(uint8_t *out) {
  memset(out, 0, 20);
  memcpy(out, pDeviceParameterDeviceIdInfo->ucDeviceName, strnlen(pDeviceParameterDeviceIdInfo->ucDeviceName, 20));
}

uint8_t SendReply(DeviceCommServer *link, uint8_t command, ReplyForm form, const uint8_t *version = nullptr) {
  uint8_t body[73] = {};
  body[0] = command;
  jux::bytes::PutU16Le(body + 1, 1);
  uint16_t length = 3;
  switch (form) {
    case ReplyForm::Short:
      break;
    case ReplyForm::Id:
      PutDeviceId(body + 3);
      length = 23;
      break;
    case ReplyForm::IdAndVersion:
      PutDeviceId(body + 3);
      memcpy(body + 23, DeviceHardwareSoftwareVersonNumber, strnlen(DeviceHardwareSoftwareVersonNumber, sizeof DeviceHardwareSoftwareVersonNumber));
      length = 73;
      break;
    case ReplyForm::Version:
      memcpy(body + 3, version, kVersionLength);
      length = 11;
      break;
  }
  // Only the identify reply goes plain: a server that does not know the
  // device yet must be able to read it.
  Communication_SendReply(link, command == kIdentify ? kServerCodingPlain : kServerCodingDes, body, length);
  return link->cSendResult == 0 ? kServerCommandDone : kServerCommandDropLink;
}

// No loop one configured, or a vehicle stands on it.
bool LoopOneUnusedOrOccupied() {
  return pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne == 0 || Business_LoopOnePresent() != 0;
}

// ---- the commands -------------------------------------------------------------

void ClearAuthorization() {
  Record_Recreate("Communication_DealRefresh", "PreAuthorization", PreAuthorization_Initialize,
                  PreAuthorization_GetCount, jux::records::kPreAuthorizationClosedCost);
  Record_Recreate("Communication_DealRefresh", "WhiteList", WhiteList_Initialize, WhiteList_GetCount,
                  jux::records::kWhiteListClosedCost);
  memset(pDeviceParameterRunningInfo->WhiteListVersion, 0, kVersionLength);
}

// 0x24: a list of parameter items whose last 8 bytes are the new version.
// False when the card refused the list: the version already stored stays
// (the reply tells the server so) and the server may send it again.
bool SetParameter(const DeviceCommServer *link, const uint8_t *body, uint16_t length) {
  if (length < 1 + kParameterItemMin) {
    // Too short for one item: the "version" would be taken from before the
    // list and the walk handed a wrapped length.
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Set Parameter too short (%d bytes), ignored !\n",
                           link->ucServerNo, length);
    return true;
  }
  // The version is stored only once the list is on the card.
  if (g_hooks.ParameterSetting != nullptr &&
      g_hooks.ParameterSetting(body + 1, static_cast<uint16_t>(length - 1)) != 0) {
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d Set Parameter not stored, version kept !\n",
                           link->ucServerNo);
    return false;
  }
  memcpy(pDeviceParameterRunningInfo->ParameterVersion, body + length - kVersionLength, kVersionLength);
  return true;
}

// 0x25: a list of plate items ending in the new white-list version. False
// when the list did not apply.
bool SetWhiteList(const DeviceCommServer *link, const uint8_t *body, uint16_t length) {
  if (length < 1 + kPlateListItemLength) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Set White List too short (%d bytes), ignored !\n",
                           link->ucServerNo, length);
    return true;
  }
  const uint8_t *version = body + length - kVersionLength;
  char text[64] = {};
  for (unsigned i = 0; i < kVersionLength; ++i) snprintf(text + 3 * i, 4, "%02x ", version[i]);
  Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d Receive Version No=%s\n", link->ucServerNo, text);
  if (WhiteList_Refresh(body + 1, static_cast<uint16_t>(length - 1)) != 0) {
    // The list did not apply: keeping the old version makes the server send
    // it again instead of taking it as stored.
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Set White List failure !\n", link->ucServerNo);
    return false;
  }
  memcpy(pDeviceParameterRunningInfo->WhiteListVersion, version, kVersionLength);
  if (!LoopOneUnusedOrOccupied()) return true;
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  switch (b.ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE:
      b.ucStatus = BUSINESS_FLOW_STATUS_IN_GET_PLATE;
      break;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE:
      b.ucStatus = BUSINESS_FLOW_STATUS_OUT_GET_PLATE;
      break;
    default:
      break;
  }
  return true;
}

// A push the card or the table refused had no effect: the same push sent
// again under its serial is carried out and answered again, not dropped as
// a repeat of something done. Called after the reply, which carries the
// request's serial.
uint8_t ReplyAndForgetIfRefused(DeviceCommServer *link, uint8_t command, bool stored, uint8_t result) {
  if (!stored) Ethernet_ForgetRequest(link, link->usLastSerialNo, command);
  return result;
}

void SetCameraAddress() {
  g_hooks.SetCameraAddress();
  g_hooks.Sleep(2'000'000);
  g_hooks.RebootCamera();
}

void DoorControl(const DeviceCommServer *link, const uint8_t *body) {
  switch (body[31]) {
    case 1: {
      Business_Announce(32, 17, "请减速通过", nullptr, nullptr, nullptr, "请减速通过");
      GOX40_SendGreenLightStatus();
      Business_OpenGate();
      Debug_PrintInformation(3, "  Communication_DealRefresh: DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL(0x30), Server %d 开闸\n",
                             link->ucServerNo);
      PassRecordEntry record{};
      memcpy(record.ucVehiclePlateNumber, body + 1, sizeof record.ucVehiclePlateNumber);
      record.ucRecordType = kRecordTypeServerOpen;
      record.ulDateTime = ulSystemTimerCount.load();
      // Kept and stored again when the card refuses it now.
      (void)PassRecord_AddRecordOrKeep(&record);
      Debug_PrintInformation(3, "  Communication_DealRefresh: Server 增加通行记录，使用数量=%d, 空闲数量=%d\n",
                             usPassRecordUseCount, usPassRecordFreeCount);
      break;
    }
    case 2:
      Business_Announce(16, 18, "关闸请注意", nullptr, nullptr, nullptr, "关闸，请注意");
      Business_CloseGate();
      break;
    case 4:
      if (Business_StartSnap() == 0) {
        BusinessFlowInfoType &b = *pBusinessFlowInfo;
        b.ucSkipSenseFlag = 1;
        b.ucServerCaptureFlag = 1;
        b.ulServerCaptureTime = ulSystemTimerCount.load();
      }
      break;
    default:
      break;
  }
}

void ParkingSpace(const uint8_t *body) {
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint16_t temp = jux::bytes::GetU16Le(body + 9);
  const uint16_t total = jux::bytes::GetU16Le(body + 11);
  if (temp != r.TempVehicleFreeCount) {
    r.TempVehicleFreeCount = temp;
    GOX40_SendVehicleFreeCount();
    Debug_PrintInformation(3, "  Communication_DealRefresh: DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE，TempVehicleFreeCount=%d, Status=%d, SubStatus=%d\n",
                           temp, b.ucStatus, b.ucSubStatus);
  }
  if (total != r.TotalVehicleFreeCount) {
    r.TotalVehicleFreeCount = total;
    GOX40_SendVehicleFreeCount();
    Debug_PrintInformation(3, "  Communication_DealRefresh: DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE，TotalVehicleFreeCount=%d, Status=%d, SubStatus=%d\n",
                           total, b.ucStatus, b.ucSubStatus);
  }
}

bool OneOf(uint8_t value, std::initializer_list<uint8_t> set) {
  for (uint8_t v : set) {
    if (v == value) return true;
  }
  return false;
}

// The payment state a waiting exit goes to when a deduction is armed.
uint8_t PayStatusOf(uint8_t status) {
  switch (status) {
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
      return BUSINESS_FLOW_STATUS_OUT_PAY_LONG;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
      return BUSINESS_FLOW_STATUS_OUT_PAY;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
      return BUSINESS_FLOW_STATUS_OUT_PAY_NONE_PLATE;
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
      return BUSINESS_FLOW_STATUS_VIRTUAL_PAY;
    default:
      return status;
  }
}

bool ReaderGivesWay(const uint8_t *body);

void NoticePay(const uint8_t *body) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (ReaderGivesWay(body)) {
    // The reader only reads for another vehicle's order: that read is
    // called off, and the reader is armed below as if it had been ready.
    Debug_PrintInformation(3, "  Communication_DealRefresh: 读卡器停止为(%.10s)读卡，付款通知(%.10s)取而代之\n",
                           reinterpret_cast<const char *>(g_devices.readerOnlyReadingFor()),
                           reinterpret_cast<const char *>(body + 1));
    if (g_devices.readerFlag != nullptr) *g_devices.readerFlag = 0;
    *g_devices.readerState = 32;
  }
  memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, body + 1, sizeof b.tVehicle.tPlate.ucVehiclePlateNumber);
  memcpy(&b.tPaymentNotice, body + 1, sizeof b.tPaymentNotice);
  b.ulNoticeCaptureTime = b.tVehicle.tPlate.ulDateTime;
  b.ucNoticeVirtualFlag = b.ucVirtualRequestFlag;
  b.tDisplayXinLuWei.ulParkingMinutes = b.tPaymentNotice.Minutes;
  const uint16_t fee = b.tPaymentNotice.RealFee;

  // A device settled a charge for this plate earlier in its stay (the lane
  // restarted, or the answer came late): that charge pays this notice, and
  // no device is asked for the fee again. The exit's payment state lets
  // the vehicle out.
  if (fee != 0 &&
      OneOf(b.ucStatus, {BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG, BUSINESS_FLOW_STATUS_OUT_CONFIRM,
                         BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM}) &&
      Payment_FindSettledCharge(b.tPaymentNotice.ucVehiclePlateNumber, ulSystemTimerCount.load(), nullptr)) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: 付款通知(%.10s)由已结扣款支付\n",
                           reinterpret_cast<const char *>(b.tPaymentNotice.ucVehiclePlateNumber));
    b.ucStatus = PayStatusOf(b.ucStatus);
    b.ucSubStatus = 0;
    return;
  }

  bool etcArmed = false;
  const BusinessFlowSources &sources = Business_FlowSources();
  // One deduction at the unit at a time: while a deduction the unit may
  // still answer is unsettled the notice goes the way of a busy unit.
  if (fee != 0 && (b.tPaymentNotice.ucPayMethod & 0x20) != 0 && OneOf(sources.EtcState(), {1, 19, 35}) &&
      ETC_HandOffOpen() &&
      OneOf(b.ucStatus, {BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG, BUSINESS_FLOW_STATUS_OUT_CONFIRM,
                         BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM})) {
    b.ucStatus = PayStatusOf(b.ucStatus);
    b.ucSubStatus = 0;
    sources.SetEtcState(32);
    etcArmed = true;
  } else {
    b.tPaymentNotice.ucPayMethod = static_cast<uint8_t>(b.tPaymentNotice.ucPayMethod & ~0x20);
    if (g_hooks.NoticePay != nullptr) {
      char work[1024] = {};
      uint8_t clips[kVoiceClipListSize] = {};
      g_hooks.NoticePay(&b.tPaymentNotice, work, clips);
    }
  }

  const bool cardLane = pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType == 2 || b.ucVirtualRequestFlag == 1;
  // 242: the reader's last write could not be settled; a new notice may
  // arm it as after any failed deduction (it writes only once settled).
  if (!cardLane || fee == 0 || g_devices.readerState == nullptr ||
      !OneOf(*g_devices.readerState, {32, 145, 240, 241, 242})) {
    return;
  }
  if (g_devices.readerAmount != nullptr) *g_devices.readerAmount = static_cast<uint32_t>(fee) * 10;
  auto armReader = [] {
    if (g_devices.readerFlag != nullptr) *g_devices.readerFlag = 0;
    *g_devices.readerState = 128;
  };
  if (etcArmed) {
    armReader();
  } else if (OneOf(b.ucStatus, {BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG, BUSINESS_FLOW_STATUS_OUT_CONFIRM,
                                BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE, BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM})) {
    b.ucStatus = PayStatusOf(b.ucStatus);
    b.ucSubStatus = 0;
    armReader();
  }
}

// ---- a notice that waits for a running deduction ----------------------------------

// A payment notice that came while a deduction was running. The deduction
// works on its own copy of the order; the lane record's notice, which the
// lane opens with (or shows the failure of), must not change under it
// either: the notice takes effect once the deduction has ended and the lane
// has taken its outcome. Only the latest such notice is kept.
struct HeldNotice {
  bool bHeld;
  uint8_t ucBody[1 + sizeof(BusinessPaymentNotice)];
};
HeldNotice g_heldNotice{};

// The reader's state byte while the reader is the device on the RS232 port
// (its state stays as it was when another device takes the port, and its
// driver no longer runs), else 0.
uint8_t ReaderState() {
  if (g_devices.readerState == nullptr || pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485 != '2') return 0;
  return *g_devices.readerState;
}

// The reader only reads a card for another plate's order than the notice's
// (body: the notice, its plate from byte 1): nothing has been written for
// that order, so the notice may take the reader at once. The vehicle whose
// order it was has gone (its card was refused, the lane asked for it again,
// and another vehicle is being decided): the next driver's card must not
// pay for it.
bool ReaderGivesWay(const uint8_t *body) {
  if (ReaderState() != 128 || g_devices.readerOnlyReadingFor == nullptr) return false;
  const unsigned char *plate = g_devices.readerOnlyReadingFor();
  return plate != nullptr && memcmp(plate, body + 1, sizeof(BusinessPaymentNotice::ucVehiclePlateNumber)) != 0;
}

// The reader reads, writes or settles a write (128, 144, 160), unless it
// gives way to the notice; the ETC unit has been asked to deduct or is
// deducting (32, 33).
bool DeductionRunning(const uint8_t *body) {
  return (OneOf(ReaderState(), {128, 144, 160}) && !ReaderGivesWay(body)) ||
         OneOf(Business_FlowSources().EtcState(), {32, 33});
}

// A finished deduction the waiting exit has yet to take in its next pass:
// a paid card or unit (the lane opens with the notice's order) or a failure
// it shows (an unsettled card write, a failed or timed-out unit).
bool OutcomeAwaitsLane() {
  const uint8_t status = pBusinessFlowInfo->ucStatus;
  const bool cardPay = OneOf(status, {BUSINESS_FLOW_STATUS_OUT_PAY_LONG, BUSINESS_FLOW_STATUS_OUT_PAY,
                                      BUSINESS_FLOW_STATUS_OUT_PAY_NONE_PLATE, BUSINESS_FLOW_STATUS_VIRTUAL_PAY});
  const bool etcPay =
      OneOf(status, {BUSINESS_FLOW_STATUS_OUT_PAY_LONG, BUSINESS_FLOW_STATUS_OUT_PAY, BUSINESS_FLOW_STATUS_VIRTUAL_PAY});
  const bool card = cardPay && OneOf(ReaderState(), {145, 242});
  return card || (etcPay && OneOf(Business_FlowSources().EtcState(), {34, 35, 36}));
}

bool NoticeMustWait(const uint8_t *body) { return DeductionRunning(body) || OutcomeAwaitsLane(); }

void HoldNotice(const DeviceCommServer *link, const uint8_t *body) {
  if (g_heldNotice.bHeld) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d 付款通知取代等待中的付款通知(%.10s)\n",
                           link->ucServerNo, reinterpret_cast<const char *>(g_heldNotice.ucBody + 1));
  }
  memcpy(g_heldNotice.ucBody, body, sizeof g_heldNotice.ucBody);
  g_heldNotice.bHeld = true;
  Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d 扣款进行中，付款通知(%.10s)等扣款结束后生效\n",
                         link->ucServerNo, reinterpret_cast<const char *>(body + 1));
}

// Copies a fixed-width field of the order: at most width - 1 bytes, up to
// its first NUL, terminated. False when the text holds CR or LF, which would
// add a line of the server's choosing to "upgrade.conf".
template <std::size_t N>
bool TakeOrderField(char (&field)[N], const uint8_t *from) {
  memset(field, 0, N);
  const std::size_t n = strnlen(reinterpret_cast<const char *>(from), N - 1);
  memcpy(field, from, n);
  return memchr(field, '\r', n) == nullptr && memchr(field, '\n', n) == nullptr;
}

void Upgrade(const DeviceCommServer *link, const uint8_t *body) {
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  struct {
    char app[sizeof r.ucUpgradeApp];
    char md5[sizeof r.ucUpgradeMd5];
    char url[sizeof r.ucUpgradeUrl];
    char size[sizeof r.ucUpgradeSize];
  } order;
  // Every field is taken (none left half-copied), then judged together.
  const bool fieldOk[] = {TakeOrderField(order.app, body + kUpgradeAppAt),
                          TakeOrderField(order.md5, body + kUpgradeMd5At),
                          TakeOrderField(order.url, body + kUpgradeUrlAt),
                          TakeOrderField(order.size, body + kUpgradeSizeAt)};
  const bool ok = std::all_of(std::begin(fieldOk), std::end(fieldOk), [](bool f) { return f; });
  if (!ok) {
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d Upgrade order with a line break refused !\n",
                           link->ucServerNo);
    return;
  }
  memcpy(r.ucUpgradeApp, order.app, sizeof r.ucUpgradeApp);
  memcpy(r.ucUpgradeMd5, order.md5, sizeof r.ucUpgradeMd5);
  memcpy(r.ucUpgradeUrl, order.url, sizeof r.ucUpgradeUrl);
  memcpy(r.ucUpgradeSize, order.size, sizeof r.ucUpgradeSize);
  SynchronizationSignal_Upgrade();
}

}  // namespace

static_assert(kUpgradeMd5At == kUpgradeAppAt + sizeof tDeviceParameterRunningInfoType::ucUpgradeApp);
static_assert(kUpgradeUrlAt == kUpgradeMd5At + sizeof tDeviceParameterRunningInfoType::ucUpgradeMd5);
static_assert(kUpgradeSizeAt == kUpgradeUrlAt + sizeof tDeviceParameterRunningInfoType::ucUpgradeUrl);

bool Communication_IsServerCommand(uint8_t command) {
  switch (command) {
    case kIdentify:
    case kClearAuthorization:
    case kSetParameter:
    case kSetWhiteList:
    case kUploadPassRecord:
    case kSetCameraAddress:
    case kClearPassRecord:
    case kLogReport:
    case kDoorControl:
    case kRunningMode:
    case kParkingSpace:
    case kNoticePay:
    case kUpgrade:
      return true;
    default:
      return false;
  }
}

bool Communication_ServerRequestNeedsCoding(uint8_t command) {
  // The free-space counts (0x32) drive the park-full decision: coded too.
  return (command >= kClearAuthorization && command <= kParkingSpace) || command == kNoticePay ||
         command == DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION || command == kUpgrade;
}

bool Communication_ServerRequestCodingAccepted(const DeviceCommServer *link) {
  const uint8_t command = link->ucBody[0];
  // The receiver decodes a body as DES when the coding byte's low nibble is 1.
  const bool coded = Communication_ReceivedCoded(link);
  if (coded || !Communication_ServerRequestNeedsCoding(command)) return true;
  if (Link_LogLineDue(link, LinkLogLine::kPlainRequest))
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d plain server request 0x%02x dropped, DES coding required !\n",
                           link->ucServerNo, command);
  return false;
}

void Communication_SetServerCommandHooks(const ServerCommandHooks *hooks) {
  g_hooks = kDefaultHooks;
  if (hooks == nullptr) return;
  if (hooks->ParameterSetting != nullptr) g_hooks.ParameterSetting = hooks->ParameterSetting;
  if (hooks->NoticePay != nullptr) g_hooks.NoticePay = hooks->NoticePay;
  if (hooks->SetCameraAddress != nullptr) g_hooks.SetCameraAddress = hooks->SetCameraAddress;
  if (hooks->RebootCamera != nullptr) g_hooks.RebootCamera = hooks->RebootCamera;
  if (hooks->Sleep != nullptr) g_hooks.Sleep = hooks->Sleep;
}

ServerCommandHooks Communication_ServerCommandHooks() { return g_hooks; }

void Communication_SetPaymentDevices(const ServerCommandPaymentDevices &devices) { g_devices = devices; }

void Communication_StepHeldNotice() {
  if (!g_heldNotice.bHeld || NoticeMustWait(g_heldNotice.ucBody)) return;
  g_heldNotice.bHeld = false;
  Debug_PrintInformation(3, "  Communication_DealRefresh: 扣款结束，付款通知(%.10s)生效\n",
                         reinterpret_cast<const char *>(g_heldNotice.ucBody + 1));
  NoticePay(g_heldNotice.ucBody);
}

bool Communication_NoticeHeld() { return g_heldNotice.bHeld; }

uint8_t Communication_DealReceivedServerCommand(DeviceCommServer *link) {
  return Communication_DealServerCommand(link, link->ucBody, link->usBodyLength);
}

uint8_t Communication_DealServerCommand(DeviceCommServer *link, const uint8_t *body, uint16_t length) {
  link->ucReceiveStatus = kReceiveNothing;
  // Work on a zero-padded copy: a field beyond a short body reads 0, never
  // the previous frame's bytes.
  uint8_t padded[kServerLinkBufferSize] = {};
  if (length > sizeof padded) length = sizeof padded;
  if (length == 0) return kServerCommandDone;
  memcpy(padded, body, length);
  const uint8_t command = padded[0];
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;

  switch (command) {
    case kIdentify:
      if ((link->ucReceiveHeader[9] & 0x0F) == 4) link->ucFrameType = 4;
      return SendReply(link, command, ReplyForm::IdAndVersion);
    case kClearAuthorization:
      ClearAuthorization();
      return SendReply(link, command, ReplyForm::IdAndVersion);
    case kSetParameter: {
      const bool stored = SetParameter(link, padded, length);
      return ReplyAndForgetIfRefused(link, command, stored,
                                     SendReply(link, command, ReplyForm::Version, r.ParameterVersion));
    }
    case kSetWhiteList: {
      const bool stored = SetWhiteList(link, padded, length);
      return ReplyAndForgetIfRefused(link, command, stored,
                                     SendReply(link, command, ReplyForm::Version, r.WhiteListVersion));
    }
    case kUploadPassRecord:
      ++link->usRequestSerialNo;
      link->usRequestWord = kPassRecordRequest;
      return SendReply(link, command, ReplyForm::IdAndVersion);
    case kSetCameraAddress:
      SetCameraAddress();
      return kServerCommandEndPass;
    case kClearPassRecord:
      Record_Recreate("Communication_DealRefresh", "PassRecord", PassRecord_Initialize, PassRecord_GetCount,
                      jux::records::kPassRecordClosedCost);
      return SendReply(link, command, ReplyForm::Short);
    case kDoorControl: {
      DoorControl(link, padded);
      const uint8_t result = SendReply(link, command, ReplyForm::Id);
      link->usLinkTimer = 16;
      return result;
    }
    case kRunningMode: {
      pDeviceParameterDynamicInfo->ParaBusiness_RunningMode = padded[1];
      const uint8_t result = SendReply(link, command, ReplyForm::Id);
      link->usLinkTimer = 16;
      return result;
    }
    case kParkingSpace: {
      ParkingSpace(padded);
      const uint8_t result = SendReply(link, command, ReplyForm::Short);
      link->usLinkTimer = 16;
      return result;
    }
    case kNoticePay:
      if (g_heldNotice.bHeld || NoticeMustWait(padded)) {
        HoldNotice(link, padded);
      } else {
        NoticePay(padded);
      }
      return SendReply(link, command, ReplyForm::Id);
    case kUpgrade:
      Upgrade(link, padded);
      return SendReply(link, command, ReplyForm::Short);
    default:
      // 0x2A and anything else: handled, nothing to do.
      return kServerCommandDone;
  }
}
