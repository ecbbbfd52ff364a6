/*
 * Collects what a C-style event sink receives, so tests can read it and wait for it from another
 * thread. sink finds the Recorder through the user pointer. It then either counts a link change or
 * copies the event bytes, and wakes waiters through one condition variable guarded by one mutex.
 * Each wait returns false if ms pass before its count is reached.
 */
#include "camera_support.h"

namespace camtest {

void Recorder::sink(void *user, uint32_t type, const void *data, int length) {
  auto *self = static_cast<Recorder *>(user);
  // Type 0 with null data is a link change, not an event: a length of 1 counts as online, and any
  // other length counts as offline.
  if (type == 0 && data == nullptr) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    (length == 1 ? self->online_ : self->offline_)++;
    self->changed_.notify_all();
    return;
  }
  Event e{type, {}};
  if (length > 0) {
    const auto *p = static_cast<const uint8_t *>(data);
    e.data.assign(p, p + length);
  }
  // on_event runs before the lock is taken, so it may call events() or the counters without
  // deadlocking.
  if (self->on_event) self->on_event(e);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->events_.push_back(std::move(e));
  self->changed_.notify_all();
}

std::vector<Event> Recorder::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int Recorder::online() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return online_;
}

int Recorder::offline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offline_;
}

bool Recorder::wait_events(size_t count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return events_.size() >= count; });
}

bool Recorder::wait_online(int count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return online_ >= count; });
}

bool Recorder::wait_offline(int count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return offline_ >= count; });
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term shifts the sequence every 256 bytes, so runs do not repeat: with seed 0, byte
  // 0 is 0 but byte 256 is (1792 + 1) mod 256 = 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace camtest
