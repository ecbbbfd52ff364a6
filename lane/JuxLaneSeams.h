// The lane controller's start-up and main-loop step call their parts
// directly: the camera adapter, the tick, the OK button, the lane state
// machine, the devices (StepDevices), the display board's date/status
// frames and the nightly clears. Two kinds of entry remain here:
//
// - StepServerLinks runs up: the server link builds on the lane, so it
//   installs its step (Server_WireSubsystems); the lane never includes it.
// - Every other entry is a documented test double: empty in the program,
//   which then runs the real part; a test fills an entry to watch the order
//   of start-up and of a main-loop step, or to keep the camera out.
//
// Lane_WireSubsystems() installs what runs up from foundation into the lane
// and its devices (JuxSeams.h: records' start values, display board set-up,
// record counts, idle state, RS232 parser, payment drivers); the program's
// Main.cpp calls it, then Server_WireSubsystems(). tests/lane/Wiring_test.cpp
// checks by behaviour that every entry production needs does its work.
#pragma once

#include <cstdint>

struct LaneSeams {
  // ---- runs up (installed by the server link) ----
  // Ethernet_ServerProcessFlow for the cloud link, then the front link.
  void (*StepServerLinks)();

  // ---- test doubles (empty in the program: the real part runs) ----
  // Camera_PreInitialze(), Camera_Initialze(): 0 on success.
  int (*CameraPreInitialize)();
  int (*CameraInitialize)();
  // Camera_Close(); Camera_Reboot() (ends the process with the camera).
  void (*CameraClose)();
  void (*CameraReboot)();
  // Timer_Initialize(): clock start and the 100 ms SIGALRM tick.
  void (*TimerInitialize)();
  // The OK button (Business_PollOkButton).
  void (*PollOkButton)();
  // One pass of the lane state machine (Business_DealBusinessFlow).
  uint8_t (*LaneStep)();
  // GOX40_SendDisplayDateTime(): date then status frame.
  void (*SendDisplayDateTime)();
  // Business_ClearPreAuthorization() (hour 2), Business_ClearExpiredRecords() (hour 3).
  void (*ClearPreAuthorization)();
  void (*ClearExpiredRecords)();
};

extern LaneSeams Lane_Seams;

// Installs the lane's and the devices' entries into foundation's start-up
// hooks (Startup_Seams) and the setters of lower parts that must read the
// lane (pass-record log line, QR plate time). Entries it does not know are
// left as they are.
void Lane_WireSubsystems();

// A press of the operator's OK button asks the online server (0x36); without
// an online link it is the network-exception opening of a waiting vehicle.
void Business_PollOkButton();

// What start-up and the main loop call: the test double when one is set,
// else the real part. StepServerLinks does nothing while it is empty.
namespace jux::lane {
int CameraPreInitialize();
int CameraInitialize();
void CameraClose();
void CameraReboot();
void TimerInitialize();
void PollOkButton();
void StepServerLinks();
uint8_t LaneStep();
void SendDisplayDateTime();
void ClearPreAuthorization();
void ClearExpiredRecords();
}  // namespace jux::lane
