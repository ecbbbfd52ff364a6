// ctest-resource-lock: camera-127.0.0.1 (camera reboots go to the stand-in there; the server's port 18009 is fixed)
// The local web server over real HTTP on loopback: every page with its exact
// body, type and length, the refusal, the pictures of the picture tree and
// nothing outside it, the connectivity check against loopback hosts, and the
// initialisation form with its writes and the camera reboot.
#include "WuvaConfig.h"
#include "WuvaReceiveImage.h"
#include "WuvaWeb.h"
#include "http_fixture_support.h"
#include "wuva_test_support.h"

#include "CameraSim.h"

#include <gmock/gmock.h>
#include <iconv.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_web_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

constexpr std::uint16_t kWebPort = 18009;
constexpr char kFactoryId[] = "47042056781515994650";

// The pages are sent in GBK; the expected texts are written here in UTF-8
// and converted with the C library's iconv, not the service's own bytes.
std::string gbk(const std::string &utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  std::string in = utf8;
  std::string out(in.size() * 2 + 1, '\0');
  char *src = in.data();
  char *dst = out.data();
  std::size_t src_left = in.size(), dst_left = out.size();
  const std::size_t result = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  EXPECT_NE(result, static_cast<std::size_t>(-1)) << utf8;
  out.resize(out.size() - dst_left);
  return out;
}

// The texts as an installer's browser receives them.
const std::string kForm = gbk(
    "<html><body><div style = \"text-align: center;margin: 0 0 0 0;\">\t<br><br>\t<h3>设备初始化</h3>\t<br>\t"
    "<form method=\"POST\" action = \"/init\">\t设备编号:<input type = \"text\" name=\"id\" "
    "placeholder=\"请输入设备唯一编号\" size=\"20\" maxlength=\"20\">\t<br><br>\t设备密钥:<input type = \"text\" "
    "name=\"key\" placeholder=\"请输入设备密钥\" size=\"20\" maxlength=\"16\">\t<br><br>\t<input type = \"submit\" "
    "value=\"提交\">\t</form></div></body></html>");
const std::string kInvalid = gbk("设备编号或设备密钥无效");
const std::string kDone = gbk("初始化成功,相机将重启");
const std::string kWriteFailed = gbk("写入失败,请稍后重试");

std::string ping_page(const char *public_site, const char *cloud) {
  return gbk(std::string("<html><body><div style = \"text-align: center;margin: 0 0 0 0;\">\t<br><br>\t<h3>连接百度:") +
             public_site + "</h3>\t<br>\t<h3>连接停车云:" + cloud + "</h3></div></body></html>");
}

class WebTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ::setenv("JUX_CAMERA_LOG_DIR", dir().c_str(), 1);
    ASSERT_EQ(::mkdir("pics", 0700), 0);
    ASSERT_TRUE(start_camera(camera_)) << "the camera address 127.0.0.1 is taken";
  }
  void TearDown() override {
    stop_polling();
    wuva_web_destroy();
    wuva_receiveimage_destroy();
    wuva_config_destroy();
    wuva_handleimage_set_probe_urls("", "");
    if (capturing_) testing::internal::GetCapturedStdout();
    camera_.stop();
    InTempDir::TearDown();
  }
  void start(const std::string &conf) {
    write_file("image.conf", conf);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    capturing_ = true;
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_receiveimage_init(), 0);
    // Another build's service may hold the port for a moment.
    ASSERT_TRUE(wait_for([] { return wuva_web_init() == 0; }, 30000));
    polling_ = true;
    poller_ = std::thread([this] {
      while (polling_.load()) wuva_web_poll();
    });
  }
  void stop_polling() {
    polling_ = false;
    if (poller_.joinable()) poller_.join();
  }
  std::string log() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  // A request as a browser sends it to the camera's address: a post also
  // names the page it comes from.
  static HttpAnswer request(const std::string &method, const std::string &target, const std::string &body = "") {
    std::string raw = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:18009\r\n";
    if (method == "POST") raw += "Origin: http://127.0.0.1:18009\r\n";
    if (!body.empty() || method == "POST") {
      raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    return http_exchange(kWebPort, raw + "\r\n" + body);
  }
  // Every request before it has been handled whole once this answers (one
  // request at a time on the poll thread).
  void settle() { ASSERT_NE(request("GET", "/id").status, 0); }
  camsim::CameraSim camera_{"127.0.0.1"};
  std::thread poller_;
  std::atomic<bool> polling_{false};
  bool capturing_ = false;
};

