// exec-charset: GBK
// The display/voice board frames: exact bytes, serial numbers, the
// free-space frames, the status byte and the limits of speech and clips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "JuxTestDir.h"
#include "board_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Gox40_test {

inline namespace local {

using boardtest::BoardTest;
using boardtest::DecodedSent;
using boardtest::Hex;
using boardtest::HexOf;
using boardtest::Sent;
using boardtest::U8;

class Gox40 : public BoardTest {};

struct ExactCase {
  const char *what;
  uint16_t serial;
  std::function<void()> prepare_and_send;
  const char *expected;
};

// Each case starts from a given counter, must produce exactly one frame matching the hex text byte
// for byte, and must leave the counter one higher; the 0xFFFF case checks that it wraps to 0.
TEST_F(Gox40, SingleCommandFramesAreExact) {
  const ExactCase cases[] = {
      {"volume 50", 0, [] { GOX40_SetVoiceVolume(50); }, "AA A0 06 00 00 09 01 32 E2 A5"},
      {"display type 3", 0x0102, [] { GOX40_SetDisplayMode(); }, "AA A0 06 02 01 05 01 03 B2 A5"},
      {"green light", 7, [] { GOX40_SendGreenLightStatus(); }, "AA A0 06 07 00 0D 01 02 BD A5"},
      {"volume and settings", 3, [] { GOX40_SetVoiceVolumeEtc(); },
       "AA A0 0E 03 00 09 09 31 01 32 32 01 00 33 01 00 8E A5"},
      {"date 2017-02-21 13:05:09", 0x1234,
       [] { ulSystemTimerCount = kSystemTimerPreset + 13 * 3600 + 5 * 60 + 9; GOX40_SetDateTime(); },
       "AA A0 14 34 12 01 0F 31 07 E1 07 02 15 0D 05 09 32 04 05 3B AC 58 D6 A5"},
      {"empty advertisement", 0, [] { GOX40_SendAdvertisement(); }, "AA A0 05 00 00 02 00 A7 A5"},
      {"speech", 9, [] { VoiceKdxfTTS_Play("请减速通过"); },
       "AA A0 10 09 00 30 0B C7 EB BC F5 CB D9 CD A8 B9 FD 00 26 A5"},
      {"clips", 0xFFFF,
       [] {
         const uint8_t clips[] = {108, 200, 65};
         VoiceBase_Play(3, clips);
       },
       "AA A0 08 FF FF A1 03 6C C8 41 BF A5"},
      {"gate 1, loop 1 present, loop 2 free, status 0x1234", 2,
       [] {
         tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
         tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 1;
         tDeviceParameterRunningInfo.ParaGate_Status = 1;
         tDeviceParameterRunningInfo.ParaCommunication_Status = 0x1234;
         GOX40_SetLoopPresentFunction([](int loop) -> uint8_t { return loop == 1; });
         GOX40_SendGOX27Status();
       },
       "AA A0 0C 02 00 0C 07 31 05 01 12 34 12 00 50 A5"},
  };
  // SetUp() runs again for each case so that the frames captured and the globals changed by one
  // case do not carry into the next.
  for (const ExactCase &c : cases) {
    SetUp();
    GOX40_CommunicationSerialNo = c.serial;
    c.prepare_and_send();
    ASSERT_EQ(Sent().size(), 1u) << c.what;
    EXPECT_EQ(HexOf(Sent()[0]), HexOf(Hex(c.expected))) << c.what;
    // The cast is needed because c.serial + 1 is computed as int, so 0xFFFF + 1 is 65536;
    // truncating it to uint16_t gives 0, the value the counter must wrap to.
    EXPECT_EQ(GOX40_CommunicationSerialNo, static_cast<uint16_t>(c.serial + 1)) << c.what;
  }
}

// Three frames starting from 65534 get 65534, 65535 and 0, and the counter ends at 1, so it wraps
// as a 16-bit number without skipping a value.
TEST_F(Gox40, ConsecutiveFramesCarryConsecutiveSerialNumbersAndWrap) {
  GOX40_CommunicationSerialNo = 65534;
  GOX40_SetVoiceMode();
  GOX40_SetRS485Address();
  GOX40_SendGreenLightStatus();
  const auto messages = DecodedSent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].serial, 65534);
  EXPECT_EQ(messages[1].serial, 65535);
  EXPECT_EQ(messages[2].serial, 0);
  EXPECT_EQ(messages[0].field("mode"), 2);
  EXPECT_EQ(messages[1].field("address"), 160);
  EXPECT_EQ(GOX40_CommunicationSerialNo, 1);
}

