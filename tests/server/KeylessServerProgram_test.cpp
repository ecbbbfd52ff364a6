// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller against a cloud server stand-in that answers
// plain, as a server without the device key must: its parameter piece
// changes neither the device key nor the cloud port, its heartbeat replies
// set no clock, and its grant opens nothing and stores nothing. The same
// stand-in with the key (coded replies) still grants and opens. Nor does
// such a server get anywhere by sending the lane's own coded frames back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CameraSim.h"
#include "Payloads.h"
#include "ProgramFixture.h"
#include "ServerSim.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_KeylessServerProgram_test {

inline namespace local {

using jux::test::AllLogs;
using rig::Eventually;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Ab3dEf7h";
constexpr uint32_t kOpenGate = 0x5065;
const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色

class KeylessServerProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDeviceId(kDeviceId, kDeviceKey);
    cloudPort = std::to_string(cloud.port());
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             cloudPort + "\nParaEthernet_FrontServerUseFlag=0\n");
    // An entrance that asks the server about temporary vehicles (0x33).
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                         "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=3\n");
  }

  size_t Openings() {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == kOpenGate ? 1 : 0;
    return n;
  }
  size_t ClockSettings() {
    size_t n = 0;
    for (const auto &r : camera.onvif().requests()) n += r.body.find("SetSystemDateAndTime") != std::string::npos;
    return n;
  }
  size_t Stored() { return jux::test::CountOf(AllLogs(dir.path()), jux::test::Gbk("增加通行记录")); }
  bool Plate(const std::string &plate) {
    return camera.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(plate, kBlue)));
  }
  bool Logged(const std::string &text, int ms = 10000) {
    return Eventually([&] { return AllLogs(dir.path()).find(text) != std::string::npos; }, ms);
  }

  srvsim::ServerSim &cloud = lane.cloud();
  camsim::CameraSim &camera = lane.camera();
  std::string cloudPort;
};

TEST_F(KeylessServerProgram, PlainRepliesChangeNothingCodedOnesStillGrant) {
  // The server's parameter list would give the device a new key and the
  // cloud a new port; it answers that download plain.
  std::string key(24, '\0');
  key.replace(0, 8, "EVILKEY1");
  cloud.downloads().add_parameter(127, srvsim::Bytes(key.begin(), key.end()));
  cloud.downloads().add_parameter(6, {0x39, 0x30});
  cloud.requests([](srvsim::RequestScript &s) { s.authorizationResults = {4, 4}; });
  cloud.script([](srvsim::Script &s) {
    s.runningMode = 1;
    s.refreshFlags = 0x02;  // the heartbeat reply asks for the parameters
    s.plainReplies = {0x21};
  });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x21, 1, 30000)) << AllLogs(dir.path());
  ASSERT_TRUE(Logged("plain reply 0x21 dropped")) << AllLogs(dir.path());
  cloud.script([](srvsim::Script &s) {
    s.refreshFlags = 0;
    s.plainReplies.clear();
  });
  EXPECT_NE(jux::test::ReadFile("WUV80XN.Parameter.DeviceId").find(kDeviceKey), std::string::npos);
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Parameter.DeviceId").find("EVILKEY1"), std::string::npos);
  EXPECT_EQ(jux::test::ReadFile("image.conf").find("EVILKEY1"), std::string::npos);
  EXPECT_NE(jux::test::ReadFile("WUV80XN.Parameter.Static").find("ParaEthernet_CloudServerPort=" + cloudPort),
            std::string::npos);

  // With the key: the coded grant opens, and the pass goes up.
  ASSERT_TRUE(Plate("\xD4\xC1"
                    "K10001"));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return cloud.acknowledged_pass_records().size() == 1; }, 20000)) << AllLogs(dir.path());
  const size_t stored = Stored();

  // Without the key: heartbeat replies an hour off set no clock, and the
  // grant for the next vehicle opens nothing and stores nothing.
  const size_t clockSettings = ClockSettings();
  const size_t beats = cloud.frames(0x13).size();
  cloud.script([](srvsim::Script &s) {
    s.keyless = true;
    s.timeOffset = 3600;
  });
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 2, 20000)) << AllLogs(dir.path());
  ASSERT_TRUE(Plate("\xD4\xC1"
                    "K10002"));
  ASSERT_TRUE(cloud.wait_frames(0x33, 2, 20000)) << AllLogs(dir.path());
  auto plainGrantSent = [&] {
    for (const srvsim::Received &r : cloud.sent())
      if (r.frame.command() == 0x33 && !r.frame.des() && r.frame.result() == 4) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(plainGrantSent, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Openings(), 1u) << "a plain grant opened the barrier";
  EXPECT_EQ(Stored(), stored) << "a plain grant stored a pass";
  EXPECT_EQ(ClockSettings(), clockSettings) << "a plain heartbeat reply set the clock";
  EXPECT_EQ(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);
}

