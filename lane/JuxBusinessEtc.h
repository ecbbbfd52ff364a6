// The ETC read wait: a new vehicle waits in 0x32/0x33 (entrance) or
// 0xA2/0xA3 (exit) while the ETC unit reads its on-board unit, then goes to
// its decision with the plate the read confirmed or supplied. Also what the
// lane hands the ETC unit driver (its current vehicle, the payment notice,
// the deduction upload post). Main thread only.
#pragma once

#include <cstdint>

#include "JuxETC.h"

// One pass in an ETC read wait (buffer: 32 bytes of scratch). idle,
// plateState and ownState are the lane's idle, the decision of a vehicle with
// plate and the decision the vehicle came for (0x30/0x31, 0xA0/0xA1).
// 1 when the wait ended (status changed), 0 to keep waiting:
//   - reading (17) while loop one is configured and free: the vehicle left,
//     idle;
//   - read (18): a vehicle without plate takes the on-board unit's plate
//     (ETC match 1); a plated vehicle whose plate equals or
//     Is_Match_ETC_Plate-matches it gets ETC match 1 (on a fuzzy match the
//     on-board unit's plate becomes the plate and the camera's the auxiliary
//     plate); then plateState. An empty on-board-unit plate confirms nothing:
//     the vehicle goes on as it came (ownState);
//   - failed, timed out (19, 20) or no unit (0): ownState;
//   - anything else (16 pending, deduction states): keep waiting.
// After a read, a failure or a time-out the ETC state is 1 (idle); with no
// unit it stays 0.
uint8_t Check_ETC_ReadResult(char *buffer, uint8_t idle, uint8_t plateState, uint8_t ownState);

// Whether the camera plate and the on-board unit's plate (10-byte fields,
// measured up to their first NUL) are the same vehicle: at most one byte
// substituted, a differing or missing province character, or one character
// inserted or dropped at the front of the number. An empty on-board-unit
// plate matches nothing.
uint8_t Is_Match_ETC_Plate(const unsigned char *cameraPlate, const unsigned char *obuPlate);

// Handler of 0x32, 0x33, 0xA2 and 0xA3: Check_ETC_ReadResult with the state's
// arguments; moves to 0x30/0xA0, 0x31/0xA1 or idle.
uint8_t Business_HandleEtcWait();

// What the lane gives the ETC driver (ETC_SetLaneAccess): the current
// vehicle's entry, the payment notice with its exit time and record type, and
// the deduction upload post 0x3D.
const EtcLaneAccess &Business_EtcLaneAccess();
