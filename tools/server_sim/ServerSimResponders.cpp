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
  std::optional<Bytes> body = hook->second(request);
  if (body && !body->empty()) reply_locked(request, request.serial, std::move(*body));
  return true;
}

}  // namespace srvsim
