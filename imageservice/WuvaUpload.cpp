#include "WuvaUpload.h"

#include "JuxDES.h"
#include "WuvaConfig.h"
#include "WuvaLog.h"
#include "WuvaPaths.h"

#include <mxml.h>
#include <openssl/crypto.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// What the upload thread and the upload order share: the cached
// credentials, guarded by the credential lock. Everything else of an attempt
// is the thread's own.
struct UploadState {
  std::mutex credential_lock;
  std::string key_id;  // empty: no credentials cached
  std::string key_secret;
  std::string sts_token;
  std::string endpoint;
  std::string bucket;

  // The thread's own.
  ImageRecord current;
  std::vector<unsigned char> current_image;
  std::string object_name;
  std::string callback;
  int failure_count = 0;

  std::thread thread;
  std::mutex wait_mutex;  // back-off waits, ended early by a stop
  std::condition_variable wait_cond;
  std::atomic<long> unit_ms{1000};
  std::mutex log_mutex;
  std::vector<int> backoff_log;
  std::atomic<unsigned> sts_requests{0};
  std::atomic<bool> autostart{true};
};

UploadState g_upload;

// Seconds (of the back-off unit) between two tries of the rows the index
// could not take: a full working directory or a lock is not over at once.
constexpr int kIndexRetrySeconds = 5;

// Mini-XML reports parse errors on standard error by default; the credential
// request reports them in its own words.
void quiet_xml_errors(const char *) {}

template <std::size_t N>
std::string cut(const char *text) {
  return std::string(text, strnlen(text, N - 1));
}

