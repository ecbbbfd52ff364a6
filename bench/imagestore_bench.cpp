// Captures stored per second by the picture store (200 KB JPEG, store type 3:
// file in the dated tree, index row, upload queue entry; store type 1: the
// file alone), side by side with a plain write+fsync of the same bytes into
// one directory. BM_StoreVersusPlain alternates a type-3 capture and a plain
// write+fsync in every iteration, so that both meet the same load on the
// machine, and reports the ratio of their times (the goal is below 2).
#include "JuxTestDir.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kJpegSize = 200 * 1024;

std::vector<unsigned char> jpeg_bytes() {
  std::vector<unsigned char> bytes(kJpegSize);
  unsigned state = 12345;
  for (auto &b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  bytes[0] = 0xff;
  bytes[1] = 0xd8;
  bytes[kJpegSize - 2] = 0xff;
  bytes[kJpegSize - 1] = 0xd9;
  return bytes;
}

void BM_StoreCapture(benchmark::State &state) {
  jux::test::TempWorkDir work;
  std::ofstream("image.conf") << "41=" << state.range(0) << "\n44=1000000000000000001\n45=1000000000000001\n";
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  // The store reports each file it creates.
  jux::bench::QuietStdout quiet;
  if (wuva_config_init(3, argv) != 0 || wuva_handleimage_init(3, argv) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  const std::vector<unsigned char> bytes = jpeg_bytes();
  std::time_t when = 1797206400;  // one capture per second of capture time
  for (auto _ : state) {
    ImageRecord r;
    struct tm local {};
    ::gmtime_r(&when, &local);
    ++when;
    std::strftime(r.snaptime, sizeof r.snaptime, "%Y%m%d%H%M%S000", &local);
    std::snprintf(r.plate, sizeof r.plate, "A12345");
    r.data = bytes.data();
    r.size = static_cast<std::uint32_t>(bytes.size());
    wuva_handleimage_process(r);
  }
  wuva_handleimage_destroy();
  wuva_config_destroy();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kJpegSize));
}
// Argument: the store type (3 file + row + queue entry; 1 the file alone).
BENCHMARK(BM_StoreCapture)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

bool plain_write_fsync(const std::string &name, const std::vector<unsigned char> &bytes) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_StoreVersusPlain(benchmark::State &state) {
  jux::test::TempWorkDir work;
  std::ofstream("image.conf") << "41=3\n44=1000000000000000001\n45=1000000000000001\n";
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  jux::bench::QuietStdout quiet;
  if (wuva_config_init(3, argv) != 0 || wuva_handleimage_init(3, argv) != 0 || ::mkdir("plain", 0700) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  const std::vector<unsigned char> bytes = jpeg_bytes();
  std::time_t when = 1797206400;
  long n = 0;
  std::chrono::steady_clock::duration store{}, plain{};
  for (auto _ : state) {
    ImageRecord r;
    struct tm local {};
    ::gmtime_r(&when, &local);
    ++when;
    std::strftime(r.snaptime, sizeof r.snaptime, "%Y%m%d%H%M%S000", &local);
    std::snprintf(r.plate, sizeof r.plate, "A12345");
    r.data = bytes.data();
    r.size = static_cast<std::uint32_t>(bytes.size());
    auto t0 = std::chrono::steady_clock::now();
    wuva_handleimage_process(r);
    auto t1 = std::chrono::steady_clock::now();
    if (!plain_write_fsync("plain/" + std::to_string(n++) + ".jpg", bytes)) {
      state.SkipWithError("write failed");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    store += t1 - t0;
    plain += t2 - t1;
  }
  wuva_handleimage_destroy();
  wuva_config_destroy();
  using ms = std::chrono::duration<double, std::milli>;
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0 && plain.count() > 0) {
    state.counters["store_ms"] = ms(store).count() / iterations;
    state.counters["plain_ms"] = ms(plain).count() / iterations;
    state.counters["ratio"] = ms(store).count() / ms(plain).count();
  }
}
BENCHMARK(BM_StoreVersusPlain)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

void BM_PlainWriteFsync(benchmark::State &state) {
  jux::test::TempWorkDir work;
  const std::vector<unsigned char> bytes = jpeg_bytes();
  long n = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(n++) + ".jpg";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kJpegSize));
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
