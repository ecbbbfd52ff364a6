/*
 * Builds per-camera log handles and appends timestamped lines to a file that must already exist,
 * and creates directory chains. log_init fixes the path once from folder and name. Logf checks
 * that the file is there, formats the message, then opens, appends and closes under the handle's
 * mutex. log_unInit frees the handle.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void copy_field(char *dst, size_t size, const char *src) {
  if (src == nullptr) src = "";
  // Copies at most size - 1 bytes so the terminator always fits; for example a 20-character name
  // in the 16-byte field keeps its first 15 characters.
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

const char *log_folder() {
  const char *env = getenv(kCameraLogFolderEnv);
  return (env != nullptr && env[0] != '\0') ? env : kCameraLogFolder;
}

LogHandle *log_init(const char *name, const char *folder, int flag) {
  auto handle = std::unique_ptr<LogHandle>(new (std::nothrow) LogHandle{});
  if (!handle) return nullptr;
  copy_field(handle->name, sizeof handle->name, name);
  copy_field(handle->folder, sizeof handle->folder, folder);
  snprintf(handle->path, sizeof handle->path, "%s/dedorid/%s", handle->folder, handle->name);
  handle->flag = flag;
  return handle.release();
}

void log_unInit(LogHandle *handle) { std::unique_ptr<LogHandle> owned(handle); }

int Logf(LogHandle *handle, const char *format, ...) {
  if (handle == nullptr || format == nullptr) return -1;
  // Returns before formatting anything when logging for this camera is switched off by the file's
  // absence.
  if (access(handle->path, F_OK) != 0) return -1;

  // Format outside the lock; a message longer than the buffer is cut.
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  const time_t now = time(nullptr);
  struct tm tm_now {};
  localtime_r(&now, &tm_now);
  char stamp[48];
  snprintf(stamp, sizeof stamp, "%4d-%02d-%02d %02d:%02d:%02d  ", tm_now.tm_year + 1900,
           tm_now.tm_mon + 1, tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec);

  std::string line = stamp;
  line += message;
  line += '\n';

  std::lock_guard<std::mutex> lock(handle->mutex);
  // Append without O_CREAT: the file must exist already (a racing delete
  // only loses this line).
  const int fd = open(handle->path, O_WRONLY | O_APPEND | O_CLOEXEC);
  // The file is opened again for every line, so a file created or removed while running takes
  // effect on the next call.
  if (fd < 0) return -1;
  const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written < 0 ? -1 : static_cast<int>(written);
}

int CreateDir(const char *path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::string full(path);
  if (full.back() != '/') full.push_back('/');
  // Starting at 1 skips the leading slash of an absolute path; "/a/b" (slash added above) creates
  // "/a", then "/a/b".
  for (size_t pos = 1; pos < full.size(); ++pos) {
    if (full[pos] != '/') continue;
    const std::string part = full.substr(0, pos);
    if (access(part.c_str(), R_OK) == 0) continue;
    // EEXIST is accepted because the directory may appear between the access check and mkdir.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "mkdir   error: %s\n", strerror(errno));
      return -1;
    }
  }
  return 0;
}
