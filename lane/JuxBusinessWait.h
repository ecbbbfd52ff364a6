// The lane's server waits, its refusals, the exceptional openings and the
// exit payment.
//
// A vehicle the lane cannot decide alone waits for the server (0x50..0x53,
// 0xC0..0xC2, 0xF1 in virtual mode); a refused vehicle may be reported as an
// authentication exception (0x70..0x72, 0xE0..0xE2, 0xF0); at an exit a
// payment notice hands the vehicle to the ETC unit or the card reader (0xC8,
// 0xC9, 0xCA, 0xF2). Without an online link the network-exception rules may
// open the barrier after a time-out, on the OK button or after repeated
// server exceptions; such an opening is stored with the remote flag of its
// kind (8, 9, 10). The server's answers themselves are applied by the server
// link. Main thread only.
#pragma once

#include <cstdint>

#include "JuxBusinessFlow.h"

// ---- the waits and refusals ---------------------------------------------------------

// One pass of a server wait: code 0x33 (temporary authorisation) or 0x2F
// (full authorisation in virtual mode), the pass's direction code, the idle
// state a back-out returns to and 1 for a vehicle without plate. Sub-status
// 0 asks (or shows "查询中" without a link), 1 waits for a link, 2 asked, 3
// the link was lost after asking. buffer: at least 32 bytes of scratch.
uint8_t handleConfirm(uint8_t code, uint8_t direction, uint8_t idle, uint8_t noPlate, char *buffer);
// One pass of a refusal: reports the authentication exception (0x3A) once a
// link is online and cancels it (0x34) when the vehicle backs out. Nothing at
// all when AuthException_HandleMode is 0.
uint8_t handleAuthException(uint8_t direction, uint8_t idle, uint8_t noPlate, char *buffer);
// The OK button pressed while no link is online: opens for a waiting (or,
// with AuthException_HandleMode 1, a refused or park-full) vehicle when
// NetException_RadioOpenGateAndSave allows it.
void handleNetExceptionRadioButton();
// The server answered a release request with its exception result too
// often: opens for a waiting vehicle when the auto-open rule holds. Never
// generates a plate.
void Business_ServiceException();
// The exceptional opening of kind 8 (network time-out), 9 (OK button) or 10
// (service exception): the record filled with that remote flag, the opening
// message and sequence, then the open state (0xF4 in virtual mode, else
// 0x66 / 0xD7). buffer: at least 32 bytes of scratch.
void openDoorGate(uint8_t kind, uint8_t noPlate, char *buffer);
// The auto-open rule: the side's NetException_AutoOpenGateAndSave flag is set
// and the clock lies strictly inside NetException_AutoPassTime{Start,End}.
bool Business_NetExceptionAutoOpen();

// ---- the state handlers ---------------------------------------------------------------

uint8_t Business_HandleConfirm();        // 0x50 0x51 0x52 0x53 0xC0 0xC1 0xC2 0xF1
uint8_t Business_HandleAuthException();  // 0x70 0x71 0x72 0xE0 0xE1 0xE2 0xF0
uint8_t Business_HandleExitPay();        // 0xC8 0xC9 0xCA
uint8_t Business_HandleVirtualPay();     // 0xF2

// Whether a charge a device settled earlier for the waiting vehicle's plate
// (Payment_KeepSettledCharge) pays the payment notice the lane holds for
// it: the exit (or virtual) payment state then lets it out as paid.
bool Business_SettledChargePays();

// ---- the payment devices and prompts ---------------------------------------------------

// Card reader states the payment states act on (the reader's state byte).
inline constexpr uint8_t kCardStateReady = 32;        // no deduction pending
inline constexpr uint8_t kCardStateDeduct = 128;      // deduction requested
inline constexpr uint8_t kCardStateWrite = 144;       // writing the deduction
inline constexpr uint8_t kCardStateDeducted = 145;    // deduction done
inline constexpr uint8_t kCardStateSettle = 160;      // reading the card to settle a write
inline constexpr uint8_t kCardStateReadFailed = 240;  // reading failed
inline constexpr uint8_t kCardStateRefused = 241;     // deduction refused or failed
// A write whose outcome the reader could not settle: the payment failed and
// the card is not written again for this vehicle until it is settled.
inline constexpr uint8_t kCardStateUnsettled = 242;
// ETC states the payment states act on (the ETC state byte).
inline constexpr uint8_t kEtcStateIdle = 1;
inline constexpr uint8_t kEtcStateDeductRequested = 32;
inline constexpr uint8_t kEtcStateDeducting = 33;
inline constexpr uint8_t kEtcStateDeducted = 34;
inline constexpr uint8_t kEtcStateDeductFailed = 35;
inline constexpr uint8_t kEtcStateDeductTimeout = 36;

// What the payment states reach in other modules: the transport-card
// reader's state byte (JuxPayByCard.h) and the payment prompts
// (JuxPaymentPrompt.h), which are the defaults; tests put doubles in their
// place (a test seam). An empty entry keeps its default. The ETC state comes
// through the lane's flow sources (JuxBusinessEvent.h).
struct BusinessPaymentHooks {
  // The reader's state byte; SetCardState writes it, ClearCardFlag clears
  // its flag (a failed deduction is started again with both).
  uint8_t (*CardState)();
  void (*SetCardState)(uint8_t state);
  void (*ClearCardFlag)();
  // Communication_Notice_Pay: shows and speaks the payment request of the
  // notice (work: 1024 bytes, clips: 256).
  void (*NoticePay)(const BusinessPaymentNotice *notice, char *work, uint8_t *clips);
  // Communication_WuGanZhiFuKouKuanForNow: prepares text 3, the voice text
  // and the clips of the lane record for a deducted fee (0.1 yuan).
  void (*DeductedNow)(const char *text, uint16_t fee);
};
// nullptr restores the defaults.
void Business_SetPaymentHooks(const BusinessPaymentHooks *hooks);
