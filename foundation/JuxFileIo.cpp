/*
 * Retrying POSIX wrappers for write, read, open, fsync and nanosleep that resume after a signal
 * interrupts them, plus whole-file replacement through a side file. ReplaceFile creates a uniquely
 * named side file with O_EXCL, then writes and syncs it. It then calls the optional replace hook,
 * renames the side file over the target and syncs the folder through SyncDirectoryOf. Side-file
 * names carry the process id and a process-wide counter. SidePid parses that name back, so
 * RemoveStaleSideFiles can delete leftovers whose process is not running. The counter and the hook
 * are atomics shared by every caller in the process.
 */
#include "JuxFileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string_view>

namespace jux::io {

namespace {

// One counter for every replacement of the process, so that no two of its
// side files ever share a name.
std::atomic<unsigned> g_sideCounter{0};
// Atomic so that SetReplaceHook and ReplaceFile may run on different threads; nullptr means no
// hook is called.
std::atomic<void (*)(const char *)> g_replaceHook{nullptr};

std::string SideName(const char *path, unsigned n) {
  // Example: path "para.bin", process 412, n 3 gives "para.bin.412.3.tmp", in the same folder as
  // path.
  return std::string(path) + "." + std::to_string(static_cast<long>(::getpid())) + "." + std::to_string(n) + ".tmp";
}

// A decimal number of 1 to 10 digits, or -1.
long long Digits(std::string_view text) {
  // At most ten digits keeps the value below 10^10, so the long long cannot overflow; SidePid then
  // bounds the pid to INT_MAX.
  if (text.empty() || text.size() > 10) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The process id in a side file's name "<name>.<pid>.<n>.tmp", or -1 for
// any other name.
long long SidePid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // Trace of "para.bin.412.3.tmp": the ".tmp" goes, the last dot leaves "3" (the counter, any
  // digits), then the next dot leaves "412" as the pid. A name like ".412.3.tmp" fails at dot ==
  // 0, because the base name must not be empty.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return -1;
  name.remove_suffix(kSuffix.size());
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || Digits(name.substr(dot + 1)) < 0) return -1;
  name = name.substr(0, dot);
  dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return -1;
  const long long pid = Digits(name.substr(dot + 1));
  // Zero is rejected: kill(0, 0) would probe the whole process group rather than one process.
  return pid > 0 && pid <= INT_MAX ? pid : -1;
}

}  // namespace

int SyncDirectoryOf(const char *path) {
  const std::string p(path);
  const std::size_t slash = p.rfind('/');
  // "a/b" gives "a", "/x" gives "/", and a bare "x" gives the working directory ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int err = 0;
  // Only EINTR is retried; any other failure is returned, and the descriptor is still closed.
  while (::fsync(dfd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(dfd);
  return err;
}

bool WriteAll(int fd, const void *data, std::size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that returns 0 would loop forever, so it ends with EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t ReadUpTo(int fd, void *data, std::size_t size) {
  char *p = static_cast<char *>(data);
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = read(fd, p + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) and any error other than EINTR both stop the loop, so the caller sees only a
    // short count.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

bool CreateIfMissing(const char *path, unsigned mode) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // EEXIST counts as success: an entry with that name is already there and keeps its mode.
  return errno == EEXIST;
}

int ReplaceFile(const char *path, const void *data, std::size_t len, unsigned mode, bool exactMode) {
  // With exactMode the side file starts at 0600, so only the owner can open it until fchmod sets
  // the exact mode, which the umask does not reduce.
  const mode_t createMode = exactMode ? 0600 : static_cast<mode_t>(mode);
  std::string side;
  int fd = -1;
  int err = EEXIST;
  unsigned n = g_sideCounter.fetch_add(1);
  // At most eight names are tried; an EINTR retry also uses up an attempt.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    side = SideName(path, n);
    fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd >= 0) break;
    err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return err;
    // This process never used the name: it was left by an earlier process
    // that had the same id (killed in the middle of a replacement). It
    // goes, and the name is taken again; what cannot go is passed over.
    struct stat st {};
    // Directories and entries that cannot be unlinked are passed over by drawing a fresh counter
    // value.
    if (::lstat(side.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(side.c_str()) == 0) continue;
    n = g_sideCounter.fetch_add(1);
  }
  // After eight failures, the errno of the last attempt is returned and nothing was written.
  if (fd < 0) return err;
  err = 0;
  if (exactMode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && !WriteAll(fd, data, len)) err = errno != 0 ? errno : EIO;
  while (err == 0 && ::fsync(fd) != 0) {
    if (errno != EINTR) err = errno;
  }
  // A close interrupted by a signal is not a failure here, because the data was already synced.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0) {
    if (void (*hook)(const char *) = g_replaceHook.load()) hook(path);
    // A rename within one folder replaces path in one step, so readers see the whole old file or
    // the whole new one.
    if (::rename(side.c_str(), path) != 0) err = errno;
  }
  if (err != 0) {
    ::unlink(side.c_str());
    return err;
  }
  // A failed folder sync is ignored: the rename has already happened, so 0 is returned.
  SyncDirectoryOf(path);
  return 0;
}

std::vector<std::string> RemoveStaleSideFiles(const char *dir) {
  std::vector<std::string> removed;
  DIR *d = ::opendir(dir);
  if (d == nullptr) return removed;
  // This process's own id is never probed, so its leftovers are always removed.
  const long long self = ::getpid();
  while (const dirent *entry = ::readdir(d)) {
    const long long pid = SidePid(entry->d_name);
    if (pid < 0) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes the entry itself, so links and directories are never unlinked;
    // only regular files are.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A running process (EPERM: one of another user) may be writing it.
    if (pid != self && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    // Only names that were actually unlinked are returned.
    if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0) removed.emplace_back(entry->d_name);
  }
  ::closedir(d);
  return removed;
}

void SetReplaceHook(void (*hook)(const char *path)) { g_replaceHook.store(hook); }

void SleepMicroseconds(std::uint32_t microseconds) {
  // Example: 1500000 µs becomes {1 s, 500000000 ns}. An interrupted clock_nanosleep writes the
  // remainder into left, and the loop sleeps that remainder. The monotonic clock ignores changes
  // to the wall time.
  timespec left{static_cast<time_t>(microseconds / 1000000u), static_cast<long>(microseconds % 1000000u) * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace jux::io