// The keyless stand-in sends the lane's coded heartbeats and uploads back
// as replies. With one long-term vehicle on the white list the heartbeat
// reads as result 1 (its clock 1970), and with one pass record stored the
// upload reads as its acknowledgement: neither counts. The clock stays,
// the record stays on the device, and the server's coded acknowledgement
// still takes it.
TEST_F(KeylessServerProgram, TheLanesOwnFramesSentBackCountForNothing) {
  const std::string plate = "\xD4\xC1" "W10001";
  ASSERT_TRUE(rig::SeedWhiteList(dir.path(), {plate}));
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                       "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                       "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=0\n");
  auto sentBack = [&](uint8_t command) {
    size_t n = 0;
    for (const srvsim::Received &r : cloud.sent()) n += r.frame.command() == command && r.frame.type == 0x31;
    return n;
  };
  // The pass records in use, as the lane's heartbeats since frame from
  // report them.
  auto reportedPasses = [&](size_t from) {
    std::vector<uint16_t> counts;
    const std::vector<srvsim::Received> beats = cloud.frames(0x13);
    for (size_t i = from; i < beats.size(); ++i) counts.push_back(srvsim::GetU16(beats[i].frame.body.data() + 5));
    return counts;
  };
  // Signed in with the server that holds the key (the pre-payment list
  // asked for and answered), then the server gives way to one without it.
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 20000)) << AllLogs(dir.path());
  cloud.script([](srvsim::Script &s) {
    s.keyless = true;
    s.reflect = {0x13, 0x38};
  });
  const size_t clockSettings = ClockSettings();
  ASSERT_TRUE(Eventually([&] { return sentBack(0x13) >= 2; }, 20000)) << AllLogs(dir.path());
  EXPECT_TRUE(Logged("reply 0x13 of 16 bytes dropped, the lane's own request", 3000));

  ASSERT_TRUE(Plate(plate));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return sentBack(0x38) >= 1; }, 10000)) << AllLogs(dir.path());
  const size_t beats = cloud.frames(0x13).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const uint16_t passes : reportedPasses(beats)) EXPECT_EQ(passes, 1) << "the record left the device";
  EXPECT_EQ(ClockSettings(), clockSettings) << "a heartbeat sent back set the clock";
  EXPECT_EQ(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);

  // The server's own coded acknowledgement of that upload takes the record.
  srvsim::Frame ack;
  ack.type = 0x31;
  ack.serial = cloud.frames(0x38).back().frame.serial;
  ack.coding = 0x11;
  ack.body = {0x38, 1, 0};
  ASSERT_TRUE(cloud.send_frame(ack));
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<uint16_t> counts = reportedPasses(beats);
        return !counts.empty() && counts.back() == 0;
      },
      10000))
      << AllLogs(dir.path());
}

}  // namespace
}  // namespace server_KeylessServerProgram_test
