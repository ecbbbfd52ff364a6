// exec-charset: GBK — the clock log texts below are GBK on the device
//
// Sign-in (sign-init, proof of the device key, session), the heartbeat
// exchange of an online link, and the time rules that keep the device
// clock, the camera and the display board in step with the cloud server.
#include <atomic>
#include <cstring>
#include <ctime>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxDES.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLinkLog.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxRecordReport.h"
#include "JuxWhiteList.h"

namespace {

// Holds the optional time source that SystemNow reads; a null value makes it fall back to time().
// It is written only through Communication_SetSystemTimeSource and is loaded and stored
// atomically.
std::atomic<CommunicationTimeSource> g_systemTime{nullptr};
// Becomes 1 after the first successful cloud sign-in, which recreates the prepayment list; later
// sign-ins go straight to the heartbeat. Only Communication_ResetFirstSignInFlag sets it back to
// 0.
uint8_t g_firstSignInFlag = 0;

// Each request code in the low byte means "send it"; the same code shifted left by 8 means "its
// reply is awaited". DealSign and HeartBeatStep switch on these word values.
constexpr uint8_t kSignInit = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_SIGN_INITIALIZE;
constexpr uint8_t kSignIn = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_SIGN_IN;
constexpr uint8_t kHeartBeat = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT;
constexpr uint8_t kIdentify = DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_RESEARCH_DEVICE;

// Shortest replies that hold every field read from them.
constexpr uint16_t kSignInitReplyMin = 7;
// The sign-in reply is read up to ucBody[12] (the running mode), and its server time is at bytes
// 7..10. A heartbeat reply is read up to byte 12 as well (the total free count at 11..12), so
// HeartBeatAwait uses the same minimum.
constexpr uint16_t kSignReplyMin = 13;

int64_t SystemNow() {
  CommunicationTimeSource source = g_systemTime.load();
  return source != nullptr ? source() : static_cast<int64_t>(time(nullptr));
}

// Server number 1 is taken as the cloud link; every other number gets the front-link rules, such
// as the 2 s heartbeat period and no clock setting.
bool IsCloud(const DeviceCommServer *link) { return link->ucServerNo == 1; }

// Fills a 20-byte field padded with zeros. A name of 20 characters or more fills the field with no
// terminator.
void CopyDeviceId(uint8_t *out) {
  memset(out, 0, 20);
  memcpy(out, pDeviceParameterDeviceIdInfo->ucDeviceName, strnlen(pDeviceParameterDeviceIdInfo->ucDeviceName, 20));
}

void CopyVersionText(uint8_t *out) {
  memset(out, 0, 50);
  memcpy(out, DeviceHardwareSoftwareVersonNumber,
         strnlen(DeviceHardwareSoftwareVersonNumber, sizeof DeviceHardwareSoftwareVersonNumber));
}

// On the cloud link the configured heartbeat seconds apply, with 16 when the setting is 0. Any
// other link uses 2 s.
uint16_t HeartBeatPeriod(const DeviceCommServer *link) {
  return IsCloud(link) ? Communication_HeartBeatSeconds() : 2;
}

// Recreates the white-list store and clears its 8-byte version, so that the next white-list
// download starts from nothing.
void EmptyWhiteList() {
  Record_Recreate("Communication_DealSign", "WhiteList", WhiteList_Initialize, WhiteList_GetCount,
                  jux::records::kWhiteListClosedCost);
  memset(pDeviceParameterRunningInfo->WhiteListVersion, 0, 8);
}

// The device clock moved: camera, display board and weekday follow.
void ApplyClock(uint32_t clock, bool sendStatus, int server) {
  // The order matters: the shared clock is set first, and then the camera and the display board
  // take their time from it.
  ulSystemTimerCount = clock;
  Camera_SetDateTime();
  ulSendDisplayDateTime = clock;
  GOX40_SetDateTime();
  if (sendStatus) GOX40_SendGOX27Status();
  pDeviceParameterRunningInfo->Parameter_TodayWeekNo = BF_TranslateDateToWeek(clock);
  char text[24];
  BF_SecondToDateTime(clock, text);
  Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d 设置系统时间为：%s\n", server, text);
}

// Cloud sign-in reply: the server's time against the device clock.
void SignInTimeRule(const DeviceCommServer *link) {
  // The absolute difference avoids unsigned wrap-around. For example, server 1000 against clock
  // 1004 gives a difference of 4, which is over 3, so the clock becomes 1000. A difference of
  // exactly 3 leaves the clock alone, and no display status is sent here.
  const uint32_t server = jux::bytes::GetU32Le(link->ucBody + 7);
  const uint32_t clock = ulSystemTimerCount.load();
  const uint32_t diff = server > clock ? server - clock : clock - server;
  if (diff > 3) ApplyClock(server, false, link->ucServerNo);
}

// Cloud heartbeat reply answering the last heartbeat within 1 s: the
// server's time against the system clock plus the zone offset.
void HeartBeatTimeRule(const DeviceCommServer *link, uint16_t elapsed) {
  // The server time is advanced by half the elapsed seconds. The caller passes elapsed at most 1,
  // so the integer half adds 0.
  const int64_t t = static_cast<int64_t>(jux::bytes::GetU32Le(link->ucBody + 3)) + elapsed / 2;
  const int64_t now = SystemNow();
  // With no default zone set, the offset comes from the local hour at epoch 0, mapped into
  // -11..12. Any non-zero hour gives 28800 and zero gives 0. For example, a zone of +8 gives
  // 28800, UTC gives 0, and local hour 19 (-5) also gives 28800.
  if (usTimeZoneDefault.load() == 0) {
    const time_t zero = 0;
    struct tm local {};
    localtime_r(&zero, &local);
    const int hour = local.tm_hour > 12 ? local.tm_hour - 24 : local.tm_hour;
    ulTimeZoneTimeBySecond = hour != 0 ? 28800 : 0;
    Debug_PrintInformation(4, "  Communication_DealRefresh: time_zone=%ld, ulTimeZoneTimeBySecond=%ld\n",
                           static_cast<long>(hour), static_cast<long>(ulTimeZoneTimeBySecond.load()));
  }
  const int64_t local = now + static_cast<int64_t>(ulTimeZoneTimeBySecond.load());
  const int64_t diff = local - t;
  // The clock only moves when the zone-shifted system time and the server time differ by more than
  // 3 s either way. This path also sends the display board's GOX27 status.
  if (diff > 3 || diff < -3) {
    Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d 设置系统时间 ulSystemTimerCount = %ld\n",
                           link->ucServerNo, static_cast<long>(t));
    Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d 设置系统时间 tv.tv_sec+ulTimeZoneTimeBySecond = %ld\n",
                           link->ucServerNo, static_cast<long>(local));
    ApplyClock(static_cast<uint32_t>(t), true, link->ucServerNo);
  }
}

