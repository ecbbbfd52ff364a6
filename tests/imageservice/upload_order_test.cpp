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

#include "cloud_support.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(clouds_.start());
    write_file("image.conf", cloud_conf(cloud_, kDeviceId, kDeviceKey, "0"));
    g_reboots = 0;
    wuva_receiveimage_set_camera_link(
        {[](const char *, const char *) { return 7; }, [](int) {}, [](int) { return ++g_reboots, 1; }});
    // The picture root lies outside the working directory, as a memory
    // card does.
    char root[] = "/tmp/wuva_upload_root.XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    root_ = root;
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = root_;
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
    clouds_.stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    InTempDir::TearDown();
  }
  std::string log() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  static void order(const std::string &name, const std::string &file) {
    write_file("upgrade.conf", "app=GET\nmd5=" + name + "\nurl=" + file + "\nsize=1\n");
  }
  // The reports after "201 Started".
  std::vector<std::string> reports() const {
    std::vector<std::string> out = cloud_.upgrade_reports(kDeviceId);
    if (!out.empty() && out.front() == "201 Started 0") out.erase(out.begin());
    return out;
  }
  CloudStandIns clouds_{kDeviceKey};
  cloudsim::CloudSim &cloud_ = clouds_.cloud;
  cloudsim::StorageSim &storage_ = clouds_.storage;
  std::string root_;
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

// The cloud may only have the service send what it keeps for the cloud:
// files of the working directory's tree and pictures of the picture root.
// A file outside both, or one holding the keys, parameters, records, pid
// or orders (named directly, through "..", by its absolute path or through
// a link), is refused with 401 before anything is read; a picture under
// the root and a file of the working directory still go up.
TEST_F(UploadOrderTest, OnlyFilesOfItsOwnTreesAreUploaded) {
  char outside_dir[] = "/tmp/wuva_upload_outside.XXXXXX";
  ASSERT_NE(::mkdtemp(outside_dir), nullptr);
  const std::string outside = outside_dir;
  write_file(outside + "/private", "PRIVATE-BYTES");
  ::chmod((outside + "/private").c_str(), 0600);
  write_file("WUV80XN.Parameter.DeviceId", "[DeviceParameterDeviceId]\nucDeviceDesKey=" + std::string(kDeviceKey) + "\n");
  ::chmod("WUV80XN.Parameter.DeviceId", 0600);
  write_file("image.conf." + std::to_string(::getpid()) + ".0.tmp", "7F=" + std::string(kDeviceKey) + "\n");
  write_file("jux.pid", "1234");
  write_file("WUV80XN.Database.PassRecord", "records");
  ASSERT_EQ(::mkdir("logs", 0700), 0);
  ASSERT_EQ(::symlink("../image.conf", "logs/today.log"), 0);
  ASSERT_EQ(::symlink((outside + "/private").c_str(), "logs/private.log"), 0);
  ASSERT_EQ(::symlink(outside.c_str(), "logs/out"), 0);
  ASSERT_EQ(::symlink((dir() + "/image.conf").c_str(), (root_ + "/conf.jpg").c_str()), 0);
  const std::vector<std::string> refused = {
      outside + "/private",
      "logs/private.log",
      "logs/out/private",
      "image.conf",
      "./image.conf",
      "IMAGE.CONF",
      dir() + "/image.conf",
      "logs/../image.conf",
      "logs/today.log",
      root_ + "/conf.jpg",
      root_ + "/../" + std::filesystem::path(outside).filename().string() + "/private",
      "WUV80XN.Parameter.DeviceId",
      "image.conf." + std::to_string(::getpid()) + ".0.tmp",
      "jux.pid",
      "jux.db",
      "upgrade.conf",
      "WUV80XN.Database.PassRecord",
      "/etc/passwd",
      "missing/folder/file.log",
  };
  // (The service's lines are captured until log(): the checks come after.)
  std::vector<std::vector<std::string>> refusals;
  for (const std::string &path : refused) {
    const std::size_t before = reports().size();
    order("leak.bin", path);
    wuva_upgrade_attempt();
    std::vector<std::string> got = reports();
    got.erase(got.begin(), got.begin() + static_cast<long>(std::min(before, got.size())));
    refusals.push_back(got);
  }
  const bool nothing_stored = storage_.objects().empty();
  const std::size_t credential_requests = cloud_.sts_requests().size();

  // Allowed: a picture under the root (by its absolute path and through a
  // link inside the root), and a file of the working directory's tree.
  const std::string picture = "\xff\xd8\xff\xe0 a picture \xff\xd9";
  ASSERT_EQ(::system(("mkdir -p " + root_ + "/T1/20261214/C1").c_str()), 0);
  write_file(root_ + "/T1/20261214/C1/20261214103005.jpg", picture);
  ASSERT_EQ(::symlink("T1/20261214/C1/20261214103005.jpg", (root_ + "/latest.jpg").c_str()), 0);
  write_file("logs/service.log", "log lines");
  struct Allowed {
    std::string name, path, bytes;
  };
  const std::vector<Allowed> allowed = {
      {"a.jpg", root_ + "/T1/20261214/C1/20261214103005.jpg", picture},
      {"b.jpg", root_ + "/latest.jpg", picture},
      {"c.log", "logs/service.log", "log lines"},
      {"d.log", dir() + "/logs/service.log", "log lines"},
  };
  std::vector<std::string> last_reports;
  for (const Allowed &c : allowed) {
    order(c.name, c.path);
    wuva_upgrade_attempt();
    last_reports.push_back(reports().back());
  }
  const std::string out = log();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_THAT(refusals[i], ElementsAre("401 ParamError 0")) << refused[i];
  }
  EXPECT_TRUE(nothing_stored);
  EXPECT_EQ(credential_requests, 0u) << "refused before any credentials were asked for";
  const auto objects = storage_.objects();
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const Allowed &c = allowed[i];
    SCOPED_TRACE(c.path);
    const std::string object = "T1/" + day_at_utc8() + "/C1/" + c.name;
    ASSERT_EQ(objects.count(object), 1u) << out;
    EXPECT_EQ(objects.at(object), c.bytes);
    EXPECT_EQ(last_reports[i], "202 http://parking-pictures." + storage_.host() + "/" + object + " 100");
  }
  EXPECT_THAT(out, HasSubstr("upload of image.conf refused: a file of the system\n"));
  EXPECT_THAT(out, HasSubstr("upload of " + outside + "/private refused: outside the working directory and the "
                             "picture root\n"));
  EXPECT_THAT(out, Not(HasSubstr(kDeviceKey)));
  EXPECT_EQ(g_reboots.load(), 0);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace imageservice_upload_order_test
