// What wakes the main loop. The loop runs a step when there is work and
// sleeps otherwise: it waits on one wake descriptor plus the descriptors its
// inputs register, and the 100 ms tick wakes it, so a step still runs at
// least once a tick.
//
// Wiring an input (one call each, at start-up or from the input's writer):
//   - a writer on another thread or in a signal handler (a callback thread
//     filling a queue or the RS232 ring, a receiver thread, the tick) calls
//     Loop_Wake() after it made its data visible;
//   - a descriptor the main thread reads in its step (a server link socket,
//     a device unit's TCP socket) is watched: a fixed one with
//     Loop_WatchFd, a changing set (sockets that close and reconnect) with a
//     poll source that lists the current ones before every wait;
//   - state a step can leave half done (a link's protocol word, a lane
//     state) is named by a progress source: when a step changes any source's
//     fingerprint, the next step runs at once instead of waiting.
//
// Guard: a watched descriptor that keeps the loop awake while the steps
// change nothing (a socket stuck readable, say) would spin a core. After a
// run of such wake-ups the loop stops watching descriptors and steps on the
// tick and Loop_Wake alone, logging it once, until a step makes progress.
#pragma once

#include <poll.h>

#include <cstdint>

// Wakes the main loop's wait (or makes its next wait return at once).
// Async-signal-safe: one write(2) on an eventfd; errno is kept. Any thread,
// any time; before Loop_Initialize it does nothing.
void Loop_Wake() noexcept;

// Creates the wake descriptor. Once, at start-up, before any input that
// wakes the loop starts (the camera threads, the tick). false when the
// system refuses one; the loop then steps on its time-out alone.
bool Loop_Initialize();

// ---- the inputs the loop polls (main thread, at start-up) -------------------

// The descriptors of one wait; a poll source adds to it.
class LoopPollSet {
 public:
  static constexpr int kMax = 32;
  // Adds fd with POLLIN and/or POLLOUT. A negative fd or a full set is
  // ignored (the tick still paces that input).
  void Add(int fd, short events);
  int Size() const { return size_; }
  pollfd *Fds() { return fds_; }
  void Clear() { size_ = 0; }

 private:
  pollfd fds_[kMax]{};
  int size_ = 0;
};

// Lists the descriptors an input wants watched right now.
using LoopPollSource = void (*)(LoopPollSet &set);
// A fingerprint of state a step changes; any change re-runs the step.
using LoopProgressSource = uint64_t (*)();

inline constexpr int kLoopMaxSources = 16;
// false when the source is null, already added or the table is full.
bool Loop_AddPollSource(LoopPollSource source);
bool Loop_AddProgressSource(LoopProgressSource source);
// A fixed descriptor (events POLLIN and/or POLLOUT); false when full or
// already watched. Unwatch before closing it.
bool Loop_WatchFd(int fd, short events);
bool Loop_UnwatchFd(int fd);

// ---- the loop ---------------------------------------------------------------

// Wake-ups of a stuck descriptor (no progress) before the tick paces alone.
inline constexpr int kLoopStuckWakeLimit = 64;
// Longest wait without any wake: the tick normally comes first.
inline constexpr int kLoopMaxWaitMs = 200;

// Why a wait returned.
enum class LoopWakeReason { kProgress, kWoken, kDescriptor, kTimeout };

// Runs `step` once, then returns when the next step is due: at once when the
// step changed a progress fingerprint, else when woken, a watched descriptor
// is ready or waitMs passed. Main thread.
LoopWakeReason Loop_StepAndWait(void (*step)(), int waitMs = kLoopMaxWaitMs);

// True while the guard has the loop stepping on the tick alone.
bool Loop_TickPacedOnly();
// Forgets every source, watched descriptor and the guard's state (tests).
void Loop_ResetForTest();
