// "Record every message, wait for N": what each stand-in keeps of what the
// program under test sent it. The service thread adds; tests read copies and
// wait with a deadline (poll-until, never a fixed sleep).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace standin {

template <typename Message>
class MessageLog {
 public:
  void add(Message message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
    }
    arrived_.notify_all();
  }

  std::vector<Message> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

  // How many recorded messages satisfy `match`.
  template <typename Match>
  std::size_t count_if(Match match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Message &m : messages_) n += match(m) ? 1 : 0;
    return n;
  }

  // Waits until at least `count` messages were recorded; false after ms.
  bool wait_for(std::size_t count, int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages_.size() >= count; });
  }

  // Waits until at least `count` recorded messages satisfy `match`.
  template <typename Match>
  bool wait_for(std::size_t count, int ms, Match match) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      std::size_t n = 0;
      for (const Message &m : messages_) n += match(m) ? 1 : 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Message> messages_;
};

}  // namespace standin
