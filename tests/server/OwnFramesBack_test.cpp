// A server without the device key cannot code, but it can send the lane's
// own coded frames back: the frame type set to a reply and the CRC
// recomputed (the CRC uses no key), or a frame put together from the
// blocks of the lane's frames under the nonce it handed out. The lane would
// decode them with its own key and read its own request as the answer. None
// of them counts: records stay, clock, mode, counts and white list stay.
// Beside each, the server's coded reply still acknowledges, sets the clock
// and downloads; and a reply outside its command's layout counts for
// nothing either.
//
// The lane on its harness, the cloud link on one end of a socket pair with
// the production handlers; the lane's frames are read and put together with
// the server stand-in's own codec.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AuthorizationReplies.h"
#include "DownloadSim.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxWhiteList.h"
#include "ServerCodec.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_OwnFramesBack_test {

inline namespace local {

using srvsim::Bytes;
using srvsim::DownloadSim;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kKey[] = "12345678";
constexpr char kWhitePlate[] = "WHITE01";
constexpr uint32_t kDeviceClock = 1'700'000'000u;
// The server's time, a day off the system clock: a heartbeat reply that
// sets the clock moves it there.
constexpr int64_t kSystemNow = 1'800'000'000;
constexpr uint32_t kServerTime = static_cast<uint32_t>(kSystemNow + 28800 + 86400);

// The link's log lines are limited per kind and second: each test starts
// an hour after the one before, so its first line of a kind is written
// also when the tests share a process.
int64_t g_nowMs = 0;

bool WhiteListed() {
  PlateListEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, kWhitePlate, strlen(kWhitePlate));
  return WhiteList_FindRecordEx(&entry) == 0;
}

// A heartbeat reply of the server: result 1, its time, no refresh flag,
// running mode 3, free spaces 7 and 9.
Bytes HeartBeatReply() {
  Bytes b{0x13, 1, 0};
  srvsim::PutU32(b, kServerTime);
  b.insert(b.end(), {0, 3, 7, 0, 9, 0});
  return b;
}

