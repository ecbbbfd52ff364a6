// The exit decision: what happens to a vehicle at an exit lane
// (ParaBusiness_RoadWayType not 1) once it stands before the barrier.
//
// 0xA0 decides a vehicle with a plate: lane closed, oncoming vehicle in the
// single-lane passage, special vehicle, white list (locked vehicles refused
// in 0xF0, types 1 / 10 open as long-term, type 8 asks the server), then the
// temporary rules: out mode 0 refuses, the auto-pass slots open at any hour,
// a valid pre-authorisation opens, then a valid pre-payment, and the rest by
// ParaBusiness_TempVehicleOutMode (1 refused, 3 server wait, 2 and 4+ open).
// 0xA1 decides a vehicle without a plate by the same out mode.
//
// The exit never checks free spaces. Openings show the see-off phrase
// (long-term vehicles the white-list greeting) and hold in 0xE8 / 0xE9 while
// the passage is taken; in virtual mode every opening waits for the server's
// full authorisation instead (0xF1). Main thread only.
#pragma once

#include <cstdint>

// State 0xA0. Returns what the pass returns: 1 when the new state acts at
// once (server wait, refusal, virtual wait, special vehicle), 0 otherwise.
uint8_t Business_HandleOutGetPlate();
// State 0xA1: the same for a vehicle without a plate.
uint8_t Business_HandleOutNonePlate();
