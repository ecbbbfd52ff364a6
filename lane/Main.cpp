// Entry point of the lane controller WUV80XN: start-up, then one main-loop
// step every 10 ms for ever.
#include "JuxMainLoop.h"

int main(int argc, char **argv) {
  Business_StartUp(argc, argv);
  for (;;) {
    Business_DealProcessFlow();
    MainLoop_Sleep(10000);
  }
}
