#include "JuxDoorGate.h"

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxSerialPort.h"
#include "JuxTimer.h"

tDoorGateInfoType tDoorGateInfo;
tDoorGateInfoType *pDoorGateInfo = &tDoorGateInfo;

namespace {

constexpr uint8_t kFrameHead = 0xAA;
constexpr uint8_t kFrameEnd = 0xA5;

constexpr uint8_t kCommandStatus = 0x90;
constexpr uint8_t kCommandKey = 0x91;
constexpr uint8_t kCommandDoorLoop = 0x92;

// Index of the command and of the first data byte in a frame.
constexpr unsigned kCommandAt = 5;
constexpr unsigned kDataAt = 7;

// The shortest L that carries each command's fields (data up to index
// L + 1): a shorter frame would make the command read bytes left over from
// an earlier, longer frame.
constexpr uint8_t kStatusLength = 10;   // data 0..4 at 7..11
constexpr uint8_t kKeyLength = 16;      // key at 7, number at 8..17
constexpr uint8_t kDoorLoopLength = 6;  // value at 7

constexpr uint8_t kDoorLoopPresent = 6;
constexpr uint8_t kDoorLoopFree = 7;

// The barrier state from the board's first data byte (1 open; 0, 3, 4
// closed; 2 and from 5 up moving or stopped), with flags from data bytes 2
// and 3.
uint8_t GateStatus(const unsigned char *data) {
  uint8_t status;
  if (data[0] == 1) {
    status = 1;
  } else if (data[0] == 0 || data[0] == 3 || data[0] == 4) {
    status = 2;
  } else {
    status = 3;
  }
  if (data[3] != 0) status |= 0x10;
  if ((data[2] & 0x01) != 0) status |= 0x20;
  if ((data[2] & 0x04) != 0) status |= 0x40;
  return status;
}

void ActOnFrame(tDoorGateInfoType &g) {
  const unsigned char *data = g.ucFrame + kDataAt;
  switch (g.ucFrame[kCommandAt]) {
    case kCommandStatus:
      if (g.ucLength < kStatusLength) return;
      memcpy(g.ucGateData, data, sizeof g.ucGateData);
      pDeviceParameterRunningInfo->ParaGate_Status = GateStatus(data);
      return;
    case kCommandKey: {
      if (g.ucLength < kKeyLength || data[0] > 3) return;
      DoorGateMessage &m = g.tMessage[g.ucMessageWrite];
      memcpy(m.ucKeyId, data + 1, sizeof m.ucKeyId);
      m.ucKey = static_cast<uint8_t>(data[0] + 1);
      g.ucMessageWrite = static_cast<uint8_t>((g.ucMessageWrite + 1) % kDoorGateMessages);
      return;
    }
    case kCommandDoorLoop:
      if (g.ucLength < kDoorLoopLength) return;
      if (data[0] == kDoorLoopPresent) g.ucDoorLoop.store(1, std::memory_order_relaxed);
      if (data[0] == kDoorLoopFree) g.ucDoorLoop.store(0, std::memory_order_relaxed);
      return;
    default:  // 0x93 and anything else: nothing to do
      return;
  }
}

// Bytes a failed frame hands back to be hunted again: those after its head.
struct DoorGateReplay {
  unsigned char bytes[kDoorGateFrameSize];
  unsigned count = 0;
  void Take(const tDoorGateInfoType &g) {
    count = 0;
    for (unsigned i = 1; i < g.usCount && count < sizeof bytes; ++i) bytes[count++] = g.ucFrame[i];
  }
};

// The frame's last byte arrived: check end byte and sum, then act.
uint8_t EndFrame(tDoorGateInfoType &g, DoorGateReplay &replay) {
  g.ucParserState = DOORGATE_PARSER_HUNT;
  const unsigned count = g.usCount;
  if (g.ucFrame[count - 1] != kFrameEnd) {
    replay.Take(g);
    return 255;
  }
  uint8_t sum = 0;
  for (unsigned i = 1; i + 3 <= count; ++i) sum = static_cast<uint8_t>(sum + g.ucFrame[i]);
  if (sum != g.ucFrame[count - 2]) {
    replay.Take(g);
    return 254;
  }
  ActOnFrame(g);
  return 0;
}

void Store(tDoorGateInfoType &g, unsigned char byte) {
  // L is at most 60, so a frame never passes its 64 bytes; the check keeps
  // the buffer safe whatever the state says.
  if (g.usCount >= kDoorGateFrameSize) {
    g.ucParserState = DOORGATE_PARSER_HUNT;
    return;
  }
  g.ucFrame[g.usCount++] = byte;
}

// One byte through the frame states. A frame that fails leaves the bytes
// after its head in replay.
uint8_t DoorGateStep(tDoorGateInfoType &g, unsigned char byte, DoorGateReplay &replay) {
  switch (g.ucParserState) {
    case DOORGATE_PARSER_HUNT:
      if (byte == kFrameHead) {
        g.usCount = 0;
        Store(g, byte);
        g.ucParserState = DOORGATE_PARSER_ADDRESS;
      }
      return 0;
    case DOORGATE_PARSER_ADDRESS:
      // A repeated head byte is the same frame's head.
      if (byte != kFrameHead) {
        Store(g, byte);
        g.ucParserState = DOORGATE_PARSER_LENGTH;
      }
      return 0;
    case DOORGATE_PARSER_LENGTH:
      // A length that does not fit the buffer, or is too short to carry a
      // command, would never end the frame where its sum and end byte are.
      if (byte > kDoorGateMaxLength || byte < kDoorGateMinLength) {
        g.ucParserState = DOORGATE_PARSER_HUNT;
        Store(g, byte);  // hunted again with the address byte
        replay.Take(g);
        return 0;
      }
      g.ucLength = byte;
      Store(g, byte);
      g.ucParserState = DOORGATE_PARSER_COLLECT;
      return 0;
    case DOORGATE_PARSER_COLLECT:
      Store(g, byte);
      if (g.ucParserState == DOORGATE_PARSER_COLLECT && g.usCount >= g.ucLength + 3u)
        g.ucParserState = DOORGATE_PARSER_END;
      return 0;
    case DOORGATE_PARSER_END:
      Store(g, byte);
      if (g.ucParserState != DOORGATE_PARSER_END) return 0;
      return EndFrame(g, replay);
    default:  // off, or a state nobody set: the byte is consumed
      return 0;
  }
}

// One byte, with the bytes of any frame it makes fail hunted again before
// the next byte. The frame buffer and the queue together never hold more
// than the one frame and the new byte: each failure gives back one byte less
// (its head) than the frame held.
uint8_t DoorGateParse(tDoorGateInfoType &g, unsigned char byte) {
  unsigned char queue[kDoorGateFrameSize + 1];
  unsigned head = 0;
  unsigned tail = 0;
  queue[tail++] = byte;
  uint8_t result = 0;
  while (head < tail) {
    DoorGateReplay replay;
    const uint8_t r = DoorGateStep(g, queue[head++], replay);
    if (result == 0) result = r;
    if (replay.count == 0) continue;
    // The replayed bytes go before those still queued.
    unsigned char rest[sizeof queue];
    const unsigned left = tail - head;
    memcpy(rest, queue + head, left);
    const unsigned n = replay.count + left <= sizeof queue ? replay.count : static_cast<unsigned>(sizeof queue) - left;
    memcpy(queue, replay.bytes, n);
    memcpy(queue + n, rest, left);
    head = 0;
    tail = n + left;
  }
  return result;
}

bool DoorGateInFrame(const tDoorGateInfoType &g) {
  return g.ucParserState > DOORGATE_PARSER_HUNT && g.ucParserState <= DOORGATE_PARSER_END;
}

// A frame whose bytes stopped kDoorGateStallTicks ago or more is not coming
// whole: it is dropped and the bytes after its head are hunted again (a
// broken head may have swallowed whole frames behind it). What they leave
// unfinished is as old, so it goes the same way; each round gives back one
// byte less than it took.
void DoorGateDropStalled(tDoorGateInfoType &g, uint32_t now) {
  while (DoorGateInFrame(g) && now - g.ulLastByteTick >= kDoorGateStallTicks) {
    Debug_PrintInformation(3, "  DoorGate_DealProcess: frame of %u bytes cut off (no byte for %u ms), dropped\n",
                           static_cast<unsigned>(g.usCount), static_cast<unsigned>((now - g.ulLastByteTick) * 100));
    DoorGateReplay replay;
    replay.Take(g);
    g.ucParserState = DOORGATE_PARSER_HUNT;
    for (unsigned i = 0; i < replay.count; ++i) DoorGateParse(g, replay.bytes[i]);
  }
}

// The byte just taken, after dropping a frame that stalled before it.
uint8_t DoorGateTakeByte(tDoorGateInfoType &g, unsigned char byte) {
  const uint32_t now = Timer_TickCount();
  DoorGateDropStalled(g, now);
  g.ulLastByteTick = now;
  return DoorGateParse(g, byte);
}

}  // namespace

