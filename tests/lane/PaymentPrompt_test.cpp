// The payment prompts: a notice's fee, parking time, method mask and paid
// amount turned into the four display texts, the speech text and the clip
// list; what reaches the board in clip and in speech mode; the two
// sensorless-payment prompts and their channel texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BoardDecode.h"
#include "GbkText.h"
#include "JuxPaymentPrompt.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PaymentPrompt_test {

inline namespace local {

using lanetest::LaneHarness;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Gbk(const char8_t *text) { return standin::Utf8ToGbk(U8(text)).value(); }
std::string Utf8(const char *gbk) {
  return boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbk), strlen(gbk));
}

BusinessPaymentNotice Notice(uint16_t fee, uint32_t minutes, uint8_t mask, uint16_t payed,
                             const std::string &plate = Gbk(u8"粤B12345")) {
  BusinessPaymentNotice n{};
  memcpy(n.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
  n.Minutes = minutes;
  n.ParkingFee = static_cast<uint16_t>(fee + 7);  // never read by the prompts
  n.RealFee = fee;
  n.Discount = 7;
  n.Payed = payed;
  n.ucPayMethod = mask;
  return n;
}

std::vector<uint8_t> Clips(const PaymentNoticePrompt &p) { return {p.ucClips, p.ucClips + p.usClipCount}; }

struct PromptCase {
  uint16_t fee;
  uint32_t minutes;
  uint8_t mask;
  uint16_t payed;
  uint8_t event, templateNo;
  const char8_t *label, *amount, *line4, *speech;
  std::vector<uint8_t> clips;
};

TEST(PaymentNoticePrompt, MethodTableFailedRowsAndFreePrompt) {
  LaneHarness lane;
  const PromptCase cases[] = {
      // WeChat scan, a day and an hour parked: clips "请支付停车费，", one ten two point five yuan.
      {125, 1500, 0x01, 0, 128, 67, u8"微信支付", u8"12.5元", u8"停车1天1小时00分钟",
       u8"请用微信扫码支付停车费，12.5元", {153, 49, 1, 50, 17, 53, 5}},
      // A failed WeChat pay code with something paid already: the remainder wording and the
      // failure request as line 4; the clip matcher takes "请补交" and "停车费".
      {50, 0, 0x84, 3, 64, 68, u8"微信支付", u8"5元", u8"扣款失败，请支付后出场",
       u8"扣款失败，请用微信付款码补交停车费，5元", {152, 137, 135, 53, 5}},
      // Fee 0: the free prompt whatever the mask.
      {0, 0, 0x13, 0, 64, 65, u8"停车费", u8"0元", u8"请等待", u8"本次不需支付停车费，", {162}},
      {0, 61, 0x84, 9, 64, 65, u8"停车费", u8"0元", u8"扣款失败，停车0天1小时01分钟", u8"本次不需支付停车费，", {162}},
      // Failed without any method: the plain request, no failure words.
      {30, 0, 0x80, 0, 64, 66, u8"请交费", u8"3元", u8"请等待", u8"请交费，3元", {153, 51, 5}},
      {20, 1500, 0x80, 1, 64, 69, u8"请补交", u8"2元", u8"停车1天1小时00分钟", u8"请补交，2元", {137, 135, 50, 5}},
      // Scan-to-pay (64..67): the word in the pay speech, the label in the remainder speech.
      {20, 61, 0x41, 0, 128, 67, u8"扫码支付", u8"2元", u8"停车0天1小时01分钟", u8"请扫码支付停车费，2元",
       {153, 50, 5}},
      {21, 0, 0x40, 5, 128, 68, u8"扫码支付", u8"2.1元", u8"请等待", u8"请扫码支付补交停车费，2.1元",
       {137, 135, 50, 17, 49, 5}},
      // Failed 64 keeps scan-to-pay without failure words; failed 65..67 take the general failed row.
      {20, 0, 0xC0, 0, 128, 66, u8"扫码支付", u8"2元", u8"请等待", u8"请扫码支付停车费，2元", {153, 50, 5}},
      {20, 0, 0xC1, 0, 128, 66, u8"电子支付", u8"2元", u8"扣款失败，请支付后出场",
       u8"扣款失败，请用微信、支付宝或者云闪付支付停车费，2元", {152, 153, 50, 5}},
      {20, 1500, 0x81, 0, 128, 67, u8"微信支付", u8"2元", u8"扣款失败，停车1天1小时00分钟",
       u8"扣款失败，请用微信扫码支付停车费，2元", {152, 153, 50, 5}},
      // A combination without a row of its own: the general row.
      {1000, 0, 0x07, 0, 128, 66, u8"电子支付", u8"100元", u8"请等待",
       u8"请用微信、支付宝或者云闪付支付停车费，100元", {153, 49, 2, 5}},
      {15, 0, 0x31, 2, 128, 68, u8"电子支付", u8"1.5元", u8"请等待",
       u8"请用微信、支付宝或者云闪付补交停车费，1.5元", {137, 135, 49, 17, 53, 5}},
      // Rows of the pay codes and QuickPass.
      {10, 0, 0x08, 0, 64, 66, u8"支付宝", u8"1元", u8"请等待", u8"请用支付宝付款码支付停车费，1元", {153, 49, 5}},
      {10, 0, 0x12, 0, 128, 66, u8"扫码支付", u8"1元", u8"请等待", u8"请用云闪付或支付宝扫码支付停车费，1元",
       {153, 49, 5}},
      {10, 0, 0x30, 0, 128, 66, u8"云闪付", u8"1元", u8"请等待", u8"请用云闪付支付停车费，1元", {153, 49, 5}},
      {10, 0, 0xA4, 0, 64, 66, u8"扫码支付", u8"1元", u8"扣款失败，请支付后出场",
       u8"扣款失败，请用微信或云闪付付款码支付停车费，1元", {152, 153, 49, 5}},
  };
  for (const PromptCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "fee " << c.fee << " minutes " << c.minutes << " mask 0x" << std::hex
                                    << int{c.mask} << " payed " << std::dec << c.payed);
    const BusinessPaymentNotice n = Notice(c.fee, c.minutes, c.mask, c.payed);
    PaymentNoticePrompt p;
    Communication_PrepareNoticePrompt(&n, &p);
    EXPECT_EQ(p.ucFree, c.fee == 0 ? 1 : 0);
    EXPECT_EQ(p.ucEvent, c.event);
    EXPECT_EQ(p.ucTemplate, c.templateNo);
    EXPECT_EQ(Utf8(p.cLabel), U8(c.label));
    EXPECT_EQ(Utf8(p.cAmount), U8(c.amount));
    EXPECT_EQ(Utf8(p.cPlate), U8(u8"粤B12345"));
    EXPECT_EQ(Utf8(p.cLine4), U8(c.line4));
    EXPECT_EQ(Utf8(p.cSpeech), U8(c.speech));
    EXPECT_EQ(Clips(p), c.clips);
  }
}

