// exec-charset: GBK — the prompts and log lines are GBK on the device
//
// The release order 0x37.
#include "JuxCommunicationRelease.h"

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxByteOrder.h"
#include "JuxCommandMemory.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxCommunicationRequest.h"
#include "JuxFieldCheck.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLedDisplay.h"
#include "JuxLinkLog.h"
#include "JuxOrderCheck.h"
#include "JuxParameter.h"
#include "JuxPaymentPrompt.h"
#include "JuxVoice.h"

namespace {

// Body offsets.
constexpr unsigned kPlate = 1;
constexpr unsigned kAuxPlate = 11;
constexpr unsigned kChannel = 11;
constexpr unsigned kFee = 12;
constexpr unsigned kWaivedText = 12;
constexpr unsigned kVehicleType = 41;
constexpr unsigned kColour = 42;
constexpr unsigned kBrand = 43;
constexpr unsigned kRecordType = 44;
constexpr unsigned kTime = 45;
// Every field lies inside these bytes; the waived text may run on to the
// line's length.
constexpr unsigned kBodyView = kWaivedText + 128;

constexpr char kViolation[] = "此车为违规车辆，下次禁止入场";
constexpr char kWaived[] = "已为您免单，";
constexpr char kComma[] = "，";

// Appends texts into a fixed field at GBK character boundaries; the field
// stays terminated.
class Line {
 public:
  Line(char *out, size_t capacity) : out_(out), capacity_(capacity) { out_[0] = '\0'; }
  Line &Add(const char *text, size_t limit = static_cast<size_t>(-1)) {
    const size_t room = capacity_ - 1 - used_;
    const size_t n = Gbk_CutLength(text, strnlen(text, limit < room + 1 ? limit : room + 1), room);
    memcpy(out_ + used_, text, n);
    used_ += n;
    out_[used_] = '\0';
    return *this;
  }

 private:
  char *out_;
  size_t capacity_;
  size_t used_ = 0;
};

// A phrase of the table, terminated within its 128 bytes.
void Phrase(uint8_t index, char out[129]) {
  const char *text = DisplayAndVoiceStringBuffer[index].text;
  Line(out, 129).Add(text, sizeof DisplayAndVoiceStringBuffer[index].text);
}

void PrepareClipsFromVoice() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
}

// Line 3 and voice text from a leading text and a closing text.
void SetLine3AndVoice(const char *lead, const char *close, const char *voiceTail) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Line(b.cDisplayText3, sizeof b.cDisplayText3).Add(lead).Add(close);
  Line(b.cVoiceText, sizeof b.cVoiceText).Add(lead).Add(close).Add(voiceTail);
}

// Channel 4's text: the body bytes from offset 12 up to their first zero
// byte, never past the bytes the server sent nor past the line's 128 bytes.
// The same bytes carry the fee for other channels: bytes that are no text
// (a fee) show nothing, and the line begins with the waiver.
void WaivedText(const uint8_t *body, uint16_t length, char out[129]) {
  const size_t present = length > kWaivedText ? length - kWaivedText : 0;
  const size_t bound = present < 128 ? present : 128;
  out[0] = '\0';
  if (bound == 0) return;
  const uint8_t *text = body + kWaivedText;
  const size_t n = strnlen(reinterpret_cast<const char *>(text), bound);
  if (!jux::fields::IsText(text, n, jux::fields::TextKind::kPrintable, 0, n)) return;
  Line(out, 129).Add(reinterpret_cast<const char *>(text), n);
}

// The sensorless channels hand their text and fee to the prepared prompts.
bool Sensorless(uint8_t channel, uint16_t fee) {
  const char *text = Communication_SensorlessChannelText(channel);
  if (text == nullptr) return false;
  if (channel < 32) {
    Communication_WuGanZhiFuKouKuanForLater(text, fee);
  } else {
    Communication_WuGanZhiFuKouKuanForNow(text, fee);
  }
  return true;
}

