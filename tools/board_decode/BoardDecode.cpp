// The board frame decoder.
#include "BoardDecode.h"
#include "BoardRecording.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boardsim {

namespace {

// Request type of the camera's RS485 pass-through command; DecodeRs485Requests keeps only recorded
// requests whose header carries this type.
constexpr uint32_t kRs485PassThrough = 0x1037;

// Formats only the low byte as two upper-case hex digits, so a full checksum sum such as 0x1E2 is
// shown as "E2".
std::string Hex2(unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// Converts one run of bytes without control bytes.
void AppendGbkRun(const uint8_t *data, size_t length, std::string &out) {
  // A converter is opened for each run; when iconv cannot convert GBK to UTF-8, every byte of the
  // run is shown as <XX> instead.
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (size_t i = 0; i < length; ++i) out += "<" + Hex2(data[i]) + ">";
    return;
  }
  // An empty run appends nothing; otherwise conversion goes through a 512-byte buffer in rounds
  // until the whole run is consumed.
  size_t at = 0;
  while (at < length) {
    char buffer[512];
    char *in = const_cast<char *>(reinterpret_cast<const char *>(data + at));
    size_t inLeft = length - at;
    char *o = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // The input position is recomputed from what iconv left unread, so the next round resumes
    // exactly where this call stopped.
    at = length - inLeft;
    // E2BIG only means the buffer filled, so the loop simply goes round again; any other error
    // stops at a byte that cannot be converted here.
    if (r == static_cast<size_t>(-1) && errno != E2BIG && at < length) {
      // Not GBK here (or a lead byte without its second byte): show it.
      out += "<" + Hex2(data[at]) + ">";
      ++at;
      // Resets the converter's shift state so the next round starts cleanly one byte further on.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
}

// Cursor over a byte range; U8, U16, U32 and Take never check bounds, so callers must call Has
// first or already know how many bytes remain.
class Reader {
 public:
  Reader(const uint8_t *data, size_t length) : data_(data), length_(length) {}
  bool Has(size_t n) const { return at_ + n <= length_; }
  size_t Left() const { return length_ - at_; }
  uint8_t U8() { return data_[at_++]; }
  uint16_t U16() {
    // Little-endian: the bytes 34 12 read as 0x1234.
    const uint16_t v = static_cast<uint16_t>(data_[at_] | (data_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    // Builds the value from the fourth byte down to the first, so 78 56 34 12 reads as 0x12345678.
    for (int k = 3; k >= 0; --k) v = (v << 8) | data_[at_ + k];
    at_ += 4;
    return v;
  }
  const uint8_t *Take(size_t n) {
    const uint8_t *p = data_ + at_;
    at_ += n;
    return p;
  }

 private:
  const uint8_t *data_;
  size_t length_;
  size_t at_ = 0;
};

bool Fail(std::string *error, const std::string &why) {
  if (error != nullptr) *error = why;
  return false;
}

// Expects the item header (tag, length) and returns false with a reason
// when the data does not hold it.
bool Item(Reader &r, uint8_t tag, uint8_t length, std::string *error) {
  // Consumes the tag and length bytes only and leaves the cursor on the first value byte, which
  // the caller then reads.
  if (!r.Has(2)) return Fail(error, "data ends before item 0x" + Hex2(tag));
  const uint8_t t = r.U8();
  const uint8_t l = r.U8();
  if (t != tag) return Fail(error, "item tag 0x" + Hex2(t) + " where 0x" + Hex2(tag) + " belongs");
  if (l != length) return Fail(error, "item 0x" + Hex2(tag) + " of length " + std::to_string(l) + ", expected " +
                                          std::to_string(length));
  if (!r.Has(l)) return Fail(error, "item 0x" + Hex2(tag) + " runs past the data");
  return true;
}

// KOV04 frames share only the AA start byte with other frames; their fixed layout is selected by
// the kind byte d[7].
bool DecodeKov04(const uint8_t *d, size_t n, BoardMessage *m, std::string *error) {
  // Set before any check, so a rejected KOV04 frame is still described with the KOV04 prefix.
  m->kov04 = true;
  if (n < 15) return Fail(error, "KOV04 frame of " + std::to_string(n) + " bytes is shorter than 15");
  // A light frame is exactly 15 bytes: fixed bytes 0 to 8, the colour in d[9], fixed bytes 10 to
  // 13 and A5 last.
  if (d[7] == 0x01) {
    if (n != 15 || d[14] != 0xA5) return Fail(error, "KOV04 light frame is not 15 bytes ending in A5");
    static const uint8_t kLight[] = {0xAA, 0x00, 0x0A, 0x00, 0x01, 0x03, 0x06, 0x01, 0x01};
    if (memcmp(d, kLight, sizeof kLight) != 0 || d[10] != 0x04 || d[11] != 0x04 || d[12] != 0x10 || d[13] != 0)
      return Fail(error, "KOV04 light frame with unexpected fixed bytes");
    // Colour 1 is green, 2 red and 3 yellow; any other value rejects the frame.
    const char *colour = d[9] == 1 ? "green" : d[9] == 2 ? "red" : d[9] == 3 ? "yellow" : nullptr;
    if (colour == nullptr) return Fail(error, "KOV04 light colour 0x" + Hex2(d[9]));
    m->name = "Kov04Light";
    m->fields.emplace_back("colour", d[9]);
    m->texts.emplace_back(colour);
    return true;
  }
  if (d[7] == 0x02) {
    // At least 18 bytes are needed so d[15] can be read and a count of zero still leaves room for
    // the 00 A5 ending.
    if (n < 18) return Fail(error, "KOV04 money frame of " + std::to_string(n) + " bytes");
    const size_t digits = d[15];
    // The count gives the number of text bytes from d[16]; a count of 4 needs a 22-byte frame with
    // 00 at d[20] and A5 at d[21].
    if (n != digits + 18) return Fail(error, "KOV04 money frame of " + std::to_string(n) +
                                                 " bytes for a count of " + std::to_string(digits));
    if (d[16 + digits] != 0x00 || d[17 + digits] != 0xA5)
      return Fail(error, "KOV04 money frame does not end in 00 A5");
    m->name = "Kov04Money";
    m->fields.emplace_back("count", static_cast<long long>(digits));
    m->texts.push_back(GbkToUtf8(d + 16, digits));
    return true;
  }
  return Fail(error, "KOV04 frame of kind 0x" + Hex2(d[7]));
}

// Items are tag, length, three style bytes and length-3 text bytes, followed by a 0B 01 hold
// trailer; dataLength must match the item bytes only, not the trailer.
bool DecodeLed(Reader &r, uint8_t dataLength, BoardMessage *m, std::string *error) {
  size_t counted = 0;
  // Items up to the 3-byte trailer.
  while (r.Left() > 3) {
    const uint8_t tag = r.U8();
    const uint8_t length = r.U8();
    // The length includes the three style bytes, so it must be at least 3; Has runs first so the
    // subtraction cannot wrap, and the item must leave the trailer in place.
    if (length < 3 || !r.Has(length) || r.Left() - length < 3)
      return Fail(error, "LED line 0x" + Hex2(tag) + " of length " + std::to_string(length) + " runs past the data");
    BoardLine line;
    line.tag = tag;
    for (uint8_t &s : line.style) s = r.U8();
    const uint8_t *text = r.Take(length - 3u);
    line.text = GbkToUtf8(text, length - 3u);
    m->lines.push_back(line);
    m->texts.push_back(line.text);
    // Each item counts its two header bytes, so a line with text "AB" has length 5 and adds 7.
    counted += length + 2u;
  }
  // Reached once three or fewer bytes remain; empty data or a short tail fails here.
  if (r.Left() != 3) return Fail(error, "LED frame without its 3-byte trailer");
  const uint8_t t0 = r.U8();
  const uint8_t t1 = r.U8();
  const uint8_t hold = r.U8();
  if (t0 != 0x0B || t1 != 0x01) return Fail(error, "LED trailer " + Hex2(t0) + " " + Hex2(t1) + ", expected 0B 01");
  if (counted != dataLength)
    return Fail(error, "LED data length " + std::to_string(dataLength) + " but the lines hold " +
                           std::to_string(counted));
  m->name = "LedText";
  m->fields.emplace_back("hold", hold);
  m->fields.emplace_back("lines", static_cast<long long>(m->lines.size()));
  return true;
}

// DecodeBoardFrame has already matched dataLength to the bytes in the reader, so each case that
// checks dataLength exactly can read that many bytes without further checks.
bool DecodeCommand(Reader &r, uint8_t command, uint8_t dataLength, BoardMessage *m, std::string *error) {
  // Accepts exactly one data byte and stores it under the given field name.
  auto single = [&](const char *name, const char *field) {
    if (dataLength != 1) return Fail(error, std::string(name) + " with data length " + std::to_string(dataLength));
    m->name = name;
    m->fields.emplace_back(field, r.U8());
    return true;
  };
  switch (command) {
    case 0x01: {
      // 15 = two header bytes and 7 value bytes for item 0x31, plus two header bytes and 4 value
      // bytes for item 0x32.
      if (dataLength != 15) return Fail(error, "SetDateTime with data length " + std::to_string(dataLength));
      if (!Item(r, 0x31, 7, error)) return false;
      m->name = "SetDateTime";
      m->fields.emplace_back("year", r.U16());
      // After the two-byte year, five one-byte fields fill the rest of the 7-byte item.
      for (const char *f : {"month", "day", "hour", "minute", "second"}) m->fields.emplace_back(f, r.U8());
      if (!Item(r, 0x32, 4, error)) return false;
      m->fields.emplace_back("clock", r.U32());
      return true;
    }
    case 0x02:
      m->name = "Advertisement";
      m->texts.push_back(GbkToUtf8(r.Take(dataLength), dataLength));
      return true;
    case 0x04:
      // 10 = two items, each with two header bytes and three value bytes: a flag byte followed by
      // a 16-bit count.
      if (dataLength != 10) return Fail(error, "FreeCount with data length " + std::to_string(dataLength));
      m->name = "FreeCount";
      if (!Item(r, 0x31, 3, error)) return false;
      m->fields.emplace_back("flag1", r.U8());
      m->fields.emplace_back("count1", r.U16());
      if (!Item(r, 0x32, 3, error)) return false;
      m->fields.emplace_back("flag2", r.U8());
      m->fields.emplace_back("count2", r.U16());
      return true;
    case 0x05:
      return single("DisplayMode", "type");
    case 0x06:
      return single("VoiceMode", "mode");
    case 0x07:
      return single("RS485Address", "address");
    case 0x08:
      if (dataLength != 4) return Fail(error, "VersionQuery with data length " + std::to_string(dataLength));
      m->name = "VersionQuery";
      for (const char *f : {"byte0", "byte1", "byte2", "byte3"}) m->fields.emplace_back(f, r.U8());
      return true;
    case 0x09:
      // One data byte is a bare volume; nine bytes are three tagged one-byte items, each taking 3
      // bytes.
      if (dataLength == 1) return single("VoiceVolume", "volume");
      if (dataLength != 9) return Fail(error, "volume frame with data length " + std::to_string(dataLength));
      m->name = "VoiceVolumeEtc";
      if (!Item(r, 0x31, 1, error)) return false;
      m->fields.emplace_back("volume", r.U8());
      if (!Item(r, 0x32, 1, error)) return false;
      m->fields.emplace_back("setting2", r.U8());
      if (!Item(r, 0x33, 1, error)) return false;
      m->fields.emplace_back("setting3", r.U8());
      return true;
    case 0x0A:
      if (dataLength != 16) return Fail(error, "FunctionSwitches with data length " + std::to_string(dataLength));
      m->name = "FunctionSwitches";
      for (int k = 0; k < 16; ++k) m->fields.emplace_back("switch" + std::to_string(k), r.U8());
      return true;
    case 0x0C:
      // 7 = two header bytes plus 5 value bytes; a reason set by Item is replaced with this more
      // general message.
      if (dataLength != 7 || !Item(r, 0x31, 5, error))
        return Fail(error, "Status frame malformed (data length " + std::to_string(dataLength) + ")");
      m->name = "Status";
      m->fields.emplace_back("gate", r.U8());
      m->fields.emplace_back("loops", r.U8());
      m->fields.emplace_back("communication", r.U16());
      m->fields.emplace_back("reserved", r.U8());
      return true;
    case 0x0D:
      return single("GreenLight", "value");
    case 0x30: {
      // The last data byte must be a zero terminator; it is left out of the converted text.
      if (dataLength < 1) return Fail(error, "Speak without its terminating zero");
      const uint8_t *text = r.Take(dataLength);
      if (text[dataLength - 1] != 0) return Fail(error, "Speak text not terminated by a zero byte");
      m->name = "Speak";
      m->texts.push_back(GbkToUtf8(text, dataLength - 1u));
      return true;
    }
    case 0xA1: {
      m->name = "PlayClips";
      // Each data byte is one clip number, so count equals dataLength.
      const uint8_t *clips = r.Take(dataLength);
      m->clips.assign(clips, clips + dataLength);
      m->fields.emplace_back("count", dataLength);
      return true;
    }
    case 0xA4:
      // 27 = 3 bytes for item 0x31 plus 12 bytes each for items 0x32 and 0x33; each of those holds
      // 8 text bytes followed by a 16-bit count.
      if (dataLength != 27) return Fail(error, "FreeCountLabels with data length " + std::to_string(dataLength));
      m->name = "FreeCountLabels";
      if (!Item(r, 0x31, 1, error)) return false;
      m->fields.emplace_back("value", r.U8());
      if (!Item(r, 0x32, 10, error)) return false;
      m->texts.push_back(GbkToUtf8(r.Take(8), 8));
      m->fields.emplace_back("count2", r.U16());
      if (!Item(r, 0x33, 10, error)) return false;
      m->texts.push_back(GbkToUtf8(r.Take(8), 8));
      m->fields.emplace_back("count3", r.U16());
      return true;
    default:
      // An unrecognised command still decodes successfully, but only its data length is recorded.
      m->name = "Unknown";
      m->fields.emplace_back("dataLength", dataLength);
      return true;
  }
}

}  // namespace

// Linear search where the first match wins; decoded values are all unsigned, so -1 never occurs as
// a real value.
long long BoardMessage::field(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return f.second;
  return -1;
}

std::string GbkToUtf8(const uint8_t *data, size_t length) {
  std::string out;
  size_t start = 0;
  // Runs up to i == length so the final run is flushed; for example, bytes 41 0A 42 become
  // "A{0A}B".
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || data[i] < 0x20) {
      // A control byte can be the second byte of a GBK character only when
      // it is at least 0x40, so runs split cleanly here.
      AppendGbkRun(data + start, i - start, out);
      if (i < length) out += "{" + Hex2(data[i]) + "}";
      start = i + 1;
    }
  }
  return out;
}

bool DecodeBoardFrame(const uint8_t *d, size_t n, BoardMessage *m, std::string *error) {
  *m = BoardMessage{};
  m->raw.assign(d, d + n);
  if (n < 1 || d[0] != 0xAA) return Fail(error, n < 1 ? "empty frame" : "start byte 0x" + Hex2(d[0]) + ", not AA");
  // KOV04 frames are recognised by the zero second byte, before the general length and layout
  // checks.
  if (n >= 2 && d[1] == 0x00) return DecodeKov04(d, n, m, error);
  if (n < 9) return Fail(error, "frame of " + std::to_string(n) + " bytes is shorter than the 9-byte minimum");
  if (n > 256) return Fail(error, "frame of " + std::to_string(n) + " bytes is longer than 256");
  if (d[1] != 0xA0) return Fail(error, "address byte 0x" + Hex2(d[1]) + ", not A0");
  if (d[n - 1] != 0xA5) return Fail(error, "end byte 0x" + Hex2(d[n - 1]) + ", not A5");
  // The length byte counts every byte except four, so a 10-byte frame carries 06.
  if (d[2] != static_cast<uint8_t>(n - 4))
    return Fail(error, "length byte " + std::to_string(d[2]) + " for a frame of " + std::to_string(n) + " bytes");
  unsigned sum = 0;
  // The checksum sums the bytes between the start byte and the checksum byte; for AA A0 06 00 00
  // 09 01 32 E2 A5 this gives 0xE2.
  for (size_t i = 1; i + 2 < n; ++i) sum += d[i];
  if ((sum & 0xFF) != d[n - 2])
    return Fail(error, "checksum 0x" + Hex2(d[n - 2]) + ", computed 0x" + Hex2(sum));
  // The serial number is little-endian in d[3] and d[4].
  m->serial = static_cast<uint16_t>(d[3] | (d[4] << 8));
  m->command = d[5];
  const uint8_t dataLength = d[6];
  const size_t dataBytes = n - 9;
  // The data is the n-9 bytes from d[7], which lie between the data-length byte and the checksum.
  Reader r(d + 7, dataBytes);
  // LED frames skip the check below because their data length excludes the 3-byte trailer;
  // DecodeLed checks it itself.
  if (m->command == 0x03) return DecodeLed(r, dataLength, m, error);
  if (dataLength != dataBytes)
    return Fail(error, "data length " + std::to_string(dataLength) + " but the frame holds " +
                           std::to_string(dataBytes) + " data bytes");
  return DecodeCommand(r, m->command, dataLength, m, error);
}

std::string DescribeBoardMessage(const BoardMessage &m) {
  // KOV04 frames carry no serial number, so they are prefixed with "KOV04" instead of "#serial".
  std::string out = m.kov04 ? "KOV04 " : "#" + std::to_string(m.serial) + " ";
  out += m.name;
  // LED messages show only hold and their lines; the lines count and the duplicated texts are left
  // out.
  if (m.name == "LedText") {
    out += " hold=" + std::to_string(m.field("hold"));
    for (const BoardLine &line : m.lines) {
      out += " [0x" + Hex2(line.tag) + " " + std::to_string(line.style[0]) + "/" + std::to_string(line.style[1]) +
             "/" + std::to_string(line.style[2]) + " " + line.text + "]";
    }
    return out;
  }
  for (const auto &f : m.fields) out += " " + f.first + "=" + std::to_string(f.second);
  for (const std::string &t : m.texts) out += " \"" + t + "\"";
  if (!m.clips.empty()) {
    out += " clips";
    for (uint8_t c : m.clips) out += " " + std::to_string(c);
  }
  return out;
}

// Keeps the order of the recorded requests; on failure the name and texts are replaced, but any
// fields decoded before the failure stay.
std::vector<BoardMessage> DecodeRs485Requests(const std::vector<camsim::CommandRequest> &requests) {
  std::vector<BoardMessage> out;
  for (const camsim::CommandRequest &request : requests) {
    if (request.header.u32Type != kRs485PassThrough) continue;
    BoardMessage m;
    std::string error;
    if (!DecodeBoardFrame(request.payload.data(), request.payload.size(), &m, &error)) {
      m.name = "Invalid";
      m.texts = {error};
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace boardsim
