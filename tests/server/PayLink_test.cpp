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

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_PayLink_test {

inline namespace local {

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
    // The first heartbeat's exchange ends before any order is sent: its reply
    // counts as the last frame received, which the repeat filter looks at.
    ASSERT_TRUE(StepUntil([&] {
      const auto beats = sim.frames(0x13);
      return !beats.empty() && cloud->usRequestSerialNo == beats[0].frame.serial + 1 &&
             cloud->usRequestWord == 0x1300;
    }));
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
  EXPECT_TRUE(lane.Shows(U8(u8"微信支付")));
  EXPECT_TRUE(lane.Shows(U8(u8"12.5元")));
  EXPECT_TRUE(lane.Shows(U8(u8"停车1天1小时00分钟")));
  EXPECT_TRUE(lane.Shows(U8(u8"请用微信扫码支付停车费，12.5元")));
  EXPECT_FALSE(lane.Opened());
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
  EXPECT_TRUE(lane.Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER);
  EXPECT_TRUE(lane.Shows(U8(u8"已通过微信无感支付扣款，12.5元，欢迎再次光临")));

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
  EXPECT_FALSE(lane.Opened());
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
  EXPECT_FALSE(lane.Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_MEET_WAIT);
  EXPECT_TRUE(lane.Shows(U8(u8"会车，请等待")));
  EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_ONLINE);
}

}  // namespace

inline namespace local {

// The stand-in's own release-order layout, which the device tests rely on.
TEST(PayOrdersStandIn, ReleaseOrderLayoutAndReplyCheck) {
  srvsim::ReleaseOrder o;
  o.plate = "AB12345";
  o.auxPlate = "XYZUVWQRST";
  o.channel = 33;
  o.fee = 0x1234;
  o.vehicleType = 7;
  o.colour = 8;
  o.brand = 9;
  o.recordType = 1;
  o.time = 0x01020304;
  const srvsim::Bytes body = srvsim::ReleaseOrderBody(o);
  ASSERT_EQ(body.size(), 49u);
  EXPECT_EQ(body[0], 0x37);
  EXPECT_EQ(std::string(body.begin() + 1, body.begin() + 8), "AB12345");
  EXPECT_EQ(body[8], 0);
  EXPECT_EQ(body[11], 33);
  EXPECT_EQ(body[12], 0x34);
  EXPECT_EQ(body[13], 0x12);
  EXPECT_EQ(std::string(body.begin() + 14, body.begin() + 21), "UVWQRST") << "the rest of the auxiliary plate";
  EXPECT_EQ(body[41], 7);
  EXPECT_EQ(body[42], 8);
  EXPECT_EQ(body[43], 9);
  EXPECT_EQ(body[44], 1);
  EXPECT_EQ(srvsim::GetU32(&body[45]), 0x01020304u);
  o.length = 20;
  EXPECT_EQ(srvsim::ReleaseOrderBody(o).size(), 20u);
  o.length = 49;
  o.channel = 4;
  o.waivedText = "FREE";
  const srvsim::Bytes waived = srvsim::ReleaseOrderBody(o);
  EXPECT_EQ(std::string(waived.begin() + 12, waived.begin() + 16), "FREE");

  srvsim::Frame request;
  request.type = 0x21;
  request.serial = 77;
  request.body = body;
  srvsim::Frame reply;
  reply.link = 3;
  reply.type = 0x31;
  reply.serial = 77;
  reply.coding = 0x11;
  reply.body = {0x37, 1, 0};
  for (char c : std::string(kDeviceId)) reply.body.push_back(static_cast<uint8_t>(c));
  srvsim::ReplyExpectation expect;
  expect.deviceId = kDeviceId;
  EXPECT_TRUE(srvsim::CheckReleaseReply(request, reply, expect).empty());
  reply.body[22] = '9';
  reply.serial = 78;
  EXPECT_EQ(srvsim::CheckReleaseReply(request, reply, expect).size(), 2u) << "identity and serial";
  reply.body.pop_back();
  EXPECT_FALSE(srvsim::CheckReleaseReply(request, reply, expect).empty());
}

}  // namespace
}  // namespace server_PayLink_test
