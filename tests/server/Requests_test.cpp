// The lane's requests, their awaits and time-outs, the seams for server
// commands and authorisation replies, the direct requests and the
// payment-code result, against the server stand-in.
#include <vector>

#include "JuxTestSupport.h"
#include "request_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_Requests_test {

inline namespace local {

using jux::test::RequestLinkTest;

class Requests : public RequestLinkTest {
 protected:
  void SetUp() override {
    RequestLinkTest::SetUp();
    VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
    memcpy(v.ucVehiclePlateNumber, "PLATE0001", 9);
    memcpy(v.ucVehiclePlateAuxNumber, "AUX0000002", 10);
    v.ucVehicleType = 3;
    v.ucPlateType = 4;
    v.ucVehicleBrand = 5;
    v.ulDateTime = 0x11223344;
    v.usReserved = 0x5566;
    v.ucRecordType = 7;
    v.ucEtcMatch = 1;
    v.ucObuPlateType = 8;
    v.ucObuPlateColor = 9;
    v.ulBalance = 0xA1B2C3D4;
    memcpy(pBusinessFlowInfo->tRemoteMessage.ucKeyId, "KEY0000003", 10);
    pBusinessFlowInfo->tRemoteMessage.ucMessageType = 6;
  }
  // Posts code on the link as the lane does and waits until it is sent.
  srvsim::Frame PostAndSend(uint8_t code) {
    const size_t before = sim.frames(code).size();
    ++link->usRequestSerialNo;
    postedSerial = link->usRequestSerialNo;
    link->usRequestWord = code;
    EXPECT_TRUE(StepUntil([&] { return sim.frames(code).size() > before; }));
    const auto frames = sim.frames(code);
    return frames.empty() ? srvsim::Frame{} : frames.back().frame;
  }
  uint16_t postedSerial = 0;
};

std::string Text(const srvsim::Bytes &b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char *>(b.data() + at), n);
}

TEST_F(Requests, LaneRequestBodiesCarryTheCurrentVehicleAndTheIdentity) {
  SignIn();
  const std::string id = "12345678901234567890";
  const std::string virtualName = "VIRTUAL0000000000042";

  const srvsim::Frame t = PostAndSend(0x33);
  ASSERT_EQ(t.body.size(), 58u);
  EXPECT_TRUE(t.des());
  EXPECT_EQ(Text(t.body, 1, 10), std::string("PLATE0001\0", 10));
  EXPECT_EQ(Text(t.body, 11, 10), "AUX0000002");
  EXPECT_EQ(Text(t.body, 21, 20), id);
  EXPECT_EQ(srvsim::GetU32(&t.body[41]), 0x11223344u);
  EXPECT_EQ((std::vector<uint8_t>(t.body.begin() + 45, t.body.begin() + 54)),
            (std::vector<uint8_t>{3, 4, 5, 0x66, 0x55, 7, 1, 8, 9}));
  EXPECT_EQ(srvsim::GetU32(&t.body[54]), 0xA1B2C3D4u);
  EXPECT_EQ(t.serial, postedSerial);

  // 0x3A: bytes 0-50 as 0x33 with the identity; byte 51 says park full.
  pBusinessFlowInfo->ucStatus = 0x41;
  const srvsim::Frame a = PostAndSend(0x3A);
  ASSERT_EQ(a.body.size(), 57u);
  EXPECT_TRUE(std::equal(a.body.begin() + 1, a.body.begin() + 51, t.body.begin() + 1));
  EXPECT_EQ(a.body[51], 1);
  EXPECT_EQ((std::vector<uint8_t>(a.body.begin() + 52, a.body.end())), std::vector<uint8_t>(5, 0));
  pBusinessFlowInfo->ucStatus = 0x30;
  EXPECT_EQ(PostAndSend(0x3A).body[51], 2);

  const srvsim::Frame ok = PostAndSend(0x36);
  srvsim::Bytes okBody{0x36, 1};
  okBody.insert(okBody.end(), id.begin(), id.end());
  EXPECT_EQ(ok.body, okBody);

  // The key comes from the last remote-control message for every key, also
  // while a passage-machine vehicle holds a pending remote open of its own.
  pBusinessFlowInfo->tVehicle.ucRemoteOpenFlag = 1;
  memcpy(pBusinessFlowInfo->tVehicle.ucRemoteControlId, "PENDING099", 10);
  const srvsim::Frame key = PostAndSend(0x3C);
  ASSERT_EQ(key.body.size(), 32u);
  EXPECT_EQ(Text(key.body, 1, 10), "KEY0000003");
  EXPECT_EQ(key.body[11], 6);
  EXPECT_EQ(Text(key.body, 12, 20), id);

  // 0x2F carries the virtual name and from then on the identity is it.
  EXPECT_EQ(pBusinessFlowInfo->ucVirtualRequestFlag, 0);
  const srvsim::Frame f = PostAndSend(0x2F);
  ASSERT_EQ(f.body.size(), 55u);
  EXPECT_EQ(pBusinessFlowInfo->ucVirtualRequestFlag, 1);
  EXPECT_EQ(Text(f.body, 21, 20), virtualName);
  EXPECT_EQ((std::vector<uint8_t>(f.body.begin() + 45, f.body.begin() + 51)),
            (std::vector<uint8_t>{3, 4, 5, 1, 8, 9}));
  EXPECT_EQ(srvsim::GetU32(&f.body[51]), 0xA1B2C3D4u);
  const srvsim::Frame c = PostAndSend(0x34);
  ASSERT_EQ(c.body.size(), 32u);
  EXPECT_EQ(Text(c.body, 1, 10), std::string("PLATE0001\0", 10));
  EXPECT_EQ(Text(c.body, 11, 20), virtualName);
  EXPECT_EQ(c.body[31], 0);
}

