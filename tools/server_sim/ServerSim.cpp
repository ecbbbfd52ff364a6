#include "ServerSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace srvsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSignInit = 0x10;
constexpr uint8_t kSignIn = 0x11;
constexpr uint8_t kHeartBeat = 0x13;

// Each scripted result is used once, front first; an empty queue answers 1. For example {19, 1}
// gives 19, then 1, then 1 from then on.
uint16_t TakeResult(std::deque<uint16_t> &queue) {
  if (queue.empty()) return 1;
  const uint16_t r = queue.front();
  queue.pop_front();
  return r;
}

}  // namespace

// key_ is built from options_ before decoder_ and sentDecoder_ use it, because members are
// initialised in their declaration order.
ServerSim::ServerSim(Options options)
    : options_(std::move(options)), key_(KeyFromText(options_.deviceKey)), decoder_(key_), sentDecoder_(key_) {}

ServerSim::~ServerSim() { stop(); }

bool ServerSim::start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // A restarted stand-in comes back on the port it had (a server that went
  // away and returns).
  addr.sin_port = htons(port_ != 0 ? port_ : options_.port);
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) {
    // The listener is reset to -1 so a later stop() does not close it again.
    close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // stop() writes to this pipe, and its read end wakes run()'s poll at once instead of after the
  // timeout.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void ServerSim::stop() {
  // Only the first stop after a start signals and joins the thread. The join happens before mutex_
  // is taken, since run() takes mutex_ itself. Later calls find every descriptor at -1.
  if (running_.exchange(false)) {
    const char c = 1;
    (void)!write(stop_pipe_[1], &c, 1);
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ >= 0) close(client_);
  client_ = -1;
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  for (int &fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void ServerSim::script(const std::function<void(Script &)> &change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(script_);
}

std::vector<Received> ServerSim::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<Received> ServerSim::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<Received> ServerSim::frames(uint8_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Received> out;
  for (const Received &r : received_) {
    if (r.frame.command() == command) out.push_back(r);
  }
  return out;
}

std::vector<Dropped> ServerSim::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool ServerSim::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_ >= 0;
}

// The predicate recounts matching frames on each wake. It returns false when ms pass with fewer
// than count.
bool ServerSim::wait_frames(uint8_t command, size_t count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    size_t n = 0;
    for (const Received &r : received_) n += r.frame.command() == command ? 1 : 0;
    return n >= count;
  });
}

bool ServerSim::wait_connections(int count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return connections_.load() >= count; });
}

bool ServerSim::wait_disconnected(int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return client_ < 0; });
}

Nonce ServerSim::current_nonce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nonce_;
}

// The caller holds mutex_. This returns false without a client or on a failed send. It loops over
// partial sends, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool ServerSim::send_locked(std::span<const uint8_t> bytes) {
  if (client_ < 0) return false;
  // The time it went out is taken before the send: once the bytes are
  // written the lane may act on them (open the barrier) before this thread
  // runs again, and what the frame caused must not seem to come first.
  const auto at = Clock::now();
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // Read back with the stand-in's own decoder: every way of sending (a
  // reply, a server command, a held or delayed reply, injected bytes) is
  // kept the same way, at the time it went out.
  for (Decoded &d : sentDecoder_.Feed(bytes)) {
    // Sent frames are tagged with the current connection number, like received ones.
    if (d.frame) sent_.push_back({std::move(*d.frame), at, connections_.load(), false});
  }
  return true;
}

bool ServerSim::inject(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_locked(bytes);
}

bool ServerSim::send_frame(Frame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An all-zero session or nonce counts as unset.
  if (frame.session == std::array<uint8_t, 4>{}) frame.session = script_.sessionId;
  if (frame.nonce == Nonce{}) frame.nonce = nonce_;
  return send_locked(Encode(frame, key_));
}

void ServerSim::close_client() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ >= 0) {
    shutdown(client_, SHUT_RDWR);
    close(client_);
    client_ = -1;
  }
  // A fresh decoder keeps partial bytes of the closed connection from joining the next one's
  // stream. Delayed replies are dropped with it.
  decoder_ = StreamDecoder(key_);
  pending_.clear();
  changed_.notify_all();
}

uint32_t ServerSim::server_time(const Script &s) const {
  if (s.fixedTime) return *s.fixedTime;
  // 28800 seconds is eight hours: the device clock's UTC+8, moved by timeOffset.
  return static_cast<uint32_t>(time(nullptr) + 28800 + s.timeOffset);
}

