// The board frame decoder of the stand-ins: what it reads from well-formed
// frames, and the reason it gives for every kind of malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardRecording.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace tools_BoardDecode_test {

inline namespace local {

using boardsim::BoardMessage;
using boardsim::DecodeBoardFrame;

// Keeps only the hex digits, so spaces and other separators are ignored, then reads them in pairs;
// an odd last digit is dropped because the loop needs two digits left. For example, "AB C" becomes
// the single byte 0xAB, and "" becomes no bytes.
std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Uses EXPECT rather than ASSERT, so a refused frame still returns the untouched message and the
// checks that follow fail against it; the decoder's reason is printed with the failure.
BoardMessage DecodeOk(const std::string &hex) {
  const auto bytes = Hex(hex);
  BoardMessage m;
  std::string error;
  EXPECT_TRUE(DecodeBoardFrame(bytes.data(), bytes.size(), &m, &error)) << error;
  return m;
}

TEST(BoardDecode, ReadsCommandsFieldsAndTexts) {
  const BoardMessage volume = DecodeOk("AA A0 06 00 00 09 01 32 E2 A5");
  EXPECT_EQ(volume.name, "VoiceVolume");
  EXPECT_EQ(volume.field("volume"), 50);
  // A field the frame does not carry reads as -1, not 0.
  EXPECT_EQ(volume.field("nothing"), -1);

  const BoardMessage led = DecodeOk(
      "AA A0 22 05 03 03 1A 21 0B 24 03 01 B3 B5 B5 C0 BF AA C6 F4 22 0B 24 03 01 D5 FD B3 A3 CD A8 D0 D0 0B 01 1E F7 "
      "A5");
  EXPECT_EQ(led.name, "LedText");
  EXPECT_EQ(led.serial, 0x0305);
  EXPECT_EQ(led.field("hold"), 30);
  ASSERT_EQ(led.lines.size(), 2u);
  EXPECT_EQ(led.lines[0].tag, 0x21);
  EXPECT_EQ(led.lines[0].text, "车道开启");
  EXPECT_EQ(led.lines[1].text, "正常通行");
  // The description prints the serial in decimal (0x0305 is 773), then the name, the fields as
  // name=value, and each line with its tag in hex.
  EXPECT_EQ(boardsim::DescribeBoardMessage(led), "#773 LedText hold=30 [0x21 36/3/1 车道开启] [0x22 36/3/1 正常通行]");

  const BoardMessage status = DecodeOk("AA A0 0C 01 02 0C 07 31 05 01 21 00 30 00 4A A5");
  EXPECT_EQ(status.name, "Status");
  EXPECT_EQ(status.serial, 0x0201);
  EXPECT_EQ(status.field("gate"), 1);
  EXPECT_EQ(status.field("loops"), 0x21);
  EXPECT_EQ(status.field("communication"), 0x3000);

  const BoardMessage speak = DecodeOk("AA A0 0A 03 00 30 05 B3 B5 B5 C0 00 BF A5");
  EXPECT_EQ(speak.name, "Speak");
  EXPECT_EQ(speak.texts, std::vector<std::string>{"车道"});

  const BoardMessage clips = DecodeOk("AA A0 08 04 00 A1 03 01 02 03 56 A5");
  EXPECT_EQ(clips.clips, (std::vector<uint8_t>{1, 2, 3}));

  const BoardMessage unknown = DecodeOk("AA A0 07 05 00 77 02 01 02 28 A5");
  EXPECT_EQ(unknown.name, "Unknown");

  // Frames whose second byte is 00 rather than A0 decode in the KOV04 form, which sets kov04 and
  // gives names of their own.
  const BoardMessage money = DecodeOk("AA 00 10 00 01 03 0C 02 01 01 04 04 10 00 00 04 31 32 33 34 00 A5");
  EXPECT_TRUE(money.kov04);
  EXPECT_EQ(money.name, "Kov04Money");
  EXPECT_EQ(money.texts, std::vector<std::string>{"1234"});
  const BoardMessage red = DecodeOk("AA 00 0A 00 01 03 06 01 01 02 04 04 10 00 A5");
  EXPECT_EQ(red.texts, std::vector<std::string>{"red"});
}

TEST(BoardDecode, MalformedFramesAreRefusedWithTheirReason) {
  struct Case {
    const char *hex;
    const char *reason;
  };
  // Each reason only needs to be part of the decoder's error text, so a short one such as "LED"
  // passes for any error that mentions it.
  const Case cases[] = {
      {"", "empty frame"},
      {"55 A0 06 00 00 09 01 32 E2 A5", "start byte 0x55"},
      {"AA A0 06 00 00 09 01 32", "shorter than the 9-byte minimum"},
      {"AA A1 06 00 00 09 01 32 E3 A5", "address byte 0xA1"},
      {"AA A0 06 00 00 09 01 32 E2 A6", "end byte 0xA6"},
      {"AA A0 07 00 00 09 01 32 E3 A5", "length byte 7 for a frame of 10 bytes"},
      {"AA A0 06 00 00 09 01 32 E0 A5", "checksum 0xE0, computed 0xE2"},
      {"AA A0 06 00 00 09 02 32 E3 A5", "data length 2 but the frame holds 1"},
      {"AA A0 07 00 00 30 02 61 62 9C A5", "not terminated"},
      {"AA A0 10 00 00 03 08 11 28 24 03 01 61 62 63 0B 01 1E 6C A5", "runs past the data"},
      {"AA A0 0D 00 00 03 08 11 06 24 03 01 61 62 63 1D A5", "LED"},
      {"AA A0 10 00 00 03 09 11 06 24 03 01 61 62 63 0B 01 1E 4B A5", "LED data length 9 but the lines hold 8"},
      {"AA A0 14 00 00 01 0F 32 07 E1 07 02 15 00 00 00 31 04 00 00 00 00 31 A5", "item tag 0x32 where 0x31"},
      {"AA 00 10 00 01 03 0C 02 01 01 04 04 10 00 00 09 31 32 33 34 00 A5", "for a count of 9"},
      {"AA 00 0A 00 01 03 06 01 01 07 04 04 10 00 A5", "KOV04 light colour 0x07"},
  };
  // Every case runs even after one fails, and the hex is printed with each failure so the failing
  // case can be told apart.
  for (const Case &c : cases) {
    const auto bytes = Hex(c.hex);
    BoardMessage m;
    std::string error;
    EXPECT_FALSE(DecodeBoardFrame(bytes.data(), bytes.size(), &m, &error)) << c.hex;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.hex << " gave: " << error;
  }
}

// Bytes below 0x20 come out as {XX}, and bytes that form no GBK character come out as <XX>,
// including a lead byte with nothing after it. The ASCII and GBK bytes around them are still
// converted.
TEST(BoardDecode, TextsShowControlAndForeignBytes) {
  const std::vector<uint8_t> text = {0x02, 0x05, 0x1F, 'h', 0xB3, 0xB5, 0xFF, 'x', 0xB3};
  EXPECT_EQ(boardsim::GbkToUtf8(text.data(), text.size()), "{02}{05}{1F}h车<FF>x<B3>");
}

// Only requests of type 0x1037 are decoded, in their recorded order; a frame in one of them that
// fails to decode still gives a message, named "Invalid", whose first text holds the reason.
TEST(BoardDecode, PicksTheRs485PassThroughOutOfTheRecordedCommands) {
  std::vector<camsim::CommandRequest> requests(4);
  requests[0].header.u32Type = 0x5065;  // barrier: not for the board
  requests[1].header.u32Type = 0x1037;
  requests[1].payload = Hex("AA A0 06 00 00 09 01 32 E2 A5");
  requests[2].header.u32Type = 0x1043;  // RS232 port: not the board
  requests[2].payload = Hex("AA A0 06 00 00 09 01 32 E2 A5");
  requests[3].header.u32Type = 0x1037;
  requests[3].payload = Hex("AA A0 06 00 00 09 01 32 E0 A5");
  const auto messages = boardsim::DecodeRs485Requests(requests);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].name, "VoiceVolume");
  EXPECT_EQ(messages[1].name, "Invalid");
  EXPECT_NE(messages[1].texts.at(0).find("checksum"), std::string::npos);
}

}  // namespace
}  // namespace tools_BoardDecode_test