TEST_F(Requests, TimeOutsResendOrGiveUpByRequest) {
  struct Case {
    uint8_t code;
    bool resent;
  };
  const Case cases[] = {{0x2F, true}, {0x33, true}, {0x34, true}, {0x3A, true}, {0x36, false}, {0x3C, false}};
  SignIn();
  sim.script([](srvsim::Script &s) { s.withhold = {0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C}; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const srvsim::Frame first = PostAndSend(c.code);
    EXPECT_EQ(link->usRequestWord, c.code << 8);
    EXPECT_EQ(link->usLinkTimer.load(), 16);
    Seconds(15);
    EXPECT_EQ(sim.frames(c.code).size(), 1u);
    Seconds(1);
    if (c.resent) {
      ASSERT_TRUE(StepUntil([&] { return sim.frames(c.code).size() == 2; }));
      EXPECT_EQ(sim.frames(c.code).back().frame.serial, first.serial);  // the same request again
      EXPECT_EQ(link->usRequestWord, c.code << 8);
    } else {
      StepUntil([] { return false; }, 200);
      EXPECT_EQ(sim.frames(c.code).size(), 1u);
      EXPECT_NE(link->usRequestWord & 0xFF00, c.code << 8);  // given up: heartbeat next
    }
    sim.close_client();
    Communication_ResetLinkRecords();
    SignIn();
    sim.script([](srvsim::Script &s) { s.withhold = {0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C}; });
  }
}

TEST_F(Requests, RepliesEndTheWaitByTheirResult) {
  struct Case {
    uint8_t code;
    uint16_t result;
    uint16_t word;   // the word after the reply
    uint8_t state;   // the link state after it
  };
  const Case cases[] = {
      {0x34, 1, 0x1300, 48},   // accepted: heartbeat (sent at once)
      {0x36, 1, 0x1300, 48},
      {0x3A, 19, 0x10, 33},    // sign in again, at once (below)
      {0x3C, 2, 0x3C00, 48},   // any other result: keep waiting
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    sim.close_client();
    Communication_ResetLinkRecords();
    SignIn();
    sim.script([](srvsim::Script &s) { s.withhold = {0x13}; });
    sim.requests([&](srvsim::RequestScript &s) { s.requestResults = {c.result}; });
    const size_t signInits = sim.frames(0x10).size();
    PostAndSend(c.code);
    const uint16_t serial = postedSerial;
    if (c.result == 19) {
      // The sign-init goes out without waiting for the link timer, with the
      // serial the reply advanced.
      ASSERT_TRUE(StepUntil([&] { return sim.frames(0x10).size() == signInits + 1; }, 2000));
      EXPECT_EQ(sim.frames(0x10).back().frame.serial, static_cast<uint16_t>(serial + 1));
      sim.script([](srvsim::Script &s) { s.withhold.clear(); });
      continue;
    }
    StepUntil([&] { return link->usRequestWord == c.word; }, 2000);
    EXPECT_EQ(link->usRequestWord, c.word);
    EXPECT_EQ(link->ucLinkStatus, c.state);
    EXPECT_EQ(link->usRequestSerialNo, c.result == 2 ? serial : serial + 1);
    sim.script([](srvsim::Script &s) { s.withhold.clear(); });
  }
}

TEST_F(Requests, APostReplacesAnAwaitAndItsLateReplyIsIgnored) {
  SignIn();
  sim.script([](srvsim::Script &s) { s.replyDelay = std::chrono::milliseconds(300); });
  PostAndSend(0x33);
  AddPass("LATE", 1700000000u);
  ++link->usRequestSerialNo;
  link->usRequestWord = 0x38;  // the vehicle passed: its record is posted
  ASSERT_TRUE(StepUntil([&] { return sim.request_log().passUploads.size() == 1; }));
  ASSERT_TRUE(StepUntil([&] { return usPassRecordUseCount == 0; }));
  const std::string log = jux::test::AllLogs(dir.path());
  EXPECT_NE(log.find("Receive Data no Refresh Send Pass Record"), std::string::npos);
}

TEST_F(Requests, SeamsGetTheServerCommandsAndTheAuthorisationReplies) {
  static std::vector<uint8_t> commands;
  static std::vector<uint8_t> replies;
  commands.clear();
  replies.clear();
  SignIn();
  // Without handlers: a server command is ignored, an authorisation reply
  // ends the wait.
  srvsim::Frame order;
  order.type = 0x21;
  order.serial = 77;
  order.coding = 0x11;
  order.body = {0x31, 2};
  ASSERT_TRUE(sim.send_frame(order));
  ASSERT_TRUE(StepUntil([&] { return link->ucReceiveStatus == 1 && link->ucLastCommand == 0x31; }));
  PostAndSend(0x33);
  // The serial the request went out with: the reply may already have moved
  // the link's serial on by the time the stand-in shows the request.
  const uint16_t serial = postedSerial;
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord != 0x3300; }));
  EXPECT_EQ(link->usRequestSerialNo, serial + 1);
  EXPECT_EQ(link->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_ONLINE);

  Communication_SetServerCommandHandler([](DeviceCommServer *l) -> uint8_t {
    commands.push_back(l->ucBody[0]);
    return l->ucBody[0] == 0x28 ? kServerCommandEndPass : kServerCommandDone;
  });
  Communication_SetAuthorizationReplyHandler([](DeviceCommServer *l, uint8_t command) -> uint8_t {
    replies.push_back(command);
    EXPECT_EQ(l->ucReceiveStatus, 1);  // marked handled
    return 0;                          // the await word stays: sent again after 16 s
  });
  for (uint8_t command : {0x26, 0x35, 0x37}) {
    order.serial = static_cast<uint16_t>(order.serial + 1);
    order.body = {command, 1};
    ASSERT_TRUE(sim.send_frame(order));
    ASSERT_TRUE(StepUntil([&] { return !commands.empty() && commands.back() == command; }));
  }
  // A frame that is no server command (a stray reply) is not handed on.
  order.type = 0x31;
  order.body = {0x21, 1, 0};
  order.serial = 500;
  ASSERT_TRUE(sim.send_frame(order));
  StepUntil([] { return false; }, 100);
  EXPECT_EQ(commands, (std::vector<uint8_t>{0x26, 0x35, 0x37}));

  PostAndSend(0x2F);
  ASSERT_TRUE(StepUntil([&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0], 0x2F);
  EXPECT_EQ(link->usRequestWord, 0x2F00);
}

