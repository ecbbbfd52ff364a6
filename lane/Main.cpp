// Entry point of the lane controller WUV80XN: start-up, then one main-loop
// step every 10 ms for ever.
#include "JuxLaneSeams.h"
#include "JuxBusiness.h"
#include "JuxServerSeams.h"

int main(int argc, char **argv) {
  // The lane first, then the server link, which builds on it.
  Lane_WireSubsystems();
  Server_WireSubsystems();
  Business_StartUp(argc, argv);
  for (;;) {
    Business_DealProcessFlow();
    MainLoop_Sleep(10000);
  }
}
