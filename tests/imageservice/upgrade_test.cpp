// Upgrade, transfer and upload orders in-process, against a loopback HTTP
// host that plays the cloud (state reports, recorded in order) and the
// download server, with a stand-in camera link that counts reboots.
#include "WuvaConfig.h"
#include "WuvaReceiveImage.h"
#include "WuvaUpgrade.h"
#include "WuvaUpload.h"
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_upgrade_test {

using namespace wuva_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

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
  // The order as the lane controller writes it; size 0 leaves the size out.
  static void order(const std::string &app, const std::string &md5, const std::string &url, std::size_t size = 0) {
    write_file("upgrade.conf", "app=" + app + "\nmd5=" + md5 + "\nurl=" + url + "\n" +
                                   (size != 0 ? "size=" + std::to_string(size) + "\n" : std::string()));
  }
  // Download files left in the working directory.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.find(".bin") != std::string::npos) out.push_back(name);
    }
    return out;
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
  // Reports with the progress reports left out. Checks each download's
  // progress: byte counts that grow, at most one in each tenth of the
  // order's size (the last may also be the end's), and, with total set, a
  // last one of total bytes.
  std::vector<std::string> steps(std::size_t total = 0) const {
    std::vector<std::string> out;
    unsigned long long last = 0;
    std::vector<unsigned long long> download;
    auto check = [&total](const std::vector<unsigned long long> &counts) {
      if (total == 0 || counts.empty()) return;
      const unsigned long long tenth = (total + 9) / 10;
      for (std::size_t i = 1; i + 1 < counts.size(); ++i) {
        EXPECT_GT(counts[i] / tenth, counts[i - 1] / tenth) << "two reports in one tenth: " << counts[i];
      }
    };
    for (const std::string &report : reports()) {
      if (report.rfind("302 Progress ", 0) == 0) {
        const unsigned long long bytes = std::stoull(report.substr(13));
        EXPECT_GT(bytes, last) << report;
        if (total != 0) {
          EXPECT_LE(bytes, total) << report;
        }
        last = bytes;
        download.push_back(bytes);
        continue;
      }
      if (report == "300 BeginDownload 0") {  // a new download counts from 0
        check(download);
        download.clear();
        last = 0;
      }
      out.push_back(report);
    }
    check(download);
    if (total != 0) {
      EXPECT_EQ(last, total);
    }
    return out;
  }
  // The progress values reported, in order.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const std::string &report : reports()) {
      if (report.rfind("302 Progress ", 0) == 0) out.push_back(report.substr(13));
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

// A cloud host that answers with a body it never finishes (a huge length,
// two bytes a second: fast enough for any stall rule) holds neither a state
// report nor the credential request: each gives up within a few seconds.
// (A host that answers at once is served as before: every other test here.)
TEST_F(UpgradeTest, ReportsAndCredentialRequestsGiveUpOnATricklingCloud) {
  HttpRoute trickle;
  trickle.body = std::string(100000, 'x');
  trickle.piece = 1;
  trickle.delay_ms = 500;
  cloud_.route(kReportPath, trickle);
  cloud_.route("/Zimdex/a/upload/stsToken", trickle);
  std::atomic<bool> reported{false}, fetched{false};
  int fetch_result = -1;
  std::thread report([&] {
    wuva_upgrade_report_state(302, "Progress", 5);
    reported = true;
  });
  std::thread fetch([&] {
    fetch_result = wuva_handleimage_fetch_sts();
    fetched = true;
  });
  const bool ended = wait_for([&] { return reported.load() && fetched.load(); }, 20000);
  cloud_.stop();  // ends a request that never gave up, so the threads can be joined
  report.join();
  fetch.join();
  const std::string out = log();
  EXPECT_TRUE(ended) << "a request still waited on the trickle after 20 s";
  EXPECT_TRUE(cloud_.wait_for_request(std::string(kReportPath) + "?deviceid=" + kDeviceId + "&code=302", 1, 0));
  EXPECT_EQ(fetch_result, 1);
  EXPECT_THAT(out, HasSubstr("check upload config aose error : "));
}

