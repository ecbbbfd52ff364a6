#include "evtp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "JuxByteOrder.h"
#include "buffer_source.h"
#include "Md5.h"
#include "evtp_texts.h"
#include "socket.h"

namespace {

using jux::camera::socket_connect2_cancel;
using jux::camera::socket_recv_cancel;
using jux::camera::socket_recv_now;
using jux::camera::socket_send_cancel;
using jux::camera::wait_ready;
using namespace jux::camera::evtp_text;

// The event channel's header fields are little-endian.
constexpr auto get_u32 = jux::bytes::GetU32Le;
constexpr auto put_u32 = jux::bytes::PutU32Le;

constexpr int kReadMs = 3000;
constexpr int kPieceMs = 1000;
constexpr int kMaxIdlePieces = 10;
constexpr int kPurgePauseMs = 30;
constexpr int kPurgeMaxPauses = 500;
// A purge ends after this long even while bytes keep coming without any
// mark or header in them.
constexpr int64_t kPurgeMaxMs = static_cast<int64_t>(kPurgePauseMs) * kPurgeMaxPauses;
constexpr int kMaxUnanswered = 3;
// Pause before the next connect after one that failed or that ended before
// the camera answered a heartbeat.
constexpr int kReconnectPauseMs = 1000;
// Bytes a purge leaves unconsumed at the end of what it peeked: a mark or
// header may have arrived only in part.
constexpr int kPurgeKeep = 7;

// Event types the camera sends in plain form; a purge takes a header of one
// of them with a possible size as the start of the next message.
bool known_event_type(uint32_t type) {
  switch (type) {
    case kEvtpPlateResult:
    case kEvtpStateEvent:
    case kEvtpIoEvent:
    case kEvtpRs232Data:
    case kEvtpRs485Data:
      return true;
    default:
      return false;
  }
}

// Where the receive logic gets its bytes: the socket, or a buffer for the
// fuzz target and tests. Results follow socket_recv.
class Source {
 public:
  virtual ~Source() = default;
  // socket_recv: count (short on time-out), -1 error, -2 closed.
  virtual int recv(uint8_t *buffer, int n, int ms) = 0;
  // One receive without waiting: count, 0 nothing there, negative closed/error.
  virtual int recv_now(uint8_t *buffer, int n) = 0;
  // Peek without waiting or consuming: count, 0 nothing there yet, -1 failure or close.
  virtual int peek(uint8_t *buffer, int n) = 0;
  // Sleeps ms unless stopping; false when stopping.
  virtual bool pause(int ms) = 0;
  virtual bool stopping() const = 0;
  // A monotonic clock in milliseconds.
  virtual int64_t now_ms() const = 0;
};

// What one pass of the receive loop asks of its owner.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void log(const char *text) = 0;
  virtual void log_password_rejected() = 0;
  virtual void deliver(uint32_t type, const uint8_t *data, uint32_t length) = 0;
  // Takes the heartbeat-due flag: true when a heartbeat is to go out now.
  virtual bool heartbeat_due() = 0;
  virtual void send_heartbeat() = 0;
};

// The receive state of one connection: reassembly offset, sequence,
// resynchronisation flag and the unanswered-heartbeat count. The 2 MiB
// buffer belongs to the owner.
class Receiver {
 public:
  enum Result { kNext, kDisconnect };

  Receiver(uint8_t *buffer, Source &source, Sink &sink)
      : buffer_(buffer), source_(source), sink_(sink) {}

  void reset() {
    last_sequence_ = 0;
    resync_ = false;
    offset_ = 0;
    reassembling_ = false;
    unanswered_ = 0;
    answered_ = false;
  }
  // True once the camera has accepted a heartbeat on this connection.
  bool answered() const { return answered_; }

  // Sends the heartbeat when one is due; false when too many went
  // unanswered and the link is to be dropped.
  bool keepalive() {
    if (!sink_.heartbeat_due()) return true;
    sink_.send_heartbeat();
    if (++unanswered_ > kMaxUnanswered) {
      sink_.log(kTextHeartbeatLost);
      return false;
    }
    return true;
  }

