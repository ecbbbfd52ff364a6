// The loop records the tick fills and the detectors of the lane state
// machine, driven tick by tick: each table is a sequence of loop occupancies
// with the detector's answer after every tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxButtonOk.h"
#include "tick_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_GroundSense_test {

inline namespace local {

using jux::test::kBoth;
using jux::test::kDoor;
using jux::test::kFour;
using jux::test::kFree;
using jux::test::kOne;
using jux::test::kPeer;
using jux::test::kThree;
using jux::test::kTwo;
using jux::test::Phase;
using jux::test::Tick;
using jux::test::TickFixture;

using GroundSense = TickFixture;

struct Counts {
  uint8_t present;
  uint32_t presentTicks, absentTicks, previousPresent, previousAbsent;
};

Counts Of(const GroundSenseRecord &r) {
  return {r.ucPresent.load(), r.ulPresentTicks.load(), r.ulAbsentTicks.load(), r.ulPreviousPresentTicks.load(),
          r.ulPreviousAbsentTicks.load()};
}

void ExpectCounts(const GroundSenseRecord &r, const Counts &want, const std::string &what) {
  const Counts got = Of(r);
  EXPECT_EQ(got.present, want.present) << what;
  EXPECT_EQ(got.presentTicks, want.presentTicks) << what;
  EXPECT_EQ(got.absentTicks, want.absentTicks) << what;
  EXPECT_EQ(got.previousPresent, want.previousPresent) << what;
  EXPECT_EQ(got.previousAbsent, want.previousAbsent) << what;
}

TEST_F(GroundSense, RecordsCountPresenceAndAbsenceOfTheirOwnSource) {
  // Occupancy per tick of one source -> its record afterwards.
  struct Case {
    const char *name;
    std::vector<bool> ticks;
    Counts want;
  } cases[] = {
      {"free from the start", {false, false, false}, {0, 0, 3, 0, 0}},
      {"one-tick pulse", {true}, {1, 1, 0, 0, 0}},
      {"pulse then free", {true, false}, {0, 1, 1, 0, 0}},
      {"free, held, free", {false, false, true, true, true, false}, {0, 3, 1, 0, 2}},
      {"two presences", {true, true, false, true, false, false, false, true}, {1, 1, 3, 1, 1}},
  };
  struct Source {
    uint8_t bit;
    GroundSenseRecord *record;
  } sources[] = {{kOne, &GroundSenseOne},   {kTwo, &GroundSenseTwo},   {kThree, &GroundSenseThree},
                 {kFour, &GroundSenseFour}, {kDoor, &GroundSenseDoorGate}, {kPeer, &GroundSenseMeetVehicle}};
  for (const Source &s : sources) {
    for (const Case &c : cases) {
      GroundSense_InitializeRecords();
      for (bool on : c.ticks) Tick(on ? s.bit : uint8_t{kFree});
      const std::string what = std::string(c.name) + ", source bit " + std::to_string(s.bit);
      ExpectCounts(*s.record, c.want, what);
      // The other five sources saw no vehicle at all.
      for (const Source &o : sources) {
        if (o.record == s.record) continue;
        EXPECT_EQ(o.record->ucPresent.load(), 0) << what;
      }
    }
  }
}

TEST_F(GroundSense, CountsStopAtTheirLimitAndNoDoorLoopMeansFree) {
  GroundSenseOne.ulAbsentTicks = kGroundSenseMaxTicks - 1;
  Tick(kFree);
  Tick(kFree);
  EXPECT_EQ(GroundSenseOne.ulAbsentTicks.load(), kGroundSenseMaxTicks);
  Tick(kOne);
  GroundSenseOne.ulPresentTicks = kGroundSenseMaxTicks;
  Tick(kOne);
  EXPECT_EQ(GroundSenseOne.ulPresentTicks.load(), kGroundSenseMaxTicks);
  Tick(kFree);
  EXPECT_EQ(GroundSenseOne.ulPreviousAbsentTicks.load(), kGroundSenseMaxTicks);

  // Without a gate board the door loop stays free whatever was set before.
  Timer_SetDoorLoopSource(nullptr);
  Tick(kDoor);
  EXPECT_EQ(GroundSenseDoorGate.ucPresent.load(), 0);
}

TEST_F(GroundSense, LoopPresenceForTheDisplayBoard) {
  struct Case {
    uint8_t occupied;
    uint8_t one, two;
  } cases[] = {{kFree, 0, 0}, {kOne, 1, 0}, {kTwo, 0, 1}, {kBoth, 1, 1}, {kThree | kFour | kDoor | kPeer, 0, 0}};
  for (const Case &c : cases) {
    Tick(c.occupied);
    EXPECT_EQ(GroundSense_LoopPresent(1), c.one) << int{c.occupied};
    EXPECT_EQ(GroundSense_LoopPresent(2), c.two) << int{c.occupied};
    for (int other : {0, 3, 4, -1}) EXPECT_EQ(GroundSense_LoopPresent(other), 0) << other;
  }
}

TEST_F(GroundSense, LoopEdges) {
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 1;
  // A one-tick pulse is an arrival, and one tick later a departure.
  Run("pulse on loop one", {{kOne, 1, {1}}, {kFree, 3, {2, 0}}}, GroundSense_StateDetectOne);
  Run("vehicle held on loop one",
      {{kFree, 2, {0}}, {kOne, 5, {1, 0}}, {kFree, 2, {2, 0}}, {kOne, 1, {1}}}, GroundSense_StateDetectOne);
  // Loop two has its own record and edge state: loop one's vehicle is not
  // seen there.
  Run("loop two", {{kOne, 2, {0}}, {kBoth, 2, {1, 0}}, {kOne, 2, {2, 0}}}, GroundSense_StateDetectTwo);

  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 0;
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 0;
  Run("not configured", {{kBoth, 2, {255}}, {kFree, 1, {255}}}, GroundSense_StateDetectOne);
  Run("not configured", {{kBoth, 2, {255}}, {kFree, 1, {255}}}, GroundSense_StateDetectTwo);
}

TEST_F(GroundSense, DetectorNotAskedKeepsItsStateWhileTheRecordsCount) {
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
  // A whole visit while nobody asks: the next question still sees the
  // vehicle's arrival first (the record is free with its last presence).
  for (uint8_t o : {kOne, kOne, kFree}) Tick(o);
  EXPECT_EQ(GroundSense_StateDetectOne(), 0);  // free: no arrival to report
  Tick(kOne);
  EXPECT_EQ(GroundSense_StateDetectOne(), 1);
  for (uint8_t o : {kFree, kFree, kOne}) Tick(o);
  EXPECT_EQ(GroundSense_StateDetectOne(), 0);  // the departure in between was missed
}

TEST_F(GroundSense, NoPlateHold) {
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
  tDeviceParameterDynamicInfo.ParaBusiness_GeneratePlateBySenseTime = 5;
  // Held for 50 ticks: reported once, at the 50th; not again until free.
  Run("five seconds",
      {{kOne, 49, {0}}, {kOne, 30, {1, 0}}, {kFree, 3, {2, 0}}, {kOne, 49, {0}}, {kFree, 1, {0}}},
      GroundSense_DetectForGateGenerateNonePlat);
  tDeviceParameterDynamicInfo.ParaBusiness_GeneratePlateBySenseTime = 1;
  Run("one second, vehicle leaves early", {{kOne, 9, {0}}, {kFree, 2, {0}}, {kOne, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      GroundSense_DetectForGateGenerateNonePlat);
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 0;
  Run("not configured", {{kOne, 12, {255}}}, GroundSense_DetectForGateGenerateNonePlat);
}

TEST_F(GroundSense, PassageState) {
  struct Case {
    const char *name;
    uint8_t meeting, groundTwo, singleGate;
    uint8_t opposite;  // the source that stands for the opposite loop
  } cases[] = {
      {"input three", 3, 0, 0, kThree},
      {"input four", 4, 2, 1, kFour},
      {"peer lane", 0, 2, 1, kPeer},
      {"peer lane, second loop 1", 1, 1, 1, kPeer},
  };
  for (const Case &c : cases) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_VehicleMeeting = c.meeting;
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = c.groundTwo;
    tDeviceParameterStaticInfo.ParaSingleGate_Flag = c.singleGate;
    const uint8_t opp = c.opposite;
    Run(std::string(c.name) + ": ours first",
        {{kFree, 1, {0}}, {kOne, 3, {1}}, {static_cast<uint8_t>(kOne | opp), 2, {18}}, {opp, 1, {16}}, {kFree, 1, {0}}},
        GroundSense_MeetVehicleState);
    Run(std::string(c.name) + ": theirs first",
        {{opp, 3, {16}}, {static_cast<uint8_t>(kOne | opp), 2, {33}}, {kOne, 1, {1}}, {kFree, 1, {0}}},
        GroundSense_MeetVehicleState);
    // Arriving on the same tick counts as ours first.
    Run(std::string(c.name) + ": together", {{static_cast<uint8_t>(kOne | opp), 2, {18}}}, GroundSense_MeetVehicleState);
  }
  struct Unset {
    uint8_t meeting, groundTwo, singleGate;
  } unset[] = {{0, 0, 1}, {0, 2, 0}, {5, 0, 0}};
  for (const Unset &u : unset) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_VehicleMeeting = u.meeting;
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = u.groundTwo;
    tDeviceParameterStaticInfo.ParaSingleGate_Flag = u.singleGate;
    Run("no opposite loop", {{kOne | kThree | kFour | kPeer, 2, {255}}}, GroundSense_MeetVehicleState);
  }
}

struct DirectionCase {
  const char *name;
  std::vector<Phase> phases;
};

TEST_F(GroundSense, DirectionOverTwoLoops) {
  // Second loop = input two (value 1) or the door loop (value 3).
  for (uint8_t mode : {1, 3}) {
    const uint8_t second = mode == 1 ? kTwo : kDoor;
    const uint8_t both = kOne | second;
    const DirectionCase cases[] = {
        {"nothing", {{kFree, 3, {0}}}},
        {"crossing one to second", {{kOne, 3, {17}}, {both, 2, {17}}, {second, 2, {17}}, {kFree, 2, {1, 0}}}},
        {"onto one and back", {{kOne, 3, {17}}, {kFree, 2, {2, 0}}}},
        {"onto one, touching second, back",
         {{kOne, 2, {17}}, {both, 2, {17}}, {kOne, 2, {17}}, {kFree, 2, {2, 0}}}},
        {"crossing second to one", {{second, 2, {18}}, {both, 2, {18}}, {kOne, 2, {18}}, {kFree, 2, {3, 0}}}},
        {"onto second and back", {{second, 4, {18}}, {kFree, 2, {4, 0}}}},
        // Arriving together: loop one's count is not greater.
        {"both at once, both leave", {{both, 2, {18}}, {kFree, 2, {4, 0}}}},
        {"two vehicles in a row",
         {{kOne, 1, {17}}, {both, 1, {17}}, {second, 1, {17}}, {kFree, 1, {1}}, {second, 1, {18}}, {kFree, 1, {4}}}},
    };
    for (const DirectionCase &c : cases) {
      SetUp();
      tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = mode;
      Run(std::string(c.name) + ", value " + std::to_string(mode), c.phases, GroundSense_DetectForDirection);
    }
  }
  // Value 3 without a gate board: the door loop stays free, so a vehicle on
  // loop one only ends as one that went back.
  SetUp();
  Timer_SetDoorLoopSource(nullptr);
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 3;
  Run("value 3, no gate board", {{kOne, 2, {17}}, {kBoth | kDoor, 2, {17}}, {kFree, 1, {2}}},
      GroundSense_DetectForDirection);

  for (uint8_t mode : {0, 4, 255}) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = mode;
    Run("value " + std::to_string(mode), {{kBoth, 2, {255}}}, GroundSense_DetectForDirection);
    Run("value " + std::to_string(mode), {{kBoth, 2, {255}}}, GroundSense_DetectForDirection_Old);
  }
}

