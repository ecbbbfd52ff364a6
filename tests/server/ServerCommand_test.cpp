// The dispatcher of unasked server commands, in-process: the lane on its
// harness (parameter files, record tables, board frames, barrier and
// capture captured), the link on one end of a socket pair, and the replies
// read back on the other end with the server stand-in's own codec and
// checked by its own reply check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxCommunicationRelease.h"
#include "JuxETC.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxParameterSetting.h"
#include "JuxPaymentState.h"
#include "JuxWhiteList.h"
#include "PayOrders.h"
#include "ServerCommands.h"
#include "JuxTestSupport.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_ServerCommand_test {

inline namespace local {

using srvsim::Bytes;
using srvsim::Frame;
using srvsim::Version;

constexpr char kDeviceId[] = "12345678901234567890";

// What the redirected outside world saw.
struct Calls {
  std::vector<std::string> order;
  std::vector<Bytes> parameterLists;
  std::vector<uint8_t> noticeMasks;
  uint32_t slept = 0;
};
Calls g_calls;

uint8_t RecordParameterSetting(const uint8_t *items, uint16_t length) {
  g_calls.parameterLists.emplace_back(items, items + length);
  return 0;
}
void RecordNoticePay(const BusinessPaymentNotice *notice, char *, uint8_t *) {
  g_calls.noticeMasks.push_back(notice->ucPayMethod);
}
uint8_t RecordSetAddress() {
  g_calls.order.push_back("set-address");
  return 0;
}
int RecordReboot() {
  g_calls.order.push_back("reboot");
  return 1;
}
void RecordSleep(uint32_t us) {
  g_calls.order.push_back("sleep");
  g_calls.slept += us;
}

class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = Calls{};
    static const ServerCommandHooks hooks{RecordParameterSetting, RecordNoticePay, RecordSetAddress, RecordReboot,
                                          RecordSleep};
    Communication_SetServerCommandHooks(&hooks);
    Communication_SetPaymentDevices({});
    strcpy(DeviceHardwareSoftwareVersonNumber, "WUV80XN_2022080101");
    WhiteList_GetCount();
    PreAuthorization_GetCount();
    PassRecord_GetCount();
  }
  void TearDown() override {
    Communication_SetServerCommandHooks(nullptr);
    Communication_SetPaymentDevices({});
  }

  DeviceCommServer *Link() { return pair.link; }
  // The link signed in and awaiting the reply `awaiting`, its timers well
  // inside their bounds.
  DeviceCommServer *OnlineLink(uint16_t awaiting = 0x1300) {
    DeviceCommServer *link = pair.link;
    link->ucLinkStatus = 48;
    link->usRequestWord = awaiting;
    link->usLinkTimer = 10;
    link->usSilenceTimer = 100;
    return link;
  }

  // Hands a command to the dispatcher as the receive step leaves a frame:
  // header, serial, body. Returns the request as the server sent it.
  Frame Deliver(const Bytes &body, uint8_t type = 0x21) {
    Frame request;
    request.type = type;
    request.serial = serial++;
    request.coding = 0x11;
    request.body = body;
    DeviceCommServer *link = Link();
    link->ucReceiveHeader[9] = type;
    link->usLastSerialNo = request.serial;
    link->ucLastCommand = body[0];
    memset(link->ucBody, 0, sizeof link->ucBody);
    memcpy(link->ucBody, body.data(), body.size());
    link->usBodyLength = static_cast<uint16_t>(body.size());
    link->ucReceiveStatus = kReceiveFrame;
    outcome = Communication_DealServerCommand(link, link->ucBody, link->usBodyLength);
    return request;
  }

  // The next frame the device sent, if any.
  std::optional<Frame> Reply() {
    uint8_t buffer[2048];
    const ssize_t n = recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      for (srvsim::Decoded &d : decoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        if (d.frame) frames.push_back(*d.frame);
      }
    }
    if (frames.empty()) return std::nullopt;
    Frame f = frames.front();
    frames.erase(frames.begin());
    return f;
  }

  // Delivers and expects a reply that passes the stand-in's check.
  Frame Exchange(const Bytes &body, srvsim::ReplyExpectation expect = {}) {
    if (expect.deviceId.empty()) expect.deviceId = kDeviceId;
    const Frame request = Deliver(body);
    const std::optional<Frame> reply = Reply();
    EXPECT_TRUE(reply.has_value()) << "no reply to " << srvsim::Hex(body);
    if (!reply) return {};
    for (const std::string &p : srvsim::CheckReply(request, *reply, expect)) ADD_FAILURE() << p;
    EXPECT_EQ(Link()->ucReceiveStatus, kReceiveNothing) << "frame marked handled";
    return *reply;
  }

  static Version V(uint8_t last) { return Version{0xA0, 1, 2, 3, 4, 5, 6, last}; }
  static Version Stored(const uint8_t *field) {
    Version v{};
    std::copy(field, field + 8, v.begin());
    return v;
  }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  srvsim::StreamDecoder decoder{srvsim::KeyFromText("12345678")};
  std::vector<Frame> frames;
  uint16_t serial = 0x0500;
  uint8_t outcome = 0xEE;
};

// Every answered command, on both links: the form's length, result 1, the
// request's serial, the link's reply byte, frame type OR 0x30, DES but the
// identify reply, the device id where the form has one.
TEST_F(ServerCommandTest, EveryCommandIsAnsweredInItsFormOnEitherLink) {
  const std::vector<Bytes> commands = {
      srvsim::IdentifyBody(),
      srvsim::ClearAuthorizationBody(),
      srvsim::SetParameterBody({{25, {1}}}, V(1)),
      srvsim::SetWhiteListBody({{"A12345"}}, V(2)),
      srvsim::UploadPassRecordBody(),
      srvsim::ClearPassRecordBody(),
      srvsim::DoorControlBody("A12345", 3),
      srvsim::RunningModeBody(1),
      srvsim::ParkingSpaceBody(5, 6),
      srvsim::NoticePayBody({"A12345", 10, 50, 50, 0, 0, 0x01}),
      srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789abcdef", "http://h/p", "1024"),
  };
  for (DeviceCommServer *link : {pDeviceCommCloudServer, pDeviceCommFrontServer}) {
    SCOPED_TRACE(link->ucServerNo);
    if (link != pair.link) {
      link->iSocketNo = pair.link->iSocketNo;
      pair.link->iSocketNo = -1;
      pair.link = link;
    }
    srvsim::ReplyExpectation expect;
    expect.linkByte = link->ucServerNo == 1 ? 3 : 2;
    for (const Bytes &body : commands) {
      SCOPED_TRACE(srvsim::Hex(std::span<const uint8_t>(body).first(1)));
      Exchange(body, expect);
      EXPECT_EQ(outcome, kServerCommandDone);
    }
  }
}

