/*
 * Writes a whole buffer to a descriptor, retrying interrupted and partial writes.
 */
#include "WuvaFile.h"

#include <unistd.h>

#include <cerrno>

int wuva_write_all(int fd, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes no bytes would otherwise loop forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
