// Plain HTTP GET requests of the image service (connectivity check, upgrade
// state reports, downloads), on libcurl.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

struct WuvaHttpResult {
  bool sent = false;   // a response arrived whole (any status)
  long status = 0;     // its status code; 0 when none arrived
  std::string reason;  // why the request failed, when it did
};

// Time allowed to a short exchange with an outside host (a state report, a
// probe): a few seconds, connection included.
inline constexpr long kWuvaHttpBudgetMs = 5000;

struct WuvaHttpOptions {
  // Receives the body piece by piece; false aborts the request (the result
  // then says "write error"). Without it the body is dropped.
  std::function<bool(const char *data, std::size_t length)> on_body;
  // Set from another thread: the running request ends at its next progress
  // check (within about a second).
  const std::atomic<unsigned> *stop = nullptr;
  long connect_timeout_s = 10;
  // A transfer slower than one byte a second for this long is given up.
  long stall_timeout_s = 30;
  // The whole request, connection included, ends after this long, however
  // the host trickles its answer. Every request has such a limit: a short
  // exchange keeps the default, a download sets one for its size.
  long total_timeout_ms = kWuvaHttpBudgetMs;
};

// One GET of url. Only http and https are spoken; redirects are not followed.
WuvaHttpResult wuva_http_get(const std::string &url, const WuvaHttpOptions &options = {});
