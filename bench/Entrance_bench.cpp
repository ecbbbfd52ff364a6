// Entrance latency through the real program: from a plate event leaving the
// camera stand-in's event socket to the barrier command arriving back at its
// command service, for white-listed vehicles with the white list full (5,120
// rows). The figures are the median and the 99th percentile over a few
// hundred vehicles, each with a plate of its own (a repeated plate would be
// dropped by the duplicate rule).
//
// Run it in a network namespace of its own (the camera's address is fixed):
//   unshare -rn sh -c 'ip link set lo up; build/release/bench/Entrance_bench'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "CameraSim.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxGox40.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"
#include "Payloads.h"
#include "evtp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The camera's barrier-opening command on its command service.
constexpr uint32_t kCameraOpenGateCommand = 0x5065;
constexpr int kListRows = 5120;

std::string ListedPlate(int i) {
  char plate[16];
  // GBK 粤, a letter, five digits.
  snprintf(plate, sizeof plate, "\xD4\xC1%c%05d", 'A' + i % 20, i);
  return plate;
}

// The full white list, as the server's refresh writes it (in pieces: one
// refresh takes at most 65,535 bytes).
bool FillWhiteList() {
  if (WhiteList_Initialize() != 0) return false;
  std::vector<PlateListItem> items;
  for (int i = 0; i < kListRows; ++i) {
    PlateListItem item{};
    const std::string plate = ListedPlate(i);
    memcpy(item.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
    item.tWhiteList.usStartDay = 0;
    item.tWhiteList.usEndDay = 30000;  // 2082: the end second fits in 32 bits
    item.tWhiteList.ucLongType = 1;
    items.push_back(item);
  }
  for (size_t at = 0; at < items.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, items.size() - at);
    if (WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&items[at]),
                          static_cast<unsigned short>(n * sizeof(PlateListItem))) != 0)
      return false;
  }
  return WhiteList_GetCount() == 0 && usWhiteListUseCount == kListRows;
}

// Waits for the barrier command among the requests since the last clear.
bool WaitForOpening(camsim::CommandService &commands, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (size_t seen = 1;; ++seen) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || !commands.wait_requests(seen, left)) return false;
    const std::vector<camsim::CommandRequest> requests = commands.requests();
    if (requests.size() >= seen && requests[seen - 1].header.u32Type == kCameraOpenGateCommand) return true;
  }
}

using jux::bench::Percentile;

void BM_WhiteListedPlateToOpenGate(benchmark::State &state) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lane" / "WUV80XN";
  if (!fs::exists(program)) {
    state.SkipWithError("lane/WUV80XN not built");
    return;
  }
  jux::test::TempWorkDir dir;
  jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                       "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
  chmod("WUV80XN.Parameter.DeviceId", 0600);
  if (!FillWhiteList()) {
    state.SkipWithError("white list not filled");
    return;
  }
  camsim::CameraSim sim("127.0.0.1");
  if (!sim.start()) {
    state.SkipWithError("127.0.0.1:8200/8117/8080 taken: run in a network namespace (unshare -n)");
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    setenv("TZ", "UTC", 1);
    execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
    _exit(127);
  }
  const bool connected = sim.events().wait_connections(1, 20000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles

  const int vehicles = static_cast<int>(state.range(0));
  std::vector<double> ms;
  int missed = 0;
  for (auto _ : state) {
    for (int k = 0; k < vehicles && connected; ++k) {
      // Plates spread over the whole list.
      const std::string plate = ListedPlate((k * 997) % kListRows);
      const auto payload = camsim::plate_result_payload(camsim::sample_plate(plate, "\xC0\xB6\xC9\xAB"));
      sim.commands().clear_requests();
      const auto begin = Clock::now();
      if (!sim.events().send_plain(kEvtpPlateResult, payload) || !WaitForOpening(sim.commands(), 2000)) {
        ++missed;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      // The lane stores the pass on its next step and is idle again.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    state.SetIterationTime(1);
  }
  int status = 0;
  const bool alive = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (!connected || !alive || ms.empty()) {
    state.SkipWithError("the controller did not connect, ended, or opened for no vehicle");
    return;
  }
  state.counters["vehicles"] = static_cast<double>(ms.size());
  state.counters["missed"] = missed;
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_WhiteListedPlateToOpenGate)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The decision alone, in-process: one pass in state 0x30 for a listed plate
// (white-list lookup in the full list, greeting, opening sequence with the
// board's frames and the barrier sent nowhere), logging to the daily file as
// the program does with "-f".
void BM_WhiteListDecisionPass(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  Parameter_InitializeDeviceGlobalParameter();
  Parameter_DebugPrintInformationFlag = 2;
  if (!FillWhiteList()) {
    state.SkipWithError("white list not filled");
    return;
  }
  Business_InitializeRecord();
  static const BusinessCameraOutputs nowhere{[]() -> uint8_t { return 0; }, []() -> uint8_t { return 0; },
                                             []() -> uint8_t { return 0; }};
  Business_SetCameraOutputs(&nowhere);
  GOX40_SetSendFunction([](uint8_t, const unsigned char *, uint16_t) -> uint8_t { return 0; });
  ulSystemTimerCount = BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, 8, 5, 9);
  int k = 0;
  for (auto _ : state) {
    const std::string plate = ListedPlate((k++ * 997) % kListRows);
    memset(pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
    memcpy(pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
    pBusinessFlowInfo->ucStatus = 0x30;
    benchmark::DoNotOptimize(Business_DealBusinessFlow());
    if (pBusinessFlowInfo->ucStatus != 0x62) {
      state.SkipWithError("the listed plate did not open");
      break;
    }
  }
  Business_SetCameraOutputs(nullptr);
  GOX40_SetSendFunction(nullptr);
  Parameter_DebugPrintInformationFlag = 0;
}
BENCHMARK(BM_WhiteListDecisionPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
