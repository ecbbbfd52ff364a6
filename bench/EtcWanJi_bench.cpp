// The longest main-loop step with a WanJi ETC unit that takes the request
// and never answers: the HTTP exchange blocks the step until its time-out
// (3 s for a read, 5 s for a deduction), with the 100 ms tick running.
//   build/release/bench/EtcWanJi_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "EtcHttpSim.h"
#include "JuxBusiness.h"
#include "JuxETC.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"

namespace {

void SilentUnitStep(benchmark::State &state, uint8_t request) {
  jux::test::TempWorkDir dir;
  char arg0[] = "WUV80XN";
  char *argv[] = {arg0, nullptr};
  // The program's wiring with the camera left out; the 100 ms tick runs, as
  // in the program, while the step waits for the unit.
  Lane_WireSubsystems();
  Lane_Seams.CameraPreInitialize = [] { return 0; };
  Lane_Seams.CameraInitialize = [] { return 0; };
  Lane_Seams.CameraReboot = [] {};
  Business_StartUp(1, argv);  // log mode 0: nothing written
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  ulSystemTimerCount = 1709596800u + 1800;
  ulSendDisplayDateTime = ulSystemTimerCount.load();

  etcsim::EtcHttpSim unit("127.0.0.1", 0);
  unit.SetDefault(etcsim::Late(etcsim::Refused(), 60000));
  if (!unit.start()) {
    state.SkipWithError("no loopback port for the unit");
    return;
  }
  tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  d.ETC_DeviceType = ETC_DEVICE_TYPE_WANJI;
  memset(d.ETC_IP, 0, sizeof d.ETC_IP);
  strcpy(d.ETC_IP, "127.0.0.1");
  d.ETC_Port = unit.port();
  strcpy(d.ETC_ParkId, "P001");
  strcpy(d.ETC_LaneId, "01");
  ETC_Init();

  double longest = 0;
  for (auto _ : state) {
    ETC_SetState(request);
    const auto start = std::chrono::steady_clock::now();
    Business_DealProcessFlow();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    longest = std::max(longest, seconds);
  }
  state.counters["longest_step_s"] = longest;
  state.counters["final_etc_state"] = ETC_State();
  d.ETC_DeviceType = 0;
  ETC_Init();
  unit.Shutdown();
}

void BM_SilentUnitReadStep(benchmark::State &state) { SilentUnitStep(state, ETC_STATE_READ_REQUEST); }
void BM_SilentUnitDeductionStep(benchmark::State &state) { SilentUnitStep(state, ETC_STATE_DEDUCT_REQUEST); }
BENCHMARK(BM_SilentUnitReadStep)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilentUnitDeductionStep)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