TEST_F(Requests, BufferedRepliesAreDroppedAtASendButServerRequestsAndPartialFramesStay) {
  SignIn();
  const srvsim::Key key = srvsim::KeyFromText("12345678");
  auto frame = [&](uint8_t type, uint16_t serial, srvsim::Bytes body) {
    srvsim::Frame f;
    f.type = type;
    f.serial = serial;
    f.coding = 0x11;
    f.body = std::move(body);
    memcpy(f.nonce.data(), link->ucNonce, 4);
    return srvsim::Encode(f, key);
  };
  const srvsim::Bytes staleReply = frame(0x31, 1, {0x38, 1, 0});
  const srvsim::Bytes command = frame(0x21, 2, {0x32, 1});
  const srvsim::Bytes partial = frame(0x21, 3, {0x31, 1});
  srvsim::Bytes buffered = staleReply;
  buffered.insert(buffered.end(), command.begin(), command.end());
  buffered.insert(buffered.end(), staleReply.begin(), staleReply.end());
  buffered.insert(buffered.end(), partial.begin(), partial.begin() + 10);
  memcpy(link->ucReceiveBuffer, buffered.data(), buffered.size());
  link->usReceiveCount = static_cast<uint16_t>(buffered.size());
  Communication_DropBufferedReplies(link);
  srvsim::Bytes expected = command;
  expected.insert(expected.end(), partial.begin(), partial.begin() + 10);
  ASSERT_EQ(link->usReceiveCount, expected.size());
  EXPECT_EQ(srvsim::Bytes(link->ucReceiveBuffer, link->ucReceiveBuffer + link->usReceiveCount), expected);
}