struct PageCase {
  const char *method;
  const char *target;
  int status;
  const char *type;  // "" for none
  std::string body;
};

TEST_F(WebTest, PagesWithExactBodiesTypesAndLengths) {
  start("41=1\n");
  const std::vector<PageCase> cases = {
      {"GET", "/id", 200, "text/html", kForm},
      {"GET", "/monitor/images/x", 200, "image/svg+xml", wuva_web_monitor_image()},
      {"GET", "/monitor/images/", 200, "image/svg+xml", wuva_web_monitor_image()},
      {"HEAD", "/id", 501, "", ""},
      {"POST", "/id", 501, "", ""},
      {"PUT", "/init", 501, "", ""},
      {"DELETE", "/monitor/images/x", 501, "", ""},
      {"get", "/id", 501, "", ""},  // methods are compared exactly
  };
  for (const PageCase &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpAnswer answer = request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
    if (c.type[0] != '\0') {
      EXPECT_EQ(answer.header("content-type"), c.type);
    } else {
      EXPECT_EQ(answer.headers.count("content-type"), 0u);
    }
  }
  EXPECT_EQ(kForm.size(), 413u);

  // The monitor image: a 580 by 400 SVG with a white star on white.
  const std::string &svg = wuva_web_monitor_image();
  for (const char *piece :
       {"<svg width=\"580\" height=\"400\" xmlns=\"http://www.w3.org/2000/svg\">", "<title>Layer 1</title>",
        "<title>background</title>",
        "<rect fill=\"#fff\" id=\"canvas_background\" height=\"402\" width=\"582\" y=\"-1\" x=\"-1\"/>",
        "display=\"none\"", "id=\"canvasGrid\"", "fill=\"url(#gridpattern)\"",
        "<path id=\"svg_4\" d=\"m224.342507,180.390275l58.441225,0l18.058788,-51.565545l18.058798,51.565545"
        "l58.441215,0l-47.279857,31.868895l18.059723,51.565545l-47.279878,-31.869763l-47.279868,31.869763"
        "l18.059728,-51.565545l-47.279873,-31.868895z\" stroke-width=\"1.5\" stroke=\"#000\" fill=\"#fff\"/>"}) {
    EXPECT_THAT(svg, HasSubstr(piece));
  }
  EXPECT_THAT(svg, Not(HasSubstr("<!--")));

  // From the server's start on, a peer that closes early cannot end the
  // process.
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST_F(WebTest, IdPageShowsTheProvisionedIdAsText) {
  start("7E=12345678901234567890\n7F=SecretK1\n");
  const HttpAnswer answer = request("GET", "/id");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain");
  EXPECT_EQ(answer.body, "12345678901234567890");
  EXPECT_EQ(answer.header("content-length"), "20");
}

TEST_F(WebTest, PicturesServedNothingOutsideTheRoot) {
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF picture\xff\xd9", 20);
  ASSERT_EQ(::system("mkdir -p pics/T1/20261214/C1 pics/monitor"), 0);
  write_file("pics/T1/20261214/C1/20261214103005.jpg", jpeg);
  write_file("pics/monitor/images", "a file named images");
  write_file("secret.txt", "SECRET-BYTES");
  ASSERT_EQ(::symlink("../../secret.txt", "pics/T1/out.jpg"), 0);
  ASSERT_EQ(::symlink(("../" + dir()).c_str(), "pics/T1/up"), 0);
  ASSERT_EQ(::symlink("20261214/C1/20261214103005.jpg", "pics/T1/in.jpg"), 0);
  ASSERT_EQ(::mkfifo("pics/T1/fifo.jpg", 0600), 0);
  start("41=1\n");

  struct Case {
    const char *target;
    int status;
    std::string body;  // expected body of a served file
  };
  const std::vector<Case> cases = {
      {"/T1/20261214/C1/20261214103005.jpg", 200, jpeg},
      {"/T1/in.jpg", 200, jpeg},  // a link that stays inside the root
      {"/monitor/images", 200, "a file named images"},
      {"/T1/out.jpg", 404, ""},
      {"/T1/up/secret.txt", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/T1/%2E%2E/%2e%2e/secret.txt", 404, ""},
      {"/T1/..%2f..%2fsecret.txt", 404, ""},
      {"/T1/fifo.jpg", 404, ""},
      {"/T1/nothing.jpg", 404, ""},
      {"/T1/20261214/", 403, ""},
      {"/", 403, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = request("GET", c.target);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_THAT(answer.raw, Not(HasSubstr("SECRET")));
    // A directory is never listed.
    EXPECT_THAT(answer.body, Not(HasSubstr("C1")));
    EXPECT_THAT(answer.body, Not(HasSubstr(".jpg")));
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
    }
  }
  EXPECT_EQ(request("GET", "/T1/in.jpg").header("content-type"), "image/jpeg");
  // Without a file of that name, /monitor/images is simply not found.
  ASSERT_EQ(::unlink("pics/monitor/images"), 0);
  EXPECT_EQ(request("GET", "/monitor/images").status, 404);
}

TEST_F(WebTest, ConnectivityPageNamesEachHost) {
  HttpFixture reachable;
  ASSERT_TRUE(reachable.start());
  reachable.route("/missing", {404, "no"});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  start("41=1\n");
  struct Case {
    std::string public_site, cloud;
    const char *public_text, *cloud_text;
  };
  const std::vector<Case> cases = {
      {reachable.base() + "/", refused, "正常", "错误"},
      {refused, reachable.base(), "错误", "正常"},
      {reachable.base() + "/missing", reachable.base() + "/", "错误", "正常"},  // a 404 is no answer
  };
  for (const Case &c : cases) {
    wuva_handleimage_set_probe_urls(c.public_site, c.cloud);
    const HttpAnswer answer = request("GET", "/ping");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/html");
    const std::string page = ping_page(c.public_text, c.cloud_text);
    EXPECT_EQ(answer.body, page);
    EXPECT_EQ(answer.header("content-length"), std::to_string(page.size()));
  }
  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("http request : " + refused + "\n"));
  EXPECT_THAT(out, HasSubstr("check upload config aose error : "));
}

std::string device_id_file(const std::string &id, const std::string &key) {
  return "[DeviceParameterDeviceId]\n\rucDeviceName=" + id + "\n\rucDeviceDesKey=" + key + "\n\r";
}

TEST_F(WebTest, InitialisationWritesBothFilesThenReboots) {
  write_file("WUV80XN.Parameter.DeviceId", device_id_file(kFactoryId, "JuxK3y08"));
  start("41=1\n44=T1\n45=C1\n");

  HttpAnswer answer = request("POST", "/init", "id=12345678901234567890&key=NewKey16NewKey16");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain");
  EXPECT_EQ(answer.body, kDone);
  EXPECT_EQ(answer.header("content-length"), std::to_string(kDone.size()));
  EXPECT_EQ(read_file("image.conf"), "7E=12345678901234567890\n\r7F=NewKey16NewKey16\n\r41=1\n\r44=T1\n\r45=C1\n\r");
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file("12345678901234567890", "NewKey16NewKey16"));
  EXPECT_EQ(file_mode("image.conf"), 0600u);
  EXPECT_EQ(file_mode("WUV80XN.Parameter.DeviceId"), 0600u);
  // The camera reboots once the reply is out.
  ASSERT_TRUE(camera_.onvif().wait_requests(1, 10000));
  EXPECT_THAT(camera_.onvif().requests().front().body, HasSubstr("SystemReboot"));

  // The new id is in force before the reboot: a second post, with another
  // id and key, is refused and changes nothing.
  const std::string conf = read_file("image.conf");
  answer = request("POST", "/init", "id=99999999999999999999&key=Other8K8");
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(request("GET", "/id").body, "12345678901234567890");
  EXPECT_EQ(read_file("image.conf"), conf);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file("12345678901234567890", "NewKey16NewKey16"));
  settle();
  EXPECT_EQ(camera_.onvif().requests().size(), 1u);

  const std::string out = log();
  EXPECT_THAT(out, HasSubstr("init device id:12345678901234567890\n"));
  EXPECT_THAT(out, Not(HasSubstr("NewKey16")));
}

