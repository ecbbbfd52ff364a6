// The stand-in's hook for replies beyond sign-in and heartbeat: a responder
// per command builds the body, the stand-in frames and sends it.
#include "ServerSim.h"

namespace srvsim {

void ServerSim::respond(uint8_t command, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (responder) {
    responders_[command] = std::move(responder);
  } else {
    responders_.erase(command);
  }
}

bool ServerSim::answer_by_responder(const Frame &request) {
  const auto hook = responders_.find(request.command());
  if (hook == responders_.end()) return false;
  const Script &s = script_;
  if (s.withhold.count(request.command()) != 0) return true;
  std::optional<Bytes> body = hook->second(request);
  if (!body || body->empty()) return true;
  Frame reply;
  reply.link = 0;
  reply.type = static_cast<uint8_t>(request.type | 0x30);
  reply.serial = request.serial;
  reply.session = s.sessionId;
  reply.coding = 0x11;
  reply.nonce = nonce_;
  reply.body = std::move(*body);
  Bytes bytes = Encode(reply, key_);
  if (s.replyDelay.count() > 0) {
    pending_.emplace_back(std::chrono::steady_clock::now() + s.replyDelay, std::move(bytes));
  } else {
    send_locked(bytes);
  }
  return true;
}

}  // namespace srvsim
