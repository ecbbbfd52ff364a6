// A camera stand-in with one open connection, and little-endian readers of
// the stand-in's bytes, for the tests of the configuration, device and list
// commands. Each test program uses its own addresses 127.0.6.x.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CameraSim.h"
#include "camera_support.h"
#include "dez_ezeder.h"

namespace camtest {

inline int32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
                              static_cast<uint32_t>(b.at(at + 2)) << 16 |
                              static_cast<uint32_t>(b.at(at + 3)) << 24);
}
inline int16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<int16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline void put_le32(std::vector<uint8_t> &b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
inline void put_le16(std::vector<uint8_t> &b, size_t at, int16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override { setenv("JUX_CAMERA_LOG_DIR", logs_.path().c_str(), 1); }
  void TearDown() override {
    if (handle_ != 0) DEZ_EZEDER_Close(handle_);
  }
  void open(const char *address) {
    sim_ = std::make_unique<camsim::CameraSim>(address);
    ASSERT_TRUE(sim_->start());
    handle_ = DEZ_EZEDER_Open(address, nullptr, nullptr);
    ASSERT_NE(handle_, 0);
  }
  camsim::DeviceState &device() { return sim_->commands().device(); }
  // The requests the stand-in received since the last call.
  std::vector<camsim::CommandRequest> take_requests() {
    auto r = sim_->commands().requests();
    sim_->commands().clear_requests();
    return r;
  }

  TempDir logs_;
  std::unique_ptr<camsim::CameraSim> sim_;
  int handle_ = 0;
};

}  // namespace camtest
