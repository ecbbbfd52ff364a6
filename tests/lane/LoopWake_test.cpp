// The main loop's wait: a step runs as soon as an input arrives (a plate, RS232
// bytes, the tick, a watched socket), at once again when the step left work
// behind, and a socket that stays ready without progress falls back to the
// tick's pace. No timer runs in these tests: a wait that returns "woken"
// before its long time-out was ended by the input, not by a tick.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxLoopWake.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "BfPublicForLinux.h"
#include "JuxTimer.h"
#include "JuxWhiteList.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_LoopWake_test {

inline namespace local {

using lanetest::LaneHarness;

// Far longer than any tick: only the input can end the wait in time.
constexpr int kLongWaitMs = 30000;
// "粤B12345" in GBK.
const std::string kPlate = "\xD4\xC1" "B12345";

LaneHarness *g_lane = nullptr;
int g_steps = 0;
void LaneStep() {
  ++g_steps;
  g_lane->Step();
}
void NoWork() { ++g_steps; }

class LoopWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Loop_Initialize());
    Loop_ResetForTest();
    g_steps = 0;
  }
  void TearDown() override { Loop_ResetForTest(); }
};

// A fresh entrance that decides at once, with the plate white-listed.
void ListedEntrance(LaneHarness &lane) {
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  for (AutoPassVehicleRule &slot : d.ParaBusiness_AutoPassVehicle) {
    memset(&slot, 0, sizeof slot);
    slot.ucFlag = 255;
  }
  pDeviceParameterRunningInfo->Parameter_TodayWeekNo = 6;
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
  ASSERT_EQ(WhiteList_Initialize(), 0);
  const int today = static_cast<int>((lane.Clock() - 946684800u) / 86400);
  PlateListItem item{};
  memcpy(item.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
  item.tWhiteList.usStartDay = static_cast<uint16_t>(today - 1);
  item.tWhiteList.usEndDay = static_cast<uint16_t>(today + 30);
  item.tWhiteList.ucLongType = 1;
  item.tWhiteList.ucVehicleType = 7;
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
}

bool Opened(const LaneHarness &lane) {
  for (const lanetest::LaneOutput &o : lane.Outputs())
    if (o.kind == lanetest::LaneOutput::kOpenGate) return true;
  return false;
}

// The camera's callback thread queues a plate while the loop waits between
// two ticks: the wait ends on the plate and the next step opens the barrier,
// with no tick in between.
TEST_F(LoopWakeTest, PlatePushedBetweenTicksIsDecidedBeforeTheNextTick) {
  LaneHarness lane;
  ListedEntrance(lane);
  g_lane = &lane;
  const uint32_t micro = ulSystemTimerCountMicro.load();
  const uint32_t clock = lane.Clock();

  std::atomic<bool> waiting{false};
  std::thread camera([&] {
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop is in its wait
    lane.PushPlate(kPlate);  // the real queue put, as the plate callback does
  });
  // The first step finds nothing; its wait ends on the plate.
  const auto waitStart = std::chrono::steady_clock::now();
  waiting.store(true);
  const LoopWakeReason reason = Loop_StepAndWait(LaneStep, kLongWaitMs);
  const auto waited = std::chrono::steady_clock::now() - waitStart;
  camera.join();
  EXPECT_EQ(reason, LoopWakeReason::kWoken);
  EXPECT_LT(waited, std::chrono::milliseconds(kLongWaitMs / 2));
  EXPECT_FALSE(Opened(lane)) << "nothing was decided before the plate came";

  Loop_StepAndWait(LaneStep, 0);
  EXPECT_TRUE(Opened(lane));
  EXPECT_EQ(ulSystemTimerCountMicro.load(), micro) << "no tick ran";
  EXPECT_EQ(lane.Clock(), clock);
  g_lane = nullptr;
}

// Each waker ends a long wait: a thread's Loop_Wake, the tick, RS232 bytes
// in the ring, a watched socket. Nothing pending: the wait runs its time.
TEST_F(LoopWakeTest, EveryInputEndsTheWait) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_TRUE(Loop_WatchFd(pair[0], POLLIN));
  struct Case {
    const char *name;
    void (*wake)(int peer);
    LoopWakeReason expected;
  };
  const Case cases[] = {
      {"Loop_Wake from a thread", [](int) { Loop_Wake(); }, LoopWakeReason::kWoken},
      {"the tick", [](int) { Timer_Tick(); }, LoopWakeReason::kWoken},
      {"RS232 bytes",
       [](int) {
         const unsigned char bytes[] = {0xAA, 0x0B, 0x3D};
         OnSerialPort_rs232(nullptr, "127.0.0.1", bytes, sizeof bytes);
       },
       LoopWakeReason::kWoken},
      {"a watched socket", [](int peer) { ASSERT_EQ(write(peer, "x", 1), 1); }, LoopWakeReason::kDescriptor},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::thread input([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.wake(pair[1]);
    });
    EXPECT_EQ(Loop_StepAndWait(NoWork, kLongWaitMs), c.expected);
    input.join();
    char drain[8];
    while (read(pair[0], drain, sizeof drain) > 0) {
    }
  }
  usUsart1ReadPoint = usUsart1WritePoint.load();
  EXPECT_EQ(Loop_StepAndWait(NoWork, 30), LoopWakeReason::kTimeout);
  ASSERT_TRUE(Loop_UnwatchFd(pair[0]));
  close(pair[0]);
  close(pair[1]);
}

