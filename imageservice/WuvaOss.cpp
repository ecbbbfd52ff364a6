/*
 * Uploads objects to an OSS-style object store over libcurl and makes plain HTTP GETs, with the
 * signing helpers these need. Each PUT goes through put_object: the caller's headers are copied, a
 * security token and Date are added when absent, oss_string_to_sign and oss_sign turn them into
 * the Authorization line, and the body comes from a read callback over a buffer, a file path or a
 * copy of a descriptor. Every request gets its limits from set_limits, and an optional stop flag
 * can end it through the progress callback. Results come back as an HTTP status or as one of the
 * kOss codes for failures before or during the transfer.
 */
#include "WuvaOss.h"

#include "WuvaMain.h"
#include "WuvaPaths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <mxml.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Compares header names without regard to case, byte by byte through tolower; strings of different
// length never match.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns the first header whose name matches regardless of case. The pointer points into headers,
// so it lasts only while headers is unchanged; null when none matches.
const std::string *find_header(const OssHeaders &headers, std::string_view name) {
  for (const auto &[key, value] : headers) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

// Formats the current UTC time in the HTTP date form (weekday, day, month, year, time, GMT) with
// fixed English names, so the process locale cannot change them.
std::string http_date() {
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char text[64];
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Splits "scheme://host[:port]/..." into scheme and host[:port].
void split_endpoint(const std::string &endpoint, std::string &scheme, std::string &host) {
  // Without "://" the whole endpoint is the host and the scheme is http. A given scheme is
  // lowercased, and trailing slashes are dropped so the object path can follow with a single
  // slash.
  scheme = "http";
  host = endpoint;
  const std::size_t sep = endpoint.find("://");
  if (sep != std::string::npos) {
    scheme = lower(endpoint.substr(0, sep));
    host = endpoint.substr(sep + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
}

// A leading bracket marks an IPv6 literal. Otherwise the text up to the first colon (the port)
// must parse as a dotted IPv4 address, so a host name gives false.
bool is_ip_literal(const std::string &host_port) {
  if (!host_port.empty() && host_port.front() == '[') return true;  // IPv6 literal
  std::string host = host_port.substr(0, host_port.find(':'));
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// Keeps letters, digits, -_.~ and the slash, so a key's folders stay path segments. Every other
// byte becomes %XX in upper-case hex: a space gives %20, and each byte of a UTF-8 character is
// encoded on its own.
std::string percent_encode(const std::string &object) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : object) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text of an element's first child, or empty.
std::string element_text(mxml_node_t *tree, const char *name) {
  // Searches the whole tree depth-first for the first element of that name. Because the tree is
  // loaded with the opaque callback, the element's first child holds its text whole, spaces
  // included.
  mxml_node_t *node = mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
  if (node == nullptr) return {};
  mxml_node_t *child = mxmlGetFirstChild(node);
  const char *text = child != nullptr ? mxmlGetOpaque(child) : nullptr;
  return text != nullptr ? std::string(text) : std::string();
}

// The error code and message of a refusal's XML body, when it has them.
void read_error_body(const std::string &body, OssStatus &status) {
  // An empty or unparsable body leaves error_code and error_msg as they were; status.code keeps
  // the HTTP status either way.
  if (body.empty()) return;
  mxml_node_t *tree = mxmlLoadString(nullptr, body.c_str(), MXML_OPAQUE_CALLBACK);
  if (tree == nullptr) return;
  status.error_code = element_text(tree, "Code");
  status.error_msg = element_text(tree, "Message");
  mxmlDelete(tree);
}

// Ends a request whose stop flag was set (libcurl asks about once a
// second, also while the peer is silent), but only while a body is still
// going out: once the whole object has been sent the storage may already
// hold it and have called the cloud back, so its answer is awaited (within
// the request's time limit) rather than leaving an upload whose outcome
// nobody knows, to be sent again at the next start.
int oss_on_progress(void *user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. A GET has
  // ultotal 0, so body_sent stays false and the stop flag ends a GET at any point.
  const auto *stop = static_cast<const std::atomic<unsigned> *>(user);
  const bool body_sent = ultotal > 0 && ulnow >= ultotal;
  return stop->load() != 0 && !body_sent ? 1 : 0;
}

void set_limits(CURL *c, long total_ms, const std::atomic<unsigned> *stop) {
  // NOSIGNAL keeps libcurl from raising signals for its timeouts, as is needed when transfers run
  // on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kOssConnectTimeout);
  // A speed floor of one byte per second, held for kOssStallTimeout seconds, ends a transfer on
  // which nothing moves. TIMEOUT_MS caps the whole request.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kOssStallTimeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  // libcurl calls the progress callback only when NOPROGRESS is cleared, so requests without a
  // stop flag never run it.
  if (stop != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &oss_on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<unsigned> *>(stop));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
}

// These deleters let unique_ptr free libcurl handles, header lists and streams on every return
// path.
struct CurlDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

std::size_t append_body(char *data, std::size_t size, std::size_t count, void *user) {
  auto *body = static_cast<std::string *>(user);
  // Replies are small XML documents; a runaway one is not kept whole.
  const std::size_t n = size * count;
  // The callback still returns n, because returning fewer bytes would make libcurl fail the
  // transfer. Once the body holds 64 KiB, the excess is dropped.
  if (body->size() < 64 * 1024) body->append(data, std::min(n, 64 * 1024 - body->size()));
  return n;
}

// Holds an in-memory request body; offset counts the bytes already handed to libcurl.
struct BufferSource {
  const unsigned char *data;
  std::size_t size;
  std::size_t offset = 0;
};

std::size_t read_buffer(char *out, std::size_t size, std::size_t count, void *user) {
  auto *source = static_cast<BufferSource *>(user);
  // Copies as much as libcurl's buffer holds. Returning 0 once offset reaches size tells libcurl
  // the body is complete.
  const std::size_t n = std::min(size * count, source->size - source->offset);
  if (n > 0) std::memcpy(out, source->data + source->offset, n);
  source->offset += n;
  return n;
}

struct FileSource {
  std::FILE *file;
  // Set when fread fails, so put_from_stream can tell a read error from a stop.
  bool read_failed = false;
};

std::size_t read_file(char *out, std::size_t size, std::size_t count, void *user) {
  auto *source = static_cast<FileSource *>(user);
  // At end of file, fread returns what was read and then 0, which ends the body; only a stream
  // error aborts the transfer.
  const std::size_t n = std::fread(out, 1, size * count, source->file);
  if (n == 0 && std::ferror(source->file)) {
    source->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// Sets the common options, signs and sends one PUT. The body comes from the
// read callback; length is its size.
OssStatus put_object(const OssOptions &options, const std::string &bucket, const std::string &object,
                     curl_read_callback reader, void *source, curl_off_t length, const OssHeaders &extra) {
  // Every failure before the transfer returns kOssInternalError with no HTTP status. The function
  // works on its own copy of the headers, so the caller's list stays as given.
  OssStatus status;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    status.code = kOssInternalError;
    return status;
  }
  OssHeaders headers = extra;
  // The token and Date are added only when the caller gave none, and before signing, since both
  // enter the string to sign.
  if (!options.sts_token.empty() && find_header(headers, "x-oss-security-token") == nullptr) {
    headers.emplace_back("x-oss-security-token", options.sts_token);
  }
  if (find_header(headers, "Date") == nullptr) headers.emplace_back("Date", http_date());
  // The signed resource uses the raw object key, while the URL carries its percent-encoded form.
  const std::string resource = "/" + bucket + "/" + object;
  const std::string signature = oss_sign(options.access_key_secret, oss_string_to_sign("PUT", headers, resource));

  curl_slist *raw = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // On failure curl_slist_append returns null and leaves the list intact, so list keeps owning it.
  // On success the head may be the same pointer as before, so release must come first; otherwise
  // reset would free the list it is about to own.
  auto add = [&raw, &list](const std::string &line) {
    curl_slist *next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;
    list.release();
    list.reset(raw);
    return true;
  };
  // Last line of defence: a control byte in a field or the URL would let
  // whoever supplied it add lines to the request.
  const std::string url = oss_object_url(options, bucket, object);
  if (wuva_has_control_bytes(url) || wuva_has_control_bytes(options.access_key_id)) {
    status.code = kOssInternalError;
    status.error_msg = "control bytes in the request";
    return status;
  }
  for (const auto &[key, value] : headers) {
    if (wuva_has_control_bytes(key) || wuva_has_control_bytes(value)) {
      status.code = kOssInternalError;
      // The message names the header only when its name is free of control bytes, so the status
      // never carries them.
      status.error_msg = "control bytes in header " + (wuva_has_control_bytes(key) ? std::string("name") : key);
      return status;
    }
  }
  bool added = true;
  // Because of &&, no further lines are appended after the first failed append.
  for (const auto &[key, value] : headers) added = added && add(key + ": " + value);
  added = added && add("Authorization: OSS " + options.access_key_id + ":" + signature);
  added = added && add("Expect:");  // no 100-continue round trip
  if (!added) {
    status.code = kOssInternalError;
    return status;
  }

  std::string body;
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, reader);
  curl_easy_setopt(c, CURLOPT_READDATA, source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kWuvaUserAgent);
  set_limits(c, oss_put_budget_ms(static_cast<std::size_t>(length)), options.stop);
  const CURLcode rc = curl_easy_perform(c);
  // An abort while the stop flag is set counts as a stopped connection. Any other abort came from
  // read_file and counts as a read error.
  if (rc == CURLE_ABORTED_BY_CALLBACK && options.stop != nullptr && options.stop->load() != 0) {
    status.code = kOssConnectionFailed;
    status.error_msg = "stopped";
    return status;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    status.code = kOssFileReadError;
    return status;
  }
  // Connection, timeout and stall failures carry libcurl's text in error_msg.
  if (rc != CURLE_OK) {
    status.code = kOssConnectionFailed;
    status.error_msg = curl_easy_strerror(rc);
    return status;
  }
  long http = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
  status.code = static_cast<int>(http);
  // Any HTTP status is returned as code. The reply body is read for the store's Code and Message
  // only when ok() is false.
  if (!status.ok()) read_error_body(body, status);
  return status;
}

}  // namespace

std::string oss_base64_encode(const unsigned char *data, std::size_t size) {
  // Reserves four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. For example, a 16-byte digest needs a 25-byte buffer and yields 24 characters.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool oss_base64_decode(const std::string &text, std::string &out) {
  out.clear();
  // Only padded input is accepted: a length that is not a multiple of four fails, and an empty
  // text decodes to empty.
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock keeps the bytes the padding stands for: drop them.
  std::size_t length = static_cast<std::size_t>(n);
  // For example, four characters ending in "==" come back from EVP_DecodeBlock as 3 bytes, of
  // which 1 is kept. The text is at least four long here, so both indexes are valid.
  if (text[text.size() - 1] == '=') --length;
  if (text[text.size() - 2] == '=') --length;
  bytes.resize(length);
  out = std::move(bytes);
  return true;
}

std::string oss_content_md5(const unsigned char *data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Returns an empty string when hashing fails; otherwise the Base64 of the 16-byte MD5 digest, 24
  // characters long.
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
  return oss_base64_encode(digest, length);
}

std::string oss_string_to_sign(const std::string &method, const OssHeaders &headers, const std::string &resource) {
  auto value = [&headers](std::string_view name) {
    const std::string *v = find_header(headers, name);
    return v != nullptr ? *v : std::string();
  };
  // Each missing header leaves an empty line. For example, a PUT with only Date D and
  // x-oss-security-token T gives the lines PUT, empty, empty, D and x-oss-security-token:T, each
  // ending in a newline, followed by the resource.
  std::string text = method + "\n" + value("Content-MD5") + "\n" + value("Content-Type") + "\n" + value("Date") + "\n";
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto &[key, v] : headers) {
    std::string name = lower(key);
    if (name.rfind("x-oss-", 0) == 0) oss.emplace_back(std::move(name), v);
  }
  // Names are lowercased before sorting, so the case of the caller's headers changes neither order
  // nor text. Pairs with the same name sort by value, and values are used as given, untrimmed.
  std::sort(oss.begin(), oss.end());
  for (const auto &[name, v] : oss) text += name + ":" + v + "\n";
  return text + resource;
}

// Computes the HMAC-SHA1 of text under the secret and Base64-encodes it (28 characters for the
// 20-byte MAC); empty when HMAC fails.
std::string oss_sign(const std::string &secret, const std::string &text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &length) == nullptr) {
    return {};
  }
  return oss_base64_encode(mac, length);
}

