// Hooks of the lane controller's start-up and main-loop step into parts that
// are not called directly: the camera adapter and the tick (so that tests
// can watch the order of start-up), the server links (server depends on
// lane, never the reverse, so the link installs its step here), and the lane
// logic and devices that are still being built.
//
// Lane_WireSubsystems() installs everything the lane library and its
// dependencies provide, in this hook table and in foundation's start-up
// hooks (JuxSeams.h); Server_WireSubsystems() adds the server link's entries.
// WUV80XN's Main.cpp calls both before start-up, and a test checks that
// every part that is built is also wired. As a part lands, its hook may
// become a direct call and leave the table.
//
// Callers never test an entry: they use the wrappers in jux::lane, which
// skip an empty (nullptr) entry, so nothing pretends to have run.
#pragma once

#include <cstdint>

struct LaneSeams {
  // ---- start-up (Business_StartUp) ----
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

  // ---- one main-loop step (Business_DealProcessFlow) ----
  // OkButton_Detect(); on a press: Business_GetCommunicationDevice, store the
  // link in BusinessFlowInfo, post request 0x36 or, without a link,
  // handleNetExceptionRadioButton().
  void (*PollOkButton)();
  // Ethernet_ServerProcessFlow for the cloud link, then the front link
  // (installed by the server link).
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

// Installs the lane library's parts (and those of camera and foundation it
// brings along) into Lane_Seams and Startup_Seams. Entries it does not know
// are left as they are.
void Lane_WireSubsystems();

// One wrapper per entry. The camera steps report 0 (success) when empty,
// the lane step 0 (no change).
namespace jux::lane {
int CameraPreInitialize();
int CameraInitialize();
void CameraClose();
void CameraReboot();
void TimerInitialize();
void PollOkButton();
void StepServerLinks();
uint8_t LaneStep();
void StepDevices();
void SendDisplayDateTime();
void ClearPreAuthorization();
void ClearExpiredRecords();
}  // namespace jux::lane