std::vector<int> g_told;
void RecordPeer(uint8_t state) { g_told.push_back(state); }

TEST_F(GroundSense, PassageMachineAndWhatThePeerIsTold) {
  struct Case {
    const char *name;
    std::vector<Phase> phases;
    std::vector<int> told;
  } cases[] = {
      {"passage", {{kTwo, 2, {16}}, {kBoth, 2, {32}}, {kOne, 2, {48}}, {kFree, 2, {1, 0}}}, {0, 1}},
      {"on one first, leaves over second", {{kOne, 2, {64}}, {kBoth, 2, {64}}, {kTwo, 2, {67, 16}}, {kFree, 1, {2}}},
       {1}},
      {"on second, back", {{kTwo, 3, {16}}, {kFree, 2, {2, 0}}}, {1}},
      {"both, back to second only, passes", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kTwo, 1, {17}}, {kBoth, 1, {32}},
                                              {kOne, 1, {48}}, {kFree, 1, {1}}},
       {0, 0, 1}},
      {"both, backs out the way it came", {{kTwo, 1, {16}}, {kBoth, 2, {32}}, {kFree, 1, {2}}}, {0, 1}},
      {"both leave on the same tick after one came first", {{kOne, 1, {64}}, {kBoth, 1, {64}}, {kFree, 1, {66}}},
       {1}},
      {"on one, leaves", {{kOne, 2, {64}}, {kFree, 1, {66}}}, {1}},
      {"arrive together", {{kBoth, 1, {32}}, {kOne, 1, {48}}, {kFree, 1, {1}}}, {0, 1}},
      {"follower while one is held", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kOne, 1, {48}}, {kBoth, 2, {128}},
                                      {kOne, 1, {49}}, {kFree, 1, {1}}},
       {0, 1}},
      {"both gone after a follower", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kOne, 1, {48}}, {kBoth, 1, {128}},
                                      {kFree, 1, {129}}},
       {0, 1}},
      {"first passed, follower on second", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kOne, 1, {48}}, {kBoth, 1, {128}},
                                            {kTwo, 1, {130}}, {kFree, 1, {2}}},
       {0, 1}},
      {"one passed straight to a follower", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kOne, 1, {48}}, {kTwo, 1, {130}}},
       {0}},
  };
  for (const Case &c : cases) {
    SetUp();
    g_told.clear();
    GroundSense_SetPeerNotify(RecordPeer);
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
    Run(c.name, c.phases, GroundSense_DetectForDirection);
    EXPECT_EQ(g_told, c.told) << c.name;
  }

  // Ticks the machine was not asked about: which loop was freed first
  // decides between passed (1, 65) and went back (2, 66).
  struct Unasked {
    const char *name;
    std::vector<uint8_t> asked, unasked;
    int want;
  } unasked[] = {
      {"covered both, loop one freed first", {kTwo, kBoth}, {kTwo, kFree}, 1},
      {"covered both, second loop freed first", {kTwo, kBoth}, {kOne, kFree}, 2},
      {"on loop one, freed first", {kOne}, {kTwo, kFree}, 65},
      {"on loop one, second loop freed first", {kOne, kBoth}, {kOne, kFree}, 66},
  };
  for (const Unasked &u : unasked) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
    for (uint8_t o : u.asked) {
      Tick(o);
      GroundSense_DetectForDirection();
    }
    for (uint8_t o : u.unasked) Tick(o);
    EXPECT_EQ(GroundSense_DetectForDirection(), u.want) << u.name;
    EXPECT_EQ(GroundSense_DirectionStatus, 0) << u.name;
  }
  SetUp();
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
  Run("a follower comes and backs out", {{kBoth, 1, {32}}, {kOne, 1, {48}}, {kBoth, 1, {128}}, {kTwo, 1, {130}},
                                           {kBoth, 1, {32}}, {kTwo, 1, {17}}, {kFree, 1, {2}}},
      GroundSense_DetectForDirection);
  // Without a peer link nothing is told, and the codes are the same.
  SetUp();
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
  Run("no peer", {{kTwo, 1, {16}}, {kBoth, 1, {32}}, {kOne, 1, {48}}, {kFree, 1, {1}}}, GroundSense_DetectForDirection);
}

