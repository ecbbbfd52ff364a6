// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
//
// The real lane controller with a gate-controller board on the camera's
// RS232 port (ExistFlag_ReserveRS485 '1'): the board's frames reach the
// program through the camera stand-in's RS232 events. A status frame shows
// in the heartbeat and in the display board's status frame; a remote open
// key for a vehicle waiting for the server is reported (0x3C) and its pass
// uploaded with the key; without a link the same key welcomes the vehicle;
// and the board's door loop serves as the second loop of the passage. The
// lane never commands the barrier for a remote key. A frame the board cut
// off does not cost the key that follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFixture.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_GateBoardProgram_test {

inline namespace local {

using rig::Eventually;
using Bytes = std::vector<uint8_t>;

const std::string kPlate = "\xD4\xC1\x44\x35\x35\x35\x35\x35";  // 粤D55555, not on any list
const std::string kPlateUtf8 = "\xE7\xB2\xA4" "D55555";
const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色
const std::string kKey = "RC20260315";

// A frame of the gate board: AA addr L s0 s1 cmd D data... sum A5, where the
// frame is L + 4 bytes and the sum covers addr .. the last data byte.
Bytes BoardFrame(uint8_t command, const Bytes &data) {
  Bytes f{0xAA, 0xA0, static_cast<uint8_t>(data.size() + 5), 0x00, 0x07, command, 0x00};
  f.insert(f.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(0xA5);
  return f;
}
Bytes OpenKey(const std::string &id) {
  Bytes data{0};  // key 0: open
  data.insert(data.end(), id.begin(), id.end());
  return BoardFrame(0x91, data);
}

class GateBoardProgram : public jux::test::LaneProgramFixture {
 protected:
  // The board's bytes as the camera reports them from its RS232 port.
  bool BoardSends(const Bytes &bytes) {
    return Eventually([&] { return lane.PushRs232(bytes); }, 10000);
  }
  bool Shown(const std::string &utf8, int limit_ms = 10000) {
    return Eventually([&] { return lane.BoardTexts().find(utf8) != std::string::npos; }, limit_ms);
  }
  // The gate status of the display board's status frames, in order.
  std::vector<long long> BoardGateStatus() {
    std::vector<long long> out;
    for (const boardsim::BoardMessage &m : lane.Board())
      if (m.name == "Status") out.push_back(m.field("gate"));
    return out;
  }
  // Frames of a command that reached either server.
  std::vector<srvsim::Received> ToServers(uint8_t command) {
    std::vector<srvsim::Received> all = lane.front().frames(command);
    for (const srvsim::Received &r : lane.cloud().frames(command)) all.push_back(r);
    return all;
  }
  std::vector<srvsim::UploadedPassRecord> Uploaded() {
    std::vector<srvsim::UploadedPassRecord> all = lane.front().acknowledged_pass_records();
    for (const auto &r : lane.cloud().acknowledged_pass_records()) all.push_back(r);
    return all;
  }
  void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(GateBoardProgram, StatusFrameShowsInTheHeartbeatAndTheBoardStatus) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  lane.WriteDynamic("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\nExistFlag_ReserveRS485=49\n");
  // Every heartbeat reply moves the clock, which sends the board the status.
  lane.cloud().script([](srvsim::Script &s) {
    s.runningMode = 1;
    s.timeOffset = 10;
  });
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  srvsim::ServerSim &cloud = lane.cloud();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 20000)) << lane.Log();
  EXPECT_EQ(cloud.frames(0x13).front().frame.body.at(9), 0);

  // Open, with the flags of data byte 2 (bits 0 and 2): 0x61.
  ASSERT_TRUE(BoardSends(BoardFrame(0x90, {1, 0, 5, 0, 0})));
  auto heartbeatSays = [&](uint8_t status) {
    for (const srvsim::Received &r : cloud.frames(0x13))
      if (r.frame.body.size() > 9 && r.frame.body[9] == status) return true;
    return false;
  };
  auto boardSays = [&](long long status) {
    for (long long s : BoardGateStatus())
      if (s == status) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return heartbeatSays(0x61); }, 20000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return boardSays(0x61); }, 20000)) << lane.BoardTexts();

  // Closed, barrier-down flag of data byte 3: 0x12.
  ASSERT_TRUE(BoardSends(BoardFrame(0x90, {0, 0, 0, 1, 0})));
  ASSERT_TRUE(Eventually([&] { return heartbeatSays(0x12); }, 20000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return boardSays(0x12); }, 20000));
}

