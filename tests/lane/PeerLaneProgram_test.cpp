// Two real lane controllers as a pair, each with its own camera stand-in in
// a network namespace of its own (both programs open their camera at the
// fixed 127.0.0.1, so one namespace cannot hold both). The two namespaces
// are joined by a veth pair, 10.201.0.1 <-> 10.201.0.2, and each program
// names the other as its peer (ParaSingleGate_RemoteIpAddress), with the
// default ports.
//
// - The two ends of one single-lane passage: a vehicle in the passage at one
//   end holds the vehicle at the other end until the first has left; two
//   vehicles arriving at both ends at once are not both let in; an end that
//   restarts with its vehicle in the passage keeps the other end's held
//   until its vehicle is out; an end that starts while the other has a
//   vehicle in the passage learns of it.
// - The two faces of one shared gate: the plate read at the front is not
//   taken again at the rear.
#include <signal.h>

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
    ASSERT_NO_FATAL_FAILURE(Prepare(*front_, a_, "10.201.0.2", dynamic));
    ASSERT_NO_FATAL_FAILURE(Prepare(*rear_, b_, "10.201.0.1", dynamic));
    front_->StartProgram();
    rear_->StartProgram();
    ASSERT_TRUE(front_->WaitBoardReady(20000)) << front_->Log();
    ASSERT_TRUE(rear_->WaitBoardReady(20000)) << rear_->Log();
  }
  // One end's files and camera, its program not started yet.
  void Prepare(rig::LaneStation &lane, TempDir &dir, const char *peer, const std::string &dynamic) {
    const std::vector<std::string> plates = {kFirst, kSecond, kOther};
    ASSERT_TRUE(rig::SeedWhiteList(dir.path(), plates));
    lane.WriteDeviceId();
    lane.WriteStatic(std::string("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=") + peer + "\n");
    lane.WriteDynamic(dynamic);
    ASSERT_TRUE(lane.StartCamera(5000)) << "127.0.0.1 in a fresh namespace is free";
  }
  // The passage configuration: loop two with the passage machine (a vehicle
  // comes over loop two, covers both, stands on loop one and leaves), no
  // wait for loop one before a plate.
  static constexpr const char *kPassage = "ExistFlag_GroundSenseOne=0\nExistFlag_GroundSenseTwo=2\n";
  static constexpr const char *kPassageUp = "  MeetVehicle_InitializeParameter: Thread Start OK\n";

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
  ASSERT_NO_FATAL_FAILURE(StartBoth(kPassage));
  rig::LaneStation &a = *front_;
  rig::LaneStation &b = *rear_;
  ASSERT_TRUE(Logged(a, kPassageUp)) << a.Log();
  ASSERT_TRUE(Logged(b, kPassageUp)) << b.Log();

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

// Vehicles arrive at both ends at the same moment: one end lets its vehicle
// in, the other holds its own with the meeting prompt (they used to be let
// in head-on: an end told the other only once its vehicle covered both
// loops, seconds after its barrier opened). When the first vehicle has
// left, the held one is let in.
TEST_F(PeerLaneProgram, VehiclesArrivingAtBothEndsAtOnceAreLetInOneAfterTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(kPassage));
  rig::LaneStation &a = *front_;
  rig::LaneStation &b = *rear_;
  ASSERT_TRUE(Logged(a, kPassageUp)) << a.Log();
  ASSERT_TRUE(Logged(b, kPassageUp)) << b.Log();
  ASSERT_TRUE(a.Io(1, 0));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  std::thread atA([&] { EXPECT_TRUE(a.PushPlate(kFirst, kBlue)); });
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  atA.join();

  ASSERT_TRUE(Eventually([&] { return Openings(a) + Openings(b) >= 1; }, 10000)) << a.Log() << b.Log();
  // Longer than the wait of a claim: a second opening would be out by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_EQ(Openings(a) + Openings(b), 1u) << "both ends let a vehicle in\n" << a.Log() << b.Log();
  rig::LaneStation &in = Openings(a) == 1 ? a : b;
  rig::LaneStation &held = Openings(a) == 1 ? b : a;
  EXPECT_TRUE(Eventually([&] { return CountOf(held.BoardTexts(), "会车，请等待") >= 1; }, 10000)) << held.BoardTexts();

  // The first vehicle drives through and leaves the passage.
  ASSERT_NO_FATAL_FAILURE(Loops(in, true, true));
  EXPECT_EQ(Openings(held), 0u);
  ASSERT_NO_FATAL_FAILURE(Loops(in, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(in, false, false));
  ASSERT_TRUE(Eventually([&] { return Openings(held) == 1; }, 10000)) << held.Log();
  ASSERT_TRUE(Eventually([&] { return in.Passes().size() == 1; }, 10000)) << in.Log();
}

