// Two real lane controllers as a pair, each with its own camera stand-in in
// a network namespace of its own (both programs open their camera at the
// fixed 127.0.0.1, so one namespace cannot hold both). The two namespaces
// are joined by a veth pair, 10.201.0.1 <-> 10.201.0.2, and each program
// names the other as its peer (ParaSingleGate_RemoteIpAddress), with the
// default ports.
//
// - The two ends of one single-lane passage: a vehicle in the passage at one
//   end holds the vehicle at the other end until the first has left.
// - The two faces of one shared gate: the plate read at the front is not
//   taken again at the rear.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PeerLaneProgram_test {

inline namespace local {

using jux::test::CountOf;
using jux::test::TempDir;
using rig::Eventually;

const std::string kBlue = "\xC0\xB6\xC9\xAB";                      // 蓝色
const std::string kFirst = "\xD4\xC1\x42\x31\x31\x31\x31\x31";     // 粤B11111
const std::string kSecond = "\xD4\xC1\x42\x32\x32\x32\x32\x32";    // 粤B22222
const std::string kOther = "\xD4\xC1\x42\x33\x33\x33\x33\x33";     // 粤B33333

class PeerLaneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
    if (!rig::CanLinkNamespaces()) GTEST_SKIP() << "no ip program to make the veth pair";
    front_ = std::make_unique<rig::LaneStation>(jux::test::LaneIn(a_.path(), true));
    rear_ = std::make_unique<rig::LaneStation>(jux::test::LaneIn(b_.path(), true));
    ASSERT_TRUE(front_->ok()) << front_->error();
    ASSERT_TRUE(rear_->ok()) << rear_->error();
    std::string out;
    ASSERT_TRUE(rig::LinkNamespaces(front_->ns(), rear_->ns(), "peera", "10.201.0.1/24", "peerb", "10.201.0.2/24",
                                    tools_.path(), &out))
        << out;
  }

  // Both programs with the peer flag, each naming the other, white-listed
  // plates (decided without a server), and the given dynamic lines.
  void StartBoth(const std::string &dynamic) {
    const std::vector<std::string> plates = {kFirst, kSecond, kOther};
    ASSERT_TRUE(rig::SeedWhiteList(a_.path(), plates));
    ASSERT_TRUE(rig::SeedWhiteList(b_.path(), plates));
    const struct {
      rig::LaneStation *lane;
      const char *peer;
    } ends[] = {{front_.get(), "10.201.0.2"}, {rear_.get(), "10.201.0.1"}};
    for (const auto &e : ends) {
      e.lane->WriteDeviceId();
      e.lane->WriteStatic(std::string("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=") + e.peer + "\n");
      e.lane->WriteDynamic(dynamic);
      ASSERT_TRUE(e.lane->StartCamera(5000)) << "127.0.0.1 in a fresh namespace is free";
      e.lane->StartProgram();
    }
    ASSERT_TRUE(front_->WaitBoardReady(20000)) << front_->Log();
    ASSERT_TRUE(rear_->WaitBoardReady(20000)) << rear_->Log();
  }

  static bool Logged(rig::LaneStation &lane, const std::string &utf8, size_t times = 1) {
    return Eventually([&] { return CountOf(lane.Log(), utf8) >= times; }, 10000);
  }
  static size_t Openings(rig::LaneStation &lane) {
    const std::vector<std::string> barrier = lane.Barrier();
    return static_cast<size_t>(std::count(barrier.begin(), barrier.end(), "open"));
  }
  // Loop levels at one end (loop one, loop two; true = a vehicle on it),
  // with time for the event to arrive and a few ticks to sample it (a step
  // the direction detector never saw would change what it reports).
  static void Loops(rig::LaneStation &lane, bool one, bool two) {
    ASSERT_TRUE(lane.Io(one ? 0 : 1, two ? 0 : 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }

  TempDir a_, b_, tools_;
  std::unique_ptr<rig::LaneStation> front_, rear_;
};

TEST_F(PeerLaneProgram, AVehicleInThePassageHoldsTheOneAtTheOtherEndUntilItHasLeft) {
  // Loop two with the passage machine: a vehicle comes over loop two, covers
  // both, stands on loop one and leaves; no wait for loop one before a plate.
  ASSERT_NO_FATAL_FAILURE(StartBoth("ExistFlag_GroundSenseOne=0\nExistFlag_GroundSenseTwo=2\n"));
  rig::LaneStation &a = *front_;
  rig::LaneStation &b = *rear_;
  ASSERT_TRUE(Logged(a, "  MeetVehicle_InitializeParameter: Thread Start OK\n")) << a.Log();
  ASSERT_TRUE(Logged(b, "  MeetVehicle_InitializeParameter: Thread Start OK\n")) << b.Log();

  // End A: the first vehicle is let in and drives into the passage.
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 1; }, 10000)) << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, true));
  ASSERT_TRUE(Logged(b, "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n")) << a.Log() << b.Log();

  // End B: the second vehicle arrives and is held with the meeting prompt.
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(b.BoardTexts(), "会车，请等待") >= 1; }, 10000)) << b.BoardTexts();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Openings(b), 0u) << "held while the passage is taken";

  // The first vehicle leaves the passage at A: its pass is stored there, and
  // B opens for the second.
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, false));
  ASSERT_TRUE(Logged(b, "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=1\n")) << a.Log() << b.Log();
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << b.Log();
  ASSERT_TRUE(Eventually([&] { return a.Passes().size() == 1; }, 10000)) << a.Log();
  EXPECT_EQ(a.Passes()[0].plate, kFirst);

  // The second vehicle goes through; A hears of it both ways.
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, true));
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, false));
  ASSERT_TRUE(Eventually([&] { return b.Passes().size() == 1; }, 10000)) << b.Log();
  EXPECT_EQ(b.Passes()[0].plate, kSecond);
  EXPECT_TRUE(Logged(a, "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=1\n")) << a.Log();
}

TEST_F(PeerLaneProgram, ThePlateReadAtTheFrontIsNotTakenAgainAtTheRear) {
  ASSERT_NO_FATAL_FAILURE(StartBoth("ParaBusiness_TempVehicleInMode=0\n"));
  rig::LaneStation &front = *front_;
  rig::LaneStation &rear = *rear_;
  ASSERT_TRUE(Logged(rear, "  SingleDoor_InitializeParameter: Thread Start OK\n")) << rear.Log();

  // The front camera reads the vehicle: it opens, and tells the rear.
  ASSERT_TRUE(front.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(front) == 1; }, 10000)) << front.Log();
  ASSERT_TRUE(Logged(rear, "  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=粤B11111\n")) << rear.Log();

  // The rear camera reads the same vehicle's rear plate: dropped, nothing
  // opens, nothing is stored, nothing is shown.
  ASSERT_TRUE(rear.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Logged(rear, "单道闸 识别到尾部车牌号码")) << rear.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Openings(rear), 0u);
  EXPECT_TRUE(rear.Passes().empty());
  EXPECT_EQ(CountOf(rear.BoardTexts(), "月租车"), 0u) << rear.BoardTexts();

  // Another vehicle at the rear is taken as usual, and the front hears of it.
  ASSERT_TRUE(rear.PushPlate(kOther, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(rear) == 1; }, 10000)) << rear.Log();
  EXPECT_TRUE(Logged(front, "  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=粤B33333\n")) << front.Log();
  ASSERT_TRUE(Eventually([&] { return front.Passes().size() == 1 && rear.Passes().size() == 1; }, 10000));
  EXPECT_EQ(rear.Passes()[0].plate, kOther);
}

}  // namespace
}  // namespace lane_PeerLaneProgram_test