TEST_F(Requests, DirectRequestsGoOnTheOnlineCloudLinkWithoutTheWord) {
  link = &tDeviceCommCloudServer;
  const uint8_t code[] = {'1', '2', '3', '4'};
  EXPECT_EQ(Bussiness_SendLogReport(3, 7, "x"), 254);
  EXPECT_EQ(Communication_SendPayCode(1, 2, code, 4, 9), 254);
  SignIn();
  link->usRequestWord = 0x1300;
  link->usLinkTimer = 16;
  const uint16_t serial = link->usRequestSerialNo;
  EXPECT_EQ(Bussiness_SendLogReport(5, 7, "x"), 255);  // above the log grade
  const std::string full(140, 'T');
  EXPECT_EQ(Bussiness_SendLogReport(3, 0x1234, full.c_str()), 0);
  ASSERT_TRUE(jux::test::WaitUntil([&] { return sim.request_log().logReports.size() == 1; }, 3000));
  const srvsim::Frame report = sim.request_log().logReports[0];
  ASSERT_EQ(report.body.size(), 132u);
  EXPECT_EQ(report.body[1], 3);
  EXPECT_EQ(srvsim::GetU16(&report.body[2]), 0x1234);
  EXPECT_EQ(Text(report.body, 4, 128), std::string(128, 'T'));  // fills 128 bytes: no terminator
  EXPECT_EQ(report.serial, serial + 1);
  EXPECT_EQ(link->usRequestSerialNo, serial + 2);
  EXPECT_EQ(link->usRequestWord, 0x1300);
  // The report that went out is logged at level 3, the refused ones are not.
  EXPECT_EQ(jux::test::CountOf(jux::test::AllLogs(dir.path()), "  Bussiness_SendLogReport: Server Send Log Report !\n"),
            1u);

  sim.requests([](srvsim::RequestScript &s) {
    s.payCodeResult = 1;
    s.payCodePlate = "";
    s.payCodeFee = 125;
  });
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 2;
  Board().clear();
  EXPECT_EQ(Communication_SendPayCode(1, 2, code, 4, 0x01020304), 0);
  ASSERT_TRUE(jux::test::WaitUntil([&] { return sim.request_log().payCodes.size() == 1; }, 3000));
  const srvsim::Frame pay = sim.request_log().payCodes[0];
  ASSERT_EQ(pay.body.size(), 32u);
  EXPECT_EQ((std::vector<uint8_t>(pay.body.begin(), pay.body.begin() + 8)),
            (std::vector<uint8_t>{0x3E, 1, 2, 4, '1', '2', '3', '4'}));
  EXPECT_EQ(srvsim::GetU32(&pay.body[8]), 0x01020304u);
  EXPECT_EQ(Text(pay.body, 12, 20), "12345678901234567890");
  EXPECT_EQ(link->usRequestSerialNo, serial + 4);
  // The result comes later and is shown: no plate, invalid code, 12.5 yuan.
  ASSERT_TRUE(StepUntil([&] { return Board().find(jux::test::Gbk("无效授权码")) != std::string::npos; }, 3000));
  EXPECT_NE(Board().find(jux::test::Gbk("无车牌")), std::string::npos);
  EXPECT_NE(Board().find(jux::test::Gbk("12.5元")), std::string::npos);
  EXPECT_EQ(link->usRequestWord & 0xFF00, 0x1300);
  const std::string log = jux::test::AllLogs(dir.path());
  EXPECT_NE(log.find(jux::test::Gbk("付款码上传 回复包 响应结果=1")), std::string::npos);
}

TEST_F(Requests, PaymentCodeResultsAreShownAndSpokenByTheirTable) {
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 2;
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 2;  // spoken as text
  struct Case {
    uint16_t result;
    const char *plate;
    uint16_t fee;
    std::vector<std::string> expected;  // UTF-8, each somewhere in the board bytes
  };
  const Case cases[] = {
      {3, "ABC123", 50, {"付款码", "5元", "ABC123", "余额不足"}},
      {10, "ABC123", 7, {"0.7元", "正在扣费中，请不要重复支付"}},
      {99, "ABC123", 0, {"0元", "连接云失败，请联系管理员"}},
      {99, "", 0, {"无车牌", "请联系管理员", "连接云失败，请联系管理员"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    Board().clear();
    memset(link->ucBody, 0, sizeof link->ucBody);
    link->ucBody[0] = 0x3E;
    link->ucBody[1] = static_cast<uint8_t>(c.result);
    memcpy(link->ucBody + 3, c.plate, strlen(c.plate));
    link->ucBody[13] = static_cast<uint8_t>(c.fee);
    link->usBodyLength = 15;
    Communication_DealPayCodeResult(link);
    for (const std::string &text : c.expected) {
      EXPECT_NE(Board().find(jux::test::Gbk(text)), std::string::npos) << text;
    }
  }
  // Result 0: nothing is shown or spoken.
  Board().clear();
  link->ucBody[1] = 0;
  Communication_DealPayCodeResult(link);
  EXPECT_TRUE(Board().empty());
}

}  // namespace
}  // namespace server_Requests_test
