// exec-charset: GBK — texts below are GBK in the files
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxSettings.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_ParameterDynamic_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;
namespace fs = std::filesystem;

class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 2;
    Debug_PrintInformationFlag = 1;
    // Filling with 0x5A makes any field the read leaves unset show a non-zero pattern rather than
    // pass as a zero default.
    memset(&tDeviceParameterDynamicInfo, 0x5A, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
  }
  void TearDown() override { Parameter_DebugPrintInformationFlag = 0; }
  // Meaningful only after Parameter_ReadDeviceParameter has run in the test, as each test arranges
  // before calling it.
  const tDeviceParameterDynamicInfoType &D() { return *pDeviceParameterDynamicInfo; }
  // Replaces (or adds) one key of the dynamic file as the server would.
  static void Put(const std::string &section, const std::string &line) {
    // The new line goes right after the header, ahead of any existing line with the same key, so
    // it takes effect only because the reader keeps the first match.
    std::string text = ReadFile("WUV80XN.Parameter.Dynamic");
    size_t at = text.find("[" + section + "]\n");
    ASSERT_NE(at, std::string::npos);
    // Skips "[", the section name, "]" and the newline, e.g. 8 characters for a 5-letter name.
    text.insert(at + section.size() + 3, line + "\n");
    WriteFile("WUV80XN.Parameter.Dynamic", text);
  }
  TempWorkDir dir_;
};