// The tick's wake runs in a signal handler: errno of the interrupted code is
// kept, and wakes that come while a step runs are not lost.
TEST_F(LoopWakeTest, WakeKeepsErrnoAndAWakeDuringTheStepIsServed) {
  errno = EDOM;
  Loop_Wake();
  EXPECT_EQ(errno, EDOM);
  // Drained by the next step: that step serves it.
  EXPECT_EQ(Loop_StepAndWait(NoWork, 30), LoopWakeReason::kTimeout);
  // A wake during the step: the wait after it returns at once.
  EXPECT_EQ(Loop_StepAndWait([] { Loop_Wake(); }, kLongWaitMs), LoopWakeReason::kWoken);
}

// A step that changed a progress fingerprint (a link's state, the lane's
// state, a plate taken) runs again at once; one that changed nothing waits.
std::atomic<uint64_t> g_progress{0};
TEST_F(LoopWakeTest, AStepThatLeftWorkRunsAgainAtOnce) {
  ASSERT_TRUE(Loop_AddProgressSource([] { return g_progress.load(); }));
  EXPECT_EQ(Loop_StepAndWait([] { g_progress.fetch_add(1); }, kLongWaitMs), LoopWakeReason::kProgress);
  EXPECT_EQ(Loop_StepAndWait(NoWork, 30), LoopWakeReason::kTimeout);
}

// A socket that stays readable while the steps never read it: after a run of
// such wake-ups the loop ignores descriptors (the tick paces it), says so
// once, and watches them again once a step makes progress.
TEST_F(LoopWakeTest, ASocketReadyWithoutProgressFallsBackToTickPacing) {
  jux::test::TempWorkDir dir;
  Parameter_DebugPrintInformationFlag = 2;  // the log goes to the daily file
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "stuck", 5), 5);
  ASSERT_TRUE(Loop_WatchFd(pair[0], POLLIN));
  ASSERT_TRUE(Loop_AddProgressSource([] { return g_progress.load(); }));

  int spins = 0;
  while (!Loop_TickPacedOnly() && spins < 10 * kLoopStuckWakeLimit) {
    // The step that trips the guard waits on the tick alone: a short wait.
    const LoopWakeReason reason = Loop_StepAndWait(NoWork, 50);
    if (!Loop_TickPacedOnly()) {
      EXPECT_EQ(reason, LoopWakeReason::kDescriptor);
    }
    ++spins;
  }
  EXPECT_TRUE(Loop_TickPacedOnly());
  EXPECT_LE(spins, kLoopStuckWakeLimit + 1);
  // Paced: the ready socket no longer ends the wait; the tick does.
  EXPECT_EQ(Loop_StepAndWait(NoWork, 30), LoopWakeReason::kTimeout);
  std::thread tick([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Timer_Tick();
  });
  EXPECT_EQ(Loop_StepAndWait(NoWork, kLongWaitMs), LoopWakeReason::kWoken);
  tick.join();

  // Progress: descriptors are watched again; a second stuck run logs nothing new.
  EXPECT_EQ(Loop_StepAndWait([] { g_progress.fetch_add(1); }, 0), LoopWakeReason::kProgress);
  EXPECT_FALSE(Loop_TickPacedOnly());
  for (int i = 0; i <= kLoopStuckWakeLimit + 1 && !Loop_TickPacedOnly(); ++i) Loop_StepAndWait(NoWork, 50);
  EXPECT_TRUE(Loop_TickPacedOnly());
  EXPECT_EQ(jux::test::CountOf(jux::test::AllLogs(dir.path()), "a socket stays ready without progress"), 1u);

  Parameter_DebugPrintInformationFlag = 0;
  ASSERT_TRUE(Loop_UnwatchFd(pair[0]));
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace lane_LoopWake_test