// The field is 128 bytes; the frame must hold only the text, with 9 bytes of framing around it and
// no terminator.
TEST_F(Gox40, ReadsTheAdvertisementOnlyWithinItsField) {
  // The default advertisement, then a field filled to its last byte with no
  // terminator (the neighbouring fields must not leak into the frame).
  strcpy(tDeviceParameterDynamicInfo.ParaLedDisplay_Advertisement, "车牌识别一杆一车电子支付简单便捷");
  GOX40_SendAdvertisement();
  // The field is filled to its last byte with no terminating zero, and the field after it is set
  // to a nonzero value, so any read past 128 bytes would show up as a longer text.
  memset(tDeviceParameterDynamicInfo.ParaLedDisplay_Advertisement, 'A', 128);
  tDeviceParameterDynamicInfo.ParaBusiness_BackLightTimeStart = 0x4242;
  GOX40_SendAdvertisement();
  const auto messages = DecodedSent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].texts.at(0), U8(u8"车牌识别一杆一车电子支付简单便捷"));
  // The 16 characters take two bytes each in GBK, giving 32 bytes of text plus 9 bytes of framing.
  EXPECT_EQ(Sent()[0].size(), 32u + 9u);
  EXPECT_EQ(messages[1].texts.at(0), std::string(128, 'A'));
  EXPECT_EQ(Sent()[1].size(), 128u + 9u);
}

struct FreeCase {
  uint8_t flag;
  int flag1, flag2;
  const char8_t *label2;
  uint16_t count2;
  const char8_t *label3;
  uint16_t count3;
};

// The display flag selects the flags and labels sent; T and P differ so each count shows which
// total it came from.
TEST_F(Gox40, FreeSpaceFramesFollowTheDisplayFlag) {
  constexpr uint16_t T = 300, P = 12;
  // Flags 0 to 3 each pick their own pair of labels, and an unlisted value such as 9 falls back to
  // one shared label for both.
  const FreeCase cases[] = {
      {0, 0, 0, u8"临时车位", P, u8"总车位  ", T},
      {1, 0, 1, u8"临时车位", P, u8"总车位  ", T},
      {2, 1, 0, u8"长租车位", T, u8"总车位  ", T},
      {3, 1, 1, u8"临时车位", P, u8"长租车位", T},
      {9, 0, 1, u8"空余车位", P, u8"空余车位", T},
  };
  for (const FreeCase &c : cases) {
    SetUp();
    tDeviceParameterRunningInfo.TotalVehicleFreeCount = T;
    tDeviceParameterRunningInfo.TempVehicleFreeCount = P;
    tDeviceParameterDynamicInfo.ParaLedDisplay_VehicleCountDisplayFlag = c.flag;
    GOX40_CommunicationSerialNo = 40;
    GOX40_SendVehicleFreeCount();
    const auto m = DecodedSent();
    ASSERT_EQ(m.size(), 2u) << int(c.flag);
    EXPECT_EQ(m[0].name, "FreeCount");
    EXPECT_EQ(m[0].field("flag1"), c.flag1) << int(c.flag);
    EXPECT_EQ(m[0].field("count1"), T);
    EXPECT_EQ(m[0].field("flag2"), c.flag2) << int(c.flag);
    EXPECT_EQ(m[0].field("count2"), P);
    EXPECT_EQ(m[1].name, "FreeCountLabels");
    EXPECT_EQ(m[1].field("value"), c.flag);
    EXPECT_EQ(m[1].texts, (std::vector<std::string>{U8(c.label2), U8(c.label3)})) << int(c.flag);
    EXPECT_EQ(m[1].field("count2"), c.count2) << int(c.flag);
    EXPECT_EQ(m[1].field("count3"), c.count3) << int(c.flag);
    // Both frames under one number, advanced once.
    EXPECT_EQ(m[0].serial, 40);
    EXPECT_EQ(m[1].serial, 40);
    EXPECT_EQ(GOX40_CommunicationSerialNo, 41);
  }
}