TEST_F(DynamicTest, CreatedWithEveryKeyAndDefault) {
  // No file exists in the fresh directory, so the read creates the dynamic and QR files with
  // defaults and then loads them.
  Parameter_ReadDeviceParameter();
  const std::string text = ReadFile("WUV80XN.Parameter.Dynamic");
  const std::string rules = text.substr(text.find("\n[ParaBusiness_AutoPassVehicle]\n"));
  // Every key is written with its default: 93 in the part before the rules section and 40 in it,
  // four keys for each of the 10 rules.
  EXPECT_EQ(CountOf(text.substr(0, text.size() - rules.size()), "="), 93u);
  EXPECT_EQ(CountOf(rules, "="), 40u);
  EXPECT_EQ(CountOf(rules, "AutoPassVehicleInfo=None\n"), 10u);
  // Written in the documented order, so listed in reverse.
  EXPECT_EQ(text.rfind("[DeviceParameterDynamic]\nParaCamera_JuxCallBackAddress=", 0), 0u);
  // ExistFlag_Ethernet closes the main section, followed by one blank line before the rules
  // section.
  EXPECT_TRUE(text.find("ExistFlag_BlueTooth=0\nExistFlag_Ethernet=1\n\n[ParaBusiness") != std::string::npos);
  EXPECT_EQ(ReadFile("WUV80XN.Parameter.QRCode"), jux::settings::kQrCodeDefault);

  const auto &d = D();
  EXPECT_EQ(d.ExistFlag_Ethernet, 1);
  EXPECT_EQ(d.ExistFlag_Voice, 2);
  EXPECT_EQ(d.ExistFlag_CameraRS485, 21);
  EXPECT_EQ(d.ExistFlag_LedDisplay, 3);
  EXPECT_EQ(d.ParaBusiness_TempVehicleInMode, 3);
  EXPECT_EQ(d.ParaBusiness_VoicePlayTimeEnd, 1440);
  EXPECT_EQ(d.ParaTerminal_ReStartTime, 4);
  EXPECT_EQ(d.ParaLog_InformationGrade, 4);
  EXPECT_EQ(d.ParaGOX40_RS485Address, 160);
  EXPECT_EQ(d.ParaGOX40_VoiceVolume, 50);
  EXPECT_EQ(d.NetException_Timeout, 16);
  EXPECT_STREQ(d.ParaBusiness_TempVehicleInDate, "1111111");
  EXPECT_STREQ(d.ParaCamera_PictureStoreDays, "30");
  EXPECT_STREQ(d.ParaCamera_TenantID, jux::settings::kTenantId);
  EXPECT_EQ(std::string(d.ParaCamera_JuxCallBackAddress), std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/cb");
  EXPECT_EQ(std::string(d.ParaCamera_PictureCloudHttp),
            std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/stsToken");
  EXPECT_STREQ(d.ParaQRCode_Text, jux::settings::kQrCodeDefault);
  EXPECT_EQ(d.VirtualDeviceFlag, 0);
  // The idle text is GBK in memory and in the file.
  const char gbk[] = "\xB3\xB5\xC5\xC6\xCA\xB6\xB1\xF0";  // the first four characters
  EXPECT_EQ(memcmp(d.ParaLedDisplay_Advertisement, gbk, 8), 0);
  EXPECT_STREQ(d.ParaLedDisplay_Advertisement, "车牌识别一杆一车电子支付简单便捷");
  EXPECT_NE(text.find(std::string("ParaLedDisplay_Advertisement=") + gbk), std::string::npos);
  // Every default rule carries flag 255.
  for (const auto &r : d.ParaBusiness_AutoPassVehicle) EXPECT_EQ(r.ucFlag, 255);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParameterRefreshFlag, 1);

  const std::string log = AllLogs(dir_.path());
  // The missing file is reported once, from the first open attempt before the file is created.
  EXPECT_EQ(CountOf(log, "Open File ./WUV80XN.Parameter.Dynamic Failure !\n"), 1u);
  EXPECT_NE(log.find("  Parameter_SetDeviceDynamicParameter: ...1 !\n"), std::string::npos);
  // The numbered progress lines appear in order, and OK only after them.
  EXPECT_LT(log.find("...1 !"), log.find("...2 !"));
  EXPECT_LT(log.find("...2 !"), log.find("  Parameter_SetDeviceDynamicParameter: OK !\n"));
  EXPECT_NE(log.find("  DeviceParameterDynamic ETC_ParkName:\n"), std::string::npos);
}

TEST_F(DynamicTest, ValuesAndRulesAreReadByTheirRules) {
  Parameter_ReadDeviceParameter();
  Put("DeviceParameterDynamic", "ExistFlag_ReserveRS485=49");
  Put("DeviceParameterDynamic", "VirtualDeviceName=12345678901");
  Put("DeviceParameterDynamic", "ParaLog_InformationGrade=258");
  Put("DeviceParameterDynamic", "ETC_ParkId=0123456789ABCDEFGHIJ");
  // Rule letters decode in pairs as (high - 'A')*16 + (low - 'A'): "NF" gives 13*16+5 = 0xD5 and
  // "MP" gives 12*16+15 = 0xCF.
  Put("ParaBusiness_AutoPassVehicle", "3-AutoPassVehicleFlag=0\n3-AutoPassVehicleStart=2\n3-AutoPassVehicleCount=2\n3-AutoPassVehicleInfo=NFMP");
  Put("ParaBusiness_AutoPassVehicle", "4-AutoPassVehicleFlag=1\n4-AutoPassVehicleStart=2\n4-AutoPassVehicleCount=2\n4-AutoPassVehicleInfo=NFMP");
  Put("ParaBusiness_AutoPassVehicle", "5-AutoPassVehicleFlag=0\n5-AutoPassVehicleCount=20\n5-AutoPassVehicleInfo=ABAC");
  Parameter_ReadDeviceParameter();
  const auto &d = D();
  EXPECT_EQ(d.ExistFlag_ReserveRS485, 49);
  EXPECT_EQ(d.VirtualDeviceFlag, 1);
  // Only the low byte of 258 is kept: 258 - 256 = 2.
  EXPECT_EQ(d.ParaLog_InformationGrade, 2);  // low byte of 258
  // The 20-character value is cut to its first 15 characters.
  EXPECT_STREQ(d.ETC_ParkId, "0123456789ABCDE");
  const auto &r3 = d.ParaBusiness_AutoPassVehicle[3];
  EXPECT_EQ(r3.ucFlag, 0);
  EXPECT_EQ(r3.ucStart, 2);
  EXPECT_EQ(r3.ucCount, 2);
  EXPECT_EQ(r3.ucContent[0], 0xD5);
  EXPECT_EQ(r3.ucContent[1], 0xCF);
  // Content past the count keeps the byte 0xFF.
  EXPECT_EQ(r3.ucContent[2], 0xFF);
  const auto &r4 = d.ParaBusiness_AutoPassVehicle[4];  // flag 1: not read
  EXPECT_EQ(r4.ucFlag, 1);
  EXPECT_EQ(r4.ucStart, 255);
  EXPECT_EQ(r4.ucCount, 255);
  const auto &r5 = d.ParaBusiness_AutoPassVehicle[5];
  // The content holds at most 13 bytes, as the 16-byte compare below shows (three header bytes
  // plus 13), so a count of 20 is read as 13.
  EXPECT_EQ(r5.ucCount, 13);  // read as 13
  EXPECT_EQ(r5.ucStart, 255);  // the created file holds 255
  // "AB" gives 0*16+1 = 1 and "AC" gives 0*16+2 = 2; the third pair lies past the four letters
  // given, and each missing letter counts as 0 minus 'A'.
  EXPECT_EQ(r5.ucContent[0], 0x01);
  EXPECT_EQ(r5.ucContent[1], 0x02);
  EXPECT_EQ(r5.ucContent[2], static_cast<uint8_t>((0 - 65) * 16 + (0 - 65)));  // missing letters
  const std::string log = AllLogs(dir_.path());
  EXPECT_NE(log.find("  ParaBusiness_AutoPassVehicle read:3-AutoPassVehicleInfo,NFMP\n"), std::string::npos);
  EXPECT_NE(log.find("  ParaBusiness_AutoPassVehicle parsed:\xD5\xCF\n"), std::string::npos);

  // Writing the rules back gives the same letters; a long rule round-trips.
  tDeviceParameterDynamicInfo.ParaBusiness_AutoPassVehicle[6] = {0, 1, 13, {}};
  for (int i = 0; i < 13; ++i) tDeviceParameterDynamicInfo.ParaBusiness_AutoPassVehicle[6].ucContent[i] = static_cast<uint8_t>(0xB0 + i);
  Parameter_WriteAutoPassVehicleRules();
  const std::string text = ReadFile("WUV80XN.Parameter.Dynamic");
  EXPECT_NE(text.find("3-AutoPassVehicleInfo=NFMP\n"), std::string::npos);
  EXPECT_NE(text.find("4-AutoPassVehicleInfo=None\n"), std::string::npos);
  // Encoding reverses the pairing: 0xB0 becomes "LA" (11 and 0), 0xB1 "LB", up to 0xBC as "LM".
  EXPECT_NE(text.find("6-AutoPassVehicleInfo=LALBLCLDLELFLGLHLILJLKLLLM\n"), std::string::npos);
  Parameter_ReadDeviceParameter();
  // Compares the rule as laid out in memory: flag, start, count, then 13 content bytes.
  EXPECT_EQ(memcmp(&D().ParaBusiness_AutoPassVehicle[6], "\x00\x01\x0d\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc", 16), 0);
  EXPECT_EQ(memcmp(&D().ParaBusiness_AutoPassVehicle[3], "\x00\x02\x02\xd5\xcf", 5), 0);
}

TEST_F(DynamicTest, VirtualDeviceNameOfTenCharactersIsNotVirtual) {
  Parameter_ReadDeviceParameter();
  Put("DeviceParameterDynamic", "VirtualDeviceName=1234567890");
  Parameter_ReadDeviceParameter();
  // Ten characters leave the flag at 0, while the eleven of the previous test set it.
  EXPECT_EQ(D().VirtualDeviceFlag, 0);
}

TEST_F(DynamicTest, QrFileIsCutAndMayBeMissing) {
  Parameter_ReadDeviceParameter();
  WriteFile("WUV80XN.Parameter.QRCode", std::string(300, 'q'));
  Parameter_ReadDeviceParameter();
  // A 300-character QR file is read as its first 127 characters.
  EXPECT_EQ(std::string(D().ParaQRCode_Text), std::string(127, 'q'));
  fs::remove("WUV80XN.Parameter.QRCode");
  Parameter_ReadDeviceParameter();
  // A missing QR file gives empty text; it is not recreated while the dynamic file exists.
  EXPECT_STREQ(D().ParaQRCode_Text, "");
}

TEST_F(DynamicTest, GarbageAndMissingKeysKeepTheOthers) {
  // A control byte before any section, a key with no name, a line with no "=" and a non-number
  // value, each of which must not stop the keys after it.
  WriteFile("WUV80XN.Parameter.Dynamic",
            "\x01garbage\n[DeviceParameterDynamic]\n=x\nExistFlag_Voice=1\nnonsense line\n"
            "ParaBusiness_RoadWayType=zz\nParaTerminal_ReStartTime=0\n[ParaBusiness_AutoPassVehicle]\n0-AutoPassVehicleFlag=0\n");
  Parameter_ReadDeviceParameter();
  const auto &d = D();
  EXPECT_EQ(d.ExistFlag_Voice, 1);
  EXPECT_EQ(d.ParaTerminal_ReStartTime, 0);
  EXPECT_EQ(d.ParaBusiness_RoadWayType, 0);  // a non-number reads as 0
  EXPECT_EQ(d.ExistFlag_Ethernet, 1);        // missing: default
  EXPECT_EQ(d.ParaGOX40_VoiceVolume, 50);
  // With only the flag given, the count reads as 1 and the one content byte is built from missing
  // letters.
  EXPECT_EQ(d.ParaBusiness_AutoPassVehicle[0].ucCount, 1);
  EXPECT_EQ(d.ParaBusiness_AutoPassVehicle[0].ucContent[0], static_cast<uint8_t>((0 - 65) * 16 + (0 - 65)));
  // Nothing was rewritten: the file existed.
  EXPECT_EQ(CountOf(AllLogs(dir_.path()), "Parameter.Dynamic Failure"), 0u);
}

TEST_F(DynamicTest, DeletedFileIsRecreatedAndQrReset) {
  Parameter_ReadDeviceParameter();
  WriteFile("WUV80XN.Parameter.QRCode", "custom");
  fs::remove("WUV80XN.Parameter.Dynamic");
  // Recreating the dynamic file also writes the QR file back with its default, replacing the
  // custom text.
  Parameter_ReadDeviceParameter();
  EXPECT_EQ(ReadFile("WUV80XN.Parameter.QRCode"), jux::settings::kQrCodeDefault);
  EXPECT_STREQ(D().ParaQRCode_Text, jux::settings::kQrCodeDefault);
}

}  // namespace
}  // namespace foundation_ParameterDynamic_test
