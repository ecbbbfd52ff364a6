// Entry point of the image service wuva_image.
#include <cstdio>
#include <cstring>

#include "WuvaMain.h"

namespace {

void Usage(FILE *to) {
  std::fputs(
      "usage: wuva_image -image_root DIR\n"
      "The image service. It works in the current directory (image.conf, jux.pid, jux.db) and keeps\n"
      "the camera's pictures under DIR, a directory of its own: the cleaner removes every folder in\n"
      "it that is not the tenant's. Without \"-image_root DIR\" they go to the directory \"[NONE]\".\n"
      "It opens the camera at 127.0.0.1, serves its web page on port 18009 (GET /id, POST /init to\n"
      "provision the device id and key), reloads image.conf on SIGUSR1 and stops on SIGTERM or SIGINT.\n"
      "  --help, -h   this text; nothing is started or written\n",
      to);
}

}  // namespace

int main(int argc, char **argv) {
  // --help or -h anywhere, and an option spelt with two dashes standing
  // alone, print the usage: nothing is started or written. Every other
  // command line is the service's own (a wrong first argument before a
  // root is refused there).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  if (argc == 2 && std::strncmp(argv[1], "--", 2) == 0) {
    std::fprintf(stderr, "wuva_image: unknown option %s\n", argv[1]);
    Usage(stderr);
    return 2;
  }
  return wuva_main(argc, argv);
}