// Common tail of a sign-phase send.
uint8_t AfterSignSend(DeviceCommServer *link, uint8_t code) {
  // A failed send returns 255 with the word unchanged, so the caller drops the link. Otherwise the
  // receive count is cleared, a 16 s wait starts, and the word becomes the await form code << 8.
  if (link->cSendResult != 0) return 255;
  link->usReceiveCount = 0;
  link->usLinkTimer = 16;
  link->usRequestWord = static_cast<uint16_t>(code << 8);
  return 0;
}

// The 21-byte body is the command byte plus the 20-byte device id. It is framed plain with the
// link's current session id, frame type and request serial.
void SendSignInit(DeviceCommServer *link) {
  uint8_t body[21];
  body[0] = kSignInit;
  CopyDeviceId(body + 1);
  // The sign-init carries the device clock where later frames carry the nonce.
  link->usSendLength = Communication_PackageSendData(0, link->ucSessionId, link->ucFrameType, link->usRequestSerialNo,
                                                     kServerCodingPlain, ulSystemTimerCount.load(), body, sizeof body,
                                                     link->ucSendBuffer);
  Communication_SendData(link);
}

// The 135-byte body is laid out as follows: command; id at 1..20; proof at 21..40; zeros at
// 41..76; the four record counts at 77..84; version text at 85..134. The proof depends on the
// nonce kept from the sign-init reply, so a sign-in needs a successful sign-init first.
void SendSignIn(DeviceCommServer *link) {
  uint8_t body[135] = {};
  body[0] = kSignIn;
  CopyDeviceId(body + 1);
  uint8_t deviceKey[8];
  Communication_DeviceKey(deviceKey);
  // K2: DES-CBC of the nonce under the device key; the proof: the id under K2.
  uint8_t k2[8];
  cbc_des(link->ucNonce, deviceKey, 0, k2, 4);
  cbc_des(body + 1, k2, 0, body + 21, 20);
  // Both keys are zeroed once the proof is built, so they do not stay on the stack.
  memset(k2, 0, sizeof k2);
  memset(deviceKey, 0, sizeof deviceKey);
  jux::bytes::PutU16Le(body + 77, usWhiteListUseCount);
  jux::bytes::PutU16Le(body + 79, usWhiteListFreeCount);
  jux::bytes::PutU16Le(body + 81, usPassRecordUseCount);
  jux::bytes::PutU16Le(body + 83, usPassRecordFreeCount);
  CopyVersionText(body + 85);
  Communication_SendRequest(link, kServerCodingPlain, body, sizeof body);
}

