// Shared fixture of the record-table tests: a fresh working directory (the
// tables live in "./WUV80XN.Database.*"), the log written to today's daily
// file there so that tests can read what was logged, and the device clock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"

namespace jux::test {

// 2024-03-05 16:30:00 UTC; the log's local calendar makes it 2024-03-06.
inline constexpr time_t kLogNow = 1709656200;
inline time_t RecordLogNow() { return kLogNow; }

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    usTimeZoneDefault = 8;
    jux::log::SetTimeSource(&RecordLogNow);
    Parameter_DebugPrintInformationFlag = 2;
    Debug_LinkCloudFlag = 0;
    ulSystemTimerCount = 1710000000;  // 2024-03-09 16:00:00 on the device clock
  }
  void TearDown() override {
    CloseAll();
    jux::log::SetTimeSource(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
  }
  static void CloseAll() {
    PassRecord_DatabaseConnect.reset();
    PayByCardRecord_DatabaseConnect.reset();
    SingleDoorRecord_DatabaseConnect.reset();
    WhiteList_DatabaseConnect.reset();
    PreAuthorization_DatabaseConnect.reset();
    PrePayment_DatabaseConnect.reset();
  }

  std::string LogFileName(time_t systemTime = kLogNow) const {
    char name[256];
    jux::log::DailyFileName(systemTime, name, sizeof name);
    return name;
  }
  std::string Log() const { return ReadFile(dir_.path() / LogFileName()); }
  bool Logged(const std::string &line) const { return Log().find(line) != std::string::npos; }

  // Runs SQL on a connection of the test's own, beside the module's.
  static std::string Query(const char *file, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open(file, &db) == SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void *o, int n, char **values, char **) {
            auto *text = static_cast<std::string *>(o);
            for (int i = 0; i < n; ++i) {
              *text += values[i] ? values[i] : "NULL";
              *text += i + 1 < n ? "|" : "\n";
            }
            return 0;
          },
          &out, nullptr);
    }
    sqlite3_close(db);
    return out;
  }

  TempWorkDir dir_;
};

// A 10-byte plate field from a text (NUL-padded, cut at 10 bytes).
struct Plate {
  unsigned char bytes[10] = {};
  explicit Plate(const std::string &text) { std::memcpy(bytes, text.data(), text.size() < 10 ? text.size() : 10); }
  std::string str() const { return std::string(reinterpret_cast<const char *>(bytes), 10); }
};

inline std::string PlateOf(const unsigned char (&field)[10]) {
  return std::string(reinterpret_cast<const char *>(field), 10);
}

}  // namespace jux::test
