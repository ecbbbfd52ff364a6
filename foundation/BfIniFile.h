// The INI reader and writer through which every parameter file is read and
// written.
//
// Files are small ("[section]" lines, "key=value" lines, ";" comments) and
// are rewritten whole on every change. Section and key names match when the
// name written in the file equals that many leading characters of the
// requested one. Values are taken untrimmed up to the line end ("\n" or
// "\r"). A file is read up to 65,535 bytes; a rewrite whose result would not
// fit that size writes nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kBfIniFileMaxSize = 65535;  // text bytes, terminator not counted

// 1 when the key was found: value cleared to size zero bytes, then the value
// cut to size - 1 bytes. 0 otherwise: defaultValue (when given) copied with
// at most size bytes; without one, value is left untouched.
int BF_IniReadProfileString(const char *section, const char *key, char *value, size_t size,
                            const char *defaultValue, const char *file);
// The found text (at most 31 characters) as a decimal integer, else the
// default. Numbers beyond 32 bits keep their low 32 bits.
int BF_IniReadProfileInt(const char *section, const char *key, int defaultValue, const char *file);
// 1 when the file was rewritten, 0 when it could not be written (the old file
// is then left as it was). The new text replaces the old one through a
// temporary file and a rename, so an interrupted rewrite never leaves a
// truncated file; the file keeps its permission bits. The value is cut at its
// first CR or LF so that it can never start a line of its own. A file that
// does not exist yet is created with mode createMode (before the umask).
// A file that exists but was not read to its end (it cannot be opened, is
// longer than 65,535 bytes, or holds a 0xFF or NUL byte) is never rewritten
// from the part that was read: nothing is written, the result is 0 and a
// line is logged.
int BF_IniWriteProfileString(const char *section, const char *key, const char *value,
                             const char *file, mode_t createMode = 0644);

// Several key writes to one file, applied in order by the same rules as
// BF_IniWriteProfileString (so the resulting text is byte for byte what the
// writes one by one would give) and written once, through one temporary
// file, fsync and rename. Used where a whole set of keys is written at once
// (the defaults of a parameter file): one synced write instead of one per
// key, and a failure leaves the old file (or none) instead of half a set.
class BfIniBatch {
 public:
  void Set(const char *section, const char *key, const char *value);
  bool Empty() const { return m_writes.empty(); }
  // 1 when written; 0 when nothing was written (not read whole, too large,
  // or the write failed).
  int Commit(const char *file, mode_t createMode = 0644) const;

 private:
  struct Write {
    std::string section, key, value;
  };
  std::vector<Write> m_writes;
};
