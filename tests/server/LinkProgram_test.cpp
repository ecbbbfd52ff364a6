// The real lane controller, provisioned, against two server stand-ins (cloud
// and front) and the camera stand-in, all on 127.0.0.1 ports.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_LinkProgram_test {

inline namespace local {

using jux::test::AllLogs;
using rig::Eventually;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Both links at the stand-ins (no name look-up), the cloud's heartbeat every
// 3 s; the program is started by each test.
class LinkProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDynamic("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
  }

  srvsim::ServerSim &cloud = lane.cloud();
  srvsim::ServerSim &front = lane.front();
  camsim::CameraSim &camera = lane.camera();
};

TEST_F(LinkProgram, BothLinksSignInAndHeartbeatAtTheirPeriods) {
  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 3 && front.frames(0x13).size() >= 4; }, 30000))
      << AllLogs(dir.path());
  for (srvsim::ServerSim *sim : {&cloud, &front}) {
    const auto in = sim->frames(0x11);
    ASSERT_GE(in.size(), 1u);
    EXPECT_TRUE(in[0].proofOk);
    EXPECT_EQ(sim->frames(0x10).size(), 1u);
    EXPECT_EQ(sim->connections(), 1);
  }
  // Cloud every ParaCommunication_HeartBeatTimeOut (3 s), front every 2 s
  // (counted in whole seconds of the device, so a period may come up to a
  // second early; a loaded machine may make it later).
  const auto c = cloud.frames(0x13);
  const auto f = front.frames(0x13);
  for (size_t i = 1; i < c.size(); ++i) {
    EXPECT_GT(Seconds(c[i - 1].at, c[i].at), 1.9) << i;
    EXPECT_LT(Seconds(c[i - 1].at, c[i].at), 8.0) << i;
  }
  for (size_t i = 1; i < f.size(); ++i) {
    EXPECT_GT(Seconds(f[i - 1].at, f[i].at), 0.9) << i;
    EXPECT_LT(Seconds(f[i - 1].at, f[i].at), 6.0) << i;
  }
  const std::string log = AllLogs(dir.path());
  EXPECT_NE(log.find("Communication_DealSign: Server 1 Send Sign In !"), std::string::npos);
  EXPECT_EQ(log.find("Ab3dEf7h"), std::string::npos);  // the key never shows
}

TEST_F(LinkProgram, HeartbeatTenSecondsOffMovesTheDeviceAndCameraClocks) {
  lane.StartProgram();
  auto clockSettings = [&] {
    size_t n = 0;
    for (const auto &r : camera.onvif().requests()) n += r.body.find("SetSystemDateAndTime") != std::string::npos;
    return n;
  };
  // The device clock is in step after the sign-in; heartbeats leave it.
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 2; }, 20000)) << AllLogs(dir.path());
  const size_t before = clockSettings();
  EXPECT_EQ(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);
  cloud.script([](srvsim::Script &s) { s.timeOffset = 10; });
  ASSERT_TRUE(Eventually([&] { return clockSettings() > before; }, 20000))
      << "clock settings: " << clockSettings() << " (before " << before << ")";
  EXPECT_NE(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);
}

TEST_F(LinkProgram, AClosedServerIsReconnectedAndAnUnansweredLinkDropped) {
  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 1 && front.frames(0x13).size() >= 1; }, 20000));
  // The cloud closes: the link is dropped, waits 5 s and signs in anew.
  cloud.close_client();
  const auto closed = Clock::now();
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x11).size() >= 2; }, 20000)) << AllLogs(dir.path());
  EXPECT_EQ(cloud.connections(), 2);
  EXPECT_GT(Seconds(closed, cloud.frames(0x10).back().at), 3.9);
  // The front stops answering heartbeats: the idle wait and five unanswered
  // heartbeats make six time-outs, then the link drops.
  const size_t sent = front.frames(0x13).size();
  front.script([](srvsim::Script &s) { s.withhold = {0x13}; });
  ASSERT_TRUE(front.wait_disconnected(40000)) << AllLogs(dir.path());
  const size_t unanswered = front.frames(0x13).size() - sent;
  EXPECT_GE(unanswered, 5u);
  EXPECT_LE(unanswered, 6u);  // one may have been on its way when the script changed
}

}  // namespace
}  // namespace server_LinkProgram_test
