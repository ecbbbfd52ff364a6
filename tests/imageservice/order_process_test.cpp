// ctest-resource-lock: camera-127.0.0.1 (the service opens its camera there and listens on port 18009)
// The wuva_image program end to end: an upgrade order handed over by the
// lane controller's side (upgrade.conf and SIGUSR2) downloads, checks,
// backs up, installs and reboots the camera at the stand-in; a wrong MD5
// installs nothing; the web server answers while an order runs; a web port
// that is taken fails the start.
#include "JuxSynchronizationSignal.h"
#include "JuxTestDir.h"
#include "ProgramFixture.h"
#include "http_fixture_support.h"
#include "wuva_test_support.h"

#include "CameraSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_order_process_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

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

class OrderProcessTest : public jux::test::ImageProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ImageProgramFixture::SetUp());
    ASSERT_TRUE(cloud_.start());
  }
  void TearDown() override {
    if (image.program() != nullptr) image.program()->Stop(SIGKILL, 10000);
    cloud_.stop();
  }
  void spawn() { image.StartProgram(); }
  std::string output() { return image.Output(); }
  int wait_exit() { return image.program()->WaitExit(20000); }
  pid_t pid() { return image.program()->pid(); }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const std::string &target : cloud_.requests()) {
      if (target.rfind("/Zimdex/a/upgradeState?", 0) == 0) out.push_back(query_value(target, "code"));
    }
    return out;
  }
  std::size_t count_of(const char *code) const {
    const std::vector<std::string> all = codes();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), code));
  }
  // Hands an order over as the lane controller does and waits until the
  // service has begun it; an order refused with 400 "InProcess" (the one
  // before still holds the lock) is sent again.
  void send_order(const SynchronizationUpgradeOrder &order) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::size_t begun = count_of("300");
      const std::size_t refused = count_of("400");
      ASSERT_EQ(SynchronizationSignal_UpgradeWith(order), 0);
      ASSERT_TRUE(wait_for([&] { return count_of("300") > begun || count_of("400") > refused; }, 20000))
          << output();
      if (count_of("300") > begun) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // give the running order time to end
    }
    FAIL() << "every attempt met a running order";
  }
  HttpFixture cloud_;
  camsim::CameraSim &camera_ = image.camera();
};

