// The lane: start-up of the lane controller, its 10 ms main-loop step, and
// the lane state machine (Business_DealBusinessFlow) that the step runs.
//
// Lane states. The status byte of the lane record holds one of the codes
// below: entrance states 0x10..0x7F, exit states 0x80..0xEF, 0xF0 and the
// virtual-device states 0xF1..0xF4. One controller serves one lane in one
// direction: idle is 0x20 on an entrance lane (ParaBusiness_RoadWayType 1)
// and 0x90 otherwise, and a lane only uses the states of its own half.
// A vehicle runs through: idle -> (loop wait or ETC wait) -> decision -> one
// of open, server wait, refusal, park full, passage hold -> stored pass ->
// idle.
//
// Every state has one handler in the state table (JuxBusiness.cpp), which
// does that state's work for one pass and makes its transitions; each
// handler's comment names the states it moves to. INITIALIZE alone has no
// work (Business_StateWithoutWork).
#pragma once

#include <cstdint>
#include <span>

// not yet started
inline constexpr uint8_t BUSINESS_FLOW_STATUS_INITIALIZE = 0x00;
// lane closed (ParaBusiness_RunningMode 0)
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_CLOSE = 0x10;
// idle: entrance / exit
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_IDLE = 0x20;
// decide a vehicle with a plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_GET_PLATE = 0x30;
// decide a vehicle without a plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_NONE_PLATE = 0x31;
// ETC read wait, vehicle with plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_ETC_PLATE = 0x32;
// ETC read wait, vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE = 0x33;
// park full, white-list type 1
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_FULL_LONG = 0x40;
// park full, white-list type 8
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_FULL_LONG_CONFIRM = 0x41;
// park full, other plated vehicles
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_FULL_TEMP = 0x42;
// park full, no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_FULL_NONE_PLATE = 0x43;
// plate seen, waiting for the vehicle on loop one
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_WAIT_SENSE = 0x48;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_WAIT_SENSE_NONE_PLATE = 0x49;
// waiting for the server: white-list type 8
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG = 0x50;
// waiting for the server: temporary or list vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_CONFIRM = 0x51;
// waiting for the server: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE = 0x52;
// waiting for the server: repeated card entry
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_CONFIRM_CARD = 0x53;
// opening held back while the single-lane passage is occupied
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_MEET_WAIT = 0x58;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_MEET_WAIT_NONE_PLATE = 0x59;
// told to back up: oncoming vehicle in the passage
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_MEET_BACK = 0x5A;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_MEET_BACK_NONE_PLATE = 0x5B;
// open: special vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_SPECIAL = 0x60;
// open: white-list type 10
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_LONG_FREE = 0x61;
// open: white-list type 1 (exit also type 10)
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_LONG = 0x62;
// open: white-list type 8 without server
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_LONG_CONFIRM = 0x63;
// open: admitted temporary vehicle, auto-pass rule, real-name type 11
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_TEMP = 0x64;
// open: pre-authorised
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_PRE_AUTHORIZATION = 0x65;
// open: exceptional opening, remote key, server authorisation, after a passage hold, exit payment done
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_OTHER = 0x66;
// open: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_NONE_PLATE = 0x67;
// open states handled like 0x60 / 0xD0 that no step of this program enters
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_OPEN_SPARE = 0x68;
// refusal states handled like 0x71 / 0xE1 that no step of this program enters
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_REFUSE_SPARE = 0x70;
// refused: plated vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_REFUSE = 0x71;
// refused: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE = 0x72;
// lane closed (ParaBusiness_RunningMode 0)
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_CLOSE = 0x80;
// idle: entrance / exit
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_IDLE = 0x90;
// decide a vehicle with a plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_GET_PLATE = 0xA0;
// decide a vehicle without a plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_NONE_PLATE = 0xA1;
// ETC read wait, vehicle with plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_ETC_PLATE = 0xA2;
// ETC read wait, vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_ETC_NONE_PLATE = 0xA3;
// plate seen, waiting for the vehicle on loop one
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE = 0xB0;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE_NONE_PLATE = 0xB1;
// waiting for the server: white-list type 8 (never entered; handled like 0xC1)
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG = 0xC0;
// waiting for the server: temporary or list vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_CONFIRM = 0xC1;
// waiting for the server: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE = 0xC2;
// exit payment under way after a payment notice, from 0xC0 / 0xC1
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_PAY_LONG = 0xC8;
// exit payment under way after a payment notice, from 0xC0 / 0xC1
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_PAY = 0xC9;
// the same for a vehicle without plate, from 0xC2
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_PAY_NONE_PLATE = 0xCA;
// open: special vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_SPECIAL = 0xD0;
// open: white-list type 1 (exit also type 10)
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_LONG = 0xD1;
// open states handled like 0x60 / 0xD0 that no step of this program enters
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_SPARE2 = 0xD2;
// open: white-list type 8 without server
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_LONG_CONFIRM = 0xD3;
// open: admitted temporary vehicle, auto-pass rule, real-name type 11
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_TEMP = 0xD4;
// open: pre-authorised
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_PRE_AUTHORIZATION = 0xD5;
// open: pre-paid
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_PRE_PAYMENT = 0xD6;
// open: exceptional opening, remote key, server authorisation, after a passage hold, exit payment done
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER = 0xD7;
// open: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_NONE_PLATE = 0xD8;
// open states handled like 0x60 / 0xD0 that no step of this program enters
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_OPEN_SPARE = 0xD9;
// refusal states handled like 0x71 / 0xE1 that no step of this program enters
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_REFUSE_SPARE = 0xE0;
// refused: plated vehicle
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_REFUSE = 0xE1;
// refused: no plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE = 0xE2;
// opening held back while the single-lane passage is occupied
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_MEET_WAIT = 0xE8;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_MEET_WAIT_NONE_PLATE = 0xE9;
// told to back up: oncoming vehicle in the passage
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_MEET_BACK = 0xEA;
// the same for a vehicle without plate
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_MEET_BACK_NONE_PLATE = 0xEB;
// refused at the exit: white-list vehicle locked
inline constexpr uint8_t BUSINESS_FLOW_STATUS_OUT_REFUSE_LOCKED = 0xF0;
// virtual mode: waiting for the full authorisation
inline constexpr uint8_t BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM = 0xF1;
// virtual mode: payment under way
inline constexpr uint8_t BUSINESS_FLOW_STATUS_VIRTUAL_PAY = 0xF2;
// virtual mode: opening held back by the passage
inline constexpr uint8_t BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT = 0xF3;
// virtual mode: open, both records stored on passage
inline constexpr uint8_t BUSINESS_FLOW_STATUS_VIRTUAL_OPEN = 0xF4;

