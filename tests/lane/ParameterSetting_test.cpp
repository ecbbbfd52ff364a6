// The server's parameter-setting list against the real parameter files in a
// temporary working directory: each code's block field, file key and value,
// the follow-ups (display board frames, image service hand-off, seams), and
// the walk's edges (empty values, values past the list's end, unknown codes).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxGox40.h"
#include "JuxDevices.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxSettings.h"
#include "JuxSynchronizationSignal.h"
#include "JuxFileIo.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_ParameterSetting_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::FileMode;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> g_boardCommands;
uint8_t RecordBoard(uint8_t, const unsigned char *data, uint16_t length) {
  if (length > 5) g_boardCommands.push_back(data[5]);
  return 0;
}

std::vector<std::string> g_seamCalls;

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// One item: code, n, value and a version whose bytes are never zero, so a
// code that read past its value would show them.
Bytes Item(uint8_t code, const Bytes &value) {
  Bytes item{code, static_cast<uint8_t>(value.size())};
  item.insert(item.end(), value.begin(), value.end());
  for (int i = 0; i < 8; ++i) item.push_back(static_cast<uint8_t>(0xA0 + i));
  return item;
}

Bytes List(std::initializer_list<Bytes> items) {
  Bytes list;
  for (const Bytes &i : items) list.insert(list.end(), i.begin(), i.end());
  return list;
}

std::string Key(const char *file, const char *section, const char *key) {
  char value[256] = "";
  if (BF_IniReadProfileString(section, key, value, sizeof value, nullptr, file) != 1) return "<missing>";
  return value;
}
std::string Dyn(const char *key) { return Key(Parameter_DeviceParameterDynamicFileName, "DeviceParameterDynamic", key); }
std::string Sta(const char *key) { return Key(Parameter_DeviceParameterStaticFileName, "DeviceParameterStatic", key); }
std::string Dev(const char *key) {
  return Key(Parameter_DeviceParameterDeviceIdFileName, "DeviceParameterDeviceId", key);
}
std::string Rule(const char *key) {
  return Key(Parameter_DeviceParameterDynamicFileName, "ParaBusiness_AutoPassVehicle", key);
}

class ParameterSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 2;
    Debug_PrintInformationFlag = 1;
    jux::log::SetInformationGrade(4);
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    Parameter_ReadDeviceParameter();
    GroundSense_InitializeRecords();
    GOX40_SetSendFunction(RecordBoard);
    g_boardCommands.clear();
    g_seamCalls.clear();
    Devices_SetTrace([](const char *event, uint8_t value) {
      g_seamCalls.push_back(std::string(event) == "RS232" ? "RS232 " + std::to_string(value) : event);
    });
  }
  void TearDown() override {
    GOX40_SetSendFunction(nullptr);
    Devices_SetTrace(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
  }
  static void Apply(const Bytes &list) {
    EXPECT_EQ(Parameter_Setting(list.data(), static_cast<uint16_t>(list.size())), 0);
  }
  tDeviceParameterDynamicInfoType &D() { return *pDeviceParameterDynamicInfo; }
  tDeviceParameterStaticInfoType &S() { return *pDeviceParameterStaticInfo; }
  std::string Logs() { return AllLogs(dir_.path()); }
  void RemoveLogs() { jux::test::RemoveLogs(dir_.path()); }

  TempWorkDir dir_;
};

// One row: an item, the keys it must leave in the dynamic file, and what
// the block must hold afterwards.
struct DynamicRow {
  const char *name;
  uint8_t code;
  Bytes value;
  std::vector<std::pair<const char *, std::string>> keys;
  std::function<bool(const tDeviceParameterDynamicInfoType &)> block;
};

