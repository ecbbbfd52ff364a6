/*
 * Answers the two authorization commands for the server simulator from per-command queues of
 * scripted answers. Install registers Answer for both commands with a ServerSim, and tests Push
 * answers ahead of time. Each incoming request pops the front of its command's queue, or uses a
 * default-constructed answer when the queue is empty, and is counted either way. Encode then lays
 * out the reply body, taking the plate and time from the request wherever the answer leaves them
 * unset.
 */
#include "AuthorizationReplies.h"

#include <algorithm>
#include <cstring>

#include "ServerSim.h"

namespace srvsim {

namespace {

constexpr uint8_t kTemporary = 0x33;
constexpr uint8_t kFull = 0x2F;

// Request layout (both commands): 1-10 plate, 41-44 capture time.
constexpr size_t kRequestPlate = 1;
constexpr size_t kRequestTime = 41;

}  // namespace

// The temporary reply is 24 bytes and the full one 44: result little-endian at 1 to 2, zeros
// through 22, reason at 23; the full reply adds types at 24 to 26, validDay little-endian at 27 to
// 28, record type at 29, plate at 30 to 39 and time little-endian at 40 to 43.
Bytes AuthorizationReplies::Encode(uint8_t command, const AuthorizationAnswer &answer, const uint8_t requestPlate[10],
                                   uint32_t requestTime) {
  Bytes body(command == kFull ? 44 : 24, 0);
  body[0] = command;
  body[1] = static_cast<uint8_t>(answer.result);
  body[2] = static_cast<uint8_t>(answer.result >> 8);
  body[23] = answer.reason;
  if (command == kFull) {
    body[24] = answer.vehicleType;
    body[25] = answer.plateType;
    body[26] = answer.brand;
    body[27] = static_cast<uint8_t>(answer.validDay);
    body[28] = static_cast<uint8_t>(answer.validDay >> 8);
    body[29] = answer.recordType;
    if (answer.plate) {
      // A plate shorter than 10 bytes leaves the rest of the field zero; a longer one is cut to
      // 10.
      std::copy_n(answer.plate->begin(), std::min<size_t>(10, answer.plate->size()), body.begin() + 30);
    } else {
      std::copy_n(requestPlate, 10, body.begin() + 30);
    }
    const uint32_t t = answer.time.value_or(requestTime);
    for (int i = 0; i < 4; ++i) body[40 + i] = static_cast<uint8_t>(t >> (8 * i));
  }
  // cut truncates the body to send a short reply; a cut at or beyond the size is ignored, e.g. cut
  // 30 on a full reply ends it before the plate.
  if (answer.cut && *answer.cut < body.size()) body.resize(*answer.cut);
  return body;
}

void AuthorizationReplies::Install(ServerSim &sim) {
  // Both handlers capture this, so the object must stay alive as long as sim can call them.
  sim.respond(kTemporary, [this](const Frame &request) { return Answer(request); });
  sim.respond(kFull, [this](const Frame &request) { return Answer(request); });
}

void AuthorizationReplies::Push(uint8_t command, AuthorizationAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  (command == kFull ? full_ : temporary_).push_back(std::move(answer));
}

size_t AuthorizationReplies::Answered(uint8_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return command == kFull ? answeredFull_ : answeredTemporary_;
}

std::optional<Bytes> AuthorizationReplies::Answer(const Frame &request) {
  const uint8_t command = request.command();
  if (command != kTemporary && command != kFull) return std::nullopt;
  AuthorizationAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto &queue = command == kFull ? full_ : temporary_;
    if (!queue.empty()) {
      answer = queue.front();
      queue.pop_front();
    }
    // The count rises even when the queue was empty or the answer is silent.
    ++(command == kFull ? answeredFull_ : answeredTemporary_);
  }
  // A silent answer yields no reply body.
  if (answer.silent) return std::nullopt;
  uint8_t plate[10] = {};
  uint32_t time = 0;
  const Bytes &b = request.body;
  // A body too short for a field leaves the plate all zeros and the time zero.
  if (b.size() >= kRequestPlate + 10) std::copy_n(b.begin() + kRequestPlate, 10, plate);
  if (b.size() >= kRequestTime + 4) time = GetU32(b.data() + kRequestTime);
  return Encode(command, answer, plate, time);
}

}  // namespace srvsim
