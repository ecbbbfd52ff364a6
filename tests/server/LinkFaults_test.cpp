// The lane and its server link against a server stand-in that answers late,
// resends, truncates and drops: no barrier opens for the wrong vehicle, no
// pass is stored or uploaded twice, and no vehicle or link is left stuck.
// Each fault beside the plain case it must keep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "AuthorizationReplies.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxEthernetLink.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxSeams.h"
#include "JuxServerSeams.h"
#include "PayOrders.h"
#include "ServerCommands.h"
#include "ServerSim.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_LinkFaults_test {

inline namespace local {

using lanetest::LaneHarness;
using srvsim::AuthorizationAnswer;

constexpr char kDeviceId[] = "12345678901234567890";
// "粤B12345" and "粤B67890" in GBK.
const std::string kFirst = "\xD4\xC1"
                           "B12345";
const std::string kSecond = "\xD4\xC1"
                            "B67890";

AuthorizationAnswer Answer(uint16_t result, bool silent = false) {
  AuthorizationAnswer a;
  a.result = result;
  a.silent = silent;
  return a;
}

class LinkFaults : public testing::Test {
 protected:
  void SetUp() override {
    jux::test::SetDeviceIdentity(kDeviceId, "12345678");
    tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
    d.ExistFlag_Ethernet = 1;
    d.ExistFlag_GroundSenseOne = 0;
    d.ExistFlag_GroundSenseTwo = 0;
    d.ParaBusiness_RoadWayType = 2;
    d.NetException_Timeout = 16;
    tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
    strcpy(s.ParaEthernet_FrontServerIP, "127.0.0.1");
    ASSERT_TRUE(sim_.start());
    s.ParaEthernet_FrontServerPort = sim_.port();
    sim_.script([](srvsim::Script &script) { script.runningMode = 1; });
    replies_.Install(sim_);
    Communication_ResetLinkRecords();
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
  void Second() {
    Ethernet_TickSecond();
    lane_.Seconds(1);
    StepUntil([] { return false; }, 20);
  }
  // Device seconds until the condition holds (at most n).
  bool SecondsUntil(const std::function<bool()> &done, int n) {
    for (int i = 0; i < n; ++i) {
      if (StepUntil(done, 20)) return true;
      Ethernet_TickSecond();
      lane_.Seconds(1);
    }
    return StepUntil(done, 200);
  }
  void SignIn() {
    link_->ucLinkStatus = 32;
    ASSERT_TRUE(StepUntil([&] { return link_->ucLinkStatus == 48 && link_->usRequestWord == 0x1300; }));
  }
  // A stand-in send on its own thread while the link and lane are stepped.
  srvsim::CommandOutcome WhileStepping(std::function<srvsim::CommandOutcome()> send) {
    auto outcome = std::async(std::launch::async, std::move(send));
    StepUntil([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return outcome.get();
  }
  srvsim::CommandOutcome Release(const std::string &plate, uint16_t serial, int waitMs = 5000) {
    srvsim::ReleaseOrder order;
    order.plate = plate;
    order.time = lane_.Clock();
    srvsim::ReplyExpectation expect;
    expect.linkByte = 2;
    expect.deviceId = kDeviceId;
    const srvsim::Bytes body = srvsim::ReleaseOrderBody(order);
    return WhileStepping([=, this] { return srvsim::SendReleaseOrder(sim_, body, serial, expect, waitMs); });
  }

  // A temporary vehicle at the exit, put into the server wait.
  void WaitingAtTheExit(const std::string &plate) {
    VehiclePlateEntry &v = lane_.Lane().tVehicle.tPlate;
    memset(&v, 0, sizeof v);
    memcpy(v.ucVehiclePlateNumber, plate.data(), plate.size());
    v.ucVehicleType = 1;
    v.ucPlateType = 2;
    v.ulDateTime = lane_.Clock() - 1;
    lane_.Lane().ucStatus = 0xC1;
    lane_.Lane().ucSubStatus = 0;
  }
  static void AddDeduction(const std::string &plate, uint16_t fee) {
    PayByCardRecordEntry e{};
    memcpy(e.ucVehiclePlateNumber, plate.data(), std::min<size_t>(plate.size(), 10));
    e.ulDateTime = 1700000000u;
    e.RealFee = fee;
    e.DeductType = 3;
    ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
  }
  static void AddPass(const std::string &plate) {
    PassRecordEntry e{};
    memcpy(e.ucVehiclePlateNumber, plate.data(), std::min<size_t>(plate.size(), 10));
    e.ucRecordType = 2;
    e.ulDateTime = 1700000000u;
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }

  LaneHarness lane_;
  srvsim::ServerSim sim_{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  srvsim::AuthorizationReplies replies_;
  DeviceCommServer *link_ = &tDeviceCommFrontServer;
};

// The first vehicle's request is answered only after the second vehicle's
// request replaced it: that grant must not open for the second vehicle.
// The second vehicle's own grant (its request resent after 16 s) opens.
TEST_F(LinkFaults, ALateGrantForAReplacedRequestOpensNothing) {
  replies_.Push(0x33, Answer(4));                // the first vehicle's grant, held back
  replies_.Push(0x33, Answer(1, true));          // the second vehicle: no answer at first
  replies_.Push(0x33, Answer(4));                // then its grant
  sim_.script([](srvsim::Script &s) { s.holdReplies[0x33] = 1; });
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return sim_.held() == 1; }));
  WaitingAtTheExit(kSecond);
  ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x33).size() == 2 && link_->usRequestWord == 0x3300; }));
  const auto asked = sim_.frames(0x33);
  EXPECT_NE(asked[0].frame.serial, asked[1].frame.serial);

  ASSERT_EQ(sim_.release_held(), 1u);
  StepUntil([] { return false; }, 500);
  EXPECT_EQ(lane_.Openings(), 0) << "the first vehicle's grant opened for the second";
  EXPECT_EQ(lane_.Status(), 0xC1);
  EXPECT_NE(lane_.Log().find("Mismatch"), std::string::npos);
  EXPECT_EQ(link_->usRequestWord, 0x3300) << "the wait goes on";

  // The plain case: the answer to the awaited request opens.
  ASSERT_TRUE(SecondsUntil([&] { return lane_.Openings() == 1; }, 20));
  ASSERT_EQ(sim_.frames(0x33).size(), 3u);
  EXPECT_EQ(sim_.frames(0x33)[2].frame.serial, asked[1].frame.serial) << "the same request, sent again";
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  const auto uploaded = sim_.acknowledged_pass_records();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].plate, kSecond);
  EXPECT_EQ(uploaded[0].recordType, 7);
}

