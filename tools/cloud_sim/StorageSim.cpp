/*
 * Plays the object store for PUT uploads. handle checks the bucket and the failure switches, then
 * checks the request's signature and headers against keys_ and stores the body under the object
 * name. When callbacks are on, it replays the x-oss-callback request to the URL named there and
 * relays the answer. Refusal reasons, stored objects, store counts and store order are recorded
 * under mutex_ for tests to read; clear empties these records but keeps keys_ and the switches.
 * The mutex is released before the callback's POST, so other uploads and reads go on while it
 * waits.
 */
#include "StorageSim.h"

#include "SimCodec.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <memory>

namespace cloudsim {

namespace {

HttpReply error_reply(int status, const std::string &code, const std::string &message) {
  // The RequestId is fixed, so replies for the same refusal are byte-for-byte equal.
  return {status, "application/xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
              "</Message><RequestId>0000</RequestId></Error>\n"};
}

std::size_t keep(char *data, std::size_t size, std::size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  // Returning the full byte count tells curl everything was taken, so the transfer continues.
  return size * count;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // Searching resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

StorageSim::StorageSim(std::string address, std::uint16_t port, StorageKeys keys)
    : HttpStandIn(std::move(address), port), keys_(std::move(keys)) {}

void StorageSim::set_keys(const StorageKeys &keys) {
  std::lock_guard lock(mutex_);
  keys_ = keys;
}
// n counts uploads refused as expired; only requests that pass the bucket and failing checks use
// one up.
void StorageSim::refuse_next(int n) {
  std::lock_guard lock(mutex_);
  refuse_ = n;
}
void StorageSim::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}
void StorageSim::set_callbacks(bool on) {
  std::lock_guard lock(mutex_);
  callbacks_ = on;
}
void StorageSim::clear() {
  std::lock_guard lock(mutex_);
  objects_.clear();
  counts_.clear();
  refusals_.clear();
  order_.clear();
  callbacks_failed_ = 0;
}
std::map<std::string, std::string> StorageSim::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}
std::map<std::string, int> StorageSim::stored_counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}
std::vector<std::string> StorageSim::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}
std::vector<std::string> StorageSim::order() const {
  std::lock_guard lock(mutex_);
  return order_;
}
int StorageSim::callbacks_failed() const {
  std::lock_guard lock(mutex_);
  return callbacks_failed_;
}

// Empty when the request is acceptable, else the reason.
std::string StorageSim::check(const HttpRequest &request, const std::string &object) const {
  const std::string authorization = request.header("Authorization");
  const std::string prefix = "OSS " + keys_.key_id + ":";
  // compare against a prefix longer than the header is nonzero, so a missing Authorization fails
  // here.
  if (authorization.compare(0, prefix.size(), prefix) != 0) return "InvalidAccessKeyId";
  const std::string expected =
      hmac_sha1_base64(keys_.key_secret, storage_string_to_sign("PUT", request.headers, "/" + keys_.bucket + "/" + object));
  if (authorization.substr(prefix.size()) != expected) return "SignatureDoesNotMatch";
  // An empty Date can still be signed consistently, so it is refused here on its own after the
  // signature check.
  if (request.header("Date").empty()) return "MissingDate";
  if (request.header("x-oss-security-token") != keys_.sts_token) return "InvalidSecurityToken";
  if (request.header("x-oss-meta-author") != "Tessavoric") return "MissingAuthor";
  // Pictures go up as JPEG, the files of an upload order as plain text.
  const std::string type = request.header("Content-Type");
  if (type != "image/jpeg" && type != "text/plain") return "InvalidContentType";
  bool has_md5 = false;
  const std::string md5 = request.header("Content-MD5", &has_md5);
  // Content-MD5 is optional, but once present, even empty, it must equal the body's digest.
  if (has_md5 && md5 != md5_base64(request.body)) return "InvalidDigest";
  return {};
}

bool StorageSim::post_callback(const std::string &header, const std::string &object, std::string &answer) const {
  std::string json;
  // The callback header carries Base64-coded JSON.
  if (!unbase64(header, json)) return false;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!doc) return false;
  const cJSON *url = cJSON_GetObjectItemCaseSensitive(doc.get(), "callbackUrl");
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(doc.get(), "callbackBody");
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(doc.get(), "callbackBodyType");
  // callbackUrl and callbackBody are required, while callbackBodyType falls back to form encoding.
  if (!cJSON_IsString(url) || !cJSON_IsString(body)) return false;
  const std::string filled =
      replace_all(replace_all(body->valuestring, "${object}", object), "${bucket}", keys_.bucket);
  const std::string content_type =
      std::string("Content-Type: ") + (cJSON_IsString(type) ? type->valuestring : "application/x-www-form-urlencoded");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  curl_slist *headers = curl_slist_append(nullptr, content_type.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url->valuestring);
  // Setting POSTFIELDS makes this a POST; filled stays alive until the transfer ends.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, filled.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // NOSIGNAL keeps curl's timeout from using signals, which matters because this runs on a
  // connection thread.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // Only an HTTP 200 counts; a server that answers with any other status is a failure.
  return rc == CURLE_OK && status == 200;
}

HttpReply StorageSim::handle(const HttpRequest &request) {
  if (request.method != "PUT") return error_reply(405, "MethodNotAllowed", "only PUT");
  std::string callback;
  std::string object;
  {
    std::lock_guard lock(mutex_);
    const std::string prefix = "/" + keys_.bucket + "/";
    if (request.path.compare(0, prefix.size(), prefix) != 0) {
      refusals_.push_back("NoSuchBucket");
      return error_reply(404, "NoSuchBucket", "the bucket does not exist");
    }
    object = request.path.substr(prefix.size());
    if (failing_) {
      refusals_.push_back("InternalError");
      return error_reply(500, "InternalError", "storage failing");
    }
    // failing_ wins over refuse_, so refusals are not used up while the store is failing.
    if (refuse_ > 0) {
      --refuse_;
      refusals_.push_back("SecurityTokenExpired");
      return error_reply(403, "SecurityTokenExpired", "the security token has expired");
    }
    const std::string reason = check(request, object);
    if (!reason.empty()) {
      refusals_.push_back(reason);
      // Only a digest mismatch is a 400; every other check failure answers 403.
      return error_reply(reason == "InvalidDigest" ? 400 : 403, reason, "request refused: " + reason);
    }
    // A second upload of the same name replaces the body, while counts_ and order_ keep every
    // store.
    objects_[object] = request.body;
    ++counts_[object];
    order_.push_back(object);
    // With callbacks off, the upload ends with an empty 200 and callbacks_failed_ does not change.
    if (!callbacks_) return {200, "text/plain", ""};
    callback = request.header("x-oss-callback");
  }
  // The callback runs without the lock: the cloud may be slow.
  std::string answer;
  // A missing x-oss-callback header is counted as a failed callback as well, though the object
  // stays stored.
  if (!callback.empty() && post_callback(callback, object, answer)) return {200, "application/json", answer};
  std::lock_guard lock(mutex_);
  ++callbacks_failed_;
  // Status 203 tells the uploader that the object was stored but its callback failed.
  return error_reply(203, "CallbackFailed", "the callback failed");
}

}  // namespace cloudsim
