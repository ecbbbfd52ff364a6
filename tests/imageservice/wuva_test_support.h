// Helpers shared by the image service tests: a private temporary working
// directory per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace camsim {
class CameraSim;
}

namespace wuva_test {

// Each test runs inside a fresh directory under /tmp (short, so picture
// paths stay within their limits) and returns to the old one afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
  std::string old_cwd_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
mode_t file_mode(const std::string &path);  // permission bits only

// Starts the camera stand-in. Its fixed address (127.0.0.1) may be held for
// a moment by a camera test of another build on the same machine (the ctest
// resource lock orders the tests of one run only): retries for up to 30 s.
bool start_camera(camsim::CameraSim &camera);
// True once the stand-in received a heartbeat carrying the digest of
// `password`.
bool password_heartbeat_seen(camsim::CameraSim &camera, const std::string &password);

}  // namespace wuva_test