class OwnFramesBack : public testing::Test {
 public:
  void SetUp() override {
    jux::test::StartLinkedLane(lane, kDeviceId, kKey, [] { return kSystemNow; });
    tDeviceParameterDynamicInfoType &d = lane.Dynamic();
    g_nowMs += 3'600'000;
    Ethernet_SetClockFunction([] { return g_nowMs; });
    ASSERT_EQ(PassRecord_Initialize(), 0);
    PassRecord_GetCount();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    PayByCardRecord_GetCount(1);
    // One long-term vehicle: the white list's count, read as a result, is 1.
    ASSERT_EQ(WhiteList_Initialize(), 0);
    DownloadSim list;
    list.add_white_list(kWhitePlate, 0, 20000);
    const Bytes piece = list.answer(Bytes{DownloadSim::kWhiteList, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).value();
    ASSERT_EQ(WhiteList_Refresh(piece.data() + 3, static_cast<unsigned short>(piece.size() - 3)), 0);
    WhiteList_GetCount();
    ASSERT_EQ(usWhiteListUseCount, 1);
    ulSystemTimerCount = kDeviceClock;
    d.ParaBusiness_RunningMode = 1;
    pDeviceParameterRunningInfo->TempVehicleFreeCount = 1;
    pDeviceParameterRunningInfo->TotalVehicleFreeCount = 2;
  }
  void TearDown() override {
    Communication_SetSystemTimeSource(nullptr);
    Ethernet_SetClockFunction(nullptr);
  }

  // The cloud link online with the word set, nothing in flight, its silence
  // guard at 5 s (a frame that counts sets it back to its whole time).
  void Online(uint16_t word, uint16_t serial) {
    pair.Online(word, serial);
    lane.ClearOutputs();
  }

  // One pass that sends the word's request; the frame as it went out.
  Bytes SendsRequest(uint8_t command) {
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    uint8_t buffer[4096];
    Bytes frame;
    for (ssize_t n; (n = recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      for (srvsim::Decoded &d : decoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        if (d.frame && d.frame->command() == command) frame = d.raw;
      }
    }
    EXPECT_FALSE(frame.empty()) << "no request 0x" << std::hex << int{command};
    return frame;
  }

  // What a server without the key sends: the lane's frame as a reply.
  void SendBack(const Bytes &frame) {
    pair.Send(srvsim::Reframe(frame, static_cast<uint8_t>(frame[9] | 0x30), srvsim::WireBody(frame)));
  }
  // The server's coded reply answering the request frame.
  void Reply(const Bytes &request, const Bytes &body) {
    srvsim::Frame f;
    f.type = 0x31;
    f.serial = srvsim::GetU16(request.data() + 10);
    f.coding = 0x11;
    f.nonce = {request[13], request[14], request[15], request[16]};
    f.body = body;
    pair.Send(srvsim::Encode(f, srvsim::KeyFromText(kKey)));
  }

  // A frame that counted for nothing: the wait goes on and the silence
  // guard runs on.
  void ExpectNothingCounted(uint16_t word) {
    EXPECT_EQ(link->usRequestWord, word) << "the wait goes on";
    EXPECT_EQ(link->usSilenceTimer.load(), 5) << "it kept the link alive";
  }
  // Clock, running mode, free counts and white list as the lane had them.
  bool LaneUntouched() {
    return ulSystemTimerCount.load() == kDeviceClock && lane.Dynamic().ParaBusiness_RunningMode == 1 &&
           pDeviceParameterRunningInfo->TempVehicleFreeCount == 1 &&
           pDeviceParameterRunningInfo->TotalVehicleFreeCount == 2 && WhiteListed();
  }

  void AddPasses(int n) {
    for (int i = 0; i < n; ++i) {
      PassRecordEntry e{};
      memcpy(e.ucVehiclePlateNumber, "PASS", 4);
      e.ucVehiclePlateNumber[4] = static_cast<unsigned char>('A' + i);
      e.ulDateTime = kDeviceClock - 100 + static_cast<uint32_t>(i);
      ASSERT_EQ(PassRecord_AddRecord(&e), 0);
    }
  }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  DeviceCommServer *link = pair.link;
  srvsim::StreamDecoder decoder{srvsim::KeyFromText(kKey)};
};

// One request of the lane sent back whole: what would follow from reading
// it as the answer must not, and the server's own answer still does it.
struct Case {
  const char *name;
  std::function<void(OwnFramesBack &)> prepare;  // the records, and the word that sends the request
  uint8_t command;
  Bytes reply;                                   // the server's answer
  std::function<bool(OwnFramesBack &)> kept;     // what the frame sent back must leave
  std::function<bool(OwnFramesBack &)> answered; // what the server's answer does
};

TEST_F(OwnFramesBack, TheLanesOwnRequestSentBackIsNoAnswer) {
  const Case cases[] = {
      {"pass records, one in use (read as result 1: acknowledged)",
       [](OwnFramesBack &t) {
         t.AddPasses(1);
         t.Online(0x38, 100);
       },
       0x38, Bytes{0x38, 1, 0}, [](OwnFramesBack &) { return usPassRecordUseCount == 1; },
       [](OwnFramesBack &) { return usPassRecordUseCount == 0; }},
      {"pass records, 21 in use (read as result 21: the white list emptied)",
       [](OwnFramesBack &t) {
         t.AddPasses(21);
         t.Online(0x38, 200);
       },
       0x38, Bytes{0x38, 1, 0}, [](OwnFramesBack &t) { return usPassRecordUseCount == 21 && t.LaneUntouched(); },
       [](OwnFramesBack &) { return usPassRecordUseCount == 15; }},
      {"deduction, its plate read as result 1",
       [](OwnFramesBack &t) {
         t.lane.Dynamic().ETC_DeviceType = 1;
         PayByCardRecordEntry e{};
         const unsigned char plate[10] = {1, 0, 'D', 'E', 'D', 'U', 'C', 'T'};
         memcpy(e.ucVehiclePlateNumber, plate, sizeof plate);
         e.ulDateTime = kDeviceClock - 50;
         e.RealFee = 50;
         ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
         t.Online(0x3D, 300);
       },
       0x3D, Bytes{0x3D, 1, 0}, [](OwnFramesBack &) { return usPayByCardRecordUseCount == 1; },
       [](OwnFramesBack &) { return usPayByCardRecordUseCount == 0; }},
      {"heartbeat, one white-listed vehicle (read as result 1: clock, mode, counts)",
       [](OwnFramesBack &t) { t.Online(0x13, 400); }, 0x13, HeartBeatReply(),
       [](OwnFramesBack &t) { return t.LaneUntouched(); },
       [](OwnFramesBack &t) {
         return ulSystemTimerCount.load() == kServerTime && t.lane.Dynamic().ParaBusiness_RunningMode == 3 &&
                pDeviceParameterRunningInfo->TotalVehicleFreeCount == 9;
       }},
      {"temporary authorisation, its plate read as a grant (its length is a reply's)",
       [](OwnFramesBack &t) {
         VehiclePlateEntry &v = t.lane.Lane().tVehicle.tPlate;
         memset(&v, 0, sizeof v);
         const unsigned char plate[10] = {4, 0, 'G', 'R', 'A', 'N', 'T'};
         memcpy(v.ucVehiclePlateNumber, plate, sizeof plate);
         v.ulDateTime = t.lane.Clock() - 1;
         t.lane.Lane().ucStatus = 0xC1;
         t.Online(0x33, 500);
       },
       0x33,
       [] {
         srvsim::AuthorizationAnswer grant;
         grant.result = 4;
         const uint8_t plate[10] = {4, 0, 'G', 'R', 'A', 'N', 'T'};
         return srvsim::AuthorizationReplies::Encode(0x33, grant, plate, 1);
       }(),
       [](OwnFramesBack &t) { return !t.lane.Opened(); }, [](OwnFramesBack &t) { return t.lane.Opened(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
    const Bytes request = SendsRequest(c.command);
    ASSERT_FALSE(request.empty());
    const uint16_t awaited = static_cast<uint16_t>(c.command << 8);
    ASSERT_EQ(link->usRequestWord, awaited);
    SendBack(request);
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    EXPECT_TRUE(c.kept(*this));
    ExpectNothingCounted(awaited);
    Reply(request, c.reply);
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    EXPECT_TRUE(c.answered(*this)) << "the server's coded answer";
  }
  const std::string log = lane.Log();
  // Logged at level 2 (the rest of the second's drops counted behind it).
  EXPECT_NE(log.find("reply 0x38 of 36 bytes dropped, the lane's own request"), std::string::npos) << log;
}

// The lane's own body is no answer under any nonce: a reply is compared
// with what the lane sent by its decoded body, not by its header.
TEST_F(OwnFramesBack, TheLanesOwnBodyUnderAnotherNonceIsNoAnswerEither) {
  VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
  memset(&v, 0, sizeof v);
  const unsigned char plate[10] = {4, 0, 'G', 'R', 'A', 'N', 'T'};
  memcpy(v.ucVehiclePlateNumber, plate, sizeof plate);
  v.ulDateTime = lane.Clock() - 1;
  lane.Lane().ucStatus = 0xC1;
  Online(0x33, 900);
  const Bytes request = SendsRequest(0x33);
  std::optional<srvsim::Frame> sent;
  for (srvsim::Decoded &d : srvsim::StreamDecoder(srvsim::KeyFromText(kKey)).Feed(request)) sent = d.frame;
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->body.size(), 58u);
  srvsim::Frame again = *sent;
  again.type = 0x31;
  again.nonce = {1, 2, 3, 4};
  pair.Send(srvsim::Encode(again, srvsim::KeyFromText(kKey)));
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_FALSE(lane.Opened()) << "the lane's own request read as a grant";
  ExpectNothingCounted(0x3300);
}

// A frame put together from blocks of the lane's own frames, under the
// nonce the link signed in with, is no answer either.
TEST_F(OwnFramesBack, BlocksOfItsOwnFramesPutTogetherAreNoAnswer) {
  constexpr size_t kBlock = 8;
  auto block = [](const Bytes &frame, size_t n) {
    const std::span<const uint8_t> body = srvsim::WireBody(frame);
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(n * kBlock),
                 body.begin() + static_cast<std::ptrdiff_t>((n + 1) * kBlock));
  };
  auto join = [](Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // An acknowledgement: the upload's first block (0x38, the count in use: 1)
  // closed by the heartbeat's block of padding.
  AddPasses(1);
  Online(0x13, 600);
  const Bytes heartBeat = SendsRequest(0x13);
  ++link->usRequestSerialNo;
  link->usRequestWord = 0x38;
  const Bytes upload = SendsRequest(0x38);
  ASSERT_EQ(srvsim::WireBody(heartBeat).size(), 24u);  // 16 bytes and a whole block of padding
  pair.Send(srvsim::Reframe(upload, 0x31, join(block(upload, 0), block(heartBeat, 2))));
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_EQ(usPassRecordUseCount, 1) << "a spliced acknowledgement deleted the record";
  ExpectNothingCounted(0x3800);
  EXPECT_NE(lane.Log().find("reply 0x38 of 8 bytes dropped, the lane's own first block"), std::string::npos);
  Reply(upload, {0x38, 1, 0});
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);

  // A heartbeat reply of the right length and result: the heartbeat's first
  // block (0x13, the white list's count: result 1) and the second block of a
  // white-list request, whose version would give mode 3 and counts 7 and 9.
  const uint8_t version[8] = {0, 0, 0, 3, 7, 0, 9, 0};
  memcpy(pDeviceParameterRunningInfo->WhiteListVersion, version, 8);
  Online(0x22, 700);
  const Bytes whiteList = SendsRequest(0x22);
  ASSERT_EQ(srvsim::WireBody(whiteList).size(), 16u);  // 13 bytes, 3 of padding
  ++link->usRequestSerialNo;
  link->usRequestWord = 0x13;
  const Bytes beat = SendsRequest(0x13);
  pair.Send(srvsim::Reframe(beat, 0x31, join(block(beat, 0), block(whiteList, 1))));
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_TRUE(LaneUntouched()) << "a spliced heartbeat reply set clock, mode or counts";
  ExpectNothingCounted(0x1300);
  // The server's own reply, with a total count other than 9: a reply
  // carrying that very block of the lane's under this nonce would be
  // dropped like the splice.
  Bytes genuine = HeartBeatReply();
  genuine[11] = 8;
  Reply(beat, genuine);
  EXPECT_EQ(Communication_DealRefresh(link), 0);
  EXPECT_EQ(ulSystemTimerCount.load(), kServerTime) << "the server's coded reply sets the clock";
}

// Replies are taken in their commands' layouts only, with a result the
// lane acts on: a longer or shorter one, a piece with a broken item, or an
// unknown result counts for nothing (logged at level 2 with its kind and
// length); the layouts themselves still act.
TEST_F(OwnFramesBack, RepliesCountOnlyInTheirLayouts) {
  DownloadSim lists;
  lists.add_white_list("LAYOUT1", 0, 20000);
  const Bytes whitePiece =
      lists.answer(Bytes{DownloadSim::kWhiteList, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).value();
  lists.add_parameter(17, {2});
  const Bytes parameterPiece = lists.answer(Bytes{DownloadSim::kParameter, 0, 0, 0, 0, 0, 0, 0, 0}).value();
  auto grant = [](uint8_t command, size_t length) {
    srvsim::AuthorizationAnswer a;
    a.result = 1;
    a.plate = "LAYOUT2";
    const uint8_t plate[10] = {'L', 'A', 'Y', 'O', 'U', 'T', '2'};
    Bytes body = srvsim::AuthorizationReplies::Encode(command, a, plate, 1);
    body.resize(length);
    return body;
  };
  auto longer = [](Bytes b, uint8_t extra = 0) {
    b.push_back(extra);
    return b;
  };
  auto withResult = [](Bytes b, uint16_t result) {
    b[1] = static_cast<uint8_t>(result);
    b[2] = static_cast<uint8_t>(result >> 8);
    return b;
  };
  Bytes cutBeat = HeartBeatReply();
  cutBeat.pop_back();
  AddPasses(1);
  struct Layout {
    const char *name;
    uint16_t word;
    Bytes body;
    bool counts;
  };
  const Layout cases[] = {
      {"heartbeat reply, 13 bytes", 0x1300, HeartBeatReply(), true},
      {"heartbeat reply, 14 bytes", 0x1300, longer(HeartBeatReply()), false},
      {"heartbeat reply, 12 bytes", 0x1300, cutBeat, false},
      {"heartbeat reply, result 5", 0x1300, withResult(HeartBeatReply(), 5), false},
      {"pass-record acknowledgement, 4 bytes", 0x3800, Bytes{0x38, 1, 0, 0}, false},
      {"pass-record acknowledgement, result 0", 0x3800, Bytes{0x38, 0, 0}, false},
      {"pass-record acknowledgement, 3 bytes", 0x3800, Bytes{0x38, 1, 0}, true},
      {"download done, 4 bytes", 0x2200, Bytes{0x22, 1, 0, 0}, false},
      {"download done, 3 bytes", 0x2200, Bytes{0x22, 1, 0}, true},
      {"pre-authorisation download, result 21", 0x2700, Bytes{0x27, 21, 0}, false},
      {"white-list piece, one item and a byte", 0x2200, longer(whitePiece), false},
      {"white-list piece, one item", 0x2200, whitePiece, true},
      {"parameter piece, a byte left over", 0x2100, longer(parameterPiece), false},
      {"parameter piece, whole items", 0x2100, parameterPiece, true},
      {"temporary authorisation reply, 23 bytes", 0x3300, grant(0x33, 23), false},
      {"temporary authorisation reply, 24 bytes", 0x3300, grant(0x33, 24), true},
      {"full authorisation reply, 43 bytes", 0x2F00, grant(0x2F, 43), false},
      {"full authorisation reply, 44 bytes", 0x2F00, grant(0x2F, 44), true},
      {"remote-key reply, result 2", 0x3C00, Bytes{0x3C, 2, 0}, false},
      {"remote-key reply, result 1", 0x3C00, Bytes{0x3C, 1, 0}, true},
  };
  uint16_t serial = 800;
  for (const Layout &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.word == 0x3800) {
      Online(0x38, serial);
      ASSERT_FALSE(SendsRequest(0x38).empty());
    } else {
      Online(c.word, serial);
    }
    link->usSilenceTimer = 5;
    srvsim::Frame f;
    f.type = 0x31;
    f.serial = serial;
    f.coding = 0x11;
    f.body = c.body;
    pair.Send(srvsim::Encode(f, srvsim::KeyFromText(kKey)));
    EXPECT_EQ(Communication_DealRefresh(link), 0);
    if (c.counts) {
      EXPECT_GT(link->usSilenceTimer.load(), 5);
      EXPECT_NE(link->usRequestWord, c.word) << "the reply acted";
    } else {
      ExpectNothingCounted(c.word);
    }
    serial = static_cast<uint16_t>(serial + 10);
  }
  EXPECT_NE(lane.Log().find("reply 0x13 of 14 bytes dropped, not its layout"), std::string::npos);
}

}  // namespace
}  // namespace server_OwnFramesBack_test
