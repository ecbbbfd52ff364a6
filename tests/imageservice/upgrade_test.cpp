// Upgrade, transfer and upload orders in-process, against a loopback HTTP
// host that plays the cloud (state reports, recorded in order) and the
// download server, with a stand-in camera link that counts reboots.
#include "WuvaConfig.h"
#include "WuvaReceiveImage.h"
#include "WuvaUpgrade.h"
#include "http_fixture_support.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

using namespace wuva_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kReportPath[] = "/Zimdex/a/upgradeState";

std::string md5_hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string program_bytes(std::size_t size, int seed) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
  return bytes;
}

std::atomic<int> g_reboots{0};

class UpgradeTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(cloud_.start());
    g_reboots = 0;
    wuva_receiveimage_set_camera_link(
        {[](const char *, const char *) { return 7; }, [](int) {}, [](int) { return ++g_reboots, 1; }});
    write_file("image.conf", "7E=" + std::string(kDeviceId) + "\n7F=SecretK1\n43=" + cloud_.base() +
                                 "/Zimdex/a/upload/stsToken\n44=T1\n45=C1\n");
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    capturing_ = true;
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_receiveimage_init(), 0);
    ASSERT_EQ(wuva_upgrade_init(), 0);
  }
  void TearDown() override {
    wuva_upgrade_destroy();
    wuva_receiveimage_destroy();
    wuva_receiveimage_set_camera_link({});
    wuva_config_destroy();
    if (capturing_) testing::internal::GetCapturedStdout();
    cloud_.stop();
    InTempDir::TearDown();
  }
  std::string log() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  // The order as the lane controller writes it.
  static void order(const std::string &app, const std::string &md5, const std::string &url) {
    write_file("upgrade.conf", "app=" + app + "\nmd5=" + md5 + "\nurl=" + url + "\nsize=1\n");
  }
  std::string url(const std::string &path) const { return cloud_.base() + path; }
  // The state reports after "201 Started", each as "code desc percent".
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const std::string &target : cloud_.requests()) {
      if (target.rfind(kReportPath, 0) != 0) continue;
      EXPECT_EQ(query_value(target, "deviceid"), kDeviceId);
      const std::string line =
          query_value(target, "code") + " " + query_value(target, "desc") + " " + query_value(target, "percent");
      if (line != "201 Started 0") out.push_back(line);
    }
    return out;
  }
  // Reports with the progress reports left out; checks that the byte counts
  // grow and end at total.
  std::vector<std::string> steps(std::size_t total) const {
    std::vector<std::string> out;
    unsigned long long last = 0;
    for (const std::string &report : reports()) {
      if (report.rfind("302 Progress ", 0) == 0) {
        const unsigned long long bytes = std::stoull(report.substr(13));
        EXPECT_GT(bytes, last) << report;
        last = bytes;
        continue;
      }
      if (report == "300 BeginDownload 0") last = 0;  // a new download counts from 0
      out.push_back(report);
    }
    if (total != 0) {
      EXPECT_EQ(last, total);
    }
    return out;
  }
  HttpFixture cloud_;
  bool capturing_ = false;
};

TEST(UpgradeReportBase, CredentialUrlCutAfterItsHost) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://cloud.example:8080/Zimdex/a/upload/stsToken", "http://cloud.example:8080"},
      {"https://cloud.example/a", "https://cloud.example"},
      {"cloud.example/a/b", "cloud.example"},
      {"http://cloud.example", "http://cloud.example"},  // no "/" after the host: all of it
      {"", ""},
  };
  for (const auto &[sts, base] : cases) {
    char out[100];
    wuva_upgrade_report_base(sts, out, sizeof out);
    EXPECT_STREQ(out, base) << sts;
  }
}

TEST_F(UpgradeTest, StartedReportedAtInit) {
  ASSERT_TRUE(cloud_.wait_for_request(kReportPath));
  const std::string first = cloud_.requests().front();
  EXPECT_EQ(first, std::string(kReportPath) + "?deviceid=" + kDeviceId + "&code=201&desc=Started&percent=0");
}