TEST_F(GateBoardProgram, RemoteOpenWhileWaitingForTheServerIsReportedAndUploadedWithTheKey) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  // The server never decides the vehicle: it waits until the remote opens.
  for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()})
    s->script([](srvsim::Script &sc) {
      sc.runningMode = 1;  // the lane runs normally
      sc.withhold = {0x33};
    });
  lane.WriteDynamic(
      "ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\nExistFlag_ReserveRS485=49\n"
      "ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\nParaBusiness_TempVehicleInMode=3\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(lane.front().wait_frames(0x13, 1, 20000)) << lane.Log();

  ASSERT_TRUE(lane.Io(0, 1));
  Pause(300);
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Eventually([&] { return !ToServers(0x33).empty(); }, 10000)) << lane.Log();

  ASSERT_TRUE(BoardSends(OpenKey(kKey)));
  ASSERT_TRUE(Eventually([&] { return !ToServers(0x3C).empty(); }, 10000)) << lane.Log();
  const Bytes body = ToServers(0x3C).front().frame.body;
  ASSERT_GE(body.size(), 12u);
  EXPECT_EQ(std::string(body.begin() + 1, body.begin() + 11), kKey);
  EXPECT_EQ(body[11], 1);  // the open key

  // The vehicle crosses loop one, then loop two.
  ASSERT_TRUE(lane.Io(0, 0));
  Pause(500);
  ASSERT_TRUE(lane.Io(1, 0));
  Pause(500);
  ASSERT_TRUE(lane.Io(1, 1));
  ASSERT_TRUE(Eventually([&] { return !Uploaded().empty(); }, 20000)) << lane.Log();
  const srvsim::UploadedPassRecord r = Uploaded().front();
  EXPECT_EQ(r.plate, kPlate);
  EXPECT_EQ(r.auxPlate, kKey);
  EXPECT_EQ(r.remoteFlag, 1);
  EXPECT_EQ(r.recordType, 2);
  EXPECT_EQ(Openings(), 0u) << "the lane commanded the barrier";
  EXPECT_EQ(lane.BoardTexts().find("欢迎光临"), std::string::npos) << "welcomed although the server was told";
}

TEST_F(GateBoardProgram, RemoteOpenWithoutLinkWelcomesTheVehicle) {
  lane.WriteDynamic("ExistFlag_Ethernet=0\nExistFlag_ReserveRS485=49\nExistFlag_GroundSenseOne=1\n"
                    "ParaBusiness_TempVehicleInMode=3\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(lane.Io(0, 1));
  Pause(300);
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Shown("查询中")) << lane.BoardTexts();

  ASSERT_TRUE(BoardSends(OpenKey(kKey)));
  // Shown with the plate, and spoken.
  ASSERT_TRUE(Shown("临时车，欢迎光临")) << lane.BoardTexts();
  EXPECT_NE(lane.BoardTexts().find(kPlateUtf8), std::string::npos);
  // The speech frame follows the display frames.
  auto spoken = [&] {
    for (const boardsim::BoardMessage &m : lane.Board())
      if (m.name == "Speak" && !m.texts.empty() && m.texts[0] == "欢迎光临") return true;
    return false;
  };
  EXPECT_TRUE(Eventually(spoken, 10000)) << lane.BoardTexts();
  // Without a second loop the pass is stored at once, with the key.
  ASSERT_TRUE(Logged("Business_DealBusinessFlow: 增加通行记录")) << lane.Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kPlate + " 2 1"}));
  Pause(300);
  EXPECT_EQ(Openings(), 0u) << "the lane commanded the barrier";
}

// The board sends the first 10 bytes of a frame and falls silent; a second
// later it sends a whole open key. The cut-off frame is dropped and the key
// welcomes the vehicle, stored as a remote opening with the key (it used to
// be swallowed as the rest of the cut-off frame, and the vehicle that the
// board let through was recorded as a forced passage).
TEST_F(GateBoardProgram, AFrameCutOffByThePauseOfTheBoardDoesNotCostTheNextKey) {
  lane.WriteDynamic("ExistFlag_Ethernet=0\nExistFlag_ReserveRS485=49\nExistFlag_GroundSenseOne=1\n"
                    "ParaBusiness_TempVehicleInMode=3\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(lane.Io(0, 1));
  Pause(300);
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Shown("查询中")) << lane.BoardTexts();

  const Bytes cut = OpenKey("RC00000001");
  ASSERT_TRUE(BoardSends(Bytes(cut.begin(), cut.begin() + 10)));
  Pause(1000);
  ASSERT_TRUE(BoardSends(OpenKey(kKey)));
  ASSERT_TRUE(Shown("临时车，欢迎光临")) << lane.BoardTexts() << lane.Log();
  ASSERT_TRUE(Logged("Business_DealBusinessFlow: 增加通行记录")) << lane.Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kPlate + " 2 1"}));
  EXPECT_TRUE(Logged("DoorGate_DealProcess: frame of 10 bytes cut off")) << lane.Log();
  EXPECT_EQ(Openings(), 0u) << "the lane commanded the barrier";
}

TEST_F(GateBoardProgram, DoorLoopIsTheSecondLoopOfThePassage) {
  lane.WriteDynamic("ExistFlag_Ethernet=0\nExistFlag_ReserveRS485=49\nExistFlag_GroundSenseOne=1\n"
                    "ExistFlag_GroundSenseTwo=3\nParaBusiness_TempVehicleInMode=2\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(lane.Io(0, 1));
  Pause(300);
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << lane.Log();

  // The vehicle drives from loop one onto the board's door loop.
  ASSERT_TRUE(BoardSends(BoardFrame(0x92, {6})));
  Pause(800);
  ASSERT_TRUE(lane.Io(1, 1));
  Pause(800);
  EXPECT_EQ(lane.Log().find("Business_DealBusinessFlow: 增加通行记录"), std::string::npos) << "stored while on the door loop";
  ASSERT_TRUE(BoardSends(BoardFrame(0x92, {7})));
  ASSERT_TRUE(Logged("Business_DealBusinessFlow: 增加通行记录")) << lane.Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kPlate + " 5 0"}));
  EXPECT_EQ(lane.Barrier(), (std::vector<std::string>{"open"})) << "a passage closes nothing";
}

}  // namespace
}  // namespace lane_GateBoardProgram_test
