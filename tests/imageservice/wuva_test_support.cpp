#include "wuva_test_support.h"

#include "CameraSim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wuva_test {

void InTempDir::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  char tmpl[] = "/tmp/wvXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
}

void InTempDir::TearDown() {
  (void)::chdir(old_cwd_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool start_camera(camsim::CameraSim &camera) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!camera.start()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool password_heartbeat_seen(camsim::CameraSim &camera, const std::string &password) {
  const std::vector<uint8_t> digest = camsim::password_digest(password);
  for (const camsim::ReceivedMessage &m : camera.events().received()) {
    if (m.header.u32Type == kEvtpHeartbeatPasswd &&
        std::equal(std::begin(m.header.au8Digest), std::end(m.header.au8Digest), digest.begin())) {
      return true;
    }
  }
  return false;
}

}  // namespace wuva_test
