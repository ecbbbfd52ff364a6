#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxSettings.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_Parameter_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;
namespace fs = std::filesystem;

class ParameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 2;
    Debug_PrintInformationFlag = 1;
    ulSystemTimerCount = 1487635200u;
    memset(&tDeviceParameterDeviceIdInfo, 0x5A, sizeof tDeviceParameterDeviceIdInfo);
    memset(&tDeviceParameterStaticInfo, 0x5A, sizeof tDeviceParameterStaticInfo);
  }
  void TearDown() override { Parameter_DebugPrintInformationFlag = 0; }
  static fs::perms Perms(const char *f) { return fs::status(f).permissions() & fs::perms::all; }
  TempWorkDir dir_;
};

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Runs body in a child process, so that a changed user or resource limit
// never reaches the test program. Returns the child's exit status (-1 when it
// did not exit) and what it logged to the console.
struct ChildResult {
  int status = -1;
  std::string console;
};
ChildResult InChild(const std::function<int()> &body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    Parameter_DebugPrintInformationFlag = 1;
    _exit(body());
  }
  close(pipeFds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.console.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

TEST_F(ParameterTest, FirstStartCreatesFilesWithDefaults) {
  Parameter_ReadDeviceParameter();
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, "  Parameter_ReadDeviceParameter: Open File ./WUV80XN.Parameter.DeviceId Failure !\n"), 1u);
  EXPECT_EQ(CountOf(log, "  Parameter_ReadDeviceParameter: Open File ./WUV80XN.Parameter.Static Failure !\n"), 1u);
  EXPECT_EQ(CountOf(log, "  Parameter_SetDeviceIdParameter: OK !\n"), 1u);
  EXPECT_EQ(CountOf(log, "  Parameter_SetDeviceStaticParameter: OK !\n"), 1u);
  EXPECT_EQ(CountOf(log, "  Parameter_ReadDeviceParameter: ParaEthernet_DeviceRestartCameraSet=0xffffffff\n"), 1u);
  EXPECT_EQ(CountOf(log, "  Parameter_ReadDeviceParameter: Initialize OK !\n\n"), 1u);
  EXPECT_EQ(CountOf(log, Device_Key), 0u) << "the key must never be logged";

  ASSERT_EQ(pDeviceParameterDeviceIdInfo, &tDeviceParameterDeviceIdInfo);
  ASSERT_EQ(pDeviceParameterStaticInfo, &tDeviceParameterStaticInfo);
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, Device_IdNumber);
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceDesKey, Device_Key);
  EXPECT_EQ(ReadFile("WUV80XN.Parameter.DeviceId"),
            std::string("[DeviceParameterDeviceId]\nucDeviceDesKey=") + Device_Key +
                "\nucDeviceName=" + Device_IdNumber + "\n");
  EXPECT_EQ(Perms("WUV80XN.Parameter.DeviceId"), kOwnerOnly);

  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  EXPECT_EQ(s.ParaEthernet_FrontServerUseFlag, 0);  // created off, the reader's default is 1
  EXPECT_EQ(s.ParaEthernet_CloudServerUseFlag, 1);
  EXPECT_EQ(s.ParaEthernet_CloudServerPort, 10080);
  EXPECT_STREQ(s.ParaEthernet_CloudServerIP, jux::settings::kCloudServerIP);
  EXPECT_STREQ(s.ParaEthernet_CloudServerName, jux::settings::kCloudServerName);
  EXPECT_STREQ(s.ParaEthernet_DeviceAuxIP, "192.168.1.99");  // not written, reader default
  EXPECT_STREQ(s.ParaEthernet_DeviceIP, "192.168.1.221");
  EXPECT_STREQ(s.ParaSingleGate_RemoteIpAddress, "192.168.1.125");
  EXPECT_EQ(s.ParaEthernet_DeviceRestartCameraSet, 0xFFFFFFFFu);
  EXPECT_EQ(s.ParaEthernet_DeviceRestartCameraFlag, 0u);
  EXPECT_EQ(s.DeviceGatewayUsedFlag, 0);
  EXPECT_EQ(s.DeviceGatewaySwitchTime, 1487635200u);
  EXPECT_EQ(s.ParaCamera_ProgramWorkType, 0);
  EXPECT_EQ(s.ParaSingleGate_TimeRange, 120);
  EXPECT_EQ(s.ParaMeetVehicle_RemoteUdpPort, 19100);
  const uint8_t code[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(s.ParaShangHai_ServiceCode, code, 12), 0);

  // The static file lists its 29 keys in reverse order of writing.
  const std::string st = ReadFile("WUV80XN.Parameter.Static");
  EXPECT_EQ(st.rfind("[DeviceParameterStatic]\nParaMeetVehicle_RemoteUdpPort=19100\nParaMeetVehicle_LocalUdpPort=19100\n", 0), 0u);
  EXPECT_NE(st.find("ParaEthernet_CloudServerUseFlag=1\nParaEthernet_DnsServerAux="), std::string::npos);
  EXPECT_TRUE(st.ends_with("\nParaCamera_ProgramWorkType=0\nParaEthernet_DeviceRestartCameraSet=0xffffffff\n")) << st;
  EXPECT_EQ(CountOf(st, "="), 29u);

  // A second start finds the files and creates nothing.
  jux::test::RemoveLogs(dir_.path());
  Parameter_ReadDeviceParameter();
  EXPECT_EQ(CountOf(AllLogs(dir_.path()), "Failure"), 0u);
}

