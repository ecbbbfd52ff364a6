/* Read errors of one file for a program under test, as a failing card
   gives them: loaded with LD_PRELOAD, it makes read, pread and pread64 of
   the file whose last path element is JUX_READ_FAULT_NAME fail with EIO,
   for the first JUX_READ_FAULT_FIRST reads and for every read while the
   file JUX_READ_FAULT_WHILE exists. Without JUX_READ_FAULT_NAME it does
   nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static const char *g_name;
static const char *g_while;
static atomic_int g_first;

__attribute__((constructor)) static void read_fault_init(void) {
  g_name = getenv("JUX_READ_FAULT_NAME");
  g_while = getenv("JUX_READ_FAULT_WHILE");
  const char *first = getenv("JUX_READ_FAULT_FIRST");
  atomic_store(&g_first, first != NULL ? atoi(first) : 0);
}

static int is_the_file(int fd) {
  if (g_name == NULL || fd < 0) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const char *base = strrchr(path, '/');
  return strcmp(base != NULL ? base + 1 : path, g_name) == 0;
}

static int fail_now(int fd) {
  if (!is_the_file(fd)) return 0;
  if (g_while != NULL && access(g_while, F_OK) == 0) return 1;
  int n = atomic_load(&g_first);
  while (n > 0 && !atomic_compare_exchange_weak(&g_first, &n, n - 1)) {
  }
  return n > 0;
}

ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  if (fail_now(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  if (fail_now(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void *, size_t, off64_t);
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  if (fail_now(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}