  Result pass() {
    if (!keepalive()) return kDisconnect;
    uint8_t lead[2];
    const int got = source_.recv(lead, 2, kReadMs);
    if (got < 0) {
      sink_.log(kTextLeadFailed);
      return kDisconnect;
    }
    if (got == 0) return kNext;
    // Half a lead is a slow camera, not a broken stream: wait for the rest.
    if (got == 1 && !finish(lead, 1, 2, kTextLeadFailed)) return kDisconnect;
    if (lead[0] == '~' && lead[1] == 'Z') return framed();
    return plain(lead);
  }

 private:
  // The buffer is about to be used for something other than the framed
  // event being reassembled: that event is lost. Only a new first fragment
  // can start again (see framed()).
  void clobber_buffer() { reassembling_ = false; }

  // Reads the rest of a part already begun (have of n bytes), each wait
  // kPieceMs; more than kMaxIdlePieces waits in a row without a byte give
  // up, as for a plain payload. False when the link is to be dropped (the
  // reason is logged).
  bool finish(uint8_t *dst, uint32_t have, uint32_t n, const char *error_text) {
    int idle = 0;
    while (have < n && !source_.stopping()) {
      const int r = source_.recv(dst + have, static_cast<int>(n - have), kPieceMs);
      if (r < 0) {
        sink_.log(error_text);
        return false;
      }
      if (r == 0) {
        if (++idle > kMaxIdlePieces) break;
        continue;
      }
      idle = 0;
      have += static_cast<uint32_t>(r);
    }
    if (have < n) {
      sink_.log(kTextPayloadIncomplete);
      return false;
    }
    return true;
  }

  Result framed() {
    uint8_t raw[32];
    const int got = source_.recv(raw, 32, kReadMs);
    if (got < 0) {
      sink_.log(kTextFramedHeaderFailed);
      return kDisconnect;
    }
    // The marks are consumed: the header belongs to them even when it comes
    // slowly.
    if (got < 32 && !finish(raw, static_cast<uint32_t>(got), 32, kTextFramedHeaderFailed)) {
      return kDisconnect;
    }
    const CameraMessageHeader header = camera_header_decode(raw);
    if (header.u32Type > kEvtpMaxType || header.u32Size > kEvtpFramedMaxSize ||
        header.u32Size < 32) {
      const bool up = purge();
      sink_.log(kTextFramedLimits);
      return up ? kNext : kDisconnect;
    }
    const uint32_t sequence = camera_header_sequence(header);
    if (last_sequence_ != 0 && sequence != last_sequence_ + 1) resync_ = true;
    last_sequence_ = sequence;

    const bool first = (header.u32Result & kEvtpFirstFragment) != 0;
    if (resync_) {
      if (!first) {
        sink_.log(kTextNotFirst);
        return purge() ? kNext : kDisconnect;
      }
      resync_ = false;
    }
    const uint32_t need = header.u32Size - 30;  // fragment and "Z~"
    if (!first && !reassembling_) {
      // A later fragment with no event under way (its front was lost, or
      // the buffer has since held other bytes): nothing of the buffer may
      // be handed out as the front of this event. Only this message is
      // dropped; its end marks say whether the stream is still in step.
      return skip_fragment(header.u32Size);
    }
    if (first) offset_ = 0;

    if (static_cast<uint64_t>(offset_) + need > kEvtpBufferSize) {
      clobber_buffer();
      source_.recv(buffer_, static_cast<int>(need), kReadMs);
      resync_ = true;
      reassembling_ = false;
      return kNext;
    }
    const int body = source_.recv(buffer_ + offset_, static_cast<int>(need), kReadMs);
    if (body < 0) {
      sink_.log(kTextFragmentFailed);
      return kDisconnect;
    }
    if (static_cast<uint32_t>(body) < need) {
      // Timed out inside the fragment: its tail is not there to check.
      reassembling_ = false;
      resync_ = true;
      return purge() ? kNext : kDisconnect;
    }
    const uint32_t tail = offset_ + header.u32Size - 32;
    if (buffer_[tail] != 'Z' || buffer_[tail + 1] != '~') {
      sink_.log(kTextBadTail);
      reassembling_ = false;
      resync_ = true;
      return purge() ? kNext : kDisconnect;
    }
    offset_ = tail;
    if ((header.u32Result & kEvtpLastFragment) != 0) {
      reassembling_ = false;
      sink_.deliver(header.u32Type, buffer_, offset_);
    } else {
      reassembling_ = true;
    }
    return kNext;
  }