// A value is cut at its first line end before its length is tested, so
// nothing after it reaches the files.
TEST_F(WebTest, InitialisationCutsValuesAtTheirLineEnd) {
  write_file("WUV80XN.Parameter.DeviceId", device_id_file(kFactoryId, "JuxK3y08"));
  start("41=1\n");
  const HttpAnswer answer = request("POST", "/init", "key=Key8Key8&id=12345678901234567891%0D%0A7F%3Devil");
  EXPECT_EQ(answer.body, kDone);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file("12345678901234567891", "Key8Key8"));
  EXPECT_THAT(read_file("image.conf"), Not(HasSubstr("evil")));
  ASSERT_TRUE(camera_.onvif().wait_requests(1, 10000));
  EXPECT_THAT(log(), Not(HasSubstr("Key8Key8")));
}

// Two posts at once on a factory device: one initialises and reboots, the
// other is refused.
TEST_F(WebTest, ConcurrentInitialisationsOneWins) {
  write_file("WUV80XN.Parameter.DeviceId", device_id_file(kFactoryId, "JuxK3y08"));
  start("41=1\n");
  HttpAnswer answers[2];
  std::thread other([&] { answers[1] = request("POST", "/init", "id=22222222222222222222&key=SecondK8"); });
  answers[0] = request("POST", "/init", "id=11111111111111111111&key=FirstKy8");
  other.join();
  const int done = (answers[0].body == kDone) + (answers[1].body == kDone);
  const int refused = (answers[0].status == 501) + (answers[1].status == 501);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(refused, 1);
  const bool first = answers[0].body == kDone;
  const std::string id = first ? "11111111111111111111" : "22222222222222222222";
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file(id, first ? "FirstKy8" : "SecondK8"));
  ASSERT_TRUE(camera_.onvif().wait_requests(1, 10000));
  settle();
  EXPECT_EQ(camera_.onvif().requests().size(), 1u) << "one reboot";
}

