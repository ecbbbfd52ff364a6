// A serial port for tests of the device modules: records every send with
// its port and feeds prepared RS232 bytes, so a module runs without the
// camera. Installs itself while it lives and gives the camera port back.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "JuxSerialPort.h"

namespace jux::test {

class SerialPortDouble {
 public:
  struct Sent {
    uint8_t port;
    std::vector<unsigned char> bytes;
  };

  SerialPortDouble() {
    instance_ = this;
    Serial_UsePort({&Take, &Send});
  }
  ~SerialPortDouble() {
    Serial_UsePort(Serial_CameraPort());
    instance_ = nullptr;
  }
  SerialPortDouble(const SerialPortDouble &) = delete;
  SerialPortDouble &operator=(const SerialPortDouble &) = delete;

  // Bytes the device "sends" to the lane controller on RS232.
  void Feed(const std::vector<unsigned char> &bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }
  const std::vector<Sent> &sent() const { return sent_; }
  // Result of every later send (0 sent, 255 failed).
  void set_send_result(uint8_t result) { result_ = result; }

 private:
  static bool Take(unsigned char &out) {
    if (instance_->rx_.empty()) return false;
    out = instance_->rx_.front();
    instance_->rx_.pop_front();
    return true;
  }
  static uint8_t Send(uint8_t port, const unsigned char *data, uint16_t length) {
    instance_->sent_.push_back({port, std::vector<unsigned char>(data, data + length)});
    return instance_->result_;
  }

  static inline SerialPortDouble *instance_ = nullptr;
  std::deque<unsigned char> rx_;
  std::vector<Sent> sent_;
  uint8_t result_ = 0;
};

}  // namespace jux::test