TEST_F(ServerCommandTest, CameraAddressAndLogReportGetNoReply) {
  Deliver(srvsim::SetCameraAddressBody());
  EXPECT_EQ(outcome, kServerCommandEndPass);
  EXPECT_EQ(g_calls.order, (std::vector<std::string>{"set-address", "sleep", "reboot"}));
  EXPECT_EQ(g_calls.slept, 2'000'000u);
  EXPECT_FALSE(Reply().has_value());

  Deliver({0x2A, 1, 0, 0});
  EXPECT_EQ(outcome, kServerCommandDone);
  EXPECT_EQ(Link()->ucReceiveStatus, kReceiveNothing);
  EXPECT_FALSE(Reply().has_value());
}

TEST_F(ServerCommandTest, IdentifyOfTypeFourSwitchesEveryLaterFrameToTypeFour) {
  const Frame request = Deliver(srvsim::IdentifyBody(), 0x24);
  const std::optional<Frame> reply = Reply();
  ASSERT_TRUE(reply);
  // The reply already goes out with the new type.
  EXPECT_EQ(reply->type, 0x34);
  EXPECT_EQ(reply->coding, 0x10);
  EXPECT_EQ(std::string(reply->body.begin() + 23, reply->body.begin() + 41), "WUV80XN_2022080101");
  EXPECT_EQ(Link()->ucFrameType, 4);
  srvsim::ReplyExpectation expect;
  expect.deviceFrameType = 4;
  Exchange(srvsim::RunningModeBody(1), expect);
}

TEST_F(ServerCommandTest, AFailedReplyDropsTheLink) {
  signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
  close(pair.peer);
  pair.peer = -1;
  Deliver(srvsim::RunningModeBody(1));
  EXPECT_EQ(outcome, kServerCommandDropLink);
}

// A push shorter than one item applies nothing and keeps the stored
// version; one whole item is applied with the version it ends in.
TEST_F(ServerCommandTest, ParameterPushNeedsOneWholeItem) {
  uint8_t *stored = pDeviceParameterRunningInfo->ParameterVersion;
  memcpy(stored, V(7).data(), 8);
  struct Case {
    Bytes body;
    bool applied;
  };
  const Bytes oneEmptyItem = {0x24, 4, 0, 0xB0, 1, 2, 3, 4, 5, 6, 9};  // code 4, n 0, version
  const Bytes shortByOne(oneEmptyItem.begin(), oneEmptyItem.end() - 1);
  const std::vector<Case> cases = {
      {{0x24}, false},
      {shortByOne, false},
      {oneEmptyItem, true},
      {srvsim::SetParameterBody({{17, {2}}, {25, {1}}}, V(8)), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(srvsim::Hex(c.body));
    g_calls.parameterLists.clear();
    const Version before = Stored(stored);
    const Version want = c.applied ? Stored(c.body.data() + c.body.size() - 8) : before;
    srvsim::ReplyExpectation expect;
    expect.version = want;
    Exchange(c.body, expect);
    EXPECT_EQ(Stored(stored), want);
    ASSERT_EQ(g_calls.parameterLists.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_EQ(g_calls.parameterLists[0], Bytes(c.body.begin() + 1, c.body.end()));
    }
  }
}

TEST_F(ServerCommandTest, WhiteListPushAppliesStoresItsVersionAndDecidesAgain) {
  uint8_t *stored = pDeviceParameterRunningInfo->WhiteListVersion;
  memcpy(stored, V(1).data(), 8);
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_REFUSE;

  // Short by one byte: nothing applied, old version, lane untouched.
  Bytes body = srvsim::SetWhiteListBody({{"A12345"}}, V(2));
  srvsim::ReplyExpectation expect;
  expect.version = V(1);
  Exchange(Bytes(body.begin(), body.end() - 1), expect);
  EXPECT_EQ(usWhiteListUseCount, 0);
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_REFUSE);

  // Whole: the plate is in the table, the version stored, the refused
  // vehicle decided again.
  expect.version = V(2);
  Exchange(body, expect);
  EXPECT_EQ(usWhiteListUseCount, 1);
  EXPECT_EQ(Stored(stored), V(2));
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_GET_PLATE);
}

TEST_F(ServerCommandTest, AWhiteListThatDoesNotApplyKeepsTheOldVersion) {
  uint8_t *stored = pDeviceParameterRunningInfo->WhiteListVersion;
  memcpy(stored, V(1).data(), 8);
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_REFUSE;
  // The table cannot be opened: a directory stands where its file belongs.
  std::filesystem::remove("WUV80XN.Database.WhiteList");
  std::filesystem::create_directory("WUV80XN.Database.WhiteList");
  srvsim::ReplyExpectation expect;
  expect.version = V(1);
  Exchange(srvsim::SetWhiteListBody({{"A12345"}}, V(2)), expect);
  EXPECT_EQ(Stored(stored), V(1));
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_REFUSE);
}

// After a clean push the waiting or refused vehicle is decided again
// (without looking its plate up) when loop one is not used or occupied.
TEST_F(ServerCommandTest, WhiteListRedecisionByStatusAndLoopOne) {
  struct Case {
    uint8_t status;
    uint8_t loopFlag;
    bool occupied;
    uint8_t after;
  };
  const Case cases[] = {
      {0x51, 0, false, 0x30}, {0x52, 1, true, 0x30},  {0x71, 1, true, 0x30},  {0x72, 0, false, 0x30},
      {0x71, 1, false, 0x71}, {0xC1, 1, true, 0xA0},  {0xC2, 0, false, 0xA0}, {0xE1, 0, false, 0xA0},
      {0xE2, 1, true, 0xA0},  {0xE1, 1, false, 0xE1}, {0x20, 0, false, 0x20}, {0xC9, 0, false, 0xC9},
  };
  uint8_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.status) << " loop " << int(c.loopFlag) << c.occupied);
    lane.Dynamic().ExistFlag_GroundSenseOne = c.loopFlag;
    lane.LoopOne(c.occupied);
    lane.Lane().ucStatus = c.status;
    ++n;
    Exchange(srvsim::SetWhiteListBody({{"B" + std::to_string(n)}}, V(n)));
    EXPECT_EQ(lane.Status(), c.after);
  }
}

