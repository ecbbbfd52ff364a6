// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The remote-control keys of the gate board.
#include "JuxBusinessRemote.h"

#include <cstdio>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxDoorGate.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxVoice.h"

namespace {

// Request code posted both when the passage machine is present and when the lane was waiting for
// the server.
constexpr uint8_t kRemoteKeyRequest = 0x3C;

// The key id as the log shows it: the field's ten bytes at most.
const char *KeyId() { return reinterpret_cast<const char *>(pBusinessFlowInfo->tRemoteMessage.ucKeyId); }

// Logs the pass-record pool's use and free counts (four hex digits each) after
// fillWaitedPassRecord has filled the record.
void LogRecordPrepared() {
  Debug_PrintInformation(3, "  Business_DealDoorGateMessage: 遥控器开闸 增加通行记录，使用数量=%04x, 空闲数量=%04x\n",
                         usPassRecordUseCount, usPassRecordFreeCount);
}

// The welcome (entrance) or see-off (exit) message of the remote opening,
// shown and spoken; the voice text and clips stay in the lane record. The
// sign-type display (6) of a waiting entrance vehicle gets its own block.
void Welcome(bool exitSide, bool signDisplay) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const uint8_t phrase = exitSide ? d.ParaLedDisplay_TempVehicleSeeOffIndex : d.ParaLedDisplay_TempVehicleWelcomeInIndex;
  const char *text = DisplayAndVoiceStringBuffer[phrase].text;
  // The phrase text may fill its whole field with no terminator, so strnlen is bounded by the
  // field size and `shown` has one byte more, which keeps the copy always terminated.
  const int n = static_cast<int>(strnlen(text, sizeof DisplayAndVoiceStringBuffer[phrase].text));
  char shown[sizeof DisplayAndVoiceStringBuffer[phrase].text + 1];
  snprintf(shown, sizeof shown, "%.*s", n, text);

  // The sign-type block is used only when the caller asks for it (the waiting entrance case) and
  // the display type is 6. It blanks the six texts to a single space, zeroes the values, and shows
  // event 0, template 0 with the first four texts.
  if (signDisplay && d.ExistFlag_LedDisplay == 6) {
    BusinessDisplayXinLuWei &x = b.tDisplayXinLuWei;
    x.ucEvent = 0;
    x.ucTemplate = 0;
    for (char *t : {x.cText[0], x.cText[1], x.cText[2], x.cText[3], x.cText[4], x.cText6}) snprintf(t, 128, " ");
    x.ulValue = 0;
    x.ulParkingMinutes = 0;
    Display_DisplayXinLuWei(x.ucEvent, x.ucTemplate, x.cText[0], x.cText[1], x.cText[2], x.cText[3]);
  } else {
    char plate[11];
    // The plate field holds at most ten bytes with no terminator, so it is copied into an 11-byte
    // buffer.
    snprintf(plate, sizeof plate, "%.10s", reinterpret_cast<const char *>(b.tVehicle.tPlate.ucVehiclePlateNumber));
    Display_DisplayAll(exitSide ? 0xB8 : 0xB0, 49, "临时车", plate, shown, "");
  }

  // The voice text and clips are prepared whatever the voice type; they are played only for type 1
  // (clip list) or type 2 (the text itself).
  snprintf(b.cVoiceText, sizeof b.cVoiceText, "%s", shown);
  Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
  switch (d.ExistFlag_Voice) {
    case 1:
      Voice_StartPlay(b.usVoiceIndexCount, b.ucVoiceIndex);
      break;
    case 2:
      Voice_StartPlay(0, b.cVoiceText);
      break;
    default:
      break;
  }
}

