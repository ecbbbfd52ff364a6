// exec-charset: GBK — the prompts and log texts below are GBK on the device
//
// Replies to the release-authorisation requests 0x33 and 0x2F.
#include "JuxCommunicationAuthorization.h"

#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessWait.h"
#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxGroundSense.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"
#include "JuxVoice.h"

namespace {

using jux::bytes::GetU16Le;
using jux::bytes::GetU32Le;

constexpr uint8_t kTemporary = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION;
constexpr uint8_t kFull = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_FULL_AUTHORIZATION;

// The prompt of a waiting or refused vehicle, by the reply's reason byte.
// Line 2 is always the current plate; a null voice is silent.
struct ReasonPrompt {
  uint8_t reason;
  uint8_t event;
  uint8_t templateNo;
  const char *line1;
  const char *line3;
  const char *line4;
  const char *voice;
};

constexpr ReasonPrompt kReasonPrompts[] = {
    {1, 194, 50, "临时车", "等待确认", "确认中", "确认中，请等待，"},
    {2, 226, 50, "月租车", "长租车请扫码或倒车重试", nullptr, "长租车请扫码，或倒车虫试"},
    {3, 227, 50, "临时车", "无牌车请扫码，有牌车请倒车重试", nullptr, "无牌车请扫码，有牌车请倒车虫试"},
    {4, 228, 50, "共享车", "共享车位已被使用，禁止入场", nullptr, "共享车位已被使用，禁止入场，"},
    {5, 229, 50, "共享车", "共享车位已被使用，临时车入场", nullptr, "共享车位已被使用，临时车入场"},
    {6, 230, 50, "临时车", "临时车请联系管理员，如识别错请倒车重试", nullptr,
     "临时车请联系管理员，如识别错请倒车虫试"},
    {7, 231, 50, "临时车", "无牌车请联系管理员，有牌车请倒车重试", nullptr, "无牌车请等待，有牌车请倒车虫试"},
    {8, 232, 50, "月租车", "无牌车请等待确认，有牌车请倒车重试", nullptr, "无牌车请等待，有牌车请倒车虫试"},
    {9, 233, 50, "临时车", "未匹配到进场记录，如果扫码进场，请扫码出场，如识别错误，请倒车重试", nullptr,
     "未匹配到进场记录，如果扫码进场，请扫码出场，如识别错请倒车虫试"},
    {10, 234, 50, "临时车", "请付费或授权后出场，如识别错请倒车重试", nullptr,
     "请付费或授权后出场，如识别错请倒车虫试"},
    {11, 235, 50, "临时车", "共享车位已被使用且临时车位已满，禁止入场", nullptr,
     "共享车位已被使用，且临时车位已满，禁止入场，"},
    {12, 236, 50, "月租车", "租期已经过期，请先续费再出", nullptr, "租期已经过期，请先续费再出"},
    {13, 237, 50, "临租车", "超长时间停车确认中，请等待", nullptr, "超长时间停车，确认中，请等待，"},
    {14, 238, 50, "月租车", "共享车位已被使用，确认中，请等待", nullptr, "共享车位已被使用，确认中，请等待，"},
    {15, 239, 50, "临租车", "违规车辆，请联系管理员", nullptr, "违规车辆，请联系管理员，"},
    {32, 176, 50, "临时车", "银联无感支付扣费中，请等待", nullptr, nullptr},
    {33, 177, 50, "临租车", "微信无感支付扣费中，请等待", nullptr, nullptr},
    {34, 178, 50, "临租车", "支付宝无感支付扣费中，请等待", nullptr, nullptr},
    {35, 179, 50, "临租车", "招商银行无感支付扣费中，请等待", nullptr, nullptr},
    {36, 180, 50, "临租车", "工商银行无感支付扣费中，请等待", nullptr, nullptr},
    {37, 181, 50, "临租车", "建设银行无感支付扣费中，请等待", nullptr, nullptr},
    {38, 182, 50, "临租车", "中国银行无感支付扣费中，请等待", nullptr, nullptr},
    {39, 183, 50, "临租车", "农业银行无感支付扣费中，请等待", nullptr, nullptr},
    {40, 184, 50, "临租车", "交通银行无感支付扣费中，请等待", nullptr, nullptr},
    {41, 185, 50, "临租车", "民生银行无感支付扣费中，请等待", nullptr, nullptr},
    {43, 186, 50, "临租车", "其他银行无感支付扣费中，请等待", nullptr, nullptr},
    {48, 187, 50, "临时车", "重复入场", nullptr, "重复入场，"},
    {49, 187, 50, "临时车", "重复出场", nullptr, "重复出场，"},
    {50, 241, 52, "车位已满", "请等待", nullptr, "车位已满，请等待，"},
    {51, 225, 56, "非预约车禁止入场，如识别错请倒车重试", "如识别错请倒车重试", nullptr,
     "非预约车禁止入场，如识别错请倒车虫试"},
};

const ReasonPrompt *FindReasonPrompt(uint8_t reason) {
  for (const ReasonPrompt &p : kReasonPrompts) {
    if (p.reason == reason) return &p;
  }
  return nullptr;
}

// A plate field as a zero-terminated text. out: at least 11 bytes.
const char *PlateText(const unsigned char *plate, char *out) {
  const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
  memcpy(out, plate, n);
  out[n] = '\0';
  return out;
}

// A phrase of the display/voice table, read within its 128 bytes.
void CopyPhrase(char *out, size_t capacity, uint8_t number) {
  const DisplayAndVoicePhrase &phrase = DisplayAndVoiceStringBuffer[number];
  const int n = static_cast<int>(strnlen(phrase.text, sizeof phrase.text));
  snprintf(out, capacity, "%.*s", n, phrase.text);
}

bool EntryLane() { return pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType == 1; }

// Results 1 and 22: the vehicle goes on waiting (or stays refused) with the
// prompt of the reason; the link has its heartbeat next.
void KeepWaiting(DeviceCommServer *link, uint8_t command, const uint8_t *body) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  link->usRequestSerialNo = static_cast<uint16_t>(link->usRequestSerialNo + 1);
  if (command == kFull) {
    VehiclePlateEntry &v = b.tVehicle.tPlate;
    memcpy(v.ucVehiclePlateNumber, body + 30, 10);
    v.ucVehicleType = body[24];
    v.ucRecordType = body[29];
  }
  if (const ReasonPrompt *p = FindReasonPrompt(body[23])) {
    char plate[11];
    PlateText(b.tVehicle.tPlate.ucVehiclePlateNumber, plate);
    if (p->voice != nullptr) {
      Business_Announce(p->event, p->templateNo, p->line1, plate, p->line3, p->line4, p->voice);
    } else {
      Display_DisplayAll(p->event, p->templateNo, p->line1, plate, p->line3, p->line4);
    }
  }
  link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT;
}