TEST_F(UpgradeTest, ProgramReplacedWithBackupAfterMatchingMd5ThenReboot) {
  const std::string old_program = "old program";
  const std::string fresh = program_bytes(5000, 1);
  write_file("WUV80XN", old_program);
  ASSERT_EQ(::chmod("WUV80XN", 0755), 0);
  cloud_.route("/pkg/WUV80XN", {200, fresh, true, 1000, 5});
  std::string md5 = md5_hex(fresh);
  for (char &c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case is ignored
  order("WUV80XN", md5, url("/pkg/WUV80XN"));

  wuva_upgrade_attempt();
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_EQ(file_mode("WUV80XN"), 0751u);
  EXPECT_EQ(read_file("WUV80XN.bak"), old_program);
  EXPECT_FALSE(exists("WUV80XN.tmp"));
  EXPECT_EQ(g_reboots.load(), 1);
  EXPECT_THAT(steps(fresh.size()),
              ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("reload upgrade config\n"));
  EXPECT_THAT(out, HasSubstr("filename:WUV80XN.tmp\n"));
  EXPECT_THAT(out, HasSubstr("Server md5 :" + md5 + ", compute md5 : " + md5 + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("SecretK1")));
}

TEST_F(UpgradeTest, FailedOrdersInstallNothing) {
  const std::string old_program = "old program";
  const std::string fresh = program_bytes(3000, 2);
  cloud_.route("/pkg/ok", {200, fresh});
  cloud_.route("/pkg/gone", {404, ""});
  const std::string right = md5_hex(fresh);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/pkg/ok";
  struct Case {
    const char *name;
    std::string app, md5, url;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"wrong md5", "WUV80XN", md5_hex("other"), url("/pkg/ok"), {"300 BeginDownload 0", "403 Md5Error 100"}},
      {"answer 404", "WUV80XN", right, url("/pkg/gone"), {"300 BeginDownload 0", "409 DownloadError 0"}},
      {"closed port", "WUV80XN", right, refused, {"300 BeginDownload 0", "408 DownloadError 0"}},
      {"md5 of 31", "WUV80XN", right.substr(0, 31), url("/pkg/ok"), {"401 ParamError 0"}},
      {"url of 10", "WUV80XN", right, "http://a/b", {"401 ParamError 0"}},
      {"app of 3", "WUV", right, url("/pkg/ok"), {"401 ParamError 0"}},
      {"app outside", "../WUV80XN", right, url("/pkg/ok"), {"401 ParamError 0"}},
      {"app in a folder", "bin/WUV80XN", right, url("/pkg/ok"), {"401 ParamError 0"}},
      {"no program to back up", "NOPROGRAM", right, url("/pkg/ok"),
       {"300 BeginDownload 0", "301 DownloadFinished 100", "404 RenameError 100"}},
  };
  ASSERT_EQ(::mkdir("bin", 0700), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("WUV80XN", old_program);
    write_file("bin/WUV80XN", old_program);
    const std::size_t before = steps(0).size();
    order(c.app, c.md5, c.url);
    wuva_upgrade_attempt();
    std::vector<std::string> got = steps(0);
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_EQ(got, c.steps);
    EXPECT_EQ(read_file("WUV80XN"), old_program);
    EXPECT_EQ(read_file("bin/WUV80XN"), old_program);
    EXPECT_FALSE(exists("WUV80XN.bak"));
    EXPECT_FALSE(exists("../WUV80XN.tmp"));
    EXPECT_EQ(g_reboots.load(), 0);
  }
  // A download that failed its check stays as it came, for a look.
  EXPECT_TRUE(exists("NOPROGRAM.tmp"));
}

// A piece that cannot be written ends the download, even though the bytes
// received would match the MD5: a short file is never installed.
TEST_F(UpgradeTest, FailedWriteAbortsTheDownload) {
  const std::string fresh = program_bytes(8000, 3);
  cloud_.route("/pkg/WUV80XN", {200, fresh, true, 1000, 30});
  write_file("WUV80XN", "old program");
  order("WUV80XN", md5_hex(fresh), url("/pkg/WUV80XN"));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 5500;  // the download stops at its sixth piece
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  wuva_upgrade_attempt();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, SIG_DFL);

  const std::vector<std::string> got = steps(0);
  EXPECT_THAT(got, ElementsAre("300 BeginDownload 0", "408 DownloadError 0"));
  EXPECT_EQ(read_file("WUV80XN"), "old program");
  EXPECT_FALSE(exists("WUV80XN.bak"));
  EXPECT_EQ(g_reboots.load(), 0);
  EXPECT_THAT(log(), HasSubstr("write download file error: 27\n"));  // EFBIG
}