TEST_F(ParameterTest, StaticValuesAreReadByTheirRules) {
  WriteFile("WUV80XN.Parameter.Static",
            "[DeviceParameterStatic]\n"
            "ParaEthernet_CloudServerPort=70000\n"
            "ParaEthernet_DeviceRestartCameraSet=0x0000001f\n"
            "ParaShangHai_ServiceCode=123\n"
            "ParaEthernet_DeviceIP=192.168.100.2001234\n"
            "ParaCamera_ProgramWorkType=7\n"
            "ParaSingleGate_Flag=257\n"
            "ParaEthernet_CloudServerName=a-very-long-host-name.example.com.cn\n");
  Parameter_ReadDeviceParameter();
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  EXPECT_EQ(s.ParaEthernet_CloudServerPort, 4464);
  EXPECT_EQ(s.ParaEthernet_DeviceRestartCameraSet, 31u);
  const uint8_t code[12] = {1, 2, 3, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0};
  EXPECT_EQ(memcmp(s.ParaShangHai_ServiceCode, code, 12), 0);
  EXPECT_STREQ(s.ParaEthernet_DeviceIP, "192.168.100.200");
  EXPECT_EQ(s.ParaCamera_ProgramWorkType, 0);
  EXPECT_EQ(s.ParaSingleGate_Flag, 1);
  EXPECT_STREQ(s.ParaEthernet_CloudServerName, "a-very-long-host-name.example.c");
  // Missing keys take the reader's defaults (front link on).
  EXPECT_EQ(s.ParaEthernet_FrontServerUseFlag, 1);
  EXPECT_EQ(s.ParaEthernet_DnsPort, 53);

  WriteFile("WUV80XN.Parameter.Static", "[DeviceParameterStatic]\nParaEthernet_DeviceRestartCameraSet=31\n");
  Parameter_ReadDeviceParameter();
  EXPECT_EQ(s.ParaEthernet_DeviceRestartCameraSet, 0u);
}

TEST_F(ParameterTest, DeviceIdWrittenByTheImageService) {
  WriteFile("WUV80XN.Parameter.DeviceId",
            "[DeviceParameterDeviceId]\n\rucDeviceName=12345678901234567890\n\rucDeviceDesKey=Ab3dEf7h\n\r");
  fs::permissions("WUV80XN.Parameter.DeviceId", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  Parameter_ReadDeviceParameter();
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, "12345678901234567890");
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceDesKey, "Ab3dEf7h");
  EXPECT_EQ(Perms("WUV80XN.Parameter.DeviceId"), kOwnerOnly);  // tightened at start-up
  EXPECT_EQ(CountOf(AllLogs(dir_.path()), "Ab3dEf7h"), 0u);
}

