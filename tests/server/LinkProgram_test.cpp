// The real lane controller, provisioned, against two server stand-ins (cloud
// and front) and the camera stand-in, all on 127.0.0.1 ports.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "CameraSim.h"
#include "JuxTestDir.h"
#include "ServerSim.h"

namespace {

using jux::test::AllLogs;
using jux::test::TempWorkDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class Program {
 public:
  explicit Program(const fs::path &dir) {
    const std::string program = std::string(JUX_BINARY_DIR) + "/lane/WUV80XN";
    const std::string cameraLogs = (dir / "camlog").string();
    pid_ = fork();
    if (pid_ == 0) {
      int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("JUX_CAMERA_LOG_DIR", cameraLogs.c_str(), 1);
      setenv("TZ", "UTC", 1);
      execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class LinkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(front.start());
    ASSERT_TRUE(camera.start()) << "127.0.0.1:8200/8117/8080 taken";
    jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                         "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
    chmod("WUV80XN.Parameter.DeviceId", 0600);
    // Both links at the stand-ins; no name look-up.
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             std::to_string(cloud.port()) +
                             "\nParaEthernet_FrontServerUseFlag=1\nParaEthernet_FrontServerIP=127.0.0.1\n"
                             "ParaEthernet_FrontServerPort=" +
                             std::to_string(front.port()) + "\n");
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
  }

  TempWorkDir dir;
  srvsim::ServerSim cloud{srvsim::Options{"127.0.0.1", 0, "Ab3dEf7h"}};
  srvsim::ServerSim front{srvsim::Options{"127.0.0.1", 0, "Ab3dEf7h"}};
  camsim::CameraSim camera{"127.0.0.1"};
};

TEST_F(LinkProgram, BothLinksSignInAndHeartbeatAtTheirPeriods) {
  Program program(dir.path());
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
  Program program(dir.path());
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
  Program program(dir.path());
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