  // Reads and drops one framed message of size bytes (header counted)
  // whose header has been read; nothing is under reassembly.
  Result skip_fragment(uint32_t size) {
    const uint32_t need = size - 30;  // at most 1470
    const int body = source_.recv(buffer_, static_cast<int>(need), kReadMs);
    if (body < 0) {
      sink_.log(kTextFragmentFailed);
      return kDisconnect;
    }
    if (static_cast<uint32_t>(body) < need) {
      resync_ = true;
      return purge() ? kNext : kDisconnect;
    }
    if (buffer_[size - 32] != 'Z' || buffer_[size - 31] != '~') {
      sink_.log(kTextBadTail);
      resync_ = true;
      return purge() ? kNext : kDisconnect;
    }
    sink_.log(kTextNotFirst);
    return kNext;
  }

  Result plain(const uint8_t lead[2]) {
    uint8_t raw[32];
    raw[0] = lead[0];
    raw[1] = lead[1];
    const int got = source_.recv(raw + 2, 30, kReadMs);
    if (got < 0) {
      sink_.log(kTextPlainHeaderFailed);
      return kDisconnect;
    }
    if (got < 30 &&
        !finish(raw + 2, static_cast<uint32_t>(got), 30, kTextPlainHeaderFailed)) {
      return kDisconnect;
    }
    const CameraMessageHeader header = camera_header_decode(raw);
    if (header.u32Type > kEvtpMaxType || header.u32Size > kEvtpPlainMaxSize ||
        header.u32Size < 32) {
      drain();
      return kNext;
    }
    if (header.u32Size == 32 && (header.u32Type == kEvtpHeartbeatAnswer ||
                                 header.u32Type == kEvtpHeartbeatPasswdAnswer)) {
      if (header.u32Type == kEvtpHeartbeatPasswdAnswer &&
          header.u32Result == kEvtpPasswordRejected) {
        sink_.log_password_rejected();
        return kDisconnect;
      }
      unanswered_ = 0;
      answered_ = true;
      return kNext;
    }
    const uint32_t need = header.u32Size - 32;
    clobber_buffer();
    uint32_t have = 0;
    int idle = 0;
    while (have < need && !source_.stopping()) {
      const int r = source_.recv(buffer_ + have, static_cast<int>(need - have), kPieceMs);
      if (r < 0) {
        sink_.log(kTextPayloadFailed);
        break;
      }
      if (r == 0) {
        if (++idle > kMaxIdlePieces) break;
        continue;
      }
      idle = 0;
      have += static_cast<uint32_t>(r);
    }
    if (have < need) {
      sink_.log(kTextPayloadIncomplete);
      return kDisconnect;
    }
    sink_.deliver(header.u32Type, buffer_, need);
    return kNext;
  }

  // Drops whatever is already buffered behind a plain header over its limits.
  void drain() {
    clobber_buffer();
    while (!source_.stopping()) {
      if (source_.recv_now(buffer_, static_cast<int>(kEvtpBufferSize)) <= 0) break;
    }
  }

