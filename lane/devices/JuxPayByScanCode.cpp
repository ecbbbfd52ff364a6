// exec-charset: GBK — the log lines below are GBK on the device
// The payment-code scanner: a character parser over the RS232 ring and the
// step that forwards each new code to the cloud server.
#include "JuxPayByScanCode.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxSerialPort.h"

PayByScanCodeStatusType PayByScanCodeStatus;
PayByScanCodeStatusType *pPayByScanCodeStatus = &PayByScanCodeStatus;

namespace {

PayByScanCodeCloudLink g_cloud{};

// A scanner that stops part-way through a code: what it sent is dropped once
// this many seconds have passed since the code's first character.
constexpr uint32_t kCodeSeconds = 4;

struct CodeKind {
  char prefix[3];
  uint8_t kind;
  uint8_t length;
};
// In the order they are compared.
constexpr CodeKind kKinds[] = {
    {"10", 1, 18}, {"11", 1, 18}, {"12", 1, 18}, {"13", 1, 18}, {"14", 1, 18}, {"15", 1, 18},
    {"25", 2, 18}, {"26", 2, 18}, {"27", 2, 18}, {"28", 2, 18}, {"29", 2, 18}, {"30", 2, 18},
    {"62", 3, 19},
};

bool ScannerConfigured() { return pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485 == '3'; }

uint8_t LengthOfKind(uint8_t kind) { return kind == 3 ? 19 : 18; }

void Restart(PayByScanCodeStatusType &s) {
  s.usCount = 0;
  s.ucParseStatus = kScanCodeStateFirst;
}

}  // namespace

void PayByScanCode_SetCloudLink(const PayByScanCodeCloudLink &link) { g_cloud = link; }

void PayByScanCode_Initialize() {
  pPayByScanCodeStatus = &PayByScanCodeStatus;
  PayByScanCodeStatus = PayByScanCodeStatusType{};
  if (ScannerConfigured()) {
    PayByScanCodeStatus.ucStatus = 1;
    PayByScanCodeStatus.ucForwardMode = 2;
    Restart(PayByScanCodeStatus);
  }
}

uint8_t PayByScanCode_ReceiveRs232Data(uint8_t *out) {
  if (!ScannerConfigured()) return 0;
  PayByScanCodeStatusType &s = *pPayByScanCodeStatus;
  unsigned char c = 0;
  while (jux::serial::TakeRs232Byte(c)) {
    switch (s.ucParseStatus) {
      case kScanCodeStateSecond: {
        s.ucBuffer[1] = c;
        s.usCount = 2;
        const CodeKind *match = nullptr;
        for (const CodeKind &k : kKinds) {
          if (s.ucBuffer[0] == static_cast<uint8_t>(k.prefix[0]) && s.ucBuffer[1] == static_cast<uint8_t>(k.prefix[1])) {
            match = &k;
            break;
          }
        }
        if (match == nullptr) {
          // The second character may be the first of a code.
          s.ucBuffer[0] = c;
          s.usCount = 1;
          s.ulFirstCharTime = ulSystemTimerCount.load();
          break;
        }
        s.ucSecond = 2;
        s.ucKind = match->kind;
        s.ucLength = 0;
        std::memset(s.ucCode, 0, sizeof s.ucCode);
        s.ulPrefixTime = ulSystemTimerCount.load();
        s.ucParseStatus = kScanCodeStateRest;
        break;
      }
      case kScanCodeStateRest: {
        s.ucBuffer[s.usCount++] = c;
        const uint8_t length = LengthOfKind(s.ucKind);
        if (s.usCount >= length) {
          std::memcpy(s.ucCode, s.ucBuffer, length);
          s.ucLength = length;
          std::memcpy(out, s.ucBuffer, length);
          Restart(s);
          return length;
        }
        break;
      }
      default:  // kScanCodeStateFirst, and any value a stray write left
        s.ucBuffer[0] = c;
        s.usCount = 1;
        s.ulFirstCharTime = ulSystemTimerCount.load();
        s.ucParseStatus = kScanCodeStateSecond;
        break;
    }
  }
  // Timed from the code's own first character: a code whose first
  // characters arrive after a long idle keeps them.
  if (s.ucParseStatus != kScanCodeStateFirst && ulSystemTimerCount.load() - s.ulFirstCharTime > kCodeSeconds) {
    Restart(s);
  }
  return 0;
}

void PayBySanCode_DealProcess() {
  PayByScanCodeStatusType &s = *pPayByScanCodeStatus;
  if (s.ucStatus != 1) return;
  uint8_t code[32] = {};
  const uint8_t n = PayByScanCode_ReceiveRs232Data(code);
  if (n == 0) return;
  // The code is outside input: logged with its length, never past it.
  const char *text = reinterpret_cast<const char *>(code);
  if (g_cloud.Online == nullptr || !g_cloud.Online()) {
    Debug_PrintInformation(3, "  PayBySanCode_DealProcess: 收到数据包，长度=0x%02x，数据=%.*s，但是设备没有连接上云\n", n,
                           static_cast<int>(n), text);
    return;
  }
  // Loop one's presence flag, not its edge detector: the lane state machine
  // owns the edges.
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne != 0 && pGroundSenseOne->ucPresent.load() == 0) {
    Debug_PrintInformation(3, "  PayBySanCode_DealProcess: 收到数据包，长度=0x%02x，数据=%.*s，但是设备地感上没有车\n", n,
                           static_cast<int>(n), text);
    return;
  }
  if (std::memcmp(code, s.ucLastCode, n) == 0) {
    Debug_PrintInformation(3, "  PayBySanCode_DealProcess: 收到数据包，长度=0x%02x，数据=%.*s，不发送重复的数据到云\n", n,
                           static_cast<int>(n), text);
    return;
  }
  Debug_PrintInformation(3, "  PayBySanCode_DealProcess: 收到数据包，长度=0x%02x，数据=%.*s，只发送不重复的数据到云\n", n,
                         static_cast<int>(n), text);
  std::memset(s.ucLastCode, 0, sizeof s.ucLastCode);
  std::memcpy(s.ucLastCode, code, n);
  s.ucLastKind = s.ucKind;
  s.ucLastLength = n;
  if (g_cloud.Send != nullptr) g_cloud.Send(s.ucSecond, s.ucKind, code, n, s.ulPrefixTime);
}