// Road-way type 2 ignores the display flag and always sends flags 0 and 0 with the default labels.
TEST_F(Gox40, FreeSpaceOnRoadWayTypeTwoAdvancesBetweenTheFrames) {
  tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType = 2;
  tDeviceParameterDynamicInfo.ParaLedDisplay_VehicleCountDisplayFlag = 2;  // not looked at here
  tDeviceParameterRunningInfo.TotalVehicleFreeCount = 500;
  tDeviceParameterRunningInfo.TempVehicleFreeCount = 7;
  GOX40_CommunicationSerialNo = 10;
  GOX40_SendVehicleFreeCount();
  GOX40_SendGreenLightStatus();
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].field("flag1"), 0);
  EXPECT_EQ(m[0].field("flag2"), 0);
  EXPECT_EQ(m[0].serial, 10);
  // Here each of the two frames has its own number, 10 and 11, yet the green-light frame sent next
  // also gets 11.
  EXPECT_EQ(m[1].serial, 11);
  EXPECT_EQ(m[1].field("value"), 0);
  EXPECT_EQ(m[1].texts, (std::vector<std::string>{U8(u8"临时车位"), U8(u8"总车位  ")}));
  EXPECT_EQ(m[1].field("count2"), 7);
  EXPECT_EQ(m[1].field("count3"), 500);
  // The next operation reuses the number of the second frame.
  EXPECT_EQ(m[2].serial, 11);
}

// Each configured loop adds a nibble, loop one in the low nibble and loop two in the high nibble:
// 1 when the loop is free, 2 when it is present. For example, both loops configured with both free
// gives 0x11, and loop two configured with value 3 and present gives 0x20.
TEST_F(Gox40, LoopFlagsReportEachConfiguredLoopWithOneBit) {
  struct Case {
    uint8_t one, two;
    bool present1, present2;
    int expected;
  };
  const Case cases[] = {
      {0, 0, true, true, 0x00},  {1, 0, false, true, 0x01}, {1, 0, true, false, 0x02},
      {0, 2, false, false, 0x10}, {0, 3, false, true, 0x20}, {1, 1, true, true, 0x22},
      {1, 1, false, false, 0x11},
  };
  for (const Case &c : cases) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = c.one;
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = c.two;
    // The lambda captures nothing, so it reads the case's presence flags through these statics.
    static bool p1, p2;
    p1 = c.present1;
    p2 = c.present2;
    GOX40_SetLoopPresentFunction([](int loop) -> uint8_t { return loop == 1 ? p1 : p2; });
    GOX40_SendGOX27Status();
    const auto m = DecodedSent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].field("loops"), c.expected) << int(c.one) << "/" << int(c.two) << " " << c.present1 << c.present2;
  }
}

// Speech frames carry one byte more than their text (the trailing 00 in the empty frame), so 246
// text bytes fill a 256-byte frame.
TEST_F(Gox40, SpeechLongerThanAFrameIsCutBetweenCharacters) {
  const std::string wide = "请";  // one two-byte character
  std::string full;
  for (int i = 0; i < 123; ++i) full += wide;  // 246 bytes: fits whole
  // With the leading "A", the text is 247 bytes, which leaves room for only 122 two-byte
  // characters after it. The last character is dropped whole rather than split, giving 245 text
  // bytes and a 255-byte frame.
  const std::string odd = "A" + full;          // 247 bytes: the last character cannot fit
  std::string huge(5000, 'x');
  VoiceKdxfTTS_Play(full.c_str());
  VoiceKdxfTTS_Play(odd.c_str());
  VoiceKdxfTTS_Play(huge.c_str());
  // A null pointer is sent as an empty speech frame rather than being skipped.
  VoiceKdxfTTS_Play(nullptr);
  ASSERT_EQ(Sent().size(), 4u);
  const auto m = DecodedSent();
  EXPECT_EQ(Sent()[0].size(), 256u);
  // The decoded texts are in UTF-8, where each of these characters takes three bytes.
  EXPECT_EQ(m[0].texts.at(0).size(), 123u * 3u);  // 123 characters, in UTF-8
  EXPECT_EQ(Sent()[1].size(), 255u);
  EXPECT_EQ(m[1].texts.at(0), "A" + m[0].texts.at(0).substr(0, 122 * 3));
  EXPECT_EQ(Sent()[2].size(), 256u);
  // Single-byte text is cut at exactly 246 bytes.
  EXPECT_EQ(m[2].texts.at(0), std::string(246, 'x'));
  EXPECT_EQ(HexOf(Sent()[3]), HexOf(Hex("AA A0 06 03 00 30 01 00 DA A5")));
}

