// Entry point of the lane controller WUV80XN.
//
// For now the controller only brings up its log and its parameter files,
// then idles: the lane logic, the camera and the server links join here as
// they are built.
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  uint8_t mode = 0;
  if (argc > 1) {
    if (strcmp(argv[1], "-p") == 0) mode = 1;
    else if (strcmp(argv[1], "-f") == 0) mode = 2;
    else if (strcmp(argv[1], "-q") == 0) mode = 3;
  }
  Parameter_DebugPrintInformationFlag = mode;
  Debug_PrintInformation(4, "  main: %s is running ... ...\n\n", "WUV80XN");
  Bussines_DeleteLogFile(2);
  Parameter_ReadDeviceParameter();
  for (;;) pause();
}
