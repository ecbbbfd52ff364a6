// exec-charset: GBK — plate literals and expected log lines are GBK bytes
//
// One lane pass: vehicle events from plates, loops and cards, the duplicate
// rule, passages, back-outs, forced passages, the vehicle without plate, and
// the closed, idle and loop-wait states.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "BfDateTime.h"
#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxBusiness.h"
#include "JuxLaneSeams.h"
#include "JuxSeams.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessEvent_test {

// Inline, so the helpers and tests below can be reached by their plain names from
// lane_BusinessEvent_test. The same inline namespace is reopened further down for the wiring tests
// and merges with this block.
inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

// Ordinary literals in this file are compiled to GBK bytes, but u8 literals are UTF-8 char8_t. The
// cast keeps those bytes unchanged, so the result can be compared with the board texts, which are
// handled as UTF-8.
std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// A new vehicle goes to its decision in the same pass. At an entrance with
// the default parameters (ParaBusiness_TempVehicleInMode 3) a temporary
// vehicle then waits for the server, one without plate as well.
constexpr uint8_t kDecidedWithPlate = BUSINESS_FLOW_STATUS_IN_CONFIRM;
// Used where an arrival or a failed capture makes a vehicle with an empty plate, as in the
// LaneNonePlate table.
constexpr uint8_t kDecidedWithoutPlate = BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE;

// Reads the plate number of the lane's current vehicle through PlateOf. A vehicle without plate
// gives the empty string, as the no-plate cases check.
std::string CurrentPlate(LaneHarness &lane) { return PlateOf(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber); }

// Puts the lane into an open state for a vehicle whose record was prepared
// at its decision.
// The passage codes are what a second loop reports: with one, an open state
// waits for them (without one it stores the pass at once).
void OpenFor(LaneHarness &lane, uint8_t status, const std::string &plate) {
  // Set before the first step so that the forced open state below waits for the test's passage
  // code instead of finishing the pass by itself.
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  // Step makes the plate the lane's current vehicle. The status it reaches is then overwritten, so
  // the decision reached here does not matter.
  lane.PushPlate(plate);
  lane.Step();
  lane.Lane().ucStatus = status;
  // Type 5 is what the open-vehicle tests find in the stored record, which marks it as the record
  // prepared here and not one built at the passage.
  Business_FillPassRecord(5);
  // Later checks on outputs then see only what follows the set-up steps.
  lane.ClearOutputs();
}

// ---- plates arriving -------------------------------------------------------------

TEST(LaneNewVehicle, WithoutLoopGoesStraightToItsDecisionOrTheEtcWait) {
  struct Case {
    uint8_t roadWay;
    bool etc;
    bool noPlate;
    uint8_t status;
  };
  // Road way 1 is the entrance and 2 the exit. With ETC installed, the vehicle goes to the ETC
  // wait (0x32/0x33 at the entrance, 0xA2/0xA3 at the exit) instead of the server wait.
  const Case cases[] = {
      // The decision runs in the same pass: by default a temporary vehicle
      // waits for the server (0x51 / 0xC1, without plate 0x52 / 0xC2).
      {1, false, false, 0x51}, {1, false, true, 0x52}, {1, true, false, 0x32}, {1, true, true, 0x33},
      {2, false, false, 0xC1}, {2, false, true, 0xC2}, {2, true, false, 0xA2}, {2, true, true, 0xA3},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RoadWayType = c.roadWay;
    // Restart comes after the road-way type changes, so the lane begins in that side's state.
    lane.Restart();
    lane.EtcInstalled(c.etc);
    // Lets this plate decide without waiting for a loop. The pass consumes the flag, as the check
    // further down shows.
    lane.Lane().ucSkipSenseFlag = 1;
    lane.PushPlate(c.noPlate ? "无牌车" : "粤B12345");
    EXPECT_EQ(lane.Pass(), c.etc ? 0 : 1) << "a server wait acts at once; the ETC wait waits for the requested read";
    EXPECT_EQ(lane.Status(), c.status);
    EXPECT_EQ(lane.EtcState(), c.etc ? 16 : 0);
    // In every case, with or without plate and ETC, the no-plate detection ends in state 1.
    EXPECT_EQ(lane.NonePlateDetectState(), 1);
    EXPECT_EQ(lane.Lane().ucSkipSenseFlag, 0);
    EXPECT_EQ(CurrentPlate(lane), c.noPlate ? "" : "粤B12345");
    EXPECT_NE(lane.Log().find("识别到车牌，有触发地感"), std::string::npos);
  }
}