// JSON string content: a callback URL with a quotation mark or a backslash
// must not change the callback document's structure.
std::string json_escaped(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Text of the first child of the first element named name at or after from.
bool find_text(mxml_node_t *from, mxml_node_t *top, const char *name, std::string &text) {
  mxml_node_t *node = mxmlFindElement(from, top, name, nullptr, nullptr, MXML_DESCEND);
  if (node == nullptr) return false;
  mxml_node_t *child = mxmlGetFirstChild(node);
  const char *value = child != nullptr ? mxmlGetOpaque(child) : nullptr;
  text = value != nullptr ? value : "";
  return true;
}

struct XmlDeleter {
  void operator()(mxml_node_t *tree) const { mxmlDelete(tree); }
};

// The credential request proper, under the credential lock.
int fetch_sts_locked() {
  char tenant[32], channel[32], device_id[32], device_key[32], callback_url[100], sts_url[100];
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  wuva_config_get_channel_id(channel, sizeof channel);
  wuva_config_get_device_id(device_id, sizeof device_id);
  std::memset(device_key, 0, sizeof device_key);
  wuva_config_get_device_key(device_key, sizeof device_key);
  wuva_config_get_callback_url(callback_url, sizeof callback_url);
  wuva_config_get_sts_url(sts_url, sizeof sts_url);
  if (!g_upload.key_id.empty()) return 0;

  // The request key: this second (UTC, 4 bytes little-endian) under the
  // device key. The cloud derives the same key from RequestTime.
  const time_t now = ::time(nullptr);
  const auto seconds = static_cast<std::uint32_t>(now);
  const unsigned char clock[4] = {static_cast<unsigned char>(seconds), static_cast<unsigned char>(seconds >> 8),
                                  static_cast<unsigned char>(seconds >> 16),
                                  static_cast<unsigned char>(seconds >> 24)};
  unsigned char request_key[9] = {};
  ebc_des(clock, reinterpret_cast<const unsigned char *>(device_key), 0, request_key, sizeof clock);

  unsigned char cipher[kDesMaxCipherLength];
  const unsigned char cipher_length = ebc_des(reinterpret_cast<const unsigned char *>(device_id), request_key, 0,
                                              cipher, static_cast<unsigned char>(std::strlen(device_id)));
  const std::string signature = oss_base64_encode(cipher, cipher_length);

  const time_t local = now + TIME_ZONE;
  struct tm t {};
  ::gmtime_r(&local, &t);
  char request_time[32];  // 14 digits for every year up to 9999
  std::snprintf(request_time, sizeof request_time, "%04d%02d%02d%02d%02d%02d", (t.tm_year + 1900) % 10000,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);

  const std::string query = std::string("?TenantId=") + tenant + "&DeviceId=" + device_id +
                            "&RequestTime=" + request_time + "&Signature=";
  // The signature is a replayable credential: the log shows it masked.
  wuva_print("http request : %s\n", (sts_url + query + "***").c_str());
  g_upload.sts_requests.fetch_add(1);
  // A few seconds at most (and less at a stop): a cloud that trickles its
  // answer must not hold the uploads or the service's stop.
  const OssHttpReply reply = oss_http_get(sts_url + query + signature, {{"x-oss-meta-author", kUploadAuthor}},
                                          &wuva_handleimage_upload_stop_flag());
  if (reply.code < 0) {
    wuva_print("check upload config aose error : %s\n", reply.error.c_str());
    return 1;
  }
  if (reply.code < 200 || reply.code > 299) {
    wuva_print("check upload config http error : %d\n", reply.code);
    return 1;
  }
  if (reply.body.empty()) {
    wuva_print("check upload config error : body empty\n");
    return 1;
  }
  mxmlSetErrorCallback(quiet_xml_errors);
  std::unique_ptr<mxml_node_t, XmlDeleter> tree(mxmlLoadString(nullptr, reply.body.c_str(), MXML_OPAQUE_CALLBACK));
  if (!tree) {
    wuva_print("check upload config error : parse xml error\n");
    return 1;
  }
  mxml_node_t *result = mxmlFindElement(tree.get(), tree.get(), "Result", nullptr, nullptr, MXML_DESCEND);
  if (result == nullptr) {
    wuva_print("check upload config error : no Result\n");
    return 1;
  }
  std::string state, key_id, key_secret, token, endpoint, bucket;
  if (!find_text(result, tree.get(), "State", state)) {
    wuva_print("check upload config error : no State\n");
    return 1;
  }
  if (state.substr(0, 5) != "true") {
    wuva_print("check upload config state : false\n");
    return 1;
  }
  struct Field {
    const char *name;
    std::string *value;
  };
  for (const Field &f : {Field{"KeyId", &key_id}, Field{"KeySecret", &key_secret}, Field{"StsToken", &token},
                         Field{"Endpoint", &endpoint}, Field{"Bucket", &bucket}}) {
    // An empty KeyId would read as "nothing cached": it counts as missing.
    if (!find_text(result, tree.get(), f.name, *f.value) || (f.value == &key_id && key_id.empty())) {
      wuva_print("check upload config error : no %s\n", f.name);
      return 1;
    }
  }

  // The key id and the token go into request headers, the endpoint and the
  // bucket into URLs: a line end there would add headers or lines of the
  // cloud's choosing to every upload (the HTTP library sends them as they
  // are). Such an answer is refused; the log names the field, never its
  // value.
  for (const Field &f : {Field{"KeyId", &key_id}, Field{"StsToken", &token}, Field{"Endpoint", &endpoint},
                         Field{"Bucket", &bucket}}) {
    if (wuva_has_control_bytes(*f.value)) {
      wuva_print("check upload config error : %s holds control bytes\n", f.name);
      return 1;
    }
  }

  // The secret comes DES-coded under the request key, in Base64; it is
  // decoded from its whole text. A secret that does not decrypt fails the
  // request: signing with garbage would only earn refusals.
  std::string coded;
  unsigned char plain[kDesMaxCipherLength];
  unsigned char plain_length = 0;
  if (oss_base64_decode(key_secret, coded) && !coded.empty() && coded.size() <= kDesMaxCipherLength) {
    plain_length = ebc_des(reinterpret_cast<const unsigned char *>(coded.data()), request_key, 1, plain,
                           static_cast<unsigned char>(coded.size()));
  }
  if (plain_length == 0) {
    wuva_print("check upload config error : KeySecret cannot be decrypted\n");
    return 1;
  }
  g_upload.key_secret.assign(reinterpret_cast<const char *>(plain), strnlen(reinterpret_cast<char *>(plain), plain_length));
  OPENSSL_cleanse(plain, sizeof plain);
  g_upload.sts_token = token;
  g_upload.endpoint = cut<100>(endpoint.c_str());
  g_upload.bucket = cut<50>(bucket.c_str());
  g_upload.key_id = cut<32>(key_id.c_str());  // last: marks the credentials as cached
  wuva_print("OSS_ENDPOINT:%s\n", g_upload.endpoint.c_str());
  wuva_print("BUCKET_NAME:%s\n", g_upload.bucket.c_str());
  return 0;
}

// Waits the back-off; ends at once when the stop flag is set.
void backoff_wait(int seconds) {
  {
    std::lock_guard lock(g_upload.log_mutex);
    g_upload.backoff_log.push_back(seconds);
  }
  if (seconds <= 0) return;
  const std::atomic<unsigned> &stop = wuva_handleimage_upload_stop_flag();
  std::unique_lock lock(g_upload.wait_mutex);
  g_upload.wait_cond.wait_for(lock, std::chrono::milliseconds(g_upload.unit_ms.load() * seconds),
                              [&stop] { return stop.load() != 0; });
}

// The queue as the upload thread sees it: the head entry's copy, and its
// removal once uploaded, recognised by its sequence number.
struct QueueEntry {
  std::uint64_t sequence = 0;
};

bool queue_front(ImageRecord &record, std::vector<unsigned char> &bytes, QueueEntry &entry) {
  entry.sequence = wuva_handleimage_queue_front(record, bytes);
  return entry.sequence != 0;
}

void queue_remove(const QueueEntry &entry, const ImageRecord &record, bool uploaded) {
  wuva_handleimage_queue_take(entry.sequence);
  // A refill that ran while this capture was being stored may have queued
  // it a second time; its row is gone now, so the copy goes too. Not after
  // a missing file: the other entry may be the capture's own push, made
  // once its picture had its name.
  if (uploaded && record.size == 0) wuva_handleimage_queue_drop_copies(record);
}

OssHeaders upload_headers(const std::string &callback_base64) {
  return {{"x-oss-meta-author", kUploadAuthor}, {"Content-Type", "image/jpeg"}, {"x-oss-callback", callback_base64}};
}

// One attempt on the current record; true on success. uploaded tells
// whether the picture went up (a file entry whose picture is gone also
// counts as done); from_part whether it was read from its side file.
bool attempt(UploadFailure &kind, bool &uploaded, bool &from_part) {
  UploadState &s = g_upload;
  ImageRecord &r = s.current;
  char tenant[32], channel[32], callback_url[100];
  kind = UploadFailure::kA;
  uploaded = false;
  from_part = false;
  if (wuva_handleimage_fetch_sts() != 0) return false;
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  wuva_config_get_channel_id(channel, sizeof channel);
  wuva_config_get_callback_url(callback_url, sizeof callback_url);
  wuva_handleimage_build_callback(r, tenant, channel, callback_url, s.object_name, s.callback);
  const std::string callback64 =
      oss_base64_encode(reinterpret_cast<const unsigned char *>(s.callback.data()), s.callback.size());
  OssOptions options;
  std::string bucket;
  if (!wuva_handleimage_sts_options(options, bucket)) return false;
  options.stop = &wuva_handleimage_upload_stop_flag();  // a stop ends a slow upload
  OssHeaders headers = upload_headers(callback64);

  if (r.size > 0) {
    headers.emplace_back("Content-MD5", oss_content_md5(r.data, r.size));
    const OssStatus status = oss_put_object_from_buffer(options, bucket, s.object_name, r.data, r.size, headers);
    if (status.ok()) {
      wuva_print("put object from buffer with md5 succeeded\n");
      uploaded = true;
      return true;
    }
    wuva_print("put object from buffer with md5 failed,(%s,%s) error\n", status.error_code.c_str(),
               status.error_msg.c_str());
    kind = status.code == 403 ? UploadFailure::kC : UploadFailure::kB;
    return false;
  }

  // A picture whose row could not be written is read from its side file.
  const std::string path = wuva_handleimage_upload_path(r, from_part);
  wuva_print("filename:%s\n", path.c_str());
  wuva_print("OBJECT_NAME:%s\n", s.object_name.c_str());
  wuva_print("OSS_ENDPOINT:%s\n", options.endpoint.c_str());
  wuva_print("image_callback:%s\n", s.callback.c_str());
  OssStatus status = oss_put_object_from_file(options, bucket, s.object_name, path, headers);
  if (status.code == kOssOpenFileError && ::access(path.c_str(), F_OK) == 0) {
    // The row is written before the picture gets its name: a refill can
    // meet a capture that is still being stored. Its file is there now.
    status = oss_put_object_from_file(options, bucket, s.object_name, path, headers);
  }
  if (status.ok()) {
    uploaded = true;
    return true;
  }
  wuva_print("put object from file with md5 failed,(%d, %s,%s) error\n", status.code, status.error_code.c_str(),
             status.error_msg.c_str());
  if (status.code == 403) {
    kind = UploadFailure::kC;
    return false;
  }
  if (status.code >= kOssOpenFileError && status.code <= kOssFileReadError) {
    // The picture is gone or unreadable (the retention cleaner may have
    // removed its day): its row goes as if uploaded.
    wuva_print("file open or read error, delete\n");
    return true;
  }
  return false;
}

}  // namespace

