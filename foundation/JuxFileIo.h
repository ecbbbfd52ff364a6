// Whole-buffer reads and writes on a file descriptor, whole-file
// replacement, and a sleep, shared by both programs.
//
// The lane controller's 100 ms SIGALRM tick is installed without SA_RESTART,
// so any read, write or sleep may return EINTR part-way: all of them resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Makes the creation, removal or renaming of path (a file in the folder it
// names, or in the working directory) durable across a power cut: syncs
// that folder. 0, or the errno of the failing open or sync.
int SyncDirectoryOf(const char *path);

// Replaces the file at path with len bytes of data, whole: the bytes go to a
// side file "<path>.<pid>.<n>.tmp" in the same directory (a unique name,
// created exclusively and never through a link), are synced, and the side
// file is renamed over path; the rename is synced too. A power cut at any
// moment leaves the old file or the new one, never a mixture or a truncated
// file; at worst the side file stays behind (RemoveStaleSideFiles). The new
// file gets exactly `mode`, or, with exactMode false, `mode` less the umask.
// A leftover side file of an earlier process that had this process's id
// (a board that restarted) never fails the write. 0 on success, else the
// errno of the failing step (the old file is then as it was).
int ReplaceFile(const char *path, const void *data, std::size_t len, unsigned mode, bool exactMode = true);

// Start-up of either program: removes the side files of interrupted
// replacements in dir ("<name>.<pid>.<n>.tmp", regular files) whose process
// is not running. This process's own id counts as not running: call it
// before the process replaces anything. The other program of the board
// writes side files in the same folder; those of a running process are its
// replacements in progress and stay. Returns the names removed.
std::vector<std::string> RemoveStaleSideFiles(const char *dir = ".");

// Test seam: called with the path just before each ReplaceFile renames its
// side file over it (the new text is synced by then), so a test can stop a
// process between the files of a multi-file change. nullptr (the default)
// calls nothing.
void SetReplaceHook(void (*hook)(const char *path));

}  // namespace jux::io
