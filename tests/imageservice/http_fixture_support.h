// A small HTTP/1.1 server on 127.0.0.1 for the image service's tests: it
// plays the parking cloud (state reports, recorded in arrival order), the
// download host (plain, chunked, slow or failing answers) and the probe
// targets; and a raw HTTP client that returns the answer byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wuva_test {

struct HttpRoute {
  int status = 200;
  std::string body;
  bool chunked = false;     // Transfer-Encoding: chunked, in pieces of `piece` bytes
  std::size_t piece = 0;    // 0: the body in one write
  int delay_ms = 0;         // pause before each piece
};

class HttpFixture {
 public:
  HttpFixture();
  ~HttpFixture();
  HttpFixture(const HttpFixture &) = delete;
  HttpFixture &operator=(const HttpFixture &) = delete;

  bool start();
  void stop();
  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  // Answers requests whose path (without query) equals path; anything else
  // gets 200 "ok".
  void route(const std::string &path, HttpRoute route);

  // Request targets (path and query) in arrival order.
  std::vector<std::string> requests() const;
  // Waits (up to limit_ms) until a request target starting with prefix has
  // arrived count times.
  bool wait_for_request(const std::string &prefix, std::size_t count = 1, int limit_ms = 20000) const;

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::map<std::string, HttpRoute> routes_;
  std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

// The query value of key in a request target ("" when absent).
std::string query_value(const std::string &target, const std::string &key);

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  std::string header(const std::string &lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends raw to 127.0.0.1:port and reads the answer until the server closes.
HttpAnswer http_exchange(std::uint16_t port, const std::string &raw, int limit_ms = 30000);

}  // namespace wuva_test
