#include "rtsp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "evtp.h"
#include "rtsp_rtp.h"
#include "socket.h"

namespace {

using jux::camera::socket_connect2_cancel;
using jux::camera::socket_recv_cancel;
using jux::camera::socket_recv_now;
using jux::camera::socket_send_cancel;
using jux::camera::wait_ready;
using Clock = std::chrono::steady_clock;

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 1000;
constexpr int kSendMs = 1000;
constexpr int kKeepAliveStepMs = 30;
constexpr int kKeepAliveEvery = 100;  // steps: about every 3 s
// A stream is given up after this long without a whole media packet,
// whatever else arrives meanwhile: four receive waits of the transport.
constexpr int kSilentWaits = 4;
constexpr int kInterleavedSilenceMs = kSilentWaits * kRtspInterleavedReadMs;
constexpr int kMaxSetupFailures = 2;  // one more unanswered SETUP switches the transport
constexpr int kRetryPauseMs = 3000;
constexpr int kUdpWaitMs = 1000;
constexpr int kUdpSilenceMs = kSilentWaits * kUdpWaitMs;
constexpr int kSideWaitMs = 1000;
constexpr int kKeepAliveAnswer = 1024;
constexpr int kUdpReceiveBuffer = 67108864;
constexpr int kAnswerPollMs = 5;

using Event = jux::net::WakeEvent;

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct RtspClient {
  std::thread thread;  // control thread
  std::atomic<int> stop{0};
  char address[32]{};
  uint32_t camera = 0;  // network order: the only peer media may come from
  unsigned short port = 0;
  RtspFrameCallback callback = nullptr;
  void *user = nullptr;
  uint8_t transport = kRtspTransportInterleaved;
  uint8_t stream = kRtspStreamMain;
  int sock = -1;
  std::atomic<int> status{0};
  int cseq = 1;
  char session[kRtspSessionSize]{};
  std::unique_ptr<uint8_t[]> frame;  // where fragments are reassembled
  int udp = -1;
  unsigned short client_port = 0;
  // Whole media packets received, and whether the receive thread lost its
  // connection: the control thread watches both to end a dead session.
  std::atomic<uint32_t> media_packets{0};
  std::atomic<bool> receiver_lost{false};
  int side_listener = -1;
  std::unique_ptr<uint8_t[]> side;  // side-channel frames, apart from the frame buffer
  uint16_t track_id = 0;
  int setup_failures = 0;
  uint32_t local = 0;  // network order: the address the RTSP connection uses here
  std::thread receive_thread;
  std::thread side_thread;
  Event stop_event;  // rtsp_stop
  Event halt_event;  // the session ends: the receive and side-channel threads leave
  // Keeps the depacketiser's sequence and flags from one session to the next.
  std::unique_ptr<RtpDepacketiser> depacketiser;

  bool stopping() const { return stop.load(std::memory_order_acquire) != 0; }
  bool playing() const { return status.load(std::memory_order_acquire) == 1; }
  void notify(int length) {
    if (callback != nullptr) callback(user, 0, 0, nullptr, length);
  }
};

namespace {

class SocketSource final : public RtspByteSource {
 public:
  SocketSource(int sock, int cancel_fd) : sock_(sock), cancel_(cancel_fd) {}
  int recv(uint8_t *buffer, int n, int ms) override {
    return socket_recv_cancel(sock_, buffer, n, ms, cancel_);
  }
  int recv_now(uint8_t *buffer, int n) override { return socket_recv_now(sock_, buffer, n, 0); }
  int peek(uint8_t *buffer, int n) override {
    const int r = socket_recv_now(sock_, buffer, n, MSG_PEEK);
    return r < 0 ? -1 : r;
  }

