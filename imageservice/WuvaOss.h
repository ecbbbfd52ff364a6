// Object-storage client of the image service: a thin layer over libcurl and
// OpenSSL that speaks the storage service's HTTP interface. It puts one
// object from a buffer or from a file, signs each request with the access key
// pair ("Authorization: OSS <KeyId>:<signature>"), carries the security token
// of temporary credentials, and turns a refusal into its HTTP status with the
// error code and message of the reply's XML body. A plain GET serves the
// credential request to the parking cloud.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The credentials and the place of one request.
struct OssOptions {
  std::string endpoint;  // host[:port], optionally with "http://" or "https://"
  std::string access_key_id;
  std::string access_key_secret;
  std::string sts_token;  // empty: long-term keys, no token header
  bool is_cname = false;  // true: the endpoint already names the bucket
  // Set from another thread: the running request ends at its next progress
  // check (within about a second).
  const std::atomic<unsigned> *stop = nullptr;
};

// Result of a request: the HTTP status (or one of the negative client codes
// below) with the service's error code and message when it refused.
struct OssStatus {
  int code = 0;
  std::string error_code;
  std::string error_msg;
  bool ok() const { return code >= 200 && code <= 299; }
};

// Client error codes (negative, never an HTTP status). The four file codes
// mean the picture file cannot be opened, positioned, examined or read.
inline constexpr int kOssOpenFileError = -985;
inline constexpr int kOssFileSeekError = -984;
inline constexpr int kOssFileInfoError = -983;
inline constexpr int kOssFileReadError = -982;
inline constexpr int kOssConnectionFailed = -996;  // no reply: refused, reset, timed out
inline constexpr int kOssInternalError = -999;     // the client could not set the request up

using OssHeaders = std::vector<std::pair<std::string, std::string>>;

// PUT of size bytes at data as bucket/object with the given extra headers.
OssStatus oss_put_object_from_buffer(const OssOptions &options, const std::string &bucket,
                                     const std::string &object, const unsigned char *data, std::size_t size,
                                     const OssHeaders &headers);

// PUT of the file's content, streamed from the file.
OssStatus oss_put_object_from_file(const OssOptions &options, const std::string &bucket, const std::string &object,
                                   const std::string &filename, const OssHeaders &headers);

// PUT of the content of a file already open for reading (from its start);
// fd stays open.
OssStatus oss_put_object_from_fd(const OssOptions &options, const std::string &bucket, const std::string &object,
                                 int fd, const OssHeaders &headers);

// The text a request's signature covers: method, Content-MD5, Content-Type,
// Date (each followed by a line feed; absent ones empty), every "x-oss-"
// header lower-cased and sorted as "name:value\n", then the resource
// "/bucket/object". Header names are matched without regard to case.
std::string oss_string_to_sign(const std::string &method, const OssHeaders &headers, const std::string &resource);

// Base64 of HMAC-SHA1(secret, text).
std::string oss_sign(const std::string &secret, const std::string &text);

// URL of bucket/object at the endpoint: path style ("host/bucket/object")
// when the host is an IP literal or the endpoint is a CNAME of the bucket's,
// virtual-host style ("bucket.host/object") otherwise. The object name is
// percent-encoded, its slashes kept.
std::string oss_object_url(const OssOptions &options, const std::string &bucket, const std::string &object);

// Standard Base64 with padding, and its decoder (false on bad input).
std::string oss_base64_encode(const unsigned char *data, std::size_t size);
bool oss_base64_decode(const std::string &text, std::string &out);

// Base64 of the MD5 digest of the bytes (RFC 1864 Content-MD5).
std::string oss_content_md5(const unsigned char *data, std::size_t size);

// A plain HTTP GET. code is the HTTP status, or kOssConnectionFailed with
// error set to the reason when no reply came.
struct OssHttpReply {
  int code = 0;
  std::string body;
  std::string error;
};
OssHttpReply oss_http_get(const std::string &url, const OssHeaders &headers,
                          const std::atomic<unsigned> *stop = nullptr);

// Request time limits (seconds): to connect, and without progress.
inline constexpr long kOssConnectTimeout = 10;
inline constexpr long kOssStallTimeout = 30;
// Whole-request limits, however slowly a host trickles its answer: a plain
// GET (the credential request) gets a few seconds; a PUT gets a base and
// the time its body takes at a floor rate far below any link a lot uses.
inline constexpr long kOssRequestBudgetMs = 5000;
inline constexpr long kOssPutBaseMs = 10000;
inline constexpr long kOssPutFloorBytesPerSecond = 16 * 1024;

// The whole-request limit of a PUT of size bytes, in milliseconds.
long oss_put_budget_ms(std::size_t size);
