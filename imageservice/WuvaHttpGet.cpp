#include "WuvaHttpGet.h"

#include "WuvaMain.h"
#include "WuvaPaths.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct Transfer {
  const WuvaHttpOptions *options;
};

extern "C" size_t on_write(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t length = size * count;
  if (!transfer->options->on_body) return length;
  // Any other value than length makes libcurl end the transfer with
  // CURLE_WRITE_ERROR.
  return transfer->options->on_body(data, length) ? length : 0;
}

extern "C" int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *transfer = static_cast<Transfer *>(user);
  const std::atomic<unsigned> *stop = transfer->options->stop;
  return (stop != nullptr && stop->load() != 0) ? 1 : 0;
}

}  // namespace

WuvaHttpResult wuva_http_get(const std::string &url, const WuvaHttpOptions &options) {
  WuvaHttpResult result;
  // The URL is built from the cloud's values: a control byte would let them
  // add lines to the request, which the HTTP library sends as they are.
  if (wuva_has_control_bytes(url)) {
    result.reason = "control bytes in the URL, not sent";
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.reason = "cannot create a request";
    return result;
  }
  Transfer transfer{&options};
  char error[CURL_ERROR_SIZE] = {};
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kWuvaUserAgent);
  // The URLs come from the cloud: never let one read a local file or speak
  // another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Threads of their own: no signals from the resolver.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.total_timeout_ms > 0 ? options.total_timeout_ms : kWuvaHttpBudgetMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (options.stop != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK) {
    result.sent = true;
  } else {
    result.reason = error[0] != '\0' ? error : curl_easy_strerror(code);
  }
  return result;
}
