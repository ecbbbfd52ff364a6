// A lane decision opens while the camera does not take the barrier command:
// the command goes again once a second until the camera takes it, and the
// pass is stored only then; held past its bound the opening is dropped. A
// command that went out and was not answered may have opened the barrier:
// the pass is stored, and the command repeated a bounded number of times.
// Beside the plain case (the barrier opens at once, the pass is stored on
// the next step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxSettings.h"
#include "JuxWhiteList.h"
#include "JuxPassRecord.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_FailedOpening_test {

inline namespace local {

using lanetest::LaneHarness;

// "京B12345" in GBK.
const std::string kPlate = "\xBE\xA9"
                           "B12345";

// An entrance that decides at once (no loops) with the plate on its white
// list (type 1, valid for a month).
void ListedEntrance(LaneHarness &lane) {
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
  ASSERT_EQ(WhiteList_Initialize(), 0);
  const int today = static_cast<int>((lane.Clock() - 946684800u) / 86400u);
  PlateListItem item{};
  memcpy(item.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
  item.tWhiteList.usStartDay = static_cast<uint16_t>(today - 1);
  item.tWhiteList.usEndDay = static_cast<uint16_t>(today + 30);
  item.tWhiteList.ucLongType = 1;
  item.tWhiteList.ucVehicleType = 1;
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
}

TEST(FailedOpening, ThePassIsStoredOnceTheBarrierCommandWentOut) {
  for (const bool cameraAway : {false, true}) {
    SCOPED_TRACE(cameraAway ? "camera away" : "camera there");
    LaneHarness lane;
    ListedEntrance(lane);
    lane.OpenGateFails(cameraAway);
    lane.PushPlate(kPlate);
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x62);
    lane.Step();
    if (!cameraAway) {
      EXPECT_EQ(lane.Openings(), 1);
      EXPECT_EQ(lane.StoredPasses().size(), 1u);
      EXPECT_EQ(lane.Status(), 0x20);
      continue;
    }
    // Away: nothing opened, nothing stored, the lane holds the vehicle.
    for (int i = 0; i < 5; ++i) lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    EXPECT_TRUE(lane.StoredPasses().empty());
    EXPECT_EQ(lane.Status(), 0x62);
    EXPECT_NE(lane.Log().find("open gate failed"), std::string::npos);
    // Back within the same second: the next try waits for the next second.
    lane.OpenGateFails(false);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    lane.Seconds(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(lanetest::PlateOf(stored[0].ucVehiclePlateNumber), kPlate);
    EXPECT_EQ(lane.Status(), 0x20);
  }
}

// A barrier command that went out with no answer counts as the opening:
// the pass is stored, and the command is repeated at most twice within 3 s
// of that send, only while no other plate has been read and the barrier has
// not been closed. Beside: the command taken at once (no repeat), and one
// answered at its first repeat.
TEST(FailedOpening, AnUnansweredBarrierCommandIsStoredAsOpenedAndRepeatedBoundedly) {
  constexpr uint8_t kNoAnswer = BUSINESS_GATE_UNANSWERED;
  // "Another plate" is read in the first second after the opening; the
  // barrier is closed (a back-out at a lane with two loops) likewise.
  enum class Then { kNothing, kAnotherPlate, kSamePlate, kBackOut };
  struct Case {
    const char *name;
    std::vector<uint8_t> answers;
    Then then;
    int commands;  // barrier commands the camera received in the 6 s
  } cases[] = {
      {"taken at once", {0}, Then::kNothing, 1},
      {"never answered", {kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer}, Then::kNothing, 3},
      {"answered at the first repeat", {kNoAnswer, 0, kNoAnswer}, Then::kNothing, 2},
      {"the same plate read again", {kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer}, Then::kSamePlate, 3},
      {"another plate read", {kNoAnswer, kNoAnswer, kNoAnswer}, Then::kAnotherPlate, 1},
      {"the barrier closed", {kNoAnswer, kNoAnswer, kNoAnswer}, Then::kBackOut, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    ListedEntrance(lane);
    lane.Dynamic().ParaBusiness_TempVehicleInMode = 0;  // another plate is refused, nothing opens for it
    if (c.then == Then::kBackOut) lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
    lane.OpenGateAnswers(c.answers);
    lane.PushPlate(kPlate);
    lane.Step();
    // Unanswered without a second loop: the pass is stored in the same pass.
    const bool storedAtOnce = c.answers[0] == kNoAnswer && c.then != Then::kBackOut;
    EXPECT_EQ(lane.Status(), storedAtOnce ? 0x20 : 0x62);
    lane.Step();
    if (c.then != Then::kBackOut) {
      // No second loop: the vehicle counts as through, answered or not.
      EXPECT_EQ(lane.Status(), 0x20);
      ASSERT_EQ(lane.StoredPasses().size(), 1u);
      EXPECT_EQ(lanetest::PlateOf(lane.StoredPasses()[0].ucVehiclePlateNumber), kPlate);
    }
    if (c.then == Then::kAnotherPlate) lane.PushPlate("\xD4\xC1" "C77777");  // not listed: refused
    if (c.then == Then::kSamePlate) lane.PushPlate(kPlate);
    if (c.then == Then::kBackOut) {
      lane.Direction(2);
      lane.Step();
      EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), 1);
      EXPECT_TRUE(lane.StoredPasses().empty()) << "backed out: nothing stored";
    }
    for (int second = 0; second < 6; ++second) {
      lane.Seconds(1);
      lane.Step();
    }
    EXPECT_EQ(lane.Openings(), c.commands);
  }
}

// A barrier command that goes unanswered holds the lane for its wait (the
// clock moves a second on). What reaches the lane meanwhile decides the
// repeat, though the lane has not taken it up yet: another vehicle's plate
// in the queue, or the camera's report that the vehicle left input two or
// (with loop one only) loop one, and nothing is sent again. Beside: nothing
// arrived, the same vehicle read again, or the vehicle only moved from
// loop one onto the second loop: the repeats go out as before. Without a
// second loop the pass is stored as soon as the command counts as made,
// before any repeat; with one, when the loops report the passage.
TEST(FailedOpening, WhatArrivedDuringTheUnansweredWaitDecidesTheRepeat) {
  constexpr uint8_t kNoAnswer = BUSINESS_GATE_UNANSWERED;
  const std::string kOther = "\xD4\xC1" "C77777";  // not listed: refused
  // "增加通行记录" in GBK: the store's log line.
  const std::string kStoredLine = "\xD4\xF6\xBC\xD3\xCD\xA8\xD0\xD0\xBC\xC7\xC2\xBC";
  const std::string kAnotherPlate = "another plate read, unanswered open gate not sent again";
  const std::string kLeft = "vehicle left the loops, unanswered open gate not sent again";
  enum class Loops { kNone, kOne, kBoth };
  struct Case {
    const char *name;
    Loops loops;
    // What reaches the lane while it waits for the camera's answer.
    void (*during)(LaneHarness &lane, const std::string &other);
    int commands;     // barrier commands the camera received
    size_t stored;    // pass records once the vehicle has left the loops
    std::string why;  // the line that ended the repeats ("" none)
  } cases[] = {
      {"nothing arrived", Loops::kNone, [](LaneHarness &, const std::string &) {}, 3, 1, ""},
      {"the same vehicle read again", Loops::kNone,
       [](LaneHarness &lane, const std::string &) { lane.PushPlate(kPlate); }, 3, 1, ""},
      {"another vehicle's plate queued", Loops::kNone,
       [](LaneHarness &lane, const std::string &other) { lane.PushPlate(other); }, 1, 1, kAnotherPlate},
      {"left loop one, the only loop", Loops::kOne, [](LaneHarness &lane, const std::string &) { lane.Io(1, 1); },
       1, 1, kLeft},
      {"drove over both loops", Loops::kBoth,
       [](LaneHarness &lane, const std::string &) {
         lane.Io(0, 0);
         lane.Ticks(3);
         lane.Io(1, 0);
         lane.Ticks(3);
         lane.Io(1, 1);
       },
       1, 1, kLeft},
      {"backed off input two", Loops::kBoth,
       [](LaneHarness &lane, const std::string &) {
         lane.Io(0, 0);
         lane.Ticks(3);
         lane.Io(0, 1);
       },
       1, 0, kLeft},
      {"moved onto the second loop", Loops::kBoth,
       [](LaneHarness &lane, const std::string &) {
         lane.Io(0, 0);
         lane.Ticks(3);
         lane.Io(1, 0);
       },
       3, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    ListedEntrance(lane);
    lane.Dynamic().ParaBusiness_TempVehicleInMode = 0;  // the other plate is refused, nothing opens for it
    lane.Dynamic().ExistFlag_GroundSenseOne = c.loops == Loops::kNone ? 0 : 1;
    lane.Dynamic().ExistFlag_GroundSenseTwo = c.loops == Loops::kBoth ? 1 : 0;
    if (c.loops != Loops::kNone) {
      lane.Io(0, 1);  // the vehicle on loop one
      lane.Ticks(3);
      lane.Step();
    }
    lane.OpenGateAnswers(std::vector<uint8_t>(5, kNoAnswer));
    lane.UnansweredWaits([&] { c.during(lane, kOther); });
    lane.PushPlate(kPlate);
    lane.Step();
    ASSERT_NE(lane.Log().find("taken as opened"), std::string::npos);
    for (int second = 0; second < 6; ++second) {
      lane.Seconds(1);
      lane.Step();
    }
    EXPECT_EQ(lane.Openings(), c.commands);
    // Whatever is left of the vehicle leaves the loops.
    lane.Io(1, 1);
    lane.Ticks(3);
    lane.Step();
    lane.Step();
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), c.stored);
    if (!stored.empty()) {
      EXPECT_EQ(lanetest::PlateOf(stored[0].ucVehiclePlateNumber), kPlate);
    }
    const std::string log = lane.Log();
    for (const std::string &line : {kAnotherPlate, kLeft}) {
      EXPECT_EQ(log.find(line) != std::string::npos, line == c.why) << line << "\n" << log;
    }
    if (c.loops != Loops::kBoth && c.commands > 1) {
      // Stored as soon as the command counted as made, before the repeat.
      const size_t made = log.find("taken as opened");
      const size_t store = log.find(kStoredLine);
      const size_t repeat = log.find("open gate sent again (1 of 2)");
      ASSERT_NE(store, std::string::npos);
      ASSERT_NE(repeat, std::string::npos);
      EXPECT_LT(made, store);
      EXPECT_LT(store, repeat);
    }
  }
}

