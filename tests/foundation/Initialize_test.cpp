/*
 * Tests the two startup steps against parameter files in a temporary working directory.
 * Parameter_InitializeDeviceGlobalParameter reads the files, presets the running info and calls
 * the record reset. Parameter_InitializeDeviceVariableParameter then calls the remaining hooks in
 * Startup_Seams in a fixed order. The fixture replaces each hook with a lambda that appends its
 * name to g_calls and keeps its arguments in the g_ globals, so the tests can check the order and
 * the values startup derives. Every test that runs the variable step runs the global step first,
 * and the log text is checked through AllLogs.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxSettings.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_Initialize_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;

std::vector<std::string> g_calls;
// Last arguments given to the link, idle and serial hooks.
uint8_t g_cloud, g_front, g_idle, g_serial;

class InitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 2;
    Debug_PrintInformationFlag = 1;
    Debug_LinkCloudFlag = 0;
    g_calls.clear();
    // Cleared before wiring so that no hook left by an earlier test stays installed.
    Startup_Seams = StartupSeams{};
    // Records the grade seen at reset time, which shows the files were read before the reset.
    Startup_Seams.ResetSubsystemRecords = [] {
      // The files are read by now: the grade comes from the dynamic file.
      g_calls.push_back("reset:" + std::to_string(pDeviceParameterDynamicInfo->ParaLog_InformationGrade));
    };
    Startup_Seams.SetUpDisplayBoard = [] { g_calls.push_back("display"); };
    Startup_Seams.CountRecordTables = [] { g_calls.push_back("tables"); };
    Startup_Seams.StartPeerLane = [] { g_calls.push_back("peer"); };
    Startup_Seams.SetLinkStartStates = [](uint8_t c, uint8_t f) {
      g_calls.push_back("links");
      g_cloud = c;
      g_front = f;
    };
    Startup_Seams.SetLaneIdleState = [](uint8_t s) {
      g_calls.push_back("idle");
      g_idle = s;
    };
    Startup_Seams.SelectSerialParser = [](uint8_t d) {
      g_calls.push_back("serial");
      g_serial = d;
    };
    Startup_Seams.InstallDrivers = [] { g_calls.push_back("drivers"); };
    // Nonzero filler, so the zeros and 0xFFFF values checked later must have been written by the
    // global step rather than found in fresh memory.
    memset(&tDeviceParameterRunningInfo, 0x5A, sizeof tDeviceParameterRunningInfo);
  }
  // Empties the hooks and puts the flags back so later tests do not inherit them.
  void TearDown() override {
    Startup_Seams = StartupSeams{};
    Parameter_DebugPrintInformationFlag = 0;
    Debug_LinkCloudFlag = 0;
  }
  TempWorkDir dir_;
};

TEST_F(InitializeTest, GlobalStepPresetsAndResetsRecords) {
  // The name runs three characters past the twenty the running copy keeps.
  WriteFile("WUV80XN.Parameter.DeviceId",
            "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890EXTRA\nucDeviceDesKey=Key12345\n");
  // Nonzero start values show that the global step overwrites both timers.
  ulSystemTimerCount = 5;
  ulRunningTimerCount = 9;
  Parameter_InitializeDeviceGlobalParameter();
  Parameter_InitializeDeviceGlobalParameter();  // the version text is not appended twice
  EXPECT_EQ(ulSystemTimerCount.load(), 1487635200u);
  EXPECT_EQ(ulRunningTimerCount.load(), 0u);
  EXPECT_STREQ(DeviceHardwareSoftwareVersonNumber, "WUV80XN_2022080101");
  ASSERT_EQ(pDeviceParameterRunningInfo, &tDeviceParameterRunningInfo);
  const auto &r = *pDeviceParameterRunningInfo;
  EXPECT_STREQ(r.ucDeviceNameCopy, "12345678901234567890");  // the 21st byte is 0
  EXPECT_STREQ(r.ucDeviceDesKeyCopy, "Key12345");
  EXPECT_EQ(r.TempVehicleFreeCount, 0xFFFF);
  EXPECT_EQ(r.TotalVehicleFreeCount, 0xFFFF);
  const uint8_t zero[8] = {};
  EXPECT_EQ(memcmp(r.ParameterVersion, zero, 8), 0);
  EXPECT_EQ(memcmp(r.WhiteListVersion, zero, 8), 0);
  EXPECT_EQ(memcmp(r.PreAuthorizationVersion, zero, 8), 0);
  EXPECT_EQ(memcmp(r.PrePaymentVersion, zero, 8), 0);
  EXPECT_EQ(r.ucMeetVehicleState, 1);
  EXPECT_EQ(r.ParaGate_Status, 0);
  EXPECT_EQ(r.ParaCommunication_Status, 0);
  EXPECT_EQ(r.WhiteListRefreshedFlag, 0);
  // The dynamic file was created (which asks for parameters), but the reset
  // that follows clears the request again.
  EXPECT_EQ(r.ParameterRefreshFlag, 0);
  EXPECT_EQ(pDeviceParameterStaticInfo->DeviceGatewaySwitchTime, 1487635200u);
  // No dynamic file was written, so the one the step creates supplies grade 4, once for each of
  // the two runs.
  EXPECT_EQ((std::vector<std::string>{"reset:4", "reset:4"}), g_calls);
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, "  Parameter_InitializeDeviceGlobalParameter: Initialize OK !\n\n"), 2u);
  // The device key must never be written to the log.
  EXPECT_EQ(CountOf(log, "Key12345"), 0u);
}

TEST_F(InitializeTest, GradeOfTheDynamicFileReachesTheLogFilter) {
  WriteFile("WUV80XN.Parameter.Dynamic", "[DeviceParameterDynamic]\nParaLog_InformationGrade=1\n");
  Parameter_InitializeDeviceGlobalParameter();
  ASSERT_EQ(pDeviceParameterDynamicInfo->ParaLog_InformationGrade, 1);
  Debug_LinkCloudFlag = 1;
  // With the grade set to 1 by the file, a grade-4 message is filtered out and a grade-1 message
  // is kept.
  Debug_PrintInformation(4, "  Grade: dropped\n");
  Debug_PrintInformation(1, "  Grade: kept\n");
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, "  Grade: dropped"), 0u);
  EXPECT_EQ(CountOf(log, "  Grade: kept"), 1u);
  // Puts the filter back to 4, the grade a created dynamic file gives, so later tests log
  // normally.
  jux::log::SetInformationGrade(4);
}

// A power cut in the middle of a rewrite leaves its side file; the start
// removes those of processes that are gone and keeps the image service's
// rewrite in progress (a running process's).
TEST_F(InitializeTest, GlobalStepRemovesSideFilesOfInterruptedRewrites) {
  // A child that exits at once and is reaped yields a process ID known to belong to no running
  // process.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string left = "WUV80XN.Parameter.DeviceId." + std::to_string(gone) + ".0.tmp";
  // The test's parent is still running, so a side file named with its ID must survive the cleanup.
  const std::string inProgress = "image.conf." + std::to_string(getppid()) + ".4.tmp";
  WriteFile(left, "[DeviceParameterDeviceId]\nucDeviceDesKey=Key12345\n");
  WriteFile(inProgress, "7E=1\n");
  Parameter_InitializeDeviceGlobalParameter();
  EXPECT_FALSE(jux::test::Exists(left));
  EXPECT_TRUE(jux::test::Exists(inProgress));
  EXPECT_EQ(CountOf(AllLogs(dir_.path()), "Removed " + left + ", left by an interrupted rewrite"), 1u);
}

TEST_F(InitializeTest, VariableStepOrderAndStartStates) {
  Parameter_InitializeDeviceGlobalParameter();
  g_calls.clear();
  // The variable step copies this timer value into ulSendDisplayDateTime.
  ulSystemTimerCount = 1700000000u;
  Parameter_InitializeDeviceVariableParameter();
  EXPECT_EQ(ulSendDisplayDateTime, 1700000000u);
  EXPECT_EQ((std::vector<std::string>{"display", "tables", "peer", "links", "idle", "serial", "drivers"}), g_calls);
  EXPECT_EQ(g_cloud, 16);  // created files: cloud on with DNS
  EXPECT_EQ(g_front, 0);   // created files: front link off
  EXPECT_EQ(g_idle, 0x20);
  EXPECT_EQ(g_serial, 0);
  const std::string log = AllLogs(dir_.path());
  EXPECT_LT(log.find("  Parameter_InitializeDeviceVariableParameter: Begin\n"),
            log.find("  Parameter_InitializeDeviceVariableParameter: Initialize OK !\n\n"));
}

TEST_F(InitializeTest, LinkStartStatesAndIdleStatus) {
  Parameter_InitializeDeviceGlobalParameter();
  struct Case {
    // Each case gives the Ethernet presence flag, the three use flags, and the expected states for
    // link 1 (cloud) and link 2 (front). With Ethernet absent (0), both links are 0. A used cloud
    // link gets 16 with DNS and 32 without. A used front link gets 32. Ethernet flag 2 still
    // counts as present: the cloud link gets 32.
    uint8_t ethernet, cloudUse, dns, frontUse, cloud, front;
  } cases[] = {
      {1, 1, 1, 0, 16, 0}, {1, 1, 0, 1, 32, 32}, {1, 0, 1, 1, 0, 32}, {0, 1, 1, 1, 0, 0}, {2, 1, 0, 0, 32, 0},
  };
  for (const Case &c : cases) {
    tDeviceParameterDynamicInfo.ExistFlag_Ethernet = c.ethernet;
    tDeviceParameterStaticInfo.ParaEthernet_CloudServerUseFlag = c.cloudUse;
    tDeviceParameterStaticInfo.ParaEthernet_DnsUseFlag = c.dns;
    tDeviceParameterStaticInfo.ParaEthernet_FrontServerUseFlag = c.frontUse;
    EXPECT_EQ(Parameter_LinkStartState(1), c.cloud);
    EXPECT_EQ(Parameter_LinkStartState(2), c.front);
  }
  // Road way type 2 turns the idle state from 0x20 into 0x90. The RS-485 flag 49 reaches the
  // serial hook unchanged.
  tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType = 2;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = 49;
  Parameter_InitializeDeviceVariableParameter();
  EXPECT_EQ(g_idle, 0x90);
  EXPECT_EQ(g_serial, 49);
}

TEST_F(InitializeTest, SeamsNotWiredAreSkipped) {
  // With every hook empty, both steps must still finish and log their success line.
  Startup_Seams = StartupSeams{};
  Parameter_InitializeDeviceGlobalParameter();
  Parameter_InitializeDeviceVariableParameter();
  EXPECT_NE(AllLogs(dir_.path()).find("Parameter_InitializeDeviceVariableParameter: Initialize OK"), std::string::npos);
}

TEST_F(InitializeTest, PrintoutIsStampedAndHidesTheKey) {
  Parameter_InitializeDeviceGlobalParameter();
  // The printout shows this byte as 0xab, followed by the five zero bytes.
  tDeviceParameterStaticInfo.ParaEthernet_DeviceMac[0] = 0xAB;
  // Count 2 limits the printed content to "AB", although three characters are stored.
  tDeviceParameterDynamicInfo.ParaBusiness_AutoPassVehicle[2] = {0, 1, 2, {'A', 'B', 'C'}};
  // Clears the startup logs so that only the printout's lines are counted.
  jux::test::RemoveLogs(dir_.path());
  Parameter_PrintInformation();
  const std::string log = AllLogs(dir_.path());
  size_t lines = CountOf(log, "\n");
  // Every line is stamped once, except the second line break of the opening "\n\n".
  EXPECT_EQ(CountOf(log, "[No Cloud]"), lines - 1);
  EXPECT_EQ(log.find("= [No Cloud]\n\n"), 18u);  // "YYYYMMDD hh:mm:ss " comes first
  EXPECT_NE(log.find("  2017-02-21 00:00:00: Parameter_Printinformation : Device Parameter is:\n"), std::string::npos);
  EXPECT_NE(log.find("        pDeviceParameterStaticInfo->ParaEthernet_DeviceMac=0xab 0x00 0x00 0x00 0x00 0x00 \n"),
            std::string::npos);
  EXPECT_NE(log.find(std::string("        pDeviceParameterDeviceIdInfo->ucDeviceName=") + Device_IdNumber + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("        pDeviceParameterDynamicInfo->ExistFlag_Ethernet=0x01\n"), std::string::npos);
  EXPECT_NE(log.find("        pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort=10080\n"), std::string::npos);
  EXPECT_NE(log.find("        pDeviceParameterDynamicInfo->ParaBusiness_VoicePlayTimeEnd=0x05a0\n"), std::string::npos);
  EXPECT_NE(log.find("          No: 01,   Flag: 0xff, \n"), std::string::npos);
  EXPECT_NE(log.find("          No: 02,   Flag: 0x00,   Start: 01,   Count: 02,   Content: AB\n"), std::string::npos);
  EXPECT_NE(log.find("        pDeviceParameterRunningInfo->ParaCommunication_Status=0x0000\n"), std::string::npos);
  EXPECT_NE(log.find("        Parameter Display End !!!\n"), std::string::npos);
  // Neither the key value nor its field name may appear in the printout.
  EXPECT_EQ(CountOf(log, Device_Key), 0u);
  EXPECT_EQ(CountOf(log, "ucDeviceDesKey"), 0u);
}

}  // namespace
}  // namespace foundation_Initialize_test
