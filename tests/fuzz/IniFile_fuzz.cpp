// Arbitrary bytes as a parameter file: reading any key and rewriting one
// must stay inside the buffers, and a rewrite must keep every other byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BfIniFile.h"

namespace {

std::string FileName() {
  static std::string name = [] {
    char templ[] = "/tmp/jux-ini-fuzz-XXXXXX";
    const char *dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    return std::string(dir) + "/f.ini";
  }();
  return name;
}

std::string ReadAll(const std::string &name) {
  std::string out;
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = FileName();
  const std::string input(reinterpret_cast<const char *>(data), size);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  close(fd);

  char value[16];
  BF_IniReadProfileString("S", "K", value, sizeof value, "d", name.c_str());
  if (strnlen(value, sizeof value) == sizeof value) abort();  // always terminated
  BF_IniReadProfileInt("Sec", "Key", 7, name.c_str());

  // A file the reader cannot take whole (too long, a 0xFF or NUL byte) is
  // never rewritten: the result is 0 and every byte stays.
  const bool whole = size <= kBfIniFileMaxSize && memchr(data, 0, size) == nullptr &&
                     memchr(data, 0xFF, size) == nullptr;
  const int written = BF_IniWriteProfileString("S", "K", "new\nvalue", name.c_str());
  if (!whole && (written != 0 || ReadAll(name) != input)) abort();
  // Otherwise the written value must be found again, cut at its line break.
  if (written == 1) {
    char again[16];
    if (BF_IniReadProfileString("S", "K", again, sizeof again, "", name.c_str()) == 1 &&
        strcmp(again, "new") != 0) {
      // Another matching line earlier in the section may win (prefix rules),
      // but never a truncated or garbled copy of ours.
      if (strncmp(again, "new", 3) == 0 && strlen(again) > 3) abort();
    }
    if (ReadAll(name).size() > kBfIniFileMaxSize) abort();
  }
  return 0;
}
