// The server stand-in's payment orders to the lane controller: payment
// notices (0x35) and release orders (0x37) with fields of the test's
// choosing, written from the protocol description alone.
//
// Release order body (little-endian), 49 bytes:
//   0      0x37
//   1-10   plate (GBK, zero-padded)
//   11-20  auxiliary plate of the record; 11 also carries the payment
//          channel and 12-13 the fee (u16, 0.1 yuan); a waived order
//          (channel 4) carries its text from 12 instead of the fee
//   21-40  zero
//   41     vehicle type, 42 colour, 43 brand
//   44     record type (1 long-term, 9 violation, other temporary)
//   45-48  u32 time of the record
// The device answers 0x37, u16 result 1 and the 20-byte identity (the device
// id, or the virtual device name while it asked for a full authorisation),
// 23 bytes, DES-coded, with its reply link byte, its frame type OR 0x30 and
// the order's serial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ServerCommands.h"
#include "ServerSim.h"

namespace srvsim {

struct ReleaseOrder {
  std::string plate;    // GBK bytes, at most 10 used
  std::string auxPlate;  // GBK bytes for 11-20; channel and fee are written over 11-13
  uint8_t channel = 0;
  uint16_t fee = 0;
  // Channel 4: the text from byte 12 (GBK bytes, as many as given, cut at
  // the body's end); nullopt writes the fee there.
  std::optional<std::string> waivedText;
  uint8_t vehicleType = 1;
  uint8_t colour = 1;
  uint8_t brand = 0;
  uint8_t recordType = 2;
  uint32_t time = 0;
  // Body length on the wire: 49, or shorter to test a cut body (the bytes
  // behind are left out), or longer (zero-filled, or the waived text).
  size_t length = 49;
};
Bytes ReleaseOrderBody(const ReleaseOrder &order);

// Every way a release order's reply differs from what is due (empty when it
// is right): command, result, length 23, serial, link byte, frame type, DES
// coding, identity (checked when expect.deviceId is not empty).
std::vector<std::string> CheckReleaseReply(const Frame &request, const Frame &reply, const ReplyExpectation &expect);

// Sends a release order (frame type 0x21, DES, the given serial) through a
// running stand-in and waits up to waitMs for its reply.
CommandOutcome SendReleaseOrder(ServerSim &sim, const Bytes &body, uint16_t serial, const ReplyExpectation &expect,
                                int waitMs = 10000);

// Program lines for payment orders (plates in UTF-8):
//   notice PLATE FEE MINUTES MASK [PAYED]      payment notice 0x35
//   release PLATE CHANNEL FEE [RECORDTYPE]     release order 0x37
//   waive PLATE TEXT [RECORDTYPE]              release order, channel 4 with TEXT
// expect: the reply link byte and identity of the device (its frame type is
// taken from the sender). nullopt for any other line (the caller tries its
// other commands).
std::optional<std::string> RunPayCommandLine(ServerSim &sim, CommandSender &sender, const ReplyExpectation &expect,
                                             const std::string &line);

}  // namespace srvsim