TEST_F(UpgradeTest, ProgramReplacedWithBackupAfterMatchingMd5ThenReboot) {
  const std::string old_program = "old program";
  const std::string fresh = program_bytes(5000, 1);
  write_file("WUV80XN", old_program);
  ASSERT_EQ(::chmod("WUV80XN", 0755), 0);
  cloud_.route("/pkg/WUV80XN", {200, fresh, true, 1000, 5});
  std::string md5 = md5_hex(fresh);
  for (char &c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case is ignored
  order("WUV80XN", md5, url("/pkg/WUV80XN"), fresh.size());

  wuva_upgrade_attempt();
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_EQ(file_mode("WUV80XN"), 0751u);
  EXPECT_EQ(read_file("WUV80XN.bak"), old_program);
  EXPECT_THAT(leftovers(), ElementsAre());
  EXPECT_EQ(g_reboots.load(), 1);
  EXPECT_THAT(steps(fresh.size()), ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  // Five pieces of a fifth each: at most one report per piece, each the
  // bytes received so far, the last all of them (steps() checks them).
  ASSERT_FALSE(progress().empty());
  EXPECT_LE(progress().size(), 5u);
  EXPECT_EQ(progress().back(), std::to_string(fresh.size()));
  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("reload upgrade config\n"));
  EXPECT_THAT(out, HasSubstr("filename:WUV80XN.tmp\n"));
  EXPECT_THAT(out, HasSubstr("Server md5 :" + md5 + ", compute md5 : " + md5 + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("SecretK1")));
}

// What stands under the program's name while the download takes it over.
std::string g_program_during_swap;
bool g_backup_during_swap = false;

// A kill or a power cut at any moment of the swap leaves a whole program
// under its name (the lane controller starts from it at the reboot): the
// backup is made beside it first, then the download replaces it in one
// step. A backup from an earlier upgrade is replaced by the program that
// stood before this one.
TEST_F(UpgradeTest, TheProgramsNameAlwaysHoldsAWholeProgram) {
  const std::string first = program_bytes(4000, 21);
  const std::string second = program_bytes(4500, 22);
  write_file("WUV80XN", "old program");
  ASSERT_EQ(::chmod("WUV80XN", 0755), 0);
  wuva_upgrade_set_swap_hook([] {
    g_program_during_swap = exists("WUV80XN") ? read_file("WUV80XN") : "(missing)";
    g_backup_during_swap = exists("WUV80XN.bak");
  });
  struct Step {
    std::string fresh;
    std::string before;  // the program the step replaces
  };
  for (const Step &step : {Step{first, "old program"}, Step{second, first}}) {
    SCOPED_TRACE(step.before.size());
    cloud_.route("/pkg/WUV80XN", {200, step.fresh});
    order("WUV80XN", md5_hex(step.fresh), url("/pkg/WUV80XN"), step.fresh.size());
    g_program_during_swap.clear();
    wuva_upgrade_attempt();
    EXPECT_EQ(g_program_during_swap, step.before);
    EXPECT_TRUE(g_backup_during_swap);
    EXPECT_EQ(read_file("WUV80XN"), step.fresh);
    EXPECT_EQ(file_mode("WUV80XN"), 0751u);
    EXPECT_EQ(read_file("WUV80XN.bak"), step.before);
    EXPECT_THAT(leftovers(), ElementsAre());
  }
  wuva_upgrade_set_swap_hook(nullptr);
  EXPECT_EQ(g_reboots.load(), 2);
  EXPECT_FALSE(exists("WUV80XN.bak.new"));
}

// Downloads that an earlier order left behind (the service killed, the
// camera rebooted or the power cut in the middle) are removed when the
// module starts and before the next download, so they cannot fill the
// working directory; other files that look alike stay.
TEST_F(UpgradeTest, DownloadsLeftByCutOffOrdersAreRemoved) {
  struct Case {
    const char *name;
    bool removed;
  };
  const Case cases[] = {
      {"WUV80XN.tmp.a1B2c3", true},      {"wuva_image.tmp.ZZZZZZ", true}, {"WUV62BREG.bin.x9y8z7", true},
      {"wuv62breg.bin.000000", true},    {"PUT.tmp.abcdef", true},        {"WUV80XN.tmp", false},
      {"WUV80XN.tmp.abc12", false},      {"WUV80XN.tmp.abc1234", false},  {"WUV80XN.tmp.ab-def", false},
      {"image.conf.4242.1.tmp", false},  {"notes.bin.abcdef", false},     {".tmp.abcdef", false},
      {"WUV80XN.bak", false},
  };
  wuva_upgrade_destroy();
  for (const Case &c : cases) write_file(c.name, std::string(1000, 'x'));
  ASSERT_EQ(::mkdir("folder.tmp.abcdef", 0700), 0);
  ASSERT_EQ(wuva_upgrade_init(), 0);
  for (const Case &c : cases) {
    EXPECT_EQ(exists(c.name), !c.removed) << c.name;
    EXPECT_EQ(wuva_upgrade_download_leftover(c.name), c.removed) << c.name;
  }
  EXPECT_TRUE(exists("folder.tmp.abcdef"));

  // One left while the service runs goes before the next download, which
  // installs its own bytes.
  const std::string fresh = program_bytes(3000, 23);
  cloud_.route("/pkg/WUV80XN", {200, fresh});
  write_file("WUV80XN", "old program");
  write_file("WUV80XN.tmp.Cut001", program_bytes(1500, 24));
  order("WUV80XN", md5_hex(fresh), url("/pkg/WUV80XN"), fresh.size());
  wuva_upgrade_attempt();
  EXPECT_FALSE(exists("WUV80XN.tmp.Cut001"));
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_THAT(log(), HasSubstr("removed leftover download WUV80XN.tmp.Cut001\n"));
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
      {"body beyond the size", "WUV80XN", right, url("/pkg/big"), {"300 BeginDownload 0", "408 DownloadError 0"}},
      // A url with a control byte would add to the download request.
      {"url with a control byte", "WUV80XN", right, url("/pkg/ok") + "\x01X-Evil:1", {"401 ParamError 0"}},
      {"transfer url with a control byte", "PUT", "moved.bin", url("/pkg/ok") + "\x1b", {"401 ParamError 0"}},
  };
  // The body of /pkg/big is far longer than the order's size: the download
  // ends at the first piece past it, not at the end of the body.
  cloud_.route("/pkg/big", {200, program_bytes(400000, 7), true, 4000, 2});
  ASSERT_EQ(::mkdir("bin", 0700), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("WUV80XN", old_program);
    write_file("bin/WUV80XN", old_program);
    const std::size_t before = steps().size();
    order(c.app, c.md5, c.url, fresh.size());
    wuva_upgrade_attempt();
    std::vector<std::string> got = steps();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_EQ(got, c.steps);
    EXPECT_EQ(read_file("WUV80XN"), old_program);
    EXPECT_EQ(read_file("bin/WUV80XN"), old_program);
    EXPECT_FALSE(exists("WUV80XN.bak"));
    EXPECT_FALSE(exists("../WUV80XN.tmp"));
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_THAT(leftovers(), ElementsAre()) << "no partial download stays";
  }
  EXPECT_THAT(log(), HasSubstr("download larger than 3000 bytes, aborted\n"));
}