TEST(LaneNewVehicle, CardReadWithThePlateBecomesThePlate) {
  LaneHarness lane;
  // A card read before the plate takes the vehicle's main plate slot, and the camera plate is kept
  // in the auxiliary number.
  lane.ReaderCard("1234567890");
  lane.PushPlate("粤B12345");
  lane.Pass();
  EXPECT_EQ(CurrentPlate(lane), "1234567890");
  EXPECT_EQ(PlateOf(lane.Lane().tVehicle.tPlate.ucVehiclePlateAuxNumber), "粤B12345");
  EXPECT_EQ(lane.Status(), kDecidedWithPlate);
}

TEST(LaneNewVehicle, PlateThePeerLaneSawAtTheSharedGateIsDropped) {
  LaneHarness lane;
  // A process-wide static parameter. The test puts it back to 0 at its end so that later tests in
  // the batch see it cleared.
  pDeviceParameterStaticInfo->ParaSingleGate_Flag = 1;
  lane.PeerSawPlate(true);
  lane.PushPlate("粤B12345");
  lane.Pass();
  // The status stays idle (0x20): the plate is discarded before any decision.
  EXPECT_EQ(lane.Status(), 0x20);
  EXPECT_NE(lane.Log().find("单道闸 识别到尾部车牌号码"), std::string::npos);
  lane.PeerSawPlate(false);
  // More than the 10 s duplicate window, so the same plate is not dropped as a repeat this time.
  lane.Seconds(11);
  lane.PushPlate("粤B12345");
  lane.Pass();
  EXPECT_EQ(lane.Status(), kDecidedWithPlate);
  pDeviceParameterStaticInfo->ParaSingleGate_Flag = 0;
}

// The camera repeats plates: the same plate within 10 s is dropped, except
// on an idle lane with loop one (a vehicle that backed off and came again).
TEST(LaneDuplicatePlate, SamePlateWithinTenSecondsIsDropped) {
  struct Case {
    const char *name;
    uint8_t loopOne;
    uint8_t statusBefore;
    int32_t secondsLater;
    const char *second;
    bool dropped;
  };
  // Traced: 5 s and 10 s are inside the window, so the boundary counts, and 11 s is not. A
  // different plate is kept. An idle lane keeps a repeat only when loop one exists, while the loop
  // wait (0x48) drops it even then. A clock moved back 60 s gives a negative gap that is not
  // treated as a repeat.
  const Case cases[] = {
      {"deciding, 5 s", 0, 0x30, 5, "粤B12345", true},
      {"deciding, 10 s", 0, 0x30, 10, "粤B12345", true},
      {"deciding, 11 s", 0, 0x30, 11, "粤B12345", false},
      {"other plate", 0, 0x30, 1, "粤B54321", false},
      {"idle without loop", 0, 0x20, 3, "粤B12345", true},
      {"idle with loop", 1, 0x20, 3, "粤B12345", false},
      {"waiting for loop", 1, 0x48, 3, "粤B12345", true},
      {"clock set back", 0, 0x30, -60, "粤B12345", false},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.Dynamic().ExistFlag_GroundSenseOne = c.loopOne;
    // A vehicle stands on loop one, so where a loop is declared the first plate is decided at once
    // instead of waiting.
    lane.LoopOne(true);
    lane.PushPlate("粤B12345");
    lane.Pass();
    // Forces the state the lane is in when the second plate comes, overriding the state the first
    // plate reached.
    lane.Lane().ucStatus = c.statusBefore;
    lane.SetClock(lane.Clock() + c.secondsLater);
    lane.PushPlate(c.second);
    lane.Pass();
    // Whether the plate was dropped is read from its log line.
    const bool dropped = lane.Log().find("10 秒钟内与上一个车牌相同") != std::string::npos;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_EQ(lane.Lane().ulLastPlateTime, lane.Clock()) << c.name << ": every plate moves the time on";
    if (!c.dropped) {
      EXPECT_EQ(lane.Status(), kDecidedWithPlate) << c.name;
    }
  }
}