TEST_F(ServerCommandTest, ClearAuthorizationEmptiesBothListsAndTheWhiteListVersion) {
  Exchange(srvsim::SetWhiteListBody({{"A12345"}, {"A23456"}}, V(3)));
  PlateListEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, "P1", 2);
  entry.ulEndDateTime = 0xFFFFFFFF;
  ASSERT_EQ(PreAuthorization_AddRecord(&entry), 0);
  PreAuthorization_GetCount();
  memcpy(pDeviceParameterRunningInfo->PreAuthorizationVersion, V(4).data(), 8);
  ASSERT_EQ(usWhiteListUseCount, 2);
  ASSERT_EQ(usPreAuthorizationUseCount, 1);

  Exchange(srvsim::ClearAuthorizationBody());
  EXPECT_EQ(usWhiteListUseCount, 0);
  EXPECT_EQ(usPreAuthorizationUseCount, 0);
  EXPECT_EQ(Stored(pDeviceParameterRunningInfo->WhiteListVersion), Version{});
  EXPECT_EQ(Stored(pDeviceParameterRunningInfo->PreAuthorizationVersion), V(4));
}

TEST_F(ServerCommandTest, UploadNowPostsThePassRecordsWhateverTheWordAwaited) {
  Link()->usRequestWord = 0x3300;
  Link()->usRequestSerialNo = 41;
  Exchange(srvsim::UploadPassRecordBody());
  EXPECT_EQ(Link()->usRequestWord, 0x38);
  EXPECT_EQ(Link()->usRequestSerialNo, 42);
}

TEST_F(ServerCommandTest, ClearPassRecordsEmptiesTheTable) {
  PassRecordEntry record{};
  memcpy(record.ucVehiclePlateNumber, "A1", 2);
  ASSERT_EQ(PassRecord_AddRecord(&record), 0);
  ASSERT_EQ(lane.StoredPasses().size(), 1u);
  Exchange(srvsim::ClearPassRecordBody());
  EXPECT_EQ(lane.StoredPasses().size(), 0u);
  EXPECT_EQ(usPassRecordUseCount, 0);
}

// A pass-record table that cannot be made anew (a directory holding a file
// stands at its name) is told with what it costs; the command is answered
// all the same. Made anew (above), nothing of the kind is told.
TEST_F(ServerCommandTest, ClearPassRecordsTellsATableThatCannotBeMadeAnew) {
  Exchange(srvsim::ClearPassRecordBody());
  EXPECT_EQ(lane.Log().find(" failed ("), std::string::npos) << lane.Log();

  std::filesystem::remove(PassRecord_DatabaseFileName);
  std::filesystem::create_directories(std::string(PassRecord_DatabaseFileName) + "/in-the-way");
  Exchange(srvsim::ClearPassRecordBody());
  const std::string log = lane.Log();
  EXPECT_NE(log.find("  Communication_DealRefresh: PassRecord_Initialize failed (255): the table was not made anew, "
                     "its old rows may stay\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  Communication_DealRefresh: PassRecord_GetCount failed (255): table closed: pass records are "
                     "kept in memory until it opens\n"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(PassRecord_DatabaseFileName);
}

TEST_F(ServerCommandTest, DoorOpenAnnouncesOpensAndStoresARecordOfTypeFour) {
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_REFUSE;
  Link()->usLinkTimer = 3;
  lane.ClearOutputs();
  Exchange(srvsim::DoorControlBody("A12345", 1));
  EXPECT_EQ(Link()->usLinkTimer.load(), 16);
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_REFUSE) << "the lane state is not changed";
  const std::vector<std::string> texts = lane.BoardTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "请减速通过"), texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ(lane.Openings(), 1);
  const std::vector<PassRecordEntry> passes = lane.StoredPasses();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(lanetest::PlateOf(passes[0].ucVehiclePlateNumber), "A12345");
  EXPECT_EQ(passes[0].ucRecordType, 4);
  EXPECT_EQ(uint32_t{passes[0].ulDateTime}, lane.Clock());
  EXPECT_EQ(passes[0].ucRemoteOperateFlag, 0);
  EXPECT_EQ(passes[0].ucVehiclePlateAuxNumber[0], 0);
}

TEST_F(ServerCommandTest, DoorCloseCaptureAndOtherOrders) {
  lane.ClearOutputs();
  Exchange(srvsim::DoorControlBody("A12345", 2));
  EXPECT_EQ(lane.Described().back(), "close-gate");
  const std::vector<std::string> texts = lane.BoardTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "关闸请注意"), texts.end()) << ::testing::PrintToString(texts);

  // Capture: flags only when the trigger worked.
  lane.SnapFails(true);
  Exchange(srvsim::DoorControlBody("A12345", 4));
  EXPECT_EQ(lane.Lane().ucServerCaptureFlag, 0);
  lane.SnapFails(false);
  Exchange(srvsim::DoorControlBody("A12345", 4));
  EXPECT_EQ(lane.Lane().ucServerCaptureFlag, 1);
  EXPECT_EQ(lane.Lane().ucSkipSenseFlag, 1);
  EXPECT_EQ(lane.Lane().ulServerCaptureTime, lane.Clock());

  // Order 3 only replies.
  lane.ClearOutputs();
  g_calls.order.clear();
  Exchange(srvsim::DoorControlBody("A12345", 3));
  EXPECT_TRUE(lane.Outputs().empty());
  EXPECT_TRUE(g_calls.order.empty());
  EXPECT_TRUE(lane.StoredPasses().empty());
}

TEST_F(ServerCommandTest, RunningModeAndFreeSpaces) {
  Link()->usLinkTimer = 2;
  Exchange(srvsim::RunningModeBody(0));
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 0);
  EXPECT_EQ(Link()->usLinkTimer.load(), 16);

  pDeviceParameterRunningInfo->TempVehicleFreeCount = 5;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 9;
  lane.ClearOutputs();
  Exchange(srvsim::ParkingSpaceBody(5, 9));
  EXPECT_TRUE(lane.Outputs().empty()) << "nothing changed, nothing sent";
  Exchange(srvsim::ParkingSpaceBody(4, 9));
  EXPECT_EQ(pDeviceParameterRunningInfo->TempVehicleFreeCount, 4);
  const size_t perCount = lane.Outputs().size();  // the board's free-count frames
  EXPECT_GE(perCount, 1u);
  Exchange(srvsim::ParkingSpaceBody(3, 300));
  EXPECT_EQ(pDeviceParameterRunningInfo->TempVehicleFreeCount, 3);
  EXPECT_EQ(pDeviceParameterRunningInfo->TotalVehicleFreeCount, 300);
  EXPECT_EQ(lane.Outputs().size(), 3 * perCount) << "sent once per changed count";
}

