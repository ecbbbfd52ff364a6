#include "BfIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BfPublicForLinux.h"
#include "JuxFileIo.h"

namespace {

// The whole file as text; reading stops at the first 0xFF byte (GBK text
// never holds one) or NUL, and after kBfIniFileMaxSize bytes. `whole` says
// whether the text is the entire file: a file that is missing counts as
// whole (empty), one that exists but cannot be opened or read, is longer
// than the buffer or holds a 0xFF or NUL byte does not. Rewriting such a file
// from the text would cut off what the reader never saw.
struct IniText {
  char data[kBfIniFileMaxSize + 1];
  size_t length = 0;
  bool whole = true;
  int error = 0;  // errno of a failed open, else 0
};

void LoadText(const char *file, IniText &text) {
  text.length = 0;
  text.data[0] = '\0';
  text.whole = true;
  text.error = 0;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text.error = errno;
    text.whole = errno == ENOENT;
    return;
  }
  size_t total = jux::io::ReadUpTo(fd, text.data, kBfIniFileMaxSize);
  char more = 0;
  if (total == kBfIniFileMaxSize && jux::io::ReadUpTo(fd, &more, 1) != 0) text.whole = false;
  struct stat st {};
  // A read error ends the reading like the end of the file: compare with the
  // size so that a short read is not taken for the whole file.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > total) {
    text.whole = false;
  }
  close(fd);
  if (memchr(text.data, 0xFF, total) != nullptr || memchr(text.data, 0, total) != nullptr) text.whole = false;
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

Lookup Find(const char *t, size_t n, const char *section, const char *key) {
  Lookup r;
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

// The old text is replaced whole, through a side file renamed over the old
// one (jux::io::ReplaceFile), so a power cut in the middle of a rewrite
// leaves either the old or the new file — never a truncated one (the
// device-id file holds the device's identity and key). The file keeps its
// permission bits. A symbolic link, or a directory where no side file can
// be created, is rewritten in place instead.
bool WriteWhole(const char *file, const char *data, size_t len, mode_t createMode) {
  struct stat st {};
  const bool exists = lstat(file, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (!exists || S_ISREG(st.st_mode)) {
    const int err = exists ? jux::io::ReplaceFile(file, data, len, st.st_mode & 07777, true)
                           : jux::io::ReplaceFile(file, data, len, createMode, false);
    if (err == 0) return true;
    if (!exists || err != EACCES) return false;
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
  if (fd < 0) return false;
  bool ok = WriteAndSync(fd, data, len);
  if (close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

// The new text after one key write, built from the old one by the file
// rules; false when it would not fit the reader's buffer.
bool Apply(const char *old, size_t oldLength, const char *section, const char *key, const char *value,
           std::string &out) {
  out.clear();
  const size_t valueLen = strcspn(value, "\r\n");
  const Lookup r = Find(old, oldLength, section, key);
  if (!r.sectionFound) {
    out.append(old, oldLength);
    out += oldLength == 0 ? "[" : "\n[";
    out += section;
    out += "]\n";
    out += key;
    out += '=';
    out.append(value, valueLen);
    out += '\n';
  } else if (!r.keyFound) {
    out.append(old, r.bodyStart);
    // A header at the very end of the file has no line end yet.
    if (r.bodyStart == oldLength && r.bodyStart > 0 && !IsLineEnd(old[r.bodyStart - 1])) out += '\n';
    out += key;
    out += '=';
    out.append(value, valueLen);
    out += '\n';
    out.append(old + r.bodyStart, oldLength - r.bodyStart);
  } else {
    out.append(old, r.valueStart);
    out.append(value, valueLen);
    out.append(old + r.valueEnd, oldLength - r.valueEnd);
  }
  return out.size() <= kBfIniFileMaxSize;
}

// The current text of a file that is to be rewritten, or false (logged) when
// the file must not be rewritten from what the reader could take of it.
bool LoadForRewrite(const char *file, IniText &old) {
  LoadText(file, old);
  if (old.whole) return true;
  if (old.error != 0) {
    Debug_PrintInformation(2, "  BF_IniWriteProfileString: Open File %s Failure errno=%d, not rewritten !\n", file,
                           old.error);
  } else {
    Debug_PrintInformation(2, "  BF_IniWriteProfileString: %s was not read to its end, not rewritten !\n", file);
  }
  return false;
}

}  // namespace

int BF_IniReadProfileString(const char *section, const char *key, char *value, size_t size,
                            const char *defaultValue, const char *file) {
  assert(section && *section && key && *key && value && size > 0);
  IniText text;
  LoadText(file, text);
  Lookup r = Find(text.data, text.length, section, key);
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
  auto old = std::make_unique<IniText>();
  if (!LoadForRewrite(file, *old)) return 0;
  std::string fresh;
  if (!Apply(old->data, old->length, section, key, value, fresh)) return 0;
  return WriteWhole(file, fresh.data(), fresh.size(), createMode) ? 1 : 0;
}

void BfIniBatch::Set(const char *section, const char *key, const char *value) {
  assert(section && *section && key && *key && value);
  m_writes.push_back({section, key, value});
}

int BfIniBatch::Commit(const char *file, mode_t createMode) const {
  auto old = std::make_unique<IniText>();
  if (!LoadForRewrite(file, *old)) return 0;
  std::string text(old->data, old->length);
  std::string next;
  for (const Write &w : m_writes) {
    if (!Apply(text.data(), text.size(), w.section.c_str(), w.key.c_str(), w.value.c_str(), next)) return 0;
    text.swap(next);
  }
  return WriteWhole(file, text.data(), text.size(), createMode) ? 1 : 0;
}
