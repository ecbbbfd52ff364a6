// Start-up of the lane controller and its 10 ms main-loop step.
#pragma once

#include <cstdint>

// Banner printed on standard output at start-up.
extern const char JUX_RunningInformation[];

// Start-up in its fixed order (everything main does before the loop):
// log mode from argv[1] ("-p" 1, "-f" 2, "-q" 3, else 0), start lines, log
// purge, camera, the two parameter steps, the tick, and with "-p" as second
// argument the parameter printout.
void Business_StartUp(int argc, char **argv);

// One main-loop step.
void Business_DealProcessFlow();

// The loop's sleeps. A signal (the 100 ms SIGALRM tick) that interrupts a
// sleep does not shorten it: the sleep goes on for the time that remains.
void MainLoop_Sleep(uint32_t microseconds);
// Tests replace the sleep to run steps without waiting; nullptr restores it.
using MainLoopSleepFunction = void (*)(uint32_t microseconds);
void MainLoop_SetSleepFunction(MainLoopSleepFunction function);

// Most passes of the lane state machine in one step: a state machine that
// keeps reporting changes cannot hold the loop for ever.
inline constexpr int kLaneStepMaxPasses = 32;
