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
#include "JuxMeetVehicle.h"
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

// ---- the passage shared with a peer lane ------------------------------------------

// An entrance at one end of a passage whose far end is a peer lane: the
// passage machine on loop two (a vehicle comes over loop two, covers both,
// leaves over loop one), no wait for loop one before a plate. The peer's
// state arrives as the receiver stores it; what we tell the peer is
// recorded in order, with the barrier openings made before each.
struct PeerPassage {
  explicit PeerPassage(LaneHarness &lane, bool weGoFirst) : lane(lane) {
    Admitting(lane);
    lane.Dynamic().ExistFlag_GroundSenseTwo = 2;
    pDeviceParameterStaticInfo->ParaSingleGate_Flag = 1;
    pDeviceParameterRunningInfo->ucMeetVehicleState = 1;
    MeetVehicle_InitializeRecord();
    MeetVehicle_LoopsRead(false);  // the start-up's read found the loops free
    // 10.0.0.1 and 10.0.0.2, network order.
    const uint32_t low = 0x0100000Au, high = 0x0200000Au;
    MeetVehicle_SetAddressesForTest(weGoFirst ? low : high, weGoFirst ? high : low);
    current = this;
    MeetVehicle_SetTellObserver([](uint8_t state) {
      current->told.push_back(state);
      current->openingsBefore.push_back(current->lane.Openings());
    });
  }
  ~PeerPassage() {
    MeetVehicle_SetTellObserver(nullptr);
    MeetVehicle_SetAddressesForTest(0, 0);
    MeetVehicle_InitializeRecord();
    pDeviceParameterStaticInfo->ParaSingleGate_Flag = 0;
    current = nullptr;
  }
  // The peer's state as its receiver takes it (each datagram a second later
  // by the peer's clock), sampled by the next tick.
  void PeerSays(uint8_t state) {
    MeetVehicle_TakeState(MeetVehicleDatagram{0xAA, state, ++peerClock, 0x55});
    lane.Ticks(1);
  }
  // Loop levels here (loop one, loop two) for a few ticks, then a step.
  void Loops(bool one, bool two) {
    lane.Io(one ? 0 : 1, two ? 0 : 1);
    lane.Ticks(3);
    lane.Step();
  }

  LaneHarness &lane;
  std::vector<uint8_t> told;
  std::vector<int> openingsBefore;
  uint32_t peerClock = 1'700'000'000;
  static inline PeerPassage *current = nullptr;
};

// Deciding to open for a vehicle claims the passage: the peer hears
// "occupied" before the barrier command, not only once the vehicle covers
// both loops, and the barrier opens on the peer's answer. A vehicle that
// then backs out frees the passage again; one that drives through frees it
// when it has left.
TEST(LanePeerPassage, AnOpeningTellsThePeerBeforeTheBarrierAndABackOutFreesThePassage) {
  for (const bool backsOut : {true, false}) {
    SCOPED_TRACE(backsOut ? "backs out" : "drives through");
    LaneHarness lane;
    PeerPassage peer(lane, true);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    ASSERT_EQ(peer.told, std::vector<uint8_t>{0}) << "the claim, at the decision";
    EXPECT_EQ(lane.Openings(), 0) << "not before the far end answered";
    peer.PeerSays(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(peer.openingsBefore[0], 0) << "told before the barrier command";
    EXPECT_EQ(MeetVehicle_OurState(), 0);
    if (backsOut) {
      peer.Loops(false, false);
      EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), 1);
      EXPECT_TRUE(lane.StoredPasses().empty());
    } else {
      peer.Loops(true, true);
      peer.Loops(true, false);
      EXPECT_EQ(MeetVehicle_OurState(), 0) << "still in the passage";
      peer.Loops(false, false);
      EXPECT_EQ(lane.StoredPasses().size(), 1u);
    }
    EXPECT_EQ(lane.Status(), 0x20);
    EXPECT_EQ(MeetVehicle_OurState(), 1);
    EXPECT_FALSE(MeetVehicle_Claimed());
    // Each state once it is ours: the claim, the vehicle on both loops, then
    // "free" (the machine's "free" used to go out as the claim's "occupied"
    // first, in the same step as the release).
    EXPECT_EQ(peer.told, backsOut ? (std::vector<uint8_t>{0, 1}) : (std::vector<uint8_t>{0, 0, 1}));
  }
}