TEST_F(ServerCommandTest, PaymentNoticeIsKeptAndHandedToEtcCardOrPrompt) {
  uint8_t readerState = 0;
  uint8_t readerFlag = 0;
  uint32_t readerAmount = 0;
  struct Case {
    const char *name;
    uint8_t status;
    uint8_t etc;       // ETC state before
    uint8_t reader;    // reader state before (0 = no reader)
    uint8_t roadWay;
    uint16_t fee;
    uint8_t mask;
    uint8_t statusAfter;
    uint8_t etcAfter;
    uint8_t readerAfter;
    uint32_t amount;
    int prompts;       // payment prompts shown
  };
  const Case cases[] = {
      {"etc idle, waiting exit", 0xC1, 1, 0, 1, 50, 0x21, 0xC9, 32, 0, 0, 0},
      {"etc read failed, long", 0xC0, 19, 0, 1, 50, 0x20, 0xC8, 32, 0, 0, 0},
      {"etc deduction failed, virtual", 0xF1, 35, 0, 1, 50, 0x20, 0xF2, 32, 0, 0, 0},
      {"no etc bit: prompt", 0xC1, 1, 0, 1, 50, 0x01, 0xC1, 1, 0, 0, 1},
      {"etc busy: prompt", 0xC1, 17, 0, 1, 50, 0x20, 0xC1, 17, 0, 0, 1},
      {"free: prompt", 0xC1, 1, 0, 1, 0, 0x20, 0xC1, 1, 0, 0, 1},
      {"no-plate wait: prompt, card armed", 0xC2, 1, 145, 2, 50, 0x20, 0xCA, 1, 128, 500, 1},
      {"etc and card both armed", 0xC1, 1, 32, 2, 70, 0x20, 0xC9, 32, 128, 700, 0},
      {"card on an entrance lane: nothing", 0xC1, 0, 145, 1, 50, 0x01, 0xC1, 0, 145, 0, 1},
      {"card, other lane state: amount only", 0x20, 0, 240, 2, 30, 0x01, 0x20, 0, 240, 300, 1},
      {"card's write unsettled: armed again", 0xC1, 0, 242, 2, 30, 0x01, 0xC9, 0, 128, 300, 1},
      {"card ready, lane paying: amount only", 0xC9, 0, 32, 2, 30, 0x01, 0xC9, 0, 32, 300, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.noticeMasks.clear();
    lane.EtcInstalled(false);
    lane.Lane().ucStatus = c.status;
    lane.Lane().ucSubStatus = 3;
    lane.Dynamic().ParaBusiness_RoadWayType = c.roadWay;
    static uint8_t etc;
    etc = c.etc;
    BusinessFlowSources sources{};
    sources.EtcState = [] { return etc; };
    sources.SetEtcState = [](uint8_t s) { etc = s; };
    Business_SetFlowSources(&sources);
    readerState = c.reader;
    readerFlag = 7;
    readerAmount = 0;
    Communication_SetPaymentDevices(c.reader != 0
                                        ? ServerCommandPaymentDevices{&readerState, &readerFlag, &readerAmount, nullptr}
                                        : ServerCommandPaymentDevices{});
    lane.Lane().tVehicle.tPlate.ulDateTime = 12345;
    Exchange(srvsim::NoticePayBody({"N1234567", 95, 60, c.fee, 10, 0, c.mask}));
    const BusinessFlowInfoType &b = lane.Lane();
    EXPECT_EQ(b.ucStatus, c.statusAfter);
    if (c.statusAfter != c.status) {
      EXPECT_EQ(b.ucSubStatus, 0);
    }
    EXPECT_EQ(etc, c.etcAfter);
    if (c.reader != 0) {
      EXPECT_EQ(readerState, c.readerAfter);
      EXPECT_EQ(readerAmount, c.amount);
      const bool armed = c.readerAfter == 128 && c.reader != 128;
      EXPECT_EQ(readerFlag, armed ? 0 : 7);
    }
    ASSERT_EQ(static_cast<int>(g_calls.noticeMasks.size()), c.prompts);
    if (c.prompts != 0) {
      EXPECT_EQ(g_calls.noticeMasks[0], c.mask & ~0x20) << "the ETC bit is cleared before the prompt";
    }
    EXPECT_EQ(lanetest::PlateOf(b.tVehicle.tPlate.ucVehiclePlateNumber), "N1234567");
    EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "N1234567");
    EXPECT_EQ(uint32_t{b.tPaymentNotice.Minutes}, 95u);
    EXPECT_EQ(uint16_t{b.tPaymentNotice.RealFee}, c.fee);
    EXPECT_EQ(uint32_t{b.tDisplayXinLuWei.ulParkingMinutes}, 95u);
    EXPECT_EQ(b.ulNoticeCaptureTime, 12345u);
  }
  Business_SetFlowSources(nullptr);
}