TEST_F(ParameterSettingTest, DynamicCodesSetTheirFieldAndKey) {
  const std::string longIp(40, '9');
  const std::vector<DynamicRow> rows = {
      {"byte", 17, {2}, {{"ParaBusiness_RoadWayType", "2"}}, [](auto &d) { return d.ParaBusiness_RoadWayType == 2; }},
      {"byte, empty value", 44, {}, {{"ParaCommunication_HeartBeatTimeOut", "0"}},
       [](auto &d) { return d.ParaCommunication_HeartBeatTimeOut == 0; }},
      {"byte stored as it comes", 26, {200}, {{"ParaBusiness_TempVehicleInMode", "200"}},
       [](auto &d) { return d.ParaBusiness_TempVehicleInMode == 200; }},
      {"window", 30, {8, 30, 18, 0},
       {{"ParaBusiness_VoicePlayTimeStart", "510"}, {"ParaBusiness_VoicePlayTimeEnd", "1080"}},
       [](auto &d) { return d.ParaBusiness_VoicePlayTimeStart == 510 && d.ParaBusiness_VoicePlayTimeEnd == 1080; }},
      {"window, value shorter than four bytes", 87, {7, 5},
       {{"NetException_AutoPassTimeStart", "425"}, {"NetException_AutoPassTimeEnd", "0"}},
       [](auto &d) { return d.NetException_AutoPassTimeStart == 425 && d.NetException_AutoPassTimeEnd == 0; }},
      {"mask", 16, Text("1010101"), {{"ParaBusiness_TempVehicleInDate", "1010101"}},
       [](auto &d) { return memcmp(d.ParaBusiness_TempVehicleInDate, "1010101\0", 8) == 0; }},
      {"mask from a longer value keeps seven", 61, Text("0111110XYZ"), {{"ParaBusiness_RealNameVehicleInDate", "0111110"}},
       [](auto &d) { return memcmp(d.ParaBusiness_RealNameVehicleInDate, "0111110\0", 8) == 0; }},
      {"text", 93, Text("PARK-7"), {{"ETC_ParkId", "PARK-7"}},
       [](auto &d) { return std::string(d.ETC_ParkId) == "PARK-7"; }},
      {"text cut to its width less one", 91, Text(longIp), {{"ETC_IP", std::string(31, '9')}},
       [](auto &d) { return std::string(d.ETC_IP) == std::string(31, '9'); }},
      {"text, empty value", 96, {}, {{"ETC_MerchantId", ""}}, [](auto &d) { return d.ETC_MerchantId[0] == 0; }},
      {"u16", 92, {0x39, 0x30}, {{"ETC_Port", "12345"}}, [](auto &d) { return d.ETC_Port == 12345; }},
      {"u16, one byte", 92, {0x50}, {{"ETC_Port", "80"}}, [](auto &d) { return d.ETC_Port == 80; }},
      {"log grade", 142, {2}, {{"ParaLog_InformationGrade", "2"}},
       [](auto &d) { return d.ParaLog_InformationGrade == 2; }},
      {"virtual device, long name", 79, Text("GATE-NORTH-01"), {{"VirtualDeviceName", "GATE-NORTH-01"}},
       [](auto &d) { return d.VirtualDeviceFlag == 1 && std::string(d.VirtualDeviceName) == "GATE-NORTH-01"; }},
      {"virtual device, short name", 79, Text("GATE-1"), {{"VirtualDeviceName", "GATE-1"}},
       [](auto &d) { return d.VirtualDeviceFlag == 0; }},
      {"backlight window", 144, {19, 0, 6, 30},
       {{"ParaBusiness_BackLightTimeStart", "1140"}, {"ParaBusiness_BackLightTimeEnd", "390"}},
       [](auto &d) { return d.ParaBusiness_BackLightTimeStart == 1140 && d.ParaBusiness_BackLightTimeEnd == 390; }},
  };
  for (const DynamicRow &row : rows) {
    SCOPED_TRACE(row.name);
    Apply(Item(row.code, row.value));
    for (const auto &[key, text] : row.keys) EXPECT_EQ(Dyn(key), text) << key;
    EXPECT_TRUE(row.block(D()));
  }
  jux::log::SetInformationGrade(4);
}

TEST_F(ParameterSettingTest, FollowUpsRunAfterTheirCodes) {
  Apply(List({Item(20, Text("WELCOME")), Item(25, {1}), Item(45, {1}), Item(46, {2}), Item(75, {80})}));
  EXPECT_EQ(std::string(D().ParaLedDisplay_Advertisement), "WELCOME");
  EXPECT_EQ(D().ParaGOX40_VoiceVolume, 80);
  // Advertisement, free counts (0x04 then 0xA4), voice mode, display mode,
  // volume; then the ETC driver once, after the whole list.
  const std::vector<uint8_t> expected{0x02, 0x04, 0xA4, 0x06, 0x05, 0x09};
  EXPECT_EQ(g_boardCommands, expected);
  EXPECT_EQ(g_seamCalls, std::vector<std::string>{"ETC_Init"});
}

