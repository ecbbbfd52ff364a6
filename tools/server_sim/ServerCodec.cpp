#include "ServerCodec.h"

// The single-DES block functions are deprecated in OpenSSL 3 but still in
// libcrypto; they need no provider, unlike EVP's DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

namespace srvsim {

namespace {

void Schedule(const Key &key, DES_key_schedule *schedule) {
  DES_cblock block;
  memcpy(block, key.data(), 8);
  // Unchecked, so parity bits and weak keys are not refused and any 8 bytes serve as a key.
  DES_set_key_unchecked(&block, schedule);
}

Bytes Pad(std::span<const uint8_t> plain) {
  // Padding is always added, 1 to 8 bytes: 5 plain bytes get three 3s, and 8 plain bytes get a
  // whole extra block of eight 8s.
  const size_t pad = 8 - plain.size() % 8;
  Bytes padded(plain.size() + pad, static_cast<uint8_t>(pad));
  if (!plain.empty()) memcpy(padded.data(), plain.data(), plain.size());
  return padded;
}

}  // namespace

Key KeyFromText(const std::string &text) {
  Key key{};
  // Bytes past the eighth are ignored, and the unused ones stay zero.
  memcpy(key.data(), text.data(), std::min<size_t>(8, text.size()));
  return key;
}

uint16_t Crc16Gsm(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t byte : bytes) {
    // Each byte enters at the top of the register, which starts at 0 and shifts through polynomial
    // 0x1021; the result is inverted with 0xFFFF at the end.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

Bytes DesEcbEncrypt(const Key &key, std::span<const uint8_t> plain) {
  DES_key_schedule schedule;
  Schedule(key, &schedule);
  Bytes data = Pad(plain);
  for (size_t at = 0; at < data.size(); at += 8) {
    DES_cblock in;
    DES_cblock out;
    memcpy(in, data.data() + at, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    memcpy(data.data() + at, out, 8);
  }
  return data;
}

std::optional<Bytes> DesEcbDecrypt(const Key &key, std::span<const uint8_t> cipher) {
  // Checked before decrypting, since a partial block cannot be processed.
  if (cipher.empty() || cipher.size() % 8 != 0) return std::nullopt;
  DES_key_schedule schedule;
  Schedule(key, &schedule);
  Bytes data(cipher.begin(), cipher.end());
  for (size_t at = 0; at < data.size(); at += 8) {
    DES_cblock in;
    DES_cblock out;
    memcpy(in, data.data() + at, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_DECRYPT);
    memcpy(data.data() + at, out, 8);
  }
  const uint8_t pad = data.back();
  // The last byte must be 1 to 8 and every pad byte must equal it; otherwise the whole body is
  // refused as nullopt.
  if (pad == 0 || pad > 8) return std::nullopt;
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (data[i] != pad) return std::nullopt;
  }
  data.erase(data.end() - pad, data.end());
  return data;
}

Bytes DesCbcEncrypt(const Key &key, std::span<const uint8_t> plain) {
  DES_key_schedule schedule;
  Schedule(key, &schedule);
  Bytes data = Pad(plain);
  Bytes out(data.size());
  DES_cblock iv;
  // DES_ncbc_encrypt updates the vector it is given, so it works on this local copy of the key
  // bytes.
  memcpy(iv, key.data(), 8);
  DES_ncbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &schedule, &iv, DES_ENCRYPT);
  return out;
}

Key FrameKey(const Nonce &nonce, const Key &deviceKey) {
  const Bytes cipher = DesEcbEncrypt(deviceKey, nonce);  // 4 bytes + four 4s = one block
  Key key{};
  memcpy(key.data(), cipher.data(), 8);
  return key;
}

Bytes SignInProof(std::span<const uint8_t> deviceId20, const Nonce &nonce, const Key &deviceKey) {
  const Bytes k2Block = DesCbcEncrypt(deviceKey, nonce);
  Key k2{};
  // K2 is the first cipher block, which depends only on the nonce's 4 bytes and their padding.
  memcpy(k2.data(), k2Block.data(), 8);
  // The 20 id bytes pad to 24, the proof's length.
  return DesCbcEncrypt(k2, deviceId20);
}

uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutU16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text.push_back(' ');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

Bytes Encode(const Frame &frame, const Key &deviceKey) {
  // The key comes from this frame's own nonce, so frames with different nonces are coded under
  // different keys.
  const Bytes body = frame.des() ? DesEcbEncrypt(FrameKey(frame.nonce, deviceKey), frame.body) : frame.body;
  Bytes out;
  out.push_back(0xA5);
  // The length counts the 16 header bytes after it plus the coded body: a 1-byte DES body pads to
  // 8, giving 24.
  PutU16(out, static_cast<uint16_t>(body.size() + 16));
  out.push_back(0x03);
  out.push_back(frame.link);
  out.insert(out.end(), frame.session.begin(), frame.session.end());
  out.push_back(frame.type);
  PutU16(out, frame.serial);
  out.push_back(frame.coding);
  out.insert(out.end(), frame.nonce.begin(), frame.nonce.end());
  out.insert(out.end(), body.begin(), body.end());
  // Here out holds 1 + L bytes, so the CRC covers exactly offsets 1 to L.
  PutU16(out, Crc16Gsm(std::span<const uint8_t>(out).subspan(1)));
  out.push_back(0x5A);
  return out;
}

Bytes Reframe(std::span<const uint8_t> header, uint8_t type, std::span<const uint8_t> coded) {
  if (header.size() < 17) return {};
  // Session, serial, coding and nonce are kept and only the length and the type at offset 9 are
  // rewritten. A reader with the key can decrypt the blocks only if they were coded under this
  // header's nonce.
  Bytes out(header.begin(), header.begin() + 17);
  out[1] = static_cast<uint8_t>((coded.size() + 16) & 0xFF);
  out[2] = static_cast<uint8_t>((coded.size() + 16) >> 8);
  out[9] = type;
  out.insert(out.end(), coded.begin(), coded.end());
  PutU16(out, Crc16Gsm(std::span<const uint8_t>(out).subspan(1)));
  out.push_back(0x5A);
  return out;
}

std::span<const uint8_t> WireBody(std::span<const uint8_t> wire) {
  // 20 bytes is the smallest frame: 17 header bytes and 3 trailing bytes with an empty body. The
  // view points into wire, and neither the CRC nor the end byte is checked.
  if (wire.size() < 20) return {};
  const size_t length = GetU16(wire.data() + 1);
  if (length < 16 || wire.size() < length + 4) return {};
  return wire.subspan(17, length - 16);
}

std::vector<Decoded> StreamDecoder::Feed(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<Decoded> found;
  for (;;) {
    size_t start = 0;
    while (start < buffer_.size() && buffer_[start] != 0xA5) ++start;
    if (start != 0) {
      // Everything before the next 0xA5 is dropped as one garbage run.
      found.push_back({std::nullopt, "garbage", Bytes(buffer_.begin(), buffer_.begin() + start)});
      buffer_.erase(buffer_.begin(), buffer_.begin() + start);
    }
    // Waits for the length field; the 0xA5 stays buffered until more bytes come.
    if (buffer_.size() < 3) return found;
    const uint16_t length = GetU16(buffer_.data() + 1);
    // A length outside 16-1020 drops just this 0xA5, so a real frame starting one byte later is
    // still found.
    if (length < 16 || length > 1020) {
      // Not a frame start after all: skip this 0xA5 and look further.
      found.push_back({std::nullopt, "bad length", Bytes(buffer_.begin(), buffer_.begin() + 1)});
      buffer_.erase(buffer_.begin());
      continue;
    }
    // Example: L 0x0018 (24) gives a 28-byte frame: 17 header bytes, an 8-byte body, the CRC and
    // 0x5A.
    const size_t total = static_cast<size_t>(length) + 4;
    // A frame not yet complete stays buffered for the next Feed.
    if (buffer_.size() < total) return found;
    Bytes raw(buffer_.begin(), buffer_.begin() + total);
    Decoded d;
    d.raw = raw;
    // A frame with a bad end byte or CRC is dropped whole, all total bytes, instead of being
    // rescanned from its next byte.
    if (raw[total - 1] != 0x5A) {
      d.error = "bad end";
    } else if (Crc16Gsm(std::span<const uint8_t>(raw).subspan(1, length)) != GetU16(raw.data() + length + 1)) {
      d.error = "bad crc";
    } else {
      Frame f;
      f.link = raw[4];
      memcpy(f.session.data(), raw.data() + 5, 4);
      f.type = raw[9];
      f.serial = GetU16(raw.data() + 10);
      f.coding = raw[12];
      memcpy(f.nonce.data(), raw.data() + 13, 4);
      std::span<const uint8_t> body(raw.data() + 17, length - 16);
      if (f.des()) {
        // The frame key comes from the frame's own nonce and the decoder's device key.
        auto plain = DesEcbDecrypt(FrameKey(f.nonce, key_), body);
        if (plain) {
          f.body = std::move(*plain);
          d.frame = std::move(f);
        } else {
          d.error = "bad des";
        }
      } else {
        f.body.assign(body.begin(), body.end());
        d.frame = std::move(f);
      }
    }
    // Only the bytes not yet consumed stay, so the loop moves on to the next frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + total);
    found.push_back(std::move(d));
  }
}

}  // namespace srvsim