// A notice that arrives while a deduction runs (the reader reads, writes or
// settles a write; the ETC unit has been asked to deduct or deducts) is
// answered at once but changes nothing until the deduction has ended and
// the lane has taken its outcome; then the latest such notice takes effect
// as if it came then.
TEST_F(ServerCommandTest, ANoticeDuringADeductionWaitsUntilTheDeductionHasEnded) {
  uint8_t readerState = 0;
  uint8_t readerFlag = 0;
  uint32_t readerAmount = 0;
  Communication_SetPaymentDevices({&readerState, &readerFlag, &readerAmount, nullptr});
  struct Case {
    const char *name;
    uint8_t reader, etc;            // while the deduction runs
    uint8_t readerDone, etcDone;    // the outcome, before the lane took it
    uint8_t readerTaken, etcTaken;  // after the lane took it
  } cases[] = {
      {"card reading", 128, 1, 145, 1, 32, 1},
      {"card writing", 144, 1, 145, 1, 32, 1},
      {"card settling a write", 160, 1, 242, 1, 240, 1},  // asked for again: gone
      {"unit asked to deduct", 32, 32, 32, 34, 32, 1},
      {"unit deducting", 32, 33, 32, 35, 32, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.noticeMasks.clear();
    lane.Dynamic().ParaBusiness_RoadWayType = 2;
    lane.Dynamic().ExistFlag_ReserveRS485 = '2';
    BusinessFlowInfoType &b = lane.Lane();
    memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "B12345", 6);
    b.tPaymentNotice.RealFee = 125;
    memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, "B12345", 6);
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
    b.ucSubStatus = 2;
    readerState = c.reader;
    readerFlag = 7;
    readerAmount = 12500;
    lane.SetEtcState(c.etc);

    // Two notices while it runs: answered, nothing changed; the later one
    // is kept.
    Exchange(srvsim::NoticePayBody({"C99999", 5, 20, 20, 0, 0, 0x21}));
    Exchange(srvsim::NoticePayBody({"C54321", 7, 10, 10, 0, 0, 0x01}));
    auto unchanged = [&] {
      EXPECT_TRUE(Communication_NoticeHeld());
      EXPECT_TRUE(g_calls.noticeMasks.empty()) << "no prompt";
      EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "B12345");
      EXPECT_EQ(uint16_t{b.tPaymentNotice.RealFee}, 125);
      EXPECT_EQ(lanetest::PlateOf(b.tVehicle.tPlate.ucVehiclePlateNumber), "B12345");
      EXPECT_EQ(readerAmount, 12500u);
      EXPECT_EQ(readerFlag, 7);
      EXPECT_EQ(b.ucStatus, BUSINESS_FLOW_STATUS_OUT_PAY);
    };
    unchanged();
    Communication_StepHeldNotice();
    unchanged();
    // Ended, but the paying exit has yet to take the outcome.
    readerState = c.readerDone;
    lane.SetEtcState(c.etcDone);
    Communication_StepHeldNotice();
    unchanged();
    // Taken: the lane opens (or asked for the card again, and it is not
    // there); the notice now takes effect.
    readerState = c.readerTaken;
    lane.SetEtcState(c.etcTaken);
    if (c.readerTaken == 32) b.ucStatus = BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
    Communication_StepHeldNotice();
    EXPECT_FALSE(Communication_NoticeHeld());
    EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "C54321");
    EXPECT_EQ(uint16_t{b.tPaymentNotice.RealFee}, 10);
    EXPECT_EQ(lanetest::PlateOf(b.tVehicle.tPlate.ucVehiclePlateNumber), "C54321");
    EXPECT_EQ(g_calls.noticeMasks, std::vector<uint8_t>{0x01}) << "the later notice's prompt, once";
    Communication_StepHeldNotice();
    EXPECT_EQ(g_calls.noticeMasks.size(), 1u) << "applied once";
  }

  // A reader whose port went to another device keeps its last state byte
  // but deducts nothing: it holds no notice back.
  lane.Dynamic().ExistFlag_ReserveRS485 = '3';
  readerState = 128;
  lane.SetEtcState(1);
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
  Exchange(srvsim::NoticePayBody({"D11111", 7, 10, 10, 0, 0, 0x01}));
  EXPECT_FALSE(Communication_NoticeHeld());
  EXPECT_EQ(lanetest::PlateOf(lane.Lane().tPaymentNotice.ucVehiclePlateNumber), "D11111");
  lane.SetEtcState(0);
}

// The reader only reads a card for an earlier vehicle's order (its card was
// refused, the lane asked for it again, that vehicle has gone and the next
// one is being decided): a notice for another plate takes the reader at
// once, armed with its own fee, and the lane pays with it. A notice for the
// same plate, one that comes while a write may have taken money (the write
// on its way, an earlier write unsettled) or while the ETC unit deducts,
// waits as before.
TEST_F(ServerCommandTest, ANoticeForAnotherPlateTakesAReaderThatOnlyReads) {
  static const unsigned char *readingFor = nullptr;
  static const unsigned char kEarlier[10] = {'B', '1', '2', '3', '4', '5'};
  static const unsigned char kNotYetSent[10] = {};
  static const unsigned char kSame[10] = {'C', '5', '4', '3', '2', '1'};
  uint8_t readerState = 0;
  uint8_t readerFlag = 0;
  uint32_t readerAmount = 0;
  Communication_SetPaymentDevices({&readerState, &readerFlag, &readerAmount, [] { return readingFor; }});
  struct Case {
    const char *name;
    uint8_t reader;
    const unsigned char *readingFor;
    uint8_t etc;
    bool takesReader;
  } cases[] = {
      {"reading for the earlier vehicle: taken at once", 128, kEarlier, 1, true},
      {"read command not sent yet: taken at once", 128, kNotYetSent, 1, true},
      {"reading for the same plate: waits", 128, kSame, 1, false},
      {"an earlier write unsettled: waits", 128, nullptr, 1, false},
      {"writing: waits", 144, nullptr, 1, false},
      {"settling a write: waits", 160, nullptr, 1, false},
      {"reading, the unit deducting: waits", 128, kEarlier, 33, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.noticeMasks.clear();
    lane.Dynamic().ParaBusiness_RoadWayType = 2;
    lane.Dynamic().ExistFlag_ReserveRS485 = '2';
    BusinessFlowInfoType &b = lane.Lane();
    memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "B12345", 6);
    b.tPaymentNotice.RealFee = 125;
    // The next vehicle waits for the server's decision.
    memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, "C54321", 6);
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
    b.ucSubStatus = 2;
    readerState = c.reader;
    readerFlag = 1;
    readerAmount = 1250;
    readingFor = c.readingFor;
    lane.SetEtcState(c.etc);

    Exchange(srvsim::NoticePayBody({"C54321", 7, 10, 10, 0, 0, 0x01}));
    if (c.takesReader) {
      EXPECT_FALSE(Communication_NoticeHeld());
      EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "C54321");
      EXPECT_EQ(readerState, 128);
      EXPECT_EQ(readerFlag, 0) << "a new read, for the new order";
      EXPECT_EQ(readerAmount, 100u);
      EXPECT_EQ(b.ucStatus, BUSINESS_FLOW_STATUS_OUT_PAY);
      EXPECT_EQ(g_calls.noticeMasks, std::vector<uint8_t>{0x01});
      continue;
    }
    EXPECT_TRUE(Communication_NoticeHeld());
    EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "B12345");
    EXPECT_EQ(readerState, c.reader);
    EXPECT_EQ(readerFlag, 1);
    EXPECT_EQ(readerAmount, 1250u);
    EXPECT_EQ(b.ucStatus, BUSINESS_FLOW_STATUS_OUT_CONFIRM);
    EXPECT_TRUE(g_calls.noticeMasks.empty());
    // The running deduction ends (refused, the unit failed): the held notice
    // takes effect as it would have before.
    readerState = 241;
    readingFor = nullptr;
    lane.SetEtcState(c.etc == 33 ? 1 : c.etc);
    Communication_StepHeldNotice();
    EXPECT_FALSE(Communication_NoticeHeld());
    EXPECT_EQ(lanetest::PlateOf(b.tPaymentNotice.ucVehiclePlateNumber), "C54321");
    EXPECT_EQ(readerState, 128);
    EXPECT_EQ(readerAmount, 100u);
  }
  lane.SetEtcState(0);
  Communication_SetPaymentDevices({});
}