TEST_F(ParameterSettingTest, ImageSettingsAndIdentityGoToTheImageServiceFile) {
  Apply(List({Item(65, Text("3")), Item(68, Text("T-42")), Item(126, Text("12345678901234567890")),
              Item(127, Text("KEY0KEY1"))}));
  const std::string conf = ReadFile("image.conf");
  EXPECT_NE(conf.find("7E=12345678901234567890\n7F=KEY0KEY1\n41=3\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("44=T-42\n"), std::string::npos);
  EXPECT_EQ(FileMode("image.conf") & 0777, 0600u);
  EXPECT_EQ(FileMode(Parameter_DeviceParameterDeviceIdFileName) & 0777, 0600u);
  EXPECT_EQ(Dev("ucDeviceName"), "12345678901234567890");
  EXPECT_EQ(Dev("ucDeviceDesKey"), "KEY0KEY1");
  EXPECT_EQ(std::string(tDeviceParameterRunningInfo.ucDeviceDesKeyCopy), "KEY0KEY1");
  // The protocol keeps the identity it started with until the next start.
  EXPECT_EQ(std::string(tDeviceParameterDeviceIdInfo.ucDeviceDesKey), Device_Key);
  EXPECT_EQ(Dyn("ParaCamera_PictureStoreType"), "3");
  // The key is never logged: 126 and 127 log code and length only.
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Set Command=0x7f, Length=0x08\n"), std::string::npos);
  EXPECT_EQ(logs.find("Set Command=0x7f, Length=0x08, Value"), std::string::npos);
  EXPECT_EQ(logs.find("KEY0KEY1"), std::string::npos);
  EXPECT_NE(logs.find("Set Command=0x41, Length=0x01, Value=0x33\n"), std::string::npos);
}

TEST_F(ParameterSettingTest, IdentityValuesAreCutAtLineEndsAndShortOnesReadZeros) {
  // A key of 4 bytes: the 20 bytes behind it (version, next item) are not
  // taken into the key.
  Apply(List({Item(127, Text("AB\r\nX=1")), Item(126, Text("7777")), Item(17, {1})}));
  EXPECT_EQ(Dev("ucDeviceDesKey"), "AB");
  EXPECT_EQ(Dev("ucDeviceName"), "7777");
  EXPECT_EQ(std::string(tDeviceParameterRunningInfo.ucDeviceNameCopy), "7777");
  const std::string conf = ReadFile("image.conf");
  EXPECT_NE(conf.find("7E=7777\n7F=AB\n41="), std::string::npos) << conf;
  EXPECT_EQ(conf.find("X=1"), std::string::npos);
  EXPECT_EQ(FileMode(Parameter_DeviceParameterDeviceIdFileName) & 0777, 0600u);
}

TEST_F(ParameterSettingTest, TextValuesAreCutAtLineEndsInTheFile) {
  Apply(Item(95, Text("Lot A\n[DeviceParameterStatic]")));
  EXPECT_EQ(Dyn("ETC_ParkName"), "Lot A");
  EXPECT_EQ(ReadFile(Parameter_DeviceParameterDynamicFileName).find("[DeviceParameterStatic]"), std::string::npos);
}

TEST_F(ParameterSettingTest, NetworkCodesWriteTheFileAndMarkRestartBitsOnly) {
  strcpy(S().ParaEthernet_DeviceIP, "192.168.1.221");
  S().ParaEthernet_DeviceRestartCameraFlag = 0;
  // Another address: bit 1 set, the block keeps its address until the next start.
  Apply(Item(1, Text("10.0.0.5")));
  EXPECT_EQ(Sta("ParaEthernet_DeviceIP"), "10.0.0.5");
  EXPECT_STREQ(S().ParaEthernet_DeviceIP, "192.168.1.221");
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, 1u);
  // The address in use: the bit is cleared again.
  Apply(Item(1, Text("192.168.1.221")));
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, 0u);

  // Mask and gateway: bits 2 and 4; an address is at most 15 characters.
  Apply(List({Item(2, Text("255.255.0.0")), Item(3, Text("10.0.0.1234567890"))}));
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, 2u | 4u);
  EXPECT_EQ(Sta("ParaEthernet_DeviceGateway"), "10.0.0.12345678");

  // DNS with an empty value: flag 0 and the current address, bit cleared.
  strcpy(S().ParaEthernet_DnsServerIP, "192.168.1.1");
  S().ParaEthernet_DeviceRestartCameraFlag = 16;
  Apply(Item(4, {}));
  EXPECT_EQ(Sta("ParaEthernet_DnsUseFlag"), "0");
  EXPECT_EQ(Sta("ParaEthernet_DnsServerIP"), "192.168.1.1");
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, 0u);
  Apply(Item(4, Text("8.8.8.8")));
  EXPECT_EQ(Sta("ParaEthernet_DnsUseFlag"), "1");
  EXPECT_EQ(Sta("ParaEthernet_DnsServerIP"), "8.8.8.8");
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, 16u);

  // Auxiliary gateway: the flag takes effect in the block, bit 8.
  Apply(Item(9, Text("10.0.0.254")));
  EXPECT_EQ(S().ParaEthernet_DeviceGateFlag, 1);
  EXPECT_EQ(Sta("ParaEthernet_DeviceGateAux"), "10.0.0.254");
  EXPECT_EQ(Sta("ParaEthernet_DeviceGateFlag"), "1");
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag & 8u, 8u);
  Apply(Item(10, {}));
  EXPECT_EQ(Sta("ParaEthernet_DnsServerAux"), std::string(S().ParaEthernet_DnsServerAux));
  EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag & 32u, 0u);
}

