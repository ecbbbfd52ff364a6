// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller's barrier command against a camera stand-in that
// does not answer it, refuses it, or is away longer than an opening may be
// held: a silent command port gets a bounded number of barrier commands and
// the vehicle's pass is stored; a refused command opens once the camera
// takes it; an opening held past its bound, or held for a vehicle that
// backed off the loop, never opens later.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "JuxSettings.h"
#include "JuxWhiteList.h"
#include "ProgramFixture.h"
#include "dez_ezeder.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_OpeningProgram_test {

inline namespace local {

using jux::test::CountOf;
using rig::Eventually;

const std::string kFirst = "\xD4\xC1\x42\x31\x32\x33\x34\x35";   // 粤B12345
const std::string kSecond = "\xD4\xC1\x42\x35\x34\x33\x32\x31";  // 粤B54321
const std::string kOther = "\xD4\xC1\x43\x37\x37\x37\x37\x37";  // 粤C77777, not listed
const std::string kBlue = "\xC0\xB6\xC9\xAB";                    // 蓝色

class OpeningProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    // Both plates are long-term vehicles of the white list; unknown plates
    // are refused.
    ASSERT_EQ(WhiteList_Initialize(), 0);
    std::vector<PlateListItem> items;
    for (const std::string &p : {kFirst, kSecond}) {
      PlateListItem item{};
      memcpy(item.ucVehiclePlateNumber, p.data(), p.size());
      item.tWhiteList.usEndDay = 30000;
      item.tWhiteList.ucLongType = 1;
      items.push_back(item);
    }
    ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(items.data()),
                                static_cast<unsigned short>(items.size() * sizeof(PlateListItem))),
              0);
  }
  void Start(const std::string &dynamic = "") {
    lane.WriteDynamic("ParaBusiness_TempVehicleInMode=0\n" + dynamic);
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  }
  camsim::CommandService &Commands() { return lane.camera().commands(); }
  std::string Log() { return lane.Log(); }
  size_t Stores() { return CountOf(Log(), "增加通行记录"); }

  // With the server stand-ins: the pass records go up after each heartbeat.
  void StartWithServers(const std::string &dynamic = "") {
    ASSERT_NO_FATAL_FAILURE(StartServers());
    ASSERT_NO_FATAL_FAILURE(Start("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n" + dynamic));
  }
  // Acknowledged pass records by plate, over both servers.
  std::map<std::string, int> Acknowledged() {
    std::map<std::string, int> count;
    for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()})
      for (const auto &r : s->acknowledged_pass_records()) ++count[r.plate];
    return count;
  }
  // Barrier commands that reached the camera after `since`.
  size_t OpeningsAfter(std::chrono::steady_clock::time_point since) {
    size_t n = 0;
    for (const camsim::CommandRequest &r : Commands().requests())
      if (r.header.u32Type == kCmdOpenGate && r.at > since) ++n;
    return n;
  }
};

// The camera takes the barrier command and never answers: the barrier may
// be open, so the vehicle's pass is stored, and the command goes at most
// three times in all. The next vehicle, answered again, is let in and
// stored as well: the first one's record is not dropped.
TEST_F(OpeningProgram, ASilentCommandPortGetsABoundedNumberOfBarrierCommands) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Log().find("open gate sent again (2 of 2)") != std::string::npos; }, 15000))
      << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Openings(), 3u);
  ASSERT_TRUE(Eventually([&] { return Stores() == 1; }, 5000)) << Log();

  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kRight);
  ASSERT_TRUE(lane.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 4 && Stores() == 2; }, 10000)) << Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kFirst + " 1 0", kSecond + " 1 0"}));
}

