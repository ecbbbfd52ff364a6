// Figures of the camera's own list: parsing a full list text (8192 lines)
// into the cache, and a whole refresh of that list from the stand-in
// (connect, request, read the text, parse), next to one configuration
// block round trip for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CameraSim.h"
#include "dez_ezeder.h"
#include "dez_ezeder_whitelist.h"

namespace {

std::string full_list_text() {
  std::string text;
  // Example for i = 5: A100005,20240101,20251231,lot,5,B and CRLF; every line with i % 5 == 0 ends
  // in B, the others in W.
  for (int i = 0; i < kListCacheEntries; ++i) {
    text += "A" + std::to_string(100000 + i) + ",20240101,20251231,lot," + std::to_string(i % 7) +
            (i % 5 == 0 ? ",B\r\n" : ",W\r\n");
  }
  return text;
}

void BM_ListParse(benchmark::State &state) {
  const std::string text = full_list_text();
  // One cache, allocated once and reused by every parse in the loop.
  auto cache = std::make_unique<ListCache>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(camera_list_parse(text.data(), text.size(), cache.get()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListParse)->Unit(benchmark::kMicrosecond);

// Couples a CameraSim server with a handle opened on it; handle_ stays 0 when the server does not
// start, and the benchmarks treat 0 as failure.
class Camera {
 public:
  explicit Camera(const char *address) : sim_(address) {
    setenv("JUX_CAMERA_LOG_DIR", "/nonexistent-camera-logs", 1);
    if (sim_.start()) handle_ = DEZ_EZEDER_Open(address, nullptr, nullptr);
  }
  ~Camera() {
    // This runs before sim_ is destroyed, so the handle is closed while its server is still up.
    if (handle_ != 0) DEZ_EZEDER_Close(handle_);
  }
  camsim::CameraSim &sim() { return sim_; }
  int handle() const { return handle_; }

 private:
  camsim::CameraSim sim_;
  int handle_ = 0;
};

void BM_ListRefreshFull(benchmark::State &state) {
  Camera camera("127.0.6.90");
  if (camera.handle() == 0) {
    state.SkipWithError("cannot serve on 127.0.6.90");
    return;
  }
  const std::string text = full_list_text();
  // The server will answer list requests with this text.
  camera.sim().commands().device().set_list_text(text);
  for (auto _ : state) {
    int count = 0;
    // The count must equal kListCacheEntries, so a refresh that parsed fewer lines stops the run.
    if (DEZ_EZEDER_WhiteListGetCount(camera.handle(), &count) != 1 || count != kListCacheEntries) {
      state.SkipWithError("refresh failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListRefreshFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VdcBlockGetSet(benchmark::State &state) {
  Camera camera("127.0.6.91");
  if (camera.handle() == 0) {
    state.SkipWithError("cannot serve on 127.0.6.91");
    return;
  }
  for (auto _ : state) {
    // The same value, 5, is written on every iteration; a result other than 1 stops the run.
    if (DEZ_EZEDER_SetCity(camera.handle(), 5) != 1) {
      state.SkipWithError("field setter failed");
      break;
    }
  }
}
BENCHMARK(BM_VdcBlockGetSet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
