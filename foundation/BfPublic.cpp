/*
 * Parses and tests small texts: GBK lead bytes, hexadecimal numbers and dotted IPv4 addresses. The
 * IPv4 converter first validates with BF_IpIsValid and then relies on the text holding only digits
 * and dots. The file also takes the program's directory from its /proc command line and counts
 * matching processes through a shell pipe.
 */
#include "BfPublic.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t BF_CurrentCharIsFirstChenise(const char *text, uint8_t index) {
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  if (t[index] <= 0xA0) return 0;
  // Walk from the start, pairing bytes above 0xA0; the walk is 8-bit.
  unsigned p = 0;
  unsigned end = 0;
  // Stops once past index; end equals index + 2 only when the last step was a pair starting at
  // index. Example: for bytes B0 B1 B2, index 0 starts a pair and gives 1, while index 1 is that
  // pair's trail and gives 2.
  while (p <= index) {
    if (t[p] > 0xA0 && t[p + 1] > 0xA0) {
      p += 2;
    } else {
      p += 1;
    }
    end = p;
  }
  return end == static_cast<unsigned>(index) + 2 ? 1 : 2;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint32_t BF_ChangeHexStringToInt(const char *text) {
  // The length is checked before blanks are skipped, so "0x" alone gives 0. Digits are read up to
  // the first non-hex character, and more than eight keep only the low 32 bits. Example: ", 0x1A"
  // gives 26.
  if (strlen(text) <= 2) return 0;
  while (*text == ' ' || *text == ',') ++text;
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  uint32_t value = 0;
  for (const char *p = text + 2; HexDigit(*p) >= 0; ++p) value = value * 16 + static_cast<uint32_t>(HexDigit(*p));
  return value;
}

uint32_t BF_TranslateHexStrongToValue(const char *text, int length) {
  uint32_t value = 0;
  int n = length < 8 ? length : 8;
  for (int i = 0; i < n && text[i] != '\0'; ++i) {
    int d = HexDigit(text[i]);
    // Example: "1G2" with length 3 gives 0x102, because the G adds a zero digit.
    value = value * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
  }
  return value;
}

uint8_t BF_IpIsValid(const char *text, uint8_t allowEdge) {
  if (text == nullptr || *text == '\0') return 0;
  unsigned number = 0, digits = 0, dots = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      // A dot needs a number before it and a digit after it, which rejects ".1.2.3", "1..2" and a
      // trailing dot.
      if (digits == 0 || p[1] == '.' || p[1] == '\0') return 0;
      if (number > 255 || ++dots > 3) return 0;
      number = 0;
      digits = 0;
    } else if (*p >= '0' && *p <= '9') {
      if (++digits > 3) return 0;
      number = number * 10 + static_cast<unsigned>(*p - '0');
    } else {
      return 0;
    }
  }
  if (dots != 3 || digits == 0 || number > 255) return 0;
  if ((number == 0 || number == 255) && allowEdge == 0) return 0;
  return 1;
}

uint32_t BF_TranslateIpAddressToInt(const char *text) {
  if (BF_IpIsValid(text, 1) == 0) return 0;
  uint32_t value = 0, number = 0;
  for (const char *p = text;; ++p) {
    if (*p == '.' || *p == '\0') {
      value = value * 256 + number;
      number = 0;
      if (*p == '\0') break;
    } else {
      number = number * 10 + static_cast<uint32_t>(*p - '0');
    }
  }
  return value;
}

int BF_GetCurrentPath(char *path) {
  memset(path, 0, 128);
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/cmdline", static_cast<int>(getpid()));
  FILE *f = fopen(name, "rb");
  if (f != nullptr) {
    // The command line separates its arguments with NUL bytes, so strrchr below sees only the
    // command name.
    size_t n = fread(path, 1, 127, f);
    (void)n;
    fclose(f);
  }
  path[127] = '\0';
  // Keep the first element (the command name) up to its last "/"; a name
  // without a "/" was started from the search path: "./" stands for it.
  char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    memset(path, 0, 128);
    strcpy(path, "./");
  } else {
    // Clears everything after the last slash: "./bin/WUV62B" leaves "./bin/".
    memset(slash + 1, 0, static_cast<size_t>(path + 128 - (slash + 1)));
  }
  return 0;
}

int BF_GetCurrentPathAndName(char *path, const char *name) {
  BF_GetCurrentPath(path);
  size_t len = strlen(path);
  // The name is cut to the room left in the 128-byte buffer.
  snprintf(path + len, 128 - len, "%s", name);
  return 0;
}

uint8_t Parameter_DetectProgramIsRunning() {
  char command[128];
  snprintf(command, sizeof command, "ps -e | grep -c '%s'", "WUV62B -f");
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) return 255;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    printf("  Parameter_DetectProgramIsRunning: %s\n", line);
    // grep -c prints the number of matching lines, and a count above 3 counts as running; a failed
    // popen, or no line starting with such a count, gives 255.
    if (line[0] >= '0' && line[0] <= '9' && atoi(line) > 3) {
      pclose(pipe);
      return 0;
    }
  }
  pclose(pipe);
  return 255;
}
