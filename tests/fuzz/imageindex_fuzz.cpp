// Arbitrary bytes as the index "jux.db" (a damaged file): opening it (the
// quick check, setting it aside, copying the rows still readable into a
// fresh one) and the statements after it must stay inside their inputs and
// leave an index that works: a fresh one always takes a row, and no input
// keeps the index closed.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "WuvaImageIndex.h"

namespace {

int Step(const char *sql) {
  return wuva_imageindex_run([sql](sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) rc = SQLITE_OK;
    sqlite3_finalize(stmt);
    return rc;
  });
}

std::string g_dir;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

bool SetAside(const std::string &name) { return name.rfind(std::string(kWuvaDatabaseFile) + ".corrupt-", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    // In memory where the system offers it: every row is synced.
    char shm[] = "/dev/shm/imageindex_fuzz.XXXXXX";
    char tmp[] = "/tmp/imageindex_fuzz.XXXXXX";
    const char *dir = ::mkdtemp(shm);
    if (dir == nullptr) dir = ::mkdtemp(tmp);
    if (dir == nullptr || ::chdir(dir) != 0) std::abort();
    g_dir = dir;
    std::atexit(RemoveDir);
    // The index reports what it does on standard output, once per input.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return true;
  }();
  (void)ready;
  {
    std::ofstream out(kWuvaDatabaseFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  const int rc = wuva_imageindex_open();
  if (rc == SQLITE_OK) {
    Step("SELECT snaptime,filename,md5 FROM image ORDER BY snaptime DESC LIMIT 9");
    Step("DELETE FROM image WHERE snaptime<='20261214235959'");
    bool fresh = false;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      fresh = fresh || SetAside(entry.path().filename().string());
    }
    // A fresh index (the input was set aside) is this service's own.
    if (fresh && Step("INSERT OR REPLACE INTO image(snaptime,filename,md5) VALUES ('x','y','z')") != SQLITE_DONE) {
      std::abort();
    }
  } else if (rc != SQLITE_FULL && rc != SQLITE_BUSY) {
    std::abort();  // only room or a passing failure keeps the index closed: the input is set aside
  }
  wuva_imageindex_close();
  for (const auto &entry : std::filesystem::directory_iterator(".")) std::filesystem::remove(entry.path());
  return 0;
}