  // Where a message may start at p of count peeked bytes: "~Z", a plain
  // heartbeat answer, or a plain header of a known event type with a
  // possible size.
  bool message_start(int p, int count) const {
    if (p + 1 < count && buffer_[p] == '~' && buffer_[p + 1] == 'Z') return true;
    if (p + 8 > count) return false;
    const uint32_t size = get_u32(buffer_ + p);
    const uint32_t type = get_u32(buffer_ + p + 4);
    if (size == 32 && (type == kEvtpHeartbeatAnswer || type == kEvtpHeartbeatPasswdAnswer)) {
      return true;
    }
    return known_event_type(type) && size >= 32 && size <= kEvtpPlainMaxSize;
  }

  // Skips bytes up to the next place where a message may start. Ends after
  // kPurgeMaxPauses idle pauses in a row or kPurgeMaxMs in all; heartbeats
  // keep going out meanwhile. False when the link is to be dropped.
  bool purge() {
    clobber_buffer();
    const int64_t start = source_.now_ms();
    int pauses = 0;
    int kept = 0;  // bytes left unconsumed by the last round
    while (!source_.stopping()) {
      if (!keepalive()) return false;
      if (source_.now_ms() - start >= kPurgeMaxMs) return true;
      const int count = source_.peek(buffer_, static_cast<int>(kEvtpBufferSize));
      if (count < 0) return true;
      if (count <= kept) {
        // Nothing new since the last look.
        if (++pauses > kPurgeMaxPauses) return true;
        if (!source_.pause(kPurgePauseMs)) return true;
        continue;
      }
      pauses = 0;
      int p = 0;
      while (p < count && !message_start(p, count)) ++p;
      if (p < count) {
        if (p > 0) source_.recv_now(buffer_, p);
        return true;
      }
      // No start found: drop all but the last few bytes, which may begin
      // one that has not fully arrived.
      const int drop = std::max(0, count - kPurgeKeep);
      if (drop > 0) source_.recv_now(buffer_, drop);
      kept = count - drop;
    }
    return true;
  }

  uint8_t *buffer_;
  Source &source_;
  Sink &sink_;
  uint32_t last_sequence_ = 0;
  bool resync_ = false;
  uint32_t offset_ = 0;
  bool reassembling_ = false;
  int unanswered_ = 0;
  bool answered_ = false;
};

// --- the buffer source of evtp_parse_buffer --------------------------------

// Memory has no waits and no stop: a pause ends at once, the clock stands.
class BufferSource final : public jux::camera::BufferSource<Source> {
 public:
  using jux::camera::BufferSource<Source>::BufferSource;
  bool pause(int) override { return true; }
  bool stopping() const override { return false; }
  int64_t now_ms() const override { return 0; }
};

class CallbackSink final : public Sink {
 public:
  CallbackSink(EvtpSink sink, void *user) : sink_(sink), user_(user) {}
  void log(const char *) override {}
  void log_password_rejected() override {}
  bool heartbeat_due() override { return false; }
  void send_heartbeat() override {}
  void deliver(uint32_t type, const uint8_t *data, uint32_t length) override {
    ++delivered;
    if (sink_ != nullptr) sink_(user_, type, data, static_cast<int>(length));
  }
  int delivered = 0;

 private:
  EvtpSink sink_;
  void *user_;
};

// --- queued events ----------------------------------------------------------

// One heap block: the node followed by the event's bytes.
struct EventQueueNode {
  uint32_t type;
  uint32_t length;
  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct NodeFree {
  void operator()(EventQueueNode *node) const { std::free(node); }
};
using NodePtr = std::unique_ptr<EventQueueNode, NodeFree>;

NodePtr make_node(uint32_t type, const uint8_t *data, uint32_t length) {
  void *block = std::malloc(sizeof(EventQueueNode) + length);
  if (block == nullptr) return nullptr;
  NodePtr node(new (block) EventQueueNode{type, length});
  if (length > 0) memcpy(node->data(), data, length);
  return node;
}

// Becomes readable once the channel stops; every wait of the channel
// watches it.
using StopEvent = jux::net::WakeEvent;

}  // namespace