// Who a notice for a vehicle at the exit goes to: the ETC unit (bit 0x20,
// unit idle) unless the unit still has a deduction it may answer (the
// hand-off closed: the prompt for other means, as for a busy unit), and
// nobody when a device already settled a charge for that plate in its
// stay: the lane lets the vehicle out on it.
TEST_F(ServerCommandTest, ANoticeGoesToTheUnitOnlyWhenNoChargeIsPendingOrSettled) {
  uint8_t readerState = 32;
  uint8_t readerFlag = 7;
  uint32_t readerAmount = 0;
  Communication_SetPaymentDevices({&readerState, &readerFlag, &readerAmount, nullptr});
  struct Case {
    const char *name;
    bool handOffClosed;
    const char *settledPlate;  // a settled charge kept for this plate (nullptr: none)
    uint32_t settledAgo;       // seconds since that charge was asked for
    uint8_t statusAfter;
    uint8_t etcAfter;
    uint8_t readerAfter;
    int prompts;
  } cases[] = {
      {"unit free: handed to it, the reader armed", false, nullptr, 0, 0xC9, 32, 128, 0},
      {"a deduction unanswered at the unit: the prompt and the reader", true, nullptr, 0, 0xC9, 1, 128, 1},
      {"a charge settled for this plate: paid, nothing armed", false, "N1234567", 30, 0xC9, 1, 32, 0},
      {"a charge settled for another plate: handed to the unit", false, "N7654321", 30, 0xC9, 32, 128, 0},
      {"a charge settled past its stay: handed to the unit", false, "N1234567", 601, 0xC9, 32, 128, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(PayByCard_ParameterFileName);
    Payment_ForgetOpenings();
    g_calls.noticeMasks.clear();
    lane.Dynamic().ParaBusiness_RoadWayType = 2;
    lane.Dynamic().ExistFlag_ReserveRS485 = '2';
    lane.SetEtcState(1);
    ETC_SetHandOffClosed(c.handOffClosed);
    if (c.settledPlate != nullptr) {
      SettledCharge charge{};
      charge.ucDevice = kSettledByRoadSideUnit;
      charge.ulChargedAt = ulSystemTimerCount.load() - c.settledAgo;
      memcpy(charge.tOrder.ucVehiclePlateNumber, c.settledPlate, 8);
      charge.tOrder.RealFee = 60;
      ASSERT_TRUE(Payment_KeepSettledCharge(charge));
    }
    readerState = 32;
    readerFlag = 7;
    lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
    lane.Lane().ucSubStatus = 2;
    Exchange(srvsim::NoticePayBody({"N1234567", 95, 60, 60, 0, 0, 0x21}));
    EXPECT_EQ(lane.Lane().ucStatus, c.statusAfter);
    EXPECT_EQ(lane.EtcState(), c.etcAfter);
    EXPECT_EQ(readerState, c.readerAfter);
    ASSERT_EQ(static_cast<int>(g_calls.noticeMasks.size()), c.prompts);
    if (c.prompts != 0) {
      EXPECT_EQ(g_calls.noticeMasks[0], 0x01) << "the ETC bit is cleared before the prompt";
    }
  }
  ETC_SetHandOffClosed(false);
  lane.SetEtcState(0);
}

// The image service stand-in: a child named like the image service that
// waits for SIGUSR2 and exits with the signal's value.
class ImageServiceChild {
 public:
  ImageServiceChild() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, &old_);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, "wuva_image");
      siginfo_t info{};
      timespec limit{20, 0};
      if (sigtimedwait(&set, &info, &limit) != SIGUSR2) _exit(99);
      _exit(info.si_value.sival_int);
    }
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  ~ImageServiceChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the child's name is set (so the pid check can see it).
  bool Named() const {
    for (int i = 0; i < 500; ++i) {
      if (jux::test::ReadFile("/proc/" + std::to_string(pid_) + "/comm") == "wuva_image\n") return true;
      usleep(10'000);
    }
    return false;
  }
  // The value the child got with its signal, or -1 when it ended otherwise.
  int Result() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  sigset_t old_;
};

