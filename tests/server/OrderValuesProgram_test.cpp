// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller, an exit lane that asks the server about
// temporary vehicles, against an honest keyed cloud server stand-in: orders
// carrying values the protocol gives a meaning to beyond the everyday ones
// are carried out and answered as a person at the lane and the server see
// it (barrier, board, stored and uploaded records, parameter files), next
// to the everyday values they always were.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "GbkText.h"
#include "PayOrders.h"
#include "ProgramFixture.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_OrderValuesProgram_test {

inline namespace local {

using jux::test::AllLogs;
using rig::Eventually;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Ab3dEf7h";
const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Gbk(const char8_t *text) { return standin::Utf8ToGbk(U8(text)).value(); }

class OrderValuesProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDeviceId(kDeviceId, kDeviceKey);
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             std::to_string(cloud.port()) + "\nParaEthernet_FrontServerUseFlag=0\n");
    // An exit lane without loops whose temporary vehicles wait for the
    // server (out mode 3).
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                         "ParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=3\n");
    lane.StartProgram();
    ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 1; }, 30000)) << AllLogs(dir.path());
  }

  // Every LED line and spoken text the board was told (UTF-8).
  bool Told(const std::string &text) {
    for (const auto &m : lane.Board()) {
      for (const auto &line : m.lines)
        if (line.text == text) return true;
      for (const auto &t : m.texts)
        if (t == text) return true;
    }
    return false;
  }
  // A board line that holds the text (the layout may add to it).
  bool Shows(const std::string &text) {
    for (const auto &m : lane.Board()) {
      for (const auto &line : m.lines)
        if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string Described() {
    std::string all;
    for (const auto &m : lane.Board()) all += boardsim::DescribeBoardMessage(m) + "\n";
    return all;
  }
  // The pass the server acknowledged for a plate (GBK, as uploaded).
  std::optional<srvsim::UploadedPassRecord> Uploaded(const std::string &plateGbk) {
    for (const srvsim::UploadedPassRecord &r : cloud.acknowledged_pass_records())
      if (r.plate == plateGbk) return r;
    return std::nullopt;
  }

  // A vehicle read at the exit, which then waits for the server: its
  // authorisation request has reached the stand-in.
  void VehicleWaits(const std::string &plateGbk) {
    const size_t asked = cloud.frames(0x33).size();
    ASSERT_TRUE(lane.PushPlate(plateGbk, kBlue));
    ASSERT_TRUE(cloud.wait_frames(0x33, asked + 1, 20000)) << AllLogs(dir.path());
  }

  // The release order as the server sends it, answered with the device id.
  bool Release(const std::string &plateGbk, uint8_t recordType, uint8_t channel, uint16_t serial) {
    srvsim::ReleaseOrder order;
    order.plate = plateGbk;
    order.recordType = recordType;
    order.channel = channel;
    order.time = static_cast<uint32_t>(time(nullptr) + 28800);
    srvsim::ReplyExpectation expect;
    expect.linkByte = 3;
    expect.deviceId = kDeviceId;
    const srvsim::CommandOutcome outcome =
        srvsim::SendReleaseOrder(cloud, srvsim::ReleaseOrderBody(order), serial, expect);
    EXPECT_TRUE(outcome.ok()) << testing::PrintToString(outcome.problems) << AllLogs(dir.path());
    return outcome.ok();
  }

  srvsim::ServerSim &cloud = lane.cloud();
  srvsim::CommandSender sender{cloud, 3, kDeviceId};
};

// A release with record type 12 ("any other value: temporary") and payment
// channel 7 (no prompt of its own) opens the barrier for the waiting
// vehicle, is answered, and its pass is stored and uploaded with type 12;
// the everyday release (type 2, channel 2, "paid") does the same for the
// next vehicle, with its prompt.
TEST_F(OrderValuesProgram, ReleaseOfRecordTypeTwelveAndChannelSevenOpensStoresAndIsAnswered) {
  const std::string first = Gbk(u8"粤B12345");
  ASSERT_NO_FATAL_FAILURE(VehicleWaits(first));
  ASSERT_EQ(Openings(), 0u);
  ASSERT_TRUE(Release(first, 12, 7, 0x7101));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return Shows(U8(u8"临时车")) && Told(U8(u8"粤B12345")); }, 10000)) << Described();
  // The pass is stored, then uploaded (and, acknowledged, taken off the
  // card): the server holds it with the order's record type.
  ASSERT_TRUE(Eventually([&] { return Uploaded(first).has_value(); }, 30000)) << AllLogs(dir.path());
  EXPECT_EQ(Uploaded(first)->recordType, 12);
  EXPECT_EQ(Uploaded(first)->remoteFlag, 0);

  const std::string second = Gbk(u8"粤C54321");
  ASSERT_NO_FATAL_FAILURE(VehicleWaits(second));
  ASSERT_TRUE(Release(second, 2, 2, 0x7102));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 10000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"支付成功，欢迎再次光临")); }, 10000)) << Described();
  ASSERT_TRUE(Eventually([&] { return Uploaded(second).has_value(); }, 30000)) << AllLogs(dir.path());
  EXPECT_EQ(Uploaded(second)->recordType, 2);
  EXPECT_EQ(AllLogs(dir.path()).find("refused"), std::string::npos) << AllLogs(dir.path());
}

// A parameter push holding items of codes the lane does not know, and
// values named "any other" (voice 0, an ETC type without a driver),
// applies every item the lane knows and is answered with the list's
// version; the parameter file holds the new values.
TEST_F(OrderValuesProgram, ParameterPushWithUnknownCodesAppliesTheRestAndIsAnswered) {
  const srvsim::Version version{0, 0, 0, 0, 0, 0, 0x24, 0x07};
  srvsim::ReplyExpectation expect;
  expect.linkByte = 3;
  expect.deviceId = kDeviceId;
  expect.version = version;
  const srvsim::CommandOutcome outcome = sender.send(
      srvsim::SetParameterBody({{100, {7}}, {45, {0}}, {200, {1, 2, 3}}, {90, {9}}, {44, {5}}, {0, {}}}, version),
      expect);
  EXPECT_TRUE(outcome.ok()) << testing::PrintToString(outcome.problems) << AllLogs(dir.path());
  const std::string file = jux::test::ReadFile("WUV80XN.Parameter.Dynamic");
  EXPECT_NE(file.find("ExistFlag_Voice=0"), std::string::npos) << file;
  EXPECT_NE(file.find("ETC_DeviceType=9"), std::string::npos) << file;
  EXPECT_NE(file.find("ParaCommunication_HeartBeatTimeOut=5"), std::string::npos) << file;
  // The link goes on: the next order is answered too.
  EXPECT_TRUE(sender.send(srvsim::ParkingSpaceBody(12000, 12000)).ok()) << AllLogs(dir.path());
}

}  // namespace
}  // namespace server_OrderValuesProgram_test
