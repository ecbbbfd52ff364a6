/*
 * Prints formatted text to standard output, flushing after each call, and escapes outside text for
 * such lines.
 */
#include "WuvaLog.h"

#include <cstdarg>
#include <cstdio>

void wuva_print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string wuva_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // DEL (0x7f) and every byte above it count as unprintable too.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