struct EventChannel {
  std::thread callback_thread;
  std::thread receive_thread;
  std::thread timer_thread;
  std::atomic<int> stop{0};
  char address[32]{};
  unsigned short port = 0;
  EvtpSink sink = nullptr;
  void *user = nullptr;
  uint8_t password_flag = 0;
  char password[131]{};
  std::atomic<int> socket{-1};
  std::atomic<int> heartbeat_due{0};
  std::unique_ptr<uint8_t[]> buffer;  // 2 MiB, where every payload is assembled
  std::deque<NodePtr> queue;
  size_t queued_bytes = 0;  // of the nodes in queue, node headers counted
  std::mutex queue_mutex;
  std::condition_variable queue_cv;  // wakes the callback thread
  std::mutex timer_mutex;
  std::condition_variable timer_cv;  // cuts the timer's sleep short on stop
  LogHandle *log = nullptr;          // not owned
  StopEvent stop_event;

  bool stopping() const { return stop.load(std::memory_order_acquire) != 0; }
  void log_text(const char *text) { Logf(log, "%s:%s %s", kLogSource, address, text); }
};

namespace {

class SocketSource final : public Source {
 public:
  explicit SocketSource(EventChannel &channel) : ch_(channel) {}
  int recv(uint8_t *buffer, int n, int ms) override {
    return socket_recv_cancel(ch_.socket.load(), buffer, n, ms, ch_.stop_event.fd());
  }
  int recv_now(uint8_t *buffer, int n) override {
    return socket_recv_now(ch_.socket.load(), buffer, n, 0);
  }
  int peek(uint8_t *buffer, int n) override {
    const int r = socket_recv_now(ch_.socket.load(), buffer, n, MSG_PEEK);
    return r < 0 ? -1 : r;
  }
  bool pause(int ms) override {
    // The stop descriptor is the only one watched: ready means stopping.
    return wait_ready(ch_.stop_event.fd(), POLLIN, ms, -1) == 0;
  }
  bool stopping() const override { return ch_.stopping(); }
  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  EventChannel &ch_;
};

size_t node_bytes(const EventQueueNode &node) { return sizeof node + node.length; }

class ChannelSink final : public Sink {
 public:
  ChannelSink(EventChannel &channel, const uint8_t *heartbeat, size_t heartbeat_size)
      : ch_(channel), heartbeat_(heartbeat), heartbeat_size_(heartbeat_size) {}
  void log(const char *text) override { ch_.log_text(text); }
  bool heartbeat_due() override { return ch_.heartbeat_due.exchange(0) != 0; }
  void send_heartbeat() override {
    // The result is not looked at: an unanswered heartbeat is counted.
    socket_send_cancel(ch_.socket.load(), heartbeat_, static_cast<int>(heartbeat_size_), 1000,
                       ch_.stop_event.fd());
  }
  void log_password_rejected() override {
    Logf(ch_.log, "%s %s", ch_.address, kTextPasswordRejected);
  }
  void deliver(uint32_t type, const uint8_t *data, uint32_t length) override {
    NodePtr node = make_node(type, data, length);
    if (!node) return;  // no memory: the event is dropped
    ch_.log_text(kTextReceived);
    int dropped = 0;
    {
      std::deque<NodePtr> oldest;  // freed outside the lock
      std::lock_guard<std::mutex> lock(ch_.queue_mutex);
      // A callback slower than the camera must not let the queue take all
      // memory: past the cap the oldest events make room.
      const size_t bytes = node_bytes(*node);
      while (!ch_.queue.empty() && ch_.queued_bytes + bytes > kEvtpQueueMaxBytes) {
        ch_.queued_bytes -= node_bytes(*ch_.queue.front());
        oldest.push_back(std::move(ch_.queue.front()));
        ch_.queue.pop_front();
        ++dropped;
      }
      ch_.queued_bytes += bytes;
      ch_.queue.push_back(std::move(node));
    }
    ch_.queue_cv.notify_one();
    for (int i = 0; i < dropped; ++i) ch_.log_text(kTextQueueFull);
  }