TEST_F(ServerCommandTest, UpgradeOrderIsWrittenAndSignalledToTheImageService) {
  ImageServiceChild image;
  ASSERT_TRUE(image.Named());
  jux::test::WriteFile("jux.pid", std::to_string(image.pid()) + "\n");
  Exchange(srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789abcdef", "http://up.example/p.bin", "4096"));
  EXPECT_EQ(jux::test::ReadFile("upgrade.conf"),
            "app=WUV80XN\nmd5=0123456789abcdef0123456789abcdef\nurl=http://up.example/p.bin\nsize=4096\n");
  EXPECT_EQ(image.Result(), SIGUSR2);
}

// Fields filled to their whole width keep width - 1 bytes and a
// terminator; a field holding CR or LF refuses the order before anything
// is written.
TEST_F(ServerCommandTest, UpgradeFieldsAreCutToTheirWidthAndLineBreaksRefused) {
  const std::string app(40, 'a'), md5(40, 'm'), url(200, 'u'), size(20, '9');
  Exchange(srvsim::UpgradeBody(app, md5, url, size));
  const tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  EXPECT_EQ(std::string(r.ucUpgradeApp), std::string(31, 'a'));
  EXPECT_EQ(std::string(r.ucUpgradeMd5), std::string(32, 'm'));
  EXPECT_EQ(std::string(r.ucUpgradeUrl), std::string(149, 'u'));
  EXPECT_EQ(std::string(r.ucUpgradeSize), std::string(9, '9'));
  const std::string written = jux::test::ReadFile("upgrade.conf");
  EXPECT_EQ(written, "app=" + std::string(31, 'a') + "\nmd5=" + std::string(32, 'm') + "\nurl=" + std::string(149, 'u') +
                         "\nsize=" + std::string(9, '9') + "\n");

  for (const std::string &bad : {std::string("x\ny"), std::string("x\rmd5=evil")}) {
    SCOPED_TRACE(bad);
    Exchange(srvsim::UpgradeBody("APP", "m", "http://h/" + bad, "1"));
    EXPECT_EQ(jux::test::ReadFile("upgrade.conf"), written) << "nothing written";
    EXPECT_EQ(std::string(r.ucUpgradeApp), std::string(31, 'a')) << "the pending order is kept";
  }
}

// Through the online pass: a command arriving on the socket is handled and
// answered before the word step, and its repeat (same serial) is not.
TEST_F(ServerCommandTest, TheOnlinePassHandlesACommandOnceAndKeepsTheLinkUp) {
  Communication_SetServerCommandHandler(Communication_DealReceivedServerCommand);
  DeviceCommServer *link = OnlineLink();
  srvsim::Frame request;
  request.type = 0x21;
  request.serial = 0x0777;
  request.coding = 0x11;
  request.body = srvsim::RunningModeBody(0);
  const Bytes wire = srvsim::Encode(request, srvsim::KeyFromText("12345678"));
  pair.Send(wire);
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  std::optional<Frame> reply = Reply();
  ASSERT_TRUE(reply);
  srvsim::ReplyExpectation expect;
  expect.deviceId = kDeviceId;
  for (const std::string &p : srvsim::CheckReply(request, *reply, expect)) ADD_FAILURE() << p;
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 0);
  EXPECT_EQ(link->usRequestWord, 0x1300) << "the await goes on";

  lane.Dynamic().ParaBusiness_RunningMode = 1;
  pair.Send(wire);
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_FALSE(Reply().has_value());
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 1) << "a repeat is not executed again";
  Communication_SetServerCommandHandler(nullptr);
}

// A push of the cloud port and the road-way type (entrance to exit) while
// the card is full: the files keep the old values, the reply carries the
// version still stored, nothing is live, and a start reads the old lane
// again. The same push sent again under its serial runs again (it was no
// repeat of anything done); once there is room it is stored, acknowledged
// with its version and read again at the next start, and a repeat of it is
// dropped as before.
TEST_F(ServerCommandTest, APushTheFullCardRefusedIsAnsweredWithTheStoredVersionAndRunsAgain) {
  namespace fs = std::filesystem;
  // The lane's parameter files on a card of their own.
  jux::test::SmallFileSystem card;
  if (!jux::test::MountKeeping(card, fs::current_path(), 1ull << 20, "WUV80XN.Parameter.")) {
    GTEST_SKIP() << card.error();
  }
  const ServerCommandHooks real{Parameter_Setting, nullptr, nullptr, nullptr, nullptr};
  Communication_SetServerCommandHooks(&real);
  Communication_SetServerCommandHandler(Communication_DealReceivedServerCommand);
  DeviceCommServer *link = OnlineLink();
  uint8_t *stored = pDeviceParameterRunningInfo->ParameterVersion;
  memcpy(stored, V(1).data(), 8);
  const uint16_t oldPort = pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort;
  ASSERT_NE(oldPort, 9000);
  lane.Dynamic().ParaBusiness_RoadWayType = 1;
  lane.Restart();
  ASSERT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_IDLE);

  srvsim::Frame request;
  request.type = 0x21;
  request.serial = 0x0779;
  request.coding = 0x11;
  request.body = srvsim::SetParameterBody({{6, {0x28, 0x23}}, {17, {2}}}, V(2));  // port 9000, exit
  const Bytes wire = srvsim::Encode(request, srvsim::KeyFromText("12345678"));
  auto push = [&] {
    pair.Send(wire);
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    return Reply();
  };
  auto answeredWith = [&](const std::optional<Frame> &reply, const Version &version) {
    ASSERT_TRUE(reply.has_value()) << "no reply";
    srvsim::ReplyExpectation expect;
    expect.deviceId = kDeviceId;
    expect.version = version;
    for (const std::string &p : srvsim::CheckReply(request, *reply, expect)) ADD_FAILURE() << p;
  };
  auto dynamicFile = [] { return jux::test::ReadFile(Parameter_DeviceParameterDynamicFileName); };
  auto staticFile = [] { return jux::test::ReadFile(Parameter_DeviceParameterStaticFileName); };
  // A start reads the files again (the link keeps the test's identity).
  auto startAgain = [&] {
    const tDeviceParameterDeviceIdInfoType identity = tDeviceParameterDeviceIdInfo;
    Parameter_ReadDeviceParameter();
    tDeviceParameterDeviceIdInfo = identity;
    lane.Restart();
  };

  ASSERT_TRUE(card.Fill());
  for (int sent = 1; sent <= 2; ++sent) {
    SCOPED_TRACE("refused push, sent " + std::to_string(sent) + " time(s)");
    ASSERT_NO_FATAL_FAILURE(answeredWith(push(), V(1)));
    EXPECT_EQ(Stored(stored), V(1));
    EXPECT_EQ(lane.Dynamic().ParaBusiness_RoadWayType, 1) << "not live";
    EXPECT_EQ(dynamicFile().find("ParaBusiness_RoadWayType=2"), std::string::npos);
    EXPECT_EQ(staticFile().find("ParaEthernet_CloudServerPort=9000"), std::string::npos);
  }
  // A start on what the card holds: the same entrance on the same port.
  startAgain();
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_IDLE);
  EXPECT_EQ(pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort, oldPort);

  card.Free();
  ASSERT_NO_FATAL_FAILURE(answeredWith(push(), V(2)));
  EXPECT_EQ(Stored(stored), V(2));
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RoadWayType, 2);
  EXPECT_NE(dynamicFile().find("ParaBusiness_RoadWayType=2"), std::string::npos);
  EXPECT_NE(staticFile().find("ParaEthernet_CloudServerPort=9000"), std::string::npos);
  EXPECT_FALSE(push().has_value()) << "a repeat of a stored push is dropped";
  startAgain();
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_IDLE);
  EXPECT_EQ(pDeviceParameterStaticInfo->ParaEthernet_CloudServerPort, 9000);
  Communication_SetServerCommandHandler(nullptr);
}

