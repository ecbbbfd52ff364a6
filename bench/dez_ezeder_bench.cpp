// Camera connection figures against the stand-in: one command round trip
// (open barrier: connect, request, reply, close) and plate events per second
// from the stand-in's event service to the plate callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CameraSim.h"
#include "dez_ezeder.h"

namespace {

constexpr int kBatch = 32;

// Global because the plate callback is registered with a null user pointer; relaxed increments
// suffice since only the total is read.
std::atomic<uint64_t> g_plates{0};

// The parameters match the plate callback DEZ_EZEDER_Open takes; all are ignored, and each call
// counts one plate.
void count_plate(void *, const char *, const char *, const char *, float, const unsigned char *,
                 int, const unsigned char *, int, int, int, int, int, int, int, int, int, int,
                 long, int, int64_t, const void *) {
  g_plates.fetch_add(1, std::memory_order_relaxed);
}

void BM_OpenGateRoundTrip(benchmark::State &state) {
  setenv("JUX_CAMERA_LOG_DIR", "/nonexistent-camera-logs", 1);
  // Each benchmark serves on its own loopback address, so the two CameraSim servers never share
  // one.
  camsim::CameraSim sim("127.0.1.40");
  if (!sim.start()) {
    state.SkipWithError("cannot serve on 127.0.1.40");
    return;
  }
  const int handle = DEZ_EZEDER_Open("127.0.1.40", nullptr, nullptr);
  for (auto _ : state) {
    // One OpenGate call per iteration; any result other than 1 ends the run as skipped.
    if (DEZ_EZEDER_OpenGate(handle) != 1) {
      state.SkipWithError("open gate failed");
      break;
    }
  }
  DEZ_EZEDER_Close(handle);
}
BENCHMARK(BM_OpenGateRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PlateEventsToCallback(benchmark::State &state) {
  setenv("JUX_CAMERA_LOG_DIR", "/nonexistent-camera-logs", 1);
  camsim::CameraSim sim("127.0.1.41");
  if (!sim.start()) {
    state.SkipWithError("cannot serve on 127.0.1.41");
    return;
  }
  const int handle = DEZ_EZEDER_Open("127.0.1.41", count_plate, nullptr);
  // Plates sent before the event channel connects would not be counted, so the run waits for one
  // connection first.
  if (!sim.events().wait_connections(1, 3000)) {
    state.SkipWithError("channel did not connect");
    DEZ_EZEDER_Close(handle);
    return;
  }
  camsim::PlateResultFields plate_result = camsim::sample_plate("A12345", "blue");
  // The argument sets the picture size: 16 << 10 is 16384 bytes, 200 << 10 is 204800.
  plate_result.picture.assign(static_cast<size_t>(state.range(0)), 0x5A);
  plate_result.blocks = {{0, std::vector<uint8_t>(8192, 0x33)}};
  const auto payload = camsim::plate_result_payload(plate_result);
  std::vector<uint8_t> batch;
  // 32 messages are concatenated once, before timing, so each iteration is a single send.
  for (int i = 0; i < kBatch; ++i) {
    const auto m = camsim::plain_message(kEvtpPlateResult, payload);
    batch.insert(batch.end(), m.begin(), m.end());
  }
  for (auto _ : state) {
    // The target is taken before the send, so only this batch's plates count toward it.
    const uint64_t target = g_plates.load() + kBatch;
    if (!sim.events().send(batch)) {
      state.SkipWithError("send failed");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_plates.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("plates did not arrive");
        break;
      }
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Bytes count payloads only, 32 per iteration, without message headers.
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(payload.size()));
  DEZ_EZEDER_Close(handle);
}
// Real time, since the work runs on the library's threads while this one yields.
BENCHMARK(BM_PlateEventsToCallback)->Arg(16 << 10)->Arg(200 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
