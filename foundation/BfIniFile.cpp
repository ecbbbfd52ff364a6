#include "BfIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "JuxFileIo.h"

namespace {

// The whole file as text; reading stops at the first 0xFF byte (GBK text
// never holds one) or NUL, and after kBfIniFileMaxSize bytes.
struct IniText {
  char data[kBfIniFileMaxSize + 1];
  size_t length = 0;
};

void LoadText(const char *file, IniText &text) {
  text.length = 0;
  text.data[0] = '\0';
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t total = jux::io::ReadUpTo(fd, text.data, kBfIniFileMaxSize);
  close(fd);
  const void *ff = memchr(text.data, 0xFF, total);
  if (ff != nullptr) total = static_cast<size_t>(static_cast<const char *>(ff) - text.data);
  text.data[total] = '\0';
  text.length = strlen(text.data);
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The name in the file [begin, end) matches when it equals that many leading
// characters of the wanted name.
bool PrefixMatch(const char *begin, size_t len, const char *wanted) {
  return strnlen(wanted, len) == len && memcmp(begin, wanted, len) == 0;
}

struct Lookup {
  bool sectionFound = false;
  size_t bodyStart = 0;  // of the last matching section
  bool keyFound = false;
  size_t valueStart = 0;
  size_t valueEnd = 0;
};

Lookup Find(const IniText &text, const char *section, const char *key) {
  Lookup r;
  const char *t = text.data;
  const size_t n = text.length;
  for (size_t i = 0; i < n; ++i) {
    if (t[i] != '[' || (i > 0 && !IsLineEnd(t[i - 1]))) continue;
    size_t nameBegin = i + 1;
    size_t nameEnd = nameBegin;
    while (nameEnd < n && t[nameEnd] != ']') ++nameEnd;
    if (!PrefixMatch(t + nameBegin, nameEnd - nameBegin, section)) continue;
    size_t p = nameEnd < n ? nameEnd + 1 : n;
    while (p < n && IsSpace(t[p])) ++p;
    r.sectionFound = true;
    r.bodyStart = p;
    // The body, line by line, up to a line starting with "[".
    while (p < n && t[p] != '[') {
      size_t lineEnd = p;
      while (lineEnd < n && !IsLineEnd(t[lineEnd])) ++lineEnd;
      if (lineEnd > p && t[p] != ';') {
        const char *eq = static_cast<const char *>(memchr(t + p, '=', lineEnd - p));
        // An empty key ("=value") would otherwise stand in for every key.
        if (eq != nullptr && eq > t + p && PrefixMatch(t + p, static_cast<size_t>(eq - (t + p)), key)) {
          r.keyFound = true;
          r.valueStart = static_cast<size_t>(eq - t) + 1;
          r.valueEnd = lineEnd;
          return r;
        }
      }
      p = lineEnd;
      while (p < n && IsLineEnd(t[p])) ++p;
    }
    i = p > i ? p - 1 : i;
  }
  return r;
}

bool WriteAndSync(int fd, const char *data, size_t len) {
  if (!jux::io::WriteAll(fd, data, len)) return false;
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The old text is replaced whole. The new text goes to a temporary file in
// the same directory first and is renamed over the old one, so a power cut
// in the middle of a rewrite leaves either the old or the new file — never a
// truncated one (the device-id file holds the device's identity and key).
// The file keeps its permission bits. A symbolic link, or a directory where
// no temporary file can be created, is rewritten in place instead.
bool WriteWhole(const char *file, const char *data, size_t len, mode_t createMode) {
  static std::atomic<unsigned> counter{0};
  struct stat st {};
  const bool exists = lstat(file, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (!exists || S_ISREG(st.st_mode)) {
    char temp[4096];
    int n = snprintf(temp, sizeof temp, "%s.%ld.%u.tmp", file, static_cast<long>(getpid()), counter.fetch_add(1));
    if (n > 0 && static_cast<size_t>(n) < sizeof temp) {
      int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : createMode);
      if (fd >= 0) {
        bool ok = (!exists || fchmod(fd, st.st_mode & 07777) == 0) && WriteAndSync(fd, data, len);
        if (close(fd) != 0 && errno != EINTR) ok = false;
        if (ok && rename(temp, file) == 0) {
          // Make the rename itself durable.
          std::string dir(file);
          size_t slash = dir.rfind('/');
          dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
          int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
          }
          return true;
        }
        unlink(temp);
        if (!ok) return false;
      } else if (!exists || errno != EACCES) {
        return false;
      }
    }
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
  if (fd < 0) return false;
  bool ok = WriteAndSync(fd, data, len);
  if (close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

// Appends to a bounded output; false once the result would not fit.
struct Builder {
  char *out;
  size_t cap;
  size_t len = 0;
  bool fits = true;
  void Put(const char *s, size_t n) {
    if (!fits || len + n > cap) {
      fits = false;
      return;
    }
    memcpy(out + len, s, n);
    len += n;
  }
  void Put(const char *s) { Put(s, strlen(s)); }
};

}  // namespace

int BF_IniReadProfileString(const char *section, const char *key, char *value, size_t size,
                            const char *defaultValue, const char *file) {
  assert(section && *section && key && *key && value && size > 0);
  IniText text;
  LoadText(file, text);
  Lookup r = Find(text, section, key);
  if (r.keyFound) {
    memset(value, 0, size);
    size_t len = r.valueEnd - r.valueStart;
    if (len > size - 1) len = size - 1;
    memcpy(value, text.data + r.valueStart, len);
    return 1;
  }
  if (defaultValue != nullptr) strncpy(value, defaultValue, size);
  return 0;
}

int BF_IniReadProfileInt(const char *section, const char *key, int defaultValue, const char *file) {
  char text[32];
  if (BF_IniReadProfileString(section, key, text, sizeof text, nullptr, file) == 0) return defaultValue;
  long long v = strtoll(text, nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

int BF_IniWriteProfileString(const char *section, const char *key, const char *value,
                             const char *file, mode_t createMode) {
  assert(section && *section && key && *key && value);
  IniText old;
  LoadText(file, old);
  size_t valueLen = strcspn(value, "\r\n");

  IniText fresh;
  Builder b{fresh.data, kBfIniFileMaxSize};
  Lookup r = Find(old, section, key);
  if (!r.sectionFound) {
    b.Put(old.data, old.length);
    b.Put(old.length == 0 ? "[" : "\n[");
    b.Put(section);
    b.Put("]\n");
    b.Put(key);
    b.Put("=");
    b.Put(value, valueLen);
    b.Put("\n");
  } else if (!r.keyFound) {
    b.Put(old.data, r.bodyStart);
    // A header at the very end of the file has no line end yet.
    if (r.bodyStart == old.length && r.bodyStart > 0 && !IsLineEnd(old.data[r.bodyStart - 1])) b.Put("\n");
    b.Put(key);
    b.Put("=");
    b.Put(value, valueLen);
    b.Put("\n");
    b.Put(old.data + r.bodyStart, old.length - r.bodyStart);
  } else {
    b.Put(old.data, r.valueStart);
    b.Put(value, valueLen);
    b.Put(old.data + r.valueEnd, old.length - r.valueEnd);
  }
  if (!b.fits) return 0;
  return WriteWhole(file, fresh.data, b.len, createMode) ? 1 : 0;
}