// Documented behaviour: the time moves on with every dropped plate too, so a
// plate the camera keeps repeating within 10 s is never decided again.
TEST(LaneDuplicatePlate, PlateRepeatedEveryEightSecondsStaysDropped) {
  LaneHarness lane;
  lane.PushPlate("粤B12345");
  lane.Pass();
  // Each repeat comes 8 s after the previous plate, so each one falls inside the window even
  // though 64 s pass in all.
  for (int i = 0; i < 8; ++i) {
    lane.Seconds(8);
    lane.PushPlate("粤B12345");
    lane.Pass();
  }
  EXPECT_EQ(jux::test::CountOf(lane.Log(), "10 秒钟内与上一个车牌相同"), 8u);
  // A gap of 11 s after the last dropped plate lets the plate through, so the drop count stays at
  // eight.
  lane.Seconds(11);
  lane.PushPlate("粤B12345");
  lane.Pass();
  EXPECT_EQ(jux::test::CountOf(lane.Log(), "10 秒钟内与上一个车牌相同"), 8u) << "after a pause it counts again";
}

// ---- the wait for loop one -------------------------------------------------------

class LaneLoopWait : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    // The parameter is the road-way type. Loop one is declared, so each plate waits for the
    // vehicle.
    lane.Dynamic().ParaBusiness_RoadWayType = GetParam();
    lane.Dynamic().ExistFlag_GroundSenseOne = 1;
    // Restart makes both parameter changes take effect before the test body runs.
    lane.Restart();
  }
  bool Entrance() const { return GetParam() == 1; }
  LaneHarness lane;
};

TEST_P(LaneLoopWait, PlateWaitsForTheVehicleThenDecidesInTheSameStep) {
  lane.PushPlate("粤B12345");
  // Nothing acts yet: the plate is held while the countdown runs.
  EXPECT_EQ(lane.Pass(), 0);
  EXPECT_EQ(lane.Status(), Entrance() ? 0x48 : 0xB0);
  // Ten seconds, the same span after which the next test sees the wait run out.
  EXPECT_EQ(lane.Lane().usCountDown.load(), 10);
  EXPECT_NE(lane.Log().find("等待触发地感中"), std::string::npos);
  // Nine seconds stay inside the wait, so the pass still returns 0.
  lane.Seconds(9);
  EXPECT_EQ(lane.Pass(), 0);
  // Loop one and ETC both change before the next pass, so the awaited vehicle is decided at once
  // and lands in the ETC wait.
  lane.LoopOne(true);
  lane.EtcInstalled(true);
  EXPECT_EQ(lane.Pass(), 1) << "the decision acts at once";
  EXPECT_EQ(lane.Status(), Entrance() ? 0x32 : 0xA2);
  EXPECT_EQ(lane.EtcState(), 16);
  EXPECT_EQ(lane.NonePlateDetectState(), 1);
  EXPECT_NE(lane.Log().find("等待到了触发地感触发"), std::string::npos);
}

TEST_P(LaneLoopWait, WaitEndsIdleWhenTheVehicleNeverComesOrBacksOut) {
  struct Case {
    const char *plate;
    bool backsOut;
    const char *line;
  };
  const Case cases[] = {
      {"粤B12345", false, "等待到了触地感超时"},
      {"粤B12345", true, nullptr},
      {"无牌车", false, nullptr},
      {"无牌车", true, nullptr},
  };
  for (const Case &c : cases) {
    // The same lane serves every case. Restart, together with removing the log files, gives each
    // case a fresh state and an empty log.
    lane.Restart();
    jux::test::RemoveLogs(std::filesystem::current_path());
    lane.PushPlate(c.plate);
    lane.Pass();
    const bool plated = std::string(c.plate) == "粤B12345";
    // A plated vehicle waits in 0x48/0xB0, and one without plate waits in 0x49/0xB1.
    EXPECT_EQ(lane.Status(), Entrance() ? (plated ? 0x48 : 0x49) : (plated ? 0xB0 : 0xB1));
    if (c.backsOut) {
      // Code 2 reports the vehicle moving away, which ends the wait before its time.
      lane.Direction(2);
    } else {
      lane.Seconds(10);
    }
    EXPECT_EQ(lane.Pass(), 0);
    EXPECT_EQ(lane.Status(), Entrance() ? 0x20 : 0x90) << c.plate;
    // Only the plated vehicle whose wait ran out logs the timeout line. Backing out and the
    // no-plate wait end without it.
    EXPECT_EQ(lane.Log().find("等待到了触地感超时") != std::string::npos, c.line != nullptr) << c.plate;
    lane.Seconds(11);  // the next plate is no repeat
  }
}

