// The single-lane passage exchange with the controller at the other end of
// the passage: each end tells the other whether it has a vehicle in the
// passage (state 0) or the passage is free at its end (state 1), in a
// 7-byte UDP datagram.
//
// The receiver thread stores the peer's latest state in the running block's
// ucMeetVehicleState, which the 100 ms tick samples into the passage record
// (GroundSenseMeetVehicle).
//
// Our state is occupied while either holds:
// - the passage machine (loop configuration 2) last told the peer 0 (our
//   vehicle covers both loops; MeetVehicle_DealProcess);
// - the lane claimed the passage: it decided to open for a vehicle entering
//   it (MeetVehicle_Claim, before the barrier command) and has not released
//   it (the vehicle passed, backed out or left).
// Silence is not consent. A claim goes only when the far end answered it
// (a "free" heard after the claim went out: an end answers every claim it
// hears with its state at once) or when it has waited
// kMeetVehicleFarEndSilenceTicks without an answer, counted from the claim
// and never from a silence before it (a far end that cannot hear us holds
// its vehicles only from when it hears our claim: the bound is the time a
// vehicle it let in before has to leave); until then the claim is told
// again every kMeetVehicleClaimRepeatTicks. A "free"
// dated (by the far end's clock) before a datagram heard already arrived
// late and is neither taken nor counted. Both ends may claim in the same
// moment: the end with the lower address keeps its claim and goes on one
// answer; the other yields to the far end's claim and goes only on answers
// of two different seconds of the far end's clock (one "free" of the far
// end may be on its way from before our claim arrived there).
//
// The peer is told our state at start-up and again every
// kMeetVehicleRepeatTicks (at once when it changed), so a peer that
// restarted, or missed a datagram while it was starting, has our state
// within a few seconds. A far end not heard for the silence bound is taken
// as free (a far end gone for good holds no vehicle of ours for ever). An
// end tells a state only once it is its state: the machine's "free" while
// a claim stands is not told.
//
// A restarted end tells only what it knows. Until the loops were read from
// the camera (MeetVehicle_LoopsRead) it tells occupied; after that it also
// holds the passage for a vehicle of ours that may be in it from before the
// start: a claim kept on disk (every claim is saved before it is told), or
// our second loop covered at that first read. That hold ends at the passage
// machine's "free" (the vehicle is out) or kMeetVehicleRestartHoldTicks after
// the start, but not while our loops read covered (the second loop, or loop
// one with a kept claim); the hold of loops never read ends by the time.
// Loop one alone with no claim is a vehicle waiting outside: free, as the
// passage machine has it.
//
// Main thread only, apart from the receiver thread.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MeetVehicleDatagram {
  uint8_t ucHead;        // 0xAA
  uint8_t ucState;       // the sender's passage: 1 free, 0 a vehicle in it
  uint32_t ulDateTime;   // the sender's device clock (not read by the receiver)
  uint8_t ucTail;        // 0x55
};
#pragma pack(pop)
static_assert(sizeof(MeetVehicleDatagram) == 7);

// What a received peer datagram is: good, or the first check it failed
// (length, head byte 0xAA, tail byte 0x55).
enum class PeerDatagram : uint8_t { kGood, kWrongLength, kNoHead, kNoTail };

// In 100 ms ticks: how long a claim waits without a word (the answer on a
// working link comes well within it; longer, the vehicle is told to wait),
// the period of the repeated state, and of a claim told again while it
// waits for the far end's answer.
inline constexpr uint32_t kMeetVehicleClaimWindowTicks = 20;
inline constexpr uint32_t kMeetVehicleRepeatTicks = 20;
inline constexpr uint32_t kMeetVehicleClaimRepeatTicks = 5;
// After a start: how long the end holds the passage for a vehicle of ours
// from before it (or for loops it could not read).
inline constexpr uint32_t kMeetVehicleRestartHoldTicks = 600;
// How long a far end may be silent before its "occupied" is taken as free,
// and how long a claim waits for an answer: thirty of its repeats, and time
// for a vehicle that was in the passage when it fell silent (or that it let
// in before it heard our claim) to leave.
inline constexpr uint32_t kMeetVehicleFarEndSilenceTicks = 600;
// A far end's datagram dated this many seconds before the latest heard is
// a clock set back, not a late datagram: it is taken, and dates count from
// it.
inline constexpr uint32_t kMeetVehicleClockStepSeconds = 60;

// Where a claim is kept across a restart (section "MeetVehicle", key
// "Claim": 1 while the end holds the passage for a vehicle of ours).
inline constexpr char MeetVehicle_ClaimFileName[] = "./WUV80XN.Parameter.MeetVehicle";