// The prepared opening message: template 49, line 2 the granted plate,
// line 4 empty. The clips are left to the caller.
void PrepareGrantMessage(uint8_t event, const char *line1, const unsigned char *plate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.ucDisplayEvent = event;
  b.ucDisplayTemplate = 49;
  snprintf(b.cDisplayText1, sizeof b.cDisplayText1, "%s", line1);
  PlateText(plate, b.cDisplayText2);
  b.cDisplayText4[0] = '\0';
}

// Text 3 and the voice text say the same; the clips come from it.
void SayLine3(const char *text) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  snprintf(b.cDisplayText3, sizeof b.cDisplayText3, "%s", text);
  snprintf(b.cVoiceText, sizeof b.cVoiceText, "%s", text);
  Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
}

void SayGreeting(uint8_t phrase) {
  char text[128];
  CopyPhrase(text, sizeof text, phrase);
  SayLine3(text);
}

// Long-term grant: the days left until the validity ends, on unsigned
// 32-bit values (an end already past counts as very far away).
void PrepareDaysLeftPrompt(uint32_t validEnd, const unsigned char *plate) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const uint32_t days = (validEnd - ulSystemTimerCount.load()) / 86400u;
  if (days > d.ParaLedDisplay_LongVehicleValidDays) {
    PrepareGrantMessage(EntryLane() ? 160 : 168, "月租车", plate);
    SayGreeting(EntryLane() ? d.ParaLedDisplay_LongVehicleWelcomeInIndex : d.ParaLedDisplay_LongVehicleSeeOffIndex);
    return;
  }
  if (days <= 1) {
    PrepareGrantMessage(days == 0 ? 161 : 162, "月租车", plate);
    SayLine3(days == 0 ? "月租今天到期，请立即续期" : "月租明天到期，请立即续期");
    return;
  }
  // From here days is at most the valid days (a byte).
  PrepareGrantMessage(163, "月租车", plate);
  Business_SayValidDaysLeft(days);
}

