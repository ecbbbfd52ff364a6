// Runs a test program in a network namespace of its own, with only its
// loopback up. The lane controller and the camera stand-ins always use the
// camera's fixed address and ports (127.0.0.1:8117/8200/8080); each test in
// its own namespace can hold them while other tests run beside it, where
// otherwise ctest would have to run every such test one after another.
// Where it can, it also gives the program a mount namespace of its own with
// every mount private, and says so in JUX_PRIVATE_MOUNTS=1: a test may then
// mount a small file system (a full disk) that nothing outside it sees.
//   jux_netns_run PROGRAM [ARG...]
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Loopback.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  // The build only uses this launcher where it found namespaces usable; a
  // failure here is an error, never a silent run in the shared namespace
  // (two tests would then fight over the camera's ports).
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "%s: unshare(CLONE_NEWNET): %s\n", argv[0], std::strerror(errno));
    return 125;
  }
  if (!standin::LoopbackUp()) {
    std::fprintf(stderr, "%s: loopback up: %s\n", argv[0], std::strerror(errno));
    return 125;
  }
  // A test program may not unshare it itself: its threads (the camera
  // link starts one when it loads) share the file-system context.
  ::unsetenv("JUX_PRIVATE_MOUNTS");
  if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    ::setenv("JUX_PRIVATE_MOUNTS", "1", 1);
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
