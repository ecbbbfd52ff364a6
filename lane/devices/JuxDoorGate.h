// The gate-controller board on the camera's RS232 port (ExistFlag_ReserveRS485
// '1'). The board reports the barrier's state, the keys of its handheld
// remote control and its own door loop; the lane controller never sends to
// it. This module is the receiver: a frame parser fed from the shared RS232
// ring (JuxSerialPort.h), which keeps the barrier status in ParaGate_Status,
// the door-loop flag the 100 ms tick samples into GroundSenseDoorGate, and a
// 16-message ring of remote-control keys that the lane's remote-key handler
// takes one per step.
//
// Each main-loop step takes every byte waiting in the ring (up to the first
// key frame: the lane takes one key per step, and the next step comes at
// once). Taking one byte per step let the camera's 512-byte ring overrun
// whenever the camera handed over bytes faster than the steps came (it does
// after a burst): unread bytes, key frames among them, were overwritten.
//
// Resynchronisation: a frame that fails (end byte, sum, impossible length)
// is hunted again from the byte after its head, so the head of a frame that
// followed a broken one is not lost inside it; and a frame whose bytes stop
// for longer than a frame takes to arrive (kDoorGateStallTicks) is dropped
// when the next byte comes, which then starts the hunt afresh.
//
// Frame (the display board's framing, in the other direction):
//   AA addr L s0 s1 cmd D data... sum A5
// L + 4 bytes in all; addr is anything but AA; s0 s1 (serial) and D are not
// read; sum is the 8-bit sum of the bytes from addr to the last data byte.
// Commands: 0x90 status, 0x91 remote-control key, 0x92 door loop, 0x93
// (accepted, nothing to do); any other is ignored.
//
// Main thread only, except the door-loop flag, which the tick reads.
#pragma once

#include <atomic>
#include <cstdint>

#pragma pack(push, 1)
// One remote-control message as queued for the lane.
struct DoorGateMessage {
  unsigned char ucKeyId[10];  // the remote control's number as the board sent it
  uint8_t ucSpare[5];         // not written
  uint8_t ucKey;              // DOORGATE_KEY_...
};
#pragma pack(pop)
static_assert(sizeof(DoorGateMessage) == 16);

// Message keys (the board's key 0..3 plus one).
inline constexpr uint8_t DOORGATE_KEY_OPEN = 1;
inline constexpr uint8_t DOORGATE_KEY_CLOSE = 2;
inline constexpr uint8_t DOORGATE_KEY_STOP = 3;
inline constexpr uint8_t DOORGATE_KEY_DOUBLE_STOP = 4;

// Parser states.
inline constexpr uint8_t DOORGATE_PARSER_OFF = 0;        // no gate board configured
inline constexpr uint8_t DOORGATE_PARSER_HUNT = 16;      // waiting for 0xAA
inline constexpr uint8_t DOORGATE_PARSER_ADDRESS = 17;   // after 0xAA
inline constexpr uint8_t DOORGATE_PARSER_LENGTH = 18;    // the length byte is next
inline constexpr uint8_t DOORGATE_PARSER_COLLECT = 19;   // serial, command, data, sum
inline constexpr uint8_t DOORGATE_PARSER_END = 20;       // the end byte is next

inline constexpr unsigned kDoorGateFrameSize = 64;
inline constexpr uint8_t kDoorGateMaxLength = kDoorGateFrameSize - 4;
// The shortest frame carries its command in front of the sum.
inline constexpr uint8_t kDoorGateMinLength = 4;
inline constexpr unsigned kDoorGateMessages = 16;
// A frame's bytes that stop for this many 100 ms ticks or more: the rest is
// not coming. The longest frame (64 bytes) takes about 70 ms at 9600 baud;
// half a second also covers the camera handing bytes over in pieces.
inline constexpr uint32_t kDoorGateStallTicks = 5;

struct tDoorGateInfoType {
  uint8_t ucParserState;
  unsigned char ucFrame[kDoorGateFrameSize];  // the frame being collected, from its 0xAA
  uint16_t usCount;                           // bytes in ucFrame
  uint8_t ucLength;                           // the frame's L
  uint32_t ulLastByteTick;                    // Timer_TickCount() at the last byte taken
  uint8_t ucGateData[5];                      // data bytes 0..4 of the last status frame
  // 1 while the board reports a vehicle on its door loop; read by the tick.
  std::atomic<uint8_t> ucDoorLoop;
  // Remote-control messages: empty when the indices are equal. The parser
  // advances the write index, the lane's handler the read index; the writer
  // never looks at the reader's, so at most 15 can wait.
  uint8_t ucMessageRead;
  uint8_t ucMessageWrite;
  DoorGateMessage tMessage[kDoorGateMessages];
};

extern tDoorGateInfoType tDoorGateInfo;
extern tDoorGateInfoType *pDoorGateInfo;

// Start values: pointer set, parser off, gate data, door loop and both
// message indices zero. The RS232 bytes are reached through JuxSerialPort.h
// (the camera's ring and its indices).
void DoorGate_InitializeRecord();
// The parser state as the RS232 parser choice sets it (JuxDevices.h, by
// ExistFlag_ReserveRS485 at start-up and after the server's parameter
// list): DOORGATE_PARSER_OFF for no device, DOORGATE_PARSER_HUNT for the
// gate board; any other device leaves it.
void DoorGate_SetParserState(uint8_t state);

// One RS232 byte: nothing unless ExistFlag_ReserveRS485 is '1'. With none
// waiting, a frame cut off by a pause is dropped. 0 normally (no byte, byte
// taken, frame done, dropped or ignored), 255 when a frame's
// end byte is not 0xA5, 254 when its sum is wrong. A length byte below 4 or
// above 60 drops the frame at once, and a command whose frame is too short
// for its fields is dropped.
uint8_t DoorGate_DealProcess();
// The main-loop step: every byte waiting in the ring, one at a time as
// above, stopping right after a frame that queued a key.
void DoorGate_DealWaitingBytes();

// The remote-key handler's read: the oldest waiting message into out and
// true, or false when none waits.
bool DoorGate_TakeMessage(DoorGateMessage &out);