TEST_F(ParameterSettingTest, ServerAndPeerCodesWriteTheStaticFile) {
  strcpy(S().ParaEthernet_CloudServerName, "cloud.example");
  const uint16_t portBefore = S().ParaEthernet_CloudServerPort;
  Apply(List({Item(5, Text("parking.example.com")), Item(6, {0x70, 0x17}), Item(7, Text("10.1.1.9")),
              Item(8, {0x71, 0x17}), Item(54, Text("10.1.1.8")), Item(63, Text("10.1.1.7")), Item(76, {0x2C, 0x01}),
              Item(80, Text("12")), Item(81, Text("1234x")), Item(82, Text("7")),
              Item(83, Text("310000000123456"))}));
  EXPECT_EQ(Sta("ParaEthernet_CloudServerUseFlag"), "1");
  EXPECT_EQ(Sta("ParaEthernet_CloudServerIP"), "parking.example.com");
  EXPECT_EQ(Sta("ParaEthernet_CloudServerName"), "parking.example.com");
  EXPECT_EQ(Sta("ParaEthernet_CloudServerPort"), "6000");
  EXPECT_EQ(S().ParaEthernet_CloudServerPort, portBefore);  // file only
  EXPECT_EQ(Sta("ParaEthernet_FrontServerUseFlag"), "1");
  EXPECT_EQ(Sta("ParaEthernet_FrontServerIP"), "10.1.1.9");
  EXPECT_EQ(Sta("ParaEthernet_FrontServerPort"), "6001");
  EXPECT_EQ(Sta("ParaEthernet_DeviceAuxIP"), "10.1.1.8");
  EXPECT_EQ(Sta("ParaSingleGate_Flag"), "1");
  EXPECT_EQ(Sta("ParaSingleGate_RemoteIpAddress"), "10.1.1.7");
  EXPECT_EQ(Sta("ParaSingleGate_TimeRange"), "300");
  EXPECT_EQ(S().ParaSingleGate_TimeRange, 300);  // block and file
  EXPECT_EQ(Sta("ParaShangHai_IndustryCode"), "12");
  EXPECT_EQ(Sta("ParaShangHai_UserCode"), "1234");
  EXPECT_EQ(Sta("ParaShangHai_DeviceID"), "7");
  EXPECT_EQ(Sta("ParaShangHai_ServiceCode"), "310000000123");

  // Empty cloud value: flag 0 and the current address and name.
  Apply(Item(5, {}));
  EXPECT_EQ(Sta("ParaEthernet_CloudServerUseFlag"), "0");
  EXPECT_EQ(Sta("ParaEthernet_CloudServerIP"), std::string(S().ParaEthernet_CloudServerIP));
  EXPECT_EQ(Sta("ParaEthernet_CloudServerName"), "cloud.example");
  Apply(Item(63, {}));
  EXPECT_EQ(Sta("ParaSingleGate_Flag"), "0");
}

