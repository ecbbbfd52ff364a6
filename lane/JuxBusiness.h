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
// work (Business_StateWithoutWork). kLaneStateMap at the end of the state
// codes is the map of the machine: per state, its handler, the handler's
// file and the states it moves to.
//
// Threads and what they share
// ---------------------------
//   main thread   Business_DealProcessFlow every 10 ms: OK button, server
//                 links (their replies move the lane too, see below), lane
//                 passes (at most kLaneStepMaxPasses), StepDevices, the
//                 device request mailbox, date/status frame, hourly jobs.
//                 Every state handler and every write of ucStatus runs here.
//   tick          SIGALRM every 100 ms (lane/devices/JuxTimer.cpp), on
//                 whichever thread it interrupts: samples the loop
//                 detectors, and once a second advances ulSystemTimerCount
//                 and counts down the registered countdowns (the lane
//                 record's usCountDown among them). All of it is
//                 std::atomic; the tick never touches ucStatus, a handler
//                 sees a count reach 0 on its next pass. Every bounded wait
//                 retries on EINTR with the time that remains.
//   camera        the camera's callback thread writes plates into the
//                 lock-free plate queue (camera/JuxVehiclePlateDetect.h);
//                 the event stage of the next pass reads them. IO events
//                 set the loop levels the tick samples; the channel's
//                 online event only notes itself, and the device step
//                 reads the levels from the camera then
//                 (lane/devices/JuxLoopLevels.h).
//   server links  sockets are stepped from the main thread; only the image
//                 upload and the peer-lane receiver have threads, and they
//                 never write the lane record.
//
// Moves that any state can make (not repeated in the map):
//   - the event stage of every pass (JuxBusinessEvent.cpp): a new plate or a
//     vehicle on loop one takes the lane to 0x48/0x49, 0x30/0x31 or 0x32/0x33
//     (exit 0xB0/0xB1, 0xA0/0xA1, 0xA2/0xA3); a pass over the loops stores
//     the record and makes the lane idle;
//   - a lane closed by parameter goes to 0x10 / 0x80 (checkLaneStateDisable);
//   - the server's release order (server/JuxCommunicationRelease.cpp) holds
//     in 0x58 / 0xE8 / 0xF3, opens into 0x66 / 0xD7 / 0xF4, or in virtual
//     mode first waits in 0xF1.
// The map's own rows also list the moves the server link makes in answer
// to a waiting state (authorisation, payment notice, a list that decides
// the vehicle again) and the OK button's opening from a wait or refusal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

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

// ---- the map of the machine ---------------------------------------------------------

// Most states one state moves to.
inline constexpr int kLaneStateMaxMoves = 20;

struct LaneStateMove {
  uint8_t status;
  std::string_view handler;  // the state table's handler for this state
  std::string_view file;     // the file that defines the handler, under lane/
  // The states it moves to, ending at the first 0 (nothing moves to
  // INITIALIZE).
  std::array<uint8_t, kLaneStateMaxMoves> next;
};

