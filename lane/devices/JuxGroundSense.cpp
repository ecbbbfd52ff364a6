// The loop records the tick fills and the detectors of the lane state machine.
#include "JuxGroundSense.h"

#include "JuxMeetVehicle.h"
#include "JuxParameter.h"

GroundSenseRecord GroundSenseOne;
GroundSenseRecord GroundSenseTwo;
GroundSenseRecord GroundSenseThree;
GroundSenseRecord GroundSenseFour;
GroundSenseRecord GroundSenseDoorGate;
GroundSenseRecord GroundSenseMeetVehicle;
// Set from the start, so a detector asked before the start-up reset reads a
// zeroed record rather than through a null pointer.
GroundSenseRecord *pGroundSenseOne = &GroundSenseOne;
GroundSenseRecord *pGroundSenseTwo = &GroundSenseTwo;
GroundSenseRecord *pGroundSenseThree = &GroundSenseThree;
GroundSenseRecord *pGroundSenseFour = &GroundSenseFour;
GroundSenseRecord *pGroundSenseDoorGate = &GroundSenseDoorGate;
GroundSenseRecord *pGroundSenseMeetVehicle = &GroundSenseMeetVehicle;

// Detector states, one per detector, each holding the step its machine reached on the last pass;
// GroundSense_InitializeRecords zeroes all seven.
uint8_t GroundSense_GateStatusOne = 0;
uint8_t GroundSense_GateStatusTwo = 0;
uint8_t GroundSense_GateStatusThree = 0;
uint8_t GroundSense_GateStatusFour = 0;
uint8_t GroundSense_GateStatusForGenerateNonePlat = 0;
uint8_t GroundSense_DirectionStatus = 0;
uint8_t GroundSense_GateStatusMeetVehicle = 0;

