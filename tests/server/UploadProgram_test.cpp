// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
//
// Vehicles through the real lane controller at an entrance, with the camera
// stand-in and the front-server stand-in: every pass record the device
// stores reaches the server exactly once and leaves the device only after
// its acknowledgement; while the server is down the records wait on the
// device, and once it is back they are all uploaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "CameraSim.h"
#include "ProgramFixture.h"
#include "JuxTestSupport.h"
#include "Payloads.h"
#include "ServerSim.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_UploadProgram_test {

inline namespace local {

using jux::test::AllLogs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kCameraOpenGateCommand = 0x5065;
const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色

// 粤B1xxxx in GBK.
std::string Plate(int n) { return "\xD4\xC1" "B1" + std::to_string(1000 + n); }

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class PassUploadProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    // The fixture writes the provisioned device id (12345678901234567890,
    // key Ab3dEf7h).
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    // Every plate of the test is a long-term vehicle of the white list.
    std::vector<std::string> plates;
    for (int n = 0; n < kVehicles; ++n) plates.push_back(Plate(n));
    ASSERT_TRUE(rig::SeedWhiteList(dir.path(), plates));
    Open(*server);
    ASSERT_TRUE(server->start());
    port = server->port();
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=0\n"
                         "ParaEthernet_FrontServerUseFlag=1\nParaEthernet_FrontServerIP=127.0.0.1\n"
                         "ParaEthernet_FrontServerPort=" +
                             std::to_string(port) + "\n");
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                         "ParaBusiness_TempVehicleInMode=0\n");
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
  }

  // The server keeps the lane open (running mode 1 in its replies).
  static void Open(srvsim::ServerSim &s) {
    s.script([](srvsim::Script &sc) { sc.runningMode = 1; });
  }
  size_t Openings() {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == kCameraOpenGateCommand ? 1 : 0;
    return n;
  }
  // One vehicle: its plate opens the barrier; its record is stored. With
  // the server up, its upload is awaited too: a record posted while another
  // batch is still awaited replaces that wait, whose late acknowledgement
  // is then ignored and the batch sent again (so the server may see a batch
  // twice before the device takes its acknowledgement).
  void Vehicle(int n, bool awaitUpload) {
    const size_t stored = Stored();
    const size_t before = Openings();
    ASSERT_TRUE(camera.events().send_plain(kEvtpPlateResult,
                                           camsim::plate_result_payload(camsim::sample_plate(Plate(n), kBlue))));
    ASSERT_TRUE(Eventually([&] { return Openings() > before; }, 10000)) << "vehicle " << n << "\n"
                                                                         << AllLogs(dir.path());
    ASSERT_TRUE(Eventually([&] { return Stored() > stored; }, 10000)) << "vehicle " << n;
    if (awaitUpload) {
      ASSERT_TRUE(Eventually([&] { return AcknowledgedTotal() == Stored(); }, 20000)) << n;
    }
  }
  // Every acknowledged record, counted by plate, over both server runs.
  std::map<std::string, int> Acknowledged() {
    std::map<std::string, int> count;
    for (srvsim::ServerSim *s : {first.get(), server.get()}) {
      if (s == nullptr) continue;
      for (const auto &r : s->acknowledged_pass_records()) ++count[r.plate];
    }
    return count;
  }
  // The device's count of stored pass records as its last heartbeat (or
  // sign-in) reported it. The test never opens the device's tables: a reader
  // beside the program could make its writes fail.
  std::optional<uint16_t> DeviceCount(srvsim::ServerSim &s) {
    const auto heartbeats = s.frames(0x13);
    const auto signIns = s.frames(0x11);
    if (heartbeats.empty() && signIns.empty()) return std::nullopt;
    if (!heartbeats.empty() && (signIns.empty() || heartbeats.back().at >= signIns.back().at)) {
      return srvsim::GetU16(heartbeats.back().frame.body.data() + 5);
    }
    return srvsim::GetU16(signIns.back().frame.body.data() + 81);
  }
  // Pass records the device stored so far, by its log (a vehicle that is
  // still in the open state when the next one arrives is stored once more as
  // it goes through, so there may be more records than vehicles).
  size_t Stored() { return jux::test::CountOf(AllLogs(dir.path()), jux::test::Gbk("增加通行记录")); }
  size_t AcknowledgedTotal() {
    size_t n = 0;
    for (const auto &[plate, times] : Acknowledged()) n += static_cast<size_t>(times);
    return n;
  }

  static constexpr int kVehicles = 16;
  std::unique_ptr<srvsim::ServerSim> server =
      std::make_unique<srvsim::ServerSim>(srvsim::Options{"127.0.0.1", 0, "Ab3dEf7h"});
  std::unique_ptr<srvsim::ServerSim> first;  // the run before the outage
  uint16_t port = 0;
  camsim::CameraSim &camera = lane.camera();
};

