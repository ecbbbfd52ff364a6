// Entry point of the lane controller WUV80XN: start-up, then one main-loop
// step every 10 ms for ever.
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxGox40.h"
#include "JuxLedDisplay.h"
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
    Business_InitializeRecord();
    Camera_ResetSerialRing();
  };
  // The lane state machine: its idle state at start-up and one pass.
  Lane_Seams.SetLaneIdleState = Business_SetIdleState;
  Lane_Seams.LaneStep = Business_DealBusinessFlow;
  // A pass record without time shows the lane state in its log line.
  PassRecord_SetLaneStatusReader([](unsigned char *status, unsigned char *subStatus) {
    *status = pBusinessFlowInfo->ucStatus;
    *subStatus = pBusinessFlowInfo->ucSubStatus;
  });
  // The QR text carries the capture time of the lane's current vehicle.
  Display_SetPlateTimeFunction([] { return pBusinessFlowInfo->tVehicle.tPlate.ulDateTime; });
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