// A held vehicle ("会车，请等待") that backs out ends its hold as a back-out
// ends an opening: no barrier command, no pass record, the claim made for it
// released and the far end told. When the far end's vehicle has left,
// nothing opens (the barrier used to open for nobody, and a pass was stored
// for the vehicle that left when the next one came), and the next vehicle
// here goes as on a free passage. Each way the vehicle came to be held:
// behind the far end's vehicle (nothing claimed), its claim kept against a
// claim of the far end (the lower address), its claim withdrawn (the
// higher), its claim waiting for an answer long enough to be shown the hold.
TEST(LanePeerPassage, AHeldVehicleThatBacksOutGetsNoOpeningAndNoRecord) {
  enum How { kBehind, kKept, kWithdrawn, kUnanswered };
  const struct {
    const char *name;
    How how;
  } cases[] = {
      {"behind the far end's vehicle", kBehind},
      {"its claim kept against the far end's", kKept},
      {"its claim withdrawn", kWithdrawn},
      {"its claim unanswered", kUnanswered},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    PeerPassage peer(lane, c.how != kWithdrawn);
    if (c.how == kBehind) peer.PeerSays(0);  // the far end's vehicle is in
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    if (c.how == kKept || c.how == kWithdrawn) {
      peer.PeerSays(0);  // the far end's claim, crossing ours
      lane.Step();
    }
    if (c.how == kUnanswered) {
      lane.Ticks(kMeetVehicleClaimWindowTicks);
      lane.Step();
    }
    ASSERT_EQ(lane.Status(), 0x58);
    ASSERT_TRUE(lane.Mentions(U8(u8"会车，请等待")));
    const size_t toldBefore = peer.told.size();

    peer.Loops(false, false);  // it backs out
    EXPECT_EQ(lane.Status(), 0x20);
    EXPECT_FALSE(MeetVehicle_Claimed());
    EXPECT_EQ(MeetVehicle_OurState(), 1);
    // The far end hears "free", once (the loops' free and the claim's end
    // are told as one).
    EXPECT_EQ(std::vector<uint8_t>(peer.told.begin() + static_cast<long>(toldBefore), peer.told.end()),
              std::vector<uint8_t>{1});
    peer.PeerSays(1);  // the far end's vehicle has left
    lane.Ticks(20);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0) << "opened for nobody";
    EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), 0) << "a barrier command";
    EXPECT_TRUE(lane.StoredPasses().empty());
    EXPECT_EQ(lane.Status(), 0x20);

    // The next vehicle claims and goes on the far end's answers, into the
    // state its decision chose.
    const size_t toldNext = peer.told.size();
    peer.Loops(false, true);
    lane.PushPlate("粤B67890");
    lane.Step();
    EXPECT_EQ(std::vector<uint8_t>(peer.told.begin() + static_cast<long>(toldNext), peer.told.end()),
              std::vector<uint8_t>{0});
    peer.PeerSays(1);
    peer.PeerSays(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x64);
    EXPECT_TRUE(lane.StoredPasses().empty()) << "nothing stored for the vehicle that left";
    peer.Loops(true, true);
    peer.Loops(true, false);
    peer.Loops(false, false);
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B67890");
  }
}

