#include "WuvaCleanImage.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct CleanState {
  std::mutex mutex;  // only for the cleaner's wait and its early wake-up
  std::condition_variable cond;
  std::atomic<unsigned> disk_full{0};
};

CleanState g_clean;

}  // namespace

void wuva_cleanimage_notify_disk_full() {
  g_clean.disk_full.store(1);
  std::lock_guard lock(g_clean.mutex);
  g_clean.cond.notify_all();
}

bool wuva_cleanimage_disk_full_requested() { return g_clean.disk_full.load() != 0; }

bool wuva_cleanimage_take_disk_full() { return g_clean.disk_full.exchange(0) != 0; }
