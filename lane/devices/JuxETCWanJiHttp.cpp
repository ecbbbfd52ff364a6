// The WanJi unit's HTTP exchange: one libcurl easy transfer per request.
//
// The 100 ms tick's SIGALRM reaches this thread while the transfer waits.
// libcurl is told to leave signals alone (no SIGALRM of its own, which would
// fight the tick), its waits take an interrupted poll as "nothing yet" and
// go on with the time that remains, and its time limits are measured on its
// own clock: an interruption never ends the exchange early.
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "BfPublicForLinux.h"
#include "JuxETCWanJi.h"

namespace {

struct Sink {
  unsigned char *reply;
  size_t room;  // bytes of reply, the terminating zero's included
  size_t *count;
};

size_t WriteMemoryCallback(char *data, size_t size, size_t nmemb, void *userp) {
  Sink &sink = *static_cast<Sink *>(userp);
  const size_t bytes = size * nmemb;
  if (size != 0 && bytes / size != nmemb) return 0;
  if (bytes > sink.room - 1 - *sink.count) {
    Debug_PrintInformation(2, "  not enough memory (realloc returned NULL)\n");
    return 0;  // refused: the transfer fails
  }
  memcpy(sink.reply + *sink.count, data, bytes);
  *sink.count += bytes;
  sink.reply[*sink.count] = 0;
  return bytes;
}

// Failures in which no request can have reached the unit.
bool NeverConnected(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
         rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
}

int OnDebug(CURL *, curl_infotype kind, char *data, size_t size, void *) {
  static const char *const kFormats[] = {nullptr, "[HEADER_IN]%.*s\n", "[HEADER_OUT]%.*s\n", "[DATA_IN]%.*s\n",
                                         "[DATA_OUT]%.*s\n"};
  if (kind >= CURLINFO_HEADER_IN && kind <= CURLINFO_DATA_OUT) {
    const int n = size > 4096 ? 4096 : static_cast<int>(size);
    Debug_PrintInformation(4, kFormats[kind], n, data);
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

}  // namespace

WanJiExchange WanJi_Post(const char *url, const char *body, size_t length, long seconds, unsigned char *reply,
                         size_t room, size_t *count) {
  *count = 0;
  if (room == 0) return WanJiExchange{CURLE_WRITE_ERROR, false};
  reply[0] = 0;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    Debug_PrintInformation(2, "curl_easy_init() failed: %s\n", curl_easy_strerror(CURLE_FAILED_INIT));
    return WanJiExchange{2, false};
  }
  // A header needs its name; the unit expects JSON in UTF-8.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=UTF-8"));
  Sink sink{reply, room, count};
  CURL *h = easy.get();
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
  const CURLcode rc = curl_easy_perform(h);
  WanJiExchange out{static_cast<int>(rc), true};
  if (rc != CURLE_OK) {
    Debug_PrintInformation(2, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    // Request bytes that went out may have reached the unit, whatever came
    // back; none went out only when the connection never came about.
    long sent = 1;
    if (NeverConnected(rc) || (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent <= 0)) {
      out.reached = false;
    }
  }
  return out;
}
