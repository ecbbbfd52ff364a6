// Payment prompts: what the driver sees and hears when the server has
// computed a fee (the payment notice, command 0x35) and the two
// sensorless-payment prompts (the fee will be deducted and the barrier opens
// now, or the fee has been deducted).
//
// They live with the lane although the server link is their main caller:
// the lane calls them too (after an ETC deduction failed or succeeded), and
// the lane never depends on the server link. All texts are GBK. Main thread
// only; the prompts keep no state of their own.
#pragma once

#include <cstdint>

#include "JuxBusinessFlow.h"
#include "JuxVoice.h"

// The work buffer a caller of Communication_Notice_Pay passes: the amount
// text at its start, the time text and then the speech text at byte 128.
inline constexpr unsigned kNoticeWorkSize = 1024;
inline constexpr unsigned kNoticeWorkTextOffset = 128;
// The caller's clip buffer (only the free prompt writes it).
inline constexpr unsigned kNoticeClipSize = kVoiceClipListSize;

// Everything a payment notice turns into, before anything is shown or said.
struct PaymentNoticePrompt {
  uint8_t ucFree;      // 1: the free prompt (fee 0); its clips go to the caller's buffer
  uint8_t ucEvent;     // Display_DisplayAll event
  uint8_t ucTemplate;  // 65 free; 66/67 pay, 68/69 remainder (67/69 with a parking time)
  char cLabel[32];     // text1: the payment method (or "停车费")
  char cAmount[32];    // text2: "%d元" / "%d.%d元"
  char cPlate[11];     // text3: the notice's plate, up to its first zero byte
  char cLine4[64];     // text4: the parking time, "请等待" or the failure request
  char cSpeech[256];   // speech text (TTS)
  uint16_t usClipCount;
  uint8_t ucClips[kVoiceClipListSize];
};

// Builds the prompt of a notice without showing it (the method table, the
// failed rows, the scan-to-pay and the free prompt).
void Communication_PrepareNoticePrompt(const BusinessPaymentNotice *notice, PaymentNoticePrompt *prompt);

// Shows and speaks the prompt of a payment notice. work: kNoticeWorkSize
// bytes, cleared first; clips: kNoticeClipSize bytes, written only by the
// free prompt. Every other prompt keeps its clip list in the lane record's
// voice block. The free prompt also copies the minutes into the lane
// record's sign-display block.
void Communication_Notice_Pay(const BusinessPaymentNotice *notice, char *work, uint8_t *clips);

// The scan-to-pay prompt (method combinations 64..67); called by
// Communication_Notice_Pay with label "扫码支付" and word "扫码".
void Communication_PaymentByElectronic(const BusinessPaymentNotice *notice, const char *label, const char *word);

// Prepares, in the lane record, the prompt that the barrier opens now and
// the fee will be deducted later: third display text, voice text and clip
// list. text: a channel text (GBK, ending in "，"); fee in 0.1 yuan. Sends
// nothing: the caller shows and speaks the prepared block.
void Communication_WuGanZhiFuKouKuanForLater(const char *text, uint16_t fee);
// The same for a fee already deducted; the display text drops the channel
// text's closing two-byte comma.
void Communication_WuGanZhiFuKouKuanForNow(const char *text, uint16_t fee);

// The channel text of a sensorless-payment channel (16..25, 27 deduct later;
// 32..43 deducted), or nullptr for a channel without one.
const char *Communication_SensorlessChannelText(uint8_t channel);

// "%d元" of fee / 10, or "%d.%d元" when the fee is no multiple of 10;
// withComma appends "，". out: at least 32 bytes.
void Communication_AmountText(uint16_t fee, bool withComma, char *out);
