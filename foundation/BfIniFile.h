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

#include <cstddef>
#include <sys/types.h>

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
int BF_IniWriteProfileString(const char *section, const char *key, const char *value,
                             const char *file, mode_t createMode = 0644);
