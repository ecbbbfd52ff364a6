// exec-charset: GBK — the start-up log texts below are GBK on the device
//
// The 100 ms tick and the clock start. The second is made of ten ticks of
// the interval timer, not read from the system clock: the program's clock
// follows the timer and only the servers' time sync corrects it.
#include "JuxTimer.h"

#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxDoorGate.h"
#include "JuxGroundSense.h"
#include "JuxLoopWake.h"
#include "JuxParameter.h"

std::atomic<uint32_t> ulSystemTimerCountMicro{0};

namespace {

static_assert(std::atomic<uint16_t>::is_always_lock_free, "the tick decrements countdowns in a signal handler");
static_assert(std::atomic<std::atomic<uint16_t> *>::is_always_lock_free, "the tick reads the table in a signal handler");

std::atomic<std::atomic<uint16_t> *> g_countdowns[kTimerMaxCountdowns];
// The gate board's door-loop flag unless a test put another in its place.
std::atomic<const std::atomic<uint8_t> *> g_doorLoop{&tDoorGateInfo.ucDoorLoop};
std::atomic<TimerSecondHook> g_etcDecTimeout{nullptr};
std::atomic<uint32_t> g_tickCount{0};

// Once per second: decrement when not 0. The owner may store a new value at
// any moment; the exchange never turns its value into something it did not
// write or one less than it.
void CountDown(std::atomic<uint16_t> &countdown) {
  uint16_t v = countdown.load(std::memory_order_relaxed);
  while (v != 0 && !countdown.compare_exchange_weak(v, static_cast<uint16_t>(v - 1), std::memory_order_relaxed)) {
  }
}

void OneSecond() {
  ulSystemTimerCount.fetch_add(1, std::memory_order_relaxed);
  ulRunningTimerCount.fetch_add(1, std::memory_order_relaxed);
  for (auto &slot : g_countdowns) {
    std::atomic<uint16_t> *countdown = slot.load(std::memory_order_acquire);
    if (countdown != nullptr) CountDown(*countdown);
  }
  TimerSecondHook etc = g_etcDecTimeout.load(std::memory_order_acquire);
  if (etc != nullptr) etc();
}

bool PeerPassageOccupied() {
  // The running block's byte stays a plain byte (the block is cleared and
  // copied whole); the peer receiver writes it whole, so one indivisible load.
  const tDeviceParameterRunningInfoType *run = pDeviceParameterRunningInfo;
  if (run == nullptr) return false;
  return __atomic_load_n(&run->ucMeetVehicleState, __ATOMIC_RELAXED) == 0;
}

}  // namespace

void Timer_Tick() {
  GroundSense_Sample(*pGroundSenseOne, GPIO_ReadGroundSenseOne() == 0);
  GroundSense_Sample(*pGroundSenseTwo, GPIO_ReadGroundSenseTwo() == 0);
  GroundSense_Sample(*pGroundSenseThree, GPIO_ReadGroundSenseThree() == 0);
  GroundSense_Sample(*pGroundSenseFour, GPIO_ReadGroundSenseFour() == 0);
  const std::atomic<uint8_t> *door = g_doorLoop.load(std::memory_order_acquire);
  GroundSense_Sample(*pGroundSenseDoorGate, door != nullptr && door->load(std::memory_order_relaxed) != 0);
  GroundSense_Sample(*pGroundSenseMeetVehicle, PeerPassageOccupied());

  g_tickCount.fetch_add(1, std::memory_order_relaxed);
  const uint32_t micro = ulSystemTimerCountMicro.load(std::memory_order_relaxed) + 1;
  if (micro > 9) {
    ulSystemTimerCountMicro.store(0, std::memory_order_relaxed);
    OneSecond();
  } else {
    ulSystemTimerCountMicro.store(micro, std::memory_order_relaxed);
  }
  // A step runs on every tick: the samples and countdowns above are its input.
  Loop_Wake();
}

uint32_t Timer_TickCount() { return g_tickCount.load(std::memory_order_relaxed); }

void Timer_TimerPerSecond(int signal) {
  if (signal == SIGALRM) Timer_Tick();
}

void Timer_InitializeClock(time_t now) {
  // The program's calendar: the system time moved by the zone default, broken
  // down by the system's local-time rules; the text conversion gives 0 for a
  // year before 2017.
  const time_t shifted = now + static_cast<time_t>(usTimeZoneDefault.load()) * 3600;
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&shifted, &local) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  ulSystemTimerCount = BF_DateTimeToSecond(text);

  char shown[20];
  BF_SecondToDateTime(ulSystemTimerCount.load(), shown);
  Debug_PrintInformation(2, "  Timer_Initialize: 系统时间为：%s\n", shown);

  // The server link compares the clock with this before it switches gateways.
  pDeviceParameterStaticInfo->DeviceGatewaySwitchTime = ulSystemTimerCount.load();

  pDeviceParameterRunningInfo->Parameter_TodayWeekNo = BF_TranslateDateToWeek(ulSystemTimerCount.load());
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceGlobalParameter: Parameter_TodayWeekNo = %d\n",
                         pDeviceParameterRunningInfo->Parameter_TodayWeekNo);
}

void Timer_Initialize() {
  Timer_InitializeClock(time(nullptr));

  // No SA_RESTART: the tick interrupts blocking calls, and every bounded
  // wait of the program resumes with the time that remains.
  struct sigaction action {};
  action.sa_handler = Timer_TimerPerSecond;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) != 0) {
    Debug_PrintInformation(3, "  Timer_Initialize: sigaction: %s\n", strerror(errno));
    return;
  }
  struct itimerval every {};
  every.it_value.tv_usec = kTimerTickMicroseconds;
  every.it_interval.tv_usec = kTimerTickMicroseconds;
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) {
    Debug_PrintInformation(3, "  Timer_Initialize: setitimer: %s\n", strerror(errno));
    return;
  }
  Debug_PrintInformation(3, "  Timer_Initialize: 初始化定时器完成 !\n");
}

bool Timer_RegisterCountdown(std::atomic<uint16_t> *countdown) {
  if (countdown == nullptr) return false;
  for (auto &slot : g_countdowns)
    if (slot.load() == countdown) return false;
  for (auto &slot : g_countdowns) {
    std::atomic<uint16_t> *expected = nullptr;
    if (slot.compare_exchange_strong(expected, countdown)) return true;
  }
  return false;
}

bool Timer_UnregisterCountdown(std::atomic<uint16_t> *countdown) {
  if (countdown == nullptr) return false;
  for (auto &slot : g_countdowns) {
    std::atomic<uint16_t> *expected = countdown;
    if (slot.compare_exchange_strong(expected, nullptr)) return true;
  }
  return false;
}

void Timer_SetDoorLoopSource(const std::atomic<uint8_t> *doorLoop) { g_doorLoop.store(doorLoop); }

void Timer_SetEtcDecTimeout(TimerSecondHook hook) { g_etcDecTimeout.store(hook); }
