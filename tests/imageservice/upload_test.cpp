// Cloud upload against the cloud and object-storage stand-ins on loopback:
// the credential request and its answers, the callback document, uploads of
// file and buffer entries, refusals, back-off, storage outages and stopping.
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaUpload.h"
#include "http_fixture_support.h"
#include "wuva_test_support.h"

#include "SimCodec.h"
#include "cloud_support.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_upload_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Dk8bytes";

class UploadTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(clouds_.start());
    wuva_handleimage_set_backoff_unit(std::chrono::milliseconds(1));
  }
  void use_credentials(const cloudsim::Credentials &c) { clouds_.use_credentials(c); }
  std::string conf(const char *store_type = "3") const { return cloud_conf(cloud_, kDeviceId, kDeviceKey, store_type); }
  // Starts configuration and picture store; the upload thread only when asked.
  void start(bool upload_thread, const char *store_type = "3") {
    write_file("image.conf", conf(store_type));
    ASSERT_NO_FATAL_FAILURE(start_store("pics", upload_thread));
    started_ = true;
  }
  void stop() {
    if (!started_) return;
    stop_store();
    started_ = false;
  }
  void TearDown() override {
    stop();
    wuva_handleimage_set_upload_autostart(true);
    clouds_.stop();
    InTempDir::TearDown();
  }
  void capture(const std::string &snaptime, const char *plate = "\xd5\xe3" "A12345") {
    bytes_.push_back("JPEG" + snaptime + std::string(2000 + bytes_.size() * 37, static_cast<char>(bytes_.size())));
    ImageRecord r;
    std::snprintf(r.snaptime, sizeof r.snaptime, "%s", snaptime.c_str());
    std::snprintf(r.plate, sizeof r.plate, "%s", plate);
    r.vcolor = 3;
    r.pcolor = 1;
    r.lx = 100;
    r.ly = 200;
    r.rx = 300;
    r.ry = 400;
    r.ptype = 2;
    r.score = 97;
    r.size = static_cast<std::uint32_t>(bytes_.back().size());
    r.data = reinterpret_cast<const unsigned char *>(bytes_.back().data());
    wuva_handleimage_process(r);
  }
  static std::string object_of(const std::string &snaptime) {
    return "T1/" + snaptime.substr(0, 8) + "/C1/" + snaptime.substr(0, 14) + ".jpg";
  }


 public:  // the failure cases' fault and heal steps reach the stand-ins
  CloudStandIns clouds_{kDeviceKey};
  cloudsim::CloudSim &cloud_ = clouds_.cloud;
  cloudsim::StorageSim &storage_ = clouds_.storage;

 protected:
  bool started_ = false;
  std::deque<std::string> bytes_;
};