// A release order resent with its serial after another frame is neither
// carried out nor answered again; a new order is.
TEST_F(LinkFaults, AResentReleaseOrderOpensOnce) {
  const auto first = Release(kFirst, 0x500);
  ASSERT_TRUE(first.ok()) << testing::PrintToString(first.problems);
  ASSERT_TRUE(StepUntil([&] { return sim_.acknowledged_pass_records().size() == 1; }));
  srvsim::CommandSender sender(sim_, 2, kDeviceId);
  const auto spaces = WhileStepping([&] { return sender.send(srvsim::ParkingSpaceBody(3, 9)); });
  ASSERT_TRUE(spaces.ok()) << testing::PrintToString(spaces.problems);

  // The same order again, serial and all.
  ASSERT_TRUE(sim_.send_frame(first.request));
  StepUntil([] { return false; }, 1500);
  EXPECT_EQ(sim_.frames(0x37).size(), 1u) << "a resent order is not answered again";
  EXPECT_EQ(lane_.Openings(), 1);
  EXPECT_EQ(sim_.acknowledged_pass_records().size(), 1u);

  // The plain case: a new order (new serial) for the next vehicle opens.
  const auto next = Release(kSecond, 0x501);
  ASSERT_TRUE(next.ok()) << testing::PrintToString(next.problems);
  ASSERT_TRUE(StepUntil([&] { return sim_.acknowledged_pass_records().size() == 2; }));
  EXPECT_EQ(sim_.acknowledged_pass_records()[1].plate, kSecond);
  EXPECT_EQ(lane_.Openings(), 2);
}