// An opening whose barrier command does not reach the camera is held for
// at most the bound: past it, nothing opens when the camera is back, nothing
// is stored, and the vehicle, read again, is decided again. Beside: the
// camera back within the bound opens and stores as before.
TEST(FailedOpening, AHeldOpeningOlderThanTheBoundIsDroppedAndTheVehicleDecidedAgain) {
  constexpr uint32_t kBound = jux::settings::kHeldOpeningMaxSeconds;
  // The camera is back at the end of these seconds; the held opening is
  // tried once a second, the last time at the bound.
  for (const uint32_t away : {kBound - 1, kBound + 1}) {
    SCOPED_TRACE(testing::Message() << "camera away " << away << " s");
    LaneHarness lane;
    ListedEntrance(lane);
    lane.OpenGateFails(true);
    lane.PushPlate(kPlate);
    lane.Step();
    ASSERT_EQ(lane.Status(), 0x62);
    for (uint32_t second = 1; second <= away; ++second) {
      lane.Seconds(1);
      // The camera reads the waiting vehicle again (a repeat, dropped).
      if (second == kBound - 2) lane.PushPlate(kPlate);
      lane.Step();
    }
    lane.OpenGateFails(false);
    lane.Step();
    for (int second = 0; second < 3; ++second) {
      lane.Seconds(1);
      lane.Step();
    }
    if (away <= kBound) {
      EXPECT_EQ(lane.Openings(), 1);
      EXPECT_EQ(lane.StoredPasses().size(), 1u);
      continue;
    }
    EXPECT_EQ(lane.Openings(), 0) << "nobody is let in a minute late";
    EXPECT_TRUE(lane.StoredPasses().empty());
    EXPECT_EQ(lane.Status(), 0x20);
    EXPECT_NE(lane.Log().find("dropped, no pass stored"), std::string::npos) << lane.Log();
    EXPECT_EQ(lane.Log().find("SettleDroppedPaidOpening"), std::string::npos) << "it had not paid";
    // Read again within 10 s of its last read: decided again and let in.
    lane.PushPlate(kPlate);
    lane.Step();
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    ASSERT_EQ(lane.StoredPasses().size(), 1u);
    EXPECT_EQ(lanetest::PlateOf(lane.StoredPasses()[0].ucVehiclePlateNumber), kPlate);
  }
}

