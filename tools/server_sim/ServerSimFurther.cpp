// The stand-in's answers beyond sign-in and heartbeat: the answerers a test
// installs, then the download lists.
#include "ServerSim.h"

namespace srvsim {

void ServerSim::add_answerer(Answerer answerer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerers_.push_back(std::move(answerer));
}

// Mutex held. true when an answerer took the request. A withheld command
// is left to answer(), which holds it back.
bool ServerSim::answer_further(const Frame &request) {
  if (script_.withhold.count(request.command()) != 0) return false;
  std::optional<Bytes> body;
  for (const Answerer &answerer : answerers_) {
    body = answerer(request);
    if (body) break;
  }
  if (!body) body = downloads_.answer(request.body);
  if (body) {
    Frame reply;
    reply.link = 0;
    reply.type = static_cast<uint8_t>(request.type | 0x30);
    reply.serial = request.serial;
    reply.session = script_.sessionId;
    reply.coding = reply_coding(request.command());
    reply.nonce = nonce_;
    reply.body = std::move(*body);
    Bytes bytes = Encode(reply, key_);
    if (script_.replyDelay.count() > 0) {
      pending_.emplace_back(std::chrono::steady_clock::now() + script_.replyDelay, std::move(bytes));
    } else {
      send_locked(bytes);
    }
    return true;
  }
  return false;
}

}  // namespace srvsim
