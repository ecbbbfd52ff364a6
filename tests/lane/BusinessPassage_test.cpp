// exec-charset: GBK — plate literals and expected log lines are GBK bytes
//
// After the decision: when the pass record of an opening is stored (at once
// without a second loop, on the passage with one, never after a back-out),
// the holds and back-ups of the single-lane passage with the real loop
// records, and the park-full states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessPassage.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessPassage_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// An entrance admitting every temporary vehicle at once.
void Admitting(LaneHarness &lane) {
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  d.ParaBusiness_TempVehicleInMode = 2;
  pDeviceParameterRunningInfo->Parameter_TodayWeekNo = 6;
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
  ASSERT_EQ(PreAuthorization_Initialize(), 0);
  ASSERT_EQ(PreAuthorization_GetCount(), 0);
}

TEST(LaneOpening, WithoutSecondLoopTheRecordIsStoredOneStepAfterTheOpening) {
  LaneHarness lane;
  Admitting(lane);
  lane.CloudLink(48);
  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x64);
  EXPECT_EQ(lane.Openings(), 1);
  EXPECT_TRUE(lane.StoredPasses().empty()) << "not in the step that opened";
  EXPECT_TRUE(lane.Posts().empty());

  lane.Step();
  const std::vector<PassRecordEntry> stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(stored[0].ucRecordType, 5);
  EXPECT_EQ(lane.Posts(), std::vector<uint8_t>{0x38});
  EXPECT_EQ(lane.Status(), 0x20);
  EXPECT_NE(lane.Log().find("增加通行记录 16"), std::string::npos);
}

// Every open state without a second loop: stored with its log place, idle
// on its own side; the store of an open state adds no virtual record.
TEST(LaneOpening, EveryOpenStateStoresWithItsPlace) {
  struct Case {
    uint8_t status;
    const char *place;
    uint8_t idle;
  };
  const Case cases[] = {
      {0x60, "16", 0x20}, {0x61, "16", 0x20}, {0x62, "16", 0x20}, {0x63, "16", 0x20}, {0x64, "16", 0x20},
      {0x65, "16", 0x20}, {0x68, "16", 0x20}, {0x66, "14", 0x20}, {0x67, "14", 0x20}, {0xD0, "24", 0x90},
      {0xD2, "24", 0x90}, {0xD6, "24", 0x90}, {0xD9, "24", 0x90}, {0xD7, "22", 0x90}, {0xD8, "22", 0x90},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    LaneHarness lane;
    Admitting(lane);
    lane.Dynamic().VirtualDeviceFlag = 1;
    lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
    memcpy(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "粤B12345", 7);
    Business_FillPassRecord(5);
    lane.Lane().ucStatus = c.status;
    EXPECT_EQ(lane.Pass(), 0);
    EXPECT_EQ(lane.StoredPasses().size(), 1u);
    EXPECT_EQ(lane.Status(), c.idle);
    EXPECT_NE(lane.Log().find(std::string("增加通行记录 ") + c.place + "，"), std::string::npos);
  }
}

// With a second loop the loops report the passage: a crossing stores the
// record prepared at the decision, a back-out closes the barrier and stores
// nothing, and in the openings the server asked for it also calls the
// request off (0x34).
TEST(LaneOpening, WithSecondLoopACrossingStoresAndABackOutClosesTheBarrier) {
  struct Case {
    const char *name;
    uint8_t status;
    uint8_t code;
    size_t stored;
    bool closed;
    std::vector<uint8_t> posts;
  };
  const Case cases[] = {
      {"crossing", 0x64, 1, 1, false, {0x38}},
      {"back-out", 0x64, 2, 0, true, {}},
      {"back-out after a server opening", 0x66, 2, 0, true, {0x34}},
      {"back-out, exit", 0xD1, 2, 0, true, {}},
      {"back-out after a server opening, exit", 0xD7, 2, 0, true, {0x34}},
      {"vehicle still on the loops", 0x64, 0x20, 0, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    Admitting(lane);
    lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
    lane.CloudLink(48);
    lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
    memcpy(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "粤B12345", 7);
    Business_FillPassRecord(5);
    lane.Lane().ucStatus = c.status;
    lane.Direction(c.code);
    lane.Step();
    EXPECT_EQ(lane.StoredPasses().size(), c.stored);
    EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), c.closed ? 1 : 0);
    EXPECT_EQ(lane.Posts(), c.posts);
    if (c.code == 0x20) {
      EXPECT_EQ(lane.Status(), c.status) << "keeps waiting for the passage";
    } else {
      EXPECT_EQ(lane.Status(), c.status < 0x80 ? 0x20 : 0x90);
    }
    if (c.stored == 1) {
      EXPECT_EQ(lane.StoredPasses()[0].ucReliabilityFlag, 2);
    }
  }
}