int wuva_handleimage_backoff_seconds(int failure, UploadFailure kind) {
  if (failure <= 1) return kind == UploadFailure::kA ? 3 : 0;
  if (failure <= 3) return 10;
  return 30;
}

int wuva_handleimage_fetch_sts() {
  std::lock_guard lock(g_upload.credential_lock);
  return fetch_sts_locked();
}

bool wuva_handleimage_sts_options(OssOptions &options, std::string &bucket) {
  std::lock_guard lock(g_upload.credential_lock);
  if (g_upload.key_id.empty()) return false;
  options.endpoint = g_upload.endpoint;
  options.access_key_id = g_upload.key_id;
  options.access_key_secret = g_upload.key_secret;
  options.sts_token = g_upload.sts_token;
  options.is_cname = false;
  bucket = g_upload.bucket;
  return true;
}

void wuva_handleimage_drop_sts() {
  std::lock_guard lock(g_upload.credential_lock);
  g_upload.key_id.clear();
  OPENSSL_cleanse(g_upload.key_secret.data(), g_upload.key_secret.size());
  g_upload.key_secret.clear();
  g_upload.sts_token.clear();
}

void wuva_handleimage_build_callback(const ImageRecord &r, const char *tenant, const char *channel,
                                     const char *callback_url, std::string &object, std::string &callback) {
  char name[100];
  std::snprintf(name, sizeof name, "%s/%.8s/%s/%.14s.jpg", tenant, r.snaptime, channel, r.snaptime);
  object = name;

  char plate[2 * sizeof r.plate + 1] = {};
  const std::size_t plate_length = strnlen(r.plate, sizeof r.plate);
  for (std::size_t i = 0; i < plate_length; ++i) {
    std::snprintf(plate + 2 * i, 3, "%02X", static_cast<unsigned char>(r.plate[i]));
  }
  char text[1024];
  // The box goes crosswise: rx/ry carry the left/top edge, lx/ly the
  // right/bottom one, as the cloud reads them.
  std::snprintf(text, sizeof text,
                "{\"callbackUrl\":\"%s\",\"callbackBody\":\"width=%d&height=%d&vcolor=%d&vbrand=%d&vsize=%d&pcolor=%d"
                "&plate=%.20s&rx=%d&ry=%d&lx=%d&ly=%d&ptype=%d&snaptype=%d&snaptime=%.14s&score=%d"
                "&filename=${object}&bucket=${bucket}\",\"callbackBodyType\":\"application/x-www-form-urlencoded\"}",
                json_escaped(callback_url).c_str(), r.width, r.height, r.vcolor, r.vbrand, r.vsize, r.pcolor, plate,
                r.lx, r.ly, r.rx, r.ry, r.ptype, r.snaptype, r.snaptime, r.score);
  callback.assign(text, strnlen(text, 511));
}

