// File writing shared by the configuration module and the picture store.
#pragma once

#include <cstddef>

// Writes all size bytes at data to fd, resuming after EINTR. Returns 0 when
// every byte was written, else the errno of the failing write, or EIO when a
// write took no byte without giving a reason.
int wuva_write_all(int fd, const void *data, std::size_t size);