TEST(PaymentNoticePrompt, AmountAndTimeTexts) {
  LaneHarness lane;
  struct Case {
    uint16_t fee;
    uint32_t minutes;
    const char8_t *amount, *line4;
  };
  const Case cases[] = {
      {1, 59, u8"0.1元", u8"停车0天0小时59分钟"},
      {10, 60, u8"1元", u8"停车0天1小时00分钟"},
      {65535, 1439, u8"6553.5元", u8"停车0天23小时59分钟"},
      {100, 1440 * 400 + 5, u8"10元", u8"停车400天0小时05分钟"},
  };
  for (const Case &c : cases) {
    const BusinessPaymentNotice n = Notice(c.fee, c.minutes, 0x01, 0);
    PaymentNoticePrompt p;
    Communication_PrepareNoticePrompt(&n, &p);
    EXPECT_EQ(Utf8(p.cAmount), U8(c.amount));
    EXPECT_EQ(Utf8(p.cLine4), U8(c.line4));
  }
  char amount[32];
  Communication_AmountText(125, true, amount);
  EXPECT_EQ(Utf8(amount), U8(u8"12.5元，"));
}

// A plate that fills its ten bytes has no terminator: the text stops there
// and never takes in the byte behind it.
TEST(PaymentNoticePrompt, PlateStopsAtItsTenBytes) {
  LaneHarness lane;
  BusinessPaymentNotice n = Notice(10, 0, 1, 0, Gbk(u8"粤B1234567"));
  n.ucReserved = 'X';
  PaymentNoticePrompt p;
  Communication_PrepareNoticePrompt(&n, &p);
  EXPECT_EQ(Utf8(p.cPlate), U8(u8"粤B1234567"));
  n = Notice(10, 0, 1, 0, Gbk(u8"粤B1"));
  Communication_PrepareNoticePrompt(&n, &p);
  EXPECT_EQ(Utf8(p.cPlate), U8(u8"粤B1"));
}

