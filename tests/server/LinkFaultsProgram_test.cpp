// The real lane controller against a cloud server stand-in that cuts a
// frame short and resends an order: the order behind the cut frame is
// carried out at once, the resent order opens nothing more, and the log
// does not fill with the waiting frame.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "PayOrders.h"
#include "ProgramFixture.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_LinkFaultsProgram_test {

inline namespace local {

using jux::test::AllLogs;
using Clock = std::chrono::steady_clock;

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

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LinkFaultsProgram : public jux::test::LaneProgramFixture {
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
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
    lane.StartProgram();
    ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 1; }, 30000)) << AllLogs(dir.path());
  }

  srvsim::ServerSim &cloud = lane.cloud();
};

TEST_F(LinkFaultsProgram, AnOrderBehindACutFrameOpensOnceAndItsResendNothing) {
  // A 260-byte frame of which only 100 bytes ever come.
  srvsim::Frame cut;
  cut.type = 0x21;
  cut.serial = 0x700;
  cut.coding = 0x11;
  cut.nonce = cloud.current_nonce();
  cut.body = srvsim::Bytes(240, 0x25);
  const srvsim::Bytes wire = srvsim::Encode(cut, srvsim::KeyFromText(kDeviceKey));
  ASSERT_TRUE(cloud.inject(std::span<const uint8_t>(wire.data(), 100)));

  srvsim::ReleaseOrder order;
  order.plate = "\xD4\xC1"
                "B12345";
  srvsim::ReplyExpectation expect;
  expect.linkByte = 3;
  expect.deviceId = kDeviceId;
  const srvsim::CommandOutcome released =
      srvsim::SendReleaseOrder(cloud, srvsim::ReleaseOrderBody(order), 0x701, expect, 5000);
  ASSERT_TRUE(released.ok()) << testing::PrintToString(released.problems) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 5000)) << AllLogs(dir.path());

  // Another order in between, then the release order again with its serial.
  srvsim::CommandSender sender(cloud, 3, kDeviceId);
  ASSERT_TRUE(sender.send(srvsim::ParkingSpaceBody(4, 8)).ok()) << AllLogs(dir.path());
  ASSERT_TRUE(cloud.send_frame(released.request));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(cloud.frames(0x37).size(), 1u) << "the resent order is not answered";
  EXPECT_EQ(Openings(), 1u) << "nor carried out";
  EXPECT_TRUE(sender.send(srvsim::RunningModeBody(1)).ok()) << "the link goes on";

  // The waiting frame was reported when its bytes came, not on every pass.
  EXPECT_LE(Count(AllLogs(dir.path()), "length no enough"), 2u);
}

}  // namespace
}  // namespace server_LinkFaultsProgram_test
