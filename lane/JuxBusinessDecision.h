// The building blocks of the lane's decisions, shared by the entrance
// (states 0x30 / 0x31) and the exit (0xA0 / 0xA1): the running-mode permits,
// the free-space checks, the repeated-card check, the special-vehicle test,
// the three daily windows, the auto-pass rules, the white-list greeting, the
// single-lane passage checks and the opening step of a decision.
//
// "The plate" in every announcement is the current vehicle's plate; "idle" is
// the idle state of the caller's side (0x20 entrance, 0x90 exit). Each check
// returns 1 when it took effect (it then set the state itself). Main thread
// only.
#pragma once

#include <cstdint>

// ---- running mode ----------------------------------------------------------------

// Running mode 3 (no registered vehicles): "禁止注册车" announced, status :=
// idle, 1. Otherwise 0.
uint8_t checkRegistedPermit(uint8_t idle);
// Running mode 2 (no temporary vehicles): "禁止临停车" announced, status :=
// idle, 1. Otherwise 0.
uint8_t checkTemporaryPermit(uint8_t idle);

// ---- free spaces -----------------------------------------------------------------

// 1 when the park is full for a vehicle of this list type: type 10 never;
// types 1 and 8 (and 11 when ParaBusiness_RealNameSpaceType is 1) count
// against TotalVehicleFreeCount under control flag 2 or 3, where a type-11
// full state 0x42 becomes 0x40; all other types against
// TempVehicleFreeCount under flag 1 or 3. Full: "车位已满" announced and
// status := fullState.
uint8_t checkParkspaceFull(uint8_t type, uint8_t fullState);
// Whether the park is still full for the vehicle waiting in park-full state
// `state` (0x40 / 0x41 count the total spaces, the others the temporary).
uint8_t checkCurrentParkspaceFull(uint8_t state);

// ---- repeated card ---------------------------------------------------------------

// 1 when the server must look at a possible second entry on one card: the
// plate is 6 bytes long, or 8 bytes long and equal to the card number the
// card-number reader read last; and Card_Repeated_Enter_Verify is 1. Then
// sub-status 0, status := waitState.
uint8_t checkCardRepeatedEnter(uint8_t waitState);

// ---- vehicle tests ---------------------------------------------------------------

// Police and special vehicles: 7 bytes long with an ASCII capital first, or
// beginning with "WJ", or "应" / "警" in bytes 7 and 8. plate: 10 bytes.
bool Business_IsSpecialVehicle(const unsigned char *plate);
// 1 when one of the ten auto-pass slots (ParaBusiness_AutoPassVehicle, flag
// 0 = in use) matches the plate (10 bytes) of this plate-type code: by its
// colour word ("蓝牌" 2, "黄牌" 1, "绿牌" with count 4: 51 or 52, "绿牌大车"
// 51, "绿牌小车" 52) or by its pattern of count bytes from position start.
// Pattern characters: '$' an even byte <= 0x9F, '&' an odd one, '?' a digit,
// '@' a letter, '*' anything, any other itself. A zero plate byte or a
// position past the plate's ten bytes ends the slot without a match; count
// 0 matches every plate.
uint8_t Bussiness_CheckAutoPassPalte(const unsigned char *plate, uint8_t plateType);

// ---- daily windows (minute of the device clock, weekday of the running block) --

// The temporary window refuses the vehicle (1): inside the window
// (start < end: start <= m <= end; otherwise m >= start or m <= end, so equal
// bounds are the whole day) only when today's mask character is '0'; outside
// it when that character is '1' or '0'. Any other character (a mask shorter
// than seven) admits.
uint8_t Business_TempWindowRefuses();
// The real-name and auto-pass windows admit (1) only inside the window
// (start <= end: start <= m <= end, so equal bounds are that one minute;
// otherwise m >= start or m <= end) on a day whose mask character is '1'.
uint8_t Business_RealNameWindowAdmits();
uint8_t Business_AutoPassWindowAdmits();

// ---- white-list greeting -----------------------------------------------------------