// A vehicle is in the passage from A when A stops; B holds its own vehicle.
// A comes back with its vehicle still on both loops and tells B so: B keeps
// holding (A used to tell "free" a second after its start, and B let its
// vehicle in head-on). Once A's vehicle has left A's loops, A tells B the
// passage is free and B lets its vehicle in (a restarted end used never to
// tell its state, and B held its vehicle for ever).
TEST_F(PeerLaneProgram, AVehicleHeldForTheOtherEndIsLetInOnceTheRestartedEndsVehicleIsOut) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(kPassage));
  rig::LaneStation &a = *front_;
  rig::LaneStation &b = *rear_;
  ASSERT_TRUE(Logged(a, kPassageUp)) << a.Log();
  ASSERT_TRUE(Logged(b, kPassageUp)) << b.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 1; }, 10000)) << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, true));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(b.BoardTexts(), "会车，请等待") >= 1; }, 10000)) << b.BoardTexts();

  // A stops while its vehicle is in the passage, and starts again with the
  // vehicle still on its loops.
  ASSERT_GE(a.program()->Stop(SIGKILL, 5000), 0);
  EXPECT_EQ(Openings(b), 0u);
  a.StartProgram();
  ASSERT_TRUE(Logged(a, kPassageUp, 2)) << a.Log();
  EXPECT_TRUE(Logged(a, "  MeetVehicle_InitializeParameter: Peer told ucState=0\n")) << a.Log();
  // Longer than A's repeat period: a "free" from A would have reached B.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Openings(b), 0u) << "let in head-on\n" << a.Log() << b.Log();

  // A's vehicle drives on and leaves A's loops.
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, false));
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << "still held\n" << a.Log() << b.Log();
}

// B's vehicle is in the passage when A starts (again): what B told before
// went to nobody. B repeats its state every few seconds, so A learns of the
// vehicle and holds its own (it used to take the passage for free).
TEST_F(PeerLaneProgram, AnEndThatStartsLearnsOfAVehicleAlreadyInThePassage) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(kPassage));
  rig::LaneStation &a = *front_;
  rig::LaneStation &b = *rear_;
  ASSERT_TRUE(Logged(a, kPassageUp)) << a.Log();
  ASSERT_TRUE(Logged(b, kPassageUp)) << b.Log();
  ASSERT_GE(a.program()->Stop(SIGKILL, 5000), 0);
  // A is down: B's claim is not answered, and its vehicle waits for A.
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(b.BoardTexts(), "会车，请等待") >= 1; }, 10000)) << b.BoardTexts();
  EXPECT_EQ(Openings(b), 0u) << "let in without an answer";

  // A starts and answers B's claim (told again every half second): B's
  // vehicle goes in; A's, arriving then, is held.
  a.StartProgram();
  ASSERT_TRUE(a.WaitBoardReady(20000)) << a.Log();
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << b.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, true));
  ASSERT_TRUE(Logged(a, "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n")) << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(a.BoardTexts(), "会车，请等待") >= 1; }, 10000)) << a.BoardTexts();
  EXPECT_EQ(Openings(a), 0u);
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
  // opens, nothing is stored, nothing is shown. (The line above is logged
  // once the rear's table holds the plate.)
  ASSERT_TRUE(rear.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Logged(rear, "单道闸 识别到尾部车牌号码")) << rear.Log();
  EXPECT_EQ(Openings(rear), 0u);
  EXPECT_TRUE(rear.Passes().empty());
  EXPECT_EQ(CountOf(rear.BoardTexts(), "月租车"), 0u) << rear.BoardTexts();

  // Another vehicle at the rear is taken as usual, and the front hears of it.
  ASSERT_TRUE(rear.PushPlate(kOther, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(rear) == 1; }, 10000)) << rear.Log();
  EXPECT_TRUE(Logged(front, "  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=粤B33333\n")) << front.Log();
  ASSERT_TRUE(Eventually([&] { return front.Passes().size() == 1 && rear.Passes().size() == 1; }, 10000));
  EXPECT_EQ(rear.Passes()[0].plate, kOther);
  EXPECT_EQ(Openings(rear), 1u) << "the rear plate never opened";
}

}  // namespace
}  // namespace lane_PeerLaneProgram_test
