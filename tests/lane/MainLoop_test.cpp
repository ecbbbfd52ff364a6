/*
 * Drives the lane program's start-up and one-step main loop with every hardware and job seam
 * replaced by a lambda that appends a tag to g_calls, then compares the recorded sequences. The
 * fixture installs the recorders and a recording sleep before each test and restores the defaults
 * afterwards. StepAt sets the device clock and runs a single Business_DealProcessFlow step. The
 * tests cover command-line log modes, camera failure recovery, the 30-second display refresh, the
 * hourly jobs with their once-per-hour rule, and a real sleep that timer signals interrupt.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxDevices.h"
#include "JuxParameter.h"
#include "JuxLaneSeams.h"
#include "JuxSeams.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_MainLoop_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::TempWorkDir;
using jux::test::WriteFile;
namespace fs = std::filesystem;

// Tags in call order; tests compare whole sequences, so each seam pushes a distinct tag.
std::vector<std::string> g_calls;
// Count of LaneStep calls still to report a change; each reporting call decrements it.
int g_laneChanges = 0;
// Return codes for the two camera seams; a nonzero value takes start-up into its sleep-and-reboot
// path.
int g_cameraPre = 0, g_cameraInit = 0;

// Records the duration instead of sleeping, so tests run fast and can check it as "sleep:<us>".
void RecordSleep(uint32_t us) { g_calls.push_back("sleep:" + std::to_string(us)); }

class MainLoopTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so everything is reset before the recorders are installed.
  void SetUp() override {
    g_calls.clear();
    g_laneChanges = 0;
    g_cameraPre = g_cameraInit = 0;
    // Installed before any StartUp because start-up's camera failure path already sleeps.
    MainLoop_SetSleepFunction(&RecordSleep);
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Lane_Seams.CameraPreInitialize = [] {
      g_calls.push_back("camera-pre");
      return g_cameraPre;
    };
    Lane_Seams.CameraInitialize = [] {
      g_calls.push_back("camera-init");
      return g_cameraInit;
    };
    Lane_Seams.CameraClose = [] { g_calls.push_back("camera-close"); };
    Lane_Seams.CameraReboot = [] { g_calls.push_back("camera-reboot"); };
    Lane_Seams.TimerInitialize = [] { g_calls.push_back("timer"); };
    Startup_Seams.ResetSubsystemRecords = [] { g_calls.push_back("reset"); };
    Startup_Seams.InstallDrivers = [] { g_calls.push_back("drivers"); };
    Lane_Seams.PollOkButton = [] { g_calls.push_back("ok"); };
    Lane_Seams.StepServerLinks = [] { g_calls.push_back("links"); };
    // Returns 1 while changes remain; with g_laneChanges = 2 the returns are 1, 1, 0, giving three
    // "lane" entries in one step.
    Lane_Seams.LaneStep = []() -> uint8_t {
      g_calls.push_back("lane");
      if (g_laneChanges > 0) {
        --g_laneChanges;
        return 1;
      }
      return 0;
    };
    // Only the "StepDevices" trace event is recorded; other device events are ignored.
    Devices_SetTrace([](const char *event, uint8_t) {
      if (std::string(event) == "StepDevices") g_calls.push_back("devices");
    });
    Lane_Seams.SendDisplayDateTime = [] { g_calls.push_back("display"); };
    Lane_Seams.ClearPreAuthorization = [] { g_calls.push_back("clear-preauth"); };
    Lane_Seams.ClearExpiredRecords = [] { g_calls.push_back("clear-records"); };
    // The version string start-up prints; StartUpOrderAndLogMode compares the banner against it.
    strcpy(DeviceHardwareSoftwareVersonNumber, "WUV80XN");
  }
  // Puts back the defaults so later tests, including other files in the batch, do not see these
  // recorders, the log mode or the fixed log clock.
  void TearDown() override {
    Devices_SetTrace(nullptr);
    MainLoop_SetSleepFunction(nullptr);
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Parameter_DebugPrintInformationFlag = 0;
    jux::log::SetTimeSource(nullptr);
  }
  // Builds a null-terminated argv like main's; the const_cast is needed only for the signature,
  // because the strings are literals.
  void StartUp(std::vector<const char *> args) {
    std::vector<char *> argv;
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    // Stdout is captured so the banner can be compared and nothing else printed can pass
    // unnoticed.
    testing::internal::CaptureStdout();
    Business_StartUp(static_cast<int>(args.size()), argv.data());
    stdout_ = testing::internal::GetCapturedStdout();
  }
  // A 20-digit device name makes later steps do lane work; without it a step only sleeps, as
  // FactoryDeviceIdOnlyIdles shows.
  void Provision() {
    strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  }
  // One step with the device clock at t; returns the calls it made.
  std::vector<std::string> StepAt(uint32_t t) {
    ulSystemTimerCount = t;
    // Cleared here so the returned list holds only this step's calls.
    g_calls.clear();
    Business_DealProcessFlow();
    return g_calls;
  }
  std::string stdout_;
  // Logs are read from dir_.path(), while parameter files are checked by relative name, so the
  // tests rely on both living in this temporary directory.
  TempWorkDir dir_;
};

TEST_F(MainLoopTest, StartUpOrderAndLogMode) {
  StartUp({"WUV80XN", "-f"});
  EXPECT_EQ((std::vector<std::string>{"camera-pre", "reset", "camera-init", "timer", "drivers"}), g_calls);
  EXPECT_EQ(Parameter_DebugPrintInformationFlag.load(), 2);
  EXPECT_EQ(stdout_, "\n\n  WUV80XN is running ... ...\n\n");  // the log goes to the file only
  const std::string log = AllLogs(dir_.path());
  const size_t start = log.find("  main: WUV80XN_2022080101 is running ... ...\n\n");
  const size_t global = log.find("  Parameter_InitializeDeviceGlobalParameter: Initialize OK !");
  const size_t variable = log.find("  Parameter_InitializeDeviceVariableParameter: Initialize OK !");
  // A missing line yields npos, the largest size_t, which would fail only the later comparison;
  // the EXPECT_NE on variable makes all three lines required.
  EXPECT_LT(start, global);
  EXPECT_LT(global, variable);
  EXPECT_NE(variable, std::string::npos);
  EXPECT_EQ(log.find("Parameter_Printinformation"), std::string::npos);
  for (const char *f : {"WUV80XN.Parameter.DeviceId", "WUV80XN.Parameter.Static", "WUV80XN.Parameter.Dynamic",
                        "WUV80XN.Parameter.QRCode"})
    EXPECT_TRUE(fs::exists(f)) << f;
}

// -p gives 1, -q 3 and -f 2; -x and -pp are ignored, a later unknown flag keeps the mode, and -p
// after -f prints the parameters while the mode stays 2.
TEST_F(MainLoopTest, CommandLineModes) {
  struct Case {
    std::vector<const char *> args;
    uint8_t mode;
    bool printout;
  } cases[] = {
      {{"WUV80XN"}, 0, false},           {{"WUV80XN", "-x"}, 0, false},     {{"WUV80XN", "-p"}, 1, false},
      {{"WUV80XN", "-q"}, 3, false},     {{"WUV80XN", "-f", "-p"}, 2, true}, {{"WUV80XN", "-q", "-x"}, 3, false},
      {{"WUV80XN", "-pp"}, 0, false},
  };
  for (const Case &c : cases) {
    // Emptied on each pass so AllLogs sees only this start's log.
    for (const auto &e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    StartUp(c.args);
    EXPECT_EQ(Parameter_DebugPrintInformationFlag.load(), c.mode);
    const std::string log = AllLogs(dir_.path());
    EXPECT_EQ(log.find("Parameter_Printinformation") != std::string::npos, c.printout) << c.args.size();
    if (c.printout) {
      // The printout follows the second step's last line.
      EXPECT_LT(log.find("  Parameter_InitializeDeviceVariableParameter: Initialize OK !"),
                log.find("Parameter_Printinformation"));
    }
    // Modes 0 and 1 write nothing to the log file.
    EXPECT_EQ(log.empty(), c.mode == 0 || c.mode == 1);
  }
}

// Each camera failure sleeps 2 s and reboots the camera, a failed initialise closes it first, and
// start-up still reaches the timer and drivers.
TEST_F(MainLoopTest, CameraFailuresAskForARebootAndStartUpGoesOn) {
  g_cameraPre = 1;
  g_cameraInit = 1;
  StartUp({"WUV80XN", "-f"});
  EXPECT_EQ((std::vector<std::string>{"camera-pre", "sleep:2000000", "camera-reboot", "reset", "camera-init",
                                      "camera-close", "sleep:2000000", "camera-reboot", "timer", "drivers"}),
            g_calls);
  const std::string log = AllLogs(dir_.path());
  EXPECT_NE(log.find("  main: Camera_PreInitialze: Error Return\n"), std::string::npos);
  EXPECT_LT(log.find("  main: Camera_Initialze: Error Return\n"), log.find("  main: Camera_Initialze: Reboot\n"));
}

TEST_F(MainLoopTest, FactoryDeviceIdOnlyIdles) {
  StartUp({"WUV80XN", "-f"});
  // The second step falls in the reboot hour, yet an unprovisioned device only sleeps 100 s.
  EXPECT_EQ((std::vector<std::string>{"sleep:100000000"}), StepAt(1700000000u));
  EXPECT_EQ((std::vector<std::string>{"sleep:100000000"}), StepAt(4 * 3600));  // not even the reboot hour
}

TEST_F(MainLoopTest, ProvisionedStepOrder) {
  StartUp({"WUV80XN", "-f"});
  Provision();
  // The display stamp equals the step time, so the 30-second refresh stays out of the sequence.
  ulSendDisplayDateTime = 1700000001u;
  g_laneChanges = 2;
  EXPECT_EQ((std::vector<std::string>{"ok", "links", "lane", "lane", "lane", "devices"}), StepAt(1700000001u));
  // Without networking the server links are not stepped.
  tDeviceParameterDynamicInfo.ExistFlag_Ethernet = 0;
  EXPECT_EQ((std::vector<std::string>{"ok", "lane", "devices"}), StepAt(1700000001u));
  tDeviceParameterDynamicInfo.ExistFlag_Ethernet = 2;  // only 1 runs the links
  EXPECT_EQ((std::vector<std::string>{"ok", "lane", "devices"}), StepAt(1700000001u));
}

TEST_F(MainLoopTest, LaneStateMachineReRunsAreCapped) {
  StartUp({"WUV80XN"});
  Provision();
  ulSendDisplayDateTime = 1700000001u;
  g_laneChanges = 1000;
  auto calls = StepAt(1700000001u);
  // LaneStep keeps reporting a change, but the re-runs stop at kLaneStepMaxPasses and the devices
  // step still runs last.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "lane"), kLaneStepMaxPasses);
  EXPECT_EQ(calls.back(), "devices");
}

TEST_F(MainLoopTest, DisplayClockEveryThirtySeconds) {
  StartUp({"WUV80XN"});
  Provision();
  const uint32_t t0 = 1700000001u;
  ulSendDisplayDateTime = t0;
  auto has = [](const std::vector<std::string> &c) { return std::find(c.begin(), c.end(), "display") != c.end(); };
  // Due when the clock is 30 s from the stamp: t0+29 is not, t0+30 is and moves the stamp, t0+59
  // is 29 past it, and t0 is 30 before it.
  EXPECT_FALSE(has(StepAt(t0 + 29)));
  EXPECT_TRUE(has(StepAt(t0 + 30)));
  EXPECT_EQ(ulSendDisplayDateTime, t0 + 30);
  EXPECT_FALSE(has(StepAt(t0 + 59)));
  EXPECT_TRUE(has(StepAt(t0 + 30 - 30)));  // a clock set backwards by 30 s also refreshes
}

// Fixed log clock, so which files the hourly purge removes does not depend on the real date.
time_t g_logNow;
time_t LogNow() { return g_logNow; }

TEST_F(MainLoopTest, HourlyJobsAndScheduledReboot) {
  // UTC with a zero device time zone makes day + n*3600 hour n of the device's day.
  setenv("TZ", "UTC", 1);
  tzset();
  usTimeZoneDefault = 0;
  g_logNow = 1709596800 + 12 * 3600;  // 2024-03-05 12:00 for the log purge
  jux::log::SetTimeSource(&LogNow);
  StartUp({"WUV80XN", "-f"});
  Provision();
  const uint32_t day = 1709596800u;  // 2024-03-05 00:00:00, a Tuesday
  ulSendDisplayDateTime = day;
  // Keeps only the hourly jobs by moving the display stamp to t and dropping the tags every
  // provisioned step makes.
  auto jobs = [&](uint32_t t) {
    ulSendDisplayDateTime = t;  // keep the display refresh out of the way
    auto calls = StepAt(t);
    std::vector<std::string> rest;
    for (auto &c : calls)
      if (c != "ok" && c != "links" && c != "lane" && c != "devices") rest.push_back(c);
    return rest;
  };
  // Hour 0 recomputes the weekday number, overwriting this 9.
  tDeviceParameterRunningInfo.Parameter_TodayWeekNo = 9;
  EXPECT_TRUE(jobs(day).empty());
  EXPECT_EQ(tDeviceParameterRunningInfo.Parameter_TodayWeekNo, 1);

  WriteFile("WUV80XN.Log.20240302.txt", "old");
  EXPECT_TRUE(jobs(day + 3600).empty());
  EXPECT_FALSE(fs::exists("WUV80XN.Log.20240302.txt"));  // hour 1 purges
  WriteFile("WUV80XN.Log.20240302.txt", "old");
  EXPECT_EQ((std::vector<std::string>{"clear-preauth"}), jobs(day + 2 * 3600));
  EXPECT_FALSE(fs::exists("WUV80XN.Log.20240302.txt"));
  EXPECT_EQ((std::vector<std::string>{"clear-records"}), jobs(day + 3 * 3600));
  // The restart hour from the default parameter files is 4: a 2 s sleep, then the camera reboot.
  EXPECT_EQ((std::vector<std::string>{"sleep:2000000", "camera-reboot"}), jobs(day + 4 * 3600));
  EXPECT_TRUE(jobs(day + 4 * 3600 + 1).empty());  // once per hour
  EXPECT_TRUE(jobs(day + 5 * 3600).empty());
  EXPECT_NE(AllLogs(dir_.path()).find("  Business_DealProcessFlow: "
                                           "\xC9\xE8\xB1\xB8\xD2\xF2\xC9\xE8\xD6\xC3\xD7\xD4\xB6\xAF\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xB6\xF8\xCD\xCB\xB3\xF6\n"),  // GBK of the reboot notice
            std::string::npos);

  tDeviceParameterDynamicInfo.ParaTerminal_ReStartTime = 0;  // never
  EXPECT_TRUE(jobs(day + 4 * 3600).empty());
  // When the reboot shares hour 3 with the record clear, the clear runs first.
  tDeviceParameterDynamicInfo.ParaTerminal_ReStartTime = 3;  // the hour's jobs run first
  EXPECT_EQ((std::vector<std::string>{"clear-records", "sleep:2000000", "camera-reboot"}), jobs(day + 3 * 3600));
}

// The jobs run on the first step within the hour's first 59 s, at most once per pass through the
// hour; a first step 60 s late, or a start inside the hour with no earlier step, runs nothing.
TEST_F(MainLoopTest, HourJobsRunOnceWhenTheirHourIsReached) {
  // Reboot hour 4; each case is a fresh start and its steps' device clocks.
  const uint32_t h4 = 1709596800u + 4 * 3600;  // 2024-03-05 04:00:00
  struct Case {
    const char *name;
    std::vector<uint32_t> steps;
    long reboots;
  } cases[] = {
      // The step on the hour's first second, as always, and only once now
      // however many steps that second holds.
      {"on the first second", {h4 - 1, h4, h4, h4 + 1}, 1},
      {"started on the first second", {h4}, 1},
      // A step held up across the hour's first second still runs the jobs.
      {"step held up 5 s", {h4 - 1, h4 + 5}, 1},
      {"step held up 59 s", {h4 - 1, h4 + 59}, 1},
      {"a minute late", {h4 - 1, h4 + 60}, 0},
      {"next day again", {h4, h4 + 30, h4 + 86400 - 1, h4 + 86400}, 2},
      // A clock set back before the hour runs the hour again, as always.
      {"clock set back before the hour", {h4 - 1, h4, h4 + 30, h4 - 2, h4 + 1}, 2},
      {"clock set back within the hour", {h4, h4 + 20, h4 + 10}, 1},
      // Started within the hour (just after the scheduled reboot): no second
      // reboot.
      {"started within the first minute", {h4 + 30, h4 + 31}, 0},
      {"started the hour before", {h4 - 10, h4 + 2}, 1},
  };
  for (const Case &c : cases) {
    StartUp({"WUV80XN"});
    Provision();
    tDeviceParameterDynamicInfo.ParaTerminal_ReStartTime = 4;
    long reboots = 0;
    for (uint32_t t : c.steps) {
      ulSendDisplayDateTime = t;
      auto calls = StepAt(t);
      reboots += std::count(calls.begin(), calls.end(), "camera-reboot");
    }
    EXPECT_EQ(reboots, c.reboots) << c.name;
  }

  // The clears of hour 3 follow the same rule.
  StartUp({"WUV80XN"});
  Provision();
  tDeviceParameterDynamicInfo.ParaTerminal_ReStartTime = 0;
  long clears = 0;
  // 02:59:59, then 03:00:07 runs the clear, 03:00:08 is a repeat, and 03:59:59 is late: one clear.
  for (uint32_t t : {h4 - 3601, h4 - 3600 + 7, h4 - 3600 + 8, h4 - 1}) {
    auto calls = StepAt(t);
    clears += std::count(calls.begin(), calls.end(), "clear-records");
  }
  EXPECT_EQ(clears, 1);
}

// Written from the signal handler, hence a volatile sig_atomic_t.
volatile sig_atomic_t g_ticks = 0;
void OnTick(int) { g_ticks = g_ticks + 1; }

// Without SA_RESTART, each 10 ms SIGALRM interrupts the sleep; MainLoop_Sleep must still last the
// full 100 ms.
TEST(MainLoopSleep, TickInterruptionsDoNotShortenASleep) {
  struct sigaction sa {};
  sa.sa_handler = OnTick;  // no SA_RESTART, like the 100 ms tick
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval every10ms {{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every10ms, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  MainLoop_Sleep(100000);
  const auto slept = std::chrono::steady_clock::now() - begin;
  // The timer and old handler are restored before the checks, so a failing expectation leaves no
  // alarm running.
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // At least two ticks show that the sleep really was interrupted.
  EXPECT_GE(g_ticks, 2);
  EXPECT_GE(slept, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace lane_MainLoop_test