// One pass of the state machine in one state: non-zero when the state
// changed and the machine must run again at once.
using BusinessStateHandler = uint8_t (*)();

struct BusinessStateEntry {
  uint8_t status;
  const char *name;  // the code's name without BUSINESS_FLOW_STATUS_
  BusinessStateHandler handler;
};

// Every lane state code with its handler, in code order.
std::span<const BusinessStateEntry> Business_StateTable();
// The entry of a status byte; nullptr for a byte that is no lane state.
const BusinessStateEntry *Business_FindState(uint8_t status);
// Handler of the state that has no work of its own (INITIALIZE: the record
// before start-up set the idle state): nothing, no change (0).
uint8_t Business_StateWithoutWork();


// Banner printed on standard output at start-up.
extern const char JUX_RunningInformation[];

// Start-up in its fixed order (everything main does before the loop):
// log mode from argv[1] ("-p" 1, "-f" 2, "-q" 3, else 0), start lines, log
// purge, camera, the two parameter steps, the tick, and with "-p" as second
// argument the parameter printout.
void Business_StartUp(int argc, char **argv);

// One main-loop step.
void Business_DealProcessFlow();

// The loop's sleeps. A signal (the 100 ms SIGALRM tick) that interrupts a
// sleep does not shorten it: the sleep goes on for the time that remains.
void MainLoop_Sleep(uint32_t microseconds);
// Tests replace the sleep to run steps without waiting; nullptr restores it.
using MainLoopSleepFunction = void (*)(uint32_t microseconds);
void MainLoop_SetSleepFunction(MainLoopSleepFunction function);

// Most passes of the lane state machine in one step: a state machine that
// keeps reporting changes cannot hold the loop for ever.
inline constexpr int kLaneStepMaxPasses = 32;