// A page of another site can make the installer's browser post to the
// device: only the page's own form encoding is taken, and an Origin or a
// Referer that names another host is refused. A form posted from the page
// itself (Origin and Referer of this host) still initialises.
TEST_F(WebTest, CrossSitePostsAreRefusedTheOwnFormIsTaken) {
  write_file("WUV80XN.Parameter.DeviceId", device_id_file(kFactoryId, "JuxK3y08"));
  start("41=1\n");
  const std::string conf = read_file("image.conf");
  const std::string body = "id=12345678901234567890&key=abcdefgh";
  auto post = [&](const std::string &headers) {
    return http_exchange(kWebPort, "POST /init HTTP/1.0\r\nHost: 127.0.0.1:18009\r\n" + headers +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const char *refused[] = {
      "",                                           // no type
      "Content-Type: text/plain\r\n",
      "Content-Type: multipart/form-data; boundary=x\r\n",
      "Content-Type: application/json\r\n",
  };
  for (const char *headers : refused) {
    SCOPED_TRACE(headers);
    EXPECT_EQ(post(headers).status, 501);
  }
  const char *foreign[] = {
      "Origin: http://evil.example\r\n",
      "Origin: null\r\n",
      "Origin: http://127.0.0.1:18010\r\n",
      "Referer: http://evil.example/page.html\r\n",
      "Referer: http://127.0.0.1.evil.example:18009/\r\n",
      "Origin: http://127.0.0.1:18009\r\nReferer: http://evil.example/\r\n",
      "",  // neither Origin nor Referer: nothing says the page sent it
  };
  for (const char *headers : foreign) {
    SCOPED_TRACE(headers);
    EXPECT_EQ(post(form + headers).status, 501);
  }
  // DNS rebinding: a foreign site's name made to point at the camera. The
  // browser then sends that name as Host and as Origin, which agree; the
  // page is reached by the camera's address, so a name is refused.
  const char *rebound[] = {"evil.example:18009", "camera.lan:18009", "127.0.0.1.nip.example:18009"};
  for (const char *host : rebound) {
    SCOPED_TRACE(host);
    const std::string raw = std::string("POST /init HTTP/1.0\r\nHost: ") + host + "\r\nOrigin: http://" + host +
                            "\r\nReferer: http://" + host + "/id\r\n" + form +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(http_exchange(kWebPort, raw).status, 501);
  }
  settle();
  EXPECT_EQ(read_file("image.conf"), conf);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file(kFactoryId, "JuxK3y08"));
  EXPECT_TRUE(camera_.onvif().requests().empty());

  const HttpAnswer own = post("Content-Type: application/x-www-form-urlencoded; charset=GBK\r\n"
                              "Origin: http://127.0.0.1:18009\r\nReferer: http://127.0.0.1:18009/id\r\n");
  EXPECT_EQ(own.body, kDone);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file("12345678901234567890", "abcdefgh"));
  ASSERT_TRUE(camera_.onvif().wait_requests(1, 10000));
}

