// Cost of one idle main-loop step of a provisioned controller, and the
// resident memory of the process after start-up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_IdleMainLoopStep(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  char arg0[] = "WUV80XN";
  char *argv[] = {arg0, nullptr};
  // The program's wiring, with the camera and the tick left out (test
  // doubles): the step measured is the lane's own.
  Lane_WireSubsystems();
  Lane_Seams.CameraPreInitialize = [] { return 0; };
  Lane_Seams.CameraInitialize = [] { return 0; };
  Lane_Seams.CameraReboot = [] {};
  Lane_Seams.TimerInitialize = [] {};
  Business_StartUp(1, argv);  // log mode 0: nothing written
  const long rss = ResidentKiB();
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  // Mid-hour, display refresh not due: the ordinary idle step.
  ulSystemTimerCount = 1709596800u + 1800;
  ulSendDisplayDateTime = ulSystemTimerCount.load();
  for (auto _ : state) Business_DealProcessFlow();
  state.counters["rss_after_startup_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_IdleMainLoopStep);

}  // namespace

BENCHMARK_MAIN();