// The credential request: what each answer of the cloud leads to, and that a
// failure caches nothing.
TEST_F(UploadTest, CredentialAnswers) {
  struct Case {
    cloudsim::StsMode mode;
    const char *missing;
    const char *message;
  };
  using cloudsim::StsMode;
  const Case cases[] = {
      {StsMode::kStateFalse, "", "check upload config state : false\n"},
      {StsMode::kStateTrueCaps, "", "check upload config state : false\n"},
      {StsMode::kMissing, "Result", "check upload config error : no Result\n"},
      {StsMode::kMissing, "State", "check upload config error : no State\n"},
      {StsMode::kMissing, "KeyId", "check upload config error : no KeyId\n"},
      {StsMode::kMissing, "KeySecret", "check upload config error : no KeySecret\n"},
      {StsMode::kMissing, "StsToken", "check upload config error : no StsToken\n"},
      {StsMode::kMissing, "Endpoint", "check upload config error : no Endpoint\n"},
      {StsMode::kMissing, "Bucket", "check upload config error : no Bucket\n"},
      {StsMode::kNotXml, "", "check upload config error : parse xml error\n"},
      {StsMode::kEmpty, "", "check upload config error : body empty\n"},
      {StsMode::kHttp500, "", "check upload config http error : 500\n"},
      {StsMode::kHttp403, "", "check upload config http error : 403\n"},
      {StsMode::kBadSecret, "", "check upload config error : KeySecret cannot be decrypted\n"},
  };
  start(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    SCOPED_TRACE(c.missing);
    cloud_.set_mode(c.mode, c.missing);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wuva_handleimage_fetch_sts(), 1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.message));
    OssOptions options;
    std::string bucket;
    EXPECT_FALSE(wuva_handleimage_sts_options(options, bucket));
  }
  // Every request was signed right and carried the author header.
  for (const cloudsim::StsRequest &r : cloud_.sts_requests()) {
    EXPECT_TRUE(r.signature_ok) << r.target;
    EXPECT_TRUE(r.author_ok);
    EXPECT_EQ(r.query.at("TenantId"), "T1");
    EXPECT_EQ(r.query.at("DeviceId"), kDeviceId);
  }

  // A good answer is cached: the next call sends nothing.
  cloud_.set_mode(cloudsim::StsMode::kOk);
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_handleimage_fetch_sts(), 0);
  EXPECT_EQ(wuva_handleimage_fetch_sts(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("OSS_ENDPOINT:" + storage_.host() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUCKET_NAME:parking-pictures\n"));
  EXPECT_EQ(cloud_.sts_requests().size(), std::size(cases) + 1);
  OssOptions options;
  std::string bucket;
  ASSERT_TRUE(wuva_handleimage_sts_options(options, bucket));
  EXPECT_EQ(options.access_key_secret, cloud_.credentials().key_secret);
  EXPECT_EQ(options.sts_token, cloud_.credentials().sts_token);

  // The cloud out of reach.
  wuva_handleimage_drop_sts();
  cloud_.stop();
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_handleimage_fetch_sts(), 1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("check upload config aose error : "));
}

// The key id and the token of the credential answer go into request
// headers, the endpoint and the bucket into URLs: an answer with a control
// byte in one of them (a line end would add headers of the cloud's choosing
// to every upload) is refused and nothing is cached; the log names the
// field, never its value. Each field's plain value is taken (above).
TEST_F(UploadTest, CredentialFieldsWithControlBytesAreRefused) {
  struct Case {
    const char *field;
    std::string value;
  };
  const cloudsim::Credentials good = cloud_.credentials();
  const std::vector<Case> cases = {
      {"StsToken", "token\nX-Injected: 1"},
      {"StsToken", "token\r\nX-Injected: 1"},
      {"StsToken", "token&#13;&#10;X-Injected: 1"},  // character references decode to CR LF
      {"KeyId", "STS.id\nX-Injected: 1"},
      {"Endpoint", good.endpoint + "\n"},
      {"Bucket", "parking-pictures\n"},
  };
  start(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    cloudsim::Credentials bad = good;
    if (std::string(c.field) == "StsToken") bad.sts_token = c.value;
    if (std::string(c.field) == "KeyId") bad.key_id = c.value;
    if (std::string(c.field) == "Endpoint") bad.endpoint = c.value;
    if (std::string(c.field) == "Bucket") bad.bucket = c.value;
    cloud_.set_credentials(bad);
    wuva_handleimage_drop_sts();
    testing::internal::CaptureStdout();
    const int result = wuva_handleimage_fetch_sts();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1);
    EXPECT_THAT(out, HasSubstr(std::string("check upload config error : ") + c.field + " holds control bytes\n"));
    EXPECT_THAT(out, Not(HasSubstr("X-Injected")));
    OssOptions options;
    std::string bucket;
    EXPECT_FALSE(wuva_handleimage_sts_options(options, bucket));
  }
}

