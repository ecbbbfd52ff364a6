// Pieces of the start-up reader shared between the parameter files' sources.
#pragma once

namespace jux::parameter {
// Whether a parameter file is to be created with its defaults: only when it
// is missing (ENOENT). A file that exists but cannot be opened (EACCES, EIO,
// EMFILE, ...) may still hold the device's settings: it is left alone, the
// failure is logged and the program runs on the defaults in memory. Logs the
// open failure either way.
bool FileIsMissing(const char *file);

// The dynamic file, the QR file and the auto-pass rules (creates the dynamic
// file with defaults when it is missing).
void ReadDynamicFile();
}  // namespace jux::parameter
