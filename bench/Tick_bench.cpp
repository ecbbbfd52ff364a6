// CPU cost of one 100 ms tick, and the idle CPU of the provisioned lane
// controller with its tick running and the camera link open (as a share of
// one core). The second needs the camera's address 127.0.0.1: run it in a
// network namespace of its own (unshare -n).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CameraSim.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxFileIo.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "JuxTimer.h"

namespace {

namespace fs = std::filesystem;

// One tick with a vehicle arriving and leaving now and then and six
// registered countdowns: the handler's whole work.
void BM_TimerTick(benchmark::State &state) {
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterRunningInfo.ucMeetVehicleState = 1;
  GroundSense_InitializeRecords();
  std::atomic<uint16_t> countdowns[6];
  for (auto &c : countdowns) {
    c = 60000;
    Timer_RegisterCountdown(&c);
  }
  unsigned n = 0;
  for (auto _ : state) {
    IO_State1.store((++n & 16) ? 0 : 1, std::memory_order_relaxed);
    Timer_Tick();
  }
  benchmark::DoNotOptimize(GroundSenseOne.ulPresentTicks.load());
  for (auto &c : countdowns) Timer_UnregisterCountdown(&c);
}
BENCHMARK(BM_TimerTick);

// Time on a CPU of all threads of a process, in seconds (the scheduler's
// own sum, exact to the nanosecond, where utime/stime are sampled).
double CpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Share of one core a process uses over `seconds` of wall time.
double CpuShare(pid_t pid, double seconds, double &wall) {
  const double before = CpuSeconds(pid);
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return (CpuSeconds(pid) - before) / wall;
}

// The floor on this machine: a process that only sleeps 10 ms in a loop,
// as the main loop does between its steps; with the second argument 1 the
// tick runs in it too (its handler every 100 ms, the sleeps resumed).
void BM_PlainTenMillisecondSleeperCpu(benchmark::State &state) {
  const bool tick = state.range(1) != 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (tick) {
      struct sigaction action {};
      action.sa_handler = Timer_TimerPerSecond;
      sigemptyset(&action.sa_mask);
      sigaction(SIGALRM, &action, nullptr);
      struct itimerval every {};
      every.it_value.tv_usec = kTimerTickMicroseconds;
      every.it_interval.tv_usec = kTimerTickMicroseconds;
      setitimer(ITIMER_REAL, &every, nullptr);
    }
    for (;;) jux::io::SleepMicroseconds(10000);
  }
  double share = 0;
  for (auto _ : state) {
    double wall = 0;
    share = CpuShare(pid, static_cast<double>(state.range(0)), wall);
    state.SetIterationTime(wall);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  state.counters["cpu_percent_of_one_core"] = share * 100.0;
}
BENCHMARK(BM_PlainTenMillisecondSleeperCpu)->Args({10, 0})->Args({10, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ProvisionedIdleCpu(benchmark::State &state) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lane" / "WUV80XN";
  if (!fs::exists(program)) {
    state.SkipWithError("lane/WUV80XN not built");
    return;
  }
  jux::test::TempWorkDir dir;
  jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                       "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
  chmod("WUV80XN.Parameter.DeviceId", 0600);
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
    execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
    _exit(127);
  }
  const bool connected = sim.events().wait_connections(1, 20000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
  const double seconds = static_cast<double>(state.range(0));
  double share = 0;
  for (auto _ : state) {
    double wall = 0;
    share = CpuShare(pid, seconds, wall);
    state.SetIterationTime(wall);
  }
  int status = 0;
  const bool alive = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (!connected || !alive) {
    state.SkipWithError("the controller did not connect to the camera or ended");
    return;
  }
  state.counters["cpu_percent_of_one_core"] = share * 100.0;
  state.counters["camera_heartbeats"] = static_cast<double>(sim.events().heartbeat_count());
}
BENCHMARK(BM_ProvisionedIdleCpu)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
