// The rate limit of log lines a peer can cause at any rate: one line per
// kind and period, the rest counted and reported before the next line of
// that kind, and bounded hex dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxLogLimit.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_LogLimit_test {

inline namespace local {

using jux::logging::HexDump;
using jux::logging::LogLineLimit;
using jux::test::ReadFile;
using jux::test::TempWorkDir;

time_t g_now = 1709656200;  // 2024-03-05 16:30:00 UTC
time_t FixedNow() { return g_now; }

class LogLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    jux::log::SetTimeSource(&FixedNow);
    usTimeZoneDefault = 0;
    Debug_LinkCloudFlag = 0;
    Debug_PrintInformationFlag = 1;
    Parameter_DebugPrintInformationFlag = 2;
    pDeviceParameterDynamicInfo = nullptr;
  }
  void TearDown() override {
    jux::log::SetTimeSource(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
  }
  std::string Log() { return ReadFile(dir_.path() / "WUV80XN.Log.20240305.txt"); }
  // Lines of the log without their stamps.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    const std::string log = Log();
    const std::string stamp = " = [No Cloud]";
    for (size_t at = 0; at < log.size();) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      const size_t text = line.find(stamp);
      out.push_back(text == std::string::npos ? line : line.substr(text + stamp.size()));
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }
  // A line of `kind` when the limiter lets it out.
  void Line(LogLineLimit &limit, unsigned kind, int64_t now) {
    const char *const labels[] = {"bad CRC", "bad length"};
    if (limit.Due(kind, labels[kind], 4, now)) Debug_PrintInformation(4, "  Unit: %s\n", labels[kind]);
  }
  TempWorkDir dir_;
};

TEST_F(LogLimitTest, OneLineOfEachKindASecondAndTheCountOfTheRestBeforeTheNext) {
  LogLineLimit limit("  Unit");
  for (int i = 0; i < 1000; ++i) Line(limit, 0, 100);
  for (int i = 0; i < 3; ++i) Line(limit, 1, 100);  // another kind has its own second
  EXPECT_EQ(limit.HeldBack(0), 999u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"  Unit: bad CRC", "  Unit: bad length"}));
  // The next second: the count, then the line.
  Line(limit, 0, 101);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"  Unit: bad CRC", "  Unit: bad length", "  Unit: 999 more bad CRC",
                                               "  Unit: 2 more bad length", "  Unit: bad CRC"}));
  EXPECT_EQ(limit.HeldBack(0), 0u);
  EXPECT_EQ(limit.HeldBack(1), 0u);
}

TEST_F(LogLimitTest, AClockThatGoesBackStartsANewPeriodAndFlushReportsWhatIsHeld) {
  LogLineLimit limit("  Unit");
  Line(limit, 0, 5000);
  Line(limit, 0, 5000);
  // The device clock set back by a time sync: not a reason for silence.
  Line(limit, 0, 10);
  Line(limit, 0, 10);
  Line(limit, 0, 10);
  limit.Flush();
  limit.Flush();  // nothing left to report
  EXPECT_EQ(Lines(), (std::vector<std::string>{"  Unit: bad CRC", "  Unit: 1 more bad CRC", "  Unit: bad CRC",
                                               "  Unit: 2 more bad CRC"}));
  // Kinds past the table share its last entry rather than write past it.
  EXPECT_TRUE(limit.Due(LogLineLimit::kKinds + 5, "far", 4, 20));
  EXPECT_FALSE(limit.Due(LogLineLimit::kKinds - 1, "far", 4, 20));
}

TEST(LogLimitDump, DumpsStopAfterTheirLimit) {
  std::vector<uint8_t> bytes(768, 0xFF);
  bytes[0] = 0x0a;
  const std::string dump = HexDump(bytes.data(), bytes.size());
  EXPECT_EQ(dump.size(), 64u * 3 + 4);
  EXPECT_EQ(dump.substr(0, 6), "0a ff ");
  EXPECT_EQ(dump.substr(dump.size() - 4), "... ");
  EXPECT_EQ(HexDump(bytes.data(), 2), "0a ff ");
  EXPECT_EQ(HexDump(bytes.data(), 0), "");
  EXPECT_EQ(HexDump(bytes.data(), 3, 3), "0a ff ff ");
}

}  // namespace
}  // namespace foundation_LogLimit_test
