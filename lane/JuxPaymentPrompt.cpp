// exec-charset: GBK — the prompts' texts are GBK on the board
//
// Payment prompts built from the server's payment notice, and the two
// sensorless-payment prompts.
#include "JuxPaymentPrompt.h"

#include <cstdio>
#include <cstring>

#include "JuxBusiness.h"
#include "JuxGox40.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"

namespace {

constexpr char kWait[] = "请等待";
constexpr char kFailedWords[] = "扣款失败，";
constexpr char kFailedLine4[] = "扣款失败，请支付后出场";
constexpr char kFreeLabel[] = "停车费";
constexpr char kFreeAmount[] = "0元";
constexpr char kFreeSpeech[] = "本次不需支付停车费，";
constexpr char kPayClipsText[] = "请支付停车费，";
constexpr char kRemainderClipsText[] = "请补交停车费，";

// One row of the method table: the event, the label and the speech texts
// that stand in front of the amount text (pay / remainder).
struct MethodRow {
  uint8_t m;
  uint8_t event;
  const char *label;
  const char *pay;
  const char *remainder;
};

constexpr MethodRow kMethodRows[] = {
    {0, 64, "请交费", "请交费，", "请补交，"},
    {1, 128, "微信支付", "请用微信扫码支付停车费，", "请用微信扫码补交停车费，"},
    {2, 128, "支付宝", "请用支付宝扫码支付停车费，", "请用支付宝扫码补交停车费，"},
    {3, 128, "扫码支付", "请用微信或支付宝扫码支付停车费，", "请用微信或支付宝扫码补交停车费，"},
    {4, 64, "微信支付", "请用微信付款码支付停车费，", "请用微信付款码补交停车费，"},
    {5, 128, "微信支付", "请用微信支付停车费，", "请用微信补交停车费，"},
    {8, 64, "支付宝", "请用支付宝付款码支付停车费，", "请用支付宝付款码补交停车费，"},
    {10, 128, "支付宝", "请用支付宝支付停车费，", "请用支付宝补交停车费，"},
    {12, 64, "扫码支付", "请用微信或支付宝付款码支付停车费，", "请用微信或支付宝付款码补交停车费，"},
    {16, 128, "云闪付", "请用云闪付扫码支付停车费，", "请用云闪付扫码补交停车费，"},
    {17, 128, "扫码支付", "请用微信或云闪付扫码支付停车费，", "请用微信或云闪付扫码补交停车费，"},
    {18, 128, "扫码支付", "请用云闪付或支付宝扫码支付停车费，", "请用云闪付或支付宝扫码补交停车费，"},
    {32, 64, "云闪付", "请用云闪付付款码支付停车费，", "请用云闪付付款码补交停车费，"},
    {36, 64, "扫码支付", "请用微信或云闪付付款码支付停车费，", "请用微信或云闪付付款码补交停车费，"},
    {40, 64, "扫码支付", "请用云闪付或支付宝付款码支付停车费，", "请用云闪付或支付宝付款码补交停车费，"},
    {48, 128, "云闪付", "请用云闪付支付停车费，", "请用云闪付补交停车费，"},
};
// Every combination without a row of its own.
constexpr MethodRow kGeneralRow = {0xFF, 128, "电子支付", "请用微信、支付宝或者云闪付支付停车费，",
                                   "请用微信、支付宝或者云闪付补交停车费，"};
constexpr char kRemainderLabelOfRowZero[] = "请补交";

// The channel texts of the sensorless-payment channels.
struct ChannelText {
  uint8_t channel;
  const char *text;
};
constexpr ChannelText kChannelTexts[] = {
    {16, "将通过银联无感支付扣款，"},
    {17, "将通过微信无感支付扣款，"},
    {18, "将通过支付宝无感支付扣款，"},
    {19, "将通过招商银行无感支付先放行后扣费，"},
    {20, "将通过工商银行无感支付先放行后扣费，"},
    {21, "将通过建设银行无感支付先放行后扣费，"},
    {22, "将通过中国银行无感支付先放行后扣费，"},
    {23, "将通过农业银行无感支付先放行后扣费，"},
    {24, "将通过交通银行无感支付先放行后扣费，"},
    {25, "将通过民生银行无感支付先放行后扣费，"},
    {27, "将通过其他银行无感支付先放行后扣费，"},
    {32, "已通过银联无感支付扣款，"},
    {33, "已通过微信无感支付扣款，"},
    {34, "已通过支付宝无感支付扣款，"},
    {35, "已通过招商银行无感支付扣款，"},
    {36, "已通过工商银行无感支付扣款，"},
    {37, "已通过建设银行无感支付扣款，"},
    {38, "已通过中国银行无感支付扣款，"},
    {39, "已通过农业银行无感支付扣款，"},
    {40, "已通过交通银行无感支付扣款，"},
    {41, "已通过民生银行无感支付扣款，"},
    {42, "已通过储值账户扣款，"},
    {43, "已通过其他银行无感支付扣款，"},
};

// Appends texts into a fixed field, cutting at a GBK character boundary
// when the field is full; the field always stays terminated.
class TextField {
 public:
  TextField(char *out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ != 0) out_[0] = '\0';
  }
  TextField &Add(const char *text, size_t limit = static_cast<size_t>(-1)) {
    if (text == nullptr || capacity_ == 0) return *this;
    const size_t room = capacity_ - 1 - used_;
    const size_t length = strnlen(text, limit < room + 1 ? limit : room + 1);
    const size_t n = Gbk_CutLength(text, length, room);
    memcpy(out_ + used_, text, n);
    used_ += n;
    out_[used_] = '\0';
    return *this;
  }
  size_t size() const { return used_; }