// 0x26 while a release authorisation is awaited: the await is abandoned and
// the pass-record upload goes out in the same pass, right after the reply.
TEST_F(ServerCommandTest, UploadNowSendsTheRecordsInTheSamePass) {
  Communication_SetServerCommandHandler(Communication_DealReceivedServerCommand);
  PassRecordEntry record{};
  memcpy(record.ucVehiclePlateNumber, "A1", 2);
  ASSERT_EQ(PassRecord_AddRecord(&record), 0);
  DeviceCommServer *link = OnlineLink(0x3300);
  srvsim::Frame request;
  request.type = 0x21;
  request.serial = 0x0778;
  request.coding = 0x11;
  request.body = srvsim::UploadPassRecordBody();
  pair.Send(srvsim::Encode(request, srvsim::KeyFromText("12345678")));
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  const std::optional<Frame> reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command(), 0x26);
  EXPECT_EQ(reply->serial, 0x0778);
  const std::optional<Frame> upload = Reply();
  ASSERT_TRUE(upload) << "the upload follows in the same pass";
  EXPECT_EQ(upload->command(), 0x38);
  EXPECT_EQ(upload->body.size(), 5u + 31u);
  EXPECT_EQ(link->usRequestWord, 0x3800);
  Communication_SetServerCommandHandler(nullptr);
}

// A server that does not hold the device key can still sign the device in
// (the sign-in proves only the device's key) and send plain frames: a
// request that changes the lane or its files is carried out only when
// DES-coded. A plain one is dropped unanswered (the free-space counts too:
// they drive the park-full decision); the identify request still passes
// plain, and the coded open and the coded counts are still carried out.
TEST_F(ServerCommandTest, PlainStateChangingRequestsAreDroppedCodedOnesCarriedOut) {
  Communication_SetServerCommandHandler(Communication_DealUnaskedServerRequest);
  DeviceCommServer *link = OnlineLink();
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_REFUSE;
  lane.Dynamic().ParaBusiness_RunningMode = 1;
  uint16_t nextSerial = 0x0900;
  auto send = [&](const Bytes &body, uint8_t coding) {
    srvsim::Frame request;
    request.type = 0x21;
    request.serial = nextSerial++;
    request.coding = coding;
    request.body = body;
    pair.Send(srvsim::Encode(request, srvsim::KeyFromText("12345678")));
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    return request;
  };
  srvsim::ReleaseOrder release;
  release.plate = "A12345";
  release.channel = 1;
  release.fee = 50;
  const std::vector<Bytes> stateChanging = {
      srvsim::ClearAuthorizationBody(),
      srvsim::SetParameterBody({{25, {1}}}, V(1)),
      srvsim::SetWhiteListBody({{"A12345"}}, V(2)),
      srvsim::UploadPassRecordBody(),
      srvsim::SetCameraAddressBody(),
      srvsim::ClearPassRecordBody(),
      srvsim::DoorControlBody("A12345", 1),
      srvsim::RunningModeBody(0),
      srvsim::NoticePayBody({"A12345", 10, 50, 50, 0, 0, 0x01}),
      srvsim::ReleaseOrderBody(release),
      srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789abcdef", "http://h/p", "1024"),
      srvsim::ParkingSpaceBody(5, 6),
  };
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 1;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 2;
  lane.ClearOutputs();
  for (const Bytes &body : stateChanging) {
    SCOPED_TRACE(srvsim::Hex(std::span<const uint8_t>(body).first(1)));
    ASSERT_TRUE(Communication_ServerRequestNeedsCoding(body[0]));
    send(body, 0x10);
    EXPECT_FALSE(Reply().has_value()) << "a plain request is not answered";
    EXPECT_EQ(link->ucReceiveStatus, kReceiveNothing) << "but marked handled";
  }
  EXPECT_TRUE(lane.Outputs().empty()) << "no announcement, no barrier";
  EXPECT_TRUE(lane.StoredPasses().empty());
  EXPECT_TRUE(g_calls.order.empty()) << "the camera was not re-addressed";
  EXPECT_TRUE(g_calls.parameterLists.empty());
  EXPECT_TRUE(g_calls.noticeMasks.empty());
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 1);
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_IN_REFUSE);
  EXPECT_FALSE(std::filesystem::exists("upgrade.conf"));
  EXPECT_EQ(link->usRequestWord, 0x1300) << "the await goes on";
  EXPECT_EQ(pDeviceParameterRunningInfo->TempVehicleFreeCount, 1) << "plain free-space counts";
  EXPECT_EQ(pDeviceParameterRunningInfo->TotalVehicleFreeCount, 2);

  // The identify request still passes plain.
  {
    const Bytes body = srvsim::IdentifyBody();
    EXPECT_FALSE(Communication_ServerRequestNeedsCoding(body[0]));
    const srvsim::Frame request = send(body, 0x10);
    const std::optional<Frame> reply = Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->command(), body[0]);
    EXPECT_EQ(reply->serial, request.serial);
  }

  // The free-space counts, coded, are taken and answered as before.
  {
    const srvsim::Frame request = send(srvsim::ParkingSpaceBody(5, 6), 0x11);
    const std::optional<Frame> reply = Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->serial, request.serial);
    EXPECT_EQ(pDeviceParameterRunningInfo->TempVehicleFreeCount, 5);
    EXPECT_EQ(pDeviceParameterRunningInfo->TotalVehicleFreeCount, 6);
  }

  // The same open, DES-coded, opens and stores its record.
  lane.ClearOutputs();
  const srvsim::Frame request = send(srvsim::DoorControlBody("A12345", 1), 0x11);
  const std::optional<Frame> reply = Reply();
  ASSERT_TRUE(reply.has_value());
  srvsim::ReplyExpectation expect;
  expect.deviceId = kDeviceId;
  for (const std::string &p : srvsim::CheckReply(request, *reply, expect)) ADD_FAILURE() << p;
  EXPECT_EQ(lane.Openings(), 1);
  ASSERT_EQ(lane.StoredPasses().size(), 1u);
  EXPECT_EQ(lane.StoredPasses()[0].ucRecordType, 4);
  Communication_SetServerCommandHandler(nullptr);
}

}  // namespace
}  // namespace server_ServerCommand_test
