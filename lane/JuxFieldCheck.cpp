#include "JuxFieldCheck.h"

#include <cstring>

#include "JuxParameterSetting.h"

namespace jux::fields {

namespace {

bool IsGbkLead(uint8_t c) { return c >= 0x81 && c <= 0xFE; }
bool IsGbkTrail(uint8_t c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsHexDigit(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllNul(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Four dotted numbers 0-255 of one to three digits.
bool IsDottedAddress(const uint8_t *text, size_t n) {
  unsigned parts = 0;
  size_t i = 0;
  while (i < n) {
    unsigned value = 0;
    size_t digits = 0;
    while (i < n && IsDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == n) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
    if (i == n) return false;  // a trailing dot
  }
  return parts == 4;
}

bool CharactersOfKind(const uint8_t *text, size_t n, TextKind kind) {
  if (kind == TextKind::kAddress) return IsDottedAddress(text, n);
  if (kind == TextKind::kUrl) {
    const bool http = n > 7 && memcmp(text, "http://", 7) == 0;
    const bool https = n > 8 && memcmp(text, "https://", 8) == 0;
    if (!http && !https) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = text[i];
    bool ok = false;
    switch (kind) {
      case TextKind::kPrintable:
        if (IsGbkLead(c)) {
          if (i + 1 >= n || !IsGbkTrail(text[i + 1])) return false;
          ++i;
          continue;
        }
        ok = c >= 0x20 && c <= 0x7E;
        break;
      case TextKind::kAscii:
        ok = c >= 0x20 && c <= 0x7E;
        break;
      case TextKind::kName:
        ok = IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
        break;
      case TextKind::kHost:
        ok = IsLetter(c) || IsDigit(c) || c == '.' || c == '-';
        break;
      case TextKind::kDigits:
        ok = IsDigit(c);
        break;
      case TextKind::kHex:
        ok = IsHexDigit(c);
        break;
      case TextKind::kUrl:
        ok = c >= 0x21 && c <= 0x7E;
        break;
      case TextKind::kAddress:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// ---- parameter values ------------------------------------------------------------

constexpr const char *kNotItsValue = "a parameter value out of its values";

bool AnyByte(uint8_t n) { return n == 1; }
bool U16(uint8_t n) { return n == 2; }

// Hours and minutes of a day: start and end, each at most 24:00.
bool Window(const uint8_t *v, uint8_t n) {
  if (n != 4) return false;
  for (unsigned i = 0; i < 4; i += 2) {
    if (v[i + 1] > 59 || v[i] * 60u + v[i + 1] > 1440u) return false;
  }
  return true;
}

// Seven days, Monday first, '1' allowed or '0' not.
bool Mask(const uint8_t *v, uint8_t n) {
  if (n != 7) return false;
  for (unsigned i = 0; i < 7; ++i) {
    if (v[i] != '0' && v[i] != '1') return false;
  }
  return true;
}

// A text value: the text, then only NULs, over the first `read` bytes of
// the value, the most the lane copies from it (a longer value is cut to
// its field, and what lies beyond is never read).
bool Text(const uint8_t *v, uint8_t n, size_t read, TextKind kind, size_t least, size_t most) {
  return IsText(v, n < read ? n : read, kind, least, most);
}

// The first 16 bytes: a dotted address, NUL-padded.
bool Address(const uint8_t *v, uint8_t n) { return Text(v, n, 16, TextKind::kAddress, 7, 15); }
// V[0] = 0 (or no value) switches the item off whatever follows it (the
// current address kept, or an empty text); otherwise the value proper.
bool Off(const uint8_t *v, uint8_t n) { return n == 0 || v[0] == 0; }
bool AddressOrOff(const uint8_t *v, uint8_t n) { return Off(v, n) || Address(v, n); }

// Ten 16-byte slots: flag, start, count (taken as the info's 13 bytes at
// most), info.
bool AutoPassSlots(uint8_t n) { return n == 160; }

// The codes the parameter list applies: 1 to 144 but for the gaps the walk
// passes over. Any other code is passed over too, whatever its value.
bool Known(uint8_t code) {
  if (code == 0 || code > 144) return false;
  if ((code >= 11 && code <= 15) || code == 37 || code == 47 || (code >= 71 && code <= 73)) return false;
  return !((code >= 97 && code <= 125) || (code >= 128 && code <= 141));
}

bool Valid(uint8_t code, const uint8_t *v, uint8_t n) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 54:
      return Address(v, n);
    case 4:
    case 7:
    case 9:
    case 10:
    case 63:
      return AddressOrOff(v, n);
    case 5:
      return Off(v, n) || Text(v, n, 32, TextKind::kHost, 1, 31);
    case 6:
    case 8:
      return U16(n) && (v[0] != 0 || v[1] != 0);  // port 0 reaches no server
    case 16:
    case 18:
    case 61:
      return Mask(v, n);
    case 19:
      // The flag (only printed), eight address bytes (0, 1 or any other
      // value each has its character) and the three key codes.
      return n == 12;
    case 20:
      return Text(v, n, 127, TextKind::kPrintable, 0, 127);
    // One byte, every value with its meaning: a number (phrase, days,
    // seconds, hour, grade, volume), a switch read as 0 or not 0, or a
    // choice whose other values the lane reads as one of its choices or as
    // none (road-way type 1 entrance, any other exit; voice 1 clips, 2
    // speech, any other silent; an ETC type or a display type without a
    // driver drives none; a serial device code of no device selects none).
    case 17:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 39:
    case 40:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 55:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 64:
    case 75:
    case 77:
    case 78:
    case 84:
    case 85:
    case 86:
    case 88:
    case 89:
    case 90:
    case 142:
    case 143:
      return AnyByte(n);
    case 30:
    case 31:
    case 41:
    case 62:
    case 87:
    case 144:
      return Window(v, n);
    case 38:
      return AutoPassSlots(n);
    case 65:
    case 66:
    case 68:
    case 69:
      return Text(v, n, 63, TextKind::kDigits, 1, 63);
    case 67:
    case 70:
      return Text(v, n, 63, TextKind::kUrl, 8, 63);
    case 74:
      return Off(v, n) || Text(v, n, 126, TextKind::kAscii, 1, 126);
    case 76:
    case 92:
      return U16(n);
    case 79:
      return Text(v, n, 31, TextKind::kName, 0, 31);
    case 80:
    case 82:
      return Text(v, n, 2, TextKind::kDigits, 1, 2);
    case 81:
      return Text(v, n, 4, TextKind::kDigits, 1, 4);
    case 83:
      return Text(v, n, 12, TextKind::kAscii, 1, 12);
    case 91:
      return Off(v, n) || Text(v, n, 31, TextKind::kAddress, 7, 15);
    case 93:
    case 94:
    case 96:
      return Text(v, n, 15, TextKind::kAscii, 0, 15);
    case 95:
      return Text(v, n, 31, TextKind::kPrintable, 0, 31);
    case 126:
      return n == 20 && Text(v, n, 20, TextKind::kDigits, 1, 20);
    case 127:
      return n == 24 && Text(v, n, 24, TextKind::kAscii, 1, 23);
    default:
      return true;  // no code the list knows: passed over
  }
}

}  // namespace

bool IsPlate(const uint8_t *field, size_t width, bool emptyAllowed) {
  // Plates carry capital letters (a police 'o' read in small), digits and
  // at most three Chinese characters (a province and a suffix such as
  // 警 or 学; "无牌车" has three). A plate longer than its field is cut by
  // the lane to the field's width, which may leave the first byte of a
  // Chinese character alone in the last byte: sent back as the lane sent
  // it, it is still the plate.
  constexpr unsigned kMostGbk = 3;
  size_t i = 0;
  unsigned gbk = 0;
  while (i < width && field[i] != 0) {
    const uint8_t c = field[i];
    if ((c >= 'A' && c <= 'Z') || c == 'o' || IsDigit(c) || c == '_' || c == '-') {
      ++i;
    } else if (IsGbkLead(c) && i + 1 < width && IsGbkTrail(field[i + 1]) && ++gbk <= kMostGbk) {
      i += 2;
    } else if (IsGbkLead(c) && i + 1 == width && i != 0 && ++gbk <= kMostGbk) {
      ++i;
    } else {
      return false;
    }
  }
  if (i == 0 && !emptyAllowed) return false;
  return AllNul(field + i, width - i);
}

bool IsText(const uint8_t *field, size_t width, TextKind kind, size_t minLength, size_t maxLength) {
  const size_t n = strnlen(reinterpret_cast<const char *>(field), width);
  if (n < minLength || n > maxLength) return false;
  if (!AllNul(field + n, width - n)) return false;
  return n == 0 || CharactersOfKind(field, n, kind);
}

const char *Parameter_ValueRefusal(uint8_t code, const uint8_t *value, uint8_t n) {
  if (!Known(code)) return nullptr;
  return Valid(code, value, n) ? nullptr : kNotItsValue;
}

const char *Parameter_ListRefusal(const uint8_t *items, uint16_t length) {
  if (length == 0) return "no parameter item";
  uint32_t at = 0;
  while (at < length) {
    if (length - at < kParameterSettingItemMinLength) return "not whole parameter items";
    const uint8_t code = items[at];
    const uint8_t n = items[at + 1];
    if (length - at < static_cast<uint32_t>(kParameterSettingItemMinLength) + n) return "not whole parameter items";
    if (const char *why = Parameter_ValueRefusal(code, items + at + 2, n)) return why;
    at += kParameterSettingItemMinLength + n;
  }
  return nullptr;
}

}  // namespace jux::fields
