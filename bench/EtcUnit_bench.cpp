// The longest main-loop step the road-side unit driver causes while its
// unit misbehaves: refusing connections, connected but silent, or connected
// but never reading (its receive window full, so a send cannot complete).
// Each benchmark runs the driver's share of the main-loop step
// (ETC_DealProcess) in a loop. The first two let a second of driver time
// pass per step (connect back-off, watchdog and relink all run) and ask for
// a read every third step; the third lets no time pass, asks for a read at
// every step and runs until one send has had to wait. Counters: max_step_ms, mean_step_us, steps.
//
//   build/release/bench/EtcUnit_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "JuxETC.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "RsuSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 7314;

void Install(const char *address) {
  // The parameter blocks at their defaults (zeros), without a start-up.
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  d.ETC_DeviceType = ETC_DEVICE_TYPE_MINGCHUANG;
  memset(d.ETC_IP, 0, sizeof d.ETC_IP);
  memcpy(d.ETC_IP, address, strlen(address));
  d.ETC_Port = kPort;
  ETC_InitializeRecord();
  ETC_Init();
}

void Remove() {
  pDeviceParameterDynamicInfo->ETC_DeviceType = 0;
  ETC_Init();
}

struct Steps {
  double maxMs = 0;
  double totalUs = 0;
  long count = 0;
};

// Runs steps until `stop` says so (checked after each step).
// secondPerStep: a second of driver time passes before each step (paced by
// paceUs of real time, so a loopback connect can complete); otherwise a read
// is asked for at every step, so frames go out as fast as the link takes them.
Steps Run(bool secondPerStep, int paceUs, long limit, const std::function<bool(double stepMs)> &stop) {
  Steps s;
  for (long i = 0; i < limit; ++i) {
    if (secondPerStep) {
      ETC_DecTimeout();
      if (paceUs > 0) usleep(static_cast<useconds_t>(paceUs));
      if (i % 3 == 0 && ETC_State() == ETC_STATE_IDLE) ETC_SetState(ETC_STATE_READ_REQUEST);
    } else {
      ETC_SetState(ETC_STATE_READ_REQUEST);
    }
    if (ETC_State() == ETC_STATE_READ_TIMEOUT || ETC_State() == ETC_STATE_READ_FAILED) ETC_SetState(ETC_STATE_IDLE);
    const auto t0 = Clock::now();
    ETC_DealProcess();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    s.maxMs = std::max(s.maxMs, us / 1000);
    s.totalUs += us;
    ++s.count;
    if (stop(us / 1000)) break;
  }
  return s;
}

void Report(benchmark::State &state, const Steps &s) {
  state.counters["max_step_ms"] = s.maxMs;
  state.counters["mean_step_us"] = s.count != 0 ? s.totalUs / static_cast<double>(s.count) : 0;
  state.counters["steps"] = static_cast<double>(s.count);
}

void BM_EtcStepUnitRefusing(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  Install("127.0.88.1");  // nothing listens there
  Steps s;
  for (auto _ : state) s = Run(true, 0, 2000, [](double) { return false; });
  Remove();
  Report(state, s);
}
BENCHMARK(BM_EtcStepUnitRefusing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EtcStepUnitSilent(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  rsusim::RsuSim unit("127.0.88.2", kPort);
  unit.script([](rsusim::Script &sc) { sc.silent = true; });
  if (!unit.start()) {
    state.SkipWithError("stand-in address taken");
    return;
  }
  Install("127.0.88.2");
  Steps s;
  for (auto _ : state) s = Run(true, 300, 2000, [](double) { return false; });
  Remove();
  Report(state, s);
  state.counters["connections"] = unit.connection_count();
}
BENCHMARK(BM_EtcStepUnitSilent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EtcStepUnitNotReading(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  // A unit that completes connections but never reads: its small receive
  // window fills and the driver's sends back up until one cannot go out.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 2048;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.88.3", &sa.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener, 4) != 0) {
    close(listener);
    state.SkipWithError("address taken");
    return;
  }
  Install("127.0.88.3");
  Steps s;
  int blocked = 0;
  for (auto _ : state) {
    // Until three steps have had to wait (each waited step is followed by
    // what the driver does next: a retry, or the rebuilt link).
    s = Run(false, 0, 1000000, [&](double ms) { return ms >= 100 && ++blocked >= 3; });
  }
  Remove();
  close(listener);
  Report(state, s);
  state.counters["waited_steps"] = blocked;
}
BENCHMARK(BM_EtcStepUnitNotReading)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
