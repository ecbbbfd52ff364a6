// The lane's server wait end to end over a signed-in link to the server
// stand-in: the lane posts 0x33, the link sends it, the stand-in answers
// from its script and the reply acts on the lane (barrier, states, records),
// the stored pass going back to the stand-in as an upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "AuthorizationReplies.h"
#include "BfDateTime.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxEthernetLink.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxServerSeams.h"
#include "ServerSim.h"
#include "ServerSimRequests.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_AuthorizationLink_test {

inline namespace local {

using lanetest::LaneHarness;
using srvsim::AuthorizationAnswer;

// "粤B12345" in GBK.
const std::string kPlate = "\xD4\xC1"
                           "B12345";

class AuthorizationLink : public testing::Test {
 protected:
  void SetUp() override {
    jux::test::SetDeviceIdentity();
    tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
    d.ExistFlag_Ethernet = 1;
    d.ExistFlag_GroundSenseOne = 0;
    d.ExistFlag_GroundSenseTwo = 0;
    d.ParaBusiness_RoadWayType = 2;
    tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
    strcpy(s.ParaEthernet_FrontServerIP, "127.0.0.1");
    ASSERT_TRUE(sim_.start());
    s.ParaEthernet_FrontServerPort = sim_.port();
    // The lane stays open (running mode 1 in the sign-in and heartbeat
    // replies).
    sim_.script([](srvsim::Script &script) { script.runningMode = 1; });
    replies_.Install(sim_);
    Communication_ResetLinkRecords();
    // The program's wiring of the server link, the reply handler included.
    Server_WireSubsystems();
    lane_.Restart();
    SignIn();
  }
  void TearDown() override {
    if (link_->iSocketNo >= 0) close(link_->iSocketNo);
    link_->iSocketNo = -1;
    sim_.stop();
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
  }

  // One main-loop step's share: the link, then the lane.
  void Step() {
    Ethernet_ServerProcessFlow(link_);
    lane_.Step();
  }
  bool StepUntil(const std::function<bool()> &done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      Step();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // A device second: the link's timers and the lane's countdown, then a few
  // steps.
  void Second() {
    Ethernet_TickSecond();
    lane_.Seconds(1);
    StepUntil([] { return false; }, 20);
  }
  void SignIn() {
    link_->ucLinkStatus = 32;
    ASSERT_TRUE(StepUntil([&] { return link_->ucLinkStatus == 48 && link_->usRequestWord == 0x1300; }));
  }

  // A temporary vehicle at the exit, put into the server wait.
  void WaitingAtTheExit() {
    VehiclePlateEntry &v = lane_.Lane().tVehicle.tPlate;
    memset(&v, 0, sizeof v);
    memcpy(v.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
    v.ucVehicleType = 1;
    v.ucPlateType = 2;
    v.ulDateTime = lane_.Clock() - 1;
    lane_.Lane().ucStatus = 0xC1;
    lane_.Lane().ucSubStatus = 0;
  }

  LaneHarness lane_;
  srvsim::ServerSim sim_{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  srvsim::AuthorizationReplies replies_;
  DeviceCommServer *link_ = &tDeviceCommFrontServer;
};

TEST_F(AuthorizationLink, TemporaryGrantAtTheExitOpensAndTheRecordCarriesTheGrantsType) {
  AuthorizationAnswer grant;
  grant.result = 4;
  replies_.Push(0x33, grant);
  WaitingAtTheExit();
  ASSERT_TRUE(StepUntil([&] { return lane_.Openings() == 1; }));
  const auto asked = sim_.frames(0x33);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::string(asked[0].frame.body.begin() + 1, asked[0].frame.body.begin() + 1 + kPlate.size()), kPlate);

  // Without a second loop the pass is stored at once and uploaded.
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  EXPECT_EQ(lane_.Status(), 0x90);
  const auto uploaded = sim_.acknowledged_pass_records();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].plate, kPlate);
  EXPECT_EQ(uploaded[0].recordType, 7) << "a temporary grant's type";
  EXPECT_EQ(uploaded[0].remoteFlag, 0);
}

// A refusal prompt keeps the vehicle waiting; three service exceptions are
// answered by two resends 5 s apart, then the service-exception rule opens.
TEST_F(AuthorizationLink, ServerExceptionsAreResentThenTheRuleOpens) {
  tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
  d.NetException_AutoOpenGateAndSave_Exit = 1;
  d.NetException_AutoPassTimeEnd = 1439;
  for (int i = 0; i < 3; ++i) {
    AuthorizationAnswer exception;
    exception.result = 18;
    replies_.Push(0x33, exception);
  }
  WaitingAtTheExit();
  ASSERT_TRUE(StepUntil([&] { return link_->ucServiceExceptionCount == 1; }));
  for (int s = 0; s < 4; ++s) Second();
  EXPECT_EQ(sim_.frames(0x33).size(), 1u) << "not before 5 s";
  Second();
  ASSERT_TRUE(StepUntil([&] { return link_->ucServiceExceptionCount == 2; }));
  EXPECT_EQ(sim_.frames(0x33).size(), 2u);
  EXPECT_EQ(lane_.Openings(), 0);
  for (int s = 0; s < 5; ++s) Second();
  ASSERT_TRUE(StepUntil([&] { return lane_.Openings() == 1; }));
  EXPECT_EQ(sim_.frames(0x33).size(), 3u);
  EXPECT_EQ(link_->ucServiceExceptionCount, 2);
  // Stored at once, uploaded and acknowledged.
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  const auto uploaded = sim_.acknowledged_pass_records();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].remoteFlag, 10) << "opened by the service-exception rule";
  EXPECT_EQ(uploaded[0].plate, kPlate);
}

// A grant keeps the await word: a vehicle that has not passed (second loop,
// nothing stored yet) is asked for again after 16 s and granted again.
TEST_F(AuthorizationLink, ASlowVehicleIsGrantedAgain) {
  lane_.Dynamic().ExistFlag_GroundSenseTwo = 1;
  AuthorizationAnswer grant;
  grant.result = 4;
  replies_.Push(0x33, grant);
  replies_.Push(0x33, grant);
  WaitingAtTheExit();
  ASSERT_TRUE(StepUntil([&] { return lane_.Openings() == 1; }));
  EXPECT_EQ(link_->usRequestWord, 0x3300);
  for (int s = 0; s < 15; ++s) Second();
  EXPECT_EQ(sim_.frames(0x33).size(), 1u);
  Second();
  ASSERT_TRUE(StepUntil([&] { return lane_.Openings() == 2; }));
  EXPECT_EQ(sim_.frames(0x33).size(), 2u);
  EXPECT_EQ(lane_.Status(), 0xD7);
  EXPECT_TRUE(lane_.StoredPasses().empty()) << "stored when the loops report the passage";
}

}  // namespace
}  // namespace server_AuthorizationLink_test