void wuva_handleimage_upload_thread() {
  UploadState &s = g_upload;
  const std::atomic<unsigned> &stop = wuva_handleimage_upload_stop_flag();
  // Side files of an earlier run come first: their pictures join the rows
  // the first refill reads.
  wuva_handleimage_recover_parts();
  const auto retry = [&s] { return std::chrono::milliseconds(s.unit_ms.load() * kIndexRetrySeconds); };
  auto settled = std::chrono::steady_clock::now() - retry();
  while (stop.load() == 0) {
    // Rows the index could not take: tried again now and then, while the
    // uploads go on.
    if (wuva_handleimage_index_pending() && std::chrono::steady_clock::now() - settled >= retry()) {
      wuva_handleimage_settle_index();
      settled = std::chrono::steady_clock::now();
    }
    QueueEntry entry;
    if (!queue_front(s.current, s.current_image, entry)) {
      wuva_handleimage_queue_refill();
      if (wuva_handleimage_index_pending()) {
        wuva_handleimage_queue_wait_for(stop, static_cast<long>(retry().count()));
      } else {
        wuva_handleimage_queue_wait(stop);
      }
      std::this_thread::yield();
      continue;
    }
    UploadFailure kind = UploadFailure::kA;
    bool uploaded = false;
    bool from_part = false;
    if (attempt(kind, uploaded, from_part)) {
      if (s.current.size > 0) {
        wuva_print("upload from buffer success:%s,%s\n", s.current.filename, s.current.snaptime);
      } else {
        wuva_print("delete file:%s,%s\n", s.current.filename, s.current.snaptime);
        wuva_handleimage_upload_done(s.current, from_part, uploaded);
      }
      queue_remove(entry, s.current, uploaded);
      s.failure_count = 0;
      std::this_thread::yield();
      continue;
    }
    if (kind == UploadFailure::kC) wuva_handleimage_drop_sts();
    ++s.failure_count;
    backoff_wait(wuva_handleimage_backoff_seconds(s.failure_count, kind));
  }
}

