#include "wuva_test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CameraSim.h"
#include "JuxTestSupport.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace wuva_test {

InTempDir::InTempDir() = default;
InTempDir::~InTempDir() = default;
void InTempDir::SetUp() { work_ = std::make_unique<jux::test::TempWorkDir>(); }
void InTempDir::TearDown() { work_.reset(); }
std::string InTempDir::dir() const { return work_->path().string(); }

std::string read_file(const std::string &path) { return jux::test::ReadFile(path); }
void write_file(const std::string &path, const std::string &content) { jux::test::WriteFile(path, content); }

bool exists(const std::string &path) { return jux::test::Exists(path); }
mode_t file_mode(const std::string &path) { return jux::test::FileMode(path); }

bool wait_for(const std::function<bool()> &condition, int limit_ms) {
  return jux::test::WaitUntil(condition, limit_ms);
}

std::string md5_base64(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char *>(text), static_cast<std::size_t>(n));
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

namespace wuva_test {

SmallDisk::~SmallDisk() { unmount(); }

void SmallDisk::unmount() {
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  dir_.clear();
}

bool SmallDisk::mount(const std::string &dir, unsigned kib) {
  const char *own = std::getenv("JUX_PRIVATE_MOUNTS");
  if (own == nullptr || std::string(own) != "1") return false;
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return false;
  dir_ = dir;
  return true;
}

bool SmallDisk::fill() {
  const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char zeros[65536] = {};
  bool wrote = false;
  while (::write(fd, zeros, sizeof zeros) > 0) wrote = true;
  ::close(fd);
  return wrote;
}

void SmallDisk::empty() { ::unlink((dir_ + "/filler").c_str()); }

}  // namespace wuva_test
