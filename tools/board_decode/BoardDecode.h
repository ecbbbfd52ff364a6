// Reads the frames the lane controller sends to its display and voice board
// (through the camera's RS485 pass-through) back into what the board is
// told: command, named fields and texts converted to UTF-8.
//
// Written from the frame description alone, so that a mistake in the lane
// controller's frame builder shows up here instead of being shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

// One line of an LED text frame.
struct BoardLine {
  uint8_t tag = 0;
  uint8_t style[3] = {0, 0, 0};
  std::string text;  // UTF-8; bytes below 0x20 appear as {XX}
};

struct BoardMessage {
  bool kov04 = false;  // a KOV04 four-digit board frame (no serial number)
  uint16_t serial = 0;
  uint8_t command = 0;
  // "SetDateTime", "Advertisement", "LedText", "FreeCount", "DisplayMode",
  // "VoiceMode", "RS485Address", "VersionQuery", "VoiceVolume",
  // "VoiceVolumeEtc", "FunctionSwitches", "Status", "GreenLight", "Speak",
  // "PlayClips", "FreeCountLabels", "Kov04Light", "Kov04Money", "Unknown".
  std::string name;
  std::vector<std::pair<std::string, long long>> fields;
  std::vector<std::string> texts;  // UTF-8
  std::vector<BoardLine> lines;    // LED text frames
  std::vector<uint8_t> clips;      // PlayClips
  std::vector<uint8_t> raw;        // the whole frame

  // The named field, or -1 when the message has none of that name.
  long long field(const std::string &key) const;
};

// Decodes one frame. false with a readable reason in *error when the bytes
// are not a well-formed board frame (nothing is guessed).
bool DecodeBoardFrame(const uint8_t *data, size_t length, BoardMessage *out, std::string *error);

// One line describing a message, in UTF-8, e.g.
// "#3 LedText hold=30 [0x21 36/3/1 车道开启] [0x22 36/3/1 正常通行]".
std::string DescribeBoardMessage(const BoardMessage &message);

// GBK bytes as UTF-8; control bytes as {XX}, bytes that are not GBK as <XX>.
std::string GbkToUtf8(const uint8_t *data, size_t length);

}  // namespace boardsim