// Checks the bytes of one received passage datagram (the receive takes at
// most 7 bytes, so a longer datagram arrives as its first 7); on kGood the
// datagram is copied to *out.
PeerDatagram MeetVehicle_CheckDatagram(const unsigned char *data, size_t length, MeetVehicleDatagram *out);

// What the receiver does with a good datagram: the peer's state becomes the
// running block's ucMeetVehicleState, unless it is a "free" dated before a
// datagram heard already (it arrived late: dropped). A 0 is a claim the step
// answers with our state; a "free" may answer our own claim. True when the
// state changed (the receiver logs only a change: the peer repeats its state
// every few seconds).
bool MeetVehicle_TakeState(const MeetVehicleDatagram &datagram);

// Start-up: with a second loop (ExistFlag_GroundSenseTwo) and the peer flag
// (ParaSingleGate_Flag) set, binds ParaMeetVehicle_LocalUdpPort, prepares the
// send to ParaSingleGate_RemoteIpAddress:ParaMeetVehicle_RemoteUdpPort,
// starts the receiver thread, takes up a claim kept from before the start
// and tells the peer our state. Only datagrams from the peer's address are
// taken.
void MeetVehicle_InitializeParameter();

// The loops' levels were read from the camera (JuxLoopLevels.h);
// secondCovered: our second loop (input two) holds a vehicle. The first
// read after the start decides what the end holds; later ones change
// nothing (from then on the loops' events and the lane's claims say it).
void MeetVehicle_LoopsRead(bool secondCovered);

// The passage machine tells the peer our passage state (0 a vehicle, 1
// free): 255 when ParaSingleGate_Flag is 0 (nothing sent); otherwise sends
// one datagram with the device clock when that state is the end's (not
// while a claim or the hold since the start keeps it occupied: the release
// tells "free"), logs it and returns 0 (a lost datagram is not noticed).
uint8_t MeetVehicle_DealProcess(uint8_t state);

// Whether the far end of the lane's passage is the peer lane (the passage
// code reads the peer's state): a second loop, the peer flag, and no
// opposite loop wired to input three or four.
bool MeetVehicle_PeerPassage();

enum class MeetVehicleClaim : uint8_t {
  kGo,    // open now
  kWait,  // hold the vehicle: the far end has not answered the claim yet
};
// The lane decided to open for a vehicle entering the passage. The first
// call of a claim tells the peer 0 (logged); later calls only answer. kGo at
// once without a peer passage; otherwise once the far end answered (see
// above; the end that goes first on a tie is the lower address, also when
// the addresses are unknown or equal) or the claim has waited the bound
// unanswered, the far end's last word not "occupied"; kWait before that.
// The claim is saved (MeetVehicle_ClaimFileName) before the peer is told.
MeetVehicleClaim MeetVehicle_Claim();
// Whether this end keeps its claim against a claim of the far end (the
// lower address) or yields to it.
bool MeetVehicle_GoesFirst();
// How long the current claim has waited (ticks; 0 without a claim or once
// it went).
uint32_t MeetVehicle_ClaimWaitTicks();
// The claim ends (the vehicle passed, backed out or left, or the lane
// yields to the far end's claim); the peer is told 1 when that frees our
// end and it last heard otherwise.
void MeetVehicle_Release();
bool MeetVehicle_Claimed();
// Our state as the peer is told it: 0 occupied, 1 free.
uint8_t MeetVehicle_OurState();

// The device step: our state to the peer at once when the far end's claim
// came (an occupied end that told its state within the claim repeat period
// does not answer: two occupied ends would answer each other without end),
// or when it changed (a hold since the start that ended); a waiting claim
// again every kMeetVehicleClaimRepeatTicks; otherwise our state again once
// kMeetVehicleRepeatTicks have passed since anything was sent. No log line
// for these. A far end silent for the bound is taken as free (logged).
void MeetVehicle_Repeat();

// Start values: no claim, the machine's state free, nothing sent, the loops
// not read yet, the start now.
void MeetVehicle_InitializeRecord();

// Ends the receiver thread and closes the sockets (tests; the program keeps
// them for its whole life).
void MeetVehicle_Stop();

// Test seams. Every state sent (or that would be sent while the exchange is
// closed) goes to the observer as well; nullptr: none. Addresses (network
// order) in place of the exchange's for the tie rule; 0, 0: the exchange's.
void MeetVehicle_SetTellObserver(void (*observer)(uint8_t state));
void MeetVehicle_SetAddressesForTest(uint32_t own, uint32_t peer);
