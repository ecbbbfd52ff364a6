// exec-charset: GBK — the log lines below are GBK on the device
// The card-number readers: the driver table, its installation by the
// configured device, and the two models' frame scanners.
#include "JuxReader.h"

#include <cstdio>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxDriverTable.h"
#include "JuxParameter.h"
#include "JuxSerialPort.h"

ReaderStatusType ReaderStatus;
ReaderStatusType *pReaderStatus = &ReaderStatus;

namespace {

uint8_t (*g_snap)() = Camera_StartSnap;

constexpr ReaderDriverTable kMaiTianCheng = {MaiTianCheng_Reader_Init, MaiTianCheng__DealProcess,
                                             MaiTianCheng_Destroy};
constexpr ReaderDriverTable kXiRui = {XiRui_Reader_Init, XiRui_DealProcess, XiRui_Destroy};

constexpr uint16_t kMaiTianChengFrame = 15;
constexpr uint16_t kXiRuiFrame = 12;

// What a frame of the model starting at p (p + frame length <= count) is:
// none (no frame here), a card (its number taken), or a frame whose number
// is no card number (logged; the frame is passed over and nothing else
// changes).
enum class FrameMatch : uint8_t { kNone, kCard, kNoCard };
using FrameMatcher = FrameMatch (*)(ReaderStatusType &r, uint16_t p);

// A card number is printable ASCII and not blank. A number of NUL bytes (a
// reader with nothing to report, a broken frame) would otherwise become an
// empty plate and replace the camera's.
bool UsableCardNumber(const uint8_t *number, uint16_t length) {
  bool visible = false;
  for (uint16_t i = 0; i < length; ++i) {
    if (number[i] < 0x20 || number[i] > 0x7E) return false;
    if (number[i] != ' ') visible = true;
  }
  return visible;
}

// The number's bytes in hex, for the log line of a dropped frame.
void HexOf(const uint8_t *number, uint16_t length, char *out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  for (uint16_t i = 0; i < length && used + 3 < size; ++i)
    used += static_cast<size_t>(std::snprintf(out + used, size - used, i == 0 ? "%02x" : " %02x", number[i]));
}

// Takes the number of a matched frame, or logs and drops a frame whose
// number is no card number.
FrameMatch TakeNumber(ReaderStatusType &r, const char *name, const uint8_t *number, uint16_t length) {
  if (!UsableCardNumber(number, length)) {
    char hex[3 * 10 + 1];
    HexOf(number, length, hex, sizeof hex);
    Debug_PrintInformation(3, "%sCardNumber not printable (%s), frame dropped\n", name, hex);
    return FrameMatch::kNoCard;
  }
  std::memset(r.ucCardNumber, 0, sizeof r.ucCardNumber);
  std::memcpy(r.ucCardNumber, number, length);
  Debug_PrintInformation(3, "%sCardNumber: %.10s\n", name, reinterpret_cast<const char *>(r.ucCardNumber));
  return FrameMatch::kCard;
}

FrameMatch MaiTianChengMatch(ReaderStatusType &r, uint16_t p) {
  const uint8_t *b = r.ucBuffer + p;
  char check[3];
  Xor(b + 1, 11, check);
  Debug_PrintInformation(3, "  MaiTianCheng Xor: %s, pos:%d, len:%d\n", check, p, r.usCount);
  if (b[0] != 0x02 || b[1] != '0' || b[2] != '1' || b[12] != static_cast<uint8_t>(check[0]) ||
      b[13] != static_cast<uint8_t>(check[1]) || b[14] != 0x03) {
    return FrameMatch::kNone;
  }
  return TakeNumber(r, "  MaiTianCheng ", b + 5, 6);
}

FrameMatch XiRuiMatch(ReaderStatusType &r, uint16_t p) {
  const uint8_t *b = r.ucBuffer + p;
  if (b[0] != 0x02 || b[9] != 0x0D || b[10] != 0x0A || b[11] != 0x03) return FrameMatch::kNone;
  return TakeNumber(r, "  XiRui_DealProcess ", b + 1, 8);
}

// The step both models share: bytes from the ring into the buffer, frames
// found in it, the unscanned tail kept for the next step (a frame split
// across two steps is completed then).
void DealProcess(const char *name, uint16_t frameLength, FrameMatcher match) {
  ReaderStatusType &r = *pReaderStatus;
  unsigned char c = 0;
  if (!jux::serial::TakeRs232Byte(c)) return;
  Debug_PrintInformation(4, "%s", name);
  // The scan below always leaves less than a frame behind, so there is room
  // for the byte just taken.
  for (;;) {
    r.ucBuffer[r.usCount++] = c;
    Debug_PrintInformation(4, "%02x ", c);
    if (r.usCount >= sizeof r.ucBuffer) {
      // The rest waits in the ring for the next step.
      Debug_PrintInformation(3, "%s缓冲区溢出\n", name);
      break;
    }
    if (!jux::serial::TakeRs232Byte(c)) break;
  }
  Debug_PrintInformation(4, "\n");
  uint16_t p = 0;
  while (p + frameLength <= r.usCount) {
    switch (match(r, p)) {
      case FrameMatch::kCard:
        r.ucStatus = kReaderStateCard;
        g_snap();
        p = static_cast<uint16_t>(p + frameLength);
        break;
      case FrameMatch::kNoCard:
        // A whole frame, but no card: the camera's plate stays.
        p = static_cast<uint16_t>(p + frameLength);
        break;
      case FrameMatch::kNone:
        ++p;
        break;
    }
  }
  const uint16_t left = static_cast<uint16_t>(r.usCount - p);
  if (left > 0 && p > 0) std::memmove(r.ucBuffer, r.ucBuffer + p, left);
  r.usCount = left;
}

}  // namespace