// A pass-record upload whose await the next vehicle's request replaced: its
// acknowledgement, arriving late, still deletes exactly its rows, so the
// batch is not uploaded again; the vehicle's request was not held back.
TEST_F(LinkFaults, ALateUploadAcknowledgementSettlesItsBatch) {
  AddPass("A1");
  AddPass("A2");
  sim_.script([](srvsim::Script &s) { s.holdReplies[0x38] = 1; });
  Business_PostRequest(0x38);
  ASSERT_TRUE(StepUntil([&] { return sim_.held() == 1; }));
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x33).size() == 1; })) << "the vehicle's request goes at once";
  ASSERT_EQ(sim_.release_held(), 1u);
  ASSERT_TRUE(StepUntil([&] { return usPassRecordUseCount == 0; })) << lane_.Log();
  // Heartbeats and their upload turns come and go: the batch stays sent once.
  for (int s = 0; s < 40; ++s) Second();
  EXPECT_EQ(sim_.frames(0x38).size(), 1u);
  EXPECT_GE(sim_.frames(0x13).size(), 2u);

  // The plain case: an upload acknowledged while awaited deletes its rows.
  AddPass("B1");
  Business_PostRequest(0x38);
  ASSERT_TRUE(StepUntil([&] { return usPassRecordUseCount == 0; }));
  EXPECT_EQ(sim_.frames(0x38).size(), 2u);
}

// A deduction upload whose await the lane's pass-record post replaced (the
// barrier opens in the step that stored the deduction): its late
// acknowledgement still marks exactly its row, so the server gets the
// deduction once; the pass-record upload was not held back.
TEST_F(LinkFaults, ALateDeductionAcknowledgementSettlesItsRecord) {
  lane_.Dynamic().ETC_DeviceType = 1;  // deductions are uploaded after the pass records
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  PayByCardRecord_GetCount(1);
  AddDeduction(kFirst, 350);
  sim_.script([](srvsim::Script &s) { s.holdReplies[0x3D] = 1; });
  Business_PostRequest(0x3D);
  ASSERT_TRUE(StepUntil([&] { return sim_.held() == 1; }));
  AddPass("A1");
  Business_PostRequest(0x38);
  ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x38).size() == 1; })) << "the pass records go at once";
  ASSERT_EQ(sim_.release_held(), 1u);
  ASSERT_TRUE(StepUntil([&] { return usPayByCardRecordUseCount == 0 && usPassRecordUseCount == 0; })) << lane_.Log();
  EXPECT_NE(lane_.Log().find("late Pay By Card Record reply"), std::string::npos);
  // Heartbeats and their upload turns come and go: the deduction stays sent once.
  for (int s = 0; s < 40; ++s) Second();
  EXPECT_EQ(sim_.frames(0x3D).size(), 1u);
  EXPECT_EQ(sim_.frames(0x38).size(), 1u);
  EXPECT_GE(sim_.frames(0x13).size(), 2u);
  ASSERT_EQ(sim_.request_log().deductionUploads.size(), 1u);
  EXPECT_TRUE(sim_.request_log().deductionUploads[0].acknowledged);
  EXPECT_EQ(PayByCardRecord_GetCount(1), 0);
  EXPECT_EQ(PayByCardRecord_GetCount(2), 1) << "the ETC unit has still to get it";

  // The plain case: a deduction acknowledged while awaited marks its row.
  AddDeduction(kSecond, 120);
  Business_PostRequest(0x3D);
  ASSERT_TRUE(StepUntil([&] { return usPayByCardRecordUseCount == 0; }));
  const auto uploads = sim_.request_log().deductionUploads;
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_TRUE(uploads[1].record.has_value());
  EXPECT_EQ(uploads[1].record->realFee, 120);
  EXPECT_TRUE(uploads[1].acknowledged);
  for (int s = 0; s < 10; ++s) Second();
  EXPECT_EQ(sim_.frames(0x3D).size(), 2u);
}

