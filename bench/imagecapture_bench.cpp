// Captures per second from the camera to the card: a plate result with a
// 200 KB picture pushed by the camera stand-in over the event channel,
// decoded by the camera link, handed to the image service's capture callback
// and stored (store type 1: the file; store type 3: file, index row and
// upload queue entry). One capture at a time: the next is pushed when the
// previous one has been stored.
#include "CameraSim.h"
#include "JuxTestDir.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaReceiveImage.h"
#include "bench_support.h"
#include "dez_ezeder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Its own loopback address: the benchmark never meets a test's camera.
constexpr char kCameraAddress[] = "127.0.9.1";
constexpr std::size_t kJpegSize = 200 * 1024;

std::atomic<int> g_handled{0};

// The service's callback, counted once it returned.
void counted_capture(void *user, const char *address, const char *plate, const char *colour, float confidence,
                     const unsigned char *picture, int picture_length, const unsigned char *closeup,
                     int closeup_length, int left, int top, int right, int bottom, int colour_code,
                     int plate_code, int direction, int alarm_type, int measure, long capture_time,
                     int vehicle_type, int64_t result_high, const void *result) {
  UserGetImageCB(user, address, plate, colour, confidence, picture, picture_length, closeup, closeup_length, left,
                 top, right, bottom, colour_code, plate_code, direction, alarm_type, measure, capture_time,
                 vehicle_type, result_high, result);
  g_handled.fetch_add(1);
}

// Plate result whose capture time is `when` (camera fields in local time).
std::vector<uint8_t> plate_event(std::time_t when, const std::vector<uint8_t> &picture) {
  camsim::PlateResultFields plate_result = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
  struct tm local {};
  ::localtime_r(&when, &local);
  camsim::set_camera_time(plate_result.fixed.au16CaptureTime, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
  plate_result.picture = picture;
  return camsim::plate_result_payload(plate_result);
}

void BM_CaptureOverCameraLink(benchmark::State &state) {
  jux::test::TempWorkDir work;
  ::setenv("JUX_CAMERA_LOG_DIR", work.path().c_str(), 1);
  std::ofstream("image.conf") << "41=" << state.range(0) << "\n44=1000000000000000001\n45=1000000000000001\n";
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  jux::bench::QuietStdout quiet;
  camsim::CameraSim camera(kCameraAddress);
  if (!camera.start() || wuva_config_init(3, argv) != 0 || wuva_handleimage_init(3, argv) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  const int handle = DEZ_EZEDER_Open(kCameraAddress, counted_capture, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handle != 0 && !camera.events().connected() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<uint8_t> picture(kJpegSize);
  for (std::size_t k = 0; k < picture.size(); ++k) picture[k] = static_cast<uint8_t>(k * 131 + 7);
  picture[0] = 0xff;
  picture[1] = 0xd8;
  std::time_t when = 1797206400;  // a new second, so a new file, per capture
  bool failed = handle == 0;
  for (auto _ : state) {
    if (failed) break;
    const int before = g_handled.load();
    const std::vector<uint8_t> event = plate_event(++when, picture);
    if (!camera.events().send_plain(kEvtpPlateResult, event)) {
      failed = true;
      break;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_handled.load() == before) {
      if (std::chrono::steady_clock::now() > until) {
        failed = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  DEZ_EZEDER_Close(handle);
  wuva_handleimage_destroy();
  wuva_config_destroy();
  camera.stop();
  if (failed) {
    state.SkipWithError("a capture was not handled");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kJpegSize));
}
BENCHMARK(BM_CaptureOverCameraLink)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