// A piece that moves the cloud server (host and port), turns the entrance
// into an exit with its modes and changes the device id and key, cut by a
// power cut before each file replacement in turn: every file is all old or
// all new (a cloud host with the old port, or an address that disagrees
// with its name, leaves a lane no server can reach), and the last run
// applies the whole piece.
TEST_F(ParameterSettingTest, APowerCutInsideAPieceLeavesEveryFileAllOldOrAllNew) {
  const std::string oldStatic =
      "[DeviceParameterStatic]\nParaEthernet_CloudServerUseFlag=1\nParaEthernet_CloudServerIP=10.0.0.1\n"
      "ParaEthernet_CloudServerName=10.0.0.1\nParaEthernet_CloudServerPort=10080\n";
  const std::string oldDynamic =
      "[DeviceParameterDynamic]\nParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=3\n"
      "ParaBusiness_TempVehicleOutMode=3\n";
  const std::string oldDeviceId = "[DeviceParameterDeviceId]\nucDeviceName=11111111111111111111\nucDeviceDesKey=OldKey00\n";
  const Bytes piece = List({Item(5, Text("parking.example.com")), Item(6, {0x28, 0x23}), Item(17, {2}),
                            Item(26, {1}), Item(27, {2}), Item(126, Text("22222222222222222222")),
                            Item(127, Text("NewKey00"))});
  using Values = std::vector<std::string>;
  struct File {
    const char *name;
    std::function<Values()> read;
    Values old, fresh;
  };
  const std::vector<File> files = {
      {"static",
       [] {
         return Values{Sta("ParaEthernet_CloudServerIP"), Sta("ParaEthernet_CloudServerName"),
                       Sta("ParaEthernet_CloudServerPort")};
       },
       {"10.0.0.1", "10.0.0.1", "10080"},
       {"parking.example.com", "parking.example.com", "9000"}},
      {"dynamic",
       [] {
         return Values{Dyn("ParaBusiness_RoadWayType"), Dyn("ParaBusiness_TempVehicleInMode"),
                       Dyn("ParaBusiness_TempVehicleOutMode")};
       },
       {"1", "3", "3"},
       {"2", "1", "2"}},
      {"device id", [] { return Values{Dev("ucDeviceName"), Dev("ucDeviceDesKey")}; },
       {"11111111111111111111", "OldKey00"},
       {"22222222222222222222", "NewKey00"}},
      {"image.conf",
       [] {
         const std::string conf = jux::test::Exists("image.conf") ? ReadFile("image.conf") : "";
         return Values{conf.find("7E=11111111111111111111\n7F=OldKey00\n") == 0 ? "old"
                       : conf.find("7E=22222222222222222222\n7F=NewKey00\n") == 0 ? "new"
                                                                                     : conf};
       },
       {"old"},
       {"new"}},
  };
  strcpy(tDeviceParameterRunningInfo.ucDeviceNameCopy, "11111111111111111111");
  strcpy(tDeviceParameterRunningInfo.ucDeviceDesKeyCopy, "OldKey00");
  int status = jux::test::kCut;
  for (int k = 1; status == jux::test::kCut && k < 32; ++k) {
    SCOPED_TRACE("cut before replacement " + std::to_string(k));
    jux::test::WriteFile(Parameter_DeviceParameterStaticFileName, oldStatic);
    jux::test::WriteFile(Parameter_DeviceParameterDynamicFileName, oldDynamic);
    jux::test::WriteFile(Parameter_DeviceParameterDeviceIdFileName, oldDeviceId);
    jux::test::WriteFile("image.conf", "7E=11111111111111111111\n7F=OldKey00\n");
    status = jux::test::RunInChild([&piece, k] {
      jux::test::CutAtReplacement(k);
      return Parameter_Setting(piece.data(), static_cast<uint16_t>(piece.size()));
    });
    ASSERT_TRUE(status == jux::test::kCut || status == 0) << status;
    for (const File &f : files) {
      const Values now = f.read();
      EXPECT_TRUE(now == f.old || now == f.fresh) << f.name << ": " << ::testing::PrintToString(now);
      if (status == 0) {
        EXPECT_EQ(now, f.fresh) << f.name;
      }
    }
  }
  EXPECT_EQ(status, 0) << "the piece never finished";
}

