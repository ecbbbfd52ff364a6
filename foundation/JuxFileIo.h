// Whole-buffer reads and writes on a file descriptor, and a sleep, shared by
// both programs.
//
// The lane controller's 100 ms SIGALRM tick is installed without SA_RESTART,
// so any read, write or sleep may return EINTR part-way: all of them resume.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jux::io {

// Writes all len bytes. false on the first error, or when a write makes no
// progress (the bytes before it are then written); errno then says why (EIO
// for no progress), so callers can tell a full card (ENOSPC, EDQUOT).
bool WriteAll(int fd, const void *data, std::size_t len);

// Reads until size bytes are in or the file ends, and returns how many were
// read. A read error ends the reading like the end of the file.
std::size_t ReadUpTo(int fd, void *data, std::size_t size);

// Sleeps for the whole time even when a signal (the tick) interrupts it: the
// sleep resumes with the time that remains.
void SleepMicroseconds(std::uint32_t microseconds);

// Mode of the files that hold records and logs: plates, times and payments
// are for the owner and the operators' group, not for every local user.
inline constexpr unsigned kRecordFileMode = 0640;

// Creates path as an empty file with mode (less the umask) unless it
// exists. SQLite creates a database file world-readable and gives its
// journals the database file's mode: creating the file first decides both.
// false only when the file is missing and cannot be created.
bool CreateIfMissing(const char *path, unsigned mode);

}  // namespace jux::io
