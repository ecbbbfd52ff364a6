// The real lane controller, provisioned, against the cloud server stand-in
// and the camera stand-in: server commands sent by the stand-in change the
// device as the operators see it (camera, files, signals, records).
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "CameraSim.h"
#include "ProgramFixture.h"
#include "Payloads.h"
#include "ServerCommands.h"
#include "ServerSim.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_CommandProgram_test {

inline namespace local {

using jux::test::AllLogs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Ab3dEf7h";

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A process named like the image service that waits for SIGUSR2 and exits
// with the signal's value (SIGUSR2 is blocked across the fork so it cannot
// be lost before the wait).
class ImageServiceStandIn {
 public:
  ImageServiceStandIn() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, "wuva_image");
      siginfo_t info{};
      const timespec limit{60, 0};
      if (sigtimedwait(&set, &info, &limit) != SIGUSR2) _exit(99);
      _exit(info.si_value.sival_int);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~ImageServiceStandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Named() const {
    return Eventually([&] { return jux::test::ReadFile("/proc/" + std::to_string(pid_) + "/comm") == "wuva_image\n"; },
                      5000);
  }
  // The signal value it got, or -1 (still waiting after ms, or ended otherwise).
  int Result(int ms) {
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class CommandProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDeviceId(kDeviceId, kDeviceKey);
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             std::to_string(cloud.port()) +
                             "\nParaEthernet_FrontServerUseFlag=0\n"
                             "ParaEthernet_DeviceIP=10.1.2.3\nParaEthernet_DeviceNetMask=255.255.0.0\n"
                             "ParaEthernet_DeviceGateway=10.1.0.1\n");
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
  }

  // Starts the program and waits until the cloud link is online.
  bool Online() {
    lane.StartProgram();
    return Eventually([&] { return cloud.frames(0x13).size() >= 1; }, 30000);
  }

  size_t CameraCommands(uint32_t type) {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == type ? 1 : 0;
    return n;
  }
  size_t Reboots() {
    size_t n = 0;
    for (const auto &r : camera.onvif().requests()) n += r.body.find("SystemReboot") != std::string::npos ? 1 : 0;
    return n;
  }

  srvsim::ServerSim &cloud = lane.cloud();
  camsim::CameraSim &camera = lane.camera();
  srvsim::CommandSender sender{cloud, 3, kDeviceId};
};

// 0x28: the camera gets the static file's address, mask and gateway, then,
// about 2 s later, a reboot; the server gets no reply and the link stays.
TEST_F(CommandProgram, CameraAddressOrderReAddressesAndRebootsTheCamera) {
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  const size_t rebootsBefore = Reboots();
  const srvsim::CommandOutcome outcome = sender.send(srvsim::SetCameraAddressBody(), 10000, 3000);
  EXPECT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems);
  ASSERT_TRUE(Eventually([&] { return CameraCommands(0x5001) >= 1 && Reboots() > rebootsBefore; }, 20000))
      << AllLogs(dir.path());
  for (const auto &r : camera.commands().requests()) {
    if (r.header.u32Type != 0x5001) continue;
    ASSERT_EQ(r.payload.size(), 12u);
    char text[3][INET_ADDRSTRLEN];
    for (int i = 0; i < 3; ++i) inet_ntop(AF_INET, r.payload.data() + 4 * i, text[i], sizeof text[i]);
    EXPECT_STREQ(text[0], "10.1.2.3");
    EXPECT_STREQ(text[1], "255.255.0.0");
    EXPECT_STREQ(text[2], "10.1.0.1");
  }
  // The link is still up: the next command is answered.
  EXPECT_TRUE(sender.send(srvsim::RunningModeBody(1)).ok()) << AllLogs(dir.path());
}

// 0x72: "upgrade.conf" holds the order and the image service named in
// "jux.pid" gets SIGUSR2 with the value 12.
TEST_F(CommandProgram, UpgradeOrderWritesTheFileAndSignalsTheImageService) {
  ImageServiceStandIn image;
  ASSERT_TRUE(image.Named());
  jux::test::WriteFile("jux.pid", std::to_string(image.pid()) + "\n");
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  const srvsim::CommandOutcome outcome = sender.send(
      srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789abcdef", "http://up.example/WUV80XN.bin", "524288"));
  EXPECT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems) << AllLogs(dir.path());
  EXPECT_EQ(image.Result(20000), SIGUSR2) << AllLogs(dir.path());
  EXPECT_EQ(jux::test::ReadFile("upgrade.conf"),
            "app=WUV80XN\nmd5=0123456789abcdef0123456789abcdef\nurl=http://up.example/WUV80XN.bin\nsize=524288\n");
}