// An order may not name a file the system keeps its keys, parameters,
// records, pid or orders in: refused before anything is downloaded. A
// program of the working directory is still upgraded (see above).
TEST_F(UpgradeTest, OrdersNamingTheSystemsOwnFilesAreRefused) {
  const std::string fresh = program_bytes(3000, 8);
  cloud_.route("/pkg/ok", {200, fresh});
  for (const char *app : {"image.conf", "IMAGE.CONF", "upgrade.conf", "jux.pid", "jux.db", "jux.db-journal",
                          "WUV80XN.Parameter.DeviceId", "WUV80XN.Parameter.Static", "wuv80xn.para.deviceid",
                          "WUV80XN.Database.PassRecord"}) {
    SCOPED_TRACE(app);
    write_file(app, "kept");
    ::chmod(app, 0600);
    const std::size_t before = reports().size();
    order(app, md5_hex(fresh), url("/pkg/ok"), fresh.size());
    wuva_upgrade_attempt();
    std::vector<std::string> got = reports();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_THAT(got, ElementsAre("401 ParamError 0"));
    if (std::string(app) != "upgrade.conf") {  // the order itself is written there
      EXPECT_EQ(read_file(app), "kept");
      EXPECT_EQ(file_mode(app), 0600u);
    }
    EXPECT_FALSE(exists(std::string(app) + ".bak"));
    ::unlink(app);
  }
  EXPECT_EQ(g_reboots.load(), 0);
  EXPECT_THAT(leftovers(), ElementsAre());
}

