// The program's 100 ms tick: it samples the six occupancy sources into their
// loop records, keeps the program's seconds clock and runs the one-second
// countdowns of the other modules down.
//
// The tick runs as a SIGALRM handler on whichever thread the system picks;
// its work is Timer_Tick, a plain function tests call tick by tick. It takes
// no lock and allocates nothing: everything it shares is a lock-free atomic.
// Its one system call is the wake of the main loop (Loop_Wake, JuxLoopWake.h:
// a write(2) on an eventfd, async-signal-safe, errno kept), so a step runs
// on every tick.
//
// The main loop waits for work between steps (JuxLoopWake.h). A module whose
// input a step reads wires its wake with one call: a writer thread or
// callback calls Loop_Wake() once its data is visible (the plate queue, the
// RS232 ring, a peer-lane receiver thread); a socket the step reads is
// watched with Loop_WatchFd or listed by a Loop_AddPollSource function (the
// server links, an ETC unit's TCP socket); state a step leaves half done is
// named with Loop_AddProgressSource. Input nobody wires is still read on the
// next tick, at most 100 ms late.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Tick within the second, 0..9 (the clocks ulSystemTimerCount and
// ulRunningTimerCount are in BfDateTime.h).
extern std::atomic<uint32_t> ulSystemTimerCountMicro;

// Ticks since the process started (wraps after about 13 years): what a
// main-loop module times short gaps with (a stalled frame, a passage
// claim), where the device clock, which the servers set, will not do.
// Compare as an unsigned difference.
uint32_t Timer_TickCount();

// Sets the clock from the system time, stores it as the gateway-switch time,
// sets the weekday, installs the SIGALRM handler (no SA_RESTART, empty mask)
// and starts the 100 ms interval timer. Once, at start-up, after the camera.
void Timer_Initialize();

// The clock start on its own (steps before the timer): the system time
// `now` moved into the program's calendar (usTimeZoneDefault hours) becomes
// ulSystemTimerCount; a year before 2017 gives 0 (an unset board clock waits
// for the servers' time sync). Logs the clock; sets the gateway-switch time
// and the weekday.
void Timer_InitializeClock(time_t now);

// The SIGALRM handler: runs Timer_Tick for SIGALRM, ignores anything else.
void Timer_TimerPerSecond(int signal);

// One 100 ms tick: samples input one to four (active at level 0), the door
// loop (active when its flag is non-zero) and the peer's passage state
// (active at 0), in that order; every tenth tick advances the clocks,
// decrements each registered countdown that is not 0 and runs the ETC
// driver's countdown operation.
void Timer_Tick();

// ---- the sources and countdowns of other modules --------------------------
// Each later module hands its piece over here once, at start-up. Every call
// is safe while the tick runs.

// Most countdowns the tick can run: four per server link (link, silence and
// the two uploads' reply waits), the lane record, the card reader, and room
// to spare.
inline constexpr int kTimerMaxCountdowns = 16;
// Adds a one-second countdown (a u16 the owner sets and the tick decrements
// once per second until it is 0). false, and nothing registered, when the
// pointer is null, already registered or the table is full.
bool Timer_RegisterCountdown(std::atomic<uint16_t> *countdown);
// Removes a countdown; false when it was not registered.
bool Timer_UnregisterCountdown(std::atomic<uint16_t> *countdown);
// Test seam: the flag the tick samples as the door loop (non-zero: a
// vehicle on it) in place of the gate board's (tDoorGateInfo, the default);
// nullptr: the door loop stays free.
void Timer_SetDoorLoopSource(const std::atomic<uint8_t> *doorLoop);
// The installed ETC driver's countdown operation, called once per second
// from the tick (it must be signal-safe); nullptr: no driver.
using TimerSecondHook = void (*)();
void Timer_SetEtcDecTimeout(TimerSecondHook hook);

// Interval of the tick in microseconds.
inline constexpr long kTimerTickMicroseconds = 100000;