// Which posts count as the page's own form, by the fields a browser sends:
// the Host must be the camera's address (an IP literal, or localhost), and
// an Origin or a Referer must name that same host and port.
TEST(WebSameSiteForm, AddressHostAndAMatchingSourceAreRequired) {
  struct Case {
    const char *host, *origin, *referer;
    bool taken;
  };
  const Case cases[] = {
      {"127.0.0.1:18009", "http://127.0.0.1:18009", "", true},
      {"192.168.1.64:18009", "", "http://192.168.1.64:18009/id", true},
      {"192.168.1.64:18009", "http://192.168.1.64:18009", "http://192.168.1.64:18009/id", true},
      {"192.168.1.64", "http://192.168.1.64", "", true},
      {"[fe80::1]:18009", "http://[FE80::1]:18009", "", true},  // case ignored
      {"[::1]:18009", "http://[::1]:18009", "", true},
      {"localhost:18009", "http://localhost:18009", "", true},
      {"LocalHost:18009", "https://localhost:18009", "", true},
      {"evil.example:18009", "http://evil.example:18009", "http://evil.example:18009/id", false},
      {"camera:18009", "http://camera:18009", "", false},
      {"127.0.0.1.evil.example:18009", "http://127.0.0.1.evil.example:18009", "", false},
      {"localhost.evil.example", "http://localhost.evil.example", "", false},
      {"127.0.0.1:18009", "", "", false},
      {"127.0.0.1:18009", "http://127.0.0.1", "", false},
      {"127.0.0.1", "http://127.0.0.1:18009", "", false},
      {"127.0.0.1:18009", "http://127.0.0.1:18009", "http://evil.example/", false},
      {"127.0.0.1:", "http://127.0.0.1:", "", false},
      {"127.0.0.1:18009x", "http://127.0.0.1:18009x", "", false},
      {"127.1:18009", "http://127.1:18009", "", false},
      {"[::1", "http://[::1", "", false},
      {"[::1]x", "http://[::1]x", "", false},
      {"", "http://127.0.0.1:18009", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.origin + " / " + c.referer);
    WuvaWebRequest request;
    request.method = "POST";
    request.uri = "/init";
    request.content_type = "application/x-www-form-urlencoded";
    request.host = c.host;
    request.origin = c.origin;
    request.referer = c.referer;
    EXPECT_EQ(wuva_web_same_site_form(request), c.taken);
  }
}

// The connectivity check runs off the main loop: while a probe host
// accepts and never answers, other pages are served; a second check asked
// for meanwhile shares the running one; and the page comes back within the
// probes' budget, naming the silent host unreachable.
TEST_F(WebTest, ConnectivityCheckDoesNotStallOtherPages) {
  HttpFixture silent;
  ASSERT_TRUE(silent.start());
  HttpRoute stall;
  stall.body = "late";
  stall.delay_ms = 6000;
  silent.route("/stall", stall);
  start("7E=12345678901234567890\n");
  wuva_handleimage_set_probe_urls(silent.base() + "/stall", silent.base() + "/stall");
  std::atomic<bool> first_done{false};
  HttpAnswer pings[2];
  std::thread first([&] {
    pings[0] = request("GET", "/ping");
    first_done = true;
  });
  ASSERT_TRUE(silent.wait_for_request("/stall", 1));
  std::thread second([&] { pings[1] = request("GET", "/ping"); });
  const HttpAnswer id = request("GET", "/id");
  EXPECT_FALSE(first_done.load()) << "the check was still running";
  EXPECT_EQ(id.body, "12345678901234567890");
  first.join();
  second.join();
  for (const HttpAnswer &ping : pings) {
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, ping_page("错误", "错误"));
  }
  EXPECT_EQ(silent.requests().size(), 2u) << "one check (two probes) served both pages";
}

// A connection to the page from the loopback address source (the
// connection may be refused or closed at once when the server is full),
// after which start has been sent; with a receive buffer of that many
// bytes when one is given.
int connect_from(const char *source, const std::string &start, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kWebPort);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  return fd;
}

