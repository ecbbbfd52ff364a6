// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller killed (-9, as by a power cut) in the middle of
// what a server sent it, then started again, against the cloud server and
// camera stand-ins: a door-open the server sends again under its serial is
// not carried out a second time (but is once the bound has passed), and a
// parameter download that moves the cloud server leaves a lane that signs
// in again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "BfIniFile.h"
#include "CameraSim.h"
#include "JuxSettings.h"
#include "ProgramFixture.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_PowerCutProgram_test {

inline namespace local {

using jux::test::AllLogs;

constexpr char kDeviceId[] = "12345678901234567890";

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  return rig::Eventually(pred, ms);
}

class PowerCutProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDeviceId(kDeviceId, rig::kRigDeviceKey);
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerName=127.0.0.1\n"
                         "ParaEthernet_CloudServerPort=" +
                             std::to_string(cloud.port()) + "\nParaEthernet_FrontServerUseFlag=0\n");
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
  }

  // Starts the program (again) and waits until it has signed in at server
  // and sent a heartbeat there.
  bool StartedAndOnline(srvsim::ServerSim &server) {
    const size_t before = server.frames(0x13).size();
    lane.StartProgram();
    return Eventually([&] { return server.frames(0x13).size() > before; }, 30000);
  }
  void PowerCut() { ASSERT_EQ(lane.program()->Stop(SIGKILL, 10000), 1000 + SIGKILL); }

  size_t Openings() {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == 0x5065 ? 1 : 0;
    return n;
  }
  // The device's replies to the door order with that serial (the stand-in
  // keeps every frame of every connection).
  size_t RepliesTo(uint16_t serial) {
    size_t n = 0;
    for (const srvsim::Received &r : cloud.frames(0x30)) n += (r.frame.type & 0xF0) == 0x30 && r.frame.serial == serial;
    return n;
  }
  size_t Uploaded(const std::string &plate) {
    size_t n = 0;
    for (const srvsim::UploadedPassRecord &r : cloud.acknowledged_pass_records()) n += r.plate == plate ? 1 : 0;
    return n;
  }
  std::string Static(const char *key) {
    char value[64] = "";
    BF_IniReadProfileString("DeviceParameterStatic", key, value, sizeof value, "", "WUV80XN.Parameter.Static");
    return value;
  }

  srvsim::ServerSim &cloud = lane.cloud();
  camsim::CameraSim &camera = lane.camera();
  srvsim::CommandSender sender{cloud, 3, kDeviceId};
};

// The barrier opened for the server's order and the power went before the
// reply got through; the server sends the order again under its serial:
// no second opening, no answer, one pass record. The same order once the
// bound has passed (here: the server's clock, which the lane takes at its
// sign-in, two minutes on) opens again.
TEST_F(PowerCutProgram, ADoorOpenSentAgainAfterAPowerCutIsNotCarriedOutTwice) {
  ASSERT_TRUE(StartedAndOnline(cloud)) << AllLogs(dir.path());
  const srvsim::Bytes open = srvsim::DoorControlBody("SRV1234", 1);
  auto send = [&] {
    sender.set_serial(0x2000);
    return sender.send(open, 0);
  };
  send();
  ASSERT_TRUE(Eventually([&] { return RepliesTo(0x2000) == 1 && Openings() == 1; }, 10000)) << AllLogs(dir.path());
  PowerCut();

  ASSERT_TRUE(StartedAndOnline(cloud)) << AllLogs(dir.path());
  send();
  ASSERT_TRUE(Eventually([&] { return Uploaded("SRV1234") == 1; }, 30000)) << AllLogs(dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(RepliesTo(0x2000), 1u) << "answered again";
  EXPECT_EQ(Openings(), 1u);

  const int bound = static_cast<int>(jux::settings::kServerOrderRepeatSeconds);
  cloud.script([bound](srvsim::Script &s) { s.timeOffset = 2 * bound; });
  PowerCut();
  ASSERT_TRUE(StartedAndOnline(cloud)) << AllLogs(dir.path());
  send();
  EXPECT_TRUE(Eventually([&] { return RepliesTo(0x2000) == 2 && Openings() == 2; }, 10000))
      << RepliesTo(0x2000) << " replies, " << Openings() << " openings\n"
      << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return Uploaded("SRV1234") == 2; }, 30000)) << AllLogs(dir.path());
}

// A parameter download moves the cloud server to another host and port;
// the power goes as the piece arrives. Whatever the moment, the static file
// holds the old server or the new one (never one's host with the other's
// port), and the lane signs in again; once the list is applied, at the new
// server.
TEST_F(PowerCutProgram, AParameterDownloadMovingTheCloudLeavesALaneThatSignsInAgain) {
  srvsim::Options moved;
  moved.address = "127.0.0.3";
  moved.deviceKey = rig::kRigDeviceKey;
  srvsim::ServerSim newCloud(moved);
  ASSERT_TRUE(newCloud.start());
  const std::string host = "127.0.0.3";
  cloud.downloads().add_parameter(5, srvsim::Bytes(host.begin(), host.end()));
  cloud.downloads().add_parameter(6, {static_cast<uint8_t>(newCloud.port() & 0xFF),
                                      static_cast<uint8_t>(newCloud.port() >> 8)});
  cloud.script([](srvsim::Script &s) { s.refreshFlags = 0x02; });  // the heartbeat reply asks for them
  const std::vector<std::string> oldServer = {"127.0.0.1", "127.0.0.1", std::to_string(cloud.port())};
  const std::vector<std::string> newServer = {host, host, std::to_string(newCloud.port())};
  auto stored = [&] {
    return std::vector<std::string>{Static("ParaEthernet_CloudServerIP"), Static("ParaEthernet_CloudServerName"),
                                    Static("ParaEthernet_CloudServerPort")};
  };

  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return cloud.downloads().pieces(srvsim::DownloadSim::kParameter) >= 1; }, 30000))
      << AllLogs(dir.path());
  PowerCut();
  const std::vector<std::string> afterCut = stored();
  EXPECT_TRUE(afterCut == oldServer || afterCut == newServer) << ::testing::PrintToString(afterCut);

  // Started again, it signs in where its file says; at the old server the
  // download runs again and the list is applied.
  const size_t signInsBefore = cloud.frames(0x11).size();
  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return newCloud.frames(0x13).size() >= 1 || cloud.frames(0x11).size() > signInsBefore; },
                         30000))
      << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return stored() == newServer; }, 30000)) << AllLogs(dir.path());
  if (newCloud.frames(0x13).empty()) {
    PowerCut();
    ASSERT_TRUE(StartedAndOnline(newCloud)) << AllLogs(dir.path());
  }
  EXPECT_EQ(stored(), newServer);
}

}  // namespace
}  // namespace server_PowerCutProgram_test