// Parameter 1 runs the suite as an entrance and 2 as an exit. The lambda gives the two instances
// their names.
INSTANTIATE_TEST_SUITE_P(BothSides, LaneLoopWait, ::testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? "Entrance" : "Exit"; });

// ---- on the real loops and tick ------------------------------------------------------

// IO levels: 0 = a vehicle on the input; inputs one and two are loop one
// (before the barrier) and loop two (behind it).
TEST(LaneOnTheLoops, VehicleWaitedForThenDrivingThroughWithoutOpeningIsAForcedPassage) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  // Link state 48 counts as online. The server request is posted but never answered.
  lane.CloudLink(48);
  lane.PushPlate("粤B12345");
  lane.Step();
  // Loop one is declared and still empty, so the plate waits.
  EXPECT_EQ(lane.Status(), 0x48) << "plate before the vehicle reached loop one";
  struct Phase {
    uint8_t one, two;
    uint8_t status;
  };
  // The temporary vehicle waits for the server's decision, which does not
  // come: the lane stays in 0x51 until the vehicle has gone through.
  for (const Phase &p : {Phase{0, 1, 0x51}, Phase{0, 0, 0x51}, Phase{1, 0, 0x51}, Phase{1, 1, 0x20}}) {
    // Traced: the vehicle reaches loop one (0,1) and the server wait starts. Both loops (0,0) and
    // then loop two only (1,0) keep that wait. Both loops free (1,1) completes the passage and
    // returns to idle. Three ticks pass with each level before the step.
    lane.Io(p.one, p.two);
    lane.Ticks(3);
    lane.Step();
    EXPECT_EQ(lane.Status(), p.status) << int(p.one) << int(p.two);
  }
  // One record, type 2 with remote flag 3. These are the same marks the passage tests give a
  // forced passage with no remote open pending.
  const auto stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(stored[0].ucRecordType, 2);
  EXPECT_EQ(stored[0].ucRemoteOperateFlag, 3);
  EXPECT_EQ(stored[0].ucReliabilityFlag, 2) << "two loops";
  // The wait asked the online server (0x33), the forced passage is reported.
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x33, 0x38}));
}

TEST(LaneOnTheLoops, TheTickRunsThePlateWaitOut) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  // Shortens the plate's wait for the loop to 3 s.
  lane.Dynamic().ParaBusiness_PlateCacheBeforeSenseTime = 3;
  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x48);
  // A tick is 0.1 s here: 25 ticks keep the lane waiting, and 10 more reach 3.5 s and end the
  // wait.
  lane.Ticks(25);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x48) << "2.5 s of 3";
  lane.Ticks(10);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x20);
  EXPECT_NE(lane.Log().find("等待到了触地感超时"), std::string::npos);
}

// ---- passages --------------------------------------------------------------------