void PrepareTemporaryGrantPrompt(uint16_t result, uint8_t reason, const unsigned char *plate) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (result == kAuthorizationTempGrant) {
    PrepareGrantMessage(240, "共享车", plate);
    SayLine3("共享车位已被使用，临时车入场");
    return;
  }
  switch (reason) {
    case 52:
      PrepareGrantMessage(178, "已预约", plate);
      SayGreeting(d.ParaLedDisplay_TempVehicleWelcomeInIndex);
      break;
    case 53:
      PrepareGrantMessage(187, "已授权", plate);
      SayGreeting(d.ParaLedDisplay_TempVehicleSeeOffIndex);
      break;
    case 54:
      PrepareGrantMessage(188, "已付费", plate);
      SayGreeting(d.ParaLedDisplay_TempVehicleSeeOffIndex);
      break;
    case 55:
      PrepareGrantMessage(184, "临时车", plate);
      SayGreeting(d.ParaLedDisplay_TempVehicleSeeOffIndex);
      break;
    default:
      PrepareGrantMessage(176, "临时车", plate);
      SayGreeting(d.ParaLedDisplay_TempVehicleWelcomeInIndex);
      break;
  }
}

// Holds the granted vehicle while the single-lane passage is occupied,
// otherwise opens.
void MeetOrOpen(DeviceCommServer *link, uint8_t command, bool longGrant) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t passage = GroundSense_MeetVehicleState();
  if (passage == 16 || passage == 18 || passage == 33) {
    Business_Announce(192, 50, "临时车", b.cDisplayText2, "会车，请等待", nullptr, "会车，请等待，");
    if (command == kFull) {
      b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT;
    } else {
      b.ucStatus = EntryLane() ? BUSINESS_FLOW_STATUS_IN_MEET_WAIT : BUSINESS_FLOW_STATUS_OUT_MEET_WAIT;
    }
    return;
  }
  // The passage is free: claim it; while the claim waits for the far end's
  // answer the vehicle is held (see Business_ClaimPassage).
  const uint8_t waitState = command == kFull  ? BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT
                            : EntryLane()     ? BUSINESS_FLOW_STATUS_IN_MEET_WAIT
                                              : BUSINESS_FLOW_STATUS_OUT_MEET_WAIT;
  uint8_t openState = EntryLane() ? BUSINESS_FLOW_STATUS_IN_OPEN_OTHER : BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
  if (command == kFull) {
    openState = BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
  } else if (longGrant) {
    openState = EntryLane() ? BUSINESS_FLOW_STATUS_IN_OPEN_LONG : BUSINESS_FLOW_STATUS_OUT_OPEN_LONG;
  }
  if (!Business_ClaimPassage(waitState, "临时车", openState)) return;
  Business_OpenRoadGate();
  Debug_PrintInformation(3,
                         longGrant ? "  Communication_DealRefresh: "
                                     "DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION(0x33-2), "
                                     "Server %d 开闸\n"
                                   : "  Communication_DealRefresh: "
                                     "DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION(0x33-1), "
                                     "Server %d 开闸\n",
                         link->ucServerNo);
  b.ucStatus = openState;
}

uint8_t GrantRecordType(uint16_t result) {
  switch (result) {
    case kAuthorizationLongGrant:
      return 8;
    case kAuthorizationLongGrantOther:
      return 1;
    case kAuthorizationTempGrant:
      return 7;
    default:
      return 2;
  }
}