std::string oss_object_url(const OssOptions &options, const std::string &bucket, const std::string &object) {
  std::string scheme;
  std::string host;
  split_endpoint(options.endpoint, scheme, host);
  const std::string path = "/" + percent_encode(object);
  if (options.is_cname) return scheme + "://" + host + path;
  if (is_ip_literal(host)) return scheme + "://" + host + "/" + bucket + path;
  return scheme + "://" + bucket + "." + host + path;
}

OssStatus oss_put_object_from_buffer(const OssOptions &options, const std::string &bucket,
                                     const std::string &object, const unsigned char *data, std::size_t size,
                                     const OssHeaders &headers) {
  // A null data pointer is sent as an empty body, whatever size says.
  BufferSource source{data, data != nullptr ? size : 0};
  return put_object(options, bucket, object, read_buffer, &source, static_cast<curl_off_t>(source.size), headers);
}

namespace {

// PUT of an open file's content from its start; the file stays open.
OssStatus put_from_stream(const OssOptions &options, const std::string &bucket, const std::string &object,
                          std::FILE *file, const OssHeaders &headers) {
  OssStatus status;
  struct stat st {};
  // The length sent is the size at fstat time; the reader then sends whatever fread returns.
  if (::fstat(::fileno(file), &st) != 0) {
    status.code = kOssFileInfoError;
    return status;
  }
  if (!S_ISREG(st.st_mode)) {  // a directory opens but cannot be read
    status.code = kOssFileReadError;
    return status;
  }
  // The stream may have been read or written before, so the body starts from offset 0.
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    status.code = kOssFileSeekError;
    return status;
  }
  FileSource source{file};
  status = put_object(options, bucket, object, read_file, &source, static_cast<curl_off_t>(st.st_size), headers);
  // A failed read overrides whatever put_object returned, a stop included, and drops any HTTP
  // status or message.
  if (source.read_failed) status = OssStatus{kOssFileReadError, {}, {}};
  return status;
}

}  // namespace

