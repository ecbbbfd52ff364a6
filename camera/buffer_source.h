// A byte source over bytes in memory, read as if they had arrived on a
// connection that the peer closes after the last byte: the receive loops of
// the event channel and the RTSP client run on it in their fuzz targets and
// tests. Private to camera/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jux::camera {

// Interface is the receive loop's own source class; it declares
//   int recv(uint8_t *buffer, int n, int ms);   // count, -1 error, -2 closed
//   int recv_now(uint8_t *buffer, int n);       // count, 0 nothing, negative closed
//   int peek(uint8_t *buffer, int n);           // count, 0 nothing, -1 failure
// as pure virtual functions. Nothing here waits: a receive takes what is
// left (never more than n), and past the end the peer has closed.
template <class Interface>
class BufferSource : public Interface {
 public:
  BufferSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  int recv(uint8_t *buffer, int n, int) override { return take(buffer, n, true); }
  int recv_now(uint8_t *buffer, int n) override { return take(buffer, n, true); }
  int peek(uint8_t *buffer, int n) override {
    const int r = take(buffer, n, false);
    return r < 0 ? -1 : r;
  }
  bool exhausted() const { return pos_ >= size_; }

 private:
  int take(uint8_t *buffer, int n, bool consume) {
    if (n <= 0) return 0;
    if (pos_ >= size_) return -2;  // the peer has closed
    const size_t k = std::min(static_cast<size_t>(n), size_ - pos_);
    memcpy(buffer, data_ + pos_, k);
    if (consume) pos_ += k;
    return static_cast<int>(k);
  }
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace jux::camera