TEST_F(PassUploadProgram, EveryPassReachesTheServerOnceAndWaitsOutAnOutage) {
  lane.StartProgram();
  ASSERT_TRUE(Eventually([&] { return server->frames(0x13).size() >= 1; }, 30000)) << AllLogs(dir.path());

  // Server up: each record is uploaded and then deleted on the device.
  constexpr int kBefore = 5;
  for (int n = 0; n < kBefore; ++n) Vehicle(n, true);
  ASSERT_TRUE(Eventually(
      [&] { return Acknowledged().size() == kBefore && AcknowledgedTotal() == Stored() && DeviceCount(*server) == 0; },
      30000))
      << Acknowledged().size() << " " << AcknowledgedTotal() << " " << Stored() << " "
      << DeviceCount(*server).value_or(9999);

  // Server down: the records wait on the device, none is deleted.
  server->stop();
  first = std::move(server);
  for (int n = kBefore; n < kVehicles; ++n) Vehicle(n, false);
  const size_t acknowledgedBefore = AcknowledgedTotal();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t waiting = Stored() - acknowledgedBefore;
  EXPECT_GE(waiting, static_cast<size_t>(kVehicles - kBefore));

  // Server back on the same port: all of them go up, in batches of at most six.
  server = std::make_unique<srvsim::ServerSim>(srvsim::Options{"127.0.0.1", port, "Ab3dEf7h"});
  Open(*server);
  ASSERT_TRUE(server->start());
  // Its sign-in reports every record of the outage still stored.
  ASSERT_TRUE(Eventually([&] { return !server->frames(0x11).empty(); }, 90000)) << AllLogs(dir.path());
  EXPECT_EQ(srvsim::GetU16(server->frames(0x11)[0].frame.body.data() + 81), waiting);
  ASSERT_TRUE(Eventually([&] { return AcknowledgedTotal() == Stored() && DeviceCount(*server) == 0; }, 60000))
      << AllLogs(dir.path());

  // Counted on both sides: every stored record acknowledged once (none
  // lost, none twice), and every vehicle among them.
  EXPECT_EQ(AcknowledgedTotal(), Stored());
  const auto acknowledged = Acknowledged();
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kVehicles));
  for (int n = 0; n < kVehicles; ++n) EXPECT_EQ(acknowledged.count(Plate(n)), 1u) << n;
  std::printf("pass records stored %zu, acknowledged %zu (%zu while the server was down)\n", Stored(),
              AcknowledgedTotal(), waiting);
  for (const auto &u : server->request_log().passUploads) {
    EXPECT_LE(u.records.size(), 6u);
    EXPECT_FALSE(u.malformed);
  }
  // Every record is the pass the lane stored: record type 1, decided by the lane.
  for (const auto &r : server->acknowledged_pass_records()) {
    EXPECT_EQ(r.recordType, 1);
    EXPECT_EQ(r.remoteFlag, 0);
    EXPECT_NE(r.time, 0u);
  }
}

}  // namespace
}  // namespace server_UploadProgram_test