TEST(LaneOpening, VirtualOpenStoresBothRecords) {
  for (const bool secondLoop : {false, true}) {
    SCOPED_TRACE(secondLoop);
    LaneHarness lane;
    Admitting(lane);
    lane.Dynamic().VirtualDeviceFlag = 1;
    lane.Dynamic().ExistFlag_GroundSenseTwo = secondLoop ? 1 : 0;
    lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
    memcpy(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "粤B12345", 7);
    Business_FillPassRecord(5);
    fillVirtualPassRecord(0);
    lane.Lane().ucStatus = 0xF4;
    lane.Direction(secondLoop ? 2 : 0);
    lane.Step();
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    if (secondLoop) {
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), 1);
    } else {
      ASSERT_EQ(stored.size(), 2u);
      EXPECT_EQ(stored[0].ucReserved + stored[1].ucReserved, 1) << "one pass record, one virtual record";
      EXPECT_NE(lane.Log().find("增加通行记录 X24"), std::string::npos);
    }
    EXPECT_EQ(lane.Status(), 0x20);
  }
}

// ---- the single-lane passage, on the real loop records ----------------------

// An entrance with loop one and the far end of the passage on input three.
void PassageLane(LaneHarness &lane) {
  Admitting(lane);
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane.Dynamic().ExistFlag_VehicleMeeting = 3;
}

TEST(LanePassage, HoldWhileThePassageIsTakenAndOpenWhenItFrees) {
  LaneHarness lane;
  PassageLane(lane);
  lane.Io(0, 1, 1);  // ours arrives first
  lane.Ticks(10);
  lane.Io(0, 1, 0);  // then the oncoming vehicle at the far end
  lane.Ticks(5);
  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x58);
  EXPECT_EQ(lane.Openings(), 0);
  EXPECT_TRUE(lane.Mentions(U8(u8"会车，请等待")));

  lane.ClearOutputs();
  lane.Ticks(20);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x58) << "still held";
  EXPECT_EQ(lane.Openings(), 0);

  lane.Io(0, 1, 1);  // the far end is free
  lane.Ticks(10);
  lane.Step();
  EXPECT_EQ(lane.Openings(), 1);
  EXPECT_EQ(lane.Status(), 0x66) << "after a hold the opening is always 0x66";
  EXPECT_TRUE(lane.Mentions(U8(u8"临时车"))) << "the message prepared at the decision";
  lane.Step();
  const std::vector<PassRecordEntry> stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ucRecordType, 5) << "the record prepared at the decision";
  EXPECT_EQ(lane.Status(), 0x20);
}

TEST(LanePassage, BackUpForAnOncomingVehicleThenIdleOrDecideAgain) {
  for (const bool oursLeaves : {true, false}) {
    SCOPED_TRACE(oursLeaves ? "ours backs away" : "the oncoming vehicle leaves");
    LaneHarness lane;
    PassageLane(lane);
    lane.Io(1, 1, 0);  // the oncoming vehicle first
    lane.Ticks(10);
    lane.Io(0, 1, 0);
    lane.Ticks(5);
    lane.PushPlate("粤B12345");
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x5A);
    EXPECT_TRUE(lane.Mentions(U8(u8"会车，请倒车")));
    EXPECT_EQ(lane.Openings(), 0);

    lane.Ticks(10);
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x5A) << "both still there";

    lane.Io(oursLeaves ? 1 : 0, 1, oursLeaves ? 0 : 1);
    lane.Ticks(10);
    lane.Step();
    if (oursLeaves) {
      EXPECT_EQ(lane.Status(), 0x20);
      EXPECT_EQ(lane.Openings(), 0);
    } else {
      EXPECT_EQ(lane.Status(), 0x64) << "decided again in the same step";
      EXPECT_EQ(lane.Openings(), 1);
    }
  }
}

