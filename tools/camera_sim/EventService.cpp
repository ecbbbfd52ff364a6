/*
 * Serves the camera's event channel. on_readable reads incoming messages, answers heartbeats
 * according to the mode and password, and logs every message in received_ for tests to inspect or
 * wait on. Outgoing events are built by the free wire builders in plain or framed form. They go to
 * one client or are broadcast to all, as chosen at construction. mutex_ guards the settings and
 * the framed sequence, which on_connected resets to 1 for each new connection and send_framed
 * advances.
 */
#include "EventService.h"

#include <algorithm>
#include <cstring>

#include "Md5.h"

namespace camsim {

namespace {

bool is_heartbeat(uint32_t type) { return type == kEvtpHeartbeat || type == kEvtpHeartbeatPasswd; }

bool IsHeartbeatMessage(const ReceivedMessage &m) { return is_heartbeat(m.header.u32Type); }

}  // namespace

std::vector<uint8_t> header_bytes(const CameraMessageHeader &header) {
  std::vector<uint8_t> out(32);
  camera_header_encode(header, out.data());
  return out;
}

std::vector<uint8_t> plain_message(uint32_t type, std::span<const uint8_t> payload,
                                   uint32_t result) {
  CameraMessageHeader h{};
  h.u32Size = static_cast<uint32_t>(32 + payload.size());
  h.u32Type = type;
  h.u32Result = result;
  std::vector<uint8_t> out = header_bytes(h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> framed_message(CameraMessageHeader header, std::span<const uint8_t> payload,
                                    bool keep_size) {
  // keep_size lets a test send a header whose size word disagrees with the payload.
  if (!keep_size) header.u32Size = static_cast<uint32_t>(32 + payload.size());
  std::vector<uint8_t> out{'~', 'Z'};
  const std::vector<uint8_t> h = header_bytes(header);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back('Z');
  out.push_back('~');
  return out;
}

std::vector<uint8_t> framed_event(uint32_t type, std::span<const uint8_t> payload,
                                  size_t max_fragment, uint32_t &sequence) {
  // The lower bound makes each fragment carry at least one byte; the upper bound keeps a framed
  // message, with its 32-byte header, within kEvtpFramedMaxSize.
  max_fragment = std::clamp<size_t>(max_fragment, 1, kEvtpFramedMaxSize - 32);
  std::vector<uint8_t> out;
  size_t pos = 0;
  // A do-while, so an empty payload still yields one message carrying both the first and last
  // flags. Example: 2500 bytes with a maximum of 1024 gives fragments of 1024, 1024 and 452 bytes,
  // using three sequence numbers.
  do {
    const size_t n = std::min(max_fragment, payload.size() - pos);
    CameraMessageHeader h{};
    h.u32Type = type;
    // The flags are ORed into the result word, so a single fragment carries both.
    if (pos == 0) h.u32Result |= kEvtpFirstFragment;
    if (pos + n == payload.size()) h.u32Result |= kEvtpLastFragment;
    camera_header_set_sequence(h, sequence++);
    const std::vector<uint8_t> m = framed_message(h, payload.subspan(pos, n));
    out.insert(out.end(), m.begin(), m.end());
    pos += n;
  } while (pos < payload.size());
  return out;
}

std::vector<uint8_t> password_digest(const std::string &password) {
  MD5Context md5;
  MD5Init(&md5);
  MD5Update(&md5, reinterpret_cast<const unsigned char *>(password.data()),
            static_cast<unsigned int>(password.size()));
  MD5Final(&md5);
  // The 16 raw digest bytes, compared against the header's digest field in on_readable.
  return {md5.digest, md5.digest + 16};
}

EventService::EventService(std::string address, uint16_t port, TcpService::Clients clients)
    : TcpService(std::move(address), port, clients), every_client_(clients == TcpService::Clients::kMany) {}

// Stopping here, in the derived destructor, ends connection handling while this class's members
// still exist.
EventService::~EventService() { stop(); }

void EventService::set_heartbeat_mode(HeartbeatMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void EventService::set_password(std::string password) {
  std::lock_guard<std::mutex> lock(mutex_);
  password_ = std::move(password);
  // Once set, the password check stays on for the rest of the service's life.
  check_password_ = true;
}

void EventService::set_inputs_listener(InputsListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_listener_ = std::move(listener);
}

void EventService::note_inputs(uint32_t type, std::span<const uint8_t> payload) {
  if (type != kEvtpIoEvent || payload.size() != 4) return;
  InputsListener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener is copied under the lock and called outside it, so it can call back into this
    // service without deadlocking on the non-recursive mutex.
    listener = inputs_listener_;
  }
  if (listener) listener(std::vector<uint8_t>(payload.begin(), payload.end()));
}

bool EventService::send_plain(uint32_t type, std::span<const uint8_t> payload) {
  // The listener hears the IO levels before the send, whether or not a client is connected.
  note_inputs(type, payload);
  const std::vector<uint8_t> bytes = plain_message(type, payload);
  return every_client_ ? broadcast(bytes) : send(bytes);
}

bool EventService::send_framed(uint32_t type, std::span<const uint8_t> payload,
                               size_t max_fragment) {
  note_inputs(type, payload);
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Building under the lock keeps the sequence numbers of concurrent sends, and a reset on
    // reconnect, from interleaving.
    bytes = framed_event(type, payload, max_fragment, sequence_);
  }
  return every_client_ ? broadcast(bytes) : send(bytes);
}

uint32_t EventService::next_sequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reports the number the next fragment will use, without advancing it.
  return sequence_;
}

void EventService::set_next_sequence(uint32_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  sequence_ = sequence;
}

std::vector<ReceivedMessage> EventService::received() const { return received_.all(); }

size_t EventService::heartbeat_count() const { return received_.count_if(IsHeartbeatMessage); }

bool EventService::wait_heartbeats(size_t count, int ms) const {
  return received_.wait_for(count, ms, IsHeartbeatMessage);
}

void EventService::clear_received() { received_.clear(); }

void EventService::set_close_on_accept(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_on_accept_ = close;
}

void EventService::on_connected() {
  bool close;
  {
    // Each connection starts a new sequence, as the client expects.
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_ = 1;
    close = close_on_accept_;
  }
  // drop_client runs outside the lock.
  if (close) drop_client();
}

bool EventService::on_readable(int client) {
  uint8_t raw[32];
  // A header that is short or later than 2 s makes this return false and stops the read.
  if (!read_exact(client, raw, sizeof raw, 2000)) return false;
  ReceivedMessage message{camera_header_decode(raw), {}, std::chrono::steady_clock::now()};
  const uint32_t type = message.header.u32Type;
  const bool heartbeat = is_heartbeat(type);
  // Heartbeats carry u32Size 32 although a 132-byte body follows.
  size_t body = heartbeat ? kEvtpHeartbeatBodySize
                          : (message.header.u32Size > 32 ? message.header.u32Size - 32 : 0);
  // A body over 1 MiB is refused before anything is allocated.
  if (body > (1u << 20)) return false;  // not something the client sends
  message.body.resize(body);
  if (body > 0 && !read_exact(client, message.body.data(), body, 2000)) return false;

  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heartbeat && mode_ != HeartbeatMode::kSilent) {
      // kRejectPassword rejects every heartbeat. With a password set, a plain heartbeat or a wrong
      // digest is also rejected. The digest is recomputed for each heartbeat, so a later
      // set_password takes effect at once.
      bool reject = mode_ == HeartbeatMode::kRejectPassword;
      if (check_password_) {
        const std::vector<uint8_t> want = password_digest(password_);
        reject = reject || type != kEvtpHeartbeatPasswd ||
                 memcmp(want.data(), message.header.au8Digest, 16) != 0;
      }
      CameraMessageHeader h{};
      h.u32Size = 32;
      if (reject) {
        h.u32Type = kEvtpHeartbeatPasswdAnswer;
        h.u32Result = kEvtpPasswordRejected;
      } else {
        // A plain heartbeat gets the plain answer and a password heartbeat the password answer,
        // both with result 0.
        h.u32Type = type == kEvtpHeartbeat ? kEvtpHeartbeatAnswer : kEvtpHeartbeatPasswdAnswer;
      }
      answer = header_bytes(h);
    }
  }
  // Answered before it is recorded: once a test has seen a heartbeat, the
  // answer is on the wire ahead of whatever the test sends next, and cannot
  // fall inside a message the test is sending in parts.
  if (!answer.empty()) send_to(client, answer);
  // Every message is logged, heartbeats included, in the order it was read.
  received_.add(std::move(message));
  return true;
}

}  // namespace camsim
