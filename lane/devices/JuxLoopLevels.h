// The loops' levels read from the camera where its IO events do not tell
// them: the camera sends an event only when an input changes, so a vehicle
// already standing on a loop when the lane starts, or one that drove onto it
// while the camera's event channel was away, would never be seen (a plate
// would wait for loop one in vain; a restarted passage end would tell the
// far end "free" with its own vehicle on the loops).
//
// The lane reads at start-up, right after the camera connection is made,
// and after every online event of the event channel (the callback only
// notes it, JuxCameraInputs.h; the read runs here, on the main thread). A
// failed read is tried again every kLoopLevelsRetryTicks; one that an IO
// event crossed is made again at once. The first good read after the start
// goes to the passage exchange (MeetVehicle_LoopsRead).
//
// Main thread only.
#pragma once

#include <cstdint>

// Retry period of a failed read, in 100 ms ticks.
inline constexpr uint32_t kLoopLevelsRetryTicks = 30;

// The inputs the lane reads (bit 0 input one .. bit 3 input four): loop
// one, when loop one or a second loop or an opposite loop is configured (the
// direction and passage detectors read it); input two with
// ExistFlag_GroundSenseTwo 1 or 2; input three or four with
// ExistFlag_VehicleMeeting 3 or 4. Never the OK button's input
// (ExistFlag_ButtonOK): a level read as pressed would be a press nobody
// made. 0: nothing to read.
uint8_t LoopLevels_Inputs();

// Start-up, right after the camera connection is made: the first read.
void LoopLevels_ReadAtStartUp();

// The device step: the read after an online event, and again while the last
// one failed.
void LoopLevels_Step();

// Start values: nothing to read, nothing noted.
void LoopLevels_InitializeRecord();