// Answers the 0x20 query with result 1 at bytes 1..2, the device id at 3..22 and the version text
// at 23..72. It goes out as a reply, not as a request.
void SendIdentifyReply(DeviceCommServer *link) {
  uint8_t body[73] = {};
  body[0] = kIdentify;
  jux::bytes::PutU16Le(body + 1, 1);
  CopyDeviceId(body + 3);
  CopyVersionText(body + 23);
  Communication_SendReply(link, kServerCodingPlain, body, sizeof body);
}

// The 16-byte DES-coded body holds the counts at 1..8, the gate status at 9, the loop state at 10,
// the communication status at 11..12 and the virtual flag at 13. Bytes 14..15 stay 0.
void SendHeartBeat(DeviceCommServer *link) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  uint8_t body[16] = {};
  body[0] = kHeartBeat;
  jux::bytes::PutU16Le(body + 1, usWhiteListUseCount);
  jux::bytes::PutU16Le(body + 3, usWhiteListFreeCount);
  jux::bytes::PutU16Le(body + 5, usPassRecordUseCount);
  jux::bytes::PutU16Le(body + 7, usPassRecordFreeCount);
  body[9] = r.ParaGate_Status;
  // Loop state from the loop-detector records.
  uint8_t loops = 0;
  // Loop one uses the low nibble (1 absent, 2 present) and loop two the high nibble (0x10, 0x20);
  // a loop without a detector contributes 0. For example, both loops fitted with only the first
  // occupied gives 0x12.
  if (d.ExistFlag_GroundSenseOne != 0) loops = pGroundSenseOne->ucPresent.load() != 0 ? 2 : 1;
  if (d.ExistFlag_GroundSenseTwo != 0) {
    loops = static_cast<uint8_t>(loops | (pGroundSenseTwo->ucPresent.load() != 0 ? 0x20 : 0x10));
  }
  body[10] = loops;
  jux::bytes::PutU16Le(body + 11, r.ParaCommunication_Status);
  body[13] = d.VirtualDeviceFlag;
  Communication_SendRequest(link, kServerCodingDes, body, sizeof body);
}

