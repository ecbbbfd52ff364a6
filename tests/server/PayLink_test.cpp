// Payment notices and release orders end to end: the server stand-in sends
// them over a signed-in cloud link on loopback, the lane runs in-process on
// the lane harness, and the test checks what the driver saw and heard, the
// barrier and the device's replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "GbkText.h"
#include "JuxBusiness.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxEthernet.h"
#include "JuxEthernetLink.h"
#include "JuxPaymentPrompt.h"
#include "JuxServerSeams.h"
#include "PayOrders.h"
#include "ServerCommands.h"
#include "ServerSim.h"
#include "lane_harness.h"
#include "server_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using lanetest::LaneHarness;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Gbk(const char8_t *text) { return standin::Utf8ToGbk(U8(text)).value(); }

constexpr char kDeviceId[] = "12345678901234567890";

class PayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server_WireSubsystems();
    jux::test::SetDeviceIdentity(kDeviceId, "12345678");
    Communication_ResetLinkRecords();
    auto &s = *pDeviceParameterStaticInfo;
    s.ParaEthernet_CloudServerUseFlag = 1;
    s.ParaEthernet_DnsUseFlag = 0;
    strcpy(s.ParaEthernet_CloudServerIP, "127.0.0.1");
    lane.Dynamic().ExistFlag_Ethernet = 1;
    lane.Dynamic().ExistFlag_Voice = 2;
    lane.Dynamic().ParaBusiness_RoadWayType = 2;  // an exit
    lane.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex = 6;
    lane.Restart();
    ASSERT_TRUE(sim.start());
    s.ParaEthernet_CloudServerPort = sim.port();
    cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    ASSERT_TRUE(StepUntil([&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; })) << lane.Log();
    // A temporary vehicle waits at the exit for the server.
    memcpy(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, Gbk(u8"粤B12345").data(), 8);
    lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
    lane.ClearOutputs();
  }
  void TearDown() override {
    if (cloud->iSocketNo >= 0) close(cloud->iSocketNo);
    cloud->iSocketNo = -1;
    sim.stop();
  }

  bool StepUntil(const std::function<bool()> &done, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      Ethernet_ServerProcessFlow(cloud);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Runs a send of the stand-in on its own thread while the link (and the
  // lane behind it) is stepped here, on the test's main thread.
  srvsim::CommandOutcome WhileStepping(std::function<srvsim::CommandOutcome()> send) {
    auto outcome = std::async(std::launch::async, std::move(send));
    StepUntil([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return outcome.get();
  }
  srvsim::CommandOutcome Release(const srvsim::ReleaseOrder &order, uint16_t serial) {
    srvsim::ReplyExpectation expect;
    expect.linkByte = 3;
    expect.deviceId = kDeviceId;
    const srvsim::Bytes body = srvsim::ReleaseOrderBody(order);
    return WhileStepping([=, this] { return srvsim::SendReleaseOrder(sim, body, serial, expect); });
  }
  bool Opened() const {
    for (const auto &o : lane.Outputs())
      if (o.kind == lanetest::LaneOutput::kOpenGate) return true;
    return false;
  }
  bool Shows(const std::string &text) const {
    const auto texts = lane.BoardTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  LaneHarness lane;
  srvsim::ServerSim sim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  DeviceCommServer *cloud = &tDeviceCommCloudServer;
};

TEST_F(PayLinkTest, PaymentNoticeShowsItsPromptAndIsAnswered) {
  EXPECT_EQ(Communication_ServerCommandHooks().NoticePay, &Communication_Notice_Pay) << "wired at start-up";
  srvsim::CommandSender sender(sim, 3, kDeviceId);
  srvsim::PaymentNotice notice;
  notice.plate = Gbk(u8"粤B12345");
  notice.minutes = 1500;
  notice.parkingFee = 125;
  notice.realFee = 125;
  notice.methods = 0x01;
  const srvsim::CommandOutcome outcome =
      WhileStepping([&] { return sender.send(srvsim::NoticePayBody(notice)); });
  EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  EXPECT_TRUE(Shows(U8(u8"微信支付")));
  EXPECT_TRUE(Shows(U8(u8"12.5元")));
  EXPECT_TRUE(Shows(U8(u8"停车1天1小时00分钟")));
  EXPECT_TRUE(Shows(U8(u8"请用微信扫码支付停车费，12.5元")));
  EXPECT_FALSE(Opened());
  EXPECT_EQ(uint16_t{lane.Lane().tPaymentNotice.RealFee}, 125);
}

TEST_F(PayLinkTest, ReleaseOrderOpensTheExitWithItsChannelText) {
  // The repeat filter compares with the last frame received only: nothing
  // else may come in between the order and its repeat. The first heartbeat
  // (after the pre-payment download) is answered and read first, and the
  // upload of the stored pass is left unanswered.
  sim.script([](srvsim::Script &s) { s.withhold.insert(0x38); });
  ASSERT_TRUE(StepUntil([&] { return sim.frames(0x13).size() >= 1; }));
  StepUntil([] { return false; }, 300);
  srvsim::ReleaseOrder order;
  order.plate = Gbk(u8"粤B12345");
  order.channel = 33;
  order.fee = 125;
  const srvsim::CommandOutcome outcome = Release(order, 0x3701);
  EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  EXPECT_TRUE(Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER);
  EXPECT_TRUE(Shows(U8(u8"已通过微信无感支付扣款，12.5元，欢迎再次光临")));

  // The same order again with its serial is a repeat: neither carried out
  // nor answered again. A notice sent behind it marks when the device has
  // read both (it handles frames in order).
  lane.ClearOutputs();
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
  srvsim::Frame again;
  again.type = 0x21;
  again.serial = 0x3701;
  again.coding = 0x11;
  again.body = srvsim::ReleaseOrderBody(order);
  ASSERT_TRUE(sim.send_frame(again));
  srvsim::CommandSender sender(sim, 3, kDeviceId);
  srvsim::PaymentNotice notice;
  notice.plate = order.plate;
  const srvsim::CommandOutcome marker = WhileStepping([&] { return sender.send(srvsim::NoticePayBody(notice)); });
  EXPECT_TRUE(marker.ok());
  EXPECT_FALSE(Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_CONFIRM);
  EXPECT_EQ(sim.frames(0x37).size(), 1u) << "one reply only";
}

TEST_F(PayLinkTest, ReleaseOrderHoldsAVehicleInThePassage) {
  lane.Dynamic().ExistFlag_VehicleMeeting = 3;
  lane.Io(1, 1, 0, 1);  // the far end's loop holds a vehicle
  lane.Ticks(2);
  srvsim::ReleaseOrder order;
  order.plate = Gbk(u8"粤B12345");
  order.channel = 2;
  const srvsim::CommandOutcome outcome = Release(order, 0x3702);
  EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  EXPECT_FALSE(Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_MEET_WAIT);
  EXPECT_TRUE(Shows(U8(u8"会车，请等待")));
  EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_ONLINE);
}

}  // namespace