TEST_F(UpgradeTest, TransferMovesTheDownloadToItsPath) {
  const std::string data = program_bytes(1500, 4);
  cloud_.route("/files/a", {200, data});
  ASSERT_EQ(::mkdir("target", 0700), 0);

  // A target folder that does not exist: the download is removed.
  order("put", "missing/dir/file.bin", url("/files/a"));
  wuva_upgrade_attempt();
  EXPECT_THAT(steps(data.size()),
              ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "405 RenameError 100"));
  EXPECT_FALSE(exists("put.tmp"));
  EXPECT_EQ(g_reboots.load(), 0);

  order("PUT", "target/file.bin", url("/files/a"));
  wuva_upgrade_attempt();
  EXPECT_EQ(read_file("target/file.bin"), data);
  EXPECT_EQ(file_mode("target/file.bin"), 0751u);
  EXPECT_THAT(steps(data.size()),
              ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "405 RenameError 100",
                          "300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  EXPECT_EQ(g_reboots.load(), 1);
}

TEST_F(UpgradeTest, CameraPackageNameIgnoresCase) {
  const std::string package = program_bytes(2000, 5);
  cloud_.route("/fw", {200, package});
  order("wuv62Breg", md5_hex(package), url("/fw"));
  wuva_upgrade_attempt();
  EXPECT_THAT(steps(package.size()),
              ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  EXPECT_FALSE(exists("wuv62Breg.bin"));
  EXPECT_FALSE(exists("wuv62Breg.bak"));
  EXPECT_EQ(g_reboots.load(), 1);
  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("filename:wuv62Breg.bin\n"));
  EXPECT_THAT(out, HasSubstr("camera upgrade file:" + dir() + "/wuv62Breg.bin\n"));
}

TEST_F(UpgradeTest, WithoutOrderFileThePreviousOrderRunsAgain) {
  order("WUV80XN", std::string(31, 'a'), url("/pkg"));
  wuva_upgrade_attempt();
  ASSERT_EQ(::unlink("upgrade.conf"), 0);
  wuva_upgrade_attempt();
  EXPECT_THAT(reports(), ElementsAre("401 ParamError 0", "401 ParamError 0"));
  EXPECT_THAT(log(), HasSubstr("fail in open upgrade.conf file: 2\n"));
}

TEST_F(UpgradeTest, UploadOrderInLowerCaseStartsAnUpload) {
  write_file("note.txt", "a local file");
  order("get", "note.txt", "note.txt");
  wuva_upgrade_attempt();
  const std::vector<std::string> got = reports();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "300 BeginUpload 0");
  EXPECT_EQ(g_reboots.load(), 0);
}

// A second order while one downloads is answered at once with 400; at
// teardown the running order is ended and joined.
TEST_F(UpgradeTest, OneOrderAtATimeAndJoinedAtTeardown) {
  const std::string slow = program_bytes(4000, 6);
  cloud_.route("/pkg/slow", {200, slow, true, 200, 100});  // about two seconds
  write_file("WUV80XN", "old program");
  order("WUV80XN", md5_hex(slow), url("/pkg/slow"));
  wuva_upgrade_start_attempt();
  ASSERT_TRUE(cloud_.wait_for_request(std::string(kReportPath) + "?deviceid=" + kDeviceId + "&code=302"));
  wuva_upgrade_start_attempt();
  ASSERT_TRUE(cloud_.wait_for_request(std::string(kReportPath) + "?deviceid=" + kDeviceId + "&code=400"));
  ASSERT_TRUE(wait_for([] { return g_reboots.load() == 1; }, 30000));
  EXPECT_THAT(steps(slow.size()), ElementsAre("300 BeginDownload 0", "400 InProcess 0",
                                              "301 DownloadFinished 100", "200 Reboot 100"));
  EXPECT_EQ(read_file("WUV80XN"), slow);

  // Stopping in the middle of a download: destroy ends it and waits for it.
  cloud_.route("/pkg/slow", {200, slow, true, 100, 200});  // about 8 seconds
  write_file("WUV80XN", "old program");
  ::unlink("WUV80XN.bak");
  wuva_upgrade_start_attempt();
  ASSERT_TRUE(cloud_.wait_for_request(std::string(kReportPath) + "?deviceid=" + kDeviceId + "&code=300", 2));
  wuva_upgrade_destroy();
  EXPECT_EQ(read_file("WUV80XN"), "old program");
  EXPECT_EQ(g_reboots.load(), 1);
  EXPECT_EQ(reports().back(), "408 DownloadError 0");
  // The module starts again and takes an order: the lock was released.
  ASSERT_EQ(wuva_upgrade_init(), 0);
  order("WUV80XN", std::string(31, 'a'), url("/pkg"));
  wuva_upgrade_attempt();
  EXPECT_EQ(reports().back(), "401 ParamError 0");
}

}  // namespace
