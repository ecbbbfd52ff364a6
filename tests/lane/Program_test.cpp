// Runs the real lane controller in a fresh working directory and checks the
// files and the log it leaves there.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "JuxSettings.h"
#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Program_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
namespace fs = std::filesystem;

TEST(Program, FreshDirectoryGetsFilesAndStartUpLog) {
  TempWorkDir dir;
  const std::string program = std::string(JUX_BINARY_DIR) + "/lane/WUV80XN";
  ASSERT_TRUE(fs::exists(program));
  rig::Process process({program, {"-q", "-p"}, dir.path(), "console.txt", {}, nullptr});
  // Wait for the end of start-up (the printout's last line), at most 20 s.
  std::string log;
  for (int i = 0; i < 400 && log.find("Parameter Display End !!!") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = AllLogs(dir.path());
  }
  // With the factory device id the program idles: it is still running.
  EXPECT_TRUE(process.running());
  process.Stop(SIGTERM, 20000);

  for (const char *f : {"WUV80XN.Parameter.DeviceId", "WUV80XN.Parameter.Static", "WUV80XN.Parameter.Dynamic",
                        "WUV80XN.Parameter.QRCode"})
    EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(fs::status("WUV80XN.Parameter.DeviceId").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(CountOf(log, "  main: WUV80XN_2022080101 is running ... ...\n"), 1u);
  EXPECT_EQ(CountOf(log, "Failure !\n"), 3u);  // the three parameter files were created
  EXPECT_EQ(CountOf(log, "  Parameter_ReadDeviceParameter: Initialize OK !\n"), 1u);
  EXPECT_LT(log.find("  Parameter_InitializeDeviceGlobalParameter: Initialize OK !"),
            log.find("  Parameter_InitializeDeviceVariableParameter: Initialize OK !"));
  EXPECT_NE(log.find("=47042056781515994650\n"), std::string::npos);
  EXPECT_EQ(CountOf(log, Device_Key), 0u);
  // Start-up counted the record tables, creating the kept ones empty.
  for (const char *line : {"White List Used = 0, Free = ", "Pre-Authorization Used = 0, Free = ",
                           "Pre-PrePayment Used = 0, Free = ", "Pass Record Used = 0, Free = ",
                           "Pay By Card Record Used = 0, Free = "})
    EXPECT_EQ(CountOf(log, line), 1u) << line;
  for (const char *f : {"WUV80XN.Database.PassRecord", "WUV80XN.Database.PayByCardRecord",
                        "WUV80XN.Database.PreAuthorization", "WUV80XN.Database.PrePayment"})
    EXPECT_TRUE(fs::exists(f)) << f;
  // "-q": the console received the banner and the same log lines.
  const std::string console = ReadFile("console.txt");
  EXPECT_EQ(console.rfind("\n\n  WUV80XN is running ... ...\n\n", 0), 0u);
  EXPECT_NE(console.find("Parameter Display End !!!"), std::string::npos);
}

}  // namespace
}  // namespace lane_Program_test