// Below the credential check, the storage client itself sends no request
// whose header or URL holds a control byte: nothing reaches the storage.
TEST_F(UploadTest, StorageClientSendsNoControlBytes) {
  const cloudsim::Credentials c = cloud_.credentials();
  OssOptions options;
  options.endpoint = storage_.host();
  options.access_key_id = c.key_id;
  options.access_key_secret = c.key_secret;
  options.sts_token = c.sts_token + "\r\nX-Injected: 1";
  const unsigned char bytes[] = "picture";
  OssStatus status = oss_put_object_from_buffer(options, c.bucket, "T1/x.jpg", bytes, sizeof bytes,
                                                {{"Content-Type", "image/jpeg"}});
  EXPECT_EQ(status.code, kOssInternalError);
  options.sts_token = c.sts_token;
  status = oss_put_object_from_buffer(options, c.bucket, "T1/x.jpg", bytes, sizeof bytes,
                                      {{"Content-Type", "image/jpeg\nX-Injected: 1"}});
  EXPECT_EQ(status.code, kOssInternalError);
  EXPECT_THAT(status.error_msg, Not(HasSubstr("X-Injected")));
  EXPECT_TRUE(storage_.refusals().empty());
  EXPECT_TRUE(storage_.objects().empty());
  // The same request without them is stored.
  status = oss_put_object_from_buffer(options, c.bucket, "T1/x.jpg", bytes, sizeof bytes,
                                      {{"Content-Type", "image/jpeg"}, {"x-oss-meta-author", "Tessavoric"}});
  EXPECT_TRUE(status.ok()) << status.code << " " << (storage_.refusals().empty() ? "" : storage_.refusals().back());
}

// A secret whose coded text is longer than the secret field and a token far
// longer than the token field both arrive whole.
TEST_F(UploadTest, LongSecretAndTokenArriveWhole) {
  cloudsim::Credentials c = cloud_.credentials();
  c.key_secret = std::string(75, 'S') + "+/=x";  // 79 characters, 108 in transit
  c.sts_token = std::string(1500, 'T') + "/+=end";
  use_credentials(c);
  start(false);
  testing::internal::CaptureStdout();
  ASSERT_EQ(wuva_handleimage_fetch_sts(), 0);
  testing::internal::GetCapturedStdout();
  OssOptions options;
  std::string bucket;
  ASSERT_TRUE(wuva_handleimage_sts_options(options, bucket));
  EXPECT_EQ(options.access_key_secret, c.key_secret);
  EXPECT_EQ(options.sts_token, c.sts_token);
}

// The callback document and the object name of a capture.
TEST_F(UploadTest, CallbackDocument) {
  struct Case {
    const char *plate;
    const char *hex;
  };
  const Case cases[] = {
      {"\xd5\xe3" "A12345", "D5E3413132333435"},      // 8 GBK bytes: 16 digits
      {"ABCDEFGHIJKL", "4142434445464748494A"},      // 12 bytes: cut to 20 digits
      {"", ""},
  };
  for (const Case &c : cases) {
    ImageRecord r;
    std::snprintf(r.snaptime, sizeof r.snaptime, "%s", "20261214103000000");
    std::snprintf(r.plate, sizeof r.plate, "%s", c.plate);
    r.vcolor = 255;
    r.vsize = 4;
    r.pcolor = 9;
    r.lx = 11;
    r.ly = 22;
    r.rx = 33;
    r.ry = 44;
    r.ptype = 5;
    r.score = 88;
    std::string object, callback;
    wuva_handleimage_build_callback(r, "T9", "C9", "http://cloud/cb", object, callback);
    EXPECT_EQ(object, "T9/20261214/C9/20261214103000.jpg");
    EXPECT_EQ(callback, std::string("{\"callbackUrl\":\"http://cloud/cb\",\"callbackBody\":\"width=0&height=0&vcolor=255"
                                    "&vbrand=0&vsize=4&pcolor=9&plate=") +
                            c.hex +
                            "&rx=11&ry=22&lx=33&ly=44&ptype=5&snaptype=0&snaptime=20261214103000&score=88"
                            "&filename=${object}&bucket=${bucket}\",\"callbackBodyType\":"
                            "\"application/x-www-form-urlencoded\"}");
  }
  // A callback URL cannot change the document's structure.
  ImageRecord r;
  std::string object, callback;
  wuva_handleimage_build_callback(r, "T", "C", "http://x/\",\"callbackBody\":\"evil", object, callback);
  EXPECT_THAT(callback, HasSubstr("\"callbackUrl\":\"http://x/\\\",\\\"callbackBody\\\":\\\"evil\","));
}