void PrepareTemporary(uint8_t channel, uint16_t fee, const char *waived) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  char greeting[129];
  char farewell[129];
  Phrase(Business_IsEntrance() ? d.ParaLedDisplay_TempVehicleWelcomeInIndex : d.ParaLedDisplay_TempVehicleSeeOffIndex,
         greeting);
  Phrase(d.ParaLedDisplay_TempVehicleSeeOffIndex, farewell);
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  switch (channel) {
    case 0:
      SetLine3AndVoice("", greeting, "");
      break;
    case 1:
      SetLine3AndVoice("扫码成功，", greeting, "");
      break;
    case 2:
      SetLine3AndVoice("支付成功，", greeting, "");
      break;
    case 3:
      SetLine3AndVoice("本次不需支付停车费，", farewell, "");
      break;
    case 4: {
      char lead[260];
      Line(lead, sizeof lead).Add(waived).Add(kWaived);
      SetLine3AndVoice(lead, farewell, "");
      Voice_PreparePlayIndex("本次停车费，已为您免单，", b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
      return;
    }
    case 5:
      SetLine3AndVoice("已付费，", greeting, "");
      break;
    default:
      // Sensorless channels prepare their own clips; any other channel
      // leaves line 3, the voice text and its clips as they were.
      Sensorless(channel, fee);
      return;
  }
  PrepareClipsFromVoice();
}

void PrepareViolation(uint8_t channel, uint16_t fee, const char *waived) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  switch (channel) {
    case 0:
      SetLine3AndVoice("", kViolation, kComma);
      break;
    case 1:
      SetLine3AndVoice("扫码成功，", kViolation, kComma);
      break;
    case 2:
      SetLine3AndVoice("支付成功，", kViolation, kComma);
      break;
    case 3:
      SetLine3AndVoice("本次不需支付停车费，", kViolation, kComma);
      break;
    case 4: {
      char lead[260];
      Line(lead, sizeof lead).Add(waived).Add(kWaived);
      SetLine3AndVoice(lead, kViolation, kComma);
      // The fee spoken as money, then the waiver and the violation notice.
      uint16_t n = 0;
      Voice_ChangeNumberToVoiceMoney(fee, b.ucVoiceIndex, &n, kVoiceClipListSize);
      uint16_t more = 0;
      Voice_PreparePlayIndex("已为您免单，此车为违规车辆，下次禁止入场，", b.ucVoiceIndex + n, &more,
                             static_cast<uint16_t>(kVoiceClipListSize - n));
      b.usVoiceIndexCount = static_cast<uint16_t>(n + more);
      return;
    }
    case 5:
      // The paid notice, then the violation notice once.
      SetLine3AndVoice("已付费，", kViolation, kComma);
      break;
    default:
      Sensorless(channel, fee);
      return;
  }
  PrepareClipsFromVoice();
}

void CopyPlate(char *out, size_t capacity, const unsigned char *plate) {
  const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
  const size_t room = n < capacity ? n : capacity - 1;
  memcpy(out, plate, room);
  out[room] = '\0';
}

void Reply(uint8_t *reply) {
  reply[0] = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION;
  jux::bytes::PutU16Le(reply + 1, 1);
  memset(reply + 3, 0, 20);
  const char *identity = pBusinessFlowInfo->ucVirtualRequestFlag == 1 ? pDeviceParameterDynamicInfo->VirtualDeviceName
                                                                      : pDeviceParameterDeviceIdInfo->ucDeviceName;
  memcpy(reply + 3, identity, 20);
}

}  // namespace