TEST_F(OrderProcessTest, UpgradeOrderFromTheLaneSideInstallsAndReboots) {
  ASSERT_TRUE(start_camera(camera_)) << "the camera address 127.0.0.1 is taken";
  std::string fresh;
  for (int i = 0; i < 20000; ++i) fresh += static_cast<char>((i * 13) & 0xff);
  cloud_.route("/pkg/WUV80XN", {200, fresh, true, 4096, 20});
  write_file("WUV80XN", "old program");
  write_file("image.conf", "7E=12345678901234567890\n7F=SecretK1\n43=" + cloud_.base() + "/Zimdex/a/upload/stsToken\n");
  spawn();
  ASSERT_TRUE(wait_for([&] { return output().find("wuva image inited!\n") != std::string::npos; })) << output();
  ASSERT_TRUE(cloud_.wait_for_request("/Zimdex/a/upgradeState?deviceid=12345678901234567890&code=201"));

  // A wrong MD5 first: nothing is installed, nothing rebooted.
  const std::string url = cloud_.base() + "/pkg/WUV80XN";
  ASSERT_NO_FATAL_FAILURE(send_order({"WUV80XN", md5_hex("something else"), url, "20000"}));
  ASSERT_TRUE(cloud_.wait_for_request("/Zimdex/a/upgradeState?deviceid=12345678901234567890&code=403"));
  EXPECT_EQ(read_file("WUV80XN"), "old program");
  EXPECT_FALSE(exists("WUV80XN.bak"));

  // The right one: the download is checked, the old program kept as backup,
  // the new one installed 0751 and the camera rebooted. The first order
  // holds the upgrade lock until its last report has been answered, so this
  // one may still meet it and be answered 400 "InProcess": then it is sent
  // again, as the cloud would.
  ASSERT_NO_FATAL_FAILURE(send_order({"WUV80XN", md5_hex(fresh), url, "20000"}));
  // The web server keeps answering while the order runs.
  EXPECT_EQ(http_exchange(18009, "GET /id HTTP/1.0\r\n\r\n").body, "12345678901234567890");
  ASSERT_TRUE(cloud_.wait_for_request("/Zimdex/a/upgradeState?deviceid=12345678901234567890&code=200"));
  EXPECT_EQ(read_file("WUV80XN"), fresh);
  EXPECT_EQ(file_mode("WUV80XN"), 0751u);
  EXPECT_EQ(read_file("WUV80XN.bak"), "old program");
  ASSERT_TRUE(camera_.onvif().wait_requests(1, 10000));
  EXPECT_THAT(camera_.onvif().requests().front().body, HasSubstr("SystemReboot"));
  EXPECT_EQ(camera_.onvif().requests().size(), 1u);

  // Reports in order, the progress growing in bytes received up to the
  // order's size.
  const std::vector<std::string> all = codes();
  std::vector<std::string> steps;
  for (const std::string &code : all) {
    if (code == "400") continue;  // an order sent again, see above
    if (steps.empty() || steps.back() != code) steps.push_back(code);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"201", "300", "302", "403", "300", "302", "301", "200"}));
  unsigned long long last = 0;
  for (const std::string &target : cloud_.requests()) {
    if (query_value(target, "code") == "300") last = 0;
    if (query_value(target, "code") != "302") continue;
    const unsigned long long bytes = std::stoull(query_value(target, "percent"));
    EXPECT_GT(bytes, last);
    EXPECT_LE(bytes, 20000u);
    last = bytes;
  }
  EXPECT_EQ(last, 20000u);

  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_THAT(output(), Not(HasSubstr("SecretK1")));
}

// A cloud host that answers the start report with a body it never
// finishes (a huge length, two bytes a second) holds neither the start nor
// the stop: the service is up, its page answers and SIGTERM ends it while
// the report is still trickling.
TEST_F(OrderProcessTest, SlowCloudHoldsNeitherStartNorStop) {
  ASSERT_TRUE(start_camera(camera_)) << "the camera address 127.0.0.1 is taken";
  HttpRoute trickle;
  trickle.body = std::string(100000, 'x');
  trickle.piece = 1;
  trickle.delay_ms = 500;
  cloud_.route("/Zimdex/a/upgradeState", trickle);
  write_file("image.conf", "7E=12345678901234567890\n43=" + cloud_.base() + "/Zimdex/a/upload/stsToken\n");
  spawn();
  ASSERT_TRUE(cloud_.wait_for_request("/Zimdex/a/upgradeState?deviceid=12345678901234567890&code=201"));
  ASSERT_TRUE(wait_for([&] { return output().find("wuva image inited!\n") != std::string::npos; })) << output();
  EXPECT_EQ(http_exchange(18009, "GET /id HTTP/1.0\r\n\r\n", 10000).body, "12345678901234567890");
  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0) << output();
  EXPECT_THAT(output(), HasSubstr("wuva image exit!\n"));
}

TEST_F(OrderProcessTest, WebPortTakenFailsTheStart) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18009);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_TRUE(wait_for([&] { return ::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0; }, 30000));
  ASSERT_EQ(::listen(holder, 1), 0);
  spawn();
  EXPECT_EQ(wait_exit(), 255);
  ::close(holder);
  // Other modules' threads print too: the lines come in this order, not
  // necessarily next to each other.
  const std::string out = output();
  std::size_t at = 0;
  for (const char *line :
       {"Starting web server on port 18009\n", "Failed to create web listener\n", "wuva_web_init failed!\n"}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << out;
  }
  EXPECT_FALSE(exists("jux.pid"));
}

}  // namespace
}  // namespace imageservice_order_process_test
