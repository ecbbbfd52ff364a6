#include "RtspSim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtspsim {
namespace {

// Strips spaces and tabs from both ends, and a trailing carriage return as well.
std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Loops over short sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE. A zero or failed send (other than EINTR) returns false.
bool write_all(int fd, const uint8_t *data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The port stays zero from value-initialisation, so the kernel picks an ephemeral port; only the
// source address is chosen.
int bound_socket(int type, const std::string &address) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(address.c_str());
  if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

std::string Request::header(const std::string &name) const {
  // Prefixing CRLF keeps the request line from matching and ties the name to a line start; the
  // match is case-sensitive and the first occurrence wins, e.g. "\r\nCSeq: 3\r\n" gives "3".
  const std::string key = "\r\n" + name + ":";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t end = text.find("\r\n", from);
  // Without a closing CRLF the value runs to the end of the text.
  return trim(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

RtspSim::RtspSim(Options options) : options_(std::move(options)) {}

RtspSim::~RtspSim() { stop(); }

bool RtspSim::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  const int one = 1;
  // SO_REUSEADDR lets a restarted simulator bind while old connections on the port linger.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.port);
  sa.sin_addr.s_addr = inet_addr(options_.address.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      listen(listener_, 8) < 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  // The eventfd exists only to wake run's poll when stop is called.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return false;
  thread_ = std::thread(&RtspSim::run, this);
  return true;
}

// Writing to the eventfd makes run return at its next poll, and the join comes before any
// descriptor is closed so the thread never polls a closed one; later calls find the descriptors at
// -1 and the thread unjoinable.
void RtspSim::stop() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_client_locked();
  }
  if (listener_ >= 0) close(listener_);
  if (stop_fd_ >= 0) close(stop_fd_);
  listener_ = stop_fd_ = -1;
}

// Caller holds mutex_. Clearing pending_ keeps a partial request from carrying over, and resetting
// playing_ ties wait_playing to the current connection.
void RtspSim::close_client_locked() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  pending_.clear();
  playing_ = false;
}

// shutdown rather than close: run then sees end of file and closes the descriptor itself under the
// lock, so the copy it polls stays valid.
void RtspSim::drop_client() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ >= 0) shutdown(client_, SHUT_RDWR);
}

void RtspSim::accept_client() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int s = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  if (s < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  close_client_locked();
  client_ = s;
  ++connections_;
  client_address_ = peer.sin_addr.s_addr;
  client_tcp_port_ = ntohs(peer.sin_port);
  udp_.store(false);
  client_port_.store(0);
  // Until a UDP SETUP sets it from client_port, the side port is the client's TCP source port plus
  // 2, e.g. 40000 gives 40002.
  side_port_.store(static_cast<uint16_t>(client_tcp_port_ + 2));
  changed_.notify_all();
}

void RtspSim::run() {
  for (;;) {
    int client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The descriptor is copied under the lock and polled outside it; the later client_ == client
      // checks detect a replacement made in between.
      client = client_;
    }
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
    // The client entry is polled only when one exists; the 200 ms timeout keeps the loop turning.
    const int rc = poll(fds, client >= 0 ? 3 : 2, 200);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    // Any event on the stop descriptor ends the thread.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) accept_client();
    if (client >= 0 && fds[2].revents != 0) {
      char buffer[4096];
      const ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      // End of file or a hard error closes the connection, but only if it is still the current
      // one.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ == client) close_client_locked();
        continue;
      }
      if (n < 0) continue;
      std::vector<std::string> texts;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bytes from a connection already replaced are discarded.
        if (client_ != client) continue;
        pending_.append(buffer, static_cast<size_t>(n));
        // Each complete request ends at a blank line; bytes after the last one stay in pending_
        // for the next recv.
        for (size_t end; (end = pending_.find("\r\n\r\n")) != std::string::npos;) {
          texts.push_back(pending_.substr(0, end + 4));
          pending_.erase(0, end + 4);
        }
      }
      // handle runs without the lock because it takes mutex_ itself to record the request and in
      // answer.
      for (const std::string &text : texts) handle(text);
    }
  }
}

// Writing under the lock keeps answers from interleaving with frames written by send_raw or
// send_rtp.
void RtspSim::answer(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ >= 0) {
    write_all(client_, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }
}