// 0x30 order 1: the barrier opens at the camera and the next pass-record
// upload carries the plate with record type 4.
TEST_F(CommandProgram, DoorOpenOrderOpensTheBarrierAndUploadsARecordOfTypeFour) {
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  const size_t opensBefore = CameraCommands(0x5065);
  const srvsim::CommandOutcome outcome = sender.send(srvsim::DoorControlBody("SRV1234", 1));
  EXPECT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return CameraCommands(0x5065) > opensBefore; }, 10000)) << AllLogs(dir.path());
  auto uploaded = [&] {
    for (const srvsim::UploadedPassRecord &r : cloud.acknowledged_pass_records()) {
      if (r.plate == "SRV1234") return std::optional<srvsim::UploadedPassRecord>(r);
    }
    return std::optional<srvsim::UploadedPassRecord>();
  };
  ASSERT_TRUE(Eventually([&] { return uploaded().has_value(); }, 30000)) << AllLogs(dir.path());
  const srvsim::UploadedPassRecord record = *uploaded();
  EXPECT_EQ(record.recordType, 4);
  EXPECT_EQ(record.remoteFlag, 0);
  EXPECT_EQ(record.auxPlate, "");
  EXPECT_NE(record.time, 0u);
}

// A stand-in that sends its requests plain, as a server without the device
// key must: the open order is logged and dropped, no barrier opens and no
// record is stored; the same order DES-coded opens the barrier.
TEST_F(CommandProgram, PlainDoorOpenIsDroppedCodedOneOpens) {
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  const size_t opensBefore = CameraCommands(0x5065);
  sender.set_coding(0x10);
  const srvsim::CommandOutcome plain = sender.send(srvsim::DoorControlBody("PLN1234", 1), 3000);
  EXPECT_FALSE(plain.ok()) << "a plain open is not answered";
  ASSERT_TRUE(Eventually([&] { return AllLogs(dir.path()).find("plain server request 0x30 dropped") != std::string::npos; },
                         10000))
      << AllLogs(dir.path());
  EXPECT_EQ(CameraCommands(0x5065), opensBefore) << "the barrier stayed shut";

  sender.set_coding(0x11);
  const srvsim::CommandOutcome coded = sender.send(srvsim::DoorControlBody("SRV1234", 1));
  EXPECT_TRUE(coded.ok()) << ::testing::PrintToString(coded.problems) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return CameraCommands(0x5065) > opensBefore; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return !cloud.acknowledged_pass_records().empty(); }, 30000)) << AllLogs(dir.path());
  for (const srvsim::UploadedPassRecord &r : cloud.acknowledged_pass_records()) EXPECT_EQ(r.plate, "SRV1234");
}

// The lane states printed with every frame the program received, in order.
std::vector<int> LoggedLaneStates(const std::string &log) {
  std::vector<int> states;
  static const std::regex kStatus(", Status=([0-9]+), SubStatus=");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kStatus); it != std::sregex_iterator(); ++it) {
    states.push_back(std::stoi((*it)[1].str()));
  }
  return states;
}

// 0x24 with code 17 = 2 makes the entrance an exit: the dynamic file holds
// the new road-way type at once, the reply the pushed version, and the
// next plate is taken by the exit's states (0x80 and above) instead of the
// entrance's.
TEST_F(CommandProgram, ParameterPushTurnsTheEntranceIntoAnExit) {
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                       "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                       "ParaBusiness_RoadWayType=1\n");
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  ASSERT_NE(jux::test::ReadFile("WUV80XN.Parameter.Dynamic").find("ParaBusiness_RoadWayType=1"), std::string::npos);
  for (int state : LoggedLaneStates(AllLogs(dir.path()))) EXPECT_LT(state, 0x80);

  const srvsim::Version version{0, 0, 0, 0, 0, 0, 0x24, 0x01};
  srvsim::ReplyExpectation expect;
  expect.linkByte = 3;
  expect.deviceId = kDeviceId;
  expect.version = version;
  const srvsim::CommandOutcome outcome = sender.send(srvsim::SetParameterBody({{17, {2}}}, version), expect);
  EXPECT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems) << AllLogs(dir.path());
  EXPECT_NE(jux::test::ReadFile("WUV80XN.Parameter.Dynamic").find("ParaBusiness_RoadWayType=2"), std::string::npos);

  const size_t before = LoggedLaneStates(AllLogs(dir.path())).size();
  const std::string plate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // a GBK plate
  const std::string blue = "\xC0\xB6\xC9\xAB";
  ASSERT_TRUE(camera.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(plate, blue))));
  // The heartbeat replies that follow print the lane's state.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<int> states = LoggedLaneStates(AllLogs(dir.path()));
        return states.size() > before + 1 && states.back() >= 0x80;
      },
      20000))
      << AllLogs(dir.path());
}