// Keeps sending piece on every connection of slow, once a second, until
// the server has closed all of them or 20 s have passed; how many it closed.
std::size_t trickle_until_closed(const std::vector<int> &slow, const std::string &piece) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t closed = 0;
  std::vector<bool> gone(slow.size(), false);
  while (closed < slow.size() && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (gone[i]) continue;
      char probe;
      const bool sent = ::send(slow[i], piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
      const ssize_t got = ::recv(slow[i], &probe, 1, MSG_DONTWAIT);
      if (!sent || got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        gone[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return closed;
}

// The device id page as another address gets it ("" when it gets nothing
// within 10 s).
std::string id_page_from(const char *source) {
  const int other = connect_from(source, "GET /id HTTP/1.0\r\n");
  const timeval limit{10, 0};  // a locked-out page never answers
  ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const char rest[] = "Host: 127.0.0.1\r\n\r\n";
  ::send(other, rest, sizeof rest - 1, MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::recv(other, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(other);
  return answer;
}

// Slow clients cannot lock the page: one address holds a few connections at
// most, and a head that trickles in is cut off after a few seconds, while
// another address is still served.
TEST_F(WebTest, SlowConnectionsDoNotLockOthersOut) {
  start("7E=12345678901234567890\n");
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(connect_from("127.0.0.1", "GET /id HTTP/1.0\r\n"));
  // Another address gets its page at once.
  EXPECT_THAT(id_page_from("127.0.0.2"), HasSubstr("12345678901234567890"));

  // The slow heads keep trickling; each is closed by the server long before
  // an idle time-out would.
  const std::size_t closed = trickle_until_closed(slow, "X-Slow: 1\r\n");
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, slow.size()) << "every slow head was cut off";
}

// A whole head does not stop the clock: a body that trickles in after it
// is cut off like a slow head. Six addresses with such posts fill the
// server; within a few seconds every one is closed and a seventh address
// gets its page. (A post whose body comes at once is taken: the
// initialisation tests.)
TEST_F(WebTest, SlowBodiesAreCutOffLikeSlowHeads) {
  start("7E=12345678901234567890\n");
  const std::string head =
      "POST /init HTTP/1.1\r\nHost: 127.0.0.1:18009\r\nOrigin: http://127.0.0.1:18009\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nid=";
  std::vector<int> slow;
  const char *sources[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"};
  for (int i = 0; i < 32; ++i) slow.push_back(connect_from(sources[i % 6], head));  // the server's 32 places
  const std::size_t closed = trickle_until_closed(slow, "1");
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, slow.size()) << "every slow body was cut off";
  EXPECT_THAT(id_page_from("127.0.0.17"), HasSubstr("12345678901234567890"));
}

// A connection from source with a small receive buffer (the window a slow
// reader leaves open stays small), after which request has been sent.
int reader_from(const char *source, const std::string &request) { return connect_from(source, request, 16 * 1024); }

// Slow readers cannot lock the page either. 36 connections from six
// addresses ask for a large picture and take a few bytes every two seconds,
// each opening a new one at once when it is cut off, so the server stays
// full; a seventh address's connection waits for a free place. A reply
// that stops moving is cut off within a few seconds, so the seventh address
// gets its page within 10 s, and again after the readers came back. An
// operator fetching the picture slowly but steadily is not cut off. (About
// 10 s: two rounds of the readers against the real bounds.)
TEST_F(WebTest, SlowReadersDoNotLockOthersOut) {
  start("7E=12345678901234567890\n");
  {
    std::FILE *picture = std::fopen("pics/large.jpg", "wb");
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(picture), 64L << 20), 0);  // larger than any socket buffers
    std::fclose(picture);
  }
  const std::string fetch = "GET /large.jpg HTTP/1.0\r\nHost: 127.0.0.1:18009\r\n\r\n";
  const char *sources[] = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25", "127.0.0.26"};
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::atomic<bool> operator_cut{false};
  std::atomic<long long> operator_bytes{0};
  std::thread readers([&] {
    const int steady = reader_from("127.0.0.28", fetch);
    std::vector<int> slow;
    for (int i = 0; i < 36; ++i) slow.push_back(reader_from(sources[i % 6], fetch));
    auto last_taste = std::chrono::steady_clock::now();
    char buffer[4096];
    while (!stop.load()) {
      std::vector<pollfd> fds;
      for (int fd : slow) fds.push_back({fd, POLLRDHUP, 0});
      ::poll(fds.data(), fds.size(), 100);
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        ::close(slow[i]);
        ++cut;
        slow[i] = reader_from(sources[i % 6], fetch);  // back at once
      }
      if (std::chrono::steady_clock::now() - last_taste >= std::chrono::seconds(2)) {
        for (int fd : slow) ::recv(fd, buffer, 8, MSG_DONTWAIT);
        last_taste = std::chrono::steady_clock::now();
      }
      // About 40 KiB/s.
      const ssize_t n = ::recv(steady, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) operator_bytes += n;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) operator_cut = true;
    }
    for (int fd : slow) ::close(fd);
    ::close(steady);
  });
  // The readers fill the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(id_page_from("127.0.0.27"), HasSubstr("12345678901234567890"));
  // Every reader in a place (31 of them: the operator holds the 32nd) was
  // cut off and came back at once: the server is full again, and the
  // seventh address gets its page again.
  EXPECT_TRUE(wait_for([&] { return cut.load() >= 31; }, 10000)) << "the slow readers were cut off";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(id_page_from("127.0.0.27"), HasSubstr("12345678901234567890"));
  const long long fetched = operator_bytes.load();
  stop = true;
  readers.join();
  EXPECT_FALSE(operator_cut.load()) << "a steady reader was cut off";
  EXPECT_GT(fetched, 100 * 1024);
}