void RtspSim::handle(const std::string &text) {
  Request request;
  request.text = text;
  const size_t sp1 = text.find(' ');
  // The method runs up to the first space and the URL lies between the first and second.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : text.find(' ', sp1 + 1);
  request.method = text.substr(0, sp1);
  if (sp2 != std::string::npos) request.url = text.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is stamped with the connection count at the time it is handled.
    request.connection = connections_;
    requests_.push_back(request);
    changed_.notify_all();
  }
  // The callback runs on the service thread outside the lock.
  if (options_.on_request) options_.on_request(text);

  // CSeq is echoed as found, empty when the request has none.
  const std::string cseq = "RTSP/1.0 200 OK\r\nCSeq: " + request.header("CSeq") + "\r\n";
  const std::string session =
      options_.session.empty() ? "" : "Session: " + options_.session + "\r\n";
  // A refusal overrides every method, including ones answered below, and still carries the Session
  // header; e.g. {"PLAY", 454} answers "RTSP/1.0 454 Refused".
  if (const auto it = options_.refuse.find(request.method); it != options_.refuse.end()) {
    answer("RTSP/1.0 " + std::to_string(it->second) + " Refused\r\nCSeq: " +
           request.header("CSeq") + "\r\n" + session + "\r\n");
    return;
  }
  if (request.method == "DESCRIBE") {
    std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 " + options_.address +
        "\r\ns=stream\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    if (options_.track_id >= 0) sdp += "a=control:trackID=" + std::to_string(options_.track_id) + "\r\n";
    answer(cseq + "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  } else if (request.method == "SETUP") {
    const std::string transport = request.header("Transport");
    // Any client_port= in Transport means UDP; anything else is treated as interleaved.
    const bool over_udp = transport.find("client_port=") != std::string::npos;
    // An unanswered SETUP is still recorded above.
    if (options_.setup == SetupReply::kSilent ||
        (options_.setup == SetupReply::kSilentInterleaved && !over_udp)) {
      return;
    }
    if (over_udp) {
      // atoi stops at the first non-digit, so "client_port=5000-5001" gives 5000 and a side port
      // of 5002.
      const int p = atoi(transport.c_str() + transport.find("client_port=") + 12);
      udp_.store(true);
      client_port_.store(static_cast<uint16_t>(p));
      side_port_.store(static_cast<uint16_t>(p + 2));
    }
    answer(cseq + "Transport: " + transport + "\r\n" + session + "\r\n");
  } else if (request.method == "PLAY") {
    // The answer is written before playing_ is set and the script is sent, so the client sees the
    // reply ahead of any RTP.
    answer(cseq + session + "RTP-Info: url=" + request.url + "\r\n\r\n");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      playing_ = true;
      changed_.notify_all();
    }
    // Script packets go out on the service thread over whichever transport SETUP chose.
    for (const Bytes &packet : options_.script) send_rtp(packet);
  } else if (request.method == "GET_PARAMETER") {
    if (options_.answer_keep_alive) answer(cseq + session + "\r\n");
  } else if (request.method == "TEARDOWN") {
    answer(cseq + "\r\n");
  } else {
    answer("RTSP/1.0 501 Not Implemented\r\nCSeq: " + request.header("CSeq") + "\r\n\r\n");
  }
}

std::vector<Request> RtspSim::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<Request> RtspSim::requests(const std::string &method) const {
  std::vector<Request> out;
  // Filters a snapshot copy, so the lock is not held while filtering.
  for (const Request &r : requests()) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

bool RtspSim::wait_requests(const std::string &method, size_t count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate counts across all connections and is re-checked on each notify; the result is
  // false on timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    size_t n = 0;
    for (const Request &r : requests_) n += r.method == method ? 1 : 0;
    return n >= count;
  });
}

bool RtspSim::wait_playing(int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return playing_; });
}

bool RtspSim::send_rtp(const Bytes &packet, const std::string &from_address) {
  // Without a UDP SETUP the packet goes as a channel-0 "$" frame on the RTSP connection.
  if (!udp_.load()) return send_raw(interleaved(packet));
  uint32_t to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to = client_address_;
  }
  // Each datagram uses a fresh socket bound to from_address or the server address, so tests can
  // vary the source address.
  const int s = bound_socket(SOCK_DGRAM, from_address.empty() ? options_.address : from_address);
  if (s < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(client_port_.load());
  sa.sin_addr.s_addr = to;
  const ssize_t n = sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&sa),
                           sizeof sa);
  close(s);
  // Success means the whole datagram was sent.
  return n == static_cast<ssize_t>(packet.size());
}

bool RtspSim::send_raw(const Bytes &bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False when no client is connected or the write fails.
  return client_ >= 0 && write_all(client_, bytes.data(), bytes.size());
}

int RtspSim::side_connect(const std::string &from_address) const {
  uint32_t to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to = client_address_;
  }
  const int s = bound_socket(SOCK_STREAM, from_address.empty() ? options_.address : from_address);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port comes from accept_client or from a UDP SETUP, whichever ran last.
  sa.sin_port = htons(side_port_.load());
  sa.sin_addr.s_addr = to;
  if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace rtspsim