void Reader_SetSnapForTest(uint8_t (*snap)()) { g_snap = snap != nullptr ? snap : Camera_StartSnap; }

void Reader_InitializeRecord() {
  pReaderStatus = &ReaderStatus;
  ReaderStatus = ReaderStatusType{};
}

void Reader_Init() {
  const uint8_t wanted = pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485;
  Debug_PrintInformation(4, "  pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485:%d\n", wanted);
  ReaderStatusType &r = *pReaderStatus;
  if (wanted == r.ucType) return;
  Debug_PrintInformation(4, "  Reader_Init\n");
  if (r.ucType != 0) {
    jux::driver::Remove(r.Driver);
    r = ReaderStatusType{};
    Debug_PrintInformation(3, "  Reader_destroy!\n");
  }
  if (wanted == kReaderTypeMaiTianCheng) {
    r.ucType = wanted;
    jux::driver::Install(r.Driver, kMaiTianCheng);
    r.ucStatus = kReaderStateWaiting;
    Debug_PrintInformation(3, "  MaiTianCheng_Reader_Init!\n");
  } else if (wanted == kReaderTypeXiRui) {
    r.ucType = wanted;
    jux::driver::Install(r.Driver, kXiRui);
    r.ucStatus = kReaderStateWaiting;
    Debug_PrintInformation(3, "  XiRui_Reader_Init!\n");
  }
}

void Reader_DealProcess() { jux::driver::Call(pReaderStatus->Driver.DealProcess); }

void MaiTianCheng_Reader_Init() {}
void MaiTianCheng_Destroy() {}
void XiRui_Reader_Init() {}
void XiRui_Destroy() {}

void MaiTianCheng__DealProcess() { DealProcess("  MaiTianCheng__DealProcess: ", kMaiTianChengFrame, MaiTianChengMatch); }

void XiRui_DealProcess() { DealProcess("  XiRui_DealProcess: ", kXiRuiFrame, XiRuiMatch); }

void Xor(const uint8_t *data, uint16_t length, char out[3]) {
  uint8_t x = 0;
  for (uint16_t i = 0; i < length; ++i) {
    Debug_PrintInformation(3, i == 0 ? "  MaiTianCheng Xor: input %02x" : "  %02x", data[i]);
    x ^= data[i];
  }
  std::snprintf(out, 3, "%02X", x);
}

uint8_t Reader_TakeCardNumber(unsigned char card[10]) {
  ReaderStatusType &r = *pReaderStatus;
  if (r.ucStatus != kReaderStateCard) return 0;
  std::memcpy(card, r.ucCardNumber, 10);
  r.ucStatus = kReaderStateWaiting;
  return 1;
}

bool Reader_LastCardNumber(unsigned char card[10]) {
  const ReaderStatusType &r = *pReaderStatus;
  if (r.ucType == 0 || r.ucCardNumber[0] == 0) return false;
  std::memcpy(card, r.ucCardNumber, 10);
  return true;
}
