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
  // The whole request, connection included, ends after this long; 0: no
  // such limit.
  long total_timeout_ms = 0;
};

// One GET of url. Only http and https are spoken; redirects are not followed.
WuvaHttpResult wuva_http_get(const std::string &url, const WuvaHttpOptions &options = {});