// Captures of store type 3 end as objects with identical bytes and callbacks
// at the cloud; their rows go. One credential serves them all, and no line
// shows a credential or the request's signature.
TEST_F(UploadTest, FileEntriesUploadedWithCallbacks) {
  testing::internal::CaptureStdout();
  start(true);
  const std::vector<std::string> times = {"20261214103000000", "20261214103001000", "20261214103002000",
                                          "20261214103003000"};
  for (const std::string &t : times) capture(t);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == times.size() && row_count() == 0; }));
  ASSERT_TRUE(wait_for([&] { return cloud_.callbacks().size() == times.size(); }));
  stop();
  const std::string out = testing::internal::GetCapturedStdout();

  const auto objects = storage_.objects();
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string name = object_of(times[i]);
    ASSERT_EQ(objects.count(name), 1u) << name;
    EXPECT_EQ(objects.at(name), bytes_[i]) << name;
    EXPECT_EQ(objects.at(name), read_file("pics/" + name));  // the picture stays on the card
  }
  for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
  std::vector<std::string> seen;
  for (const auto &cb : cloud_.callbacks()) {
    seen.push_back(cb.at("filename"));
    EXPECT_EQ(cb.at("bucket"), "parking-pictures");
    EXPECT_EQ(cb.at("plate"), "D5E3413132333435");
    EXPECT_EQ(cb.at("snaptime"), cb.at("filename").substr(15, 14));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{object_of(times[0]), object_of(times[1]), object_of(times[2]),
                                            object_of(times[3])}));
  EXPECT_EQ(cloud_.sts_requests().size(), 1u);
  EXPECT_THAT(out, HasSubstr("delete file:pics/" + object_of(times[3]) + "," + times[3] + "\n"));
  EXPECT_THAT(out, HasSubstr("http request : " + cloud_.sts_url() + "?TenantId=T1&DeviceId=" + kDeviceId));

  // Nothing secret in the log.
  const cloudsim::Credentials c = cloud_.credentials();
  const std::string signature = cloud_.sts_requests().at(0).query.at("Signature");
  for (const std::string &secret : {std::string(kDeviceKey), c.key_id, c.key_secret, c.sts_token, signature}) {
    EXPECT_THAT(out, Not(HasSubstr(secret))) << secret;
  }
}

// Store type 2: the entry carries its bytes, sent with their Content-MD5.
TEST_F(UploadTest, BufferEntriesUploadedWithDigest) {
  testing::internal::CaptureStdout();
  start(true, "2");
  capture("20261214110000000");
  capture("20261214110001000");
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 2; }));
  ASSERT_TRUE(wait_for([&] { return wuva_handleimage_queue_size() == 0; }));
  stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(storage_.objects().at(object_of("20261214110000000")), bytes_[0]);
  EXPECT_EQ(storage_.objects().at(object_of("20261214110001000")), bytes_[1]);
  EXPECT_THAT(out, HasSubstr("put object from buffer with md5 succeeded\n"));
  EXPECT_THAT(out, HasSubstr("upload from buffer success:,20261214110001000\n"));
  EXPECT_TRUE(storage_.refusals().empty());
  EXPECT_FALSE(exists("pics/T1"));
}

