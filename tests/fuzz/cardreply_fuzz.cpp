// Feeds arbitrary RS232 bytes to the transport-card reader: the receive
// parser must hand out only whole frames (LEN + 16 bytes, at most 256, the
// end byte and CRC right), and every reply taker and the driver's await
// states must read only what such a frame holds. The first byte picks the
// driver state the bytes arrive in (the settling of a write whose outcome is
// unknown among them); the next two are the sequence number the driver
// awaits, so that replies answer it as often as not. Deductions go to a
// table in memory, emptied after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "BfPublicForLinux.h"
#include "JuxCrc.h"
#include "JuxDeviceLane.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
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

// The deduction table, in memory: a stored deduction costs no disk, and
// none is kept waiting for a table that never opens.
void OpenMemoryTable() {
  if (PayByCardRecord_DatabaseConnect.get() != nullptr) return;
  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) abort();
  PayByCardRecord_DatabaseConnect.reset(db);
  if (sqlite3_exec(db, PayByCardRecord_Table, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  OpenMemoryTable();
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

  // The same bytes as the reply the driver awaits, up to the next command
  // (which would write the settings file). A write awaited or being
  // settled is one whose outcome the driver does not know yet.
  static constexpr uint8_t kAwait[] = {kPayByCardAwaitInit, kPayByCardDeduct, kPayByCardWrite, kPayByCardSettle};
  PayByCard_InitializeRecord();
  PayByCard_StartParser();
  const DeviceVehicle vehicle{};
  const uint8_t awaited = kAwait[data[0] % 4];
  PayByCardStatus &st = *pPayByCardStatus;
  st.ucStatus = awaited;
  st.ucFlag = 1;
  st.ulAmount = data[0];
  st.ulDeductAmount = data[0];
  st.ucCardType = 1;
  const uint16_t serial = size >= 3 ? static_cast<uint16_t>((data[1] << 8 | data[2]) & 0x7FFF) : 0;
  st.usAwaitSerialNo = serial;
  st.usWriteSerialNo = static_cast<uint16_t>(data[0] & 0x10 ? serial : (serial + 1) & 0x7FFF);
  if (awaited == kPayByCardWrite || awaited == kPayByCardSettle) {
    // The write in flight (not saved: the settings file is left alone).
    st.tInFlight.bActive = true;
    st.tInFlight.ulAmount = data[0];
    st.tInFlight.ulBalance = size >= 4 ? data[3] : 0;
    st.tInFlight.ucCardType = 1;
  }
  st.usCountDown.store(15);
  g_at = 0;
  // Until the awaited reply moved the driver on (the next command would
  // write the serial-number file).
  for (int i = 0; i < 64 && g_at < g_size && st.ucStatus == awaited && st.ucFlag == 1; ++i) {
    PayByCard_DealProcess(vehicle);
  }
  const uint8_t s = pPayByCardStatus->ucStatus;
  if (s != kPayByCardAwaitInit && s != kPayByCardInitialize && s != kPayByCardReady && s != kPayByCardDeduct &&
      s != kPayByCardWrite && s != kPayByCardDeducted && s != kPayByCardReadFailed && s != kPayByCardRefused &&
      s != kPayByCardSettle && s != kPayByCardUnsettled) {
    abort();
  }
  // A write settled as paid is recorded once, never more, and never left
  // waiting for a table that takes rows.
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  int rows = -1;
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM Table_PayByCardRecord;",
      [](void *out, int, char **values, char **) {
        *static_cast<int *>(out) = atoi(values[0]);
        return 0;
      },
      &rows, nullptr);
  if (rows < 0 || rows > 1 || PayByCardRecord_KeptCount() != 0) abort();
  sqlite3_exec(db, "DELETE FROM Table_PayByCardRecord;", nullptr, nullptr, nullptr);
  pPayByCardStatus->ucStatus = kPayByCardNone;
  Device_ClearServerRequests();
  Serial_UsePort(Serial_CameraPort());
  return 0;
}
