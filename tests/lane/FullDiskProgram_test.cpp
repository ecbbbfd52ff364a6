// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller on a full card: its working directory is a small
// file system of its own that the test fills up. A vehicle whose store comes
// after the card filled up behind its opening, one let in while it is full
// with no old logs and no reserve left to give up, and one let in after a
// restart on the full card are all stored, and reach the server once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_FullDiskProgram_test {

inline namespace local {

using rig::Eventually;

const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色
// 粤B2xxxx in GBK.
std::string Plate(int n) { return "\xD4\xC1" "B2" + std::to_string(1000 + n); }
constexpr int kVehicles = 3;
constexpr int kListed = 7;  // the first test's vehicles and the second's

class FullDiskProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!small.ok()) GTEST_SKIP() << "no small file system: " << small.error();
    // Every plate of the test is a long-term vehicle of the white list.
    std::vector<std::string> plates;
    for (int n = 0; n < kListed; ++n) plates.push_back(Plate(n));
    ASSERT_TRUE(rig::SeedWhiteList(dir.path(), plates));
    ASSERT_TRUE(lane.StartServers());
    // A lane with both loops: the pass is stored when the vehicle has
    // passed, so the card can fill up between its opening and its store.
    lane.WriteDeviceId();
    lane.WriteStatic(lane.ServerLines());
    lane.WriteDynamic(
        "ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\nParaBusiness_TempVehicleInMode=0\n"
        "ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n");
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
  }
  size_t Openings() {
    const std::vector<std::string> barrier = lane.Barrier();
    return static_cast<size_t>(std::count(barrier.begin(), barrier.end(), "open"));
  }
  void Io(uint8_t one, uint8_t two) {
    ASSERT_TRUE(lane.Io(one, two));
    // The tick samples every 100 ms and a loop counts after two samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // A listed vehicle drives onto loop one, is read and let in, and passes
  // both loops; with fillBetween the card fills up after its opening.
  void Vehicle(int n, bool fillBetween) {
    const size_t before = Openings();
    ASSERT_NO_FATAL_FAILURE(Io(0, 1));
    ASSERT_TRUE(lane.PushPlate(Plate(n), kBlue));
    ASSERT_TRUE(Eventually([&] { return Openings() > before; }, 10000)) << "vehicle " << n;
    if (fillBetween) small.Fill();
    for (auto [one, two] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}})
      ASSERT_NO_FATAL_FAILURE(Io(static_cast<uint8_t>(one), static_cast<uint8_t>(two)));
  }
  // Polled every 200 ms: a reader of the program's table must not keep its
  // writes from their lock.
  template <typename Condition>
  static bool SlowlyEventually(Condition condition, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 200) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
  }
  bool Reserved() { return std::filesystem::exists(dir.path() / "WUV80XN.Reserve"); }
  std::string Log() { return lane.Log(); }
  bool Logged(const std::string &utf8) {
    return Eventually([&] { return Log().find(utf8) != std::string::npos; }, 10000);
  }
  // Acknowledged records by plate, over both servers.
  std::map<std::string, int> Acknowledged() {
    std::map<std::string, int> count;
    for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()})
      for (const auto &r : s->acknowledged_pass_records()) ++count[r.plate];
    return count;
  }

  jux::test::TempWorkDir dir;
  // Mounted on the working directory before anything is written there.
  jux::test::SmallFileSystem small{dir.path(), 2ull << 20};
  rig::LaneStation lane{jux::test::LaneIn(dir.path())};
};

