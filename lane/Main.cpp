// Entry point of the lane controller WUV80XN: start-up, then one main-loop
// step every 10 ms for ever.
//
// Every input already wakes the main loop (JuxLoopWake.h); stepping on those
// wakes (`for (;;) Loop_StepAndWait(Business_DealProcessFlow);`) waits for a
// mend of the server link: a lane request sent while a deduction upload
// awaits its acknowledgement drops that acknowledgement, and the deduction
// is uploaded twice. The 10 ms pause lets the acknowledgement arrive first.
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
  for (;;) {
    Business_DealProcessFlow();
    MainLoop_Sleep(10000);
  }
}