// Prepares the opening message of a white-list vehicle by the days left until
// the end of its validity (the current vehicle's valid-to): more than
// ParaLedDisplay_LongVehicleValidDays: the long-term greeting (event 0xA0 at
// an entrance, 0xA8 at an exit, the welcome / see-off phrase); otherwise a
// reminder (0xA1 today / tomorrow, 0xA3 with the days). Line 1 "月租车",
// line 2 the plate, template 49; text, voice text and clips in the record.
void checkWhiteListValidDays();
// Text 3, the voice text and the clips for a long-term vehicle with `days`
// (2 or more) left until its end: "月租还有N天到期", with "，请尽快续期"
// within 9 days; the clips say the number between the two fixed phrases.
// The white-list greeting and the server's long-term grant both use it.
void Business_SayValidDaysLeft(uint32_t days);

// ---- single-lane passage -----------------------------------------------------------

// The single-lane passage code of this pass (GroundSense_MeetVehicleState,
// read once at the start of the pass).
uint8_t Business_PassageCode();
// passage: such a code.
// 33 (the oncoming vehicle came first): "会车，请倒车" announced, status :=
// backState, 1. 0 or 16: status := idle, 0 (the decision goes on and sets its
// own state). Any other code: 0.
uint8_t checkVehicleMeetingBack(uint8_t passage, uint8_t idle, uint8_t backState);
// 16, 18 or 33 (the passage is taken): "会车，请等待" announced with line1,
// status := waitState, 1 (the opening is held). Otherwise the passage is
// claimed (Business_ClaimPassage): the opening sequence with the prepared
// message, status := openState, 0; or, while the claim waits for the far
// end's answer, status := waitState, 1.
uint8_t checkVehicleMeetingWait(uint8_t passage, uint8_t idle, uint8_t waitState, uint8_t openState,
                                const char *line1);
// The held opening: while the passage is taken (16, 18, 33) nothing, except
// that a claim still waiting is withdrawn at the end that yields on a tie
// (kept at the other) and the hold announced then; otherwise, once the
// passage is claimed and the far end answered (or was silent for the
// bound), the opening sequence and status := openState.
void waitVehicleMeetingPass(uint8_t passage, uint8_t openState);

// The lane decided to open for a vehicle entering the passage: claims it
// (MeetVehicle_Claim, JuxMeetVehicle.h; nothing without a peer lane at the
// far end). true: open now. false: the far end has not answered yet; the
// vehicle waits in waitState until it does (the hold state's handler then
// opens), without a word for kMeetVehicleClaimWindowTicks and then with the
// hold announced with line1 (unless it is nullptr); the hold is announced at
// once when the far end holds the passage. openState: where the vehicle goes
// on the answer when it was not held for the far end meanwhile.
bool Business_ClaimPassage(uint8_t waitState, const char *line1, uint8_t openState);
// After every pass: a claim whose vehicle is no longer open or waiting for
// its claim is released (passed, backed out, left, or replaced).
void Business_SettlePassageClaim();

// ---- the opening step of a decision ------------------------------------------------

// Where a decision opens for the current vehicle: the side's idle state and
// passage-hold state and the line-1 text of the hold message for ordinary
// and white-list vehicles. Entrance: 0x20, 0x58, "临时车", "长租车";
// exit: 0x90, 0xE8, "临租车", "长租车".
struct BusinessOpenSide {
  uint8_t idle;
  uint8_t waitState;
  const char *waitLine1;
  const char *waitLine1WhiteList;
};
extern const BusinessOpenSide kBusinessEntranceSide;
extern const BusinessOpenSide kBusinessExitSide;

// An opening with record type T, event E, line-1 text L and open state S:
// the pass record filled with T; in virtual mode status := 0xF1 and 1 (the
// server decides); otherwise the opening message prepared with E and L and
// the passage check, which opens into S or holds; 0.
uint8_t Business_DecisionOpen(const BusinessOpenSide &side, uint8_t recordType, uint8_t event,
                              const char *line1, uint8_t openState);
// The same for a white-list vehicle: the message of checkWhiteListValidDays.
uint8_t Business_DecisionOpenWhiteList(const BusinessOpenSide &side, uint8_t recordType, uint8_t openState);
