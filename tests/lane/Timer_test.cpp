// exec-charset: GBK — the log lines compared below are GBK
//
// The program's clock, the countdowns the tick runs down and the clock start.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxTestDir.h"
#include "tick_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Timer_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::kFree;
using jux::test::kOne;
using jux::test::TempWorkDir;
using jux::test::Tick;

int g_etcCalls = 0;
void CountEtc() { ++g_etcCalls; }

class Timer : public jux::test::TickFixture {
 protected:
  void SetUp() override {
    TickFixture::SetUp();
    g_etcCalls = 0;
  }
  void TearDown() override {
    for (auto *c : registered_) Timer_UnregisterCountdown(c);
    Timer_SetEtcDecTimeout(nullptr);
    TickFixture::TearDown();
  }
  bool Register(std::atomic<uint16_t> *c) {
    const bool ok = Timer_RegisterCountdown(c);
    if (ok) registered_.push_back(c);
    return ok;
  }
  std::vector<std::atomic<uint16_t> *> registered_;
};

TEST_F(Timer, TenTicksMakeASecond) {
  ulSystemTimerCount = 1700000000u;
  ulRunningTimerCount = 0;
  Timer_SetEtcDecTimeout(CountEtc);
  for (int i = 1; i <= 9; ++i) {
    Tick(kFree);
    EXPECT_EQ(ulSystemTimerCountMicro.load(), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(ulSystemTimerCount.load(), 1700000000u);
  EXPECT_EQ(g_etcCalls, 0);
  Tick(kFree);
  EXPECT_EQ(ulSystemTimerCountMicro.load(), 0u);
  EXPECT_EQ(ulSystemTimerCount.load(), 1700000001u);
  EXPECT_EQ(ulRunningTimerCount.load(), 1u);
  EXPECT_EQ(g_etcCalls, 1);
  // A time sync that sets the clock mid-second: the tick goes on from there.
  for (int i = 0; i < 5; ++i) Tick(kFree);
  ulSystemTimerCount = 1800000000u;
  for (int i = 0; i < 25; ++i) Tick(kFree);
  EXPECT_EQ(ulSystemTimerCount.load(), 1800000003u);
  EXPECT_EQ(ulRunningTimerCount.load(), 4u);
  EXPECT_EQ(g_etcCalls, 4);
}

TEST_F(Timer, CountdownsLoseOnePerSecondAndStopAtZero) {
  // Stand-ins for the two countdowns of each server link, the lane record's
  // and the card reader's.
  std::atomic<uint16_t> c[6] = {3, 1, 0, 2, 65535, 1};
  for (auto &one : c) ASSERT_TRUE(Register(&one));
  struct Expect {
    int ticks;
    uint16_t values[6];
  } after[] = {
      {9, {3, 1, 0, 2, 65535, 1}},  // nothing moves within the second
      {10, {2, 0, 0, 1, 65534, 0}},
      {20, {1, 0, 0, 0, 65533, 0}},
      {30, {0, 0, 0, 0, 65532, 0}},
      {50, {0, 0, 0, 0, 65530, 0}},
  };
  int done = 0;
  for (const Expect &e : after) {
    for (; done < e.ticks; ++done) Tick(kFree);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i].load(), e.values[i]) << e.ticks << " ticks, countdown " << i;
  }
  // The owner sets a countdown again at any time; the tick runs it down.
  c[1] = 2;
  for (int i = 0; i < 10; ++i) Tick(kFree);
  EXPECT_EQ(c[1].load(), 1);
}

TEST_F(Timer, CountdownRegistrationRefusesBadEntriesAndKeepsTheOthers) {
  std::atomic<uint16_t> kept{5};
  ASSERT_TRUE(Register(&kept));
  EXPECT_FALSE(Timer_RegisterCountdown(nullptr));
  EXPECT_FALSE(Timer_RegisterCountdown(&kept));  // twice would count down twice as fast
  std::atomic<uint16_t> more[kTimerMaxCountdowns];
  int taken = 0;
  for (auto &m : more) {
    m = 9;
    if (Register(&m)) ++taken;
  }
  EXPECT_EQ(taken, kTimerMaxCountdowns - 1);  // the table is full
  for (int i = 0; i < 10; ++i) Tick(kFree);
  EXPECT_EQ(kept.load(), 4);
  EXPECT_EQ(more[0].load(), 8);
  EXPECT_EQ(more[kTimerMaxCountdowns - 1].load(), 9);  // refused, so never touched

  EXPECT_TRUE(Timer_UnregisterCountdown(&more[0]));
  EXPECT_FALSE(Timer_UnregisterCountdown(&more[0]));
  EXPECT_FALSE(Timer_UnregisterCountdown(nullptr));
  for (int i = 0; i < 10; ++i) Tick(kFree);
  EXPECT_EQ(more[0].load(), 8);
  EXPECT_EQ(kept.load(), 3);
  // The freed place takes a new countdown.
  EXPECT_TRUE(Register(&more[kTimerMaxCountdowns - 1]));
}