 private:
  int sock_;
  int cancel_;
};

bool pause_unless_stopping(RtspClient &c, int ms) {
  return wait_ready(c.stop_event.fd(), POLLIN, ms, -1) == 0;
}

void receive_interleaved(RtspClient &c) {
  SocketSource source(c.sock, c.halt_event.fd());
  InterleavedReceiver receiver(source, *c.depacketiser, c.media_packets);
  while (c.playing()) {
    if (receiver.pass() == InterleavedReceiver::kLost) {
      // The connection is gone: no data will come, let the control thread
      // start again instead of spinning on the closed socket.
      c.receiver_lost.store(true);
      break;
    }
  }
}

// One datagram from the camera within the wait; datagrams from any other
// host are dropped (they could inject pictures). 0: none. The datagram's
// full length is returned: more than kRtspMaxPacket means that only the
// first kRtspMaxPacket bytes are in the buffer.
int receive_datagram(RtspClient &c, uint8_t *buffer) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kUdpWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return 0;
    if (wait_ready(c.udp, POLLIN, static_cast<int>(left.count()), c.halt_event.fd()) != 1) {
      return 0;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(c.udp, buffer, kRtspMaxPacket, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return 0;
    }
    if (len >= sizeof from && from.sin_family == AF_INET && from.sin_addr.s_addr == c.camera) {
      return static_cast<int>(n);
    }
  }
}

void receive_udp(RtspClient &c) {
  std::unique_ptr<uint8_t[]> datagram(new (std::nothrow) uint8_t[kRtspMaxPacket]);
  if (!datagram) return;
  while (c.playing()) {
    const int n = receive_datagram(c, datagram.get());
    if (n > kRtspMaxPacket) {
      // Cut to the buffer: handing on the rest of its unit would give the
      // decoder a picture with a hole.
      c.depacketiser->lost(datagram.get(), kRtspMaxPacket);
    } else if (n > 0) {
      if (n >= static_cast<int>(kRtpHeaderSize)) c.media_packets.fetch_add(1);
      c.depacketiser->packet(datagram.get(), static_cast<size_t>(n));
    }
  }
}

void receive_proc(RtspClient *client) {
  RtspClient &c = *client;
  c.depacketiser->set_interleaved(c.transport == kRtspTransportInterleaved);
  if (c.transport == kRtspTransportInterleaved) {
    receive_interleaved(c);
  } else {
    receive_udp(c);
  }
}

uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads n bytes in pieces of at most kSideWaitMs each. At a frame boundary
// (idle) an empty piece just waits on; inside a frame it means the frame is
// incomplete. 1: all there, 0: nothing yet (idle only), -1: give up.
int side_read(RtspClient &c, int s, uint8_t *buffer, int n, bool idle) {
  int got = 0;
  while (got < n) {
    if (!c.playing()) return -1;
    const int r = socket_recv_cancel(s, buffer + got, n - got, kSideWaitMs, c.halt_event.fd());
    if (r < 0) return -1;
    if (r == 0) return (idle && got == 0) ? 0 : -1;
    got += r;
  }
  return 1;
}

void side_connection(RtspClient &c, int s) {
  uint8_t header[kRtspSideHeaderSize];
  while (c.playing()) {
    const int h = side_read(c, s, header, static_cast<int>(sizeof header), true);
    if (h == 0) continue;
    if (h < 0) return;
    const uint8_t payload_type = header[1];
    const uint32_t timestamp = (static_cast<uint32_t>(header[4]) << 24) |
                               (static_cast<uint32_t>(header[5]) << 16) |
                               (static_cast<uint32_t>(header[6]) << 8) | header[7];
    const uint32_t length = get_le32(header + 8);
    if (payload_type < 96 || payload_type > 127 || length == 0 || length > kRtspSideMaxLength) {
      // Not a frame header: throw away what is buffered and wait for the next.
      uint8_t scrap[1024];
      for (int i = 0; i < 1024 && socket_recv_now(s, scrap, sizeof scrap, 0) > 0; ++i) {
      }
      continue;
    }
    if (side_read(c, s, c.side.get(), static_cast<int>(length), false) != 1) return;
    if (c.callback != nullptr) {
      c.callback(c.user, payload_type, timestamp, c.side.get(), static_cast<int>(length));
    }
  }
}

void side_proc(RtspClient *client) {
  RtspClient &c = *client;
  // The camera's event port is probed once, as the camera expects.
  const int probe = socket_connect2_cancel(c.camera, kEventServicePort, kConnectMs,
                                           c.halt_event.fd());
  if (probe >= 0) close(probe);
  while (c.playing()) {
    if (wait_ready(c.side_listener, POLLIN, kSideWaitMs, c.halt_event.fd()) != 1) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int s = accept4(c.side_listener, reinterpret_cast<sockaddr *>(&peer), &len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) continue;
    // Only the camera may push frames.
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == c.camera) side_connection(c, s);
    close(s);
  }
}

// A socket of the type bound to the local address of the RTSP connection
// and the port (0: any), with SO_REUSEADDR; -1 on failure.
int bind_local(RtspClient &c, int type, unsigned short port) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = c.local;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(s);
    return -1;
  }
  return s;
}

int listen_local(RtspClient &c, unsigned short port) {
  const int s = bind_local(c, SOCK_STREAM, port);
  if (s >= 0 && listen(s, 4) < 0) {
    close(s);
    return -1;
  }
  return s;
}

unsigned short local_port(int s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin_port);
}