 private:
  char *out_;
  size_t capacity_;
  size_t used_ = 0;
};

// A clip list that grows behind what it already holds, never past its room.
class ClipList {
 public:
  ClipList(uint8_t *clips, uint16_t *count, uint16_t capacity) : clips_(clips), count_(count), capacity_(capacity) {
    *count_ = 0;
  }
  void Text(const char *text) {
    uint16_t n = 0;
    Voice_PreparePlayIndex(text, clips_ + *count_, &n, static_cast<uint16_t>(capacity_ - *count_));
    *count_ = static_cast<uint16_t>(*count_ + n);
  }
  void Money(uint16_t fee) {
    uint16_t n = 0;
    Voice_ChangeNumberToVoiceMoney(fee, clips_ + *count_, &n, static_cast<uint16_t>(capacity_ - *count_));
    *count_ = static_cast<uint16_t>(*count_ + n);
  }

 private:
  uint8_t *clips_;
  uint16_t *count_;
  uint16_t capacity_;
};

const MethodRow &RowOf(uint8_t m) {
  for (const MethodRow &row : kMethodRows) {
    if (row.m == m) return row;
  }
  return kGeneralRow;
}

// "停车%d天%d小时%02d分钟" (with "扣款失败，" in front after a failed
// deduction). The minutes are signed, as the server sends them.
void TimeText(int32_t minutes, bool failed, char *out, size_t capacity) {
  snprintf(out, capacity, "%s停车%d天%d小时%02d分钟", failed ? kFailedWords : "", minutes / 1440,
           (minutes / 60) % 24, minutes % 60);
}

// The plate of the notice: up to its first zero byte, never past its field.
void PlateText(const BusinessPaymentNotice &notice, char out[11]) {
  const size_t n = strnlen(reinterpret_cast<const char *>(notice.ucVehiclePlateNumber), 10);
  memcpy(out, notice.ucVehiclePlateNumber, n);
  out[n] = '\0';
}

void Common(const BusinessPaymentNotice &notice, PaymentNoticePrompt &p) {
  memset(&p, 0, sizeof p);
  Communication_AmountText(notice.RealFee, false, p.cAmount);
  PlateText(notice, p.cPlate);
}

uint8_t TemplateOf(const BusinessPaymentNotice &notice) {
  const bool remainder = notice.Payed != 0;
  if (notice.Minutes == 0) return remainder ? 68 : 66;
  return remainder ? 69 : 67;
}

void PrepareFree(const BusinessPaymentNotice &notice, PaymentNoticePrompt &p) {
  Common(notice, p);
  p.ucFree = 1;
  p.ucEvent = 64;
  p.ucTemplate = 65;
  snprintf(p.cLabel, sizeof p.cLabel, "%s", kFreeLabel);
  snprintf(p.cAmount, sizeof p.cAmount, "%s", kFreeAmount);
  if (notice.Minutes == 0) {
    snprintf(p.cLine4, sizeof p.cLine4, "%s", kWait);
  } else {
    TimeText(static_cast<int32_t>(notice.Minutes), (notice.ucPayMethod & 0x80) != 0, p.cLine4, sizeof p.cLine4);
  }
  snprintf(p.cSpeech, sizeof p.cSpeech, "%s", kFreeSpeech);
  ClipList clips(p.ucClips, &p.usClipCount, kVoiceClipListSize);
  clips.Text(kFreeSpeech);
}