int wuva_handleimage_upload_start() {
  wuva_handleimage_drop_sts();
  g_upload.failure_count = 0;
  g_upload.sts_requests.store(0);
  {
    std::lock_guard lock(g_upload.log_mutex);
    g_upload.backoff_log.clear();
  }
  if (!g_upload.autostart.load()) return 0;
  try {
    g_upload.thread = std::thread(wuva_handleimage_upload_thread);
  } catch (const std::system_error &e) {
    wuva_print("error in upload thread %d\n", e.code().value());
    return 1;
  }
  wuva_print("ok in upload thread\n");
  return 0;
}

void wuva_handleimage_upload_join() {
  {
    std::lock_guard lock(g_upload.wait_mutex);
    g_upload.wait_cond.notify_all();
  }
  if (g_upload.thread.joinable()) g_upload.thread.join();
  wuva_handleimage_drop_sts();
}

void wuva_handleimage_set_upload_autostart(bool on) { g_upload.autostart.store(on); }

void wuva_handleimage_set_backoff_unit(std::chrono::milliseconds unit) { g_upload.unit_ms.store(unit.count()); }

std::vector<int> wuva_handleimage_backoff_log() {
  std::lock_guard lock(g_upload.log_mutex);
  return g_upload.backoff_log;
}

unsigned wuva_handleimage_sts_requests() { return g_upload.sts_requests.load(); }
