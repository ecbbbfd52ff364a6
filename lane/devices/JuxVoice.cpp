// exec-charset: GBK
// Voice prompts: clip lists from texts and numbers, and the voice window.
#include "JuxVoice.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxGox40.h"
#include "JuxParameter.h"

namespace {

// Clip numbers of the number words.
constexpr uint8_t kClipZero = 0;      // 零
constexpr uint8_t kClipTen = 1;       // 拾
constexpr uint8_t kClipHundred = 2;   // 佰
constexpr uint8_t kClipThousand = 3;  // 仟
constexpr uint8_t kClipTenThousand = 4;  // 万
constexpr uint8_t kClipYuan = 5;      // 元
constexpr uint8_t kClipPoint = 17;    // 点
constexpr uint8_t kClipDigit0 = 48;   // "0"; digit d is 48 + d
// The text matcher starts here: below are number words it must not take.
constexpr int kFirstMatchedClip = 48;

// Appends clips while there is room; the list never grows past capacity.
class ClipWriter {
 public:
  // A null list gets capacity 0, so every Put fails. The count is zeroed here, so it reports only
  // this writer's clips, never ones already in the list.
  ClipWriter(uint8_t *clips, uint16_t *count, uint16_t capacity)
      : clips_(clips), count_(count), capacity_(clips == nullptr ? 0 : capacity) {
    if (count_ != nullptr) *count_ = 0;
  }
  bool Put(uint8_t clip) {
    // A full list refuses the clip and leaves the count as it was.
    if (used_ >= capacity_) return false;
    clips_[used_++] = clip;
    if (count_ != nullptr) *count_ = used_;
    return true;
  }
  void Digit(unsigned d) { Put(static_cast<uint8_t>(kClipDigit0 + d)); }

 private:
  uint8_t *clips_;
  uint16_t *count_;
  uint16_t capacity_;
  uint16_t used_ = 0;
};

}  // namespace

uint16_t Voice_PreparePlayIndex(const char *text, uint8_t *clips, uint16_t *count, uint16_t capacity) {
  if (text == nullptr) text = "";
  Debug_PrintInformation(3, "  Voice_PreparePlayIndex: *************播放的语音文本=%s\n", text);
  ClipWriter out(clips, count, capacity);
  const size_t length = strlen(text);
  size_t at = 0;
  while (at < length) {
    int found = -1;
    for (int i = kFirstMatchedClip; i < 256; ++i) {
      const VoiceTextEntry &entry = VoiceTextInfo[i];
      // The length check keeps memcmp inside the text. Skipping length-0 entries stops an empty
      // match from looping forever without advancing.
      if (entry.length != 0 && entry.length <= length - at && memcmp(entry.voice, text + at, entry.length) == 0) {
        found = i;
        break;
      }
    }
    // An unknown phrase ends the scan; the returned byte count shows where matching stopped.
    if (found < 0) break;
    // A full list ends the match: the bytes behind it are not spoken.
    if (!out.Put(static_cast<uint8_t>(found))) break;
    at += VoiceTextInfo[found].length;
  }
  return static_cast<uint16_t>(at > 0xFFFF ? 0xFFFF : at);
}

// The amount is in tenths of a yuan and is read place by place. For example, 12345 gives 1 仟 2 佰 3
// 拾 4 点 5 元, and 10050 gives 1 仟 零 5 元.
void Voice_ChangeNumberToVoiceMoney(uint16_t amount, uint8_t *clips, uint16_t *count, uint16_t capacity) {
  ClipWriter out(clips, count, capacity);
  const unsigned a = amount;
  if (a == 0) {
    out.Put(kClipZero);
    out.Put(kClipYuan);
    return;
  }
  // Below one yuan: 7 gives 零 点 7 元.
  if (a < 10) {
    out.Put(kClipZero);
    out.Put(kClipPoint);
    out.Digit(a);
    out.Put(kClipYuan);
    return;
  }
  bool said = false;
  bool zeroSaid = false;
  const unsigned thousands = a / 10000;
  if (thousands != 0) {
    out.Digit(thousands);
    out.Put(kClipThousand);
    if (a % 10000 == 0) {
      out.Put(kClipYuan);
      return;
    }
    said = true;
  }
  const unsigned hundreds = (a / 1000) % 10;
  // A zero hundreds place after a spoken thousands gives one 零; zeroSaid keeps a following zero
  // tens place from adding a second.
  if (hundreds == 0) {
    if (said) {
      out.Put(kClipZero);
      zeroSaid = true;
    }
  } else {
    out.Digit(hundreds);
    out.Put(kClipHundred);
    if (a % 1000 == 0) {
      out.Put(kClipYuan);
      return;
    }
    said = true;
    zeroSaid = false;
  }
  const unsigned tens = (a / 100) % 10;
  if (tens == 0) {
    if (said && !zeroSaid) out.Put(kClipZero);
  } else {
    out.Digit(tens);
    out.Put(kClipTen);
    if (a % 100 == 0) {
      out.Put(kClipYuan);
      return;
    }
  }
  const unsigned units = (a / 10) % 10;
  if (units != 0) out.Digit(units);
  // With no tenths, the amount ends at 元 without 点.
  if (a % 10 == 0) {
    out.Put(kClipYuan);
    return;
  }
  out.Put(kClipPoint);
  out.Digit(a % 10);
  out.Put(kClipYuan);
}

// Zero places are skipped with no 零, and a zero units digit adds nothing: 10203 gives 1 万 2 佰 3,
// and 0 gives an empty list.
void Voice_ChangeNumberToVoiceDay(uint16_t number, uint8_t *clips, uint16_t *count, uint16_t capacity) {
  ClipWriter out(clips, count, capacity);
  struct Place {
    unsigned divisor;
    uint8_t unit;
  };
  constexpr Place kPlaces[] = {{10000, kClipTenThousand}, {1000, kClipThousand}, {100, kClipHundred}, {10, kClipTen}};
  for (const Place &place : kPlaces) {
    const unsigned d = (number / place.divisor) % 10;
    if (d == 0) continue;  // no 零 for a zero place
    out.Digit(d);
    out.Put(place.unit);
  }
  if (number % 10 != 0) out.Digit(number % 10);
}

bool Voice_InPlayWindow() {
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  const unsigned start = dyn.ParaBusiness_VoicePlayTimeStart;
  const unsigned end = dyn.ParaBusiness_VoicePlayTimeEnd;
  // The seconds clock taken modulo a day in minutes, 0..1439.
  const unsigned minute = (ulSystemTimerCount.load() / 60) % 1440;
  if (start < end) return start <= minute && minute <= end;
  // Across midnight, start 1320 and end 360 take minutes from 1320 upward and up to 360. With
  // equal bounds one side always holds.
  return minute >= start || minute <= end;
}

void Voice_StartPlay(uint16_t count, const void *data) {
  // The window is checked before the mode, so outside it nothing plays; for text playback count is
  // not used.
  if (!Voice_InPlayWindow()) return;
  const uint8_t mode = pDeviceParameterDynamicInfo->ExistFlag_Voice;
  if (mode == 0) return;
  if (mode == 1) {
    VoiceBase_Play(count, static_cast<const uint8_t *>(data));
  } else {
    VoiceKdxfTTS_Play(static_cast<const char *>(data));
  }
}