TEST(LanePassage, VehicleThatPassedDuringTheServerWaitIsAForcedPassage) {
  struct Case {
    bool remotePending;
    uint8_t remoteFlag;
    const char *aux;
  };
  // Without a pending remote open, the record keeps the camera's auxiliary plate and remote flag
  // 3. With one, it carries the remote control id and flag 1.
  for (const Case &c : {Case{false, 3, "CAMAUX"}, Case{true, 1, "REMOTE0001"}}) {
    LaneHarness lane;
    lane.CloudLink(48);
    lane.PushPlate("粤B12345", "CAMAUX");
    lane.Pass();
    // Forces the server wait directly, as if the server never answered.
    lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_CONFIRM;
    lane.Lane().tVehicle.ucRemoteOpenFlag = c.remotePending ? 1 : 0;
    memcpy(lane.Lane().tVehicle.ucRemoteControlId, "REMOTE0001", 10);
    // Code 1 reports a completed passage while the lane still waits for the server.
    lane.Direction(1);
    EXPECT_EQ(lane.Pass(), 0);
    const auto stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B12345");
    EXPECT_EQ(stored[0].ucRecordType, 2);
    EXPECT_EQ(stored[0].ucRemoteOperateFlag, c.remoteFlag);
    EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateAuxNumber), c.aux);
    EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x38}));
    EXPECT_EQ(lane.Status(), 0x20);
    // In both cases the stored passage clears the pending remote open.
    EXPECT_EQ(lane.Lane().tVehicle.ucRemoteOpenFlag, 0);
    // The forced-passage log line appears only when no remote open was pending.
    EXPECT_EQ(lane.Log().find("保存冲卡记录4,Status=81, SubStatus=0") != std::string::npos, !c.remotePending);
    EXPECT_NE(lane.Log().find("增加通行记录 6"), std::string::npos);
  }
}

TEST(LanePassage, PassageWhereNoVehicleIsKnownStoresNothingUnlessARemoteOpenIsPending) {
  struct Case {
    uint8_t status;
    bool remotePending;
    size_t stored;
    std::vector<uint8_t> posts;
  };
  // Traced: idle and state 0x31 store and post nothing. The no-plate server waits 0x52 and 0xC2
  // store nothing but post 0x34. A pending remote open stores one record and posts 0x38, even from
  // idle.
  const Case cases[] = {
      {0x20, false, 0, {}},     {0x31, false, 0, {}},   {0x52, false, 0, {0x34}},
      {0xC2, false, 0, {0x34}}, {0x52, true, 1, {0x38}}, {0x20, true, 1, {0x38}},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.CloudLink(48);
    // The clock sits one second before midnight, and the capture time below is set to the same
    // second. The generated plate checked below ends in that time of day.
    lane.SetClock(BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 31, 23, 59, 59));
    lane.Lane().ucStatus = c.status;
    lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
    lane.Lane().tVehicle.ucRemoteOpenFlag = c.remotePending ? 1 : 0;
    lane.Direction(1);
    lane.Pass();
    const auto stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), c.stored) << int(c.status);
    EXPECT_EQ(lane.Posts(), c.posts) << int(c.status);
    if (c.stored == 1) {
      EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "JXV235959");
      EXPECT_EQ(stored[0].ucRemoteOperateFlag, 1);
    } else {
      EXPECT_NE(lane.Log().find("无牌车不保存冲卡记录3,Status=" + std::to_string(c.status)), std::string::npos);
    }
    EXPECT_EQ(lane.Status(), 0x20) << "idle of this (entrance) lane";
  }
}

TEST(LanePassage, OpenVehicleStoredWithItsPreparedRecordAndTheVirtualOneInVirtualMode) {
  // Runs once without virtual mode and once with it.
  for (uint8_t virtualMode : {0, 1}) {
    LaneHarness lane;
    lane.Dynamic().VirtualDeviceFlag = virtualMode;
    OpenFor(lane, BUSINESS_FLOW_STATUS_IN_OPEN_TEMP, "粤B12345");
    // Code 0x81 finishes the open vehicle's passage and lets the pass go on.
    lane.Direction(0x81);
    EXPECT_EQ(lane.Pass(), 0);
    const auto stored = lane.StoredPasses();
    // Virtual mode adds a second record, marked by ucReserved 1.
    ASSERT_EQ(stored.size(), virtualMode ? 2u : 1u);
    EXPECT_EQ(stored[0].ucRecordType, 5) << "the record prepared at the decision";
    EXPECT_EQ(stored[0].ucRemoteOperateFlag, 0);
    if (virtualMode) {
      EXPECT_EQ(stored[1].ucReserved, 1);
    }
    EXPECT_EQ(lane.Status(), 0x20);
  }
}

