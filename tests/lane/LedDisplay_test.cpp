// exec-charset: GBK
// LED layouts: exact frames, every template's lines read back through the
// board decoder, the QR variant, the 255-byte limit and the KOV04 frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxLedDisplay.h"
#include "board_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_LedDisplay_test {

inline namespace local {

using boardtest::BoardTest;
using boardtest::DecodedSent;
using boardtest::Hex;
using boardtest::HexOf;
using boardtest::Sent;
using boardtest::U8;

// Adds nothing to BoardTest. The tests below call SetUp() again between cases so that each case
// starts with no sent frames and the serial counter back at 0, which the checks at the ends of
// those tests depend on.
class LedDisplay : public BoardTest {};

// Pins the whole frame byte for byte. The serial is preset so its bytes in the frame are fixed,
// and the test checks that one sent message advances the serial by exactly one.
TEST_F(LedDisplay, TwoLineTemplateGivesTheExactFrame) {
  GOX40_CommunicationSerialNo = 0x0305;
  Display_DisplayAll(1, 33, "车道开启", "正常通行", nullptr, nullptr);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(HexOf(Sent()[0]), HexOf(Hex("AA A0 22 05 03 03 1A "
                                        "21 0B 24 03 01 B3 B5 B5 C0 BF AA C6 F4 "
                                        "22 0B 24 03 01 D5 FD B3 A3 CD A8 D0 D0 "
                                        "0B 01 1E F7 A5")));
  EXPECT_EQ(GOX40_CommunicationSerialNo, 0x0306);
}

// One line as the decoder reads it: tag, style 2, style 3, UTF-8 text.
struct Line {
  int tag, style2, style3;
  std::string text;
  // The defaulted comparison lets EXPECT_EQ compare whole nested vectors of frames and lines in
  // one step.
  bool operator==(const Line &) const = default;
};
// Lets gtest print a failing line readably, with the tag in hex and the two style bytes as
// "style2/style3".
std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << std::hex << "[0x" << l.tag << std::dec << " " << l.style2 << "/" << l.style3 << " " << l.text << "]";
}

// Decodes every sent frame into one inner vector per frame. It asserts that the first style byte
// of each line is 36, the same value the layouts at 268 pass, so only the other two style bytes
// are kept for comparison.
std::vector<std::vector<Line>> SentLines() {
  std::vector<std::vector<Line>> out;
  for (const auto &m : DecodedSent()) {
    std::vector<Line> lines;
    for (const auto &l : m.lines) {
      EXPECT_EQ(l.style[0], 36);
      lines.push_back(Line{l.tag, l.style[1], l.style[2], l.text});
    }
    out.push_back(lines);
  }
  return out;
}

// One template call and its expected result. Null texts stand for absent arguments, hold is the
// decoded "hold" field of every frame, and an empty frames list means nothing may be sent.
struct TemplateCase {
  const char *what;
  uint8_t event, templateNo;
  const char *t1, *t2, *t3, *t4;
  int hold;
  std::vector<std::vector<Line>> frames;
};

// The first line of each multi-line template shows one of these decoder renderings, fixed per
// template and not taken from the texts passed.
const std::string kS1 = "{02}{01}", kS2 = "{02}{02}", kS3 = "{02}{03}", kS4 = "{02}{04}", kS5 = "{02}{05}",
                  kS6 = "{02}{06}";