namespace {

GroundSensePeerNotify g_peerNotify = nullptr;

// One reading of a record's fields the detectors compare. The tick may move
// the record between two loads; each field on its own is whole.
struct Loop {
  bool present;
  uint32_t presentTicks;
  uint32_t absentTicks;
};

// Loads the three fields one by one with relaxed order, and nothing ties them to the same tick, so
// the detectors below also require a nonzero count before acting on a present flag.
Loop Read(const GroundSenseRecord *r) {
  return Loop{r->ucPresent.load(std::memory_order_relaxed) != 0,
              r->ulPresentTicks.load(std::memory_order_relaxed),
              r->ulAbsentTicks.load(std::memory_order_relaxed)};
}

// Zeroes every field, so the next active sample on this record is taken as an arrival and its
// counts restart from 1.
void Clear(GroundSenseRecord &r) {
  r.ucPresent = 0;
  r.ulPresentTicks = 0;
  r.ulAbsentTicks = 0;
  r.ulPreviousPresentTicks = 0;
  r.ulPreviousAbsentTicks = 0;
}

// Only the tick writes the counts, so the separate load and store lose no step; at
// kGroundSenseMaxTicks the count stays put instead of wrapping to 0, the value the detectors treat
// as not yet counted.
void Increment(std::atomic<uint32_t> &count) {
  const uint32_t v = count.load(std::memory_order_relaxed);
  if (v < kGroundSenseMaxTicks) count.store(v + 1, std::memory_order_relaxed);
}

// Notices go to the override set through GroundSense_SetPeerNotify when there is one, otherwise to
// MeetVehicle_DealProcess.
void TellPeer(uint8_t state) {
  if (g_peerNotify != nullptr) {
    g_peerNotify(state);
  } else {
    MeetVehicle_DealProcess(state);
  }
}

// Arrival (1) and departure (2) edges of one loop with its own edge state.
uint8_t EdgeDetect(const GroundSenseRecord *record, uint8_t &edge) {
  const Loop l = Read(record);
  // Edge 0 waits for an arrival and edge 1 for a departure, so each is reported once: a vehicle
  // present for 10 ticks gives 1 on the first pass that sees it, 0 while it stays, then 2 on the
  // first pass after it leaves, with edge back at 0.
  if (edge == 0) {
    if (l.present && l.presentTicks != 0) {
      edge = 1;
      return 1;
    }
  } else if (edge == 1) {
    if (!l.present && l.absentTicks != 0) {
      edge = 0;
      return 2;
    }
  }
  return 0;
}

// Two-loop direction: 17/18 a crossing under way that began on loop one /
// on the second loop; at its end 1 crossed one→second, 2 went back off
// loop one, 3 crossed second→one, 4 went back off the second loop.
uint8_t TwoLoopDirection(const Loop &one, const Loop &second, uint8_t &state) {
  switch (state) {
    case 0:
      if (!one.present && !second.present) return 0;
      // Loop one counts as first when the second loop is free or loop one has been present longer;
      // e.g. one present 12 ticks and the second 4 gives state 16 and 17. A zero count leaves the
      // state at 0 but still reports the crossing under way.
      if (!second.present || (one.present && one.presentTicks > second.presentTicks)) {
        if (one.presentTicks != 0) state = 16;
        return 17;
      }
      if (second.presentTicks != 0) state = 32;
      return 18;
    case 16:
      if (one.present || second.present) return 17;
      // Both loops are free, and the loop freed earlier has the larger absence count: loop one
      // free 8 ticks and the second 3 means the vehicle left over the second loop, so 1; equal or
      // smaller gives 2. A zero count on the loop freed later waits one more pass.
      if (one.absentTicks > second.absentTicks) {
        if (second.absentTicks == 0) return 17;
        state = 0;
        return 1;
      }
      if (one.absentTicks == 0) return 17;
      state = 0;
      return 2;
    case 32:
      if (one.present || second.present) return 18;
      // Mirror of state 16 with the loops swapped: the second loop freed earlier gives 3, loop one
      // freed earlier or both together gives 4.
      if (second.absentTicks > one.absentTicks) {
        if (one.absentTicks == 0) return 18;
        state = 0;
        return 3;
      }
      if (second.absentTicks == 0) return 18;
      state = 0;
      return 4;
    default:
      return 0;
  }
}

// Passage machine of a single-lane passage (second loop = input two); tells
// the peer lane when our vehicle covers both loops (0) and when the loops
// are free again (1).
uint8_t PassageDirection(const Loop &one, const Loop &second, uint8_t &state) {
  const bool o = one.present;
  const bool s = second.present;
  // Most returns are the new state (16, 32, 48, 64, 128); the others mark a change: 1, 2, 65, 66
  // and 129 when both loops clear, 17, 67 and 130 when only the second loop is left, 49 when only
  // loop one is left after state 128.
  switch (state) {
    case 0:
      if (!o && !s) return 0;
      if (!o) return state = 16;
      if (!s) return state = 64;
      // Both loops taken in state 0: loop one counts as first when present at least as long, ties
      // included; otherwise state 64, as for loop one alone.
      if (one.presentTicks >= second.presentTicks) {
        state = 32;
        // The peer is told 0 only on entering state 32, from state 0 or 16, and told 1 on every
        // return to state 0, also on paths that never passed state 32.
        TellPeer(0);
        return 32;
      }
      return state = 64;
    case 16:
      if (!o && !s) {
        state = 0;
        TellPeer(1);
        return 2;
      }
      if (!o) return 16;
      if (!s) return state = 48;
      state = 32;
      TellPeer(0);
      return 32;
    case 32:
      if (!o && !s) {
        state = 0;
        TellPeer(1);
        // Both loops cleared in the same pass: loop one freed earlier (larger absence count) gives
        // 1, otherwise 2; e.g. absences of 6 and 2 ticks give 1.
        return one.absentTicks > second.absentTicks ? 1 : 2;
      }
      if (!o) {
        state = 16;
        return 17;
      }
      if (!s) return state = 48;
      return 32;
    case 48:
      if (!o && !s) {
        state = 0;
        TellPeer(1);
        return 1;
      }
      if (!o) {
        state = 16;
        return 130;
      }
      if (!s) return 48;
      return state = 128;
    case 64:
      if (o) return 64;
      if (s) {
        state = 16;
        return 67;
      }
      state = 0;
      TellPeer(1);
      // As in state 32: absences of 6 on loop one and 2 on the second give 65, otherwise 66.
      return one.absentTicks > second.absentTicks ? 65 : 66;
    case 128:
      if (!o && !s) {
        state = 0;
        TellPeer(1);
        return 129;
      }
      if (!o) {
        state = 16;
        return 130;
      }
      if (!s) {
        state = 48;
        return 49;
      }
      return 128;
    default:
      return 0;
  }
}

// The older passage variant: no peer, and the start state is chosen the
// other way round (32 when loop one came first).
uint8_t OldPassageDirection(const Loop &one, const Loop &second, uint8_t &state) {
  switch (state) {
    case 0:
      if (!one.present && !second.present) return 0;
      if (!second.present || (one.present && second.presentTicks < one.presentTicks)) {
        if (one.presentTicks != 0) state = 32;
        return 18;
      }
      if (second.presentTicks != 0) state = 16;
      return 17;
    case 16:
      if (one.present || second.present) return 17;
      // Here the loop freed later has the smaller absence count: loop one later gives 1, otherwise
      // 2, with a zero count waiting a pass.
      if (one.absentTicks < second.absentTicks) {
        if (second.absentTicks == 0) return 17;
        state = 0;
        return 1;
      }
      if (one.absentTicks == 0) return 17;
      state = 0;
      return 2;
    case 32:
      if (one.present || second.present) return 18;
      // The second loop freed first or both together gives 4, loop one freed first gives 3; a zero
      // count waits a pass.
      if (second.absentTicks >= one.absentTicks) {
        if (second.absentTicks == 0) return 18;
        state = 0;
        return 4;
      }
      if (one.absentTicks == 0) return 18;
      state = 0;
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// The six pointers are reassigned before the loop clears through them, so the cleared records are
// the six static ones.
void GroundSense_InitializeRecords() {
  GroundSense_GateStatusOne = 0;
  GroundSense_GateStatusTwo = 0;
  GroundSense_GateStatusThree = 0;
  GroundSense_GateStatusFour = 0;
  GroundSense_GateStatusForGenerateNonePlat = 0;
  GroundSense_DirectionStatus = 0;
  GroundSense_GateStatusMeetVehicle = 0;
  pGroundSenseOne = &GroundSenseOne;
  pGroundSenseTwo = &GroundSenseTwo;
  pGroundSenseThree = &GroundSenseThree;
  pGroundSenseFour = &GroundSenseFour;
  pGroundSenseDoorGate = &GroundSenseDoorGate;
  pGroundSenseMeetVehicle = &GroundSenseMeetVehicle;
  for (GroundSenseRecord *r : {pGroundSenseOne, pGroundSenseTwo, pGroundSenseThree, pGroundSenseFour,
                               pGroundSenseDoorGate, pGroundSenseMeetVehicle})
    Clear(*r);
}

// Only a change of the flag resets a count: an arrival saves the last presence into
// ulPreviousPresentTicks and restarts ulPresentTicks at 1, leaving ulAbsentTicks as the absence
// just ended; a departure does the same on the absence side. E.g. active on 3 samples then
// inactive: present ticks 1, 2, 3, then absent ticks 1 with present ticks kept at 3.
void GroundSense_Sample(GroundSenseRecord &record, bool active) {
  const bool present = record.ucPresent.load(std::memory_order_relaxed) != 0;
  if (active) {
    if (!present) {
      record.ulPreviousPresentTicks.store(record.ulPresentTicks.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
      record.ulPresentTicks.store(1, std::memory_order_relaxed);
      record.ucPresent.store(1, std::memory_order_relaxed);
    } else {
      Increment(record.ulPresentTicks);
    }
  } else {
    if (present) {
      record.ulPreviousAbsentTicks.store(record.ulAbsentTicks.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
      record.ulAbsentTicks.store(1, std::memory_order_relaxed);
      record.ucPresent.store(0, std::memory_order_relaxed);
    } else {
      Increment(record.ulAbsentTicks);
    }
  }
}

uint8_t GroundSense_StateDetectOne() {
  // Returning 255 leaves GroundSense_GateStatusOne untouched, so an input switched off mid-edge
  // resumes in the same edge state.
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne == 0) return 255;
  return EdgeDetect(pGroundSenseOne, GroundSense_GateStatusOne);
}

uint8_t GroundSense_StateDetectTwo() {
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo == 0) return 255;
  return EdgeDetect(pGroundSenseTwo, GroundSense_GateStatusTwo);
}

uint8_t GroundSense_DetectForGateGenerateNonePlat() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (d.ExistFlag_GroundSenseOne == 0) return 255;
  const Loop one = Read(pGroundSenseOne);
  uint8_t &state = GroundSense_GateStatusForGenerateNonePlat;
  if (state == 0) {
    // The setting is in seconds and the counts in 100 ms ticks, so 3 s needs 30 ticks; a setting
    // of 0 fires on the first pass that sees loop one present.
    if (one.present && one.presentTicks >= uint32_t{d.ParaBusiness_GeneratePlateBySenseTime} * 10u) {
      state = 1;
      return 1;
    }
  } else if (state == 1) {
    // State 1, reached here or set by the lane state machine, ends only with loop one free and
    // counted.
    if (!one.present && one.absentTicks != 0) {
      state = 0;
      return 2;
    }
  }
  return 0;
}

uint8_t GroundSense_MeetVehicleState() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const GroundSenseRecord *opposite = nullptr;
  // ExistFlag_VehicleMeeting 3 or 4 picks input three or four and takes precedence over the peer
  // record, which needs input two configured and ParaSingleGate_Flag set.
  if (d.ExistFlag_VehicleMeeting == 3) {
    opposite = pGroundSenseThree;
  } else if (d.ExistFlag_VehicleMeeting == 4) {
    opposite = pGroundSenseFour;
  } else if (d.ExistFlag_GroundSenseTwo != 0 && pDeviceParameterStaticInfo->ParaSingleGate_Flag != 0) {
    opposite = pGroundSenseMeetVehicle;
  } else {
    return 255;
  }
  const Loop one = Read(pGroundSenseOne);
  const Loop other = Read(opposite);
  if (!one.present) return other.present ? 16 : 0;
  if (!other.present) return 1;
  // With both present, equal counts go to our side (18).
  return one.presentTicks >= other.presentTicks ? 18 : 33;
}

uint8_t GroundSense_DetectForDirection() {
  const uint8_t mode = pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo;
  // All modes share GroundSense_DirectionStatus, so whatever state one machine leaves is where the
  // next pass starts.
  if (mode == 0 || mode > 3) return 255;
  const Loop one = Read(pGroundSenseOne);
  if (mode == 2) return PassageDirection(one, Read(pGroundSenseTwo), GroundSense_DirectionStatus);
  const Loop second = Read(mode == 3 ? pGroundSenseDoorGate : pGroundSenseTwo);
  return TwoLoopDirection(one, second, GroundSense_DirectionStatus);
}

uint8_t GroundSense_DetectForDirection_Old() {
  const uint8_t mode = pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo;
  if (mode == 0 || mode > 3) return 255;
  const Loop one = Read(pGroundSenseOne);
  const Loop second = Read(pGroundSenseTwo);
  if (mode == 2) return OldPassageDirection(one, second, GroundSense_DirectionStatus);
  return TwoLoopDirection(one, second, GroundSense_DirectionStatus);
}

void GroundSense_SetPeerNotify(GroundSensePeerNotify notify) { g_peerNotify = notify; }

// Reads the flag alone, with no edge state, so asking it changes no detector.
uint8_t GroundSense_LoopPresent(int loop) {
  const GroundSenseRecord *record = loop == 1 ? pGroundSenseOne : loop == 2 ? pGroundSenseTwo : nullptr;
  return record != nullptr ? record->ucPresent.load(std::memory_order_relaxed) : 0;
}
