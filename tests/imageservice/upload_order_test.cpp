// The upload order ("app=GET" in upgrade.conf) against the cloud and
// object-storage stand-ins: the named local file is stored under the
// tenant's dated folder and the cloud hears its URL; a file that cannot be
// read, refused credentials and a cloud without credentials each get their
// report, and nothing is rebooted.
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaReceiveImage.h"
#include "WuvaUpgrade.h"
#include "WuvaUpload.h"
#include "wuva_test_support.h"

#include "CloudSim.h"
#include "StorageSim.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_upload_order_test {

using namespace wuva_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Dk8bytes";

std::atomic<int> g_reboots{0};

// The day at UTC+8 as the object's folder names it.
std::string day_at_utc8() {
  const std::time_t shifted = std::time(nullptr) + 8 * 3600;
  struct tm t {};
  ::gmtime_r(&shifted, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

class UploadOrderTest : public InTempDir {
 protected:
  UploadOrderTest()
      : cloud_("127.0.5.1", 0, kDeviceKey, cloudsim::Credentials{}),
        storage_("127.0.5.2", 0, cloudsim::StorageKeys{}) {}
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(cloud_.start());
    ASSERT_TRUE(storage_.start());
    cloudsim::Credentials c = cloud_.credentials();
    c.endpoint = storage_.host();
    cloud_.set_credentials(c);
    storage_.set_keys({c.key_id, c.key_secret, c.sts_token, c.bucket});
    write_file("image.conf", std::string("7E=") + kDeviceId + "\n7F=" + kDeviceKey + "\n41=0\n43=" +
                                 cloud_.sts_url() + "\n44=T1\n45=C1\n46=" + cloud_.callback_url() + "\n");
    g_reboots = 0;
    wuva_receiveimage_set_camera_link(
        {[](const char *, const char *) { return 7; }, [](int) {}, [](int) { return ++g_reboots, 1; }});
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    capturing_ = true;
    wuva_handleimage_set_upload_autostart(false);
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
    ASSERT_EQ(wuva_receiveimage_init(), 0);
    ASSERT_EQ(wuva_upgrade_init(), 0);
  }
  void TearDown() override {
    wuva_upgrade_destroy();
    wuva_receiveimage_destroy();
    wuva_receiveimage_set_camera_link({});
    wuva_handleimage_destroy();
    wuva_handleimage_set_upload_autostart(true);
    wuva_config_destroy();
    if (capturing_) testing::internal::GetCapturedStdout();
    cloud_.stop();
    storage_.stop();
    InTempDir::TearDown();
  }
  std::string log() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  static void order(const std::string &name, const std::string &file) {
    write_file("upgrade.conf", "app=GET\nmd5=" + name + "\nurl=" + file + "\nsize=1\n");
  }
  cloudsim::CloudSim cloud_;
  cloudsim::StorageSim storage_;
  bool capturing_ = false;
};

TEST_F(UploadOrderTest, LocalFileStoredAndItsUrlReported) {
  const std::string bytes = "diagnostic lines\n" + std::string(3000, 'd');
  write_file("diag.log", bytes);
  order("diag.log", "diag.log");
  wuva_upgrade_attempt();
  const std::string out = log();
  const std::string object = "T1/" + day_at_utc8() + "/C1/diag.log";
  const auto objects = storage_.objects();
  ASSERT_EQ(objects.count(object), 1u) << (storage_.refusals().empty() ? out : storage_.refusals().front());
  EXPECT_EQ(objects.at(object), bytes);
  const std::string url = "http://parking-pictures." + storage_.host() + "/" + object;
  EXPECT_THAT(cloud_.upgrade_reports(kDeviceId), ElementsAre("201 Started 0", "300 BeginUpload 0", "202 " + url + " 100"));
  EXPECT_EQ(g_reboots.load(), 0);
  EXPECT_THAT(out, HasSubstr("OBJECT_NAME:" + object + "\n"));
  EXPECT_THAT(out, HasSubstr(url + "\n"));
  const cloudsim::Credentials c = cloud_.credentials();
  for (const std::string &secret : {c.key_secret, c.sts_token, std::string(kDeviceKey)}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
}

TEST_F(UploadOrderTest, EachFailureHasItsReport) {
  write_file("diag.log", "some bytes");
  // No credentials from the cloud.
  cloud_.set_mode(cloudsim::StsMode::kHttp500);
  order("diag.log", "diag.log");
  wuva_upgrade_attempt();
  cloud_.set_mode(cloudsim::StsMode::kOk);
  // The storage refuses the credentials.
  storage_.refuse_next(1);
  wuva_upgrade_attempt();
  // The local file cannot be read: nothing is deleted.
  order("gone.log", "gone.log");
  wuva_upgrade_attempt();
  log();
  EXPECT_THAT(cloud_.upgrade_reports(kDeviceId),
              ElementsAre("201 Started 0", "300 BeginUpload 0", "410 Failed 0", "300 BeginUpload 0",
                          "412 RetryAgain 100", "300 BeginUpload 0", "415 ReadError 100"));
  EXPECT_TRUE(storage_.objects().empty());
  EXPECT_EQ(read_file("diag.log"), "some bytes");
  EXPECT_EQ(g_reboots.load(), 0);
}

}  // namespace
}  // namespace imageservice_upload_order_test
