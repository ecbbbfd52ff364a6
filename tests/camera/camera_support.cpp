#include "camera_support.h"

#include <cstdlib>
#include <fstream>
#include <iconv.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace camtest {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "jux-camera-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string gbk(const std::string &utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  std::string in = utf8;
  std::string out(in.size() * 2 + 4, '\0');
  char *src = in.data();
  size_t src_left = in.size();
  char *dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
  out.resize(out.size() - dst_left);
  return out;
}

void touch(const std::filesystem::path &path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::app).flush();
}

bool eventually(const std::function<bool()> &pred, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Recorder::sink(void *user, uint32_t type, const void *data, int length) {
  auto *self = static_cast<Recorder *>(user);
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
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace camtest