// Code 1 ends the pass: a plate fetched in the same pass is lost with it
// (documented behaviour). Code 0x81 goes on and decides that plate at once.
TEST(LanePassage, PlateFetchedWithThePassageIsLostOnCodeOneAndDecidedOnCode81) {
  struct Case {
    uint8_t code;
    uint8_t result;
    uint8_t status;
    const char *current;
  };
  // With code 1 the pass returns 0, the lane goes idle and the current plate is still the open
  // vehicle's, so the second plate is gone. With code 0x81 the pass returns 1 and the new plate is
  // current and decided.
  for (const Case &c : {Case{1, 0, 0x20, "粤B12345"}, Case{0x81, 1, kDecidedWithPlate, "粤C99999"}}) {
    LaneHarness lane;
    OpenFor(lane, BUSINESS_FLOW_STATUS_IN_OPEN_TEMP, "粤B12345");
    lane.PushPlate("粤C99999");
    lane.Direction(c.code);
    EXPECT_EQ(lane.Pass(), c.result);
    // Both codes store the open vehicle's record.
    EXPECT_EQ(lane.StoredPasses().size(), 1u);
    EXPECT_EQ(lane.Status(), c.status);
    EXPECT_EQ(CurrentPlate(lane), c.current);
  }
}

TEST(LanePassage, FollowingVehicleIsHeldAndDecidedOnceTheFirstHasPassed) {
  LaneHarness lane;
  OpenFor(lane, BUSINESS_FLOW_STATUS_IN_OPEN_TEMP, "粤B12345");
  lane.PushPlate("粤C99999");
  // Code 0x80 with a new plate holds that plate as a second vehicle behind the open one.
  lane.Direction(0x80);
  lane.Pass();
  EXPECT_EQ(lane.Lane().ucSecondVehicleFlag, 1);
  EXPECT_EQ(CurrentPlate(lane), "粤B12345") << "the open vehicle stays current";
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_OPEN_TEMP);

  lane.Direction(0x81);  // no new camera result
  lane.Pass();
  // The first vehicle is stored, then the held plate is taken up and decided in the same pass.
  EXPECT_EQ(lane.StoredPasses().size(), 1u);
  EXPECT_EQ(lane.Lane().ucSecondVehicleFlag, 0);
  EXPECT_EQ(CurrentPlate(lane), "粤C99999");
  EXPECT_EQ(lane.Status(), kDecidedWithPlate);
}

TEST(LanePassage, DepartureCodesWithAndWithoutPlate) {
  struct Case {
    const char *name;
    uint8_t code;
    bool plate;
    size_t stored;
    const char *place;
    uint8_t status;
    uint8_t result;
  };
  // Traced: 0x82 stores the open vehicle, then decides a new plate (place 3) or returns to idle
  // without one (place 7). The codes 0x40 to 0x42 store nothing and go idle. 0x20 with a plate
  // stores nothing and moves to 0x64.
  const Case cases[] = {
      {"0x82 with plate", 0x82, true, 1, "增加通行记录 3", kDecidedWithPlate, 1},
      {"0x82 without plate", 0x82, false, 1, "增加通行记录 7", 0x20, 0},
      {"left loop, plate", 0x41, true, 0, nullptr, 0x20, 0},
      {"left loop, no plate", 0x40, false, 0, nullptr, 0x20, 0},
      {"on the loops, plate", 0x20, true, 0, nullptr, 0x64, 0},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    OpenFor(lane, BUSINESS_FLOW_STATUS_IN_OPEN_TEMP, "粤B12345");
    // The left-loop codes clear a held second vehicle and a pending remote open, so both are set
    // first in order to see them cleared.
    const bool leftLoop = c.code >= 0x40 && c.code <= 0x42;
    if (leftLoop) {
      lane.Lane().ucSecondVehicleFlag = 1;
      lane.Lane().tVehicle.ucRemoteOpenFlag = 1;
    }
    if (c.plate) lane.PushPlate("粤C99999");
    lane.Direction(c.code);
    EXPECT_EQ(lane.Pass(), c.result) << c.name;
    EXPECT_EQ(lane.StoredPasses().size(), c.stored) << c.name;
    if (c.place != nullptr) {
      EXPECT_NE(lane.Log().find(c.place), std::string::npos) << c.name;
    }
    EXPECT_EQ(lane.Status(), c.status) << c.name;
    if (leftLoop) {
      EXPECT_EQ(lane.Lane().ucSecondVehicleFlag, 0) << c.name;
      EXPECT_EQ(lane.Lane().tVehicle.ucRemoteOpenFlag, 0) << c.name;
    }
  }
}