TEST_F(ParameterTest, DeviceIdWritesAreOwnerOnlyAndCutAtLineBreaks) {
  ASSERT_EQ(Parameter_WriteDeviceIdKey("ucDeviceName", "11112222333344445555\nucDeviceDesKey=stolen!"), 1);
  EXPECT_EQ(Perms("WUV80XN.Parameter.DeviceId"), kOwnerOnly);
  EXPECT_EQ(ReadFile("WUV80XN.Parameter.DeviceId"), "[DeviceParameterDeviceId]\nucDeviceName=11112222333344445555\n");
  fs::permissions("WUV80XN.Parameter.DeviceId", fs::perms::all);
  ASSERT_EQ(Parameter_WriteDeviceIdKey("ucDeviceDesKey", "k\r"), 1);
  EXPECT_EQ(Perms("WUV80XN.Parameter.DeviceId"), kOwnerOnly);
}

TEST_F(ParameterTest, OldRawDeviceIdFileIsMigratedOnce) {
  struct Case {
    std::string raw;
    const char *name, *key;
  } cases[] = {
      {std::string("98765432109876543210") + std::string(12, '\0') + "Key12345" + std::string(24, '\0'),
       "98765432109876543210", "Key12345"},
      // An unterminated number does not run into the key.
      {std::string(32, '7') + "Zz9Zz9Zz" + std::string(24, '\0'), "7777777777777777777777777777777", "Zz9Zz9Zz"},
      // A short file leaves zeros.
      {"1234", "1234", ""},
  };
  for (const Case &c : cases) {
    fs::remove("WUV80XN.Parameter.DeviceId");
    WriteFile("WUV80XN.Para.DeviceId", c.raw);
    Parameter_ReadDeviceParameter();
    EXPECT_FALSE(fs::exists("WUV80XN.Para.DeviceId"));
    EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, c.name);
    EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceDesKey, c.key);
    EXPECT_EQ(Perms("WUV80XN.Parameter.DeviceId"), kOwnerOnly);
    Parameter_ReadDeviceParameter();  // the second start reads only the INI file
    EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, c.name);
  }
}

TEST_F(ParameterTest, MigrationThatCannotBeWrittenKeepsTheOldFile) {
  fs::create_directory("WUV80XN.Parameter.DeviceId");  // no INI file can be written there
  WriteFile("WUV80XN.Para.DeviceId", std::string("98765432109876543210") + std::string(44, '\0'));
  Parameter_ReadDeviceParameter();
  EXPECT_TRUE(fs::exists("WUV80XN.Para.DeviceId"));
  // The unreadable file yields the defaults and the program runs on.
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, Device_IdNumber);
}

TEST_F(ParameterTest, UnusableFilesRunOnDefaults) {
  fs::create_directory("WUV80XN.Parameter.Static");
  WriteFile("WUV80XN.Parameter.DeviceId", std::string("\x01\x02garbage[[[==\n", 15) + std::string(100000, 'x'));
  Parameter_ReadDeviceParameter();
  EXPECT_STREQ(pDeviceParameterDeviceIdInfo->ucDeviceName, Device_IdNumber);
  EXPECT_EQ(pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort, 10080);
  EXPECT_EQ(pDeviceParameterStaticInfo->ParaEthernet_FrontServerUseFlag, 1);
  EXPECT_STREQ(pDeviceParameterStaticInfo->ParaEthernet_FrontServerIP, "192.168.1.220");
}