// Builds the reply to one device request (mutex held).
void ServerSim::answer(const Frame &request) {
  // Precedence: further answerers, then withhold, then the command's responder, then
  // answer_request for everything except 0x10, 0x11 and 0x13.
  if (answer_further(request)) return;
  Script &s = script_;
  const uint8_t command = request.command();
  if (s.withhold.count(command) != 0) return;
  if (answer_by_responder(request)) return;
  if (command != kSignInit && command != kSignIn && command != kHeartBeat) {
    answer_request(request);
    return;
  }

  Frame reply;
  reply.link = 0;
  // The reply type echoes the request's with 0x30 set, for example 0x21 becomes 0x31.
  reply.type = static_cast<uint8_t>(request.type | 0x30);
  reply.serial = request.serial;
  reply.session = s.sessionId;
  reply.body.push_back(command);
  if (command == kSignInit) {
    if (s.nonce) {
      nonce_ = *s.nonce;
    } else {
      // Each fresh nonce is the incremented counter stored low byte first. The first one is
      // 0x01020305, sent as 05 03 02 01.
      ++nonce_counter_;
      for (int i = 0; i < 4; ++i) nonce_[i] = static_cast<uint8_t>(nonce_counter_ >> (8 * i));
    }
    // The sign-init reply is always coded 0x10. Its body is the command, the u16 result and the
    // four nonce bytes.
    reply.coding = 0x10;
    reply.nonce = nonce_;
    PutU16(reply.body, TakeResult(s.signInitResults));
    reply.body.insert(reply.body.end(), nonce_.begin(), nonce_.end());
  } else if (command == kSignIn) {
    // The sign-in reply goes plain whenever the last proof failed. Its body is the command,
    // result, session, u32 time, a zero byte and the running mode: 12 bytes.
    reply.coding = signInProofOk_ ? reply_coding(kSignIn) : 0x10;
    reply.nonce = nonce_;
    PutU16(reply.body, TakeResult(s.signInResults));
    reply.body.insert(reply.body.end(), s.sessionId.begin(), s.sessionId.end());
    PutU32(reply.body, server_time(s));
    reply.body.push_back(0);
    reply.body.push_back(s.runningMode);
  } else {
    reply.coding = reply_coding(kHeartBeat);
    reply.nonce = nonce_;
    if (s.heartBeatSerial) reply.serial = *s.heartBeatSerial;
    PutU16(reply.body, TakeResult(s.heartBeatResults));
    PutU32(reply.body, server_time(s));
    reply.body.push_back(s.refreshFlags);
    reply.body.push_back(s.runningMode);
    PutU16(reply.body, s.tempFreeCount);
    PutU16(reply.body, s.totalFreeCount);
  }
  // For example, shortReply 3 keeps only the command byte and the result.
  if (s.shortReply && reply.body.size() > *s.shortReply) reply.body.resize(*s.shortReply);
  Bytes bytes = Encode(reply, key_);
  if (s.replyDelay.count() > 0) {
    // A delayed reply waits with its due time; run() sends it once the time has passed.
    pending_.emplace_back(Clock::now() + s.replyDelay, std::move(bytes));
  } else {
    send_locked(bytes);
  }
}

void ServerSim::on_frame(std::function<void(uint8_t command)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_frame_ = std::move(hook);
}

void ServerSim::on_bytes(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Decoded &d : decoder_.Feed(bytes)) {
    if (!d.frame) {
      dropped_.push_back({d.error, d.raw});
      continue;
    }
    Received r{*d.frame, Clock::now(), connections_.load(), false};
    // The proof is made from body bytes 1 to 20 with the current nonce and key, and is compared
    // with the bytes from 21 on. A sign-in shorter than 45 bytes keeps proofOk false.
    if (r.frame.command() == kSignIn && r.frame.body.size() >= 45) {
      const Bytes proof = SignInProof(std::span<const uint8_t>(r.frame.body).subspan(1, 20), nonce_, key_);
      r.proofOk = std::equal(proof.begin(), proof.end(), r.frame.body.begin() + 21);
    }
    received_.push_back(r);
    if (on_frame_) on_frame_(r.frame.command());
    // A refused proof gets no session: the stand-in answers 19 (sign in again).
    if (r.frame.command() == kSignIn) {
      signInProofOk_ = r.proofOk;
      // Pushing 19 to the front makes the reply built just below carry 19 ahead of any scripted
      // results.
      if (!r.proofOk) script_.signInResults.push_front(19);
    }
    if (r.frame.des() && script_.reflect.count(r.frame.command()) != 0) {
      // Raw byte 9 is taken as the frame type and gets 0x30 set. The body is sent back unchanged
      // and no answer is built.
      send_locked(Reframe(d.raw, static_cast<uint8_t>(d.raw[9] | 0x30), WireBody(d.raw)));
      continue;
    }
    answer(r.frame);
  }
  changed_.notify_all();
}

void ServerSim::run() {
  uint8_t buffer[4096];
  while (running_) {
    int client;
    int timeout = 50;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = client_;
      const auto now = Clock::now();
      // Due delayed replies go out first. While any wait, the poll timeout drops from 50 ms to 5
      // ms so they leave close to their time.
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->first <= now) {
          send_locked(it->second);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      if (!pending_.empty()) timeout = 5;
    }
    // client is a snapshot taken under the lock; with no client only the pipe and listener are
    // polled.
    pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
    const int n = poll(fds, client >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        // Answers and commands go out at once (see TcpService.cpp).
        const int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        // A new connection replaces the old one: both decoders restart, delayed replies are
        // dropped, and the count makes Received::connection 1, 2, and so on.
        if (client_ >= 0) close(client_);
        client_ = accepted;
        decoder_ = StreamDecoder(key_);
        sentDecoder_ = StreamDecoder(key_);
        pending_.clear();
        connections_.fetch_add(1);
        changed_.notify_all();
      }
      continue;
    }
    if (client >= 0 && fds[2].revents != 0) {
      const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        on_bytes(std::span<const uint8_t>(buffer, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor is closed only if it is still the polled one, since close_client or an
        // accept may have replaced it meanwhile.
        if (client_ == client) {
          close(client_);
          client_ = -1;
          changed_.notify_all();
        }
      }
    }
  }
}

}  // namespace srvsim