TEST(LanePassage, NewPlateWhileOpenStoresTheOpenVehicleUnlessItIsTheSameOne) {
  LaneHarness lane;
  OpenFor(lane, BUSINESS_FLOW_STATUS_IN_OPEN_LONG, "粤B12345");
  // Eleven seconds take the repeat window out of play, so the same plate reaches the open state's
  // own check.
  lane.Seconds(11);
  lane.PushPlate("粤B12345");
  EXPECT_EQ(lane.Pass(), 1) << "the open vehicle read again";
  EXPECT_TRUE(lane.StoredPasses().empty());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_OPEN_LONG);

  // A different plate needs no pause, because only the same plate counts as a repeat.
  lane.PushPlate("粤C99999");
  EXPECT_EQ(lane.Pass(), 1) << "the new vehicle waits for the server";
  // The open vehicle is stored when a new one arrives, logged as place 9.
  ASSERT_EQ(lane.StoredPasses().size(), 1u);
  EXPECT_EQ(PlateOf(lane.StoredPasses()[0].ucVehiclePlateNumber), "粤B12345");
  EXPECT_NE(lane.Log().find("增加通行记录 9"), std::string::npos);
  EXPECT_EQ(CurrentPlate(lane), "粤C99999");
  EXPECT_EQ(lane.Status(), kDecidedWithPlate);
}

// ---- the vehicle without plate ------------------------------------------------------

TEST(LaneNonePlate, ArrivalWithoutRecognitionOrAFailedCaptureMakesANoPlateVehicle) {
  struct Case {
    const char *name;
    uint8_t cameraRs485;
    uint8_t generate;
    bool arrival, hold, snapFails;
    bool snapped;
    uint8_t status;
  };
  // Traced: with camera flag 0, an arrival on loop one makes a no-plate vehicle at once. With flag
  // 21 and plate generation on, a hold starts a capture, and the no-plate vehicle is made only
  // when that capture fails. With generation off, nothing is captured.
  const Case cases[] = {
      {"no recognition, arrival", 0, 0, true, false, false, false, kDecidedWithoutPlate},
      {"no recognition, no arrival", 0, 0, false, false, false, false, 0x20},
      {"capture sent", 21, 1, false, true, false, true, 0x20},
      {"capture failed", 21, 1, false, true, true, true, kDecidedWithoutPlate},
      {"generation off", 21, 0, false, true, false, false, 0x20},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.Dynamic().ExistFlag_CameraRS485 = c.cameraRs485;
    lane.Dynamic().ParaBusiness_GeneratePlateBySenseFlag = c.generate;
    lane.Dynamic().ExistFlag_GroundSenseOne = 1;
    lane.LoopOne(true);
    // Set in every case; it matters only where a capture is sent.
    lane.SnapFails(c.snapFails);
    if (c.arrival) lane.SenseOneEdge(1);
    if (c.hold) lane.NonePlateHold();
    lane.Pass();
    EXPECT_EQ(lane.Status(), c.status) << c.name;
    EXPECT_EQ(lane.Described() == std::vector<std::string>{"start-snap"}, c.snapped) << c.name;
    if (c.status == kDecidedWithoutPlate) {
      EXPECT_EQ(CurrentPlate(lane), "") << c.name;
      // The brace copy takes the field out into a temporary, so EXPECT_EQ, which binds its
      // arguments by reference, does not refer to the struct field itself.
      EXPECT_EQ(uint32_t{lane.Lane().tVehicle.tPlate.ulDateTime}, lane.Clock()) << c.name;
    }
  }
}

// ---- closed and idle --------------------------------------------------------------