TEST_F(LedDisplay, TemplatesLayOutTheirLines) {
  strcpy(tDeviceParameterDynamicInfo.ParaQRCode_Text, "https://q.example/p?t=");
  tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = 2;
  const std::string a = U8(u8"甲"), b = U8(u8"京A12345"), c = U8(u8"请交费"), d = U8(u8"5元");
  const std::string qr = "{1F}https://q.example/p?t=";
  // Templates 17 and 18 give one frame. The three- and four-line templates give two frames whose
  // tags differ in the high nibble (0x3n/0xAn, 0x4n/0xBn). Where a QR code is shown (event 226,
  // event 128, template 69), it replaces the first line of the second frame, and the four-line
  // templates then join lines three and four there with "，".
  const TemplateCase cases[] = {
      {"17", 0, 17, "甲", nullptr, nullptr, nullptr, 30, {{{0x21, 3, 1, kS2}, {0x22, 3, 1, a}}}},
      {"18", 0, 18, "甲", nullptr, nullptr, nullptr, 30, {{{0x21, 3, 1, kS6}, {0x22, 3, 3, a}}}},
      {"49 joins text1 and text3", 0, 49, "欢迎光临", "京A12345", "一路顺风", nullptr, 20,
       {{{0x31, 3, 1, kS2}, {0x32, 3, 1, b}, {0x33, 3, 1, U8(u8"欢迎光临，一路顺风")}},
        {{0xA1, 3, 1, kS2}, {0xA2, 3, 1, b}, {0xA3, 3, 1, U8(u8"欢迎光临，一路顺风")}}}},
      {"50 plain event", 1, 50, "x", "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS3}, {0x32, 3, 1, b}, {0x33, 3, 3, c}}, {{0xA1, 3, 1, kS3}, {0xA2, 3, 1, b}, {0xA3, 3, 3, c}}}},
      {"50 event 226 carries the QR code", 226, 50, "x", "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS3}, {0x32, 3, 1, b}, {0x33, 3, 3, c}}, {{0xA1, 3, 1, qr}, {0xA2, 3, 1, b}, {0xA3, 3, 3, c}}}},
      {"51", 0, 51, "甲", "京A12345", nullptr, nullptr, 30,
       {{{0x31, 3, 1, kS1}, {0x32, 3, 3, a}, {0x33, 3, 3, b}}, {{0xA1, 3, 1, kS1}, {0xA2, 3, 3, a}, {0xA3, 3, 3, b}}}},
      {"52 without a plate", 0, 52, "请交费", "", nullptr, nullptr, 30,
       {{{0x31, 3, 1, kS3}, {0x32, 3, 2, U8(u8"无车牌")}, {0x33, 3, 2, c}},
        {{0xA1, 3, 1, kS3}, {0xA2, 3, 2, U8(u8"无车牌")}, {0xA3, 3, 2, c}}}},
      {"53", 0, 53, nullptr, "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS2}, {0x32, 1, 1, b}, {0x33, 3, 2, c}}, {{0xA1, 3, 1, kS2}, {0xA2, 1, 1, b}, {0xA3, 3, 2, c}}}},
      {"54", 0, 54, nullptr, "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS2}, {0x32, 1, 1, b}, {0x33, 3, 3, c}}, {{0xA1, 3, 1, kS2}, {0xA2, 1, 1, b}, {0xA3, 3, 3, c}}}},
      {"55", 0, 55, nullptr, "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS2}, {0x32, 3, 1, b}, {0x33, 3, 1, c}}, {{0xA1, 3, 1, kS2}, {0xA2, 3, 1, b}, {0xA3, 3, 1, c}}}},
      {"56", 0, 56, "请交费", "京A12345", nullptr, nullptr, 30,
       {{{0x31, 3, 1, kS1}, {0x32, 3, 1, b}, {0x33, 3, 3, c}}, {{0xA1, 3, 1, kS1}, {0xA2, 3, 1, b}, {0xA3, 3, 3, c}}}},
      {"57", 0, 57, nullptr, "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS4}, {0x32, 3, 1, b}, {0x33, 3, 2, c}}, {{0xA1, 3, 1, kS4}, {0xA2, 3, 1, b}, {0xA3, 3, 2, c}}}},
      {"58", 0, 58, nullptr, "京A12345", "请交费", nullptr, 30,
       {{{0x31, 3, 1, kS5}, {0x32, 3, 1, b}, {0x33, 3, 3, c}}, {{0xA1, 3, 1, kS5}, {0xA2, 3, 1, b}, {0xA3, 3, 3, c}}}},
      {"65 waiting: blank fourth line, no QR", 1, 65, "甲", "京A12345", "5元", "请等待", 60,
       {{{0x41, 1, 1, a}, {0x42, 2, 2, b}, {0x43, 3, 1, d}, {0x44, 3, 1, "  "}},
        {{0xB1, 1, 1, a}, {0xB2, 2, 2, b}, {0xB3, 3, 1, d}, {0xB4, 3, 1, "  "}}}},
      {"67 waiting with event 128: QR", 128, 67, "甲", "京A12345", "5元", "请等待", 60,
       {{{0x41, 1, 1, a}, {0x42, 2, 2, b}, {0x43, 3, 1, d}, {0x44, 3, 1, "  "}},
        {{0xA1, 1, 1, qr}, {0xA2, 2, 2, b}, {0xA3, 3, 1, d + U8(u8"，") + "  "}}}},
      {"69 with a fourth line: QR, lines 3 and 4 joined", 1, 69, "甲", "京A12345", "5元", "请交费", 60,
       {{{0x41, 1, 1, a}, {0x42, 2, 2, b}, {0x43, 3, 1, d}, {0x44, 3, 1, c}},
        {{0xA1, 1, 1, qr}, {0xA2, 2, 2, b}, {0xA3, 3, 1, d + U8(u8"，") + c}}}},
      {"unknown template", 0, 34, "甲", "乙", nullptr, nullptr, 0, {}},
  };
  // SetUp wipes the fixture for each case, so the QR settings and the serial are set again after
  // it. Serial 77 lets each case check that all frames of one message carry the same number.
  for (const TemplateCase &tc : cases) {
    SetUp();
    strcpy(tDeviceParameterDynamicInfo.ParaQRCode_Text, "https://q.example/p?t=");
    tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = 2;
    GOX40_CommunicationSerialNo = 77;
    Display_DisplayAll(tc.event, tc.templateNo, tc.t1, tc.t2, tc.t3, tc.t4);
    EXPECT_EQ(SentLines(), tc.frames) << tc.what;
    for (const auto &m : DecodedSent()) {
      EXPECT_EQ(m.field("hold"), tc.hold) << tc.what;
      EXPECT_EQ(m.serial, 77) << tc.what;  // every frame of a message under one number
    }
    // An unknown template consumes no serial. Any sent message advances it once, even when it
    // spans two frames.
    EXPECT_EQ(GOX40_CommunicationSerialNo, tc.frames.empty() ? 77 : 78) << tc.what;
  }
}

TEST_F(LedDisplay, QrTextCarriesSecondsOfThePlateEntryUnlessFixed) {
  strcpy(tDeviceParameterDynamicInfo.ParaQRCode_Text, "https://q.example/p?id=");
  Display_SetPlateTimeFunction([]() -> uint32_t { return 1546300800u + 123456u; });
  char qr[160];
  tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = 1;
  // With flag 1 the number 123456 is appended: the time function's value above the base the test
  // adds to it. Flag 2 leaves the base text as it is.
  EXPECT_EQ(std::string(qr, Display_BuildQrText(qr)), "https://q.example/p?id=123456");
  tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = 2;
  EXPECT_EQ(std::string(qr, Display_BuildQrText(qr)), "https://q.example/p?id=");
  // A base text filling its whole field (no terminator) stays within it.
  memset(tDeviceParameterDynamicInfo.ParaQRCode_Text, 'q', sizeof tDeviceParameterDynamicInfo.ParaQRCode_Text);
  tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = 0;
  // Flag 0 also appends the number. All 128 bytes of the unterminated field are kept, and qr[160]
  // leaves room for them plus the suffix.
  EXPECT_EQ(std::string(qr, Display_BuildQrText(qr)), std::string(128, 'q') + "123456");
  // Clears the time function so later tests do not see it.
  Display_SetPlateTimeFunction(nullptr);
}

TEST_F(LedDisplay, FramesStayWithin255BytesShorteningFromTheLastLine) {
  std::string wide;  // 63 two-byte characters: 126 bytes
  for (int i = 0; i < 63; ++i) wide += "车";
  const std::string wideUtf8 = [] {
    std::string s;
    for (int i = 0; i < 63; ++i) s += U8(u8"车");
    return s;
  }();
  // One line of 238 bytes fits exactly and is sent whole.
  const std::string longest(238, 'x');
  // A single line of count 1 with hold 30. The 238 text bytes plus 17 bytes of frame and line
  // overhead make exactly 255.
  DisplayLayout one{1, {{longest.c_str(), 36, 3, 1}}, 30, 0};
  Display_DisplayMode64x64(&one);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].size(), 255u);
  EXPECT_EQ(DecodedSent()[0].lines.at(0).text, longest);

  // Four long lines: the fourth and third give way first, then the second,
  // cut between characters.
  SetUp();
  // Four lines of 126 bytes each would need 504 bytes. Line one stays whole, line two keeps 48
  // characters (96 bytes), and lines three and four are emptied. That totals 254 bytes, because a
  // 49th two-byte character would make 256.
  Display_DisplayAll(1, 65, wide.c_str(), wide.c_str(), wide.c_str(), wide.c_str());
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 2u);
  for (const auto &f : Sent()) EXPECT_LE(f.size(), 255u);
  ASSERT_EQ(m[0].lines.size(), 4u);
  EXPECT_EQ(m[0].lines[0].text, wideUtf8);
  EXPECT_EQ(m[0].lines[1].text, wideUtf8.substr(0, 48 * 3));
  EXPECT_EQ(m[0].lines[2].text, "");
  EXPECT_EQ(m[0].lines[3].text, "");
  EXPECT_EQ(Sent()[0].size(), 254u);

  // The template-49 join is bounded (63 bytes), also between characters.
  SetUp();
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "欢";
  // The join is 20 characters, the comma and 10 characters: 40 + 2 + 20 = 62 bytes. An eleventh
  // character would reach 64, over the 63-byte bound.
  Display_DisplayAll(1, 49, twenty.c_str(), "A", twenty.c_str(), nullptr);
  const auto j = DecodedSent();
  ASSERT_EQ(j.size(), 2u);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += U8(u8"欢");
  expected += U8(u8"，");
  for (int i = 0; i < 10; ++i) expected += U8(u8"欢");
  EXPECT_EQ(j[0].lines.at(2).text, expected);
}

TEST_F(LedDisplay, LineCountOutsideOneToFourAndOtherDisplayTypesShowNothing) {
  // Line counts 0 and 5 fall outside one to four, so neither layout sends anything.
  DisplayLayout none{0, {}, 30, 0};
  Display_DisplayMode64x64(&none);
  DisplayLayout five{5, {}, 30, 0};
  Display_DisplayMode64x64(&five);
  // Display types 0, 5, 8 and 20, and the XinLuWei call, also send nothing. The serial is never
  // advanced, so it stays at 0.
  for (uint8_t type : {0, 5, 8, 20}) {
    tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = type;
    Display_DisplayAll(1, 33, "a", "b", nullptr, nullptr);
  }
  Display_DisplayXinLuWei(1, 33, "a", "b", nullptr, nullptr);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(GOX40_CommunicationSerialNo, 0);
  // Each of these display types sends exactly one frame for the two-line template 33.
  for (uint8_t type : {2, 4, 6, 7, 19}) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = type;
    Display_DisplayAll(1, 33, "a", "b", nullptr, nullptr);
    EXPECT_EQ(Sent().size(), 1u) << int(type);
  }
}

TEST_F(LedDisplay, Kov04BoardGetsLightAndMoneyFrames) {
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 1;
  struct Case {
    uint8_t event;
    const char *text2;
    // An empty expected string marks a case where no frame may go out.
    const char *expected;  // "" = nothing sent
  };
  // Events 16, 32 and 48 each give a fixed frame. Event 64 gives a money frame built from the
  // digits before the unit in text2. With no digits, or with an empty or null text2, nothing is
  // sent, and event 80 sends nothing at all.
  const Case cases[] = {
      {16, nullptr, "AA 00 0A 00 01 03 06 01 01 02 04 04 10 00 A5"},
      {32, nullptr, "AA 00 0A 00 01 03 06 01 01 01 04 04 10 00 A5"},
      {48, nullptr, "AA 00 0A 00 01 03 06 01 01 03 04 04 10 00 A5"},
      {64, "1234元", "AA 00 10 00 01 03 0C 02 01 01 04 04 10 00 00 04 31 32 33 34 00 A5"},
      {64, "5元", "AA 00 10 00 01 03 0C 02 01 01 04 04 10 00 00 01 35 00 A5"},
      {64, "元", ""},
      {64, "", ""},
      {64, nullptr, ""},
      {80, "1234元", ""},
  };
  for (const Case &c : cases) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 1;
    Display_DisplayAll(c.event, 50, "x", c.text2, "y", nullptr);
    if (c.expected[0] == '\0') {
      EXPECT_TRUE(Sent().empty()) << int(c.event);
      continue;
    }
    ASSERT_EQ(Sent().size(), 1u) << int(c.event);
    EXPECT_EQ(HexOf(Sent()[0]), HexOf(Hex(c.expected))) << int(c.event);
    // Unlike the other boards' frames, these leave the serial counter at 0.
    EXPECT_EQ(GOX40_CommunicationSerialNo, 0);  // KOV04 frames carry no number
  }
  // Decoded: the money text without its unit.
  SetUp();
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 1;
  // Template 0 and null texts still yield the money frame, which depends only on event 64 and
  // text2. The decimal point is kept and the unit is stripped.
  Display_DisplayAll(64, 0, nullptr, "12.5元", nullptr, nullptr);
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "Kov04Money");
  EXPECT_EQ(m[0].texts.at(0), "12.5");
}

}  // namespace
}  // namespace lane_LedDisplay_test