// Names of the board messages and the texts they carry, in order.
std::vector<std::string> Kinds(const LaneHarness &lane) {
  std::vector<std::string> out;
  for (const auto &o : lane.Outputs()) {
    const std::string kind = o.kind == lanetest::LaneOutput::kBoard ? o.board.name : o.Describe();
    if (out.empty() || out.back() != kind) out.push_back(kind);
  }
  return out;
}

TEST(PaymentNoticePay, ShowsThePromptAndSpeaksItInSpeechMode) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_Voice = 2;
  lane.Dynamic().ExistFlag_LedDisplay = 3;
  const BusinessPaymentNotice n = Notice(125, 1500, 0x01, 0);
  char work[kNoticeWorkSize];
  memset(work, 'Z', sizeof work);
  uint8_t clips[kNoticeClipSize] = {};
  Communication_Notice_Pay(&n, work, clips);
  const auto texts = lane.BoardTexts();
  const std::vector<std::string> expected = {U8(u8"微信支付"), U8(u8"12.5元"), U8(u8"粤B12345"),
                                             U8(u8"停车1天1小时00分钟"), U8(u8"请用微信扫码支付停车费，12.5元")};
  for (const std::string &t : expected) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
  }
  EXPECT_EQ(Kinds(lane).back(), "Speak");
  EXPECT_EQ(Utf8(work), U8(u8"12.5元"));
  EXPECT_EQ(Utf8(work + kNoticeWorkTextOffset), U8(u8"请用微信扫码支付停车费，12.5元"));
  EXPECT_EQ(work[kNoticeWorkSize - 1], 0) << "the work buffer is cleared first";
  // The clip list is kept in the lane record even when it is not played.
  EXPECT_EQ(std::vector<uint8_t>(lane.Lane().ucVoiceIndex, lane.Lane().ucVoiceIndex + lane.Lane().usVoiceIndexCount),
            (std::vector<uint8_t>{153, 49, 1, 50, 17, 53, 5}));
}

TEST(PaymentNoticePay, ClipModePlaysTheLaneRecordsClipsOrTheCallersForTheFreePrompt) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_Voice = 1;
  char work[kNoticeWorkSize];
  uint8_t clips[kNoticeClipSize] = {};

  const BusinessPaymentNotice pay = Notice(50, 0, 0x84, 3);
  Communication_Notice_Pay(&pay, work, clips);
  ASSERT_FALSE(lane.Outputs().empty());
  const auto &played = lane.Outputs().back().board;
  EXPECT_EQ(played.name, "PlayClips");
  EXPECT_EQ(played.clips, (std::vector<uint8_t>{152, 137, 135, 53, 5}));
  EXPECT_EQ(clips[0], 0) << "only the free prompt writes the caller's clips";

  lane.ClearOutputs();
  lane.Lane().tDisplayXinLuWei.ulParkingMinutes = 0;
  const BusinessPaymentNotice free = Notice(0, 95, 0x01, 0);
  Communication_Notice_Pay(&free, work, clips);
  EXPECT_EQ(lane.Outputs().back().board.name, "PlayClips");
  EXPECT_EQ(lane.Outputs().back().board.clips, (std::vector<uint8_t>{162}));
  EXPECT_EQ(clips[0], 162);
  EXPECT_EQ(lane.Lane().usVoiceIndexCount, 5) << "the lane record keeps the earlier prompt";
  EXPECT_EQ(uint32_t{lane.Lane().tDisplayXinLuWei.ulParkingMinutes}, 95u);
  const auto texts = lane.BoardTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), U8(u8"停车0天1小时35分钟")), texts.end());
}

TEST(PaymentNoticePay, ScanToPayThroughTheNotice) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_Voice = 2;
  char work[kNoticeWorkSize];
  uint8_t clips[kNoticeClipSize] = {};
  const BusinessPaymentNotice n = Notice(20, 0, 0x42, 0);
  Communication_Notice_Pay(&n, work, clips);
  const auto texts = lane.BoardTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), U8(u8"扫码支付")), texts.end());
  EXPECT_EQ(texts.back(), U8(u8"请扫码支付停车费，2元"));
  EXPECT_EQ(lane.Lane().usVoiceIndexCount, 3);
}