TEST(TimerClock, StartsFromTheSystemTimeInTheProgramsCalendar) {
  TempWorkDir dir;
  const char *oldTz = getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 4;
  Parameter_DebugPrintInformationFlag = 2;
  struct Case {
    const char *tz;
    uint16_t zoneDefault;
    time_t now;
    const char *clock;  // nullptr: the clock stays 0
    uint8_t weekday;
  } cases[] = {
      // 2024-03-05 04:00:00 UTC, a Tuesday.
      {"UTC0", 8, 1709611200, "2024-03-05 12:00:00", 1},
      {"CST-8", 0, 1709611200, "2024-03-05 12:00:00", 1},
      {"UTC0", 0, 1709611200, "2024-03-05 04:00:00", 1},
      {"UTC0", 8, 1709596799, "2024-03-05 07:59:59", 1},
      {"UTC0", 8, 1483200000, "2017-01-01 00:00:00", 6},  // the first second that counts
      {"UTC0", 8, 1483199999, nullptr, 3},                // 2016: unset board clock
      {"UTC0", 8, 0, nullptr, 3},
  };
  for (const Case &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    usTimeZoneDefault = c.zoneDefault;
    ulSystemTimerCount = 12345;
    tDeviceParameterStaticInfo.DeviceGatewaySwitchTime = 77;
    Timer_InitializeClock(c.now);
    char shown[20];
    BF_SecondToDateTime(ulSystemTimerCount.load(), shown);
    if (c.clock != nullptr) {
      EXPECT_STREQ(shown, c.clock) << c.tz << " " << c.now;
    } else {
      EXPECT_EQ(ulSystemTimerCount.load(), 0u) << c.now;
    }
    EXPECT_EQ(tDeviceParameterStaticInfo.DeviceGatewaySwitchTime, ulSystemTimerCount.load());
    EXPECT_EQ(tDeviceParameterRunningInfo.Parameter_TodayWeekNo, c.weekday) << c.now;  // 1970-01-01 was a Thursday
  }
  const std::string log = AllLogs(dir.path());
  EXPECT_EQ(CountOf(log, "  Timer_Initialize: 系统时间为：2024-03-05 12:00:00\n"), 2u);
  EXPECT_EQ(CountOf(log, "  Timer_Initialize: 系统时间为：1970-01-01 00:00:00\n"), 2u);
  EXPECT_NE(log.find("  Parameter_InitializeDeviceGlobalParameter: Parameter_TodayWeekNo = 1\n"), std::string::npos);
  Parameter_DebugPrintInformationFlag = 0;
  usTimeZoneDefault = 8;
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Timer, InitializeInstallsTheTickWithoutRestart) {
  TempWorkDir dir;
  Parameter_DebugPrintInformationFlag = 2;
  Timer_Initialize();
  struct sigaction installed {};
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &installed), 0);
  EXPECT_EQ(installed.sa_handler, &Timer_TimerPerSecond);
  EXPECT_EQ(installed.sa_flags & SA_RESTART, 0);
  struct itimerval timer {};
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  EXPECT_EQ(timer.it_interval.tv_sec, 0);
  EXPECT_EQ(timer.it_interval.tv_usec, kTimerTickMicroseconds);

  // The real signal drives the records: a vehicle on input one is seen.
  jux::test::SetSources(kOne);
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    usleep(10000);  // a signal may end it early: the loop polls
    seen = GroundSenseOne.ucPresent.load() == 1 && GroundSenseOne.ulPresentTicks.load() >= 2;
  }
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);
  EXPECT_TRUE(seen);
  Parameter_DebugPrintInformationFlag = 0;
  EXPECT_EQ(CountOf(AllLogs(dir.path()), "  Timer_Initialize: 初始化定时器完成 !\n"), 1u);

  // Any other signal number passed to the handler does nothing.
  const uint32_t micro = ulSystemTimerCountMicro.load();
  const uint32_t ticks = GroundSenseOne.ulPresentTicks.load();
  Timer_TimerPerSecond(SIGUSR1);
  EXPECT_EQ(ulSystemTimerCountMicro.load(), micro);
  EXPECT_EQ(GroundSenseOne.ulPresentTicks.load(), ticks);
}

}  // namespace
}  // namespace lane_Timer_test