OssStatus oss_put_object_from_file(const OssOptions &options, const std::string &bucket, const std::string &object,
                                   const std::string &filename, const OssHeaders &headers) {
  // The glibc "e" mode flag opens the file with close-on-exec, so the descriptor is not inherited
  // by child processes.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename.c_str(), "rbe"));
  if (!file) return OssStatus{kOssOpenFileError, {}, {}};
  return put_from_stream(options, bucket, object, file.get(), headers);
}

OssStatus oss_put_object_from_fd(const OssOptions &options, const std::string &bucket, const std::string &object,
                                 int fd, const OssHeaders &headers) {
  // A stream of its own over a copy of the descriptor: the caller's stays
  // open and is the caller's to close.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The copy shares its file offset with the caller's descriptor, so the rewind in put_from_stream
  // and the reads move the caller's offset too. A failed fdopen leaves the copy open, hence the
  // explicit close.
  std::unique_ptr<std::FILE, FileCloser> file(copy >= 0 ? ::fdopen(copy, "rb") : nullptr);
  if (!file) {
    if (copy >= 0) ::close(copy);
    return OssStatus{kOssOpenFileError, {}, {}};
  }
  return put_from_stream(options, bucket, object, file.get(), headers);
}

// Adds one second per whole kOssPutFloorBytesPerSecond bytes to the base, dropping the remainder.
// For example, an object of 2.5 times that rate gets the base plus 2000 ms.
long oss_put_budget_ms(std::size_t size) {
  return kOssPutBaseMs + static_cast<long>(size / static_cast<std::size_t>(kOssPutFloorBytesPerSecond)) * 1000;
}