void PrepareScanToPay(const BusinessPaymentNotice &notice, const char *label, const char *word,
                      PaymentNoticePrompt &p) {
  Common(notice, p);
  const bool remainder = notice.Payed != 0;
  p.ucEvent = 128;
  p.ucTemplate = TemplateOf(notice);
  snprintf(p.cLabel, sizeof p.cLabel, "%s", label != nullptr ? label : "");
  if (notice.Minutes == 0) {
    snprintf(p.cLine4, sizeof p.cLine4, "%s", kWait);
  } else {
    TimeText(static_cast<int32_t>(notice.Minutes), false, p.cLine4, sizeof p.cLine4);
  }
  // The remainder wording names the label, not the word ("请扫码支付补交
  // 停车费，"): so the board has always said it.
  if (remainder) {
    snprintf(p.cSpeech, sizeof p.cSpeech, "请%s补交停车费，%s", label != nullptr ? label : "", p.cAmount);
  } else {
    snprintf(p.cSpeech, sizeof p.cSpeech, "请%s支付停车费，%s", word != nullptr ? word : "", p.cAmount);
  }
  ClipList clips(p.ucClips, &p.usClipCount, kVoiceClipListSize);
  clips.Text(remainder ? kRemainderClipsText : kPayClipsText);
  clips.Money(notice.RealFee);
}

void PrepareMethodRow(const BusinessPaymentNotice &notice, const MethodRow &row, bool failed, PaymentNoticePrompt &p) {
  Common(notice, p);
  const bool remainder = notice.Payed != 0;
  p.ucEvent = row.event;
  p.ucTemplate = TemplateOf(notice);
  snprintf(p.cLabel, sizeof p.cLabel, "%s", remainder && row.m == 0 ? kRemainderLabelOfRowZero : row.label);
  if (notice.Minutes != 0) {
    TimeText(static_cast<int32_t>(notice.Minutes), failed, p.cLine4, sizeof p.cLine4);
  } else {
    snprintf(p.cLine4, sizeof p.cLine4, "%s", failed ? kFailedLine4 : kWait);
  }
  snprintf(p.cSpeech, sizeof p.cSpeech, "%s%s%s", failed ? kFailedWords : "", remainder ? row.remainder : row.pay,
           p.cAmount);
  char clipText[64];
  snprintf(clipText, sizeof clipText, "%s%s", failed ? kFailedWords : "",
           remainder ? kRemainderClipsText : kPayClipsText);
  ClipList clips(p.ucClips, &p.usClipCount, kVoiceClipListSize);
  clips.Text(clipText);
  clips.Money(notice.RealFee);
}

// Shows the prompt and plays it by ExistFlag_Voice: 1 the clips, 2 the
// speech, anything else silence.
void Show(const PaymentNoticePrompt &p, const uint8_t *clips, uint16_t clipCount, const char *speech) {
  Display_DisplayAll(p.ucEvent, p.ucTemplate, p.cLabel, p.cAmount, p.cPlate, p.cLine4);
  switch (pDeviceParameterDynamicInfo->ExistFlag_Voice) {
    case 1:
      Voice_StartPlay(clipCount, clips);
      break;
    case 2:
      Voice_StartPlay(0, speech);
      break;
    default:
      break;
  }
}

// Keeps a prepared non-free prompt's clips in the lane record's voice block.
void StoreClipsInLane(const PaymentNoticePrompt &p) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  memcpy(b.ucVoiceIndex, p.ucClips, p.usClipCount);
  b.usVoiceIndexCount = p.usClipCount;
}

// The greeting of the sensorless prompts: the entrance's welcome or the
// exit's farewell phrase, read within its 128 bytes.
const char *SensorlessGreeting(size_t *length) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const uint8_t phrase =
      Business_IsEntrance() ? d.ParaLedDisplay_TempVehicleWelcomeInIndex : d.ParaLedDisplay_TempVehicleSeeOffIndex;
  const char *text = DisplayAndVoiceStringBuffer[phrase].text;
  *length = strnlen(text, sizeof DisplayAndVoiceStringBuffer[phrase].text);
  return text;
}

}  // namespace

void Communication_AmountText(uint16_t fee, bool withComma, char *out) {
  const char *comma = withComma ? "，" : "";
  if (fee % 10 == 0) {
    snprintf(out, 32, "%d元%s", fee / 10, comma);
  } else {
    snprintf(out, 32, "%d.%d元%s", fee / 10, fee % 10, comma);
  }
}

const char *Communication_SensorlessChannelText(uint8_t channel) {
  for (const ChannelText &c : kChannelTexts) {
    if (c.channel == channel) return c.text;
  }
  return nullptr;
}

void Communication_PrepareNoticePrompt(const BusinessPaymentNotice *notice, PaymentNoticePrompt *prompt) {
  const BusinessPaymentNotice &n = *notice;
  if (n.RealFee == 0) {
    PrepareFree(n, *prompt);
    return;
  }
  const uint8_t m = n.ucPayMethod & 0x7F;
  const bool failed = (n.ucPayMethod & 0x80) != 0;
  if (m >= 64 && m <= 67) {
    // Scan-to-pay has no failure wording; after a failed deduction only 64
    // keeps it, 65..67 fall to the general row's failure prompt.
    if (!failed || m == 64) {
      PrepareScanToPay(n, "扫码支付", "扫码", *prompt);
    } else {
      PrepareMethodRow(n, kGeneralRow, true, *prompt);
    }
    return;
  }
  // Without any method a failed deduction gets the plain request.
  PrepareMethodRow(n, RowOf(m), failed && m != 0, *prompt);
}

