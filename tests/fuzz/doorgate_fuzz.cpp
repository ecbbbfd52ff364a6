// Feeds arbitrary RS232 bytes to the gate board's frame parser, one byte per
// step as the main loop does: it must never write past its frame, keep its
// state, counts and message indices in range, report only its three
// results, and leave only a valid barrier status, door loop and keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "JuxDoorGate.h"
#include "JuxParameter.h"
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

bool ValidStatus(uint8_t s) {
  const uint8_t state = s & 0x0F;
  return (s & 0x80) == 0 && state >= 1 && state <= 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '1';
  tDeviceParameterRunningInfo.ParaGate_Status = 1;
  DoorGate_InitializeRecord();
  DoorGate_SetParserState(DOORGATE_PARSER_HUNT);
  g_data = data;
  g_size = size;
  g_at = 0;
  Serial_UsePort({Take, nullptr});

  for (size_t step = 0; step < size + 1; ++step) {
    const uint8_t r = DoorGate_DealProcess();
    if (r != 0 && r != 254 && r != 255) abort();
    const tDoorGateInfoType &g = tDoorGateInfo;
    if (g.usCount > kDoorGateFrameSize) abort();
    if (g.ucParserState < DOORGATE_PARSER_HUNT || g.ucParserState > DOORGATE_PARSER_END) abort();
    if (g.ucMessageRead >= kDoorGateMessages || g.ucMessageWrite >= kDoorGateMessages) abort();
    if (g.ucDoorLoop.load() > 1) abort();
    if (!ValidStatus(tDeviceParameterRunningInfo.ParaGate_Status)) abort();
    // The lane takes one message per step.
    DoorGateMessage m;
    if (DoorGate_TakeMessage(m) && (m.ucKey < 1 || m.ucKey > 4)) abort();
  }
  if (g_at != size) abort();  // one byte per step, every byte taken
  Serial_UsePort(Serial_CameraPort());
  return 0;
}