// Sends one GET with the caller's headers and the same limits as a PUT, but with the fixed
// kOssRequestBudgetMs. The reply body is kept up to 64 KiB whatever the status.
OssHttpReply oss_http_get(const std::string &url, const OssHeaders &headers, const std::atomic<unsigned> *stop) {
  OssHttpReply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.code = kOssInternalError;
    reply.error = "no request handle";
    return reply;
  }
  // A URL with control bytes is refused as kOssConnectionFailed, while a header with them gives
  // kOssInternalError.
  if (wuva_has_control_bytes(url)) {
    reply.code = kOssConnectionFailed;
    reply.error = "control bytes in the URL, not sent";
    return reply;
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto &[key, value] : headers) {
    if (wuva_has_control_bytes(key) || wuva_has_control_bytes(value)) {
      reply.code = kOssInternalError;
      reply.error = "control bytes in a header, not sent";
      return reply;
    }
    curl_slist *next = curl_slist_append(list.get(), (key + ": " + value).c_str());
    if (next == nullptr) {
      reply.code = kOssInternalError;
      reply.error = "out of memory";
      return reply;
    }
    // As in put_object, release comes before reset because the appended list may keep the same
    // head pointer.
    list.release();
    list.reset(next);
  }
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kWuvaUserAgent);
  set_limits(c, kOssRequestBudgetMs, stop);
  const CURLcode rc = curl_easy_perform(c);
  // A stop abort also ends up here and is reported with libcurl's abort text. No error body is
  // parsed for a GET.
  if (rc != CURLE_OK) {
    reply.code = kOssConnectionFailed;
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  long http = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
  reply.code = static_cast<int>(http);
  return reply;
}