 private:
  EventChannel &ch_;
  const uint8_t *heartbeat_;
  size_t heartbeat_size_;
};

void build_heartbeat(uint8_t out[32 + kEvtpHeartbeatBodySize], const uint8_t *digest) {
  memset(out, 0, 32 + kEvtpHeartbeatBodySize);
  CameraMessageHeader header{};
  header.u32Size = 32;
  header.u32Type = digest != nullptr ? kEvtpHeartbeatPasswd : kEvtpHeartbeat;
  header.u32Param = 1;
  if (digest != nullptr) memcpy(header.au8Digest, digest, 16);
  camera_header_encode(header, out);
  put_u32(out + 32, static_cast<uint32_t>(kEvtpHeartbeatBodySize));
  out[32 + 4] = 3;
}

void disconnect(EventChannel &ch) {
  std::deque<NodePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(ch.queue_mutex);
    dropped.swap(ch.queue);
    ch.queued_bytes = 0;
  }
  dropped.clear();  // events not yet dispatched are lost
  const int s = ch.socket.exchange(-1);
  if (s >= 0) close(s);
  if (!ch.stopping() && ch.sink != nullptr) ch.sink(ch.user, 0, nullptr, 0);
}

void evtp_proc(EventChannel *channel) {
  EventChannel &ch = *channel;
  uint8_t digest[16];
  const uint8_t *digest_ptr = nullptr;
  if (ch.password_flag != 0) {
    MD5Context md5;
    MD5Init(&md5);
    MD5Update(&md5, reinterpret_cast<const unsigned char *>(ch.password),
              static_cast<unsigned int>(strlen(ch.password)));
    MD5Final(&md5);
    memcpy(digest, md5.digest, sizeof digest);
    digest_ptr = digest;
  }
  uint8_t heartbeat[32 + kEvtpHeartbeatBodySize];
  build_heartbeat(heartbeat, digest_ptr);

  SocketSource source(ch);
  ChannelSink sink(ch, heartbeat, sizeof heartbeat);
  Receiver receiver(ch.buffer.get(), source, sink);
  const uint32_t address = inet_addr(ch.address);

  while (!ch.stopping()) {
    const int s = socket_connect2_cancel(address, ch.port, 1000, ch.stop_event.fd());
    if (s < 0) {
      // A refused connect returns at once: without a pause the thread
      // would spin a core until the camera's service is up.
      source.pause(kReconnectPauseMs);
      continue;
    }
    ch.socket.store(s);
    receiver.reset();
    ch.heartbeat_due.store(1);
    if (ch.sink != nullptr) ch.sink(ch.user, 0, nullptr, 1);

    while (!ch.stopping()) {
      if (receiver.pass() == Receiver::kDisconnect) break;
    }
    disconnect(ch);
    // A service that accepts and closes at once would otherwise have us
    // reconnect (and raise online and offline) thousands of times a second.
    if (!receiver.answered()) source.pause(kReconnectPauseMs);
  }
}

void callback_proc(EventChannel *channel) {
  EventChannel &ch = *channel;
  while (!ch.stopping()) {
    NodePtr node;
    {
      // Blocks until an event is queued or the channel stops: an idle
      // channel costs no wake-ups (deliver and the stop both notify under
      // the lock's ordering).
      std::unique_lock<std::mutex> lock(ch.queue_mutex);
      ch.queue_cv.wait(lock, [&] { return ch.stopping() || !ch.queue.empty(); });
      if (ch.queue.empty()) continue;
      node = std::move(ch.queue.front());
      ch.queue.pop_front();
      ch.queued_bytes -= node_bytes(*node);
    }
    if (ch.sink != nullptr) {
      ch.log_text(kTextCallback);
      ch.sink(ch.user, node->type, node->data(), static_cast<int>(node->length));
    }
  }
}