// A 403 drops the credentials: a new request at once, the entry retried
// without a wait. Other refusals and credential failures back off.
TEST_F(UploadTest, FailureKindsAndWaits) {
  struct Case {
    const char *name;
    const char *store_type;
    std::function<void(UploadTest &)> fault;
    std::function<void(UploadTest &)> heal;
    std::size_t failures;
    std::vector<int> waits;
    std::size_t sts_requests;
  };
  const Case cases[] = {
      {"403 once", "3", [](UploadTest &t) { t.storage_.refuse_next(1); }, [](UploadTest &) {}, 1, {0}, 2},
      {"403 twice", "2", [](UploadTest &t) { t.storage_.refuse_next(2); }, [](UploadTest &) {}, 2, {0, 10}, 3},
      {"credentials fail (A)", "3", [](UploadTest &t) { t.cloud_.set_mode(cloudsim::StsMode::kHttp500); },
       [](UploadTest &t) { t.cloud_.set_mode(cloudsim::StsMode::kOk); }, 5, {3, 10, 10, 30, 30}, 6},
      {"storage 500, buffer (B)", "2", [](UploadTest &t) { t.storage_.set_failing(true); },
       [](UploadTest &t) { t.storage_.set_failing(false); }, 4, {0, 10, 10, 30}, 1},
      {"storage 500, file (A)", "3", [](UploadTest &t) { t.storage_.set_failing(true); },
       [](UploadTest &t) { t.storage_.set_failing(false); }, 4, {3, 10, 10, 30}, 1},
      {"secret does not decrypt (A)", "3", [](UploadTest &t) { t.cloud_.set_mode(cloudsim::StsMode::kBadSecret); },
       [](UploadTest &t) { t.cloud_.set_mode(cloudsim::StsMode::kOk); }, 2, {3, 10}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(*this);
    testing::internal::CaptureStdout();
    start(true, c.store_type);
    const std::size_t before = cloud_.sts_requests().size();
    capture("20261214120000000");
    ASSERT_TRUE(wait_for([&] { return wuva_handleimage_backoff_log().size() >= c.failures; }));
    c.heal(*this);
    ASSERT_TRUE(wait_for([&] { return storage_.objects().count(object_of("20261214120000000")) == 1; }));
    ASSERT_TRUE(wait_for([&] { return wuva_handleimage_queue_size() == 0 && row_count() == 0; }));
    stop();
    testing::internal::GetCapturedStdout();
    const std::vector<int> log = wuva_handleimage_backoff_log();
    ASSERT_GE(log.size(), c.failures);
    EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + static_cast<long>(c.failures)), c.waits);
    if (c.waits.size() == log.size()) {
      EXPECT_EQ(cloud_.sts_requests().size() - before, c.sts_requests);
    }
    EXPECT_EQ(storage_.stored_counts().at(object_of("20261214120000000")), 1);
    storage_.clear();
  }
}

// The storage out of reach: the rows wait; once it is back every capture is
// uploaded, newest first, none lost and none twice.
TEST_F(UploadTest, StorageDownThenBack) {
  storage_.stop();
  testing::internal::CaptureStdout();
  start(true);
  std::vector<std::string> times;
  for (int i = 0; i < 6; ++i) {
    times.push_back("2026121413000" + std::to_string(i) + "000");
    capture(times.back());
  }
  ASSERT_TRUE(wait_for([&] { return wuva_handleimage_backoff_log().size() >= 3; }));
  EXPECT_EQ(row_count(), 6);
  ASSERT_TRUE(storage_.start());
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == times.size() && row_count() == 0; }));
  ASSERT_TRUE(wait_for([&] { return wuva_handleimage_queue_size() == 0; }));
  stop();
  testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(storage_.objects().at(object_of(times[i])), bytes_[i]);
  }
  for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
  std::vector<std::string> newest_first;
  for (auto it = times.rbegin(); it != times.rend(); ++it) newest_first.push_back(object_of(*it));
  EXPECT_EQ(storage_.order(), newest_first);
}

// A refill that reads a capture's row while the capture is being queued
// puts the picture in the queue twice: it is uploaded once, and entries of
// other pictures stay.
TEST_F(UploadTest, PictureQueuedTwiceIsUploadedOnce) {
  testing::internal::CaptureStdout();
  start(false);
  capture("20261214160000000");
  capture("20261214160001000");
  wuva_handleimage_queue_refill();  // as if it ran while the captures were stored
  ASSERT_EQ(wuva_handleimage_queue_size(), 4u);
  wuva_handleimage_set_upload_autostart(true);
  ASSERT_EQ(wuva_handleimage_upload_start(), 0);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 2 && wuva_handleimage_queue_size() == 0; }));
  EXPECT_EQ(row_count(), 0);
  stop();
  testing::internal::GetCapturedStdout();
  for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
}