// Both ends claim the passage in the same moment, each before the other's
// claim arrived. The end with the higher address withdraws its claim when
// the other's comes and holds its vehicle with the meeting prompt until the
// other's vehicle has left; it goes only on answers of two different
// seconds of the far end's clock (one "free" may be from before our claim
// arrived). The end with the lower address keeps its claim, holds its
// vehicle with the prompt while the far end's claim stands, and goes on the
// far end's "free".
TEST(LanePeerPassage, WhenBothEndsClaimAtOnceTheHigherAddressHoldsItsVehicle) {
  {
    SCOPED_TRACE("the far end claimed too");
    LaneHarness lane;
    PeerPassage peer(lane, false);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    EXPECT_EQ(lane.Status(), 0x58);
    EXPECT_FALSE(lane.Mentions(U8(u8"会车"))) << "nothing shown while the claim waits";
    EXPECT_EQ(peer.told, std::vector<uint8_t>{0});

    peer.PeerSays(0);  // the far end's claim
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    EXPECT_EQ(lane.Status(), 0x58);
    EXPECT_TRUE(lane.Mentions(U8(u8"会车，请等待")));
    EXPECT_EQ(peer.told, (std::vector<uint8_t>{0, 1})) << "our claim withdrawn";
    lane.Ticks(30);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0) << "held while the far end's vehicle is in the passage";

    peer.PeerSays(1);  // it has left
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0) << "claimed again: waits for the answer";
    EXPECT_EQ(peer.told, (std::vector<uint8_t>{0, 1, 0}));
    peer.PeerSays(1);  // the answer
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0) << "one answer may be a \"free\" from before our claim arrived";
    peer.PeerSays(1);  // the answer to the claim told again, a second later
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x66);
  }
  {
    SCOPED_TRACE("the far end answers");
    LaneHarness lane;
    PeerPassage peer(lane, false);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    peer.PeerSays(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    peer.PeerSays(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_FALSE(lane.Mentions(U8(u8"会车")));
    EXPECT_TRUE(lane.Mentions(U8(u8"临时车"))) << "the message prepared at the decision";
    EXPECT_EQ(peer.told, std::vector<uint8_t>{0});
  }
  {
    SCOPED_TRACE("the lower address, the far end claimed too");
    LaneHarness lane;
    PeerPassage peer(lane, true);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    peer.PeerSays(0);  // the far end's claim, crossing ours
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    EXPECT_EQ(lane.Status(), 0x58);
    EXPECT_TRUE(lane.Mentions(U8(u8"会车，请等待")));
    EXPECT_EQ(peer.told, std::vector<uint8_t>{0}) << "our claim stands";
    EXPECT_TRUE(MeetVehicle_Claimed());
    peer.PeerSays(1);  // it yields
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x66);
  }
  {
    SCOPED_TRACE("the lower address, the far end answers");
    LaneHarness lane;
    PeerPassage peer(lane, true);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    peer.PeerSays(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x64);
    EXPECT_FALSE(lane.Mentions(U8(u8"会车")));
  }
}

// Silence is not consent: a claim the far end does not answer holds the
// vehicle, without a word for two seconds and then with the meeting prompt,
// for the bound counted from the claim (it used to go after a second, and
// then at once when the far end had been silent before the claim).
TEST(LanePeerPassage, AClaimTheFarEndDoesNotAnswerWaitsForTheSilenceBound) {
  for (const int c : {0, 1, 2, 3}) {
    const bool goesFirst = c < 2;
    const bool silentBefore = (c & 1) != 0;
    SCOPED_TRACE(goesFirst ? "the lower address" : "the higher address");
    // Silent for the bound before the vehicle came (a link lost one way):
    // the claim still waits the bound (it used to go at once).
    SCOPED_TRACE(silentBefore ? "silent before" : "heard just before");
    LaneHarness lane;
    PeerPassage peer(lane, goesFirst);
    peer.PeerSays(1);  // heard once, before the vehicle
    if (silentBefore) lane.Ticks(static_cast<int>(kMeetVehicleFarEndSilenceTicks) + 50);
    peer.Loops(false, true);
    lane.PushPlate("粤B12345");
    lane.Step();
    lane.Ticks(kMeetVehicleClaimWindowTicks - 1);
    lane.Step();
    EXPECT_FALSE(lane.Mentions(U8(u8"会车")));
    lane.Ticks(1);
    lane.Step();
    EXPECT_TRUE(lane.Mentions(U8(u8"会车，请等待")));
    lane.Ticks(static_cast<int>(kMeetVehicleFarEndSilenceTicks - kMeetVehicleClaimWindowTicks) - 10);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0) << "silent for less than the bound";
    lane.Ticks(20);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x66);
  }
}

// What the lane did before claims: a vehicle of the peer already in the
// passage holds ours with the meeting prompt until it has left; the claim
// made then goes on the peer's answer.
TEST(LanePeerPassage, APeerVehicleInThePassageHoldsOursUntilItHasLeft) {
  LaneHarness lane;
  PeerPassage peer(lane, true);
  peer.PeerSays(0);
  peer.Loops(false, true);
  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x58);
  EXPECT_TRUE(lane.Mentions(U8(u8"会车，请等待")));
  EXPECT_TRUE(peer.told.empty()) << "a held vehicle claims nothing";
  lane.Ticks(20);
  lane.Step();
  EXPECT_EQ(lane.Openings(), 0);
  peer.PeerSays(1);
  lane.Step();
  EXPECT_EQ(peer.told, std::vector<uint8_t>{0});
  peer.PeerSays(1);
  lane.Step();
  EXPECT_EQ(lane.Openings(), 1);
  EXPECT_EQ(lane.Status(), 0x66);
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
