// Entry point of the lane controller WUV80XN: start-up, then main-loop steps
// for ever: one as soon as there is work (a plate, RS232 bytes, a server
// link's socket, a device's input, work the previous step left behind) and
// at least one every 100 ms tick (JuxLoopWake.h).
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "JuxLaneSeams.h"
#include "JuxBusiness.h"
#include "JuxLoopWake.h"
#include "JuxServerSeams.h"

namespace {

// Free memory the heap keeps at its top instead of handing it back at once.
// The white list opens and closes its database for every lookup; with the
// default threshold (128 KiB) each close gave the connection's memory back
// and the next open took it again, which cost about 0.7 ms of the plate's
// way to the barrier on the development machine. The heap still shrinks
// once more than this lies free at its top.
constexpr int kHeapTrimThreshold = 4 << 20;
// Setting the threshold above stops the allocator from raising its mmap
// threshold by itself after the first large block, so it is set here to
// what that would reach: a plate event with its pictures (a few hundred
// KiB) comes from the heap, not from a fresh mapping each time.
constexpr int kHeapMmapThreshold = 2 << 20;

void Usage(FILE *to) {
  std::fputs(
      "usage: WUV80XN [-p|-f|-q] [-p]\n"
      "The lane controller. It works in the current directory: parameter files (WUV80XN.Parameter.*,\n"
      "created with their defaults when missing), record databases (WUV80XN.Database.*), daily logs\n"
      "(WUV80XN.Log.YYYYMMDD.txt) and the files it shares with wuva_image (image.conf, upgrade.conf,\n"
      "jux.pid). It opens the camera at 127.0.0.1 and runs until it is killed.\n"
      "  first argument   -p  log to the console\n"
      "                   -f  log to the daily log file\n"
      "                   -q  log to both\n"
      "                   anything else, or none: no log\n"
      "  second argument  -p  print every parameter once started\n"
      "  --help, -h       this text; nothing is started or written\n"
      "Console output and logs are GBK: read them through iconv -c -f GBK -t UTF-8 (-c: an ETC HTTP unit's\n"
      "JSON lines are UTF-8; without it iconv stops at the first of them).\n"
      "With the factory device id the program only idles: provision the id (wuva_image's page,\n"
      "POST /init on port 18009) and start it again, since the id is read only at start.\n",
      to);
}

// --help and -h print the usage, and so does an option spelt with two dashes,
// which the program never had: nothing is started or written. Any other
// argument keeps its meaning (an unknown first argument means no log).
bool HandledWithoutStarting(int argc, char **argv, int *status) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      *status = 0;
      return true;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      std::fprintf(stderr, "WUV80XN: unknown option %s\n", argv[i]);
      Usage(stderr);
      *status = 2;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (int status = 0; HandledWithoutStarting(argc, argv, &status)) return status;
  mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  // Before anything that wakes the loop starts (camera threads, the tick).
  Loop_Initialize();
  // The lane first, then the server link, which builds on it.
  Lane_WireSubsystems();
  Server_WireSubsystems();
  Business_StartUp(argc, argv);
  for (;;) Loop_StepAndWait(Business_DealProcessFlow);
}