bool open_receivers(RtspClient &c) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(c.sock, reinterpret_cast<sockaddr *>(&sa), &len) < 0) return false;
  c.local = sa.sin_addr.s_addr;
  if (c.transport == kRtspTransportInterleaved) {
    const unsigned short p = ntohs(sa.sin_port);
    c.side_listener = listen_local(c, static_cast<unsigned short>(p + 2));
    return c.side_listener >= 0;
  }
  while (!c.stopping()) {
    // A free port for RTP; the side channel listens two above it.
    const int probe = bind_local(c, SOCK_STREAM, 0);
    const unsigned short p = probe >= 0 ? local_port(probe) : 0;
    if (probe >= 0) close(probe);
    if (p != 0 && p <= 65533) {
      c.udp = bind_local(c, SOCK_DGRAM, p);
      if (c.udp >= 0) {
        c.side_listener = listen_local(c, static_cast<unsigned short>(p + 2));
        if (c.side_listener >= 0) {
          c.client_port = p;
          const timeval tv{kUdpWaitMs / 1000, 0};
          setsockopt(c.udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          const int size = kUdpReceiveBuffer;
          setsockopt(c.udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
          return true;
        }
        close_fd(c.udp);
      }
    }
    pause_unless_stopping(c, 10);
  }
  return false;
}

bool send_request(RtspClient &c, const char *text) {
  const int n = static_cast<int>(strlen(text));
  return socket_send_cancel(c.sock, text, n, kSendMs, c.stop_event.fd()) == n;
}

// Reads one answer: at most limit - 1 bytes, terminated. Only the answer's own
// bytes are taken, so media that follows at once stays for the receive
// thread. Returns the length, 0 when none came within the wait.
int read_answer(RtspClient &c, char *buffer, int limit, int ms) {
  buffer[0] = '\0';
  const int max = limit - 1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int seen = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    const int left_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    if (seen == 0) {
      if (wait_ready(c.sock, POLLIN, left_ms, c.stop_event.fd()) != 1) return 0;
    } else if (left_ms == 0 || !pause_unless_stopping(c, std::min(left_ms, kAnswerPollMs))) {
      break;  // take what has come
    }
    const int n = socket_recv_now(c.sock, buffer, max, MSG_PEEK);
    if (n < 0) return 0;
    if (n == 0) continue;
    seen = n;
    const size_t whole = rtsp_answer_length(buffer, static_cast<size_t>(n));
    if (whole > 0) {
      seen = static_cast<int>(whole);
      break;
    }
    if (n == max) break;  // longer than the buffer: the rest is not read here
  }
  const int r = socket_recv_now(c.sock, buffer, seen, 0);
  if (r <= 0) return 0;
  buffer[r] = '\0';
  return r;
}

void cleanup(RtspClient &c) {
  c.status.store(0, std::memory_order_release);
  c.halt_event.raise();
  if (c.receive_thread.joinable()) c.receive_thread.join();
  if (c.side_thread.joinable()) c.side_thread.join();
  char request[256];
  const char *stream = c.stream != 0 ? "stream_main" : "stream_sub";
  if (c.session[0] != '\0' && c.sock >= 0) {
    snprintf(request, sizeof request,
             "TEARDOWN rtsp://%s/%s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n", c.address,
             stream, c.cseq++, c.session);
    send_request(c, request);
  }
  if (c.sock >= 0) {
    c.notify(0);
    close_fd(c.sock);
  }
  close_fd(c.udp);
  close_fd(c.side_listener);
}