// A picture of size bytes in the picture tree, of varied bytes; what it holds.
std::string make_picture(const std::string &name, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  write_file("pics/" + name, bytes);
  return bytes;
}

// Reads the answer on fd until the server closes or resets it, but stops
// reading for stall_ms once stall_at bytes are in.
std::string read_with_stall(int fd, std::size_t stall_at, int stall_ms) {
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buffer[16384];
  bool stalled = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (!stalled && answer.size() >= stall_at) {
      stalled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    }
  }
}

// A reader that stops for several seconds in the middle of a picture (as
// one behind a lossy link does while a lost piece waits for its
// retransmission, again and again) is not taken for a slow reader while no
// other connection needs its place: it gets the picture whole. (The
// picture is larger than the socket buffers, so the server still has to
// send the rest after the stall.)
TEST_F(WebTest, StalledReaderIsServedWholeWhileNoPlaceIsNeeded) {
  start("7E=12345678901234567890\n");
  const std::string picture = make_picture("stall.jpg", 8 << 20);
  const int fd = connect_from("127.0.0.31", "GET /stall.jpg HTTP/1.0\r\nHost: 127.0.0.1:18009\r\n\r\n", 4096);
  const std::string answer = read_with_stall(fd, 16 * 1024, 7000);
  ::close(fd);
  ASSERT_GE(answer.size(), picture.size()) << "the reader was cut off after " << answer.size() << " bytes";
  EXPECT_TRUE(answer.compare(answer.size() - picture.size(), picture.size(), picture) == 0);
}

// Whether the test has a network namespace of its own (only a loopback
// device): only there may it shape the loopback.
bool own_network_namespace() {
  const std::string devices = read_file("/proc/self/net/dev");
  std::size_t count = 0;
  for (std::size_t at = devices.find(':'); at != std::string::npos; at = devices.find(':', at + 1)) ++count;
  return count == 1 && devices.find("lo:") != std::string::npos;
}

// A browser behind a slow lossy link: the loopback is shaped to 40 kbit/s
// with a queue of 1 s (what does not fit is dropped, and the acknowledged
// count stalls for a retransmission time-out, 1 s and more). A single
// client gets a 48 KiB picture whole. (About 13 s: the link's own pace,
// 10 s for the picture alone. The server's send buffers are held to 48 KiB
// in this namespace: a picture lying whole in them before the first stall
// would prove nothing, and with the kernel's default a picture of 100 KiB
// would be needed.)
TEST_F(WebTest, PictureServedWholeOverASlowLossyLink) {
  if (!own_network_namespace()) GTEST_SKIP() << "needs a network namespace of its own to shape the loopback";
  start("7E=12345678901234567890\n");
  const std::string picture = make_picture("lossy.jpg", 48 * 1024);
  constexpr char kSendBuffers[] = "/proc/sys/net/ipv4/tcp_wmem";
  std::string send_buffers = read_file(kSendBuffers);
  if (!send_buffers.empty() && send_buffers.back() == '\n') send_buffers.pop_back();
  struct Unshape {
    std::string restore;
    ~Unshape() { (void)std::system(restore.c_str()); }
  } unshape{"tc qdisc del dev lo root 2>/dev/null; ip link set dev lo mtu 65536; echo '" + send_buffers + "' > " +
            kSendBuffers};
  // Packets of an Ethernet link (the shaper passes none larger than its
  // burst).
  if (std::system((std::string("echo '4096 16384 49152' > ") + kSendBuffers + " && ip link set dev lo mtu 1500 && "
                   "tc qdisc replace dev lo root tbf rate 40kbit burst 1600 latency 1s 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the loopback cannot be shaped (tc, tbf) or the send buffers not set";
  }
  const HttpAnswer answer =
      http_exchange(kWebPort, "GET /lossy.jpg HTTP/1.0\r\nHost: 127.0.0.1:18009\r\n\r\n", 60000);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), picture.size());
  EXPECT_TRUE(answer.body == picture);
}

