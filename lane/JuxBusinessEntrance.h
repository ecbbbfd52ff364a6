// The entrance decision. In one pass the lane decides whether the vehicle at
// the entrance enters (an open state, or a hold while the single-lane passage
// is taken), waits for the server, waits for a free space, must back up for
// an oncoming vehicle, or is refused; the pass record of an opening is
// prepared here and stored once the vehicle has gone through.
#pragma once

#include <cstdint>

// 0x30, a vehicle with a plate: the special vehicles, then the white list
// (types 1, 8, 9, 10, 11; a valid entry may be taken as real-name by
// ParaBusiness_PrePaymentAsRealNameFlag), then the temporary decision
// (temporary window, pre-authorisations, auto-pass rules, ParaBusiness_
// TempVehicleInMode).
uint8_t Business_HandleInGetPlate();
// 0x31, a vehicle without a plate: by ParaBusiness_TempVehicleInMode a server
// wait, a refusal, or an opening under a generated plate.
uint8_t Business_HandleInNonePlate();
