// The stand-in's answers to the lane's release-authorisation requests:
// 0x33 (temporary authorisation) and 0x2F (full authorisation), each
// answered from a queue of scripted answers. Its own encoder of the reply
// bodies, written from the reply layout:
//   0 command, 1-2 result (u16), 23 reason, and for 0x2F also 24 vehicle
//   type, 25 plate-type code, 26 brand, 27-28 validity end (u16 day number
//   since 2000-01-01), 29 record type, 30-39 plate, 40-43 record time (u32);
//   multi-byte fields little-endian, bytes 3-22 zero.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServerCodec.h"

namespace srvsim {

class ServerSim;

struct AuthorizationAnswer {
  uint16_t result = 1;
  uint8_t reason = 0;
  // 0x2F only.
  uint8_t vehicleType = 0;
  uint8_t plateType = 0;
  uint8_t brand = 0;
  uint16_t validDay = 0;
  uint8_t recordType = 0;
  std::optional<std::string> plate;  // GBK bytes (10 used); nullopt: the request's plate
  std::optional<uint32_t> time;      // nullopt: the request's capture time
  // The body cut to this many bytes (a short reply); nullopt: whole.
  std::optional<size_t> cut;
  // No reply at all to this request.
  bool silent = false;
};

// Default when a queue is empty: result 1, reason 0 (wait on, no prompt).
class AuthorizationReplies {
 public:
  // Installs the responders of 0x33 and 0x2F on the stand-in. The object
  // must outlive the stand-in's use of them.
  void Install(ServerSim &sim);
  void Push(uint8_t command, AuthorizationAnswer answer);
  // The reply body for a request (0x33 or 0x2F), taking the next answer.
  std::optional<Bytes> Answer(const Frame &request);
  // Requests taken so far (unanswered ones included), per command.
  size_t Answered(uint8_t command) const;

  // The plain reply body of an answer to a request with this plate and time.
  static Bytes Encode(uint8_t command, const AuthorizationAnswer &answer, const uint8_t requestPlate[10],
                      uint32_t requestTime);

 private:
  mutable std::mutex mutex_;
  std::deque<AuthorizationAnswer> temporary_;
  std::deque<AuthorizationAnswer> full_;
  size_t answeredTemporary_ = 0;
  size_t answeredFull_ = 0;
};

}  // namespace srvsim
