// Entry point of the lane controller WUV80XN: start-up, then one main-loop
// step every 10 ms for ever.
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxMainLoop.h"
#include "JuxRecordStartup.h"
#include "JuxSeams.h"

namespace {

// Connects the parts of the camera link, the tick, the record tables, the
// server links, the lane logic and the devices to the start-up and the step
// (the entries of Lane_Seams). Each subsystem sets its entries here when it
// lands; an entry left empty is skipped.
void WireSubsystems() {
  // Camera link: the adapter's start-up steps and the reboot.
  Lane_Seams.CameraPreInitialize = [] { return static_cast<int>(Camera_PreInitialze()); };
  Lane_Seams.CameraInitialize = [] { return static_cast<int>(Camera_Initialze()); };
  Lane_Seams.CameraClose = [] { Camera_Close(); };
  Lane_Seams.CameraReboot = [] { Camera_Reboot(); };
  // Start values of the other subsystems' records, in their fixed order.
  Lane_Seams.ResetSubsystemRecords = [] {
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    Camera_ResetSerialRing();
  };
  // Server links: start states and one pass of each link per step.
  Lane_Seams.SetLinkStartStates = [](uint8_t cloud, uint8_t front) {
    pDeviceCommCloudServer->ucLinkStatus = cloud;
    pDeviceCommFrontServer->ucLinkStatus = front;
  };
  Lane_Seams.StepServerLinks = Ethernet_StepServerLinks;
  // Record tables: their counts at start-up and the nightly clears.
  Lane_Seams.CountRecordTables = Parameter_CountRecordTables;
  Lane_Seams.ClearPreAuthorization = Business_ClearPreAuthorization;
  Lane_Seams.ClearExpiredRecords = Business_ClearExpiredRecords;
  // Display/voice board: start-up configuration and the 30 s date/status push.
  Lane_Seams.SetUpDisplayBoard = GOX40_SetUpDisplayBoard;
  Lane_Seams.SendDisplayDateTime = GOX40_SendDisplayDateTime;
}

}  // namespace

int main(int argc, char **argv) {
  WireSubsystems();
  Business_StartUp(argc, argv);
  for (;;) {
    Business_DealProcessFlow();
    MainLoop_Sleep(10000);
  }
}
