// The tick as the program runs it: start-up calls the clock start and the
// 100 ms tick, Lane_WireSubsystems() installs the loop records' start
// values, the main loop polls the OK button and refreshes the display board
// (whose status reads the loops); with the real tick running
// the main loop's clock moves, so the display refresh comes every 30 s of it
// (showing loop one occupied) and the button is polled.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>

#include "BfDateTime.h"
#include "JuxButtonOk.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxGroundSense.h"
#include "JuxLaneSeams.h"
#include "JuxBusiness.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxTestDir.h"
#include "board_support.h"
#include "JuxTimer.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_TickWiring_test {

inline namespace local {

bool StepUntil(const std::function<bool()> &pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Business_DealProcessFlow();
    MainLoop_Sleep(10000);
  }
  return true;
}

TEST(TickWiring, TheWiredTickDrivesTheClockTheDisplayRefreshAndTheButton) {
  jux::test::TempWorkDir dir;
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  Lane_WireSubsystems();
  // The tick, the OK button and the display refresh are the lane's direct
  // calls; the records' start values come through foundation's hook.
  ASSERT_NE(Startup_Seams.ResetSubsystemRecords, nullptr);
  // The camera stays out of this test (its test doubles); the board's
  // frames are captured.
  Lane_Seams.CameraPreInitialize = [] { return 0; };
  Lane_Seams.CameraInitialize = [] { return 0; };
  Lane_Seams.CameraReboot = [] {};
  GOX40_SetSendFunction(boardtest::Capture);

  // Records from an earlier life are zeroed by the start-up.
  GroundSenseTwo.ulAbsentTicks = 77;
  GroundSense_DirectionStatus = 16;
  IO_State1 = IO_State2 = IO_State3 = IO_State4 = 1;
  char arg0[] = "WUV80XN";
  char *argv[] = {arg0, nullptr};
  Business_StartUp(1, argv);
  EXPECT_EQ(GroundSense_DirectionStatus, 0);
  EXPECT_LT(GroundSenseTwo.ulAbsentTicks.load(), 77u);
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");

  // The clock runs: 29 s after the last refresh, the next comes within a
  // second or two of real time, with loop one occupied in its status.
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
  IO_State1 = 0;
  boardtest::Sent().clear();
  const uint32_t start = ulSystemTimerCount.load();
  ulSendDisplayDateTime = start - 29;
  auto statusSent = [] {
    for (const auto &m : boardtest::DecodedSent())
      if (m.name == "Status") return true;
    return false;
  };
  EXPECT_TRUE(StepUntil(statusSent, 20000));
  EXPECT_GT(ulSystemTimerCount.load(), start);
  EXPECT_EQ(ulSendDisplayDateTime, ulSystemTimerCount.load());
  for (const auto &m : boardtest::DecodedSent()) {
    if (m.name != "Status") continue;
    EXPECT_EQ(m.field("loops"), 0x02);  // loop one present, loop two not configured
  }
  IO_State1 = 1;

  // The OK button on input two: held for a few ticks, seen once.
  tDeviceParameterDynamicInfo.ExistFlag_ButtonOK = 2;
  IO_State2 = 0;
  EXPECT_TRUE(StepUntil([] { return GroundSense_GateStatusTwo == 1; }, 20000));
  IO_State2 = 1;
  EXPECT_TRUE(StepUntil([] { return GroundSense_GateStatusTwo == 0; }, 20000));

  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);
  GOX40_SetSendFunction(nullptr);
  GOX40_SetLoopPresentFunction(nullptr);
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
}

}  // namespace
}  // namespace lane_TickWiring_test
