/*
 * Builds and parses the unit's frames and the command and reply payloads they carry. Encode wraps
 * a payload in the FF FF start, the sequence number, a big-endian length and a CRC. Decoder
 * reverses this over a growing byte buffer: callers add bytes with feed, then call next until it
 * returns nothing. The Decode functions check a payload's type byte and exact size before reading
 * fixed offsets, and the reply builders fill zeroed buffers of fixed length at fixed offsets.
 */
#include "RsuCodec.h"

#include <algorithm>
#include <cstring>

namespace rsusim {

// Reflected bitwise CRC: each byte is XORed into the low end and shifted out one bit at a time,
// and 0x8408 is folded in whenever the dropped bit was 1; with n 0 the result is 0xFFFF ^ 0xFFFF =
// 0.
uint16_t Crc16X25(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : (crc >> 1);
  }
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

Bytes Encode(uint8_t seq, const Bytes &data) {
  // Ten bytes of framing surround the payload, and bytes 2, 4 and 5 stay zero. For a 2-byte
  // payload the frame is 12 bytes, the length bytes are 00 02, and the CRC covers bytes 2..9 (2 +
  // 6 bytes) and lands in bytes 10 and 11.
  Bytes f(data.size() + 10, 0);
  f[0] = 0xFF;
  f[1] = 0xFF;
  f[3] = seq;
  f[6] = static_cast<uint8_t>(data.size() >> 8);
  f[7] = static_cast<uint8_t>(data.size());
  // The copy is skipped for an empty payload, whose data() may be null.
  if (!data.empty()) memcpy(f.data() + 8, data.data(), data.size());
  const uint16_t crc = Crc16X25(f.data() + 2, data.size() + 6);
  f[8 + data.size()] = static_cast<uint8_t>(crc >> 8);
  f[9 + data.size()] = static_cast<uint8_t>(crc);
  return f;
}

void Decoder::feed(const uint8_t *p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

std::optional<Frame> Decoder::next() {
  for (;;) {
    // Scans for the first FF FF pair; a single FF at the very end is kept, because its partner may
    // come with the next feed.
    size_t start = 0;
    while (start + 1 < buf_.size() && !(buf_[start] == 0xFF && buf_[start + 1] == 0xFF)) ++start;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start));
    // The 8 head bytes plus the 2 CRC bytes must all be present before the length can be read; a
    // shorter tail waits for more feed calls.
    if (buf_.size() < 10) return std::nullopt;
    const size_t len = (static_cast<size_t>(buf_[6]) << 8) | buf_[7];
    // For example, length bytes 00 05 need 15 buffered bytes; with fewer, the frame stays for a
    // later call.
    if (buf_.size() < len + 10) return std::nullopt;
    const uint16_t got = static_cast<uint16_t>((buf_[8 + len] << 8) | buf_[9 + len]);
    if (got != Crc16X25(buf_.data() + 2, len + 6)) {
      ++badCrc_;
      // Only the two start bytes are dropped before the scan resumes, so a good frame that begins
      // inside the rejected span can still be found; each mismatch adds one to badCrc.
      buf_.erase(buf_.begin(), buf_.begin() + 2);
      continue;
    }
    Frame f;
    f.seq = buf_[3];
    f.data.assign(buf_.begin() + 8, buf_.begin() + 8 + static_cast<long>(len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len + 10));
    return f;
  }
}

namespace {

// Reads a fixed-width field and cuts it at the first zero byte; with no zero byte, all n bytes are
// kept.
std::string Text(const Bytes &d, size_t at, size_t n) {
  std::string s(reinterpret_cast<const char *>(d.data() + at), n);
  return s.substr(0, s.find('\0'));
}
// Big-endian: the byte at `at` is the most significant.
uint32_t U32(const Bytes &d, size_t at) {
  return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
         (static_cast<uint32_t>(d[at + 2]) << 8) | d[at + 3];
}
void PutU32(Bytes &d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::optional<Deduct> DecodeDeduct(const Bytes &d) {
  // Both the exact size and the type byte are required; any other length or first byte gives
  // nothing. Bytes 11 and 12 are never read.
  if (d.size() != 72 || d[0] != 0xC6) return std::nullopt;
  Deduct r;
  r.plate = Text(d, 1, 10);
  r.amountFen = U32(d, 13);
  memcpy(r.timeBcd, d.data() + 17, 7);
  r.txNo.assign(reinterpret_cast<const char *>(d.data() + 24), 26);
  // Bytes 50 and 51 must both be the character '0'; otherwise the whole command is rejected, even
  // though earlier fields were already filled.
  if (d[50] != '0' || d[51] != '0') return std::nullopt;
  r.laneId.assign(reinterpret_cast<const char *>(d.data() + 52), 2);
  memcpy(r.entryBcd, d.data() + 54, 7);
  memcpy(r.exitBcd, d.data() + 61, 7);
  r.parkedSeconds = U32(d, 68);
  return r;
}

std::optional<Settings> DecodeSettings(const Bytes &d) {
  // Besides the size and type, the payload must start with the characters '0' '1' after the type
  // byte.
  if (d.size() != 45 || d[0] != 0xC3 || d[1] != '0' || d[2] != '1') return std::nullopt;
  Settings s;
  s.merchantId = Text(d, 3, 9);
  s.parkId = Text(d, 12, 10);
  s.parkName = Text(d, 22, 20);
  s.direction = d[42];
  s.laneId = Text(d, 43, 2);
  return s;
}

Bytes Heartbeat() { return Bytes{0xB1}; }
Bytes SettingsResult(uint8_t result) { return Bytes{0xB3, result}; }

Bytes ReadReply(const ReadResult &r) {
  Bytes d(54, 0);
  d[0] = 0xB2;
  d[1] = r.result;       // frame byte 9
  d[22] = r.removal;     // frame byte 30
  // A plate longer than 10 bytes is cut; a shorter one leaves the zero fill after it.
  memcpy(d.data() + 23, r.plate.data(), std::min<size_t>(10, r.plate.size()));  // 31..40
  d[35] = r.colour;      // 43
  d[36] = r.type;        // 44
  PutU32(d, 50, r.balance);  // 58..61
  return d;
}

Bytes DeductReply(uint8_t result, const uint8_t (&obuId)[4], const uint8_t (&transaction)[83]) {
  Bytes d(89, 0);
  d[0] = 0xB5;
  d[1] = result;                         // frame byte 9
  memcpy(d.data() + 2, obuId, 4);        // 10..13
  memcpy(d.data() + 6, transaction, 83);  // 14..96
  return d;
}

Bytes RecordReply(uint8_t type, uint8_t result) {
  Bytes d(14, 0);
  d[0] = type;
  d[13] = result;  // frame byte 21
  return d;
}

// Each byte becomes two digits, high nibble first, so the 7 bytes give 14 characters; for example,
// 0x20 0x24 gives "2024".
std::string BcdText(const uint8_t (&bcd)[7]) {
  std::string s;
  for (const uint8_t b : bcd) {
    s += static_cast<char>('0' + (b >> 4));
    s += static_cast<char>('0' + (b & 0x0F));
  }
  return s;
}

}  // namespace rsusim
