// The local web server and the upgrade download over loopback:
// BM_WebIdPage and BM_WebPicture/<bytes> are requests answered per second by
// the server polled from a loop like the service's (a fresh connection per
// request, as a browser on HTTP/1.0); BM_UpgradeDownload/<bytes> is an
// upgrade download in 16 KiB pieces, each written, flushed to the disk and
// reported to a loopback cloud before the next, against BM_PlainDownload of
// the same bytes written once and synced, to show what the per-piece flush
// and report cost. Run it in a network namespace of its own (port 18009).
#include "JuxTestDir.h"
#include "WuvaConfig.h"
#include "WuvaHttpGet.h"
#include "WuvaUpgrade.h"
#include "WuvaWeb.h"
#include "bench_support.h"
#include "imageservice/http_fixture_support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

struct Service {
  jux::test::TempWorkDir dir;
  jux::bench::QuietStdout quiet;
  std::thread poller;
  std::atomic<bool> polling{true};
  wuva_test::HttpFixture cloud;
  explicit Service(bool web) {
    ::mkdir("pics", 0700);
    cloud.start();
    const std::string conf = "43=" + cloud.base() + "/Zimdex/a/upload/stsToken\n";
    int fd = ::open("image.conf", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, conf.data(), conf.size());
    ::close(fd);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    wuva_config_init(3, argv);
    if (web && wuva_web_init() == 0) {
      poller = std::thread([this] {
        while (polling.load()) wuva_web_poll();
      });
    }
  }
  ~Service() {
    polling = false;
    if (poller.joinable()) poller.join();
    wuva_web_destroy();
    wuva_config_destroy();
    cloud.stop();
  }
};

void BM_WebIdPage(benchmark::State &state) {
  Service service(true);
  for (auto _ : state) {
    const wuva_test::HttpAnswer answer = wuva_test::http_exchange(18009, "GET /id HTTP/1.0\r\n\r\n");
    if (answer.status != 200) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer.body.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebIdPage)->UseRealTime();

void BM_WebPicture(benchmark::State &state) {
  Service service(true);
  const std::string picture(static_cast<std::size_t>(state.range(0)), 'p');
  int fd = ::open("pics/p.jpg", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::write(fd, picture.data(), picture.size());
  ::close(fd);
  for (auto _ : state) {
    const wuva_test::HttpAnswer answer = wuva_test::http_exchange(18009, "GET /p.jpg HTTP/1.0\r\n\r\n");
    if (answer.body.size() != picture.size()) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WebPicture)->Arg(200 * 1024)->UseRealTime();

void BM_UpgradeDownload(benchmark::State &state) {
  Service service(false);
  const std::string program(static_cast<std::size_t>(state.range(0)), 'x');
  service.cloud.route("/pkg", {200, program, true, 16 * 1024, 0});
  const std::string order = "app=PUT\nmd5=target.bin\nurl=" + service.cloud.base() + "/pkg\n";
  int fd = ::open("upgrade.conf", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::write(fd, order.data(), order.size());
  ::close(fd);
  wuva_upgrade_on_sigusr2();  // reads the order once
  for (auto _ : state) {
    std::string path;
    if (wuva_upgrade_download("PUT.tmp", false, path) != 0) state.SkipWithError("download failed");
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpgradeDownload)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainDownload(benchmark::State &state) {
  Service service(false);
  const std::string program(static_cast<std::size_t>(state.range(0)), 'x');
  service.cloud.route("/pkg", {200, program, true, 16 * 1024, 0});
  for (auto _ : state) {
    int fd = ::open("plain.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WuvaHttpOptions options;
    options.on_body = [fd](const char *data, std::size_t length) { return ::write(fd, data, length) == static_cast<ssize_t>(length); };
    if (!wuva_http_get(service.cloud.base() + "/pkg", options).sent) state.SkipWithError("download failed");
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainDownload)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