// One attempt: connect, describe, set up, play and keep alive until the
// stream dries up or the client stops.
void session(RtspClient &c) {
  c.receiver_lost.store(false);
  c.session[0] = '\0';
  c.cseq = 1;
  c.track_id = 0;
  c.halt_event.clear();
  c.sock = socket_connect2_cancel(c.camera, c.port, kConnectMs, c.stop_event.fd());
  if (c.sock < 0 || !open_receivers(c)) return;

  const char *stream = c.stream != 0 ? "stream_main" : "stream_sub";
  char request[512];
  char answer[kRtspAnswerSize];

  snprintf(request, sizeof request, "DESCRIBE rtsp://%s/%s RTSP/1.0\r\nCSeq: %d\r\n\r\n",
           c.address, stream, c.cseq++);
  // A refusal ends the attempt like a missing answer.
  if (!send_request(c, request) || read_answer(c, answer, sizeof answer, kAnswerMs) == 0 ||
      !rtsp_answer_ok(answer)) {
    return;
  }
  c.track_id = rtsp_track_id(answer);

  if (c.transport == kRtspTransportInterleaved) {
    snprintf(request, sizeof request,
             "SETUP rtsp://%s/%s/trackID=%d RTSP/1.0\r\nCSeq: %d\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
             c.address, stream, c.track_id, c.cseq++);
  } else {
    snprintf(request, sizeof request,
             "SETUP rtsp://%s/%s/trackID=%d RTSP/1.0\r\nCSeq: %d\r\n"
             "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n\r\n",
             c.address, stream, c.track_id, c.cseq++, c.client_port, c.client_port + 1);
  }
  if (!send_request(c, request) || read_answer(c, answer, sizeof answer, kAnswerMs) == 0) {
    if (c.stopping()) return;
    // A camera that never answers one transport may answer the other.
    if (++c.setup_failures > kMaxSetupFailures) {
      c.transport = c.transport == kRtspTransportInterleaved ? kRtspTransportUdp
                                                             : kRtspTransportInterleaved;
      c.setup_failures = 0;
    }
    return;
  }
  c.setup_failures = 0;
  // A refused SETUP set nothing up, whatever session it names.
  if (!rtsp_answer_ok(answer) || !rtsp_session_id(answer, c.session)) return;

  snprintf(request, sizeof request, "PLAY rtsp://%s/%s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n",
           c.address, stream, c.cseq++, c.session);
  if (!send_request(c, request) || read_answer(c, answer, sizeof answer, kAnswerMs) == 0 ||
      !rtsp_answer_ok(answer)) {
    return;  // the session stands: the clean-up tears it down
  }
  // Fragments left from the last session can never be finished now.
  c.depacketiser->new_session();
  c.status.store(1, std::memory_order_release);
  // The playing notification goes first, so that no frame can overtake it.
  c.notify(1);
  try {
    c.receive_thread = std::thread(receive_proc, &c);
    c.side_thread = std::thread(side_proc, &c);
  } catch (const std::system_error &) {
    return;
  }

  const auto silence = std::chrono::milliseconds(
      c.transport == kRtspTransportInterleaved ? kInterleavedSilenceMs : kUdpSilenceMs);
  uint32_t packets = c.media_packets.load();
  auto last_media = Clock::now();
  for (int step = 0; !c.stopping() && !c.receiver_lost.load(); ++step) {
    const uint32_t now_packets = c.media_packets.load();
    if (now_packets != packets) {
      packets = now_packets;
      last_media = Clock::now();
    } else if (Clock::now() - last_media >= silence) {
      break;  // the stream has dried up, keep-alive answers or not
    }
    if (step % kKeepAliveEvery == 0) {
      snprintf(request, sizeof request,
               "GET_PARAMETER rtsp://%s/%s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n",
               c.address, stream, c.cseq++, c.session);
      send_request(c, request);
      // With interleaving the answer comes among the media and the receive
      // thread skips it.
      if (c.transport == kRtspTransportUdp) read_answer(c, answer, kKeepAliveAnswer, kAnswerMs);
    }
    pause_unless_stopping(c, kKeepAliveStepMs);
  }
}

void rtsp_proc(RtspClient *client) {
  RtspClient &c = *client;
  while (!c.stopping()) {
    session(c);
    cleanup(c);
    if (!c.stopping()) pause_unless_stopping(c, kRetryPauseMs);
  }
}

}  // namespace

RtspClient *rtsp_start(const char *address, unsigned short port, uint8_t transport,
                       uint8_t stream, RtspFrameCallback callback, void *user) {
  if (address == nullptr || strnlen(address, 32) > 31) return nullptr;
  std::unique_ptr<RtspClient> c(new (std::nothrow) RtspClient);
  if (!c) return nullptr;
  c->frame.reset(new (std::nothrow) uint8_t[kRtspFrameBufferSize]);
  c->side.reset(new (std::nothrow) uint8_t[kRtspSideMaxLength]);
  if (!c->frame || !c->side || !c->stop_event.ok() || !c->halt_event.ok()) return nullptr;
  c->depacketiser.reset(new (std::nothrow) RtpDepacketiser(c->frame.get(), callback, user));
  if (!c->depacketiser) return nullptr;
  memcpy(c->address, address, strlen(address));
  c->camera = inet_addr(c->address);
  c->port = port;
  c->transport = transport != 0 ? kRtspTransportInterleaved : kRtspTransportUdp;
  c->stream = stream != 0 ? kRtspStreamMain : kRtspStreamSub;
  c->callback = callback;
  c->user = user;
  try {
    c->thread = std::thread(rtsp_proc, c.get());
  } catch (const std::system_error &) {
    return nullptr;
  }
  return c.release();
}

RtspClient *rtsp_start2(uint32_t address, unsigned short port, uint8_t transport,
                        uint8_t stream, RtspFrameCallback callback, void *user) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return nullptr;
  return rtsp_start(text, port, transport, stream, callback, user);
}

void rtsp_stop(RtspClient *client) {
  if (client == nullptr) return;
  std::unique_ptr<RtspClient> c(client);
  c->stop.store(1, std::memory_order_release);
  c->stop_event.raise();
  c->halt_event.raise();
  if (c->thread.joinable()) c->thread.join();
}

int rtsp_get_status(RtspClient *client) {
  return client != nullptr && client->playing() ? 1 : 0;
}