// The camera takes the barrier command of a listed car and never answers;
// while the lane waits for the answer, an unlisted car's plate reaches it.
// The command is not sent again after that plate (nobody decided to let
// that car in), and the listed car's pass reaches the server once.
TEST_F(OpeningProgram, NoBarrierCommandAfterAnotherVehiclesPlateReachedTheLane) {
  ASSERT_NO_FATAL_FAILURE(StartWithServers());
  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << Log();
  ASSERT_TRUE(lane.PushPlate(kOther, kBlue));
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(Logged("another plate read, unanswered open gate not sent again")) << Log();
  ASSERT_TRUE(Eventually([&] { return Acknowledged().count(kFirst) == 1; }, 20000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(OpeningsAfter(arrived), 0u) << Log();
  EXPECT_EQ(Acknowledged(), (std::map<std::string, int>{{kFirst, 1}}));
}

// At a lane with both loops, the camera never answers the barrier command;
// while the lane waits, the car drives over both loops and leaves input
// two. No command goes after that, and the pass, stored when the loops
// report the passage, reaches the server once.
TEST_F(OpeningProgram, NoBarrierCommandAfterTheCarLeftInputTwo) {
  ASSERT_NO_FATAL_FAILURE(StartWithServers("ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n"));
  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  ASSERT_TRUE(lane.Io(0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << Log();
  // Two samples of the tick for each level.
  ASSERT_TRUE(lane.Io(0, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(lane.Io(1, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(lane.Io(1, 1));
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(Logged("vehicle left the loops, unanswered open gate not sent again")) << Log();
  ASSERT_TRUE(Eventually([&] { return Acknowledged().count(kFirst) == 1; }, 20000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(OpeningsAfter(left), 0u) << Log();
  EXPECT_EQ(Acknowledged(), (std::map<std::string, int>{{kFirst, 1}}));
}

// The camera never answers; the lane is killed the moment the first repeat
// of the barrier command reaches the camera: the pass was stored before
// that repeat, and reaches the server once after the restart. With the
// camera answering again, the next listed car gets one barrier command and
// one record.
TEST_F(OpeningProgram, APassCountedAsMadeIsStoredBeforeAnyRepeatAndOutlivesAKill) {
  ASSERT_NO_FATAL_FAILURE(StartWithServers());
  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 10000)) << Log();
  ASSERT_EQ(lane.program()->Stop(SIGKILL, 5000), 1000 + SIGKILL);
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kFirst + " 1 0"})) << Log();

  Commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kRight);
  Commands().clear_requests();
  lane.StartProgram();
  ASSERT_TRUE(lane.WaitBoardReady(20000)) << "no start-up frames";
  ASSERT_TRUE(lane.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return Acknowledged().size() == 2; }, 20000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Openings(), 1u);
  EXPECT_EQ(Acknowledged(), (std::map<std::string, int>{{kFirst, 1}, {kSecond, 1}}));
}

// A barrier command the camera refuses (its command service is away) goes
// again once a second: the camera back after a moment opens the barrier and
// the pass is stored. The camera away past the bound of a held opening:
// nothing opens when it is back, and nothing is stored.
TEST_F(OpeningProgram, ARefusedOpeningOpensWhenTakenButNotPastItsBound) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Commands().stop();
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), "open gate failed") == 1; }, 10000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(Commands().start());
  ASSERT_TRUE(Eventually([&] { return Openings() == 1 && Stores() == 1; }, 10000)) << Log();

  // A reason for the length: the bound is kept on the device clock.
  Commands().stop();
  ASSERT_TRUE(lane.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), "open gate failed") == 2; }, 10000)) << Log();
  ASSERT_TRUE(Eventually([&] { return Log().find("dropped, no pass stored") != std::string::npos; },
                         (jux::settings::kHeldOpeningMaxSeconds + 5) * 1000))
      << Log();
  ASSERT_TRUE(Commands().start());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Openings(), 1u) << "nobody is let in after the bound";
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kFirst + " 1 0"}));
}

// At a lane with both loops, a vehicle whose barrier command the camera
// refused backs off loop one: the opening is given up, and the camera back
// opens nothing for it.
TEST_F(OpeningProgram, AnOpeningIsGivenUpForAVehicleThatBacksOffTheLoop) {
  ASSERT_NO_FATAL_FAILURE(Start("ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n"));
  Commands().stop();
  ASSERT_TRUE(lane.Io(0, 1, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(lane.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), "open gate failed") == 1; }, 10000)) << Log();
  ASSERT_TRUE(lane.Io(1, 1, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(Commands().start());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Openings(), 0u);
  EXPECT_TRUE(StoredPasses().empty());
}

}  // namespace
}  // namespace lane_OpeningProgram_test
