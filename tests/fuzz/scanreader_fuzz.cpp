// Feeds arbitrary RS232 bytes, cut into steps by the input itself, to the
// payment-code scanner's parser and to both card-number reader drivers:
// nothing may be read past the ring or the 512-byte buffer, a code is
// always 18 or 19 characters behind a known prefix, and the reader's fill
// count stays within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxPayByScanCode.h"
#include "JuxReader.h"
#include "JuxSerialPort.h"

namespace {

const uint8_t *g_data = nullptr;
size_t g_left = 0;  // bytes the current step may still take

bool Take(unsigned char &out) {
  if (g_left == 0) return false;
  out = *g_data++;
  --g_left;
  return true;
}
uint8_t Send(uint8_t, const unsigned char *, uint16_t) { return 0; }
uint8_t NoSnap() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 0;  // no log lines
  Serial_UsePort({&Take, &Send});
  Reader_SetSnapForTest(NoSnap);
  const uint8_t device = data[0] % 3;
  const uint8_t chunk = static_cast<uint8_t>(data[1] | 1);
  data += 2;
  size -= 2;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 =
      device == 0 ? '3' : device == 1 ? kReaderTypeMaiTianCheng : kReaderTypeXiRui;
  PayByScanCode_Initialize();
  Reader_InitializeRecord();
  Reader_Init();
  while (size > 0) {
    g_data = data;
    g_left = size < chunk ? size : chunk;
    const size_t step = g_left;
    if (device == 0) {
      uint8_t code[32] = {};
      const uint8_t n = PayByScanCode_ReceiveRs232Data(code);
      if (n != 0 && n != 18 && n != 19) abort();
      if (n == 19 && std::memcmp(code, "62", 2) != 0) abort();
      if (n == 18 && !(code[0] == '1' || code[0] == '2' || code[0] == '3')) abort();
    } else {
      Reader_DealProcess();
      if (pReaderStatus->usCount > sizeof pReaderStatus->ucBuffer) abort();
      unsigned char card[10];
      const bool taken = Reader_TakeCardNumber(card) != 0;
      // A number holds the model's 6 or 8 bytes of the frame, then zeros.
      const size_t digits = device == 1 ? 6 : 8;
      for (size_t i = digits; taken && i < sizeof card; ++i) {
        if (card[i] != 0) abort();
      }
      // ... and those are printable, not all blank: a frame with any other
      // number is no card.
      bool visible = false;
      for (size_t i = 0; taken && i < digits; ++i) {
        if (card[i] < 0x20 || card[i] > 0x7E) abort();
        if (card[i] != ' ') visible = true;
      }
      if (taken && !visible) abort();
    }
    const size_t used = step - g_left;
    data += used;
    size -= used;
    if (used == 0) break;  // a full reader buffer waits for the next step
  }
  Reader_InitializeRecord();
  return 0;
}