// A clip frame is 9 bytes plus one byte per clip, so 247 clips fill a 256-byte frame and a list of
// 300 is cut to the same 247.
TEST_F(Gox40, ClipListsLongerThanAFrameAreCut) {
  std::vector<uint8_t> clips(300);
  for (size_t i = 0; i < clips.size(); ++i) clips[i] = static_cast<uint8_t>(i);
  VoiceBase_Play(247, clips.data());
  VoiceBase_Play(300, clips.data());
  // A count of 0 with a null list still sends a frame of framing alone.
  VoiceBase_Play(0, nullptr);
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].clips, std::vector<uint8_t>(clips.begin(), clips.begin() + 247));
  EXPECT_EQ(Sent()[0].size(), 256u);
  EXPECT_EQ(m[1].clips, m[0].clips);
  EXPECT_TRUE(m[2].clips.empty());
  EXPECT_EQ(Sent()[2].size(), 9u);
}

// Start-up sends seven frames in a fixed order, numbered from 0 after SetUp, and writes log lines
// in the same order.
TEST_F(Gox40, StartUpConfiguresTheBoardInOrderWithItsLogLines) {
  jux::test::TempWorkDir dir;
  Parameter_DebugPrintInformationFlag = 2;
  tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 4;
  strcpy(tDeviceParameterDynamicInfo.ParaLedDisplay_Advertisement, "欢迎");
  tDeviceParameterDynamicInfo.ParaGOX40_VoiceVolume = 33;
  GOX40_SetUpDisplayBoard();
  const auto m = DecodedSent();
  std::vector<std::string> names;
  for (const auto &message : m) names.push_back(message.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SetDateTime", "Advertisement", "RS485Address", "DisplayMode",
                                             "VoiceMode", "VoiceVolumeEtc", "VoiceVolume"}));
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].serial, i);
  // The clock sent is the preset tick count itself, which is read as a date in 2017.
  EXPECT_EQ(m.at(0).field("clock"), kSystemTimerPreset);
  EXPECT_EQ(m.at(0).field("year"), 2017);
  EXPECT_EQ(m.at(1).texts.at(0), U8(u8"欢迎"));
  EXPECT_EQ(m.at(5).field("volume"), 33);
  EXPECT_EQ(m.at(6).field("volume"), 33);

  Parameter_DebugPrintInformationFlag = 0;
  const std::string log = jux::test::AllLogs(dir.path());
  const char *lines[] = {
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetDateTime()\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 1\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 6\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement()\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetRS485Address()\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetDisplayMode()\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetVoiceMode()\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetVoiceVolumeEtc()\n",
      "  GOX40_SetVoiceVolume: VoiceVolume=33\n",
      "  Parameter_InitializeDeviceVariableParameter: GOX40_SetVoiceVolume(33)\n",
  };
  // Each search starts at the position of the previous match, so a line that is present but
  // earlier in the log counts as out of order.
  size_t at = 0;
  for (const char *line : lines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    // On a miss the position is left unchanged, so the lines after it are still checked.
    if (found != std::string::npos) at = found;
  }
}

// The "date 2017-02-21 13:05:09" case puts the preset at 2017-02-21 00:00:00, so adding one day
// and 30 seconds must give day 22 and second 30.
TEST_F(Gox40, ThirtySecondPushSendsDateThenStatus) {
  ulSystemTimerCount = kSystemTimerPreset + 86400 + 30;
  tDeviceParameterRunningInfo.ParaGate_Status = 3;
  GOX40_SendDisplayDateTime();
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "SetDateTime");
  EXPECT_EQ(m[0].field("day"), 22);
  EXPECT_EQ(m[0].field("second"), 30);
  EXPECT_EQ(m[1].name, "Status");
  EXPECT_EQ(m[1].field("gate"), 3);
  // The status frame follows the date frame with the next serial number.
  EXPECT_EQ(m[1].serial, m[0].serial + 1);
}

}  // namespace
}  // namespace lane_Gox40_test
