/*
 * Simulates the camera's configuration, device and list commands against one in-memory DeviceState
 * guarded by a single mutex. answer() is the entry point for requests. It turns the request code
 * into its reply code, serves get and set codes from the block table and handles the other codes
 * in a switch. It returns nullopt for codes it does not own and an empty vector for a request it
 * takes but does not answer. Test accessors read or replace the same state under the same lock.
 */
#include "DeviceCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camsim {

namespace {

// Block sizes as the camera defines them, by get and set code.
struct BlockKind {
  uint32_t get;
  uint32_t set;
  size_t size;
};
// Each entry pairs a get code with its set code and the exact payload length a set must carry;
// blocks_ is seeded in this order.
constexpr BlockKind kBlocks[] = {
    {code::kGetOsd, code::kSetOsd, 1216},       {code::kGetVdc, code::kSetVdc, 308},
    {code::kGetExposure, code::kSetExposure, 120}, {code::kGetAReg, code::kSetAReg, 100},
    {code::kGetPhyChn, code::kSetPhyChn, 44},   {code::kGetLight, code::kSetLight, 32},
    {code::kGetListParam, code::kSetListParam, 132},
};
constexpr size_t kItemSize = 135;
constexpr size_t kDevIdBytes = 64;

// Writes v little-endian into four bytes that already exist at at; the vector must already be long
// enough.
void put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A recognisable default for each block: every byte its offset plus the
// block's low code byte, with a valid recognition area and image size in the
// VDC block (a camera's factory state).
std::vector<uint8_t> default_block(const BlockKind &k) {
  std::vector<uint8_t> b(k.size);
  // Bytes wrap modulo 256 and only the code's low byte counts: for the VDC get code 0x4305, byte 3
  // holds 3 + 0x05 = 8.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + k.get);
  if (k.get == code::kGetVdc) {
    const int16_t area[8] = {10, 130, 160, 130, 160, 10, 10, 10};
    for (int i = 0; i < 8; ++i) {
      // Each signed 16-bit value goes in little-endian at 168 + 2i, so the eight values fill bytes
      // 168 to 183.
      b[168 + 2 * i] = static_cast<uint8_t>(area[i]);
      b[169 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(area[i]) >> 8);
    }
    put32(b, 268, 1920);
    put32(b, 272, 1080);
  }
  if (k.get == code::kGetOsd) {
    // These four words overwrite the counting pattern at the start of the OSD block and at offset
    // 84.
    put32(b, 0, 1);
    put32(b, 4, 2);
    put32(b, 84, 3);
    put32(b, 88, 4);
  }
  return b;
}

// Linear search of the table; nullptr means the code is not a block get code, so answer() moves on
// to its other checks.
const BlockKind *by_get(uint32_t c) {
  for (const BlockKind &k : kBlocks) {
    if (k.get == c) return &k;
  }
  return nullptr;
}
const BlockKind *by_set(uint32_t c) {
  for (const BlockKind &k : kBlocks) {
    if (k.set == c) return &k;
  }
  return nullptr;
}

std::string text_at(const std::vector<uint8_t> &payload, size_t at, size_t size) {
  // A payload too short to hold the whole field yields an empty string rather than a partial read.
  if (payload.size() < at + size) return {};
  const char *p = reinterpret_cast<const char *>(payload.data() + at);
  // The text ends at the first zero byte within size, or takes all size bytes when there is none.
  return std::string(p, strnlen(p, size));
}

std::vector<uint8_t> with_body(uint32_t type, uint32_t result, const std::vector<uint8_t> &body) {
  // The size word counts the 32-byte header too: a 64-byte body gives 96.
  std::vector<uint8_t> out = reply_header(static_cast<uint32_t>(32 + body.size()), type, result);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

uint32_t reply_code_of(uint32_t request) {
  char digits[16];
  // Example: 0x5055 prints as "5055", reads as decimal 5055, becomes 5056 and parses back as
  // 0x5056; 0x1039 gives 0x1040.
  snprintf(digits, sizeof digits, "%x", request);
  const unsigned long decimal = strtoul(digits, nullptr, 10) + 1;
  snprintf(digits, sizeof digits, "%lu", decimal);
  return static_cast<uint32_t>(strtoul(digits, nullptr, 16));
}

std::vector<uint8_t> reply_header(uint32_t size, uint32_t type, uint32_t result) {
  std::vector<uint8_t> h(32, 0);
  put32(h, 0, size);
  put32(h, 4, type);
  put32(h, 8, result);
  return h;
}

std::vector<uint8_t> offline_state_reply(uint32_t state) {
  // The header's size word says 32 although 36 body bytes follow, 68 bytes in all.
  std::vector<uint8_t> out = reply_header(32, reply_code_of(code::kOffLine), 0);
  std::vector<uint8_t> body(36, 0);
  put32(body, 0, state);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DeviceState::DeviceState() {
  for (const BlockKind &k : kBlocks) blocks_.emplace_back(k.get, default_block(k));
  // A 4096-byte picture whose bytes count up in steps of 7 modulo 256, so a received copy can be
  // checked byte by byte.
  picture_.resize(4096);
  for (size_t i = 0; i < picture_.size(); ++i) picture_[i] = static_cast<uint8_t>(i * 7);
}

// Static lookup in the table that does not depend on stored state; an unknown code gives 0.
size_t DeviceState::block_size(uint32_t get_code) {
  const BlockKind *k = by_get(get_code);
  return k != nullptr ? k->size : 0;
}

// Returns a copy of the stored bytes, or an empty vector for a code not in the table.
std::vector<uint8_t> DeviceState::block(uint32_t get_code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[c, bytes] : blocks_) {
    if (c == get_code) return bytes;
  }
  return {};
}

// Unlike a set request, this does no size check, so a test can store a block of any length; an
// unknown code changes nothing.
void DeviceState::set_block(uint32_t get_code, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[c, b] : blocks_) {
    if (c == get_code) b = std::move(bytes);
  }
}

void DeviceState::set_device_id(std::string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_id_ = std::move(id);
}
void DeviceState::set_picture(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_ = std::move(bytes);
}
void DeviceState::set_io_body(std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  io_body_ = std::move(body);
}
void DeviceState::set_user_data(std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_data_ = std::move(data);
}
std::string DeviceState::user_data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_data_;
}
std::vector<ClipRequest> DeviceState::clips() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clips_;
}
int DeviceState::defaults_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaults_;
}
void DeviceState::answer_trigger(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_trigger_ = on;
}
std::vector<ListItem> DeviceState::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}
void DeviceState::set_list(std::vector<ListItem> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = std::move(items);
}
void DeviceState::set_list_text(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_text_ = std::move(text);
}

