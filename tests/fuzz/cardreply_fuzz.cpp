// Feeds arbitrary RS232 bytes to the transport-card reader: the receive
// parser must hand out only whole frames (LEN + 16 bytes, at most 256, the
// end byte and CRC right), and every reply taker and the driver's await
// states must read only what such a frame holds. The first byte picks the
// driver state the bytes arrive in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxCrc.h"
#include "JuxDeviceLane.h"
#include "JuxParameter.h"
#include "JuxPayByCard.h"
#include "JuxSerialPort.h"

namespace {

const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_at = 0;

bool Take(unsigned char &out) {
  if (g_at >= g_size) return false;
  out = g_data[g_at++];
  return true;
}
uint8_t Send(uint8_t, const unsigned char *, uint16_t) { return 0; }

void CheckFrame(const uint8_t *frame, uint16_t n) {
  const uint8_t len = frame[2];
  if (n != len + 16u || n > kPayByCardMaxFrame || len > kPayByCardMaxLen) abort();
  if (frame[0] != 0xAA || frame[1] != 0xA5 || frame[n - 1] != 0xCD) abort();
  const uint16_t crc = JUX_ITUC_CRC16(frame + 2, static_cast<uint16_t>(len + 11));
  if (frame[len + 13] != (crc >> 8) || frame[len + 14] != (crc & 0xFF)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '2';
  Serial_UsePort({&Take, &Send});
  PayByCard_InitializeRecord();
  PayByCard_StartParser();

  // The parser alone, frame by frame; each frame through every taker. An
  // exact-size copy, so the sanitizer sees the first byte past it.
  g_data = data + 1;
  g_size = size - 1;
  g_at = 0;
  uint8_t out[kPayByCardMaxFrame];
  for (uint16_t n = PayByCard_ReceiveRs232Data(out); n != 0; n = PayByCard_ReceiveRs232Data(out)) {
    CheckFrame(out, n);
    const std::vector<uint8_t> frame(out, out + n);
    uint32_t balance = 0;
    PayByCard_TakeInitializeReply(frame.data(), n);
    PayByCard_TakeReadReply(frame.data(), n, &balance);
    PayByCard_TakeWriteReply(frame.data(), n);
    unsigned char info[150];
    PayByCard_FillDeductInfo(info);
  }

  // The same bytes as the reply the driver awaits (the write only up to the
  // store: its table is closed here and no link is online).
  static constexpr uint8_t kAwait[] = {kPayByCardAwaitInit, kPayByCardDeduct, kPayByCardWrite};
  PayByCard_InitializeRecord();
  PayByCard_StartParser();
  const DeviceVehicle vehicle{};
  const uint8_t awaited = kAwait[data[0] % 3];
  PayByCardStatus &st = *pPayByCardStatus;
  st.ucStatus = awaited;
  st.ucFlag = 1;
  st.ulAmount = data[0];
  st.usCountDown.store(15);
  g_at = 0;
  // Until the awaited reply moved the driver on (the next command would
  // write the serial-number file).
  for (int i = 0; i < 64 && g_at < g_size && st.ucStatus == awaited && st.ucFlag == 1; ++i) {
    PayByCard_DealProcess(vehicle);
  }
  const uint8_t s = pPayByCardStatus->ucStatus;
  if (s != kPayByCardAwaitInit && s != kPayByCardInitialize && s != kPayByCardReady && s != kPayByCardDeduct &&
      s != kPayByCardWrite && s != kPayByCardDeducted && s != kPayByCardReadFailed && s != kPayByCardRefused) {
    abort();
  }
  pPayByCardStatus->ucStatus = kPayByCardNone;
  Device_ClearServerRequests();
  Serial_UsePort(Serial_CameraPort());
  return 0;
}