// The storage client on its own: URL styles, the signed text, file errors
// and a refusal's code and message.
TEST_F(UploadTest, StorageClient) {
  struct UrlCase {
    const char *endpoint;
    const char *object;
    const char *url;
  };
  const UrlCase urls[] = {
      {"127.0.5.2:9000", "T/d/C/a.jpg", "http://127.0.5.2:9000/bk/T/d/C/a.jpg"},
      {"http://10.1.2.3", "a b.jpg", "http://10.1.2.3/bk/a%20b.jpg"},
      {"oss-cn.example.com", "T/a.jpg", "http://bk.oss-cn.example.com/T/a.jpg"},
      {"https://oss.example.com/", "a.jpg", "https://bk.oss.example.com/a.jpg"},
      {"[::1]:8080", "a.jpg", "http://[::1]:8080/bk/a.jpg"},
  };
  for (const UrlCase &c : urls) {
    OssOptions o;
    o.endpoint = c.endpoint;
    EXPECT_EQ(oss_object_url(o, "bk", c.object), c.url) << c.endpoint;
  }

  // The signed text against the storage stand-in's own rendering, with
  // names in mixed case and one name the prefix of another.
  const OssHeaders headers = {{"X-OSS-Meta-B", "2"}, {"Content-Type", "image/jpeg"}, {"x-oss-meta-b-c", "3"},
                              {"Date", "Mon, 14 Dec 2026 10:00:00 GMT"}, {"x-oss-meta-a", "1"},
                              {"Content-MD5", "abc=="}, {"Other", "not signed"}};
  const std::string text = oss_string_to_sign("PUT", headers, "/bk/T/a.jpg");
  EXPECT_EQ(text, cloudsim::storage_string_to_sign("PUT", headers, "/bk/T/a.jpg"));
  EXPECT_EQ(text, "PUT\nabc==\nimage/jpeg\nMon, 14 Dec 2026 10:00:00 GMT\nx-oss-meta-a:1\nx-oss-meta-b:2\n"
                  "x-oss-meta-b-c:3\n/bk/T/a.jpg");
  EXPECT_EQ(oss_sign("secret", text), cloudsim::hmac_sha1_base64("secret", text));

  OssOptions o;
  o.endpoint = storage_.host();
  o.access_key_id = cloud_.credentials().key_id;
  o.access_key_secret = cloud_.credentials().key_secret;
  o.sts_token = cloud_.credentials().sts_token;
  const OssHeaders put = {{"x-oss-meta-author", "Tessavoric"}, {"Content-Type", "image/jpeg"}};
  ::mkdir("a-directory", 0700);
  EXPECT_EQ(oss_put_object_from_file(o, "parking-pictures", "x.jpg", "no-such-file.jpg", put).code, kOssOpenFileError);
  EXPECT_EQ(oss_put_object_from_file(o, "parking-pictures", "x.jpg", "a-directory", put).code, kOssFileReadError);
  storage_.refuse_next(1);
  const unsigned char bytes[] = {1, 2, 3};
  OssStatus status = oss_put_object_from_buffer(o, "parking-pictures", "x.jpg", bytes, sizeof bytes, put);
  EXPECT_EQ(status.code, 403);
  EXPECT_EQ(status.error_code, "SecurityTokenExpired");
  EXPECT_EQ(status.error_msg, "the security token has expired");
  o.access_key_secret = "wrong";
  status = oss_put_object_from_buffer(o, "parking-pictures", "x.jpg", bytes, sizeof bytes, put);
  EXPECT_EQ(status.error_code, "SignatureDoesNotMatch");
  o.access_key_secret = cloud_.credentials().key_secret;
  status = oss_put_object_from_buffer(o, "parking-pictures", "x.jpg", bytes, sizeof bytes, put);
  EXPECT_EQ(status.code, 203);  // stored; no callback was asked for
  EXPECT_EQ(storage_.objects().at("x.jpg"), std::string("\1\2\3", 3));
  storage_.stop();
  status = oss_put_object_from_buffer(o, "parking-pictures", "x.jpg", bytes, sizeof bytes, put);
  EXPECT_EQ(status.code, kOssConnectionFailed);
}

