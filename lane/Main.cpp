// Entry point of the lane controller WUV80XN: start-up, then main-loop steps
// for ever: one as soon as there is work (a plate, RS232 bytes, a server
// link's socket, a device's input, work the previous step left behind) and
// at least one every 100 ms tick (JuxLoopWake.h).
#include <malloc.h>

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

}  // namespace

int main(int argc, char **argv) {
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
