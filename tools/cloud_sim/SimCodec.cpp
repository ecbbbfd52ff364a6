#define OPENSSL_SUPPRESS_DEPRECATED  // single-block DES lives in the low-level API
#include "SimCodec.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace cloudsim {

namespace {

// Only the first 8 key bytes are used and a shorter key is zero-filled. The unchecked setter
// accepts any bytes without parity or weak-key checks.
DES_key_schedule schedule_of(const std::string &key) {
  DES_cblock block{};
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) block[i] = static_cast<unsigned char>(key[i]);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&block, &schedule);
  return schedule;
}

std::string run_blocks(const std::string &in, const std::string &key, int mode) {
  DES_key_schedule schedule = schedule_of(key);
  std::string out(in.size(), '\0');
  // Only whole 8-byte blocks are transformed; both callers pass lengths that are multiples of 8.
  for (std::size_t i = 0; i + 8 <= in.size(); i += 8) {
    DES_cblock a, b;
    std::copy(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i) + 8, a);
    DES_ecb_encrypt(&a, &b, &schedule, mode);
    std::copy(b, b + 8, out.begin() + static_cast<long>(i));
  }
  return out;
}

}  // namespace

std::string des_ecb_encrypt(const std::string &plain, const std::string &key) {
  // pad ranges from 1 to 8, so input already a multiple of 8 gains a whole block of eight 8s. A
  // 4-byte input gains four bytes of value 4, making one block.
  const std::size_t pad = 8 - plain.size() % 8;
  return run_blocks(plain + std::string(pad, static_cast<char>(pad)), key, DES_ENCRYPT);
}

bool des_ecb_decrypt(const std::string &cipher, const std::string &key, std::string &plain) {
  if (cipher.empty() || cipher.size() % 8 != 0) return false;
  std::string out = run_blocks(cipher, key, DES_DECRYPT);
  // out is nonempty because cipher was checked above; its last byte gives the padding length.
  const auto pad = static_cast<unsigned char>(out.back());
  if (pad < 1 || pad > 8) return false;
  // Every padding byte must equal pad; data decrypted under a wrong key usually fails this check.
  for (std::size_t i = out.size() - pad; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != pad) return false;
  }
  out.resize(out.size() - pad);
  plain = out;
  return true;
}

std::string base64(const std::string &bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each 3 bytes become 4 characters of 6 bits each: "Man" gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=", so "M"
  // gives "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool unbase64(const std::string &text, std::string &bytes) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only whole quartets are accepted, so input with whitespace or without its '=' padding fails.
  if (text.size() % 4 != 0) return false;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // '=' counts as padding only in the last quartet and only in its third or fourth place;
      // anywhere else it is an invalid character.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pads;
      } else {
        // A data character after '=' (as in "QQ=A") is rejected.
        if (pads > 0) return false;
        v[k] = value(c);
        if (v[k] < 0) return false;
      }
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>(n >> 16);
    // One '=' drops the last byte and two drop the last two, so "TQ==" yields only "M".
    if (pads < 2) out += static_cast<char>((n >> 8) & 255);
    if (pads < 1) out += static_cast<char>(n & 255);
  }
  bytes = out;
  return true;
}

std::string md5_base64(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5's 16 bytes become 24 Base64 characters, the form a Content-MD5 header carries.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return base64(std::string(reinterpret_cast<char *>(digest), length));
}

std::string hmac_sha1_base64(const std::string &key, const std::string &text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC-SHA1's 20 bytes become 28 Base64 characters.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
       text.size(), mac, &length);
  return base64(std::string(reinterpret_cast<char *>(mac), length));
}

std::string request_key(std::uint32_t utc_seconds, const std::string &device_key) {
  std::string clock(4, '\0');
  // The bytes go least significant first whatever the host order, so 0x01020304 becomes 04 03 02
  // 01. Padding makes that one 8-byte block, so the key is 8 bytes long.
  for (int i = 0; i < 4; ++i) clock[static_cast<std::size_t>(i)] = static_cast<char>(utc_seconds >> (8 * i));
  return des_ecb_encrypt(clock, device_key);
}

bool parse_request_time(const std::string &text, std::uint32_t &utc_seconds) {
  // Only the length and the digits are checked; out-of-range fields are normalized by timegm
  // rather than refused.
  if (text.size() != 14 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  struct tm t {};
  t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(text.substr(6, 2));
  t.tm_hour = std::stoi(text.substr(8, 2));
  t.tm_min = std::stoi(text.substr(10, 2));
  t.tm_sec = std::stoi(text.substr(12, 2));
  // timegm reads the fields as UTC, and subtracting eight hours turns the UTC+8 wall clock into
  // the true UTC second: a time of 12:00:00 becomes 04:00:00 UTC.
  utc_seconds = static_cast<std::uint32_t>(::timegm(&t) - 8 * 3600);
  return true;
}

std::string storage_string_to_sign(const std::string &method,
                                   const std::vector<std::pair<std::string, std::string>> &headers,
                                   const std::string &resource) {
  auto get = [&headers](const char *name) {
    for (const auto &[k, v] : headers) {
      if (strcasecmp(k.c_str(), name) == 0) return v;
    }
    return std::string();
  };
  std::vector<std::pair<std::string, std::string>> oss;  // sorted by name
  for (const auto &[k, v] : headers) {
    std::string name;
    for (char c : k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lower-cased before the prefix test, so "X-OSS-Meta-Author" is included as
    // "x-oss-meta-author".
    if (name.compare(0, 6, "x-oss-") == 0) oss.emplace_back(name, v);
  }
  // Pairs sort by name, then by value for repeated names.
  std::sort(oss.begin(), oss.end());
  // get compares case-insensitively and takes the first match. An absent header leaves an empty
  // line, so the line count never changes.
  std::string text = method + "\n" + get("Content-MD5") + "\n" + get("Content-Type") + "\n" + get("Date") + "\n";
  for (const auto &[name, value] : oss) text += name + ":" + value + "\n";
  return text + resource;
}

}  // namespace cloudsim
