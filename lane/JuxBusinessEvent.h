// One pass of the lane state machine: what happened since the last pass
// (loops, a plate, a card number, the direction a vehicle crossed the loops)
// turned into vehicle events, then the handler of the current lane state.
// Also the handlers of the simple states: lane closed, idle and the waits for
// loop one. Main thread only.
#pragma once

#include <cstdint>

#include "JuxVehiclePlateDetect.h"

// One pass: 1 when the state changed in a way that must be acted on at once
// (the main-loop step runs another pass), 0 when the pass is done. After the
// vehicle events and the state's work: an opening the pass made unanswered
// is stored at once at a lane without a second loop, the passage claim and
// a held opening are settled, and an unanswered barrier command repeated
// when due (JuxBusinessFlow.h).
uint8_t Business_DealBusinessFlow();

// What the detectors said at the start of the current pass; the handlers of
// the states read it.
struct BusinessPassInputs {
  uint8_t ucDirection;  // direction code as detected (before this pass rewrote it)
  uint8_t ucSenseOne;   // loop-one edge: 1 arrival, 2 departure
  uint8_t ucNonePlate;  // 1: loop one held long enough for a vehicle without plate
  uint8_t ucMeetState;  // single-lane passage code
};
const BusinessPassInputs &Business_PassInputs();
// Whether a vehicle stands on loop one now (the LoopOnePresent source below).
uint8_t Business_LoopOnePresent();

// Handlers of the states built here; each returns what the pass returns.
uint8_t Business_HandleClose();          // 0x10 / 0x80
uint8_t Business_HandleIdle();           // 0x20 / 0x90
uint8_t Business_HandleWaitSense();      // 0x48 / 0xB0
uint8_t Business_HandleWaitSenseNone();  // 0x49 / 0xB1

// Where the pass reads the loop detectors, the plate queue and the devices
// of other modules. Each entry may be redirected (a test seam); nullptr
// restores the default, which the comment names.
struct BusinessFlowSources {
  // Direction code of the loops; default: GroundSense_DetectForDirection.
  uint8_t (*DetectForDirection)();
  // Loop-one edge (1 arrival, 2 departure); default: GroundSense_StateDetectOne.
  uint8_t (*StateDetectOne)();
  // Loop one held for the no-plate time (1); default:
  // GroundSense_DetectForGateGenerateNonePlat.
  uint8_t (*DetectForGateGenerateNonePlat)();
  // Single-lane passage code; default: GroundSense_MeetVehicleState.
  uint8_t (*MeetVehicleState)();
  // Default: VehiclePlateDetect_GetPlate (1 plate, 255 vehicle without
  // plate, 0 nothing).
  uint8_t (*GetPlate)(VehiclePlateEntry *entry);
  // Whether a vehicle stands on loop one now; default: its loop record.
  uint8_t (*LoopOnePresent)();
  // The card-number reader: when it holds a read card (state 18), copies
  // its 10-byte number, sets the reader back to 1 and returns 1; default:
  // no reader (0).
  uint8_t (*TakeCardNumber)(unsigned char card[10]);
  // The shared single gate: 0 when the peer controller saw this plate at its
  // end recently; default: SingleDoor_DealProcess.
  uint8_t (*SingleDoorDealProcess)(VehiclePlateEntry *entry);
  // The ETC state byte (0 no unit) and its setter; default: the ETC
  // record's (ETC_State, ETC_SetState).
  uint8_t (*EtcState)();
  void (*SetEtcState)(uint8_t state);
  // Sets the no-plate detector's state (1: no second no-plate vehicle for
  // this one); default: GroundSense_GateStatusForGenerateNonePlat.
  void (*SetNonePlateDetectState)(uint8_t state);
};
void Business_SetFlowSources(const BusinessFlowSources *sources);
// The sources in use: the payment states read and reset the ETC state, and
// the server link hands deductions to the ETC unit.
const BusinessFlowSources &Business_FlowSources();
