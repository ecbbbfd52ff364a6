// The server stand-in's own commands to the lane controller: it builds the
// body of each unasked server request, sends it on demand and checks the
// device's reply, written from the protocol description alone.
//
// Server requests carry 0x2_ as frame type (low nibble 1, or 4 to ask the
// device for frame type 4) and a serial of the server's; the device answers
// with its reply link byte (3 to the cloud, 2 to the front server), its own
// frame type OR 0x30 and the request's serial. Reply bodies: the command,
// the u16 result 1, then by form nothing (3 bytes), the device id (23), the
// device id and the 50-byte version text (73), or the 8-byte stored version
// (11). The identify reply is plain, all others DES. 0x28 and 0x2A get no
// reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerSim.h"

namespace srvsim {

enum class ReplyForm { None, Short, Id, IdAndVersion, Version };
// The reply form of each server command (None for 0x28, 0x2A and codes that
// are no server command).
ReplyForm ExpectedReplyForm(uint8_t command);
// Body length of a reply form (0 for None).
size_t ReplyLength(ReplyForm form);

using Version = std::array<uint8_t, 8>;

// ---- bodies -------------------------------------------------------------------

// One parameter item: code, value (its length is n).
struct ParameterItem {
  uint8_t code = 0;
  Bytes value;
};
// One white-list item (28 bytes on the wire with its version).
struct WhiteListItem {
  std::string plate;  // GBK bytes, at most 10
  uint16_t startDay = 0;
  uint16_t endDay = 0xFFFF;
  uint8_t longType = 1;
  uint8_t vehicleType = 1;
  uint8_t state = 0;
  uint8_t action = 1;  // 2 removes the plate
};

Bytes IdentifyBody();                      // 0x20
Bytes ClearAuthorizationBody();            // 0x23
// 0x24: every item followed by the version (the last one's is the list's).
Bytes SetParameterBody(const std::vector<ParameterItem> &items, const Version &version);
// 0x25: every item followed by the version.
Bytes SetWhiteListBody(const std::vector<WhiteListItem> &items, const Version &version);
Bytes UploadPassRecordBody();              // 0x26
Bytes SetCameraAddressBody();              // 0x28
Bytes ClearPassRecordBody();               // 0x29
// 0x30: 32 bytes, plate in 1-10, order in 31 (1 open, 2 close, 4 capture).
Bytes DoorControlBody(const std::string &plate, uint8_t order);
Bytes RunningModeBody(uint8_t mode);       // 0x31
// 0x32: 13 bytes, temporary free spaces in 9-10, total in 11-12.
Bytes ParkingSpaceBody(uint16_t tempFree, uint16_t totalFree);
// 0x35: 25 bytes, the 24-byte notice in 1-24.
struct PaymentNotice {
  std::string plate;
  uint32_t minutes = 0;
  uint16_t parkingFee = 0;
  uint16_t realFee = 0;
  uint16_t discount = 0;
  uint16_t payed = 0;
  uint8_t methods = 0;
};
Bytes NoticePayBody(const PaymentNotice &notice);
// 0x72: 226 bytes; each text padded with zeros to its field (32, 33, 150,
// 10 bytes), cut to the field when longer.
Bytes UpgradeBody(const std::string &app, const std::string &md5, const std::string &url,
                  const std::string &size);

// ---- sending and checking -------------------------------------------------------

// What the device must put into its reply.
struct ReplyExpectation {
  uint8_t linkByte = 3;         // 3 cloud, 2 front
  uint8_t deviceFrameType = 1;  // the device's frame type (1, or 4)
  std::string deviceId;         // 20 digits; empty: not checked
  std::optional<Version> version;  // Version form: the version the device must report
};

// Every way the reply differs from what its request asks for (empty when it
// is right): command, result, form length, serial, link byte, frame type,
// coding, device id, version.
std::vector<std::string> CheckReply(const Frame &request, const Frame &reply, const ReplyExpectation &expect);

struct CommandOutcome {
  Frame request;
  bool replied = false;
  Frame reply;
  std::vector<std::string> problems;  // CheckReply's, or "no reply" when one was due
  bool ok() const { return problems.empty(); }
};

// Sends commands through a running stand-in and waits for the replies.
// Serials start at 0x1000 and advance by one per command, so no two
// commands look like a repeat to the device.
class CommandSender {
 public:
  CommandSender(ServerSim &sim, uint8_t linkByte, std::string deviceId);

  // Sends body as a server request (coding 0x11, frame type 0x21, or 0x24
  // when asked for) and, for a command that is answered, waits up to waitMs
  // for the reply with its serial and checks it. For 0x28 / 0x2A it waits
  // noReplyMs and reports a reply as a problem.
  CommandOutcome send(const Bytes &body, int waitMs = 10000, int noReplyMs = 500);
  CommandOutcome send(const Bytes &body, const ReplyExpectation &expect, int waitMs = 10000, int noReplyMs = 500);

  // Options for the next sends.
  void set_frame_type(uint8_t type) { frameType_ = type; }
  void set_coding(uint8_t coding) { coding_ = coding; }
  void set_serial(uint16_t serial) { serial_ = serial; }
  // The device's frame type expected in replies (4 after an identify of
  // type 0x24 was answered).
  uint8_t device_frame_type() const { return deviceFrameType_; }

 private:
  ServerSim &sim_;
  uint8_t linkByte_;
  std::string deviceId_;
  uint16_t serial_ = 0x1000;
  uint8_t frameType_ = 0x21;
  uint8_t coding_ = 0x11;
  uint8_t deviceFrameType_ = 1;
};

// One command line of the stand-in program, e.g.
//   cmd 30 <hex bytes after the command>   any command with a raw body
//   identify [4] | clear-auth | upload | camera | clear-pass
//   param CODE HEXVALUE [CODE HEXVALUE ...]   (version 00..01)
//   door PLATE ORDER | mode M | spaces TEMP TOTAL
//   upgrade APP MD5 URL SIZE
// Returns a line saying what was sent and what came back.
std::string RunCommandLine(CommandSender &sender, const std::string &line);

}  // namespace srvsim