TEST_F(WebTest, InvalidFormValuesChangeNothing) {
  write_file("WUV80XN.Parameter.DeviceId", device_id_file(kFactoryId, "JuxK3y08"));
  start("41=1\n");
  const std::string before_conf = read_file("image.conf");
  const char *bodies[] = {
      "id=1234567890123456789&key=abcdefgh",           // 19 characters
      "id=12345678901234567890&key=abcdefghijkl",      // a key of 12
      "id=12345678901234567890",                       // no key
      "key=abcdefgh",                                  // no id
      "id=123456789012345678901234567890123456&key=abcdefgh",  // cut to 31, still too long
      "id=1234567890+234567890&key=abcdefgh",          // a blank
      "id=12345678901234567890&key=abcd%3Defg",        // "="
      "id=12345678901234567890&key=abc%01efgh",        // a control byte
      "id=1234567890%09234567890&key=abcdefgh",        // a tab
  };
  for (const char *body : bodies) {
    SCOPED_TRACE(body);
    const HttpAnswer answer = request("POST", "/init", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/plain");
    EXPECT_EQ(answer.body, kInvalid);
  }
  settle();
  EXPECT_EQ(read_file("image.conf"), before_conf);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file(kFactoryId, "JuxK3y08"));
  EXPECT_TRUE(camera_.onvif().requests().empty());

  // Without the lane controller's device-id file the write fails after
  // "image.conf" was already replaced; the camera is not rebooted.
  ASSERT_EQ(::unlink("WUV80XN.Parameter.DeviceId"), 0);
  const HttpAnswer answer = request("POST", "/init", "id=12345678901234567890&key=abcdefgh");
  EXPECT_EQ(answer.body, kWriteFailed);
  EXPECT_EQ(read_file("image.conf"), "7E=12345678901234567890\n\r7F=abcdefgh\n\r41=1\n\r");
  settle();
  EXPECT_TRUE(camera_.onvif().requests().empty());
}

TEST_F(WebTest, InitialisationRefusedOnceProvisioned) {
  const std::string conf = "7E=12345678901234567890\n7F=OldKey99\n41=1\n";
  write_file("WUV80XN.Parameter.DeviceId", device_id_file("12345678901234567890", "OldKey99"));
  start(conf);
  const HttpAnswer answer = request("POST", "/init", "id=99999999999999999999&key=abcdefgh");
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header("content-length"), "0");
  settle();
  EXPECT_EQ(read_file("image.conf"), conf);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), device_id_file("12345678901234567890", "OldKey99"));
  EXPECT_TRUE(camera_.onvif().requests().empty());
}

// Looks at the form once in a real browser, so its GBK text can be seen to
// render. Skipped where no Chromium is installed.
TEST_F(WebTest, FormRendersInHeadlessChromium) {
  std::string browser;
  for (const char *name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(name, X_OK) == 0) browser = name;
  }
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  start("41=1\n");
  // Taken in the test's own directory (two runs of the suite on one build
  // share nothing), then copied next to the test program for a person to
  // look at.
  const std::string shot = dir() + "/web_id_form.png";
  const std::string command = "timeout 90 " + browser +
                              " --headless --no-sandbox --disable-gpu --disable-background-networking"
                              " --disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                              dir() + "/chromium-profile --window-size=800,400 --screenshot=" + shot +
                              " http://127.0.0.1:18009/id > chromium.txt 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file("chromium.txt");
  struct stat st {};
  ASSERT_EQ(::stat(shot.c_str(), &st), 0) << read_file("chromium.txt");
  EXPECT_GT(st.st_size, 1000);
  std::error_code ignored;
  std::filesystem::copy_file(shot, std::string(JUX_BINARY_DIR) + "/tests/imageservice/web_id_form.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

}  // namespace
}  // namespace imageservice_web_test
