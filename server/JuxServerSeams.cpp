#include "JuxServerSeams.h"

#include "JuxLaneSeams.h"
#include "JuxSeams.h"

void Server_WireSubsystems() {
  // Lane_Seams.StepServerLinks, Startup_Seams.SetLinkStartStates and the
  // link records' start values go here as the link lands.
}
