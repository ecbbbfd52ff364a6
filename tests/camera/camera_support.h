// Helpers shared by the camera link tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace camtest {

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// UTF-8 text converted to GBK bytes (glibc iconv).
std::string gbk(const std::string &utf8);
void touch(const std::filesystem::path &path);

// Polls pred every 5 ms until it holds or ms have passed.
bool eventually(const std::function<bool()> &pred, int ms);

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