void DoorGate_InitializeRecord() {
  pDoorGateInfo = &tDoorGateInfo;
  tDoorGateInfoType &g = *pDoorGateInfo;
  g.ucParserState = DOORGATE_PARSER_OFF;
  memset(g.ucFrame, 0, sizeof g.ucFrame);
  g.usCount = 0;
  g.ucLength = 0;
  g.ulLastByteTick = Timer_TickCount();
  memset(g.ucGateData, 0, sizeof g.ucGateData);
  g.ucDoorLoop.store(0, std::memory_order_relaxed);
  g.ucMessageRead = 0;
  g.ucMessageWrite = 0;
  memset(g.tMessage, 0, sizeof g.tMessage);
}

void DoorGate_SetParserState(uint8_t state) { pDoorGateInfo->ucParserState = state; }

uint8_t DoorGate_DealProcess() {
  // Another device on the port owns the ring's bytes.
  if (pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485 != '1') return 0;
  unsigned char byte = 0;
  if (!jux::serial::TakeRs232Byte(byte)) {
    DoorGateDropStalled(*pDoorGateInfo, Timer_TickCount());
    return 0;
  }
  return DoorGateTakeByte(*pDoorGateInfo, byte);
}

void DoorGate_DealWaitingBytes() {
  if (pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485 != '1') return;
  tDoorGateInfoType &g = *pDoorGateInfo;
  const uint8_t written = g.ucMessageWrite;
  unsigned char byte = 0;
  while (jux::serial::TakeRs232Byte(byte)) {
    DoorGateTakeByte(g, byte);
    // The lane takes one key per step; the rest waits for the next step.
    if (g.ucMessageWrite != written) return;
  }
  // The line is quiet: a frame left unfinished is not coming whole.
  DoorGateDropStalled(g, Timer_TickCount());
}

bool DoorGate_TakeMessage(DoorGateMessage &out) {
  tDoorGateInfoType &g = *pDoorGateInfo;
  if (g.ucMessageRead == g.ucMessageWrite) return false;
  out = g.tMessage[g.ucMessageRead];
  g.ucMessageRead = static_cast<uint8_t>((g.ucMessageRead + 1) % kDoorGateMessages);
  return true;
}