TEST(LaneClosed, PlateAtAClosedEntranceIsTurnedAwayAndTheLaneReopensOnce) {
  LaneHarness lane;
  // Mode 0 closes the lane, and the first pass from idle turns it to the closed state 0x10.
  lane.Dynamic().ParaBusiness_RunningMode = 0;
  EXPECT_EQ(lane.Pass(), 0);
  EXPECT_EQ(lane.Status(), 0x10) << "idle notices the closed lane";
  EXPECT_EQ(lane.BoardTexts().front(), U8(u8"车道关闭"));
  lane.ClearOutputs();
  // The closed text is shown once, and a second pass stays silent.
  EXPECT_EQ(lane.Pass(), 0);
  EXPECT_TRUE(lane.Outputs().empty()) << "closed: silent until a plate comes";

  // A plate at the closed lane is dropped, but the closed text is shown again.
  lane.PushPlate("粤B12345");
  EXPECT_EQ(lane.Pass(), 0);
  EXPECT_EQ(lane.Status(), 0x10);
  EXPECT_EQ(lane.BoardTexts().front(), U8(u8"车道关闭"));
  EXPECT_EQ(CurrentPlate(lane), "") << "the plate was dropped";

  lane.ClearOutputs();
  // Mode 1 reopens the lane: the pass returns 1, the lane goes idle and the open text is shown
  // once. The next step returns 1 with no output.
  lane.Dynamic().ParaBusiness_RunningMode = 1;
  EXPECT_EQ(lane.Pass(), 1);
  EXPECT_EQ(lane.Status(), 0x20);
  EXPECT_EQ(lane.BoardTexts().front(), U8(u8"车道开启"));
  lane.ClearOutputs();
  EXPECT_EQ(lane.Step(), 1);
  EXPECT_TRUE(lane.Outputs().empty());
}

TEST(LaneIdle, IdleFollowsTheRoadWayType) {
  LaneHarness lane;
  // No Restart here: each pass moves the idle state to the side the current road-way type names,
  // 0x90 for the exit and 0x20 for the entrance.
  lane.Dynamic().ParaBusiness_RoadWayType = 2;
  lane.Pass();
  EXPECT_EQ(lane.Status(), 0x90);
  lane.Dynamic().ParaBusiness_RoadWayType = 1;
  lane.Pass();
  EXPECT_EQ(lane.Status(), 0x20);
}

}  // namespace

// Reopens the same inline namespace, whose names merge with the first block.
inline namespace local {

TEST(LaneWiring, TheProgramRunsThisLanePassAndItsIdleState) {
  // The seams are global, so resetting them before and after keeps this test's wiring out of the
  // other tests.
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  Lane_WireSubsystems();
  // The main loop runs the lane's pass directly: no entry to install.
  EXPECT_EQ(Lane_Seams.LaneStep, nullptr);
  EXPECT_EQ(Startup_Seams.SetLaneIdleState, &Business_SetIdleState);
  // Each pair is an entrance state and its exit counterpart, and both share one handler.
  for (uint8_t s : {0x10, 0x80}) EXPECT_EQ(Business_FindState(s)->handler, &Business_HandleClose);
  for (uint8_t s : {0x20, 0x90}) EXPECT_EQ(Business_FindState(s)->handler, &Business_HandleIdle);
  for (uint8_t s : {0x48, 0xB0}) EXPECT_EQ(Business_FindState(s)->handler, &Business_HandleWaitSense);
  for (uint8_t s : {0x49, 0xB1}) EXPECT_EQ(Business_FindState(s)->handler, &Business_HandleWaitSenseNone);
  for (uint8_t s : {0x32, 0x33, 0xA2, 0xA3}) EXPECT_EQ(Business_FindState(s)->handler, &Business_HandleEtcWait);
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
}

}  // namespace

inline namespace local {

TEST(LaneWiring, OkButtonPressAsksTheOnlineServer) {
  LaneHarness lane;
  // The seams are wired here and reset at the test's end.
  Lane_WireSubsystems();
  // The OK button is declared on input three, which is the third level passed to Io.
  lane.Dynamic().ExistFlag_ButtonOK = 3;
  for (bool online : {false, true}) {
    // Link state 32 is offline and 48 online. The button is pressed and released once in each.
    lane.FrontLink(online ? 48 : 32);
    lane.Io(1, 1, 0, 1);  // pressed
    lane.Ticks(3);
    // The poll runs once with the button down and once after it is released, with three ticks at
    // each level.
    jux::lane::PollOkButton();
    lane.Io(1, 1, 1, 1);  // released
    lane.Ticks(3);
    jux::lane::PollOkButton();
  }
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x36})) << "one press with the link online";
  // The front server's request word holds the same code as the one post.
  EXPECT_EQ(tDeviceCommFrontServer.usRequestWord, 0x36);
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
}

}  // namespace
}  // namespace lane_BusinessEvent_test