// The exit's passage states move by the same codes but never decide in the
// same pass.
TEST(LanePassage, ExitTwinsMoveWithoutActingAtOnce) {
  struct Case {
    uint8_t status;
    uint8_t passage;
    uint8_t next;
  };
  const Case cases[] = {
      {0xEA, 0, 0x90}, {0xEA, 16, 0x90}, {0xEA, 18, 0xEA}, {0xEA, 33, 0xEA}, {0xEA, 1, 0xA0}, {0xEB, 255, 0xA1},
      {0x5B, 16, 0x20}, {0x5B, 33, 0x5B},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status) * 1000 + c.passage);
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RoadWayType = c.status < 0x80 ? 1 : 2;
    lane.Passage(c.passage);
    lane.Lane().ucStatus = c.status;
    EXPECT_EQ(lane.Pass(), 0);
    EXPECT_EQ(lane.Status(), c.next);
  }
}

TEST(LanePassage, HeldOpeningsOpenIntoTheirOtherState) {
  struct Case {
    uint8_t hold;
    uint8_t open;
  };
  for (const Case &c : {Case{0x58, 0x66}, Case{0x59, 0x67}, Case{0xE8, 0xD7}, Case{0xE9, 0xD8}, Case{0xF3, 0xF4}}) {
    SCOPED_TRACE(static_cast<int>(c.hold));
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RoadWayType = c.hold >= 0x80 && c.hold < 0xF0 ? 2 : 1;
    lane.Lane().ucStatus = c.hold;
    for (uint8_t taken : {16, 18, 33}) {
      lane.Passage(taken);
      lane.Pass();
      EXPECT_EQ(lane.Status(), c.hold);
    }
    EXPECT_EQ(lane.Openings(), 0);
    lane.Passage(255);  // no passage configured
    lane.Pass();
    EXPECT_EQ(lane.Status(), c.open);
    EXPECT_EQ(lane.Openings(), 1);
  }
}

// ---- park full ------------------------------------------------------------------

TEST(LaneParkFull, ASpaceComingFreeDecidesAgainAndALeavingVehicleEndsTheWait) {
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "drives away" : "a space comes free");
    LaneHarness lane;
    Admitting(lane);
    lane.Dynamic().ExistFlag_GroundSenseOne = 1;
    lane.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
    pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
    lane.LoopOne(true);
    lane.PushPlate("粤B12345");
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x42);
    EXPECT_TRUE(lane.Mentions(U8(u8"车位已满")));
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x42) << "waits while full";

    if (leaves) {
      lane.LoopOne(false);
    } else {
      pDeviceParameterRunningInfo->TempVehicleFreeCount = 5;  // the server's count
    }
    lane.Step();
    EXPECT_EQ(lane.Status(), leaves ? 0x20 : 0x64);
    EXPECT_EQ(lane.Openings(), leaves ? 0 : 1);
  }
}

TEST(LaneParkFull, WithoutLoopOneTheLaneStaysUntilTheNextPlate) {
  LaneHarness lane;
  Admitting(lane);
  int reports = 0;
  static int *counter = nullptr;
  counter = &reports;
  Business_SetAuthExceptionHandler([](uint8_t, uint8_t idle, uint8_t noPlate) {
    ++*counter;
    EXPECT_EQ(idle, 0x20);
    EXPECT_EQ(noPlate, 1);
  });
  lane.Dynamic().ParaBusiness_TempVehicleInMode = 2;
  lane.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
  lane.Lane().tVehicle = {};
  lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
  lane.Lane().ucStatus = 0x31;
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x43);
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 5;
  for (int i = 0; i < 3; ++i) lane.Step();
  EXPECT_EQ(lane.Status(), 0x43) << "without loop one nothing tells the lane";
  EXPECT_EQ(reports, 3) << "the exception report runs on every pass";
  Business_SetAuthExceptionHandler(nullptr);

  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x64) << "the next vehicle is decided";
}

}  // namespace
}  // namespace lane_BusinessPassage_test
