// The kinds of value a server's order or parameter item may hold, checked
// before anything is applied.
//
// DES codes each 8-byte block on its own and the frames carry no message
// authentication: a party without the key can put random blocks or blocks
// of captured frames together, and the lane decodes them to bytes nobody
// chose. Such bytes must not count as an order: a field counts only when it
// holds a value of its kind (a plate as the camera gives plates, a text of
// its kind, NUL-padded to the field's end, an hour and minute of the day,
// a port other than 0). A value that has a meaning for its field is taken
// whatever it is: a one-byte parameter takes any byte (each of its values
// means something to the lane, "any other value" included), and an item
// of a code the list does not know is passed over, the walk going on.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jux::fields {

// A plate as the camera gives plates: capital letters (and a small 'o'),
// digits, '_', '-' and at most three GBK double-byte characters, then
// NULs to the width; a plate the lane cut to the width may end in the
// first byte of a character. An all-NUL field (no plate) counts only when
// emptyAllowed.
bool IsPlate(const uint8_t *field, size_t width, bool emptyAllowed);

enum class TextKind : uint8_t {
  kPrintable,  // ASCII 0x20-0x7E and GBK double-byte characters
  kAscii,      // ASCII 0x20-0x7E
  kName,       // ASCII letters, digits, '.', '_', '-'
  kHost,       // ASCII letters, digits, '.', '-'
  kDigits,     // '0'-'9'
  kHex,        // '0'-'9', 'a'-'f', 'A'-'F'
  kUrl,        // "http://" or "https://" and ASCII 0x21-0x7E
  kAddress,    // a dotted IPv4 address, four numbers 0-255
};
// A text of the kind and of minLength to maxLength characters, then only
// NULs to the width.
bool IsText(const uint8_t *field, size_t width, TextKind kind, size_t minLength, size_t maxLength);

// Why a parameter list (items of code, n, n value bytes, 8 version bytes,
// filling length to its last byte) cannot be applied; nullptr when every
// item is whole and every item of a known code has a value of its form
// (items of other codes are passed over by the walk, whatever they hold).
const char *Parameter_ListRefusal(const uint8_t *items, uint16_t length);
// The same for one item's value (nullptr for a code the list passes over).
const char *Parameter_ValueRefusal(uint8_t code, const uint8_t *value, uint8_t n);

}  // namespace jux::fields
