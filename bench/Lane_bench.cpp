// Cost of one pass of the lane state machine: an idle pass with nothing
// arriving (what almost every 10 ms step does), and a pass that takes a plate
// from the plate queue and turns it into a new vehicle on its way to the
// decision.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxLaneSeams.h"
#include "JuxSeams.h"
#include "JuxTestDir.h"
#include "JuxVehiclePlateDetect.h"

namespace {

struct Lane {
  Lane() {
    Parameter_DebugPrintInformationFlag = 0;  // no log output
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Parameter_InitializeDeviceGlobalParameter();
    Business_InitializeRecord();
    Business_SetIdleState(Business_IdleStatus());
    ulSystemTimerCount = 1709596800u + 1800;
  }
  jux::test::TempWorkDir dir;
};

void BM_IdleLanePass(benchmark::State &state) {
  Lane lane;
  for (auto _ : state) benchmark::DoNotOptimize(Business_DealBusinessFlow());
}
BENCHMARK(BM_IdleLanePass);

void BM_PlateToNewVehiclePass(benchmark::State &state) {
  Lane lane;
  VehiclePlateEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, "\xD4\xC1\x42\x31\x32\x33\x34\x35", 8);
  for (auto _ : state) {
    // A new second each time, so the duplicate rule never drops the plate.
    ulSystemTimerCount = ulSystemTimerCount.load() + 11;
    entry.ulDateTime = ulSystemTimerCount.load();
    VehiclePlateDetect_QueuePut(entry);
    benchmark::DoNotOptimize(Business_DealBusinessFlow());
    Business_SetIdleState(Business_IdleStatus());
  }
}
BENCHMARK(BM_PlateToNewVehiclePass);

}  // namespace

BENCHMARK_MAIN();
