#include "wuva_test_support.h"

#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaUpload.h"

#include "CameraSim.h"
#include "JuxTestSupport.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace wuva_test {

InTempDir::InTempDir() = default;
InTempDir::~InTempDir() = default;
// dir() dereferences work_, so it is only usable between SetUp and TearDown.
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

void start_store(const std::string &root, bool upload_thread) {
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = root;
  // argc is 3 because the trailing null pointer is not counted.
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  // The autostart choice is set before either init call runs.
  wuva_handleimage_set_upload_autostart(upload_thread);
  ASSERT_EQ(wuva_config_init(3, argv), 0);
  ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
}

// Tears down in the reverse order of start_store.
void stop_store() {
  wuva_handleimage_destroy();
  wuva_config_destroy();
}

int row_count() {
  sqlite3 *db = nullptr;
  // Stays -1 when the database cannot be opened or the query yields no row.
  int count = -1;
  if (sqlite3_open_v2("jux.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM image", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  // Called even when the open failed, since sqlite3_open_v2 can still hand back a handle that must
  // be released.
  sqlite3_close(db);
  return count;
}

std::string md5_base64(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  // A 16-byte MD5 digest encodes to 24 characters plus the terminating NUL, well within 64 bytes.
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char *>(text), static_cast<std::size_t>(n));
}

bool start_camera(camsim::CameraSim &camera) {
  // Retries every 100 ms until this deadline, so about 300 attempts at most.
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
