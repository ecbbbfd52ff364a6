#include "JuxLaneSeams.h"

#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessJobs.h"
#include "JuxBusinessPassage.h"
#include "JuxBusinessWait.h"
#include "JuxButtonOk.h"
#include "JuxDevices.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxDoorGate.h"
#include "JuxETC.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLedDisplay.h"
#include "JuxLoopLevels.h"
#include "JuxLoopWake.h"
#include "JuxMeetVehicle.h"
#include "JuxParameterSetting.h"
#include "JuxPassRecord.h"
#include "JuxPayByCard.h"
#include "JuxReader.h"
#include "JuxRecordStartup.h"
#include "JuxSeams.h"
#include "JuxSingleDoor.h"
#include "JuxTimer.h"
#include "JuxVehiclePlateDetect.h"

LaneSeams Lane_Seams{};

namespace {

// In the order of the records: the loop records, the lane record, the
// RS232 ring, then the devices.
void ResetRecords() {
  GroundSense_InitializeRecords();
  Business_InitializeRecord();
  Camera_ResetSerialRing();
  DoorGate_InitializeRecord();
  MeetVehicle_InitializeRecord();
  LoopLevels_InitializeRecord();
  PayByCard_InitializeRecord();
  ETC_InitializeRecord();
  Reader_InitializeRecord();
}
void ReadLaneStatus(unsigned char *status, unsigned char *subStatus) {
  *status = pBusinessFlowInfo->ucStatus;
  *subStatus = pBusinessFlowInfo->ucSubStatus;
}
uint32_t CurrentPlateTime() { return pBusinessFlowInfo->tVehicle.tPlate.ulDateTime; }

// The test double when one is set, else the real part.
void Or(void (*double_)(), void (*real)()) {
  if (double_ != nullptr) {
    double_();
  } else {
    real();
  }
}

// What a lane step consumes or changes: its state, the plates it took from
// the queue, the RS232 bytes its parser took and the devices' states. A step that moved any of
// them may have more to do at once (the next plate, the rest of a frame, the
// new state's first pass).
uint64_t LaneProgress() {
  uint64_t v = VehiclePlateDetect_QueueRead.load(std::memory_order_relaxed);
  v = (v << 16) | usUsart1ReadPoint;
  if (pBusinessFlowInfo != nullptr) v = (v << 16) | (uint64_t{pBusinessFlowInfo->ucStatus} << 8) | pBusinessFlowInfo->ucSubStatus;
  // The devices step after the lane: a unit's answer (an ETC read or
  // deduction, a reader's card) is taken by the lane's next pass, now.
  if (pPayByETCStatus != nullptr) v = v * 257 + ETC_State();
  if (pReaderStatus != nullptr) v = v * 257 + pReaderStatus->ucStatus;
  return v;
}

}  // namespace

void Business_PollOkButton() {
  if (OkButton_Poll() == 1 && !Business_DealOkButton()) handleNetExceptionRadioButton();
}

void Lane_WireSubsystems() {
  // Start values of the other subsystems' records, in their fixed order.
  Startup_Seams.ResetSubsystemRecords = ResetRecords;
  // Record tables: their counts at start-up.
  Startup_Seams.CountRecordTables = Parameter_CountRecordTables;
  // Peer lane: the single gate and the passage exchange with their
  // receivers.
  Startup_Seams.StartPeerLane = PeerLane_Start;
  // Display/voice board: start-up configuration.
  Startup_Seams.SetUpDisplayBoard = GOX40_SetUpDisplayBoard;
  // The lane state machine's idle state at start-up.
  Startup_Seams.SetLaneIdleState = Business_SetIdleState;
  // The devices: the one choice of the RS232 parser and the payment drivers.
  Startup_Seams.SelectSerialParser = Devices_SelectSerialParser;
  Startup_Seams.InstallDrivers = Devices_InstallDrivers;
  // The ETC unit's countdowns run on the tick; its driver reaches the lane's
  // vehicle and payment notice through the lane's access (upward).
  Timer_SetEtcDecTimeout(ETC_DecTimeout);
  ETC_SetLaneAccess(&Business_EtcLaneAccess());
  // A pass record without time shows the lane state in its log line.
  PassRecord_SetLaneStatusReader(ReadLaneStatus);
  // The QR text carries the capture time of the lane's current vehicle.
  Display_SetPlateTimeFunction(CurrentPlateTime);
  // The main loop steps again at once while the lane makes progress.
  Loop_AddProgressSource(LaneProgress);
}

namespace jux::lane {

int CameraPreInitialize() {
  return Lane_Seams.CameraPreInitialize != nullptr ? Lane_Seams.CameraPreInitialize() : Camera_PreInitialze();
}
int CameraInitialize() {
  return Lane_Seams.CameraInitialize != nullptr ? Lane_Seams.CameraInitialize() : Camera_Initialze();
}
void CameraClose() {
  if (Lane_Seams.CameraClose != nullptr) {
    Lane_Seams.CameraClose();
  } else {
    Camera_Close();
  }
}
void CameraReboot() {
  if (Lane_Seams.CameraReboot != nullptr) {
    Lane_Seams.CameraReboot();
  } else {
    Camera_Reboot();
  }
}
void TimerInitialize() { Or(Lane_Seams.TimerInitialize, Timer_Initialize); }
void PollOkButton() { Or(Lane_Seams.PollOkButton, Business_PollOkButton); }
void StepServerLinks() {
  if (Lane_Seams.StepServerLinks != nullptr) Lane_Seams.StepServerLinks();
}
uint8_t LaneStep() { return Lane_Seams.LaneStep != nullptr ? Lane_Seams.LaneStep() : Business_DealBusinessFlow(); }
void SendDisplayDateTime() { Or(Lane_Seams.SendDisplayDateTime, GOX40_SendDisplayDateTime); }
void ClearPreAuthorization() { Or(Lane_Seams.ClearPreAuthorization, Business_ClearPreAuthorization); }
void ClearExpiredRecords() { Or(Lane_Seams.ClearExpiredRecords, Business_ClearExpiredRecords); }

}  // namespace jux::lane
