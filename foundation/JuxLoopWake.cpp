// The main loop's wait: one eventfd every writer (and the tick) bumps, the
// descriptors the inputs list, and fingerprints that tell a step that left
// work behind from one that found nothing to do.
#include "JuxLoopWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "BfPublicForLinux.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "Loop_Wake reads the descriptor in a signal handler");

std::atomic<int> g_wakeFd{-1};

// Written at start-up on the main thread, read by the loop (main thread).
LoopPollSource g_pollSources[kLoopMaxSources];
LoopProgressSource g_progressSources[kLoopMaxSources];
struct Watched {
  int fd = -1;
  short events = 0;
};
Watched g_watched[kLoopMaxSources];

// The guard's state (main thread).
int g_stuckWakes = 0;
bool g_tickOnly = false;
bool g_guardLogged = false;
bool g_lastWakeDescriptorOnly = false;

template <typename T>
bool AddTo(T (&table)[kLoopMaxSources], T source) {
  if (source == nullptr) return false;
  for (T &slot : table)
    if (slot == source) return false;
  for (T &slot : table) {
    if (slot == nullptr) {
      slot = source;
      return true;
    }
  }
  return false;
}

uint64_t Fingerprint() {
  uint64_t hash = 1469598103934665603ull;
  for (LoopProgressSource source : g_progressSources) {
    if (source == nullptr) continue;
    hash ^= source();
    hash *= 1099511628211ull;
  }
  return hash;
}

void DrainWakes(int fd) {
  if (fd < 0) return;
  uint64_t count = 0;
  // Non-blocking: EAGAIN when nothing is pending; EINTR retried.
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Loop_Wake() noexcept {
  const int fd = g_wakeFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const int saved = errno;
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means "woken"; nothing else to do.
  ssize_t written;
  do {
    written = write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  errno = saved;
}

bool Loop_Initialize() {
  if (g_wakeFd.load() >= 0) return true;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    Debug_PrintInformation(3, "  Loop_Initialize: eventfd: errno %d\n", errno);
    return false;
  }
  g_wakeFd.store(fd);
  return true;
}

void LoopPollSet::Add(int fd, short events) {
  if (fd < 0 || size_ >= kMax) return;
  fds_[size_].fd = fd;
  fds_[size_].events = events;
  fds_[size_].revents = 0;
  ++size_;
}

bool Loop_AddPollSource(LoopPollSource source) { return AddTo(g_pollSources, source); }

bool Loop_AddProgressSource(LoopProgressSource source) { return AddTo(g_progressSources, source); }

bool Loop_WatchFd(int fd, short events) {
  if (fd < 0) return false;
  for (const Watched &w : g_watched)
    if (w.fd == fd) return false;
  for (Watched &w : g_watched) {
    if (w.fd < 0) {
      w = Watched{fd, events};
      return true;
    }
  }
  return false;
}

bool Loop_UnwatchFd(int fd) {
  for (Watched &w : g_watched) {
    if (w.fd == fd && fd >= 0) {
      w = Watched{};
      return true;
    }
  }
  return false;
}

bool Loop_TickPacedOnly() { return g_tickOnly; }

void Loop_ResetForTest() {
  for (auto &s : g_pollSources) s = nullptr;
  for (auto &s : g_progressSources) s = nullptr;
  for (auto &w : g_watched) w = Watched{};
  g_stuckWakes = 0;
  g_tickOnly = false;
  g_guardLogged = false;
  g_lastWakeDescriptorOnly = false;
  DrainWakes(g_wakeFd.load());
}

LoopWakeReason Loop_StepAndWait(void (*step)(), int waitMs) {
  const int wakeFd = g_wakeFd.load();
  // Wakes that came before this step are served by it; one that comes
  // during the step stays pending and ends the wait below at once.
  DrainWakes(wakeFd);
  const uint64_t before = Fingerprint();
  step();
  if (Fingerprint() != before) {
    // Work left behind: the next step runs now.
    g_stuckWakes = 0;
    g_tickOnly = false;
    g_lastWakeDescriptorOnly = false;
    return LoopWakeReason::kProgress;
  }
  if (g_lastWakeDescriptorOnly && !g_tickOnly && ++g_stuckWakes >= kLoopStuckWakeLimit) {
    g_tickOnly = true;
    if (!g_guardLogged) {
      g_guardLogged = true;
      Debug_PrintInformation(3, "  MainLoop: a socket stays ready without progress, stepping on the tick\n");
    }
  }

  LoopPollSet set;
  set.Add(wakeFd, POLLIN);
  if (!g_tickOnly) {
    for (const Watched &w : g_watched) set.Add(w.fd, w.events);
    for (LoopPollSource source : g_pollSources)
      if (source != nullptr) source(set);
  }

  // The tick interrupts the wait (EINTR) after writing the wake descriptor:
  // the retry with the time that remains returns at once.
  const int64_t deadline = NowMs() + waitMs;
  int ready;
  for (;;) {
    const int64_t left = deadline - NowMs();
    ready = poll(set.Fds(), static_cast<nfds_t>(set.Size()), left > 0 ? static_cast<int>(left) : 0);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready <= 0) {
    g_stuckWakes = 0;
    g_lastWakeDescriptorOnly = false;
    return LoopWakeReason::kTimeout;
  }
  const bool woken = wakeFd >= 0 && set.Fds()[0].revents != 0;
  g_lastWakeDescriptorOnly = !woken;
  return woken ? LoopWakeReason::kWoken : LoopWakeReason::kDescriptor;
}
