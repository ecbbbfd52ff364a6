// The lane's six occupancy sources and the detectors the lane state machine
// asks once per pass.
//
// The 100 ms tick (JuxTimer.h) samples each source into its loop record; the
// detectors, on the main thread, compare the counts and keep a small state
// of their own. All counts are in 100 ms ticks and stop at 0x7FFFFFFF.
#pragma once

#include <atomic>
#include <cstdint>

// One source's occupancy history. The tick is the only writer; the main
// thread reads field by field, so every field is a lock-free atomic of its
// width. Memory only (never stored or sent), so natural alignment.
struct GroundSenseRecord {
  // 1 while the source reports a vehicle (or the button is pressed).
  std::atomic<uint8_t> ucPresent;
  // While present: ticks since the vehicle arrived (1 on the first tick);
  // while free: length of the last presence.
  std::atomic<uint32_t> ulPresentTicks;
  // While free: ticks since the source became free (1 on the first tick);
  // while present: length of the last absence.
  std::atomic<uint32_t> ulAbsentTicks;
  // At each arrival, the presence ticks of the presence before it.
  std::atomic<uint32_t> ulPreviousPresentTicks;
  // At each departure, the absence ticks of the absence before it.
  std::atomic<uint32_t> ulPreviousAbsentTicks;
};
static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the tick writes the records from a signal handler");

inline constexpr uint32_t kGroundSenseMaxTicks = 0x7FFFFFFFu;

// Camera IO inputs 1-4, the gate board's door loop, the peer lane's passage
// occupancy.
extern GroundSenseRecord GroundSenseOne;
extern GroundSenseRecord GroundSenseTwo;
extern GroundSenseRecord GroundSenseThree;
extern GroundSenseRecord GroundSenseFour;
extern GroundSenseRecord GroundSenseDoorGate;
extern GroundSenseRecord GroundSenseMeetVehicle;
extern GroundSenseRecord *pGroundSenseOne;
extern GroundSenseRecord *pGroundSenseTwo;
extern GroundSenseRecord *pGroundSenseThree;
extern GroundSenseRecord *pGroundSenseFour;
extern GroundSenseRecord *pGroundSenseDoorGate;
extern GroundSenseRecord *pGroundSenseMeetVehicle;

// Detector states (main thread only). The edge state of an input is shared
// by its loop-edge detector and the OK button on the same input.
extern uint8_t GroundSense_GateStatusOne;
extern uint8_t GroundSense_GateStatusTwo;
extern uint8_t GroundSense_GateStatusThree;
extern uint8_t GroundSense_GateStatusFour;
// No-plate hold detector; the lane state machine also sets it to 1 when a
// plate arrives with loop one occupied.
extern uint8_t GroundSense_GateStatusForGenerateNonePlat;
extern uint8_t GroundSense_DirectionStatus;
extern uint8_t GroundSense_GateStatusMeetVehicle;

// Start values: the six pointers set, the six records and the seven detector
// states zeroed. Start-up only, before the tick runs.
void GroundSense_InitializeRecords();

// One sample of one source (the tick's work per record): active = the source
// reports a vehicle now. Counts saturate at kGroundSenseMaxTicks.
void GroundSense_Sample(GroundSenseRecord &record, bool active);

// 255 loop one not configured (ExistFlag_GroundSenseOne 0); 1 arrival;
// 2 departure; 0 nothing new.
uint8_t GroundSense_StateDetectOne();
// The same for loop input two, configured by ExistFlag_GroundSenseTwo.
uint8_t GroundSense_StateDetectTwo();
// 255 loop one not configured; 1 loop one held for
// ParaBusiness_GeneratePlateBySenseTime seconds; 2 loop one free again;
// 0 nothing new.
uint8_t GroundSense_DetectForGateGenerateNonePlat();
// Single-lane passage: 0 both free, 16 only the opposite loop, 1 only loop
// one, 18 both and ours came first, 33 both and the opposite came first,
// 255 no opposite loop configured.
uint8_t GroundSense_MeetVehicleState();
// Direction of a vehicle over loop one and the second loop, by
// ExistFlag_GroundSenseTwo: 1 and 3 the two-loop machine (second loop =
// input two, or the door loop for 3), 2 the passage machine (tells the peer
// lane); 255 for 0 or above 3.
uint8_t GroundSense_DetectForDirection();
// The older codes: the second loop is always input two, the peer is never
// told, and value 2 runs the older variant.
uint8_t GroundSense_DetectForDirection_Old();

// The passage machine tells the peer lane about its passage (0 vehicle,
// 1 free) through MeetVehicle_DealProcess. Test seam: a notify set here
// receives the notices instead; nullptr gives the real exchange back.
using GroundSensePeerNotify = void (*)(uint8_t state);
void GroundSense_SetPeerNotify(GroundSensePeerNotify notify);

// Whether loop 1 or 2 (input one or two) holds a vehicle now: the present
// flag of its record; 0 for any other loop. For the display board's status.
uint8_t GroundSense_LoopPresent(int loop);