// A parameter file that exists but cannot be opened may still hold the
// device's identity and settings: it is never replaced by defaults. The
// program logs the failure and runs on the defaults in memory. Only a missing
// file is created (the case next to it).
TEST_F(ParameterTest, ExistingFileThatCannotBeOpenedIsNeverReplaced) {
  const char *files[] = {"WUV80XN.Parameter.DeviceId", "WUV80XN.Parameter.Static", "WUV80XN.Parameter.Dynamic"};
  const std::string kept[] = {"[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Prov1sio\n",
                              "[DeviceParameterStatic]\nParaEthernet_FrontServerUseFlag=1\nParaEthernet_CloudServerPort=9\n",
                              "[DeviceParameterDynamic]\nParaBusiness_RoadWayType=2\n"};
  for (int unreadable = 0; unreadable < 3; ++unreadable) {
    SCOPED_TRACE(files[unreadable]);
    for (const char *f : files) fs::remove(f);
    fs::remove("WUV80XN.Parameter.QRCode");
    // The others are present and readable; this one is there but closed to
    // the program (mode 0, owned by root: as root the child drops to nobody).
    for (int i = 0; i < 3; ++i) WriteFile(files[i], kept[i]);
    ASSERT_EQ(::chmod(files[unreadable], 0), 0);
    ASSERT_EQ(::chmod(".", 0777), 0);
    const ChildResult r = InChild([] {
      if (geteuid() == 0 && setuid(65534) != 0) return 90;
      Parameter_ReadDeviceParameter();
      const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
      const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
      // Each value: from its file when readable, else the default in memory.
      int bits = 0;
      bits |= strcmp(pDeviceParameterDeviceIdInfo->ucDeviceName, "12345678901234567890") == 0 ? 1 : 0;
      bits |= s.ParaEthernet_CloudServerPort == 9 ? 2 : 0;
      bits |= d.ParaBusiness_RoadWayType == 2 ? 4 : 0;
      return bits;
    });
    ASSERT_NE(r.status, 90) << "cannot drop to an unprivileged user";
    EXPECT_EQ(r.status, 7 & ~(1 << unreadable));
    for (int i = 0; i < 3; ++i) {
      ::chmod(files[i], 0600);
      EXPECT_EQ(ReadFile(files[i]), kept[i]) << files[i];
    }
    EXPECT_NE(r.console.find(std::string("  Parameter_ReadDeviceParameter: Open File ./") + files[unreadable] +
                             " Failure errno=13, kept, running on defaults !\n"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(CountOf(r.console, ": OK !\n"), 0u) << "no defaults written";
  }
  // A missing file is still created with its defaults.
  fs::remove(files[1]);
  const ChildResult r = InChild([] {
    Parameter_ReadDeviceParameter();
    return pDeviceParameterStaticInfo->ParaEthernet_FrontServerUseFlag;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceStaticParameter: OK !\n"), 1u);
  EXPECT_EQ(CountOf(ReadFile(files[1]), "="), 29u);
}

// A first start on a full card: a defaults file that cannot be written whole
// is not written at all (no half file whose missing keys would read as the
// reader's defaults), and the failure is logged instead of "OK !". A file that
// fits is created as before; a later start with room creates the rest.
TEST_F(ParameterTest, DefaultsThatCannotBeWrittenWholeLeaveNoHalfFile) {
  const ChildResult r = InChild([] {
    // Every file may grow to 300 bytes: the device-id file fits, the static
    // and dynamic files do not.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {300, 300};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    Parameter_ReadDeviceParameter();
    return pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort == 10080 ? 0 : 1;
  });
  ASSERT_EQ(r.status, 0) << r.console;
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceIdParameter: OK !\n"), 1u);
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceStaticParameter: OK !\n"), 0u);
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceStaticParameter: Write File ./WUV80XN.Parameter.Static Failure !\n"), 1u);
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceDynamicParameter: OK !\n"), 0u);
  EXPECT_EQ(CountOf(r.console, "  Parameter_SetDeviceDynamicParameter: Write File ./WUV80XN.Parameter.Dynamic Failure !\n"), 1u);
  EXPECT_TRUE(fs::exists("WUV80XN.Parameter.DeviceId"));
  EXPECT_FALSE(fs::exists("WUV80XN.Parameter.Static"));
  EXPECT_FALSE(fs::exists("WUV80XN.Parameter.Dynamic"));
  size_t files = 0;
  for (const auto &e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    ++files;
  }
  // Room again: the next start creates both, the front link off as created.
  Parameter_ReadDeviceParameter();
  EXPECT_EQ(pDeviceParameterStaticInfo->ParaEthernet_FrontServerUseFlag, 0);
  EXPECT_EQ(CountOf(ReadFile("WUV80XN.Parameter.Static"), "="), 29u);
  EXPECT_EQ(CountOf(ReadFile("WUV80XN.Parameter.Dynamic"), "="), 133u);
}

}  // namespace
}  // namespace foundation_Parameter_test
