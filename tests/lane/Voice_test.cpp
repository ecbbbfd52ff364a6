// exec-charset: GBK
// Voice prompts: the phrase tables' bytes, clip lists from texts, money and
// days, the clip writers' capacity, and the voice window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxVoice.h"
#include "board_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Voice_test {

// Both namespaces keep these helpers and tests apart from same-named ones in the other test files
// built into one binary.
inline namespace local {

using boardtest::BoardTest;
using boardtest::DecodedSent;
using boardtest::Hex;
using boardtest::HexOf;
using boardtest::Sent;
using boardtest::U8;

// Adds nothing to BoardTest; the fixture's board capture is what lets the tests read the frames
// the voice calls send through Sent() and DecodedSent().
class Voice : public BoardTest {};

using Clips = std::vector<uint8_t>;
// Each digit clip is that digit's ASCII code, so D(5) is 53 and matches the '5' stored in
// VoiceTextInfo[53].
constexpr uint8_t D(int digit) { return static_cast<uint8_t>(48 + digit); }
// Clip numbers for the number words used in the expected lists below; kPoint precedes the tenths
// digit.
constexpr uint8_t kZero = 0, kTen = 1, kHundred = 2, kThousand = 3, kWan = 4, kYuan = 5, kPoint = 17;

TEST(VoiceTables, HoldTheExactGbkBytes) {
  // Compares exactly n bytes as hex, so the checks do not rely on a terminator and cover entries
  // whose two forms have the same length.
  auto bytes = [](const char *text, size_t n) { return boardtest::HexOf(std::vector<uint8_t>(text, text + n)); };
  // The spoken form differs from the written one in one character.
  const VoiceTextEntry &e120 = VoiceTextInfo[120];
  EXPECT_EQ(e120.index, 120);
  EXPECT_EQ(e120.length, 16);
  // The voice and display forms share the first twelve bytes and differ only in the two that
  // follow.
  EXPECT_EQ(bytes(e120.voice, 16), "D3 D0 C5 C6 B3 B5 C7 EB B5 B9 B3 B5 B3 E6 CA D4");
  EXPECT_EQ(bytes(e120.display, 16), "D3 D0 C5 C6 B3 B5 C7 EB B5 B9 B3 B5 D6 D8 CA D4");
  // Length counts bytes before the terminator: a 16-byte phrase has its 0 at index 16.
  EXPECT_EQ(e120.voice[16], 0);
  // Digits and letters are one ASCII byte; empty entries have length 0.
  EXPECT_EQ(VoiceTextInfo[53].length, 1);
  EXPECT_EQ(VoiceTextInfo[53].voice[0], '5');
  EXPECT_EQ(VoiceTextInfo[90].voice[0], 'Z');
  // Empty slots still carry their own index, so lookups by index stay aligned across gaps.
  for (int empty : {18, 47, 58, 64, 91, 99, 178, 180, 182, 189, 197, 199, 241, 255}) {
    EXPECT_EQ(VoiceTextInfo[empty].length, 0) << empty;
    EXPECT_EQ(VoiceTextInfo[empty].index, empty);
  }
  EXPECT_EQ(bytes(VoiceTextInfo[236].voice, VoiceTextInfo[236].length), "CE E4 BE AF");  // 武警
  EXPECT_STREQ(VoiceTextInfo[103].voice, "天到期，");
  EXPECT_STREQ(VoiceTextInfo[103].display, "天到期");
  // Numbered phrases, both forms of the retry phrase.
  EXPECT_EQ(bytes(DisplayAndVoiceStringBuffer[65].text, 16), "D3 D0 C5 C6 B3 B5 C7 EB B5 B9 B3 B5 D6 D8 CA D4");
  EXPECT_EQ(bytes(DisplayAndVoiceStringBuffer[66].text, 16), "D3 D0 C5 C6 B3 B5 C7 EB B5 B9 B3 B5 B3 E6 CA D4");
  EXPECT_STREQ(DisplayAndVoiceStringBuffer[0].text, "欢迎光临");
  EXPECT_STREQ(DisplayAndVoiceStringBuffer[181].text, "扣款成功");
  EXPECT_STREQ(DisplayAndVoiceStringBuffer[19].text, "");
  EXPECT_STREQ(DisplayAndVoiceStringBuffer[255].text, "");
}

TEST(VoiceClips, MoneyIsReadOut) {
  struct Case {
    uint16_t amount;
    Clips clips;
  };
  // Amounts are in tenths: 125 reads as twelve point five, and 10 is a whole one with no point.
  // Inner zeros are spoken once (1005 reads one hundred zero point five), and trailing zeros are
  // dropped (300 reads three ten).
  const Case cases[] = {
      {0, {kZero, kYuan}},
      {5, {kZero, kPoint, D(5), kYuan}},
      {10, {D(1), kYuan}},
      {125, {D(1), kTen, D(2), kPoint, D(5), kYuan}},
      {1005, {D(1), kHundred, kZero, kPoint, D(5), kYuan}},
      {1020, {D(1), kHundred, kZero, D(2), kYuan}},
      {12000, {D(1), kThousand, D(2), kHundred, kYuan}},
      {10000, {D(1), kThousand, kYuan}},
      {10010, {D(1), kThousand, kZero, D(1), kYuan}},
      {20100, {D(2), kThousand, kZero, D(1), kTen, kYuan}},
      {65535, {D(6), kThousand, D(5), kHundred, D(5), kTen, D(3), kPoint, D(5), kYuan}},
      {300, {D(3), kTen, kYuan}},
  };
  for (const Case &c : cases) {
    uint8_t clips[32];
    uint16_t count = 99;
    Voice_ChangeNumberToVoiceMoney(c.amount, clips, &count, sizeof clips);
    EXPECT_EQ(Clips(clips, clips + count), c.clips) << c.amount;
  }
}

TEST(VoiceClips, DaysAreReadOutWithoutZeros) {
  struct Case {
    uint16_t days;
    Clips clips;
  };
  // Unlike money, days are whole numbers and no zero word is spoken: 105 gives one hundred five,
  // and 0 gives an empty list. Large counts group by wan, so 30405 gives three wan four hundred
  // five.
  const Case cases[] = {
      {105, {D(1), kHundred, D(5)}}, {20, {D(2), kTen}}, {0, {}}, {7, {D(7)}},
      {30405, {D(3), kWan, D(4), kHundred, D(5)}}, {65535, {D(6), kWan, D(5), kThousand, D(5), kHundred, D(3), kTen, D(5)}},
  };
  for (const Case &c : cases) {
    uint8_t clips[32];
    uint16_t count = 99;
    Voice_ChangeNumberToVoiceDay(c.days, clips, &count, sizeof clips);
    EXPECT_EQ(Clips(clips, clips + count), c.clips) << c.days;
  }
}

TEST(VoiceClips, TextsBecomeClipsFirstMatchWins) {
  struct Case {
    const char *text;
    Clips clips;
    uint16_t matched;
  };
  // The return value is the number of text bytes matched: eight for the six ASCII characters plus
  // the two-byte first character. The scan stops at the first unmatched part, and null or empty
  // text yields no clips.
  const Case cases[] = {
      {"请补交停车费，", {137, 135}, 12},
      {"请支付停车费，", {153}, 14},
      {"请减速通过", {108}, 10},
      {"京A12345", {200, 65, 49, 50, 51, 52, 53}, 8},
      {"零元", {}, 0},  // number words are below the matched range
      {"abc", {}, 0},
      {"", {}, 0},
      {nullptr, {}, 0},
      {"欢迎光临京", {190, 200}, 10},
  };
  for (const Case &c : cases) {
    uint8_t clips[kVoiceClipListSize];
    uint16_t count = 99;
    EXPECT_EQ(Voice_PreparePlayIndex(c.text, clips, &count, kVoiceClipListSize), c.matched) << (c.text ? c.text : "null");
    EXPECT_EQ(Clips(clips, clips + count), c.clips) << (c.text ? c.text : "null");
  }
}

TEST(VoiceClips, WritersNeverRunPastTheirCapacity) {
  // A prompt list of 256 entries: a long text fills it and stops there; the
  // number written behind it gets only the room that is left.
  uint8_t list[kVoiceClipListSize + 8];
  // The eight bytes past the 256-entry capacity are set to 0xEE as guards, checked below to be
  // untouched.
  memset(list, 0xEE, sizeof list);
  std::string text(300, 'A');
  uint16_t count = 0;
  EXPECT_EQ(Voice_PreparePlayIndex(text.c_str(), list, &count, kVoiceClipListSize), 256);
  EXPECT_EQ(count, 256);
  uint16_t more = 99;
  // Only the room left after the text is offered. Here it is zero, so the money writer reports no
  // clips.
  Voice_ChangeNumberToVoiceMoney(125, list + count, &more, static_cast<uint16_t>(kVoiceClipListSize - count));
  EXPECT_EQ(more, 0);
  Voice_ChangeNumberToVoiceDay(105, list + count, &more, 0);
  EXPECT_EQ(more, 0);
  for (size_t i = kVoiceClipListSize; i < sizeof list; ++i) EXPECT_EQ(list[i], 0xEE) << i;
  // With some room, the first clips are written.
  uint8_t small[3];
  // With room for three, the first three clips of 12.5 are kept and the rest are dropped.
  Voice_ChangeNumberToVoiceMoney(125, small, &more, sizeof small);
  EXPECT_EQ(Clips(small, small + more), (Clips{D(1), kTen, D(2)}));
}

TEST_F(Voice, WindowDecidesWhetherAPromptIsSpoken) {
  struct Case {
    uint16_t start, end, minute;
    bool spoken;
  };
  // Both ends of the window are inclusive. When start is after end the window wraps past midnight,
  // so 1320–420 speaks at 1380 and 419 but not at 720. When start equals end, every minute is
  // inside.
  const Case cases[] = {
      {1320, 420, 720, false}, {1320, 420, 1380, true}, {1320, 420, 419, true}, {1320, 420, 420, true},
      {1320, 420, 421, false}, {480, 1200, 479, false}, {480, 1200, 480, true}, {480, 1200, 1200, true},
      {480, 1200, 1201, false}, {600, 600, 0, true},    {600, 600, 1439, true}, {0, 1440, 1439, true},
  };
  for (const Case &c : cases) {
    // Runs the fixture's set-up again so each case's count of sent frames is its own.
    SetUp();
    tDeviceParameterDynamicInfo.ParaBusiness_VoicePlayTimeStart = c.start;
    tDeviceParameterDynamicInfo.ParaBusiness_VoicePlayTimeEnd = c.end;
    // Adds 59 seconds so a case at minute 420 is still 420 at the last second of that minute,
    // which checks the inclusive end.
    ulSystemTimerCount = kSystemTimerPreset + c.minute * 60u + 59u;
    Voice_StartPlay(0, "请入场");
    EXPECT_EQ(Sent().size(), c.spoken ? 1u : 0u) << c.start << "-" << c.end << " at " << c.minute;
  }
}

TEST_F(Voice, ModeChoosesClipsOrSpeech) {
  const uint8_t clips[] = {192, 108};
  // With 0 nothing is sent, 1 sends the clip list, and the other values tried (2 and 7) send the
  // text as speech.
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 0;
  Voice_StartPlay(2, clips);
  EXPECT_TRUE(Sent().empty());
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 1;
  Voice_StartPlay(2, clips);
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 2;
  Voice_StartPlay(0, "请入场");  // speech ignores the count
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 7;
  Voice_StartPlay(0, "一路顺风");
  const auto m = DecodedSent();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "PlayClips");
  EXPECT_EQ(m[0].clips, (Clips{192, 108}));
  EXPECT_EQ(m[1].name, "Speak");
  EXPECT_EQ(m[1].texts.at(0), U8(u8"请入场"));
  EXPECT_EQ(m[2].texts.at(0), U8(u8"一路顺风"));
}

}  // namespace
}  // namespace lane_Voice_test
