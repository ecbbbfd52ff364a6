#include "JuxLaneSeams.h"

#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessJobs.h"
#include "JuxBusinessPassage.h"
#include "JuxBusinessRemote.h"
#include "JuxBusinessWait.h"
#include "JuxButtonOk.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxDoorGate.h"
#include "JuxETC.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLedDisplay.h"
#include "JuxParameterSetting.h"
#include "JuxPassRecord.h"
#include "JuxRecordStartup.h"
#include "JuxSeams.h"
#include "JuxTimer.h"

LaneSeams Lane_Seams{};

namespace {

// Calls an entry when it is installed; an empty entry yields `empty`.
template <typename Result, typename Entry>
Result Call(Entry entry, Result empty) {
  return entry != nullptr ? static_cast<Result>(entry()) : empty;
}
template <typename Entry>
void Call(Entry entry) {
  if (entry != nullptr) entry();
}

int PreInitializeCamera() { return static_cast<int>(Camera_PreInitialze()); }
int InitializeCamera() { return static_cast<int>(Camera_Initialze()); }
void CloseCamera() { Camera_Close(); }
void RebootCamera() { Camera_Reboot(); }
// In the order of the records: the loop records, the lane record, the
// RS232 ring, the gate board, then the ETC driver.
void ResetRecords() {
  GroundSense_InitializeRecords();
  Business_InitializeRecord();
  Camera_ResetSerialRing();
  DoorGate_InitializeRecord();
  ETC_InitializeRecord();
}
// The payment drivers at start-up (the card-number reader's Reader_Init
// joins the ETC unit here).
void InstallDrivers() { ETC_Init(); }
// The devices of the main-loop step, in their order, then the gate
// board's remote-control keys.
void StepDevices() {
  ETC_DealProcess();
  DoorGate_DealProcess();
  Business_DealDoorGateMessage();
}
// A press of the OK button asks the server; without an online link it is
// the network-exception opening for a waiting (or refused) vehicle.
void PollOkButton() {
  if (OkButton_Poll() == 1 && !Business_DealOkButton()) handleNetExceptionRadioButton();
}
void ReadLaneStatus(unsigned char *status, unsigned char *subStatus) {
  *status = pBusinessFlowInfo->ucStatus;
  *subStatus = pBusinessFlowInfo->ucSubStatus;
}
uint32_t CurrentPlateTime() { return pBusinessFlowInfo->tVehicle.tPlate.ulDateTime; }
// The park-full states report their vehicle as the refusals do.
void ReportAuthException(uint8_t direction, uint8_t idle, uint8_t noPlate) {
  char buffer[32];
  handleAuthException(direction, idle, noPlate, buffer);
}

}  // namespace

void Lane_WireSubsystems() {
  // Camera link: the adapter's start-up steps and the reboot.
  Lane_Seams.CameraPreInitialize = PreInitializeCamera;
  Lane_Seams.CameraInitialize = InitializeCamera;
  Lane_Seams.CameraClose = CloseCamera;
  Lane_Seams.CameraReboot = RebootCamera;
  // Start values of the other subsystems' records, in their fixed order.
  Startup_Seams.ResetSubsystemRecords = ResetRecords;
  // The 100 ms tick with the clock start, and the OK button.
  Lane_Seams.TimerInitialize = Timer_Initialize;
  Lane_Seams.PollOkButton = PollOkButton;
  // Record tables: their counts at start-up and the nightly clears.
  Startup_Seams.CountRecordTables = Parameter_CountRecordTables;
  Lane_Seams.ClearPreAuthorization = Business_ClearPreAuthorization;
  Lane_Seams.ClearExpiredRecords = Business_ClearExpiredRecords;
  // Display/voice board: start-up configuration and the 30 s date/status push.
  Startup_Seams.SetUpDisplayBoard = GOX40_SetUpDisplayBoard;
  Lane_Seams.SendDisplayDateTime = GOX40_SendDisplayDateTime;
  // The status frame shows whether loops one and two hold a vehicle.
  GOX40_SetLoopPresentFunction(GroundSense_LoopPresent);
  // The gate board: its parser by ExistFlag_ReserveRS485 (at start-up and
  // when the server's parameter list changes it) and its door loop sampled
  // by the tick; it steps with the devices (StepDevices).
  Startup_Seams.SelectSerialParser = DoorGate_SelectParser;
  ParameterSetting_Seams.SetDoorGateParserState = DoorGate_SetParserState;
  Timer_SetDoorLoopSource(&tDoorGateInfo.ucDoorLoop);
  // The lane state machine: its idle state at start-up and one pass per
  // main-loop step (repeated while it reports a change).
  Startup_Seams.SetLaneIdleState = Business_SetIdleState;
  Lane_Seams.LaneStep = Business_DealBusinessFlow;
  Business_SetAuthExceptionHandler(ReportAuthException);
  // The ETC unit: installed at start-up and after every parameter list,
  // stepped after the lane, its countdowns run by the tick; its driver
  // reaches the lane's vehicle and payment notice through the lane's access.
  Startup_Seams.InstallDrivers = InstallDrivers;
  ParameterSetting_Seams.EtcInit = ETC_Init;
  Lane_Seams.StepDevices = StepDevices;
  Timer_SetEtcDecTimeout(ETC_DecTimeout);
  ETC_SetLaneAccess(&Business_EtcLaneAccess());
  // A pass record without time shows the lane state in its log line.
  PassRecord_SetLaneStatusReader(ReadLaneStatus);
  // The QR text carries the capture time of the lane's current vehicle.
  Display_SetPlateTimeFunction(CurrentPlateTime);
}

namespace jux::lane {

int CameraPreInitialize() { return Call(Lane_Seams.CameraPreInitialize, 0); }
int CameraInitialize() { return Call(Lane_Seams.CameraInitialize, 0); }
void CameraClose() { Call(Lane_Seams.CameraClose); }
void CameraReboot() { Call(Lane_Seams.CameraReboot); }
void TimerInitialize() { Call(Lane_Seams.TimerInitialize); }
void PollOkButton() { Call(Lane_Seams.PollOkButton); }
void StepServerLinks() { Call(Lane_Seams.StepServerLinks); }
uint8_t LaneStep() { return Call(Lane_Seams.LaneStep, uint8_t{0}); }
void StepDevices() { Call(Lane_Seams.StepDevices); }
void SendDisplayDateTime() { Call(Lane_Seams.SendDisplayDateTime); }
void ClearPreAuthorization() { Call(Lane_Seams.ClearPreAuthorization); }
void ClearExpiredRecords() { Call(Lane_Seams.ClearExpiredRecords); }

}  // namespace jux::lane
