// Helpers shared by the camera link tests: the event recorder and byte
// patterns; the temporary directory, GBK text and polling wait come from the
// shared test support library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "JuxTestSupport.h"

namespace camtest {

// A fresh temporary directory, removed with everything in it.
using jux::test::TempDir;

// UTF-8 text converted to GBK bytes (glibc iconv).
inline std::string gbk(const std::string &utf8) { return jux::test::Gbk(utf8); }
inline void touch(const std::filesystem::path &path) { jux::test::Touch(path); }

// Polls pred every 5 ms until it holds or ms have passed.
inline bool eventually(const std::function<bool()> &pred, int ms) { return jux::test::WaitUntil(pred, ms); }

// Collects what an event channel hands to its sink.
struct Event {
  uint32_t type;
  std::vector<uint8_t> data;
};

class Recorder {
 public:
  static void sink(void *user, uint32_t type, const void *data, int length);

  std::vector<Event> events() const;
  int online() const;
  int offline() const;
  bool wait_events(size_t count, int ms) const;
  bool wait_online(int count, int ms) const;
  bool wait_offline(int count, int ms) const;
  // When set, runs inside the sink for every event (on the callback thread).
  std::function<void(const Event &)> on_event;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  int online_ = 0;
  int offline_ = 0;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0);

}  // namespace camtest