TEST(PaymentNoticePay, SilentWhenTheLaneHasNoVoice) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_Voice = 0;
  char work[kNoticeWorkSize];
  uint8_t clips[kNoticeClipSize] = {};
  const BusinessPaymentNotice n = Notice(20, 0, 0x01, 0);
  Communication_Notice_Pay(&n, work, clips);
  for (const std::string &kind : Kinds(lane)) {
    EXPECT_NE(kind, "Speak");
    EXPECT_NE(kind, "PlayClips");
  }
  EXPECT_FALSE(lane.Outputs().empty());
}

TEST(SensorlessPrompt, DeductedAlreadyDropsTheCommaOnTheDisplayOnly) {
  LaneHarness lane;
  lane.Dynamic().ParaBusiness_RoadWayType = 2;  // exit: the see-off phrase
  lane.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex = 6;
  const std::string text = Gbk(u8"已通过ETC扣款，");
  Communication_WuGanZhiFuKouKuanForNow(text.c_str(), 100);
  EXPECT_EQ(Utf8(lane.Lane().cDisplayText3), U8(u8"已通过ETC扣款10元，欢迎再次光临"));
  EXPECT_EQ(Utf8(lane.Lane().cVoiceText), U8(u8"已通过ETC扣款，10元，欢迎再次光临"));
  EXPECT_EQ(std::vector<uint8_t>(lane.Lane().ucVoiceIndex, lane.Lane().ucVoiceIndex + lane.Lane().usVoiceIndexCount),
            (std::vector<uint8_t>{148, 69, 84, 67, 157, 49, 1, 5, 196}));
  EXPECT_TRUE(lane.Outputs().empty()) << "the prompt is only prepared";
}

TEST(SensorlessPrompt, DeductLaterNamesTheFeeFirst) {
  LaneHarness lane;
  lane.Dynamic().ParaBusiness_RoadWayType = 1;  // entrance: the welcome phrase
  lane.Dynamic().ParaLedDisplay_TempVehicleWelcomeInIndex = 0;
  Communication_WuGanZhiFuKouKuanForLater(Communication_SensorlessChannelText(17), 125);
  EXPECT_EQ(Utf8(lane.Lane().cDisplayText3), U8(u8"本次停车费12.5元将通过微信无感支付扣款，欢迎光临"));
  EXPECT_EQ(Utf8(lane.Lane().cVoiceText), U8(u8"本次停车费，12.5元将通过微信无感支付扣款，欢迎光临"));
  EXPECT_EQ(std::vector<uint8_t>(lane.Lane().ucVoiceIndex, lane.Lane().ucVoiceIndex + lane.Lane().usVoiceIndexCount),
            (std::vector<uint8_t>{156, 49, 1, 50, 17, 53, 5, 149, 139, 146, 157, 190}));
}

TEST(SensorlessPrompt, ChannelTexts) {
  LaneHarness lane;
  for (int channel = 0; channel < 256; ++channel) {
    const char *text = Communication_SensorlessChannelText(static_cast<uint8_t>(channel));
    const bool has = (channel >= 16 && channel <= 25) || channel == 27 || (channel >= 32 && channel <= 43);
    ASSERT_EQ(text != nullptr, has) << channel;
    if (text == nullptr) continue;
    const std::string t = Utf8(text);
    EXPECT_TRUE(t.ends_with(U8(u8"，"))) << t;
    EXPECT_TRUE(t.starts_with(channel < 32 ? U8(u8"将通过") : U8(u8"已通过"))) << t;
  }
  EXPECT_EQ(Utf8(Communication_SensorlessChannelText(19)), U8(u8"将通过招商银行无感支付先放行后扣费，"));
  EXPECT_EQ(Utf8(Communication_SensorlessChannelText(42)), U8(u8"已通过储值账户扣款，"));
  // The stored-value channel has clips only for "已通过".
  lane.Dynamic().ParaBusiness_RoadWayType = 2;
  lane.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex = 6;
  Communication_WuGanZhiFuKouKuanForNow(Communication_SensorlessChannelText(42), 10);
  EXPECT_EQ(std::vector<uint8_t>(lane.Lane().ucVoiceIndex, lane.Lane().ucVoiceIndex + lane.Lane().usVoiceIndexCount),
            (std::vector<uint8_t>{148, 49, 5, 196}));
}

}  // namespace
}  // namespace lane_PaymentPrompt_test