// The same lane with its working directory on a card of its own.
class FullCardCommandProgram : public CommandProgram {
 protected:
  void SetUp() override {
    if (!card.ok()) GTEST_SKIP() << "no small file system: " << card.error();
    ASSERT_NO_FATAL_FAILURE(CommandProgram::SetUp());
  }
  // Killed and started again; true once its cloud link beats at server.
  bool Restarted(srvsim::ServerSim &server) {
    if (lane.program()->Stop(SIGKILL, 5000) != 1000 + SIGKILL) return false;
    const size_t beats = server.frames(0x13).size();
    lane.StartProgram();
    return Eventually([&] { return server.frames(0x13).size() > beats; }, 30000);
  }
  static bool Holds(const char *file, const std::string &line) {
    return jux::test::ReadFile(file).find(line) != std::string::npos;
  }

  // Mounted on the working directory before anything is written there.
  jux::test::SmallFileSystem card{dir.path(), 2ull << 20};
};

// 0x24 moving the cloud link to another port (the front stand-in's) and
// making the entrance an exit, pushed while the card is full: the reply
// carries the version the lane had (all zero after its start), not the
// pushed one, and the files keep the old values; after room returns and a
// restart the lane is the same entrance on the same port. The same push
// sent again is stored and acknowledged with its version, and after a
// restart the lane is an exit beating at the new port.
TEST_F(FullCardCommandProgram, APushTheFullCardRefusedIsNotAcknowledgedAndIsStoredWhenSentAgain) {
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                       "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                       "ParaBusiness_RoadWayType=1\n");
  ASSERT_TRUE(Online()) << AllLogs(dir.path());
  srvsim::ServerSim &other = lane.front();  // the front link stays off: every frame there is the cloud link's
  const uint16_t port = other.port();
  const srvsim::Version version{0, 0, 0, 0, 0, 0, 0x24, 0x02};
  const srvsim::Bytes push =
      srvsim::SetParameterBody({{6, {static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)}}, {17, {2}}},
                               version);
  const std::string portLine = "ParaEthernet_CloudServerPort=" + std::to_string(port) + "\n";
  srvsim::ReplyExpectation expect;
  expect.linkByte = 3;
  expect.deviceId = kDeviceId;

  ASSERT_TRUE(card.Fill());
  expect.version = srvsim::Version{};
  const srvsim::CommandOutcome refused = sender.send(push, expect);
  EXPECT_TRUE(refused.ok()) << ::testing::PrintToString(refused.problems);
  EXPECT_FALSE(Holds("WUV80XN.Parameter.Dynamic", "ParaBusiness_RoadWayType=2"));
  EXPECT_FALSE(Holds("WUV80XN.Parameter.Static", portLine));

  // Room again, and a restart: the entrance on the old port (its idle
  // state printed with the frames it receives).
  card.Free();
  size_t logged = AllLogs(dir.path()).size();
  ASSERT_TRUE(Restarted(cloud)) << AllLogs(dir.path());
  EXPECT_FALSE(Holds("WUV80XN.Parameter.Dynamic", "ParaBusiness_RoadWayType=2"));
  ASSERT_TRUE(Eventually([&] { return !LoggedLaneStates(AllLogs(dir.path()).substr(logged)).empty(); }, 10000));
  for (int state : LoggedLaneStates(AllLogs(dir.path()).substr(logged))) EXPECT_EQ(state, 0x20);

  // The same push again, with room: stored and acknowledged.
  expect.version = version;
  const srvsim::CommandOutcome stored = sender.send(push, expect);
  EXPECT_TRUE(stored.ok()) << ::testing::PrintToString(stored.problems) << AllLogs(dir.path());
  EXPECT_TRUE(Holds("WUV80XN.Parameter.Dynamic", "ParaBusiness_RoadWayType=2"));
  EXPECT_TRUE(Holds("WUV80XN.Parameter.Static", portLine));

  // It survives a restart: the exit beats at the new port.
  logged = AllLogs(dir.path()).size();
  ASSERT_TRUE(Restarted(other)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return !LoggedLaneStates(AllLogs(dir.path()).substr(logged)).empty(); }, 10000));
  for (int state : LoggedLaneStates(AllLogs(dir.path()).substr(logged))) EXPECT_EQ(state, 0x90);
}

}  // namespace
}  // namespace server_CommandProgram_test