uint16_t Communication_ReleaseOrder(uint8_t serverNo, const uint8_t *body, uint16_t length, uint8_t *reply) {
  // Fields behind a short body read as zero.
  uint8_t view[kBodyView] = {};
  if (body == nullptr) length = 0;
  if (length != 0) memcpy(view, body, length < sizeof view ? length : sizeof view);
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const bool virtualRequest = b.ucVirtualRequestFlag == 1;

  // 1. The record the lane stores when the vehicle has passed.
  PassRecordEntry &record = virtualRequest ? b.tVirtualPassRecord : b.tPassRecord;
  memcpy(record.ucVehiclePlateNumber, view + kPlate, 10);
  memcpy(record.ucVehiclePlateAuxNumber, view + kAuxPlate, 10);
  record.ucRecordType = view[kRecordType];
  record.ucVehicleType = view[kVehicleType];
  record.ucVehicleColor = view[kColour];
  record.ucVehicleBrand = view[kBrand];
  record.ulDateTime = jux::bytes::GetU32Le(view + kTime);
  record.ucRemoteOperateFlag = 0;
  record.ucReliabilityFlag = 0;

  // 2. A virtual device first asks for the full-function authorisation.
  if (d.VirtualDeviceFlag == 1 && !virtualRequest) {
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, view + kPlate, 10);
    b.ucSubStatus = 0;
    b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
    Reply(reply);
    return kReleaseOrderReplyLength;
  }

  // 3. The prompt: template 49, the record's plate, line 4 empty.
  const uint8_t channel = view[kChannel];
  const uint16_t fee = jux::bytes::GetU16Le(view + kFee);
  char waived[129];
  WaivedText(body, length, waived);
  b.ucDisplayTemplate = 49;
  CopyPlate(b.cDisplayText2, sizeof b.cDisplayText2, record.ucVehiclePlateNumber);
  b.cDisplayText4[0] = '\0';
  switch (record.ucRecordType) {
    case 1: {
      b.ucDisplayEvent = 168;
      Line(b.cDisplayText1, sizeof b.cDisplayText1).Add("月租车");
      char farewell[129];
      Phrase(d.ParaLedDisplay_LongVehicleSeeOffIndex, farewell);
      Line(b.cDisplayText3, sizeof b.cDisplayText3).Add(farewell);
      Line(b.cVoiceText, sizeof b.cVoiceText).Add(farewell);
      PrepareClipsFromVoice();
      break;
    }
    case 9:
      b.ucDisplayEvent = 224;
      Line(b.cDisplayText1, sizeof b.cDisplayText1).Add("违规车辆");
      PrepareViolation(channel, fee, waived);
      break;
    default:
      b.ucDisplayEvent = 184;
      Line(b.cDisplayText1, sizeof b.cDisplayText1).Add("临时车");
      PrepareTemporary(channel, fee, waived);
      break;
  }

  // 4. A vehicle in the single-lane passage holds the opening ("会车，请等待"
  // with the plate); the lane opens with the prepared prompt once the
  // passage is free. 5. Otherwise the passage is claimed and the barrier
  // opens (while the claim waits for the far end's answer the vehicle is
  // held, see Business_ClaimPassage).
  const uint8_t waitState = virtualRequest          ? BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT
                            : Business_IsEntrance() ? BUSINESS_FLOW_STATUS_IN_MEET_WAIT
                                                    : BUSINESS_FLOW_STATUS_OUT_MEET_WAIT;
  const uint8_t openState = virtualRequest          ? BUSINESS_FLOW_STATUS_VIRTUAL_OPEN
                            : Business_IsEntrance() ? BUSINESS_FLOW_STATUS_IN_OPEN_OTHER
                                                    : BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
  if (checkVehicleMeetingWait(GroundSense_MeetVehicleState(), 0, waitState, openState, "临时车") == 0) {
    Debug_PrintInformation(
        3,
        "  Communication_DealRefresh: DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION(0x37), "
        "Server %d 开闸\n",
        serverNo);
  }
  // 6. The reply.
  Reply(reply);
  return kReleaseOrderReplyLength;
}

uint8_t Communication_DealReleaseOrder(DeviceCommServer *link) {
  uint8_t reply[kReleaseOrderReplyLength];
  const uint16_t n = Communication_ReleaseOrder(link->ucServerNo, link->ucBody, link->usBodyLength, reply);
  Communication_SendReply(link, kServerCodingDes, reply, n);
  return link->cSendResult == 0 ? 0 : 255;
}

namespace {

uint8_t DealAcceptedServerRequest(DeviceCommServer *link) {
  if (link->ucBody[0] != DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION)
    return Communication_DealReceivedServerCommand(link);
  link->ucReceiveStatus = kReceiveNothing;
  return Communication_DealReleaseOrder(link) == 0 ? kServerCommandDone : kServerCommandDropLink;
}

}  // namespace

uint8_t Communication_DealUnaskedServerRequest(DeviceCommServer *link) {
  if (!Communication_ServerRequestCodingAccepted(link)) {
    link->ucReceiveStatus = kReceiveNothing;
    return kServerCommandDone;
  }
  // Bytes nobody chose (random blocks, blocks of captured frames) decode
  // to some command: only an order of its exact length with no field it
  // acts on holding a value that means nothing there is one. A refused
  // order does nothing, is not remembered and gets no reply.
  if (const char *why = Communication_OrderRefusal(link->ucBody, link->usBodyLength)) {
    if (Link_LogLineDue(link, LinkLogLine::kRefusedOrder)) {
      Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d order 0x%02x of %u bytes refused, %s !\n",
                             link->ucServerNo, link->ucBody[0], static_cast<unsigned>(link->usBodyLength), why);
    }
    link->ucReceiveStatus = kReceiveNothing;
    return kServerCommandDone;
  }
  // Orders not safe twice are remembered across a restart (JuxCommandMemory.h).
  return Communication_DealServerOrderOnce(link, DealAcceptedServerRequest);
}