void RemoteOpen() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Debug_PrintInformation(3, "  Business_DealDoorGateMessage: 遥控器开闸 遥控器号码=%.10s\n", KeyId());

  // The passage machine stores the vehicle with the key when it has passed.
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo == 2) {
    // The key id is copied after both fields are cleared; the lane state is left as it is, and the
    // passage machine stores the record later.
    b.tVehicle.ucRemoteOpenFlag = 1;
    memset(b.tVehicle.ucRemoteControlId, 0, sizeof b.tVehicle.ucRemoteControlId);
    memset(b.tVehicle.ucSpare, 0, sizeof b.tVehicle.ucSpare);
    memcpy(b.tVehicle.ucRemoteControlId, b.tRemoteMessage.ucKeyId, sizeof b.tVehicle.ucRemoteControlId);
    Business_PostRequest(kRemoteKeyRequest);
    return;
  }

  // Scratch space handed to fillWaitedPassRecord.
  char buffer[32];
  const uint8_t s = b.ucStatus;
  switch (s) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
      fillWaitedPassRecord(s == BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE ? 1 : 0, BUSINESS_REMOTE_KEY, buffer);
      LogRecordPrepared();
      // When posting gives nullptr, no request went out, and the lane greets the vehicle itself.
      // On the entrance side the sign-type block may be used.
      if (Business_PostRequest(kRemoteKeyRequest) == nullptr) Welcome(false, true);
      b.ucStatus = BUSINESS_FLOW_STATUS_IN_OPEN_OTHER;
      return;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
      fillWaitedPassRecord(s == BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE ? 1 : 0, BUSINESS_REMOTE_KEY, buffer);
      LogRecordPrepared();
      if (Business_PostRequest(kRemoteKeyRequest) == nullptr) Welcome(true, false);
      b.ucStatus = BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
      return;
    case BUSINESS_FLOW_STATUS_IN_CLOSE:
    case BUSINESS_FLOW_STATUS_IN_IDLE:
    case BUSINESS_FLOW_STATUS_OUT_CLOSE:
    case BUSINESS_FLOW_STATUS_OUT_IDLE:
      // No vehicle is being dealt with, so nothing is stored.
      return;
    default: {
      fillWaitedPassRecord(0, BUSINESS_REMOTE_KEY, buffer);
      LogRecordPrepared();
      // The side is chosen by numeric range: every state at or above OUT_CLOSE counts as exit, so
      // the exit state codes must stay above the entrance ones.
      const bool exitSide = s >= BUSINESS_FLOW_STATUS_OUT_CLOSE;
      Welcome(exitSide, false);
      b.ucStatus = exitSide ? BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER : BUSINESS_FLOW_STATUS_IN_OPEN_OTHER;
      return;
    }
  }
}

}  // namespace

void Business_DealDoorGateMessage() {
  DoorGateMessage m;
  // At most one message is taken per call; with none waiting, nothing in the lane record changes.
  if (!DoorGate_TakeMessage(m)) return;

  BusinessRemoteMessage &r = pBusinessFlowInfo->tRemoteMessage;
  memcpy(r.ucKeyId, m.ucKeyId, sizeof r.ucKeyId);
  // A zero byte right behind the key id, which ends the id in the lane record.
  r.ucZero = 0;
  r.ucMessageType = m.ucKey;

  // Every key is first recorded in tRemoteMessage; only the open key acts. The other known keys
  // are only logged, and unknown keys are ignored.
  switch (m.ucKey) {
    case DOORGATE_KEY_OPEN:
      RemoteOpen();
      return;
    case DOORGATE_KEY_CLOSE:
      Debug_PrintInformation(3, "  Business_DealDoorGateMessage: 遥控器关闸 遥控器号码=%.10s\n", KeyId());
      return;
    case DOORGATE_KEY_STOP:
      Debug_PrintInformation(3, "  Business_DealDoorGateMessage: 遥控器停闸 遥控器号码=%.10s\n", KeyId());
      return;
    case DOORGATE_KEY_DOUBLE_STOP:
      Debug_PrintInformation(3, "  Business_DealDoorGateMessage: 遥控器双停 遥控器号码=%.10s\n", KeyId());
      return;
    default:
      return;
  }
}