// A piece that touches every file, with the card refusing one file in turn
// (a directory stands where it belongs): the files before it are written,
// it and the files after it keep their old text, and the block fields of
// those files keep their old values; the board, the RS232 device and the
// loop records follow only a written dynamic file. The result tells the
// server link not to take the piece's version.
TEST_F(ParameterSettingTest, AFileTheCardRefusesEndsThePieceAndItsValuesAreNotLive) {
  const Bytes piece = List({Item(126, Text("22222222222222222222")), Item(9, Text("10.9.9.9")),
                            Item(76, {0x2C, 0x01}), Item(17, {2}), Item(75, {80}), Item(33, {'1'}), Item(34, {1}),
                            Item(74, Text("QR-NEW-0123456789")), Item(65, Text("3"))});
  struct Row {
    const char *refused;  // nullptr: none
    int stored;           // files written: device id, static, dynamic, QR, image.conf
  };
  const std::vector<Row> rows = {{Parameter_DeviceParameterDeviceIdFileName, 0},
                                 {Parameter_DeviceParameterStaticFileName, 1},
                                 {Parameter_DeviceParameterDynamicFileName, 2},
                                 {Parameter_DeviceParameterQrCodeFileName, 3},
                                 {File_ImageConfigFileName, 4},
                                 {nullptr, 5}};
  const char *files[] = {Parameter_DeviceParameterDeviceIdFileName, Parameter_DeviceParameterStaticFileName,
                         Parameter_DeviceParameterDynamicFileName, Parameter_DeviceParameterQrCodeFileName,
                         File_ImageConfigFileName};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.refused != nullptr ? row.refused : "none refused");
    // A fresh device: default files, the old identity handed over.
    for (const char *f : files) std::filesystem::remove_all(f);
    Parameter_ReadDeviceParameter();
    const std::string oldQr = ReadFile(Parameter_DeviceParameterQrCodeFileName);
    strcpy(tDeviceParameterRunningInfo.ucDeviceNameCopy, "11111111111111111111");
    jux::test::WriteFile(File_ImageConfigFileName, "7E=11111111111111111111\n");
    if (row.refused != nullptr) {
      std::filesystem::remove(row.refused);
      std::filesystem::create_directory(row.refused);
    }
    GroundSenseOne.ulPresentTicks = 7;
    g_boardCommands.clear();
    g_seamCalls.clear();
    RemoveLogs();

    EXPECT_EQ(Parameter_Setting(piece.data(), static_cast<uint16_t>(piece.size())), row.stored == 5 ? 0 : 255);
    const auto written = [&](int file) { return row.stored > file; };
    const auto readable = [&](int file) { return row.refused == nullptr || files[file] != std::string(row.refused); };
    // Device id: the file and the running block's copy handed to the image service.
    if (readable(0)) {
      EXPECT_EQ(Dev("ucDeviceName"), written(0) ? std::string("22222222222222222222") : std::string(Device_IdNumber));
    }
    EXPECT_EQ(std::string(tDeviceParameterRunningInfo.ucDeviceNameCopy),
              written(0) ? "22222222222222222222" : "11111111111111111111");
    // Static: the file and the block's marks (gateway flag, restart bit 8, time range).
    if (readable(1)) {
      EXPECT_EQ(Sta("ParaSingleGate_TimeRange"), written(1) ? "300" : "120");
    }
    EXPECT_EQ(S().ParaSingleGate_TimeRange, written(1) ? 300 : 120);
    EXPECT_EQ(S().ParaEthernet_DeviceGateFlag, written(1) ? 1 : 0);
    EXPECT_EQ(S().ParaEthernet_DeviceRestartCameraFlag, written(1) ? 8u : 0u);
    // Dynamic: the file, the block and what follows from it.
    if (readable(2)) {
      EXPECT_EQ(Dyn("ParaBusiness_RoadWayType"), written(2) ? "2" : "1");
    }
    EXPECT_EQ(D().ParaBusiness_RoadWayType, written(2) ? 2 : 1);
    EXPECT_EQ(D().ParaGOX40_VoiceVolume, written(2) ? 80 : 50);
    EXPECT_EQ(D().ExistFlag_ReserveRS485, written(2) ? '1' : 0);
    EXPECT_EQ(D().ExistFlag_GroundSenseOne, written(2) ? 1 : 0);
    EXPECT_EQ(D().ParaQRCode_UseFlag, written(2) ? 2 : 0);
    EXPECT_EQ(g_boardCommands, written(2) ? std::vector<uint8_t>({0x09}) : std::vector<uint8_t>());
    const std::vector<std::string> devices = written(2) ? std::vector<std::string>({"RS232 49", "Reader_Init", "ETC_Init"})
                                                        : std::vector<std::string>({"ETC_Init"});
    EXPECT_EQ(g_seamCalls, devices);
    EXPECT_EQ(GroundSenseOne.ulPresentTicks.load(), written(2) ? 0u : 7u);
    // QR text: the file and the block.
    if (readable(3)) {
      EXPECT_EQ(ReadFile(Parameter_DeviceParameterQrCodeFileName), written(3) ? "QR-NEW-0123456789" : oldQr);
    }
    EXPECT_EQ(std::string(D().ParaQRCode_Text), written(3) ? "QR-NEW-0123456789" : oldQr);
    // The image service's file.
    if (readable(4)) {
      const std::string conf = ReadFile(File_ImageConfigFileName);
      EXPECT_EQ(conf.find("7E=22222222222222222222\n") == 0 && conf.find("41=3\n") != std::string::npos, written(4))
          << conf;
    }
    if (row.refused != nullptr) {
      EXPECT_NE(Logs().find("Parameter_Setting: List not stored: " + std::string(row.refused)), std::string::npos)
          << Logs();
    }
  }
  for (const char *f : files) std::filesystem::remove_all(f);
}

