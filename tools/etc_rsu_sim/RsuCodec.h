// The road-side unit stand-in's own frame codec, written from the unit's
// protocol description alone (never the controller's frame code, so a
// mistake shared by both cannot pass the tests):
//   FF FF 00 seq 00 00 L(u16 BE) data[L] CRC(u16 BE)
// CRC-16/X-25 (bitwise here: reflected 0x8408, init 0xFFFF, xorout 0xFFFF)
// over the bytes from offset 2 to the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rsusim {

using Bytes = std::vector<uint8_t>;

uint16_t Crc16X25(const uint8_t *p, size_t n);
// A whole frame of data with the sequence number.
Bytes Encode(uint8_t seq, const Bytes &data);

struct Frame {
  uint8_t seq = 0;
  Bytes data;  // data[0] is the command or reply type
};

// Takes frames from a byte stream: bytes before a frame start are dropped,
// a frame with a wrong CRC is dropped whole (counted in badCrc).
class Decoder {
 public:
  void feed(const uint8_t *p, size_t n);
  std::optional<Frame> next();
  int badCrc() const { return badCrc_; }

 private:
  Bytes buf_;
  int badCrc_ = 0;
};

// ---- the lane's commands, decoded -------------------------------------------

struct Deduct {  // 0xC6, 72 bytes
  std::string plate;           // GBK bytes, up to the first zero
  uint32_t amountFen = 0;
  uint8_t timeBcd[7] = {};     // century, year, month, day, h, m, s
  std::string txNo;            // 26 characters
  std::string laneId;          // 2
  uint8_t entryBcd[7] = {};
  uint8_t exitBcd[7] = {};
  uint32_t parkedSeconds = 0;
};
std::optional<Deduct> DecodeDeduct(const Bytes &data);

struct Settings {  // 0xC3, 45 bytes
  std::string merchantId, parkId, parkName, laneId;  // each up to its first zero
  uint8_t direction = 0;                             // 3 entry, 4 exit
};
std::optional<Settings> DecodeSettings(const Bytes &data);

// ---- the unit's replies --------------------------------------------------------

Bytes Heartbeat();                    // 0xB1
Bytes SettingsResult(uint8_t result);  // 0xB3
struct ReadResult {
  uint8_t result = 0;
  uint8_t removal = 0;
  std::string plate;  // GBK, up to 10 bytes
  uint8_t colour = 0;
  uint8_t type = 1;
  uint32_t balance = 0;
};
Bytes ReadReply(const ReadResult &r);  // 0xB2, L = 54
// 0xB5, L = 89: result, on-board unit id, 83 transaction bytes.
Bytes DeductReply(uint8_t result, const uint8_t (&obuId)[4], const uint8_t (&transaction)[83]);
// 0xB6 or 0xB7, L = 14, the result in the last data byte.
Bytes RecordReply(uint8_t type, uint8_t result);

// Packed BCD of seven date-time bytes as "YYYYMMDDhhmmss".
std::string BcdText(const uint8_t (&bcd)[7]);

}  // namespace rsusim
