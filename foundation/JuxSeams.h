// Entry points of the lane controller's start-up and main-loop step that
// belong to subsystems still being built (camera link, 100 ms tick, record
// tables, server links, lane logic, serial and payment devices).
//
// This is the one place where they are wired: each entry names the
// functions that go there. An entry that is still empty (nullptr) is simply
// skipped — nothing pretends to have run. Tests set entries to watch the
// order of calls.
#pragma once

#include <cstdint>

struct LaneSeams {
  // ---- start-up (main) ----
  // Camera_PreInitialze(): 0 on success (camera adapter).
  int (*CameraPreInitialize)();
  // Camera_Initialze(): 0 on success (camera adapter).
  int (*CameraInitialize)();
  // Camera_Close() (camera adapter).
  void (*CameraClose)();
  // Camera_Reboot() (camera adapter): ends the process with the camera.
  void (*CameraReboot)();
  // Timer_Initialize(): clock start from the system time and the 100 ms
  // SIGALRM tick (installed without SA_RESTART).
  void (*TimerInitialize)();

  // ---- first start-up step (Parameter_InitializeDeviceGlobalParameter) ----
  // Start values of the records of other subsystems, in this order: server
  // link records (frame type 1, last serial 0xFFFF, last command 0xFF, entry
  // points, server numbers 1/2 and reply links 3/2), loop-detector records,
  // the lane record BusinessFlowInfo (virtual pass record reserved byte 1,
  // server-capture time = clock preset), RS232 ring indices, gate board,
  // transport-card reader, payment-code scanner (forwarding mode 2), ETC
  // driver record and card-number reader record.
  void (*ResetSubsystemRecords)();

  // ---- second start-up step (Parameter_InitializeDeviceVariableParameter) ----
  // Display/voice board set-up: GOX40_SetDateTime, GOX40_SendAdvertisement,
  // GOX40_SetRS485Address, GOX40_SetDisplayMode, GOX40_SetVoiceMode,
  // GOX40_SetVoiceVolumeEtc, GOX40_SetVoiceVolume, each with its log line.
  void (*SetUpDisplayBoard)();
  // Record table counts with their log lines: WhiteList_GetCount,
  // PreAuthorization_GetCount, PrePayment_GetCount, PassRecord_GetCount,
  // PayByCardRecord_GetCount(1).
  void (*CountRecordTables)();
  // SingleDoor_InitializeParameter and MeetVehicle_InitializeParameter with
  // their log lines (peer-lane receivers).
  void (*StartPeerLane)();
  // Stores the start states (Parameter_LinkStartState) into ucLinkStatus of
  // the cloud and front link records.
  void (*SetLinkStartStates)(uint8_t cloudState, uint8_t frontState);
  // Stores the idle lane state: sub-status 0 and this status (0x20 / 0x90).
  void (*SetLaneIdleState)(uint8_t status);
  // Sets up the parser of the device on the RS232 port by
  // ExistFlag_ReserveRS485 (0, '1' gate board, '2' card reader, '3' scanner).
  void (*SelectSerialParser)(uint8_t device);
  // ETC_Init() and Reader_Init().
  void (*InstallDrivers)();

  // ---- one main-loop step (Business_DealProcessFlow) ----
  // OkButton_Detect(); on a press: Business_GetCommunicationDevice, store the
  // link in BusinessFlowInfo, post request 0x36 or, without a link,
  // handleNetExceptionRadioButton().
  void (*PollOkButton)();
  // Ethernet_ServerProcessFlow for the cloud link, then the front link.
  void (*StepServerLinks)();
  // Business_DealBusinessFlow(): non-zero when the lane state changed and
  // must be run again at once.
  uint8_t (*LaneStep)();
  // ETC_DealProcess, Reader_DealProcess, PayByCard_DealProcess,
  // PayBySanCode_DealProcess, DoorGate_DealProcess,
  // Business_DealDoorGateMessage, in this order.
  void (*StepDevices)();
  // GOX40_SetDateTime() then GOX40_SendGOX27Status().
  void (*SendDisplayDateTime)();
  // PreAuthorization_ClearRecord() (hour 2).
  void (*ClearPreAuthorization)();
  // PrePayment_ClearRecord, PassRecord_ClearRecord,
  // PayByCardRecord_ClearRecord, in this order (hour 3).
  void (*ClearExpiredRecords)();
};

extern LaneSeams Lane_Seams;