// The reply to the heartbeat (result 1): running mode, free counts, clock,
// and the next request.
void HeartBeatAccepted(DeviceCommServer *link, uint16_t elapsed) {
  const uint8_t *body = link->ucBody;
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  // The clock is only trusted when the reply answers the current request serial on the cloud link
  // and arrived within 1 s of the send, which keeps the transit delay small.
  if (IsCloud(link) && link->usLastSerialNo == link->usRequestSerialNo && elapsed <= 1) {
    HeartBeatTimeRule(link, elapsed);
  }
  pDeviceParameterDynamicInfo->ParaBusiness_RunningMode = body[8];
  // Each free count that changed is pushed to the display board. If both change, it is pushed
  // twice.
  const uint16_t temp = jux::bytes::GetU16Le(body + 9);
  if (temp != r.TempVehicleFreeCount) {
    r.TempVehicleFreeCount = temp;
    GOX40_SendVehicleFreeCount();
  }
  const uint16_t total = jux::bytes::GetU16Le(body + 11);
  if (total != r.TotalVehicleFreeCount) {
    r.TotalVehicleFreeCount = total;
    GOX40_SendVehicleFreeCount();
  }
  // The serial advances before the next word is chosen, so the following request carries a new
  // serial.
  ++link->usRequestSerialNo;
  // Only the first set flag, in the order 0x01, 0x02, 0x04, 0x10, is acted on; its version is
  // cleared so that the download is whole. For example, flags 0x06 start a parameter refresh, and
  // 0x04 is only seen at a later heartbeat if the server still sets it.
  const uint8_t flags = body[7];
  if ((flags & 0x01) != 0) {
    memset(r.WhiteListVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST;
  } else if ((flags & 0x02) != 0) {
    memset(r.ParameterVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER;
  } else if ((flags & 0x04) != 0) {
    memset(r.PreAuthorizationVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION;
  } else if ((flags & 0x10) != 0) {
    memset(r.PrePaymentVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT;
  } else if (pDeviceCommFrontServer->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE) {
    if (!IsCloud(link)) link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD;
    // The cloud link stays at 0x1300 until its next heartbeat is due.
  } else if (r.ParameterRefreshFlag != 0) {
    r.ParameterRefreshFlag = 0;
    memset(r.ParameterVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER;
  } else {
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD;
  }
}

// A frame that is not the awaited heartbeat reply; a server can send them
// on every pass.
void NoHeartBeat(const DeviceCommServer *link) {
  if (Link_LogLineDue(link, LinkLogLine::kWrongReply))
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Receive Data no Heart beat !\n", link->ucServerNo);
}

// A timeout with no frame resends the heartbeat. The sixth timeout in a row returns 255 and drops
// the link, because usRetryCount is reset only by a heartbeat reply long enough to read.
uint8_t HeartBeatAwait(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  if (link->ucReceiveStatus == kReceivePartial) {
    link->usLinkTimer = HeartBeatPeriod(link);
    return 0;
  }
  if (link->ucReceiveStatus != kReceiveFrame) {
    if (link->usLinkTimer.load() != 0) return 0;
    if (++link->usRetryCount > 5) return 255;
    link->usRequestWord = kHeartBeat;
    return 0;
  }
  // Seconds since the send, read before the timer is reloaded below.
  const uint16_t elapsed = static_cast<uint16_t>(HeartBeatPeriod(link) - link->usLinkTimer.load());
  link->usLinkTimer = HeartBeatPeriod(link);
  // The timer was already reloaded, so any whole frame restarts the wait. A frame with another
  // command is left unhandled for the pass's other handlers.
  if (link->ucBody[0] != kHeartBeat) {
    NoHeartBeat(link);
    return 0;
  }
  // A heartbeat frame too short to read is marked handled but ignored, with the retry count
  // unchanged.
  link->ucReceiveStatus = kReceiveNothing;
  if (link->usBodyLength < kSignReplyMin) {
    NoHeartBeat(link);
    return 0;
  }
  link->usRetryCount = 0;
  const uint16_t result = jux::bytes::GetU16Le(link->ucBody + 1);
  // The timer was just reloaded with the heartbeat period, so the sign-init goes out only once it
  // runs out; DealSign sends it only at timer 0.
  if (result == 19) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Server Heart beat Request sign init !\n", server);
    ++link->usRequestSerialNo;
    link->usRequestWord = kSignInit;
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_SIGN;
  } else if (result == 21) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Server Heart beat Status Error !\n", server);
    EmptyWhiteList();
    ++link->usRequestSerialNo;
    link->usRequestWord = kHeartBeat;
  } else if (result != 1) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Server Heart beat failure !\n", server);
  } else {
    HeartBeatAccepted(link, elapsed);
  }
  return 0;
}

}  // namespace

// For example, a setting of 0 gives 16 s and a setting of 30 gives 30 s.
uint16_t Communication_HeartBeatSeconds() {
  const uint8_t value = pDeviceParameterDynamicInfo->ParaCommunication_HeartBeatTimeOut;
  return value == 0 ? 16 : value;
}

void Communication_SetSystemTimeSource(CommunicationTimeSource source) { g_systemTime.store(source); }
// Clearing the flag lets the next cloud sign-in recreate the prepayment list and request it whole
// again.
void Communication_ResetFirstSignInFlag() { g_firstSignInFlag = 0; }
uint8_t Communication_FirstSignInFlag() { return g_firstSignInFlag; }

uint8_t Communication_DealSign(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  // The silence limit is reloaded with eight heartbeat periods on every call while signing; with
  // the default 16 s that is 128.
  link->usSilenceTimer = static_cast<uint16_t>(Communication_HeartBeatSeconds() * 8);
  Communication_ReceiveData(link);
  if (link->ucReceiveStatus == kReceiveError) {
    link->ucReceiveStatus = kReceiveNothing;
    return 255;
  }
  // A server's 0x20 query is answered during the sign phase whatever the word holds. The frame is
  // consumed before the switch, so the awaits never see it.
  if (link->ucReceiveStatus == kReceiveFrame && link->ucBody[0] == kIdentify) {
    link->ucReceiveStatus = kReceiveNothing;
    Debug_PrintInformation(4, "  Communication_DealSign: Server %d receive command 0x20 (research device) !\n", server);
    // A query whose header carries frame type 4 in the low nibble of byte 9 switches the link to
    // that type for its later frames.
    if ((link->ucReceiveHeader[9] & 0x0F) == 4) link->ucFrameType = 4;
    SendIdentifyReply(link);  // its send result is not looked at
  }

  switch (link->usRequestWord) {
    case kSignInit:
      // A send word waits for usLinkTimer to reach 0. A 0 set after a good sign-init reply sends
      // the sign-in on the next call.
      if (link->usLinkTimer.load() != 0) return 0;
      Debug_PrintInformation(3, "  Communication_DealSign: Server %d Send Sign initialize !\n", server);
      SendSignInit(link);
      return AfterSignSend(link, kSignInit);
    case kSignIn:
      if (link->usLinkTimer.load() != 0) return 0;
      Debug_PrintInformation(3, "  Communication_DealSign: Server %d Send Sign In !\n", server);
      SendSignIn(link);
      return AfterSignSend(link, kSignIn);
    case kSignInit << 8:
    case kSignIn << 8: {
      const bool awaitInit = link->usRequestWord == (kSignInit << 8);
      if (link->ucReceiveStatus == kReceivePartial) {
        link->usLinkTimer = 16;
        return 0;
      }
      // Both awaits time out the same way: after 16 s with no frame, the sign-in restarts from
      // sign-init. The seventh timeout in a row returns 255.
      if (link->ucReceiveStatus != kReceiveFrame) {
        if (link->usLinkTimer.load() != 0) return 0;
        if (++link->usRetryCount > 6) return 255;
        link->usRequestWord = kSignInit;
        return 0;
      }
      // Unlike the heartbeat await, any whole frame is consumed here, so a frame with the wrong
      // command is dropped after logging.
      link->usLinkTimer = 16;
      link->ucReceiveStatus = kReceiveNothing;
      const uint8_t command = link->ucBody[0];
      if (awaitInit) {
        if (command != kSignInit || link->usBodyLength < kSignInitReplyMin) {
          if (Link_LogLineDue(link, LinkLogLine::kWrongReply))
            Debug_PrintInformation(3, "  Communication_DealSign: Server %d Receive Data no Sign initialize\n", server);
          return 0;
        }
        link->usRetryCount = 0;
        // Result 1 keeps the 4-byte nonce from bytes 3..6 for the sign-in proof. Any other result
        // leaves the await, so a sign-init follows after 16 s without a frame.
        if (jux::bytes::GetU16Le(link->ucBody + 1) == 1) {
          link->usLinkTimer = 0;
          memcpy(link->ucNonce, link->ucBody + 3, 4);
          ++link->usRequestSerialNo;
          link->usRequestWord = kSignIn;
        } else {
          Debug_PrintInformation(3, "  Communication_DealSign: Server %d Sign initialize failure !\n", server);
        }
        return 0;
      }
      if (command != kSignIn || link->usBodyLength < kSignReplyMin) {
        if (Link_LogLineDue(link, LinkLogLine::kWrongReply))
          Debug_PrintInformation(3, "  Communication_DealSign: Server %d Receive Data no Sign In\n", server);
        return 0;
      }
      link->usRetryCount = 0;
      // The sign-in proves the device's key to the server, not the server's
      // to the device. A plain reply still signs the link in (servers answer
      // the plain sign-in plain), but what it would change in the lane waits
      // for a reply coded with the key: the clock and the running mode come
      // with the first coded heartbeat reply, seconds later.
      const bool coded = Communication_ReceivedCoded(link);
      if (!coded) {
        Debug_PrintInformation(3,
                               "  Communication_DealSign: Server %d Sign In reply plain: clock and running mode wait "
                               "for the heartbeat\n",
                               server);
      }
      if (IsCloud(link) && coded) SignInTimeRule(link);
      switch (jux::bytes::GetU16Le(link->ucBody + 1)) {
        case 1: {
          // The session id from bytes 3..6 is stored even from a plain reply, and later frames are
          // framed with it.
          memcpy(link->ucSessionId, link->ucBody + 3, 4);
          if (coded) pDeviceParameterDynamicInfo->ParaBusiness_RunningMode = link->ucBody[12];
          ++link->usRequestSerialNo;
          // Only the first cloud sign-in recreates the prepayment store and sets its version to
          // kWholeList. The link then asks for a prepayment refresh instead of a heartbeat.
          if (IsCloud(link) && g_firstSignInFlag == 0) {
            Record_Recreate("Communication_DealSign", "PrePayment", PrePayment_Initialize, PrePayment_GetCount,
                            jux::records::kPrePaymentClosedCost);
            g_firstSignInFlag = 1;
            static const uint8_t kWholeList[8] = {0, 0, 0, 0, 0, 0, 0, 1};
            memcpy(pDeviceParameterRunningInfo->PrePaymentVersion, kWholeList, 8);
            link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT;
          } else {
            link->usRequestWord = kHeartBeat;
          }
          link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_ONLINE;
          tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
          // The cloud address is persisted when the stored one is empty or differs. The copy
          // leaves room for a terminator, and the ini file is rewritten only in that case.
          if (IsCloud(link) && (s.ParaEthernet_CloudServerIP[0] == '\0' ||
                                strncmp(s.ParaEthernet_CloudServerIP, link->ucServerIp, sizeof link->ucServerIp) != 0)) {
            memset(s.ParaEthernet_CloudServerIP, 0, sizeof s.ParaEthernet_CloudServerIP);
            memcpy(s.ParaEthernet_CloudServerIP, link->ucServerIp,
                   strnlen(link->ucServerIp, sizeof s.ParaEthernet_CloudServerIP - 1));
            BF_IniWriteProfileString("DeviceParameterStatic", "ParaEthernet_CloudServerIP", s.ParaEthernet_CloudServerIP,
                                     Parameter_DeviceParameterStaticFileName);
            Debug_PrintInformation(4, "  Communication_DealSign: Update pDeviceParameterStaticInfo->ParaEthernet_CloudServerIP=%s\n",
                                   s.ParaEthernet_CloudServerIP);
          }
          break;
        }
        // Both 18 and 19 restart with sign-init. Because the timer was reloaded with 16, that send
        // waits 16 s.
        case 18:
          Debug_PrintInformation(3, "  Communication_DealSign: Server %d Sign In Server Error !\n", server);
          ++link->usRequestSerialNo;
          link->usRequestWord = kSignInit;
          break;
        case 19:
          Debug_PrintInformation(3, "  Communication_DealSign: Server %d Sign In Request sign init !\n", server);
          ++link->usRequestSerialNo;
          link->usRequestWord = kSignInit;
          break;
        // Status error retries the sign-in itself, not the sign-init, also after the 16 s timer.
        // The old nonce is reused.
        case 21:
          Debug_PrintInformation(3, "  Communication_DealSign: Server %d Sign In Status Error !\n", server);
          // Emptying the white list is a change: only at the word of a
          // server that holds the key.
          if (coded) EmptyWhiteList();
          ++link->usRequestSerialNo;
          link->usRequestWord = kSignIn;
          break;
        default:
          break;  // keep waiting; after 16 s without a frame, sign-init again
      }
      return 0;
    }
    default:
      return 0;
  }
}

// The heartbeat goes out as soon as the word is 0x13, without waiting for the timer. After a good
// send, the buffered replies are dropped and the wait lasts one heartbeat period; other words are
// left to other modules.
uint8_t Communication_HeartBeatStep(DeviceCommServer *link) {
  switch (link->usRequestWord) {
    case kHeartBeat:
      SendHeartBeat(link);
      if (link->cSendResult != 0) return 255;
      Communication_DropBufferedReplies(link);
      link->usLinkTimer = HeartBeatPeriod(link);
      link->usRequestWord = kHeartBeat << 8;
      return 0;
    case kHeartBeat << 8:
      return HeartBeatAwait(link);
    default:
      return 0;
  }
}