// An upload whose await the next vehicle's request replaced, and whose
// acknowledgement is still on its way when the heartbeat after that request
// asks for the records again: its rows wait for that acknowledgement (they
// went under a new serial before, and the server got them twice). When the
// acknowledgement never comes they go again once its reply wait has passed,
// as after any time-out, and nothing is lost. Pass records and deductions.
TEST_F(LinkFaults, RowsWhoseAcknowledgementIsOnItsWayAreNotSentAgain) {
  const struct {
    const char *name;
    uint8_t command;
    bool acknowledgementComes;
  } cases[] = {
      {"pass records, late acknowledgement", 0x38, true},
      {"pass records, no acknowledgement", 0x38, false},
      {"deduction, late acknowledgement", 0x3D, true},
      {"deduction, no acknowledgement", 0x3D, false},
  };
  lane_.Dynamic().ETC_DeviceType = 1;  // deductions are uploaded after the pass records
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PassRecord_Initialize();
    PassRecord_GetCount();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    PayByCardRecord_GetCount(1);
    const bool passes = c.command == 0x38;
    const size_t uploadsBefore = sim_.frames(c.command).size();
    if (passes) {
      AddPass("A1");
    } else {
      AddDeduction(kFirst, 350);
    }
    sim_.script([&](srvsim::Script &s) { s.holdReplies[c.command] = 1; });
    Business_PostRequest(c.command);
    ASSERT_TRUE(StepUntil([&] { return sim_.held() == 1; }));
    // The vehicle's request replaces the await; its answer (wait on) is
    // followed by heartbeats whose replies ask for the records again.
    const size_t beats = sim_.frames(0x13).size();
    WaitingAtTheExit(kFirst);
    ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x33).size() >= 1 && sim_.frames(0x13).size() > beats; }));
    for (int s = 0; s < 6; ++s) Second();
    EXPECT_GE(sim_.frames(0x13).size(), beats + 2);
    EXPECT_EQ(sim_.frames(c.command).size(), uploadsBefore + 1) << "sent again while its acknowledgement may come";
    if (c.acknowledgementComes) {
      ASSERT_EQ(sim_.release_held(), 1u);
      ASSERT_TRUE(StepUntil([&] { return (passes ? usPassRecordUseCount : usPayByCardRecordUseCount) == 0; }));
      for (int s = 0; s < 20; ++s) Second();
      EXPECT_EQ(sim_.frames(c.command).size(), uploadsBefore + 1);
    } else {
      ASSERT_TRUE(SecondsUntil([&] { return (passes ? usPassRecordUseCount : usPayByCardRecordUseCount) == 0; }, 20));
      EXPECT_EQ(sim_.frames(c.command).size(), uploadsBefore + 2) << "sent again after its reply wait";
      sim_.script([](srvsim::Script &s) { s.holdReplies.clear(); });
      sim_.release_held();  // the first answer, come at last, settles nothing more
      StepUntil([] { return false; }, 100);
      EXPECT_EQ(sim_.frames(c.command).size(), uploadsBefore + 2);
    }
    lane_.Restart();
    StepUntil([&] { return link_->usRequestWord == 0x1300; }, 3000);
  }
}

// The camera does not take the barrier command of a grant: nothing is
// stored or uploaded until the opening has gone out; once the camera
// answers again, the barrier opens and the pass is stored.
TEST_F(LinkFaults, AFailedOpeningGoesAgainWhenTheCameraIsBack) {
  replies_.Push(0x33, Answer(4));
  lane_.OpenGateFails(true);
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return lane_.Status() == 0xD7; }));
  for (int s = 0; s < 3; ++s) Second();
  EXPECT_EQ(lane_.Openings(), 0);
  EXPECT_TRUE(lane_.StoredPasses().empty()) << "stored although the barrier never opened";
  EXPECT_TRUE(sim_.frames(0x38).empty());
  EXPECT_EQ(lane_.Status(), 0xD7) << "the lane still holds the vehicle";

  lane_.OpenGateFails(false);
  Second();
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  EXPECT_EQ(lane_.Openings(), 1);
  EXPECT_EQ(sim_.acknowledged_pass_records()[0].plate, kFirst);
  EXPECT_EQ(lane_.Status(), 0x90);
}

// A failed opening whose vehicle is replaced by the next one: nothing is
// stored for the vehicle that never got through.
TEST_F(LinkFaults, AFailedOpeningIsDroppedWithItsVehicle) {
  replies_.Push(0x33, Answer(4));
  lane_.OpenGateFails(true);
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return lane_.Status() == 0xD7; }));
  lane_.PushPlate(kSecond);
  ASSERT_TRUE(StepUntil([&] { return lane_.Status() != 0xD7; }));
  lane_.OpenGateFails(false);
  for (int s = 0; s < 2; ++s) Second();
  EXPECT_TRUE(lane_.StoredPasses().empty());
  EXPECT_EQ(lane_.Openings(), 0);
  EXPECT_EQ(lanetest::PlateOf(lane_.Lane().tVehicle.tPlate.ucVehiclePlateNumber), kSecond);
}