// Results 3, 35 (long-term) and 4, 36 (temporary). The await word stays: if
// the vehicle has not passed (and the lane posted nothing else) when the
// link timer runs out, the request goes out again and may be granted again.
void Grant(DeviceCommServer *link, uint8_t command, uint16_t result, const uint8_t *body) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  link->usRequestSerialNo = static_cast<uint16_t>(link->usRequestSerialNo + 1);
  const bool longGrant = result == kAuthorizationLongGrant || result == kAuthorizationLongGrantOther;
  const uint8_t reason = body[23];
  const PassRecordEntry *record = nullptr;
  uint32_t validEnd = 0;
  if (command == kTemporary) {
    Business_FillPassRecord(GrantRecordType(result));
    b.tPassRecord.ucReliabilityFlag = 0;
    record = &b.tPassRecord;
    validEnd = b.tVehicle.tPlate.ulValidEnd;
    if (pDeviceParameterDynamicInfo->VirtualDeviceFlag == 1) {
      // On to the full authorisation under the virtual device name.
      b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
      b.ucSubStatus = 0;
      return;
    }
  } else {
    PassRecordEntry &r = b.tVirtualPassRecord;
    memcpy(r.ucVehiclePlateNumber, body + 30, 10);
    memset(r.ucVehiclePlateAuxNumber, 0, 10);
    r.ucRecordType = body[29];
    r.ucVehicleType = body[24];
    r.ucVehicleColor = body[25];
    r.ucVehicleBrand = body[26];
    r.ulDateTime = GetU32Le(body + 40);
    r.ucRemoteOperateFlag = BUSINESS_REMOTE_NONE;
    r.ucReliabilityFlag = 0;
    record = &r;
    validEnd = BF_DaysSince2000ToSecond(GetU16Le(body + 27), 0);
  }
  // A long-term grant with a reason: the record is kept, nothing is shown
  // and the barrier stays closed.
  if (longGrant && reason != 0) return;
  if (longGrant) {
    PrepareDaysLeftPrompt(validEnd, record->ucVehiclePlateNumber);
  } else {
    PrepareTemporaryGrantPrompt(result, reason, record->ucVehiclePlateNumber);
  }
  MeetOrOpen(link, command, longGrant);
}

// Result 18: the request is tried three times (two resends 5 s apart, the
// poster having cleared the count), then the service-exception rule decides.
void ServiceException(DeviceCommServer *link) {
  if (link->ucServiceExceptionCount <= 1) {
    link->ucServiceExceptionCount = static_cast<uint8_t>(link->ucServiceExceptionCount + 1);
    link->usLinkTimer.store(5);
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d 0x33服务器异常,次数：%d !\n", link->ucServerNo,
                           link->ucServiceExceptionCount);
    return;
  }
  Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d 0x33服务器异常,次数：%d，判断是否开闸 !\n",
                         link->ucServerNo, link->ucServiceExceptionCount);
  Business_ServiceException();
}

}  // namespace

void Communication_DealAuthorizationReply(DeviceCommServer *link, const uint8_t *body, uint16_t length) {
  if (link == nullptr || body == nullptr || length == 0) return;
  // A short reply reads as zeros behind its length, whatever lies behind it
  // in the caller's buffer.
  uint8_t reply[kAuthorizationReplyLength] = {};
  memcpy(reply, body, length < sizeof reply ? length : sizeof reply);
  const uint8_t command = reply[0];
  if (command != kTemporary && command != kFull) return;
  const uint16_t result = GetU16Le(reply + 1);
  switch (result) {
    case kAuthorizationWaiting:
    case kAuthorizationRefused:
      KeepWaiting(link, command, reply);
      break;
    case kAuthorizationLongGrant:
    case kAuthorizationLongGrantOther:
    case kAuthorizationTempGrant:
    case kAuthorizationTempGrantOther:
      Grant(link, command, result, reply);
      break;
    case kAuthorizationServiceException:
      ServiceException(link);
      break;
    case kAuthorizationSignAgain:
      Communication_SignInitOnRequest(link);
      break;
    default:
      // The link waits on and asks again when its timer runs out.
      break;
  }
}

uint8_t Communication_AuthorizationReply(DeviceCommServer *link, uint8_t /*command*/) {
  Communication_DealAuthorizationReply(link, link->ucBody, link->usBodyLength);
  return 0;
}