// The caller must hold mutex_. An override set through set_list_text wins. Otherwise each item
// gives its plate, then every attribute after a comma even when empty, then CRLF: plate "A1" with
// attributes x, "", "", "", W gives "A1,x,,,,W\r\n".
std::string DeviceState::list_text_locked() const {
  if (list_text_) return *list_text_;
  std::string text;
  for (const ListItem &item : list_) {
    text += item.plate;
    for (const std::string &a : item.attrs) text += "," + a;
    text += "\r\n";
  }
  return text;
}

std::optional<std::vector<uint8_t>> DeviceState::answer(uint32_t type,
                                                        const std::vector<uint8_t> &payload,
                                                        uint32_t result) {
  // Computed before locking, as it depends only on the code.
  const uint32_t reply = reply_code_of(type);
  std::lock_guard<std::mutex> lock(mutex_);
  // Get and set codes are handled before the switch, so block codes never reach it.
  if (const BlockKind *k = by_get(type)) {
    for (const auto &[c, bytes] : blocks_) {
      if (c == k->get) return with_body(reply, result, bytes);
    }
  }
  if (const BlockKind *k = by_set(type)) {
    // A block of another size is not stored: the camera answers 0.
    if (payload.size() != k->size) return reply_header(32, reply, 0);
    for (auto &[c, bytes] : blocks_) {
      if (c == k->get) bytes = payload;
    }
    return reply_header(32, reply, result);
  }
  switch (type) {
    case code::kDefaults:
      // Counts the reset and restores every block to its default; the list, user data, device id
      // and picture keep their values.
      ++defaults_;
      blocks_.clear();
      for (const BlockKind &k : kBlocks) blocks_.emplace_back(k.get, default_block(k));
      return reply_header(32, reply, result);
    case code::kCapture:
      return with_body(reply, result, picture_);
    case code::kBroadcast:
      // The request is recorded whatever the payload length. The position word is read only when
      // at least 132 bytes came, otherwise it is 0.
      clips_.push_back(ClipRequest{text_at(payload, 0, 128),
                                   payload.size() >= 132 ? get32(payload.data() + 128) : 0,
                                   payload.size()});
      // Only a payload of exactly 256 bytes gets the chosen result; any other length gets 0.
      return reply_header(32, reply, payload.size() == 256 ? result : 0);
    case code::kDevId: {
      std::vector<uint8_t> id(kDevIdBytes, 0);
      // The id is cut to 64 bytes and zero-padded; an id of exactly 64 bytes has no terminator.
      memcpy(id.data(), device_id_.data(), std::min(device_id_.size(), kDevIdBytes));
      return with_body(reply, result, id);
    }
    case code::kWriteUser:
      // The raw payload bytes, embedded zeros included, become the stored text.
      user_data_.assign(payload.begin(), payload.end());
      return reply_header(32, reply, result);
    case code::kReadUser:
      return with_body(reply, result, std::vector<uint8_t>(user_data_.begin(), user_data_.end()));
    case code::kIoState:
      return with_body(reply, result, io_body_);
    case code::kTrigger:
      // An empty vector, unlike nullopt, says the request was taken but nothing is sent back.
      if (!answer_trigger_) return std::vector<uint8_t>{};  // no answer
      return reply_header(32, reply, result);
    case code::kListInsert:
    case code::kListEdit:
    case code::kListDelete:
    case code::kListFind: {
      // The four item commands share one 135-byte layout: the plate in 16 bytes at 0, then five
      // 11-byte attribute fields at 16, 27, 38, 49 and 60. Any other length is answered with 0.
      if (payload.size() != kItemSize) return reply_header(32, reply, 0);
      ListItem item{text_at(payload, 0, 16), {}};
      for (int i = 0; i < 5; ++i) item.attrs[i] = text_at(payload, 16 + 11 * i, 11);
      // Items match by plate only and the first match wins, so a request's attributes play no part
      // in the lookup.
      auto it = std::find_if(list_.begin(), list_.end(),
                             [&](const ListItem &l) { return l.plate == item.plate; });
      const bool present = it != list_.end();
      // These commands ignore the caller's result: failure answers 0 and success answers 1. Insert
      // fails on a plate already present; edit, delete and find fail when the plate is absent.
      if (type == code::kListInsert) {
        if (present) return reply_header(32, reply, 0);
        list_.push_back(item);
      } else if (type == code::kListEdit) {
        if (!present) return reply_header(32, reply, 0);
        *it = item;
      } else if (type == code::kListDelete) {
        if (!present) return reply_header(32, reply, 0);
        list_.erase(it);
      } else {
        if (!present) return reply_header(32, reply, 0);
        std::vector<uint8_t> body(kItemSize, 0);
        // Re-encodes the stored item with the plate cut to 15 bytes and each attribute to 10, so
        // every field keeps at least one zero byte.
        memcpy(body.data(), it->plate.data(), std::min<size_t>(it->plate.size(), 15));
        for (int i = 0; i < 5; ++i) {
          memcpy(body.data() + 16 + 11 * i, it->attrs[i].data(),
                 std::min<size_t>(it->attrs[i].size(), 10));
        }
        return with_body(reply, 1, body);
      }
      return reply_header(32, reply, 1);
    }
    case code::kListDeleteAll:
      // Answers 1 even when the list is already empty.
      list_.clear();
      return reply_header(32, reply, 1);
    case code::kListAll: {
      // Either the override text or the text built from the list, sent raw with no terminator.
      const std::string text = list_text_locked();
      return with_body(reply, 1, std::vector<uint8_t>(text.begin(), text.end()));
    }
    default:
      // Not a command of this device, so the caller must deal with it elsewhere.
      return std::nullopt;
  }
}

}  // namespace camsim