// The link drops after the request went out and comes back before the
// network time-out: the request goes again and its answer decides.
TEST_F(LinkFaults, ARequestLostWithTheLinkIsAskedAgain) {
  replies_.Push(0x33, Answer(1, true));
  replies_.Push(0x33, Answer(4));
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x33).size() == 1; }));
  sim_.close_client();
  ASSERT_TRUE(StepUntil([&] { return link_->ucLinkStatus != 48; }));
  ASSERT_TRUE(StepUntil([&] { return lane_.SubStatus() == 3; }));
  ASSERT_TRUE(SecondsUntil([&] { return lane_.Openings() == 1; }, 15)) << lane_.Log();
  EXPECT_EQ(sim_.frames(0x33).size(), 2u);
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  EXPECT_EQ(sim_.acknowledged_pass_records()[0].remoteFlag, 0);
  EXPECT_EQ(sim_.acknowledged_pass_records()[0].recordType, 7);
}

// Result 19 to the request: the link signs in again at once and the request
// goes again; the vehicle is granted, not opened as a network time-out.
TEST_F(LinkFaults, ASignInAgainRequestIsFollowedByTheRequestAgain) {
  tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
  d.NetException_AutoOpenGateAndSave_Exit = 1;
  d.NetException_AutoPassTimeEnd = 1439;
  replies_.Push(0x33, Answer(19));
  replies_.Push(0x33, Answer(4));
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(SecondsUntil([&] { return lane_.Openings() == 1; }, 20)) << lane_.Log();
  EXPECT_EQ(sim_.frames(0x33).size(), 2u);
  EXPECT_EQ(sim_.frames(0x10).size(), 2u) << "signed in again";
  ASSERT_TRUE(StepUntil([&] { return !sim_.acknowledged_pass_records().empty(); }));
  EXPECT_EQ(sim_.acknowledged_pass_records()[0].remoteFlag, 0) << "granted, not a time-out opening";
  EXPECT_EQ(sim_.acknowledged_pass_records()[0].recordType, 7);
}

// The plain case the re-ask must keep: a server that does not come back
// leaves the network time-out opening.
TEST_F(LinkFaults, ALinkThatStaysAwayStillEndsInTheTimeOutOpening) {
  tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
  d.NetException_AutoOpenGateAndSave_Exit = 1;
  d.NetException_AutoPassTimeEnd = 1439;
  replies_.Push(0x33, Answer(1, true));
  WaitingAtTheExit(kFirst);
  ASSERT_TRUE(StepUntil([&] { return sim_.frames(0x33).size() == 1; }));
  sim_.stop();
  ASSERT_TRUE(StepUntil([&] { return lane_.SubStatus() == 3; }));
  ASSERT_TRUE(SecondsUntil([&] { return lane_.Openings() == 1; }, 20)) << lane_.Log();
  ASSERT_TRUE(StepUntil([&] { return !lane_.StoredPasses().empty(); }));
  const auto stored = lane_.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ucRemoteOperateFlag, 8);
}

// A frame cut short by the server must not hide the order behind it.
TEST_F(LinkFaults, AnOrderBehindACutFrameIsCarriedOut) {
  srvsim::Frame longFrame;
  longFrame.type = 0x21;
  longFrame.serial = 0x700;
  longFrame.coding = 0x11;
  longFrame.nonce = sim_.current_nonce();
  longFrame.body = srvsim::Bytes(240, 0x25);
  const srvsim::Bytes wire = srvsim::Encode(longFrame, srvsim::KeyFromText("12345678"));
  ASSERT_TRUE(sim_.inject(std::span<const uint8_t>(wire.data(), 100)));
  const auto order = Release(kFirst, 0x701, 3000);
  EXPECT_TRUE(order.ok()) << testing::PrintToString(order.problems);
  EXPECT_TRUE(StepUntil([&] { return lane_.Openings() == 1; }, 1000));
}

}  // namespace
}  // namespace server_LinkFaults_test