TEST_F(ParameterSettingTest, RemoteControlAndReservedSerialDevice) {
  Apply(Item(19, {1, 0, 1, 2, 0, 0, 0, 1, 9, 0x11, 0x22, 0x33}));
  EXPECT_EQ(D().ExistFlag_RemoteControlSend, 1);
  EXPECT_EQ(memcmp(D().ParaRemoteControlSend_Address, "10211102", 8), 0);
  EXPECT_EQ(D().ParaRemoteControlSend_Open, 0x11);
  EXPECT_EQ(D().ParaRemoteControlSend_Close, 0x22);
  EXPECT_EQ(D().ParaRemoteControlSend_Stop, 0x33);
  EXPECT_EQ(Dyn("ExistFlag_RemoteControlSend"), "1");

  g_seamCalls.clear();
  Apply(Item(33, {'1'}));
  EXPECT_EQ(D().ExistFlag_ReserveRS485, '1');
  EXPECT_EQ(Dyn("ExistFlag_ReserveRS485"), "49");
  // The one RS232 choice runs for every value the list sets (the gate board
  // '1', the transport-card reader '2', none), then the reader, then ETC.
  EXPECT_EQ(g_seamCalls, (std::vector<std::string>{"RS232 49", "Reader_Init", "ETC_Init"}));
  EXPECT_EQ(Devices_SerialDevice(), '1');
  g_seamCalls.clear();
  Apply(Item(33, {'2'}));
  EXPECT_EQ(g_seamCalls, (std::vector<std::string>{"RS232 50", "Reader_Init", "ETC_Init"}));
  EXPECT_EQ(Devices_SerialDevice(), '2');
  g_seamCalls.clear();
  Apply(Item(33, {}));
  EXPECT_EQ(g_seamCalls, (std::vector<std::string>{"RS232 0", "Reader_Init", "ETC_Init"}));
  EXPECT_EQ(Devices_SerialDevice(), 0);
}

TEST_F(ParameterSettingTest, InputCodesMoveLoopsButtonAndMeetingLoop) {
  auto &d = D();
  GroundSenseThree.ulPresentTicks = 55;
  GroundSense_GateStatusThree = 2;
  // 53 value 1: input 3 is the button.
  Apply(Item(53, {1}));
  EXPECT_EQ(d.ExistFlag_IoInput3, 3);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 3);
  EXPECT_EQ(GroundSenseThree.ulPresentTicks.load(), 0u);
  EXPECT_EQ(GroundSense_GateStatusThree, 0);
  // 59 value 2: input 4 the meeting loop; the button stays on input 3.
  Apply(Item(59, {2}));
  EXPECT_EQ(d.ExistFlag_IoInput4, 4);
  EXPECT_EQ(d.ExistFlag_VehicleMeeting, 4);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 3);
  // 59 value 1: the button moves to input 4 and the meeting loop there goes.
  Apply(Item(59, {1}));
  EXPECT_EQ(d.ExistFlag_IoInput4, 3);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 4);
  EXPECT_EQ(d.ExistFlag_VehicleMeeting, 0);
  EXPECT_EQ(Dyn("ExistFlag_IoInput4"), "3");
  EXPECT_EQ(Dyn("ExistFlag_ButtonOK"), "4");
  EXPECT_EQ(Dyn("ExistFlag_VehicleMeeting"), "0");
  // 53 value 0 (empty): input 3 none; the button is not on input 3 any more.
  Apply(Item(53, {}));
  EXPECT_EQ(d.ExistFlag_IoInput3, 0);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 4);

  // 60 value 1: the button on input 1 replaces the first loop.
  d.ExistFlag_IoInput1 = 1;
  d.ExistFlag_GroundSenseOne = 1;
  GroundSenseOne.ucPresent = 1;
  Apply(Item(60, {1}));
  EXPECT_EQ(d.ExistFlag_IoInput1, 3);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 1);
  EXPECT_EQ(d.ExistFlag_GroundSenseOne, 0);
  EXPECT_EQ(GroundSenseOne.ucPresent.load(), 0);
  EXPECT_EQ(Dyn("ExistFlag_GroundSenseOne"), "0");
  EXPECT_EQ(Dyn("ExistFlag_IoInput1"), "3");
  // 34 value 1: input 1 the first loop again, the button on it set to none.
  Apply(Item(34, {1}));
  EXPECT_EQ(d.ExistFlag_IoInput1, 1);
  EXPECT_EQ(d.ExistFlag_GroundSenseOne, 1);
  EXPECT_EQ(d.ExistFlag_ButtonOK, 0);
  // 35 value 2: input 2 the second loop; value 3: the door loop is cleared.
  Apply(Item(35, {2}));
  EXPECT_EQ(d.ExistFlag_IoInput2, 2);
  EXPECT_EQ(d.ExistFlag_GroundSenseTwo, 2);
  GroundSenseDoorGate.ucPresent = 1;
  Apply(Item(35, {3}));
  EXPECT_EQ(d.ExistFlag_IoInput2, 0);
  EXPECT_EQ(d.ExistFlag_GroundSenseTwo, 3);
  EXPECT_EQ(GroundSenseDoorGate.ucPresent.load(), 0);
  EXPECT_EQ(Dyn("ExistFlag_GroundSenseTwo"), "3");
}

