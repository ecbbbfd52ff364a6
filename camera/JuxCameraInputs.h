// The camera's four IO inputs (loops, the OK button) beyond its IO events.
//
// The camera sends an IO event only when an input changes. A vehicle that
// already stands on a loop when the lane starts, or that drove onto it while
// the event channel was away, is never reported by an event: the lane then
// reads the levels on request (the IO-state command 0x1045,
// DEZ_EZEDER_GetIOState), one request per input. The level byte reads as in
// the IO event: 1 idle, 0 active (a vehicle on the loop).
//
// A read and an IO event may cross: the device-event callback stores an
// event's levels and counts the event under one lock, and a read stores its
// levels under the same lock only when no event came since its first request
// went out (the event's levels are the newer ones).
#pragma once

#include <cstdint>

inline constexpr int kCameraInputCount = 4;

// What a read of the input levels came to.
enum class CameraInputRead : uint8_t {
  kApplied,     // every input asked for was read and its level stored
  kSuperseded,  // read, but an IO event came meanwhile: the event's levels stand
  kFailed,      // no connection, or an input's level did not come: nothing stored
};

// Reads the inputs whose bit is set in `inputs` (bit 0 input one .. bit 3
// input four), stopping at the first that fails, and stores their levels into
// IO_State1..4 as described above. levels[i]: the level read for input i + 1
// (untouched for inputs not asked or not read). A level counts as read when
// the request wrote it, whatever the camera's result word says (the camera
// may answer 0 there). Main thread: each request waits about a second at
// most for a camera that does not answer.
CameraInputRead Camera_ReadInputLevels(uint8_t inputs, uint8_t levels[kCameraInputCount]);

// The device-event callback's IO change: the four levels (input one first,
// each cut to a byte) stored and the change counted.
void Camera_StoreIoLevels(uint8_t io1, uint8_t io2, uint8_t io3, uint8_t io4);

// How often the camera has reported input `input` (1..4) going from a
// vehicle (level 0) to idle, by an IO event or a read of the levels, since
// the process started (wraps; compare for equality); 0 for any other input.
// What has arrived, before the lane's loop detectors take it up on their
// next pass: a barrier command repeated while the main loop could not look
// must not wait for them (JuxBusinessFlow.h).
uint32_t Camera_InputDepartures(int input);

// The device-event callback's online event, noted for the main loop, which
// reads the levels then: the callback runs on the event channel's receive
// thread, which also sends the heartbeat and must not wait for a command.
void Camera_NoteOnline();
// True once after each online event (main loop).
bool Camera_TakeOnline();

// Test seam: the request of one input's level in place of
// DEZ_EZEDER_GetIOState, called also while no connection is open; nullptr:
// the library's.
using CameraIoStateRequest = int (*)(int handle, int input, int *level, int *spare);
void Camera_SetIoStateRequest(CameraIoStateRequest request);
