// Helpers shared by the image service tests: a private temporary working
// directory per test, and small file, wait and digest helpers (the generic
// ones forward to the shared test support library).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

// Kept free of <chrono> and <filesystem>: GBK test files include it, and
// those headers do not compile with a GBK execution character set.

namespace camsim {
class CameraSim;
}
namespace jux::test {
class TempWorkDir;
}

namespace wuva_test {

// Each test runs inside a fresh temporary directory (the service keeps its
// files in the working directory) and returns to the old one afterwards.
class InTempDir : public ::testing::Test {
 protected:
  InTempDir();
  ~InTempDir() override;
  void SetUp() override;
  void TearDown() override;
  std::string dir() const;

 private:
  std::unique_ptr<jux::test::TempWorkDir> work_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
mode_t file_mode(const std::string &path);  // permission bits only

// Polls every 5 ms until the condition holds or the limit has passed; false
// when it never held.
bool wait_for(const std::function<bool()> &condition, int limit_ms = 10000);

// Starts the configuration and the picture store as the program does, with
// the picture root given (its "image.conf" written before); the upload
// thread only when asked. Each start is asserted.
void start_store(const std::string &root, bool upload_thread);
// Stops what start_store started.
void stop_store();

// Rows of the picture index "jux.db" in the working directory, read on a
// connection of the test's own (waiting up to 2 s for a writer's lock); -1
// when it cannot be read.
int row_count();

// Base64 text of the MD5 digest of bytes, worked out independently of the
// service (24 characters).
std::string md5_base64(const std::string &bytes);

// Starts the camera stand-in. Its fixed address (127.0.0.1) may be held for
// a moment by a camera test of another build on the same machine (the ctest
// resource lock orders the tests of one run only): retries for up to 30 s.
bool start_camera(camsim::CameraSim &camera);
// True once the stand-in received a heartbeat carrying the digest of
// `password`.
bool password_heartbeat_seen(camsim::CameraSim &camera, const std::string &password);

}  // namespace wuva_test