// A pass the table cannot take (a full card) is kept and stored once there
// is room, then reported with request 0x38: the vehicle was let in. Beside:
// with room it is stored at once.
TEST(FailedOpening, APassTheCardCannotTakeIsStoredOnceThereIsRoom) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "table full" : "room");
    LaneHarness lane;
    ListedEntrance(lane);
    lane.CloudLink(48);
    sqlite3 *db = PassRecord_DatabaseConnect.get();
    if (full) {
      // No page may be added any more: every insert meets SQLITE_FULL.
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
      bool filled = false;
      for (uint32_t i = 0; i < 400 && !filled; ++i) {
        PassRecordEntry f{};
        memcpy(f.ucVehiclePlateNumber, "FILL", 4);
        f.ulDateTime = 1000 + i;
        filled = PassRecord_AddRecord(&f) != 0;
      }
      ASSERT_TRUE(filled) << "the table never filled up";
    }
    lane.PushPlate(kPlate);
    lane.Step();
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(PassRecord_KeptCount(), full ? 1u : 0u);
    if (full) {
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 100000; DELETE FROM Table_PassRecord;", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
      ASSERT_EQ(PassRecord_GetCount(), 0);
      lane.Seconds(1);
      Business_StoreKeptPassRecords();
      EXPECT_EQ(PassRecord_KeptCount(), 0u);
    }
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(lanetest::PlateOf(stored[0].ucVehiclePlateNumber), kPlate);
    EXPECT_EQ(std::count(lane.Posts().begin(), lane.Posts().end(), 0x38), full ? 2 : 1);
  }
}

}  // namespace
}  // namespace lane_FailedOpening_test
