// Entry point of the lane controller WUV80XN: start-up, then main-loop steps
// for ever: one as soon as there is work (a plate, RS232 bytes, a server
// link's socket, a device's input, work the previous step left behind) and
// at least one every 100 ms tick (JuxLoopWake.h).
#include "JuxLaneSeams.h"
#include "JuxBusiness.h"
#include "JuxLoopWake.h"
#include "JuxServerSeams.h"

int main(int argc, char **argv) {
  // Before anything that wakes the loop starts (camera threads, the tick).
  Loop_Initialize();
  // The lane first, then the server link, which builds on it.
  Lane_WireSubsystems();
  Server_WireSubsystems();
  Business_StartUp(argc, argv);
  for (;;) Loop_StepAndWait(Business_DealProcessFlow);
}
