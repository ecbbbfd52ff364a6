// Event channel throughput from the camera stand-in to the sink, and the
// channel's memory per connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraSim.h"
#include "evtp.h"

namespace {

// Shared by the channel's callback and the benchmark thread, hence atomic.
struct Counter {
  std::atomic<uint64_t> events{0};
  static void sink(void *user, uint32_t type, const void *, int) {
    // Events of type 0 are not counted, so they never move a batch toward its target.
    if (type != 0) static_cast<Counter *>(user)->events.fetch_add(1, std::memory_order_relaxed);
  }
};

constexpr int kBatch = 64;

// framed picks camsim::framed_event, which takes a sequence number, instead of plain_message; the
// rest of the run is the same.
void run_throughput(benchmark::State &state, const char *address, bool framed) {
  const size_t size = static_cast<size_t>(state.range(0));
  camsim::CameraSim sim(address);
  if (!sim.start()) {
    state.SkipWithError("cannot serve on the loopback address");
    return;
  }
  Counter counter;
  EventChannel *channel =
      evtp_start(address, kEventServicePort, nullptr, &Counter::sink, &counter);
  if (!sim.events().wait_connections(1, 3000)) {
    state.SkipWithError("channel did not connect");
    evtp_stop(channel);
    return;
  }
  const std::vector<uint8_t> payload(size, 0x5A);
  for (auto _ : state) {
    // Building the batch is the stand-in's work, not the channel's.
    state.PauseTiming();
    std::vector<uint8_t> batch;
    // seq starts at the server's next sequence, goes to each framed_event, and is stored back
    // afterwards for the next batch.
    uint32_t seq = sim.events().next_sequence();
    for (int i = 0; i < kBatch; ++i) {
      const auto m = framed ? camsim::framed_event(kEvtpPlateResult, payload, 1468, seq)
                            : camsim::plain_message(kEvtpPlateResult, payload);
      batch.insert(batch.end(), m.begin(), m.end());
    }
    if (framed) sim.events().set_next_sequence(seq);
    state.ResumeTiming();
    // The target is taken before the send, so only this batch's 64 events count toward it.
    const uint64_t target = counter.events.load() + kBatch;
    if (!sim.events().send(batch)) {
      state.SkipWithError("send failed");
      break;
    }
    // A lost event (the link dropped) ends the run instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.events.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("events did not arrive");
        break;
      }
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  // Payload bytes only: with 536-byte payloads that is 64 × 536 = 34304 bytes per iteration, frame
  // overhead excluded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch *
                          static_cast<int64_t>(size));
  evtp_stop(channel);
}

// Plate results are the large events (record plus picture); serial bytes,
// IO levels and state words the small ones.
void BM_EvtpPlainEvents(benchmark::State &state) { run_throughput(state, "127.0.3.1", false); }
// Payloads of 16, 536 and 131072 bytes.
BENCHMARK(BM_EvtpPlainEvents)->Arg(16)->Arg(536)->Arg(128 * 1024)->UseRealTime();

void BM_EvtpFramedEvents(benchmark::State &state) { run_throughput(state, "127.0.3.2", true); }
BENCHMARK(BM_EvtpFramedEvents)->Arg(16)->Arg(128 * 1024)->UseRealTime();

// Returns the number after the first line that begins with key, e.g. 12345 for "VmRSS:    12345
// kB", since stol skips the blanks and stops at the unit; 0 when no line matches.
long status_kb(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key)));
  }
  return 0;
}

// Resident and virtual memory of one connected channel (three threads, the
// 2 MiB receive buffer), idle and after one largest event.
void BM_EvtpMemoryPerConnection(benchmark::State &state) {
  constexpr int kChannels = 16;
  for (auto _ : state) {
    std::vector<std::unique_ptr<camsim::CameraSim>> sims;
    std::vector<EventChannel *> channels;
    Counter counter;
    // Readings: before the servers (rss0), after them (rss1), with the channels connected and idle
    // (rss2), and after one large event each (rss3); subtracting rss1 keeps the servers' cost out
    // of the channel figures.
    const long rss0 = status_kb("VmRSS:"), vm0 = status_kb("VmSize:");
    for (int i = 0; i < kChannels; ++i) {
      const std::string address = "127.0.3." + std::to_string(20 + i);
      sims.push_back(std::make_unique<camsim::CameraSim>(address));
      sims.back()->start();
    }
    const long rss1 = status_kb("VmRSS:"), vm1 = status_kb("VmSize:");
    for (int i = 0; i < kChannels; ++i) {
      channels.push_back(evtp_start(sims[static_cast<size_t>(i)]->address().c_str(),
                                    kEventServicePort, nullptr, &Counter::sink, &counter));
    }
    for (auto &sim : sims) sim->events().wait_connections(1, 3000);
    // A pause so the connected channels settle before the idle reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss2 = status_kb("VmRSS:"), vm2 = status_kb("VmSize:");
    // Each server sends one event of kEvtpBufferSize bytes.
    const std::vector<uint8_t> largest(kEvtpBufferSize, 1);
    for (auto &sim : sims) sim->events().send_plain(kEvtpPlateResult, largest);
    while (counter.events.load() < kChannels) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long rss3 = status_kb("VmRSS:");
    // Per-channel averages: a rise of 3200 KiB over the 16 channels reads as 200 KiB.
    state.counters["rss_idle_KiB"] = static_cast<double>(rss2 - rss1) / kChannels;
    state.counters["rss_after_2MiB_event_KiB"] = static_cast<double>(rss3 - rss1) / kChannels;
    state.counters["virtual_KiB"] = static_cast<double>(vm2 - vm1) / kChannels;
    state.counters["stand_in_rss_KiB"] = static_cast<double>(rss1 - rss0) / kChannels;
    (void)vm0;
    // Channels are stopped before sims goes out of scope, so no channel outlives its server.
    for (EventChannel *ch : channels) evtp_stop(ch);
  }
}
// A single iteration gives one set of readings.
BENCHMARK(BM_EvtpMemoryPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
