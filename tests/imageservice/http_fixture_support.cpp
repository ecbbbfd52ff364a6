#include "http_fixture_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace wuva_test {

namespace {

// send may write fewer bytes than asked, so this loops until all are sent. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE. A zero return or any error other than EINTR gives
// false.
bool send_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

HttpFixture::HttpFixture() = default;
HttpFixture::~HttpFixture() { stop(); }

bool HttpFixture::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  // Port 0 lets the kernel choose a free port, and getsockname then reads it back so port_ and
  // base() name the real one.
  sockaddr_in addr = loopback(0);
  socklen_t length = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void HttpFixture::stop() {
  // A negative listener_ means the server was never started or is already stopped, so a second
  // call returns at once.
  if (listener_ < 0) return;
  stopping_.store(true);
  // The acceptor is joined before the close so accept_loop never polls a closed descriptor.
  acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  // The workers are joined outside the lock because each worker takes mutex_ in serve, and joining
  // while holding it could block them forever.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread &worker : workers) worker.join();
}

std::string HttpFixture::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpFixture::route(const std::string &path, HttpRoute route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::vector<std::string> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpFixture::wait_for_request(const std::string &prefix, std::size_t count, int limit_ms) const {
  std::unique_lock lock(mutex_);
  // A target counts when prefix matches at position 0. For example, prefix "/a" with targets
  // "/a?x", "/b" and "/ab" gives n = 2.
  return arrived_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
    std::size_t n = 0;
    for (const std::string &target : requests_) n += target.rfind(prefix, 0) == 0 ? 1 : 0;
    return n >= count;
  });
}

void HttpFixture::accept_loop() {
  while (!stopping_.load()) {
    pollfd ready{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to see stopping_.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void HttpFixture::serve(int client) {
  std::string head;
  char buffer[4096];
  // Reads only up to the blank line that ends the head and ignores any request body. The 50 ms
  // polls let stop end a client that never finishes its head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd ready{client, POLLIN, 0};
    if (stopping_.load()) return;
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // For "GET /pkg/x?a=1 HTTP/1.1", target is "/pkg/x?a=1" and path is "/pkg/x".
  const std::size_t first_space = head.find(' ');
  const std::size_t second_space = head.find(' ', first_space + 1);
  const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string path = target.substr(0, target.find('?'));
  HttpRoute route{200, "ok"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
    const auto it = routes_.find(path);
    // The route is copied so the answer is built after the lock is released, even if route()
    // replaces the entry.
    if (it != routes_.end()) route = it->second;
  }
  arrived_.notify_all();
  std::string answer = "HTTP/1.1 " + std::to_string(route.status) + " Fixture\r\nConnection: close\r\n";
  answer += route.chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  answer += "\r\n";
  if (!send_all(client, answer)) return;
  // For a 20000-byte body with piece 4096, the parts are four of 4096 bytes and one of 3616. An
  // empty body skips the loop, so a chunked answer sends only the final chunk.
  const std::size_t piece = route.piece == 0 ? route.body.size() : route.piece;
  for (std::size_t at = 0; at < route.body.size(); at += piece) {
    if (stopping_.load()) return;
    if (route.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
    const std::string part = route.body.substr(at, piece);
    if (route.chunked) {
      char size[32];
      // Chunk sizes are hex, so 4096 is written as "1000".
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!send_all(client, size + part + "\r\n")) return;
    } else if (!send_all(client, part)) {
      return;
    }
  }
  if (route.chunked) send_all(client, "0\r\n\r\n");
  ::shutdown(client, SHUT_WR);
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(addr.sin_port);
}

std::string query_value(const std::string &target, const std::string &key) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::size_t at = q + 1;
  // For "/x?a=1&b=2" with key "b", the first pair is "a=1", then "b=2" returns "2". The "=" in the
  // test keeps key "a" from matching "ab=2".
  while (at <= target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

HttpAnswer http_exchange(std::uint16_t port, const std::string &raw, int limit_ms) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !send_all(fd, raw)) {
    ::close(fd);
    return answer;
  }
  // Reading ends when the server closes, on an error, or after limit_ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The body is the raw bytes after the head and is not de-chunked. The status is taken by atoi
  // after the first space, so "HTTP/1.1 200 Fixture" gives 200.
  const std::size_t head_end = answer.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::string head = answer.raw.substr(0, head_end);
  answer.body = answer.raw.substr(head_end + 4);
  const std::size_t space = head.find(' ');
  if (space != std::string::npos) answer.status = std::atoi(head.c_str() + space + 1);
  // Skips the status line and splits each header at its first colon. Names are lower-cased,
  // leading spaces in values are dropped, and a repeated name keeps its last value.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at < head.size()) {
    at += 2;
    std::size_t next = head.find("\r\n", at);
    const std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && line[value_start] == ' ') ++value_start;
      answer.headers[name] = line.substr(value_start);
    }
    at = next;
  }
  return answer;
}

}  // namespace wuva_test
