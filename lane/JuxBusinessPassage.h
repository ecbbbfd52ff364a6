// After the decision: the open states (the barrier is open for the current
// vehicle; its pass record is stored when it has gone through), the holds
// while the single-lane passage is taken, the back-up states and the
// park-full states. Main thread only.
//
// The pass itself, as the loops report it (codes 1, 0x81, 0x82), is stored by
// the event stage of the pass (JuxBusinessEvent); these handlers see the rest.
#pragma once

#include <cstdint>

// Open states 0x60..0x68, 0xD0..0xD9: with a second loop, a back-out (code 2)
// closes the barrier and the lane is idle again, nothing stored (0x66, 0x67,
// 0xD7, 0xD8 also call off the server request with 0x34). Without a second
// loop the pass record is stored and reported at once and the lane is idle.
uint8_t Business_HandleOpen();
// Virtual open state 0xF4: the same, storing the pass record and the virtual
// pass record.
uint8_t Business_HandleVirtualOpen();
// Holds 0x58 / 0x59 / 0xE8 / 0xE9 / 0xF3: the opening once the passage is
// free, into 0x66 / 0x67 / 0xD7 / 0xD8 / 0xF4.
uint8_t Business_HandleMeetWait();
// Back-up states 0x5A / 0x5B / 0xEA / 0xEB: our loop and the passage free
// again (0, 16): idle; the passage still taken (18, 33): stay; the oncoming
// vehicle gone and ours still there: decided again (entrance at once).
uint8_t Business_HandleMeetBack();
// Park full 0x40..0x43: the exception report, then idle once the vehicle left
// loop one, or a new decision once a space came free (only with loop one).
uint8_t Business_HandleParkFull();

// The authentication-exception report of a refused or park-full vehicle
// (handleAuthException of the server waits: direction code of the pass, the
// idle state, 1 for a vehicle without plate), called directly. Test seam:
// a handler set here replaces the report (tests count the reports);
// nullptr restores handleAuthException.
using BusinessAuthExceptionHandler = void (*)(uint8_t direction, uint8_t idle, uint8_t noPlate);
void Business_SetAuthExceptionHandler(BusinessAuthExceptionHandler handler);