// A link planted where the download used to be written is never followed:
// the file it points to stays as it was and the program installed is a
// file of its own. A program that is itself a link is not upgraded.
TEST_F(UpgradeTest, PlantedLinksAreNeverWrittenThroughOrInstalled) {
  const std::string fresh = program_bytes(3000, 9);
  cloud_.route("/pkg/ok", {200, fresh});
  ASSERT_EQ(::mkdir("outside", 0700), 0);
  write_file("outside/victim", "victim");
  ::chmod("outside/victim", 0600);
  write_file("WUV80XN", "old program");
  ASSERT_EQ(::symlink("outside/victim", "WUV80XN.tmp"), 0);
  order("WUV80XN", md5_hex(fresh), url("/pkg/ok"), fresh.size());
  wuva_upgrade_attempt();
  EXPECT_EQ(read_file("outside/victim"), "victim");
  EXPECT_EQ(file_mode("outside/victim"), 0600u);
  struct stat st {};
  ASSERT_EQ(::lstat("WUV80XN", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_EQ(g_reboots.load(), 1);
  ::unlink("WUV80XN.tmp");

  // The program's own name is a link: refused, link and target untouched.
  ASSERT_EQ(::unlink("WUV80XN"), 0);
  ASSERT_EQ(::symlink("outside/victim", "WUV80XN"), 0);
  const std::size_t before = reports().size();
  wuva_upgrade_attempt();
  std::vector<std::string> got = reports();
  got.erase(got.begin(), got.begin() + static_cast<long>(before));
  EXPECT_THAT(got, ElementsAre("401 ParamError 0"));
  ASSERT_EQ(::lstat("WUV80XN", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file("outside/victim"), "victim");
  EXPECT_EQ(g_reboots.load(), 1);
  EXPECT_THAT(leftovers(), ElementsAre());
}

// Progress reports carry the bytes received so far, as the cloud reads
// them: without a size in the order, the total once the body is in; with
// the order's size, at most one in each tenth of it and the total at the
// end.
TEST_F(UpgradeTest, ProgressCountsTheBytesReceived) {
  const std::string fresh = program_bytes(10000, 11);
  cloud_.route("/pkg/many", {200, fresh, true, 100, 0});  // a hundred pieces
  write_file("WUV80XN", "old program");
  order("WUV80XN", md5_hex(fresh), url("/pkg/many"));  // no size (the module keeps a size it once read)
  wuva_upgrade_attempt();
  EXPECT_THAT(progress(), ElementsAre("10000"));

  write_file("WUV80XN", "old program");
  ::unlink("WUV80XN.bak");
  order("WUV80XN", md5_hex(fresh), url("/pkg/many"), fresh.size());
  wuva_upgrade_attempt();
  EXPECT_THAT(steps(fresh.size()), ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100",
                                               "300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  std::vector<std::string> sized = progress();
  sized.erase(sized.begin());
  EXPECT_GE(sized.size(), 1u);
  EXPECT_LE(sized.size(), 11u);
  EXPECT_EQ(sized.back(), "10000");
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_EQ(g_reboots.load(), 2);
}

// A piece that cannot be written ends the download, even though the bytes
// received would match the MD5: a short file is never installed.
TEST_F(UpgradeTest, FailedWriteAbortsTheDownload) {
  const std::string fresh = program_bytes(8000, 3);
  cloud_.route("/pkg/WUV80XN", {200, fresh, true, 1000, 30});
  write_file("WUV80XN", "old program");
  order("WUV80XN", md5_hex(fresh), url("/pkg/WUV80XN"), fresh.size());
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 5500;  // the download stops at its sixth piece
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  wuva_upgrade_attempt();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, SIG_DFL);

  const std::vector<std::string> got = steps();
  EXPECT_THAT(got, ElementsAre("300 BeginDownload 0", "408 DownloadError 0"));
  EXPECT_THAT(leftovers(), ElementsAre());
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
  order("put", "missing/dir/file.bin", url("/files/a"), data.size());
  wuva_upgrade_attempt();
  EXPECT_THAT(steps(data.size()), ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "405 RenameError 100"));
  EXPECT_THAT(leftovers(), ElementsAre());
  EXPECT_EQ(g_reboots.load(), 0);

  order("PUT", "target/file.bin", url("/files/a"), data.size());
  wuva_upgrade_attempt();
  EXPECT_EQ(read_file("target/file.bin"), data);
  EXPECT_EQ(file_mode("target/file.bin"), 0751u);
  EXPECT_THAT(steps(data.size()),
              ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "405 RenameError 100",
                          "300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  EXPECT_EQ(g_reboots.load(), 1);
}

// A transfer writes inside the working directory's tree only, and never
// onto a file of the system or a program: refused with 401 before anything
// is downloaded, the file it named as it was. The allowed forms next to it.
TEST_F(UpgradeTest, TransferTargetsOutsideTheTreeOrOfTheSystemAreRefused) {
  const std::string data = program_bytes(1200, 6);
  cloud_.route("/files/b", {200, data});
  char outside_template[] = "/tmp/wuva_transfer_outside.XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const std::string outside = outside_template;
  // A file name of its own for the targets above the working directory,
  // removed at the end even if one got written.
  const std::string above = std::filesystem::path(outside).filename().string() + ".victim";
  write_file(outside + "/victim", "victim");
  ASSERT_EQ(::mkdir("target", 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), "escape"), 0);
  ASSERT_EQ(::symlink(".", "here"), 0);
  const std::string work = dir();
  for (const char *name : {"image.conf", "WUV80XN.Parameter.DeviceId", "WUV80XN", "wuva_image"}) {
    write_file(name, "kept");
    ::chmod(name, 0600);
  }
  struct Refused {
    std::string target;
    std::string kept;  // the file the target names, unchanged afterwards
  };
  const std::vector<Refused> refused = {
      {"image.conf", "image.conf"},
      {"./image.conf", "image.conf"},
      {"target/../image.conf", "image.conf"},
      {"here/image.conf", "image.conf"},
      {"WUV80XN.Parameter.DeviceId", "WUV80XN.Parameter.DeviceId"},
      {"wuv80xn.parameter.deviceid", "WUV80XN.Parameter.DeviceId"},
      {"WUV80XN", "WUV80XN"},
      {"wuva_image", "wuva_image"},
      {"upgrade.conf", ""},
      {work + "/target/file.bin", ""},
      {outside + "/victim", outside + "/victim"},
      {"../" + above, ""},
      {"target/../../" + above, ""},
      {"escape/victim", outside + "/victim"},
      {"target/", ""},
      {"target/.", ""},
  };
  for (const Refused &c : refused) {
    SCOPED_TRACE("target \"" + c.target + "\"");
    const std::string before_content = c.kept.empty() ? std::string() : read_file(c.kept);
    const std::size_t before = reports().size();
    order("PUT", c.target, url("/files/b"), data.size());
    wuva_upgrade_attempt();
    std::vector<std::string> got = reports();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_THAT(got, ElementsAre("401 ParamError 0"));
    if (!c.kept.empty()) {
      EXPECT_EQ(read_file(c.kept), before_content);
    }
    EXPECT_FALSE(exists("target/file.bin"));
    EXPECT_FALSE(exists("../" + above));
    EXPECT_THAT(leftovers(), ElementsAre());
  }
  ::unlink(("../" + above).c_str());
  EXPECT_EQ(g_reboots.load(), 0);
  EXPECT_EQ(read_file("image.conf"), "kept");
  EXPECT_EQ(file_mode("image.conf"), 0600u);
  EXPECT_THAT(log(), HasSubstr("transfer to escape/victim refused: outside the working directory\n"));

  // Allowed: a new file of the working directory, one in a folder of it
  // (also reached through a link that stays inside), and an older file of
  // the same name replaced.
  struct Allowed {
    std::string target;
    std::string written;
  };
  const std::vector<Allowed> allowed = {
      {"file.bin", "file.bin"},
      {"target/file.bin", "target/file.bin"},
      {"./target/other.bin", "target/other.bin"},
      {"here/target/third.bin", "target/third.bin"},
      {"target/file.bin", "target/file.bin"},
  };
  int reboots = 0;
  for (const Allowed &c : allowed) {
    SCOPED_TRACE("target \"" + c.target + "\"");
    const std::size_t before = steps().size();
    order("PUT", c.target, url("/files/b"), data.size());
    wuva_upgrade_attempt();
    std::vector<std::string> got = steps();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_THAT(got, ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
    EXPECT_EQ(read_file(c.written), data);
    EXPECT_EQ(g_reboots.load(), ++reboots);
  }
  EXPECT_EQ(read_file(outside + "/victim"), "victim");
  std::filesystem::remove_all(outside);
}

TEST_F(UpgradeTest, CameraPackageNameIgnoresCase) {
  const std::string package = program_bytes(2000, 5);
  cloud_.route("/fw", {200, package});
  order("wuv62Breg", md5_hex(package), url("/fw"), package.size());
  wuva_upgrade_attempt();
  EXPECT_THAT(steps(package.size()), ElementsAre("300 BeginDownload 0", "301 DownloadFinished 100", "200 Reboot 100"));
  EXPECT_THAT(leftovers(), ElementsAre());
  EXPECT_FALSE(exists("wuv62Breg.bak"));
  EXPECT_EQ(g_reboots.load(), 1);
  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("filename:wuv62Breg.bin\n"));
  EXPECT_THAT(out, HasSubstr("camera upgrade file:" + dir() + "/wuv62Breg.bin."));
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
  order("WUV80XN", md5_hex(slow), url("/pkg/slow"), slow.size());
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
}  // namespace imageservice_upgrade_test
