// Voice prompts: the clip table of the board, the numbered phrase table,
// turning texts and numbers into clip lists, and playing a prepared prompt
// inside the daily voice window. Main thread only; the tables are constant.
#pragma once

#include <cstdint>

// What clip `index` on the board says (GBK). length 0 marks an empty entry.
#pragma pack(push, 1)
struct VoiceTextEntry {
  uint8_t index;
  uint8_t length;     // bytes of voice
  char display[128];  // written form, zero-padded (not used by the program)
  char voice[128];    // spoken form, zero-padded; the clip matcher uses it
};
struct DisplayAndVoicePhrase {
  char text[128];  // GBK, zero-padded
};
#pragma pack(pop)
static_assert(sizeof(VoiceTextEntry) == 258);
static_assert(sizeof(DisplayAndVoicePhrase) == 128);

// 256 entries each.
extern const VoiceTextEntry *const VoiceTextInfo;
extern const DisplayAndVoicePhrase *const DisplayAndVoiceStringBuffer;

// Entries of a prepared prompt's clip list (the lane record keeps 256).
inline constexpr uint16_t kVoiceClipListSize = 256;

// Clip writers: each writes at most `capacity` clips from the start of
// `clips` and sets *count to how many it wrote. A caller appending behind
// clips already present passes the room that is left.

// Matches the GBK text phrase by phrase against clips 48..255 (first match
// in index order wins) and returns how many text bytes were matched; stops
// at the first phrase not in the table or when the list is full. A null
// text counts as "".
uint16_t Voice_PreparePlayIndex(const char *text, uint8_t *clips, uint16_t *count, uint16_t capacity);
// An amount in 0.1 yuan read out in clips.
void Voice_ChangeNumberToVoiceMoney(uint16_t amount, uint8_t *clips, uint16_t *count, uint16_t capacity);
// A number of days read out in clips (0 gives none).
void Voice_ChangeNumberToVoiceDay(uint16_t number, uint8_t *clips, uint16_t *count, uint16_t capacity);

// True when the device clock's minute of the day lies in the voice window
// ParaBusiness_VoicePlayTimeStart .. ParaBusiness_VoicePlayTimeEnd (a window
// with start >= end runs across midnight; equal bounds mean always).
bool Voice_InPlayWindow();
// Plays a prepared prompt inside the voice window, by ExistFlag_Voice:
// 0 nothing, 1 the clip list (data: count clips), other values the
// zero-terminated voice text in data.
void Voice_StartPlay(uint16_t count, const void *data);
