/*
 * Checks Debug_PrintInformation: how it picks the daily log file and stamp from a fixed clock
 * shifted by usTimeZoneDefault hours, how it joins partial lines, drops lines by grade once the
 * cloud flag is set, routes output by the mode bits, and keeps lines whole across threads, plus
 * the retention rule of Bussines_DeleteLogFile. The tests share global flags and a replaceable
 * time source, so SetUp fixes every global a line depends on and TearDown restores the time
 * source, the cloud flag, the parameter pointer and grade 4 for the next test. Each test writes
 * into its own temporary working directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_Log_test {

inline namespace local {

using jux::test::ReadFile;
using jux::test::TempWorkDir;

// Read through FixedNow once SetUp installs it, so every stamp and file name comes from this value
// and not from the system clock.
time_t g_now = 0;
time_t FixedNow() { return g_now; }

// 2024-03-05 16:30:00 UTC.
constexpr time_t k20240305_1630 = 1709656200;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = k20240305_1630;
    jux::log::SetTimeSource(&FixedNow);
    // An 8-hour shift moves the fixed UTC time past midnight, so file name and stamp must both
    // follow the shifted local calendar.
    usTimeZoneDefault = 8;
    Debug_LinkCloudFlag = 0;
    Debug_PrintInformationFlag = 1;
    Parameter_DebugPrintInformationFlag = 2;
    pDeviceParameterDynamicInfo = nullptr;
  }
  void TearDown() override {
    jux::log::SetTimeSource(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
    Debug_LinkCloudFlag = 0;
    pDeviceParameterDynamicInfo = nullptr;
    jux::log::SetInformationGrade(4);
  }
  // The fixed time plus the 8-hour shift falls on the next calendar day, so this is the file the
  // tests expect lines in.
  std::string Today() { return ReadFile(dir_.path() / "WUV80XN.Log.20240306.txt"); }
  TempWorkDir dir_;
};

TEST_F(LogTest, LocalCalendarPicksFileAndStamp) {
  // 16:30 UTC plus the 8-hour zone default is 00:30 of the next day.
  Debug_PrintInformation(4, "  Test: hello\n");
  EXPECT_EQ(Today(), "20240306 00:30:00 = [No Cloud]  Test: hello\n");
  usTimeZoneDefault = 0;
  Debug_PrintInformation(4, "  Test: same day\n");
  EXPECT_EQ(ReadFile(dir_.path() / "WUV80XN.Log.20240305.txt"),
            "20240305 16:30:00 = [No Cloud]  Test: same day\n");
}

TEST_F(LogTest, UnfinishedLineIsContinuedWithoutStamp) {
  Debug_PrintInformation(4, "  A: first\n");
  Debug_PrintInformation(4, "  B: part");
  Debug_PrintInformation(4, " C: rest\n");
  // Neither call may stamp or end a line, or the continuation of B would break.
  Debug_PrintInformation(4, "%s", "");  // an empty message changes nothing
  Debug_PrintInformation(4, "%c", 0);   // nor does one that starts with a NUL
  Debug_PrintInformation(4, "  D: next\n");
  EXPECT_EQ(Today(),
            "20240306 00:30:00 = [No Cloud]  A: first\n"
            "20240306 00:30:00 = [No Cloud]  B: part C: rest\n"
            "20240306 00:30:00 = [No Cloud]  D: next\n");
}

TEST_F(LogTest, LevelFilterOnlyAfterCloudWasOnline) {
  jux::log::SetInformationGrade(1);
  Debug_PrintInformation(4, "  T: before\n");
  Debug_LinkCloudFlag = 1;
  Debug_PrintInformation(4, "  T: dropped\n");
  Debug_PrintInformation(1, "  T: kept\n");
  // Setting the flag again shows the filter depends on the cloud having been online once, not on
  // its current state.
  Debug_LinkCloudFlag = 1;  // the flag is never cleared: still filtered
  Debug_PrintInformation(2, "  T: dropped too\n");
  EXPECT_EQ(Today(),
            "20240306 00:30:00 = [No Cloud]  T: before\n"
            "20240306 00:30:00 =  T: kept\n");
}

// With pDeviceParameterDynamicInfo null the filter falls back to grade 4, so grade 5 is dropped
// and grade 4 kept.
TEST_F(LogTest, DefaultGradeIsFourBeforeTheBlockIsSet) {
  Debug_LinkCloudFlag = 1;
  Debug_PrintInformation(5, "  T: five\n");
  Debug_PrintInformation(4, "  T: four\n");
  EXPECT_EQ(Today(), "20240306 00:30:00 =  T: four\n");
}

TEST_F(LogTest, PercentSignsAndLongTexts) {
  // The argument text is copied as is, so its percent signs are not read as further conversions.
  Debug_PrintInformation(4, "  T: %s\n", "100% done %d %n");
  std::string big(1000, 'x');
  Debug_PrintInformation(4, "%s", big.c_str());
  std::string text = Today();
  const std::string stamp = "20240306 00:30:00 = [No Cloud]";
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), stamp + "  T: 100% done %d %n\n");
  // The 1000-character message is cut to 767 characters after the stamp, and since its newline is
  // never reached the file ends without one.
  EXPECT_EQ(text.substr(text.find('\n') + 1), stamp + std::string(767, 'x'));
}

TEST_F(LogTest, OutputModes) {
  struct Case {
    uint8_t mode;
    bool console, file;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {7, true, true}};
  for (const Case &c : cases) {
    // Removed before each case so that Today() sees only the line written under that mode.
    std::filesystem::remove(dir_.path() / "WUV80XN.Log.20240306.txt");
    Parameter_DebugPrintInformationFlag = c.mode;
    testing::internal::CaptureStdout();
    Debug_PrintInformation(4, "  M: %d\n", c.mode);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expect = "20240306 00:30:00 = [No Cloud]  M: " + std::to_string(c.mode) + "\n";
    EXPECT_EQ(out, c.console ? expect : "") << int(c.mode);
    EXPECT_EQ(Today(), c.file ? expect : "") << int(c.mode);
  }
}

TEST_F(LogTest, UnopenableDailyFileLosesOnlyTheFileCopy) {
  // A directory in the file's place cannot be opened for appending, as a
  // full card or a read-only directory would refuse it.
  std::filesystem::create_directory(dir_.path() / "WUV80XN.Log.20240306.txt");
  Parameter_DebugPrintInformationFlag = 3;
  testing::internal::CaptureStdout();
  Debug_PrintInformation(4, "  T: x\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "20240306 00:30:00 = [No Cloud]  T: x\n");
  // The logger neither removes nor replaces what blocks the file.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "WUV80XN.Log.20240306.txt"));
}

TEST_F(LogTest, ConcurrentCallersKeepLinesWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        Debug_PrintInformation(4, "  W%d: ", t);
        Debug_PrintInformation(4, "line %d\n", i);
      }
    });
  }
  for (auto &th : threads) th.join();
  const std::string text = Today();
  // Every line is stamped exactly once however the halves interleave.
  EXPECT_EQ(jux::test::CountOf(text, "\n"), 200u);
  EXPECT_EQ(jux::test::CountOf(text, "[No Cloud]"), 200u);
}

TEST_F(LogTest, DeleteLogFileKeepsTodayAndYesterday) {
  // Midnight UTC plus 12 hours minus the 8-hour shift, then shifted back by the zone default,
  // gives noon on the local calendar.
  g_now = 1709596800 + 12 * 3600 - 8 * 3600;  // 2024-03-05 12:00 local calendar
  const char *names[] = {"20240305", "20240304", "20240303", "20230305", "20230304"};
  for (const char *d : names) jux::test::WriteFile(dir_.path() / (std::string("WUV80XN.Log.") + d + ".txt"), "x");
  // With 2, today's and yesterday's files stay and the file two days back, and the file a year
  // before today, are removed.
  Bussines_DeleteLogFile(2);
  auto exists = [&](const char *d) {
    return std::filesystem::exists(dir_.path() / (std::string("WUV80XN.Log.") + d + ".txt"));
  };
  EXPECT_TRUE(exists("20240305"));
  EXPECT_TRUE(exists("20240304"));
  EXPECT_FALSE(exists("20240303"));
  EXPECT_FALSE(exists("20230305"));
  EXPECT_TRUE(exists("20230304"));
  // With 1 only today's file is kept, so yesterday's goes too.
  Bussines_DeleteLogFile(1);
  EXPECT_FALSE(exists("20240304"));
  EXPECT_TRUE(exists("20240305"));
}

}  // namespace
}  // namespace foundation_Log_test
