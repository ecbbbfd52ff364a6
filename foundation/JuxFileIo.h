// Whole-buffer reads and writes on a file descriptor, shared by the parameter
// files, the log and the hand-off files.
//
// The lane controller's 100 ms SIGALRM tick is installed without SA_RESTART,
// so any read or write may return EINTR part-way: both loops resume.
#pragma once

#include <cstddef>

namespace jux::io {

// Writes all len bytes. false on the first error, or when a write makes no
// progress (the bytes before it are then written).
bool WriteAll(int fd, const void *data, std::size_t len);

// Reads until size bytes are in or the file ends, and returns how many were
// read. A read error ends the reading like the end of the file.
std::size_t ReadUpTo(int fd, void *data, std::size_t size);

}  // namespace jux::io