TEST_F(GroundSense, OlderDirectionCodes) {
  const DirectionCase value2[] = {
      {"on one, leaves", {{kOne, 3, {18}}, {kFree, 1, {4}}}},
      {"crossing second to one", {{kTwo, 2, {17}}, {kBoth, 1, {17}}, {kOne, 1, {17}}, {kFree, 2, {1, 0}}}},
      {"on second, back", {{kTwo, 2, {17}}, {kFree, 1, {2}}}},
      {"crossing one to second", {{kOne, 2, {18}}, {kBoth, 1, {18}}, {kTwo, 1, {18}}, {kFree, 1, {3}}}},
      {"arrive together", {{kBoth, 1, {17}}, {kFree, 1, {2}}}},
  };
  for (const DirectionCase &c : value2) {
    SetUp();
    g_told.clear();
    GroundSense_SetPeerNotify(RecordPeer);
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
    Run(std::string("older, value 2: ") + c.name, c.phases, GroundSense_DetectForDirection_Old);
    EXPECT_TRUE(g_told.empty()) << c.name;  // the older form tells the peer nothing
  }
  // Values 1 and 3 run the two-loop machine, always on input two.
  for (uint8_t mode : {1, 3}) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = mode;
    Run("older, crossing one to input two", {{kOne, 1, {17}}, {kBoth, 1, {17}}, {kTwo, 1, {17}}, {kFree, 1, {1}}},
        GroundSense_DetectForDirection_Old);
    Run("older, the door loop is not looked at", {{kDoor, 2, {0}}}, GroundSense_DetectForDirection_Old);
  }
}