// Per state, in code order (the same rows as the state table; a static_assert
// in JuxBusiness.cpp and tests/lane/BusinessStates_test.cpp hold them
// together).
inline constexpr LaneStateMove kLaneStateMap[] = {
    // start-up sets the idle state of the lane's side, or closed
    {0x00, "Business_StateWithoutWork", "JuxBusiness.cpp", {0x10, 0x20, 0x80, 0x90}},
    // ---- entrance ----
    // closed: idle once the running mode opens the lane
    {0x10, "Business_HandleClose", "JuxBusinessEvent.cpp", {0x20}},
    // idle: a vehicle (event stage), closed, the other side's idle when the road-way type changes
    {0x20, "Business_HandleIdle", "JuxBusinessEvent.cpp", {0x10, 0x30, 0x31, 0x32, 0x33, 0x48, 0x49, 0x90}},
    // decision with plate: refuse by running mode (idle), full, server wait, passage, open, refuse, virtual
    {0x30, "Business_HandleInGetPlate", "JuxBusinessEntrance.cpp",
     {0x10, 0x20, 0x40, 0x41, 0x42, 0x50, 0x51, 0x53, 0x58, 0x5A, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x71, 0xF1}},
    // decision without plate
    {0x31, "Business_HandleInNonePlate", "JuxBusinessEntrance.cpp",
     {0x10, 0x20, 0x43, 0x52, 0x59, 0x5B, 0x67, 0x72, 0xF1}},
    // ETC read wait: gone (idle), or decided (a read without plate stays a no-plate decision)
    {0x32, "Business_HandleEtcWait", "JuxBusinessEtc.cpp", {0x20, 0x30}},
    {0x33, "Business_HandleEtcWait", "JuxBusinessEtc.cpp", {0x20, 0x30, 0x31}},
    // park full: gone, a space came free, the OK button opens
    {0x40, "Business_HandleParkFull", "JuxBusinessPassage.cpp", {0x20, 0x30, 0x66}},
    {0x41, "Business_HandleParkFull", "JuxBusinessPassage.cpp", {0x20, 0x30, 0x66}},
    {0x42, "Business_HandleParkFull", "JuxBusinessPassage.cpp", {0x20, 0x30, 0x66}},
    {0x43, "Business_HandleParkFull", "JuxBusinessPassage.cpp", {0x20, 0x31, 0x66}},
    // waiting for loop one: time-out or back-out (idle), the vehicle arrived (decision or ETC)
    {0x48, "Business_HandleWaitSense", "JuxBusinessEvent.cpp", {0x20, 0x30, 0x32}},
    {0x49, "Business_HandleWaitSenseNone", "JuxBusinessEvent.cpp", {0x20, 0x31, 0x33}},
    // server waits: back-out, exceptional opening (time-out, OK button), the server's grant
    // (passage hold, long or other opening), virtual mode's full authorisation, a list decides again
    {0x50, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x20, 0x58, 0x62, 0x66, 0xF1}},
    {0x51, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x20, 0x30, 0x58, 0x62, 0x66, 0xF1}},
    {0x52, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x20, 0x30, 0x58, 0x62, 0x66, 0xF1}},
    {0x53, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x20, 0x58, 0x62, 0x66, 0xF1}},
    // passage hold: open once the passage is free
    {0x58, "Business_HandleMeetWait", "JuxBusinessPassage.cpp", {0x66}},
    {0x59, "Business_HandleMeetWait", "JuxBusinessPassage.cpp", {0x67}},
    // backing up: our vehicle gone (idle), or decided again
    {0x5A, "Business_HandleMeetBack", "JuxBusinessPassage.cpp", {0x20, 0x30}},
    {0x5B, "Business_HandleMeetBack", "JuxBusinessPassage.cpp", {0x20, 0x31}},
    // open: passed (record stored) or backed out, idle
    {0x60, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x61, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x62, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x63, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x64, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x65, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x66, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x67, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    {0x68, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x20}},
    // refused: back-out (idle), the OK button opens, a list decides again
    {0x70, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x20, 0x66}},
    {0x71, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x20, 0x30, 0x66}},
    {0x72, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x20, 0x30, 0x66}},
    // ---- exit ----
    {0x80, "Business_HandleClose", "JuxBusinessEvent.cpp", {0x90}},
    {0x90, "Business_HandleIdle", "JuxBusinessEvent.cpp", {0x20, 0x80, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1}},
    {0xA0, "Business_HandleOutGetPlate", "JuxBusinessExit.cpp",
     {0x80, 0x90, 0xC1, 0xD0, 0xD1, 0xD3, 0xD4, 0xD5, 0xD6, 0xE1, 0xE8, 0xEA, 0xF0, 0xF1}},
    {0xA1, "Business_HandleOutNonePlate", "JuxBusinessExit.cpp", {0x80, 0x90, 0xC2, 0xD8, 0xE2, 0xE9, 0xEB, 0xF1}},
    {0xA2, "Business_HandleEtcWait", "JuxBusinessEtc.cpp", {0x90, 0xA0}},
    {0xA3, "Business_HandleEtcWait", "JuxBusinessEtc.cpp", {0x90, 0xA0, 0xA1}},
    {0xB0, "Business_HandleWaitSense", "JuxBusinessEvent.cpp", {0x90, 0xA0, 0xA2}},
    {0xB1, "Business_HandleWaitSenseNone", "JuxBusinessEvent.cpp", {0x90, 0xA1, 0xA3}},
    // server waits as at the entrance; a payment notice with a deduction armed moves to payment
    {0xC0, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x90, 0xC8, 0xD1, 0xD7, 0xE8, 0xF1}},
    {0xC1, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x90, 0xA0, 0xC9, 0xD1, 0xD7, 0xE8, 0xF1}},
    {0xC2, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x90, 0xA0, 0xCA, 0xD1, 0xD7, 0xE8, 0xF1}},
    // payment: paid (open or passage hold, virtual mode's full authorisation), back-out
    {0xC8, "Business_HandleExitPay", "JuxBusinessPayment.cpp", {0x90, 0xD7, 0xE8, 0xF1}},
    {0xC9, "Business_HandleExitPay", "JuxBusinessPayment.cpp", {0x90, 0xD7, 0xE8, 0xF1}},
    {0xCA, "Business_HandleExitPay", "JuxBusinessPayment.cpp", {0x90, 0xD8, 0xE9, 0xF1}},
    {0xD0, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD1, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD2, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD3, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD4, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD5, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD6, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD7, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD8, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xD9, "Business_HandleOpen", "JuxBusinessPassage.cpp", {0x90}},
    {0xE0, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x90, 0xD7}},
    {0xE1, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x90, 0xA0, 0xD7}},
    {0xE2, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x90, 0xA0, 0xD7}},
    {0xE8, "Business_HandleMeetWait", "JuxBusinessPassage.cpp", {0xD7}},
    {0xE9, "Business_HandleMeetWait", "JuxBusinessPassage.cpp", {0xD8}},
    {0xEA, "Business_HandleMeetBack", "JuxBusinessPassage.cpp", {0x90, 0xA0}},
    {0xEB, "Business_HandleMeetBack", "JuxBusinessPassage.cpp", {0x90, 0xA1}},
    // white-list vehicle locked: back-out
    {0xF0, "Business_HandleAuthException", "JuxBusinessWait.cpp", {0x90}},
    // ---- virtual device (either side) ----
    // full authorisation: back-out, exceptional opening, the server's grant or hold, payment
    {0xF1, "Business_HandleConfirm", "JuxBusinessWait.cpp", {0x20, 0x90, 0xF2, 0xF3, 0xF4}},
    {0xF2, "Business_HandleVirtualPay", "JuxBusinessPayment.cpp", {0x20, 0x90, 0xF3, 0xF4}},
    {0xF3, "Business_HandleMeetWait", "JuxBusinessPassage.cpp", {0xF4}},
    {0xF4, "Business_HandleVirtualOpen", "JuxBusinessPassage.cpp", {0x20, 0x90}},
};

// One pass of the state machine in one state: non-zero when the state
// changed and the machine must run again at once.
using BusinessStateHandler = uint8_t (*)();

struct BusinessStateEntry {
  uint8_t status;
  const char *name;  // the code's name without BUSINESS_FLOW_STATUS_
  BusinessStateHandler handler;
  std::string_view handlerName;  // the handler's function name, as in kLaneStateMap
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
// argument the parameter printout. Right after the camera opens, the loops'
// levels are read from it (LoopLevels_ReadAtStartUp).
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