void Communication_PaymentByElectronic(const BusinessPaymentNotice *notice, const char *label, const char *word) {
  PaymentNoticePrompt p;
  PrepareScanToPay(*notice, label, word, p);
  StoreClipsInLane(p);
  Show(p, pBusinessFlowInfo->ucVoiceIndex, pBusinessFlowInfo->usVoiceIndexCount, p.cSpeech);
}

void Communication_Notice_Pay(const BusinessPaymentNotice *notice, char *work, uint8_t *clips) {
  const uint8_t m = notice->ucPayMethod & 0x7F;
  const bool failed = (notice->ucPayMethod & 0x80) != 0;
  if (notice->RealFee != 0 && m >= 64 && m <= 67 && (!failed || m == 64)) {
    memset(work, 0, kNoticeWorkSize);
    Communication_AmountText(notice->RealFee, false, work);
    Communication_PaymentByElectronic(notice, "扫码支付", "扫码");
    return;
  }
  PaymentNoticePrompt p;
  Communication_PrepareNoticePrompt(notice, &p);
  // The work buffer keeps the texts as the board got them: the amount at its
  // start, the fourth line and then the speech at byte 128.
  memset(work, 0, kNoticeWorkSize);
  snprintf(work, kNoticeWorkTextOffset, "%s", p.cAmount);
  snprintf(work + kNoticeWorkTextOffset, kNoticeWorkSize - kNoticeWorkTextOffset, "%s", p.cLine4);
  if (p.ucFree != 0) {
    pBusinessFlowInfo->tDisplayXinLuWei.ulParkingMinutes = notice->Minutes;
    memcpy(clips, p.ucClips, p.usClipCount);
    Show(p, clips, p.usClipCount, p.cSpeech);
    return;
  }
  StoreClipsInLane(p);
  Display_DisplayAll(p.ucEvent, p.ucTemplate, p.cLabel, p.cAmount, p.cPlate, p.cLine4);
  snprintf(work + kNoticeWorkTextOffset, kNoticeWorkSize - kNoticeWorkTextOffset, "%s", p.cSpeech);
  switch (pDeviceParameterDynamicInfo->ExistFlag_Voice) {
    case 1:
      Voice_StartPlay(pBusinessFlowInfo->usVoiceIndexCount, pBusinessFlowInfo->ucVoiceIndex);
      break;
    case 2:
      Voice_StartPlay(0, work + kNoticeWorkTextOffset);
      break;
    default:
      break;
  }
}

void Communication_WuGanZhiFuKouKuanForLater(const char *text, uint16_t fee) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  char amount[32];
  Communication_AmountText(fee, false, amount);
  size_t greetingLength = 0;
  const char *greeting = SensorlessGreeting(&greetingLength);
  TextField(b.cDisplayText3, sizeof b.cDisplayText3).Add("本次停车费").Add(amount).Add(text).Add(greeting, greetingLength);
  TextField(b.cVoiceText, sizeof b.cVoiceText).Add("本次停车费，").Add(amount).Add(text).Add(greeting, greetingLength);
  // The greeting's clips are matched on a terminated copy: the phrase may
  // fill its whole field.
  char greetingText[129];
  TextField(greetingText, sizeof greetingText).Add(greeting, greetingLength);
  ClipList clips(b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
  clips.Text("本次停车费，");
  clips.Money(fee);
  clips.Text(text);
  clips.Text(greetingText);
}

void Communication_WuGanZhiFuKouKuanForNow(const char *text, uint16_t fee) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (text == nullptr) text = "";
  char amount[32];
  Communication_AmountText(fee, true, amount);
  size_t greetingLength = 0;
  const char *greeting = SensorlessGreeting(&greetingLength);
  // The display drops the text's closing two-byte comma; a text shorter than
  // that shows nothing of itself.
  const size_t textLength = strlen(text);
  memset(b.cDisplayText3, 0, sizeof b.cDisplayText3);
  TextField(b.cDisplayText3, sizeof b.cDisplayText3)
      .Add(text, textLength >= 2 ? textLength - 2 : 0)
      .Add(amount)
      .Add(greeting, greetingLength);
  TextField(b.cVoiceText, sizeof b.cVoiceText).Add(text).Add(amount).Add(greeting, greetingLength);
  char greetingText[129];
  TextField(greetingText, sizeof greetingText).Add(greeting, greetingLength);
  ClipList clips(b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
  clips.Text(text);
  clips.Money(fee);
  clips.Text(greetingText);
}