TEST_F(FullDiskProgram, VehiclesLetInOnAFullCardAreStoredAndUploadedOnce) {
  lane.StartProgram();
  ASSERT_TRUE(lane.WaitBoardReady(20000));
  // Started up: room is held back for records.
  ASSERT_TRUE(Eventually([&] { return Reserved(); }, 10000));

  // Room at the opening, full by the time the vehicle has passed: the
  // reserve goes for its record.
  ASSERT_NO_FATAL_FAILURE(Vehicle(0, true));
  ASSERT_TRUE(Logged("PassRecord_Add: room reserve released for the row")) << Log();
  EXPECT_FALSE(Reserved());
  // Full before the next vehicle comes, no old logs and no reserve left to
  // give up: today's log goes for its record, or the record waits in memory.
  small.Fill();
  ASSERT_NO_FATAL_FAILURE(Vehicle(1, false));

  // Room again: both records go up and leave the device, and room is held
  // back again.
  small.Free();
  ASSERT_TRUE(Eventually([&] { return Acknowledged().size() == 2; }, 20000)) << Log();
  ASSERT_TRUE(Eventually([&] { return Reserved(); }, 10000)) << Log();
  ASSERT_TRUE(SlowlyEventually([&] { return lane.Passes().empty(); }, 10000)) << "acknowledged rows deleted";

  // Killed, and started again on the full card: the reserve goes for the
  // next vehicle's record.
  ASSERT_EQ(lane.program()->Stop(SIGKILL, 5000), 1000 + SIGKILL);
  small.Fill();
  const int channels = lane.camera().events().connection_count();
  lane.StartProgram();
  ASSERT_TRUE(lane.camera().events().wait_connections(channels + 1, 20000));
  ASSERT_TRUE(Eventually([&] { return lane.Board().size() >= 14; }, 20000)) << "no start-up frames";
  ASSERT_NO_FATAL_FAILURE(Vehicle(2, false));
  EXPECT_FALSE(Reserved());

  // Room again: every vehicle's record has reached the server, once.
  small.Free();
  ASSERT_TRUE(Eventually([&] { return Acknowledged().size() == static_cast<size_t>(kVehicles); }, 20000)) << Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::map<std::string, int> acknowledged = Acknowledged();
  for (int n = 0; n < kVehicles; ++n) EXPECT_EQ(acknowledged.count(Plate(n)) ? acknowledged.at(Plate(n)) : 0, 1) << n;
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kVehicles));
}

// The card full before every vehicle, the link up: the first records take
// the reserve and today's log, the later ones wait in memory (the card has
// nothing left to give) and go to the server from there while it is still
// full, each once;
// killed before room comes back and started again with room, the lane sends
// none of them again.
TEST_F(FullDiskProgram, VehiclesLetInWhileTheCardRefusesEveryWriteReachTheServerWhileItIsFull) {
  lane.StartProgram();
  ASSERT_TRUE(lane.WaitBoardReady(20000));
  ASSERT_TRUE(Eventually([&] { return Reserved(); }, 10000));
  for (int n = kVehicles; n < kListed; ++n) {
    small.Fill();
    ASSERT_NO_FATAL_FAILURE(Vehicle(n, false));
  }
  ASSERT_TRUE(Eventually([&] { return Acknowledged().size() == static_cast<size_t>(kListed - kVehicles); }, 30000))
      << Log();
  // The server has sent its last acknowledgement; the lane has taken it
  // (and deleted a row stored meanwhile) by the next heartbeat it sends on
  // each link. A kill before that is the ordinary at-least-once window.
  const size_t cloudAcked = lane.cloud().frames(0x13).size();
  const size_t frontAcked = lane.front().frames(0x13).size();
  ASSERT_TRUE(Eventually([&] { return lane.cloud().frames(0x13).size() > cloudAcked; }, 20000));
  ASSERT_TRUE(Eventually([&] { return lane.front().frames(0x13).size() > frontAcked; }, 20000));

  ASSERT_EQ(lane.program()->Stop(SIGKILL, 5000), 1000 + SIGKILL);
  small.Free();
  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return Reserved(); }, 20000)) << "not started again";
  // Two heartbeats on each link, and any upload their replies ask for.
  const size_t cloudBeats = lane.cloud().frames(0x13).size();
  const size_t frontBeats = lane.front().frames(0x13).size();
  ASSERT_TRUE(Eventually([&] { return lane.cloud().frames(0x13).size() >= cloudBeats + 2; }, 20000));
  ASSERT_TRUE(Eventually([&] { return lane.front().frames(0x13).size() >= frontBeats + 2; }, 20000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::map<std::string, int> acknowledged = Acknowledged();
  for (int n = kVehicles; n < kListed; ++n) {
    EXPECT_EQ(acknowledged.count(Plate(n)) ? acknowledged.at(Plate(n)) : 0, 1) << n;
  }
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kListed - kVehicles));
}

}  // namespace
}  // namespace lane_FullDiskProgram_test
