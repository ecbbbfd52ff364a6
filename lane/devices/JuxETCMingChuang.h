// The MingChuang ETC road-side unit: one framed TCP link to the unit, over
// which the lane sends its identity, asks for on-board-unit reads and
// deductions, answers heartbeats and hands every completed deduction back to
// the unit until the unit confirms its transaction record.
//
// The driver plugs into the ETC table (JuxETC.h) as MingChuang_DriverTable;
// it works only through pPayByETCStatus (state byte, buffers, countdown).
// Frame on the wire (both ways, big-endian):
//   FF FF 00 seq 00 00 L(u16) data[L] CRC(u16)
// with the CRC-16/X-25 over the bytes from offset 2 up to the end of the data
// and the sequence number 1..9 (9 is followed by 1).
//
// A deduction's 0xB5 is taken only while the 0xC6 that went out awaits it,
// once; it stays awaited after the lane's 5 s wait ran out (a late success
// is recorded, and lets its vehicle out while that one still waits to pay).
// The unit sends a success again until it has its 0xC1: a success it sent
// before (JuxETCMingChuangOwed.h) is acknowledged again and answers
// nothing. Every success gets its 0xC1, one that is not recorded too.
//
// Main thread only, except MingChuang_DecTimeout (the tick's signal handler),
// which touches only atomic countdowns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JuxETC.h"

// The driver table entries (JuxETC.h describes their duties).
void MingChuang_Init();
void MingChuang_DealProcess();
void MingChuang_DecTimeout();
void MingChuang_Destroy();
void MingChuang_Config();

// ---- the frame codec (also used by tests and the fuzz target) --------------

// Frame bytes around the data: 8 before, 2 (CRC) behind.
inline constexpr int kMingChuangFrameOverhead = 10;
// The largest data length a frame may carry and still fit the 768-byte
// receive buffer; a frame start announcing more is a bad start.
inline constexpr int kMingChuangMaxDataLength = kEtcBufferSize - kMingChuangFrameOverhead;

// Receive status values (pPayByETCStatus->ucReceiveStatus).
inline constexpr uint8_t MC_RX_FRAME = 0;         // a complete frame starts the buffer
inline constexpr uint8_t MC_RX_NOTHING = 1;       // nothing received
inline constexpr uint8_t MC_RX_INCOMPLETE = 2;    // part of a frame waits for more
inline constexpr uint8_t MC_RX_NO_START = 252;    // no frame start found (buffer emptied)
inline constexpr uint8_t MC_RX_BAD_CRC = 253;     // a frame failed its CRC (skipped)
inline constexpr uint8_t MC_RX_SOCKET_ERROR = 255;

// Writes the frame of `data` with sequence number `seq` into out (room
// bytes); its length, or 0 when it does not fit or length is above
// kMingChuangMaxDataLength.
size_t MingChuang_BuildFrame(uint8_t seq, const uint8_t *data, uint16_t length, uint8_t *out, size_t room);

// Looks for the first valid frame in buffer[0, *count): stray bytes and
// frames with a wrong CRC are skipped; a valid frame is moved to the buffer's
// start (status MC_RX_FRAME), a partial one too (MC_RX_INCOMPLETE); nothing
// usable empties the buffer (MC_RX_NO_START, or MC_RX_BAD_CRC when the last
// thing skipped was a frame with a wrong CRC). *count is updated.
uint8_t MingChuang_ParsePackage(uint8_t *buffer, uint16_t *count);

// A reply or report from the unit, its fields read only where its length
// covers them (a short reply is a failure, never stale bytes).
struct MingChuangReply {
  uint8_t type = 0;        // data byte 0
  uint16_t length = 0;     // L
  bool complete = false;   // L covers every field of this type
  uint8_t result = 0xFF;   // frame byte 9 (0xB6/0xB7: byte 21); 0xFF when not covered
  // 0xB2 read result.
  uint8_t removal = 0;
  uint8_t plate[10] = {};
  uint8_t plateColor = 0;
  uint8_t plateType = 0;
  uint32_t balance = 0;
  // 0xB5 deduction result.
  uint8_t obuId[4] = {};
  uint8_t transaction[83] = {};
};
// The reply of the complete frame at frame[0, frameLength).
MingChuangReply MingChuang_DecodeReply(const uint8_t *frame, size_t frameLength);

// Data lengths of the commands.
inline constexpr int kMingChuangSettingsLength = 45;  // 0xC3
inline constexpr int kMingChuangDeductLength = 72;    // 0xC6
inline constexpr int kMingChuangRecordLength = 110;   // 0xC7
inline constexpr int kMingChuangTxNoLength = 26;
inline constexpr int kMingChuangTransactionLength = 83;

// The deduction command 0xC6 for the order at its exit time, with the park
// and lane of d; txNo receives the transaction number (26 characters, no
// terminator).
void MingChuang_BuildDeduct(const EtcDeductionOrder &order, const char *parkId, const char *laneId,
                            uint8_t (&data)[kMingChuangDeductLength], char (&txNo)[kMingChuangTxNoLength]);

// ---- what tests read of the link --------------------------------------------

// Link state values (Status).
inline constexpr uint8_t MC_LINK_RELEASED = 0;
inline constexpr uint8_t MC_LINK_CONNECTING = 18;
inline constexpr uint8_t MC_LINK_CONNECT = 32;
inline constexpr uint8_t MC_LINK_SETTINGS = 33;
inline constexpr uint8_t MC_LINK_TALKING = 48;

struct MingChuangLinkView {
  uint8_t Status;
  uint16_t usTimeOut;
  uint8_t ucConnectErrorTimes;
  uint16_t unSendedCount;
  uint16_t preventResend;
  uint8_t disassemblyEnable;
};
MingChuangLinkView MingChuang_Link();