// A row whose picture is gone (removed by the retention cleaner) is deleted
// as if uploaded; nothing is stored for it.
TEST_F(UploadTest, MissingPictureDropsItsRow) {
  testing::internal::CaptureStdout();
  storage_.set_failing(true);
  start(true);
  capture("20261214140000000");
  ASSERT_TRUE(wait_for([&] { return !wuva_handleimage_backoff_log().empty(); }));
  // The storage keeps failing: a missing file ends the entry without it.
  ASSERT_EQ(::unlink(("pics/" + object_of("20261214140000000")).c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return row_count() == 0 && wuva_handleimage_queue_size() == 0; }));
  stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("put object from file with md5 failed,(500, InternalError,storage failing) error\n"));
  EXPECT_THAT(out, HasSubstr("file open or read error, delete\n"));
  EXPECT_TRUE(storage_.objects().empty());
}

// A stop ends a back-off wait at once, and the wait on an empty queue.
TEST_F(UploadTest, StopEndsWaits) {
  wuva_handleimage_set_backoff_unit(std::chrono::milliseconds(1000));
  cloud_.set_mode(cloudsim::StsMode::kHttp500);
  testing::internal::CaptureStdout();
  start(true);
  capture("20261214150000000");
  // The second failure starts a 10 s wait.
  ASSERT_TRUE(wait_for([&] { return wuva_handleimage_backoff_log().size() >= 2; }, 20000));
  auto begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

  // After a restart the waiting row is read back and uploaded; then the
  // thread idles on the empty queue.
  cloud_.set_mode(cloudsim::StsMode::kOk);
  EXPECT_EQ(row_count(), 1);
  start(true);
  ASSERT_TRUE(wait_for([&] { return row_count() == 0 && wuva_handleimage_queue_size() == 0; }));
  EXPECT_EQ(storage_.objects().count(object_of("20261214150000000")), 1u);
  begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  testing::internal::GetCapturedStdout();
}

// A stop ends an upload whose picture is still going out. Once the picture
// has gone out whole the storage may already hold it (and have called the
// cloud back): its answer is awaited, so the row is settled now rather
// than the picture being sent again at the next start.
TEST(UploadStop, AStopWaitsForTheAnswerOnceThePictureHasGoneOut) {
  HttpFixture storage;
  HttpRoute slow;
  slow.body = "stored";
  slow.piece = 1;
  slow.delay_ms = 300;  // the answer takes about two seconds
  storage.route("/bk/x.jpg", slow);
  ASSERT_TRUE(storage.start());
  std::atomic<unsigned> stop{0};
  OssOptions o;
  o.endpoint = storage.base();
  o.access_key_id = "id";
  o.access_key_secret = "secret";
  o.stop = &stop;
  const unsigned char bytes[] = {1, 2, 3};

  std::thread stopper([&] {
    // The request has arrived; its three bytes went with it.
    storage.wait_for_request("/bk/x.jpg", 1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(1);
  });
  OssStatus status = oss_put_object_from_buffer(o, "bk", "x.jpg", bytes, sizeof bytes, {});
  stopper.join();
  EXPECT_EQ(status.code, 200) << status.error_msg;

  // Stopped before anything went out: ended at once, nothing stored.
  status = oss_put_object_from_buffer(o, "bk", "y.jpg", bytes, sizeof bytes, {});
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_msg, "stopped");
  storage.stop();
}

}  // namespace

}  // namespace imageservice_upload_test