void TimerProc(EventChannel *channel) {
  EventChannel &ch = *channel;
  std::unique_lock<std::mutex> lock(ch.timer_mutex);
  while (!ch.stopping()) {
    ch.heartbeat_due.store(1);
    ch.timer_cv.wait_for(lock, std::chrono::seconds(1), [&] { return ch.stopping(); });
  }
}

}  // namespace

CameraMessageHeader camera_header_decode(const uint8_t *bytes) {
  CameraMessageHeader h{};
  h.u32Size = get_u32(bytes);
  h.u32Type = get_u32(bytes + 4);
  h.u32Result = get_u32(bytes + 8);
  h.u32Param = get_u32(bytes + 12);
  memcpy(h.au8Digest, bytes + 16, 16);
  return h;
}

void camera_header_encode(const CameraMessageHeader &header, uint8_t *bytes) {
  put_u32(bytes, header.u32Size);
  put_u32(bytes + 4, header.u32Type);
  put_u32(bytes + 8, header.u32Result);
  put_u32(bytes + 12, header.u32Param);
  memcpy(bytes + 16, header.au8Digest, 16);
}

uint32_t camera_header_sequence(const CameraMessageHeader &header) {
  return get_u32(header.au8Digest + 8);
}

void camera_header_set_sequence(CameraMessageHeader &header, uint32_t sequence) {
  put_u32(header.au8Digest + 8, sequence);
}

EventChannel *evtp_start_passwd(const char *address, unsigned short port, LogHandle *log,
                                const char *password, EvtpSink sink, void *user) {
  std::unique_ptr<EventChannel> ch(new (std::nothrow) EventChannel);
  if (!ch) return nullptr;
  ch->buffer.reset(new (std::nothrow) uint8_t[kEvtpBufferSize]);
  if (!ch->buffer || !ch->stop_event.ok()) return nullptr;
  if (address != nullptr) memcpy(ch->address, address, strnlen(address, sizeof ch->address - 1));
  ch->port = port;
  ch->sink = sink;
  ch->user = user;
  ch->log = log;
  if (password != nullptr) {
    ch->password_flag = 1;
    memcpy(ch->password, password, strnlen(password, sizeof ch->password - 1));
  }
  try {
    ch->callback_thread = std::thread(callback_proc, ch.get());
    ch->receive_thread = std::thread(evtp_proc, ch.get());
    ch->timer_thread = std::thread(TimerProc, ch.get());
  } catch (const std::system_error &) {
    evtp_stop(ch.release());
    return nullptr;
  }
  return ch.release();
}

EventChannel *evtp_start(const char *address, unsigned short port, LogHandle *log,
                         EvtpSink sink, void *user) {
  return evtp_start_passwd(address, port, log, nullptr, sink, user);
}

void evtp_stop(EventChannel *channel) {
  if (channel == nullptr) return;
  std::unique_ptr<EventChannel> ch(channel);
  ch->stop.store(1, std::memory_order_release);
  ch->stop_event.raise();
  {
    // Taking the locks orders the flag before the waits' predicate checks.
    std::lock_guard<std::mutex> lock(ch->timer_mutex);
  }
  ch->timer_cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(ch->queue_mutex);
  }
  ch->queue_cv.notify_all();
  if (ch->receive_thread.joinable()) ch->receive_thread.join();
  if (ch->callback_thread.joinable()) ch->callback_thread.join();
  if (ch->timer_thread.joinable()) ch->timer_thread.join();
  const int s = ch->socket.exchange(-1);
  if (s >= 0) close(s);
}

int evtp_get_status(EventChannel *channel) {
  return (channel != nullptr && channel->socket.load() != -1) ? 1 : 0;
}

int evtp_parse_buffer(const uint8_t *data, size_t size, EvtpSink sink, void *user) {
  static thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kEvtpBufferSize]);
  BufferSource source(data, size);
  CallbackSink callback(sink, user);
  Receiver receiver(buffer.get(), source, callback);
  receiver.reset();
  while (!source.exhausted()) {
    if (receiver.pass() == Receiver::kDisconnect) break;
  }
  return callback.delivered;
}
