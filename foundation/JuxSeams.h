// Start-up hooks of the two parameter steps (JuxInitialize.cpp) into the
// subsystems that build on foundation: their records' start values, the
// display board, the peer lane, the link and lane start states, the serial
// parser and the payment drivers.
//
// Foundation cannot call those subsystems directly (they depend on it), so
// the program installs them here before start-up: Lane_WireSubsystems()
// (lane/JuxLaneSeams.h) and Server_WireSubsystems() (server/) from
// WUV80XN's Main.cpp. Tests set entries to watch the order of calls.
//
// Callers never test an entry: they go through the wrappers below, which
// skip an empty (nullptr) entry, so nothing pretends to have run.
#pragma once

#include <cstdint>

struct StartupSeams {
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
};

extern StartupSeams Startup_Seams;

// One wrapper per entry; each does nothing when the entry is empty.
namespace jux::startup {
void ResetSubsystemRecords();
void SetUpDisplayBoard();
void CountRecordTables();
void StartPeerLane();
void SetLinkStartStates(uint8_t cloudState, uint8_t frontState);
void SetLaneIdleState(uint8_t status);
void SelectSerialParser(uint8_t device);
void InstallDrivers();
}  // namespace jux::startup
