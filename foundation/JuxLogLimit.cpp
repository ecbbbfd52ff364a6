// Rate limit of log lines caused from outside, and bounded hex dumps.
#include "JuxLogLimit.h"

#include <cstdio>

#include "BfPublicForLinux.h"

namespace jux::logging {

std::string HexDump(const uint8_t *p, size_t n, size_t limit) {
  const size_t shown = n < limit ? n : limit;
  std::string s;
  s.reserve(shown * 3 + 4);
  char b[4];
  for (size_t i = 0; i < shown; ++i) {
    snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  if (n > shown) s += "... ";
  return s;
}

void LogLineLimit::Report(Kind &k) {
  if (k.held == 0) return;
  Debug_PrintInformation(k.level, "%s: %u more %s\n", owner_, k.held, k.label);
  k.held = 0;
}

bool LogLineLimit::Due(unsigned kind, const char *label, unsigned char level, int64_t now, int64_t period) {
  // A period that has passed (or a clock that went back) for another kind:
  // its count goes out now rather than with a line that may never come.
  for (Kind &other : kinds_) {
    if (other.held != 0 && (now < other.at || now - other.at >= period)) {
      Report(other);
      other.printed = false;
    }
  }
  Kind &k = kinds_[Index(kind)];
  k.label = label;
  k.level = level;
  if (k.printed && now >= k.at && now - k.at < period) {
    ++k.held;
    return false;
  }
  Report(k);
  k.printed = true;
  k.at = now;
  return true;
}

void LogLineLimit::Flush() {
  for (Kind &k : kinds_) {
    Report(k);
    k.printed = false;
  }
}

}  // namespace jux::logging