TEST_F(GroundSense, OkButton) {
  struct Case {
    uint8_t input, bit;
  } inputs[] = {{1, kOne}, {2, kTwo}, {3, kThree}, {4, kFour}};
  for (const Case &c : inputs) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_ButtonOK = c.input;
    // A one-sample bounce is no press; two samples are; the release needs
    // two free samples too.
    Run("button on input " + std::to_string(c.input),
        {{c.bit, 1, {0}}, {kFree, 2, {0}}, {c.bit, 4, {0, 1, 0}}, {kFree, 1, {0}}, {c.bit, 1, {0}}, {kFree, 3, {0, 2, 0}},
         {static_cast<uint8_t>((kOne | kTwo | kThree | kFour) & ~c.bit), 3, {0}}},
        OkButton_Detect);
  }
  for (uint8_t value : {0, 5, 49}) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_ButtonOK = value;
    Run("no button", {{kOne | kTwo | kThree | kFour, 3, {0}}, {kFree, 3, {0}}}, OkButton_Detect);
  }
}

TEST_F(GroundSense, OkButtonSharesTheEdgeOfItsInput) {
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
  tDeviceParameterDynamicInfo.ExistFlag_ButtonOK = 1;
  Tick(kOne);
  EXPECT_EQ(GroundSense_StateDetectOne(), 1);  // the loop detector took the edge
  Tick(kOne);
  EXPECT_EQ(OkButton_Detect(), 0);  // so the button sees no press
  Tick(kFree);
  Tick(kFree);
  EXPECT_EQ(OkButton_Detect(), 2);  // but it reports the release
  Tick(kFree);
  EXPECT_EQ(GroundSense_StateDetectOne(), 0);  // which the loop detector now misses
}

}  // namespace
}  // namespace lane_GroundSense_test
