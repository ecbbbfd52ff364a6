// Feeds arbitrary RS232 bytes to the gate board's frame parser: the first
// input byte picks how. Either one byte per call of DoorGate_DealProcess, or
// in chunks taken by the main loop's step (every waiting byte, up to a key
// frame), optionally with a pause of half a second after each chunk (a
// frame cut off is dropped and hunted again). Either way the parser must
// never write past its frame, keep its state, counts and message indices in
// range, report only its three results, leave only a valid barrier status,
// door loop and keys, and take every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxDoorGate.h"
#include "JuxParameter.h"
#include "JuxSerialPort.h"
#include "JuxTimer.h"

namespace {

const uint8_t *g_data = nullptr;
size_t g_size = 0;  // bytes the port hands over so far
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

void CheckRecord() {
  const tDoorGateInfoType &g = tDoorGateInfo;
  if (g.usCount > kDoorGateFrameSize) abort();
  if (g.ucParserState < DOORGATE_PARSER_HUNT || g.ucParserState > DOORGATE_PARSER_END) abort();
  if (g.ucMessageRead >= kDoorGateMessages || g.ucMessageWrite >= kDoorGateMessages) abort();
  if (g.ucDoorLoop.load() > 1) abort();
  if (!ValidStatus(tDeviceParameterRunningInfo.ParaGate_Status)) abort();
}

// The lane takes one message per step.
void LaneTakesOne() {
  DoorGateMessage m;
  if (DoorGate_TakeMessage(m) && (m.ucKey < 1 || m.ucKey > 4)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '1';
  tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 0;
  Parameter_DebugPrintInformationFlag = 0;
  tDeviceParameterRunningInfo.ParaGate_Status = 1;
  DoorGate_InitializeRecord();
  DoorGate_SetParserState(DOORGATE_PARSER_HUNT);
  g_data = data;
  g_at = 0;
  Serial_UsePort({Take, nullptr});

  if ((mode & 1) == 0) {
    g_size = size;
    for (size_t step = 0; step < size + 1; ++step) {
      const uint8_t r = DoorGate_DealProcess();
      if (r != 0 && r != 254 && r != 255) abort();
      CheckRecord();
      LaneTakesOne();
    }
    if (g_at != size) abort();  // one byte per call, every byte taken
  } else {
    const size_t chunk = (mode >> 2) + 1u;
    const bool pauses = (mode & 2) != 0;
    g_size = 0;
    while (g_size < size) {
      g_size = g_size + chunk < size ? g_size + chunk : size;
      // Steps until the chunk is taken: each stops after a key at the latest.
      for (size_t step = 0; g_at < g_size; ++step) {
        if (step > g_size) abort();  // a step that took nothing
        DoorGate_DealWaitingBytes();
        CheckRecord();
        LaneTakesOne();
      }
      if (pauses) {
        for (uint32_t t = 0; t < kDoorGateStallTicks; ++t) Timer_Tick();
        DoorGate_DealWaitingBytes();  // the quiet line: a cut-off frame goes
        CheckRecord();
        if (tDoorGateInfo.ucParserState != DOORGATE_PARSER_HUNT) abort();
        LaneTakesOne();
      }
    }
  }
  Serial_UsePort(Serial_CameraPort());
  return 0;
}