TEST_F(ParameterSettingTest, AutoPassSlots) {
  Bytes value(160, 0);
  // Slot 2 in use: start 1, count 20 (taken as 13), content from byte 3.
  uint8_t *slot = value.data() + 32;
  slot[0] = 1;
  slot[1] = 1;
  slot[2] = 20;
  for (int i = 0; i < 13; ++i) slot[3 + i] = static_cast<uint8_t>(0x41 + i);
  Apply(Item(38, value));
  const AutoPassVehicleRule &r = D().ParaBusiness_AutoPassVehicle[2];
  EXPECT_EQ(r.ucFlag, 0);
  EXPECT_EQ(r.ucStart, 1);
  EXPECT_EQ(r.ucCount, 13);
  EXPECT_EQ(memcmp(r.ucContent, "ABCDEFGHIJKLM", 13), 0);
  EXPECT_EQ(Rule("2-AutoPassVehicleFlag"), "0");
  EXPECT_EQ(Rule("2-AutoPassVehicleCount"), "13");
  EXPECT_EQ(Rule("2-AutoPassVehicleInfo"), "EBECEDEEEFEGEHEIEJEKELEMEN");
  EXPECT_EQ(D().ParaBusiness_AutoPassVehicle[0].ucFlag, 0xFF);
  EXPECT_EQ(Rule("0-AutoPassVehicleInfo"), "None");

  // An all-zero value (here: an empty one) frees all ten slots.
  Apply(Item(38, {}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(D().ParaBusiness_AutoPassVehicle[i].ucFlag, 0xFF);
  EXPECT_EQ(Rule("2-AutoPassVehicleInfo"), "None");
}

TEST_F(ParameterSettingTest, QrText) {
  const std::string forty(40, 'x');
  Apply(Item(74, Text(forty)));
  EXPECT_EQ(D().ParaQRCode_UseFlag, 1);
  EXPECT_EQ(std::string(D().ParaQRCode_Text), forty + "q");
  EXPECT_EQ(ReadFile(Parameter_DeviceParameterQrCodeFileName), forty + "q");
  EXPECT_EQ(Dyn("ParaQRCode_UseFlag"), "1");

  Apply(Item(74, Text("http://q.example/1")));
  EXPECT_EQ(D().ParaQRCode_UseFlag, 2);
  EXPECT_EQ(ReadFile(Parameter_DeviceParameterQrCodeFileName), "http://q.example/1");

  // Empty: only the flag, the text and its file stay.
  Apply(Item(74, {}));
  EXPECT_EQ(D().ParaQRCode_UseFlag, 0);
  EXPECT_EQ(Dyn("ParaQRCode_UseFlag"), "0");
  EXPECT_EQ(ReadFile(Parameter_DeviceParameterQrCodeFileName), "http://q.example/1");
}

TEST_F(ParameterSettingTest, WalkSkipsUnknownCodesAndStopsAtAnItemPastTheEnd) {
  // Two one-byte items: the second starts 11 bytes after the first.
  Apply(List({Item(17, {2}), Item(44, {30})}));
  EXPECT_EQ(D().ParaBusiness_RoadWayType, 2);
  EXPECT_EQ(D().ParaCommunication_HeartBeatTimeOut, 30);

  // Code 100 is passed over without a log line; the next item is applied.
  jux::test::RemoveLogs(dir_.path());
  Apply(List({Item(100, {1, 2, 3}), Item(17, {1})}));
  EXPECT_EQ(D().ParaBusiness_RoadWayType, 1);
  EXPECT_EQ(Logs().find("Command=0x64"), std::string::npos);

  // The last item says 8 value bytes but the list holds 3 of them: not
  // applied, the items before it are.
  Bytes cut = List({Item(43, {5}), Bytes{20, 8, 'N', 'E', 'W'}});
  Apply(cut);
  EXPECT_EQ(D().ParaBusiness_PoliceVehicleOutMode, 5);
  EXPECT_NE(std::string(D().ParaLedDisplay_Advertisement).substr(0, 3), "NEW");
  EXPECT_NE(Logs().find("runs past the list end"), std::string::npos);
  // A last item whose value is whole but whose version is missing is applied.
  Apply(Bytes{17, 1, 2});
  EXPECT_EQ(D().ParaBusiness_RoadWayType, 2);
  // A lone byte and an empty list change nothing and still end with the ETC driver.
  g_seamCalls.clear();
  Apply(Bytes{17});
  Apply(Bytes{});
  EXPECT_EQ(D().ParaBusiness_RoadWayType, 2);
  EXPECT_EQ(g_seamCalls, (std::vector<std::string>{"ETC_Init", "ETC_Init"}));
}

}  // namespace
}  // namespace lane_ParameterSetting_test
