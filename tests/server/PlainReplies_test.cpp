// A server that never held the device key answers the lane's coded
// requests with plain frames: once signed in, such a reply is no reply. It
// grants, downloads, sets, acknowledges and shows nothing, and the wait for
// the real answer goes on; the same reply coded with the key still acts.
// In the sign phase a plain sign-in reply still signs the link in, but its
// clock and running mode wait for the first coded heartbeat reply.
//
// The lane on its harness, the cloud link on one end of a socket pair with
// the production handlers, the replies built by the server stand-in's own
// encoders.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "AuthorizationReplies.h"
#include "BfDateTime.h"
#include "DownloadSim.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxWhiteList.h"
#include "ServerCodec.h"
#include "ServerSimRequests.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_PlainReplies_test {

inline namespace local {

using srvsim::Bytes;
using srvsim::DownloadSim;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr uint8_t kPlain = 0x10;
constexpr uint8_t kCoded = 0x11;
constexpr uint8_t kPlate[10] = {'P', 'L', 'A', 'T', 'E', '1', 0, 0, 0, 0};

int64_t g_systemNow = 1'800'000'000;

bool Found(unsigned char (*find)(PlateListEntry *), const char *plate) {
  PlateListEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  return find(&entry) == 0;
}

std::string CodingName(uint8_t coding) { return coding == kPlain ? "plain" : "coded"; }

// The cases below reach into the fixture: its members are public.
class PlainReplies : public testing::Test {
 public:
  void SetUp() override {
    jux::test::StartLinkedLane(lane, kDeviceId, "12345678", [] { return g_systemNow; });
    lane.Dynamic().ParaLog_InformationGrade = 4;
    WhiteList_GetCount();
    PreAuthorization_GetCount();
    PrePayment_GetCount();
    PassRecord_GetCount();
    PayByCardRecord_GetCount(1);
  }
  void TearDown() override { Communication_SetSystemTimeSource(nullptr); }

  // The cloud link online and idle, with fresh records (nothing in flight),
  // on the socket pair.
  void FreshLink(uint16_t word, uint16_t serial) {
    pair.Online(word, serial);
    lane.ClearOutputs();
  }

  // The server's frame: a reply (type 0x31) or an unasked one (0x21).
  void Send(uint8_t coding, const Bytes &body, uint16_t serial, uint8_t type = 0x31) {
    srvsim::Frame f;
    f.type = type;
    f.serial = serial;
    f.coding = coding;
    f.nonce = {9, 8, 7, 6};
    f.body = body;
    pair.Send(srvsim::Encode(f, srvsim::KeyFromText("12345678")));
  }

  // What the device sent so far, dropped (its requests).
  void Drain() {
    uint8_t buffer[4096];
    while (recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  // A download piece of one item, as the stand-in serves it.
  static Bytes Piece(DownloadSim &list, uint8_t code) {
    Bytes request{code};
    if (code == DownloadSim::kWhiteList) request.insert(request.end(), {0, 0, 0, 0});
    request.insert(request.end(), 8, 0);
    return list.answer(request).value();
  }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  DeviceCommServer *link = pair.link;
};

// One kind of reply: the state the lane waits in, the reply and whether it
// acted.
struct Case {
  const char *name;
  std::function<void(PlainReplies &)> prepare;  // sets the link's word and serial
  std::function<Bytes()> body;
  std::function<bool(PlainReplies &)> acted;
  uint8_t type = 0x31;
};

TEST_F(PlainReplies, APlainReplyActsOnNothingTheCodedOneStillDoes) {
  // Server time one day off the system clock: a heartbeat that sets the
  // clock moves it there.
  const uint32_t serverTime = static_cast<uint32_t>(g_systemNow + 28800 + 86400);
  const Case cases[] = {
      {"temporary grant 0x33",
       [](PlainReplies &t) {
         t.FreshLink(0x3300, 100);
         VehiclePlateEntry &v = t.lane.Lane().tVehicle.tPlate;
         memset(&v, 0, sizeof v);
         memcpy(v.ucVehiclePlateNumber, kPlate, 10);
         v.ulDateTime = t.lane.Clock() - 1;
         t.lane.Lane().ucStatus = 0xC1;
       },
       [] {
         srvsim::AuthorizationAnswer grant;
         grant.result = 4;
         return srvsim::AuthorizationReplies::Encode(0x33, grant, kPlate, 1);
       },
       [](PlainReplies &t) { return t.lane.Opened(); }},
      {"full grant 0x2F",
       [](PlainReplies &t) {
         t.FreshLink(0x2F00, 101);
         strcpy(t.lane.Dynamic().VirtualDeviceName, "VIRTUAL0000000000042");
         t.lane.Lane().ucStatus = 0xF1;
       },
       [] {
         srvsim::AuthorizationAnswer grant;
         grant.result = 36;
         grant.recordType = 2;
         grant.plate = "PLATE2";
         return srvsim::AuthorizationReplies::Encode(0x2F, grant, kPlate, 1);
       },
       [](PlainReplies &t) { return t.lane.Opened(); }},
      {"heartbeat: clock, running mode, free spaces, refresh flags",
       [](PlainReplies &t) {
         t.FreshLink(0x1300, 102);
         t.lane.Dynamic().ParaBusiness_RunningMode = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 1;
         pDeviceParameterRunningInfo->TotalVehicleFreeCount = 2;
         ulSystemTimerCount = 1'700'000'000u;
       },
       [&] {
         Bytes b{0x13, 1, 0};
         srvsim::PutU32(b, serverTime);
         b.insert(b.end(), {0x02, 3, 7, 0, 9, 0});
         return b;
       },
       [&](PlainReplies &t) {
         const bool clock = ulSystemTimerCount.load() == serverTime;
         const bool mode = t.lane.Dynamic().ParaBusiness_RunningMode == 3;
         const bool spaces = pDeviceParameterRunningInfo->TempVehicleFreeCount == 7 &&
                             pDeviceParameterRunningInfo->TotalVehicleFreeCount == 9;
         const bool download = t.link->usRequestWord == 0x21;
         EXPECT_TRUE(clock == mode && mode == spaces && spaces == download) << clock << mode << spaces << download;
         return clock || mode || spaces || download;
       }},
      {"heartbeat result 21: the white list emptied",
       [](PlainReplies &t) {
         t.FreshLink(0x1300, 103);
         DownloadSim list;
         list.add_white_list("WHITE21", 0, 20000);
         const Bytes piece = Piece(list, DownloadSim::kWhiteList);
         ASSERT_EQ(WhiteList_Refresh(piece.data() + 3, static_cast<unsigned short>(piece.size() - 3)), 0);
         ASSERT_TRUE(Found(WhiteList_FindRecordEx, "WHITE21"));
       },
       [] {
         Bytes b{0x13, 21, 0};
         b.resize(13);
         return b;
       },
       [](PlainReplies &) { return !Found(WhiteList_FindRecordEx, "WHITE21"); }},
      {"parameter piece 0x21: device key and cloud port",
       [](PlainReplies &t) {
         t.FreshLink(0x2100, 104);
         memset(pDeviceParameterRunningInfo->ucDeviceDesKeyCopy, 0, sizeof pDeviceParameterRunningInfo->ucDeviceDesKeyCopy);
       },
       [] {
         DownloadSim list;
         Bytes key(24, 0);
         memcpy(key.data(), "EVILKEY1", 8);
         list.add_parameter(127, key);
         list.add_parameter(6, {0x39, 0x30});
         return Piece(list, DownloadSim::kParameter);
       },
       [](PlainReplies &) {
         const std::string ids = jux::test::ReadFile(Parameter_DeviceParameterDeviceIdFileName);
         const std::string image = jux::test::ReadFile("image.conf");
         const bool copy = strncmp(pDeviceParameterRunningInfo->ucDeviceDesKeyCopy, "EVILKEY1", 8) == 0;
         EXPECT_EQ(copy, ids.find("EVILKEY1") != std::string::npos);
         EXPECT_EQ(copy, image.find("EVILKEY1") != std::string::npos);
         return copy;
       }},
      {"white-list piece 0x22",
       [](PlainReplies &t) { t.FreshLink(0x2200, 105); },
       [] {
         DownloadSim list;
         list.add_white_list("WHITE22", 0, 20000);
         return Piece(list, DownloadSim::kWhiteList);
       },
       [](PlainReplies &) { return Found(WhiteList_FindRecordEx, "WHITE22"); }},
      {"pre-authorisation piece 0x27",
       [](PlainReplies &t) { t.FreshLink(0x2700, 106); },
       [] {
         DownloadSim list;
         list.add_timed(DownloadSim::kPreAuthorization, "PREAUTH", 1'600'000'000u, 2'100'000'000u);
         return Piece(list, DownloadSim::kPreAuthorization);
       },
       [](PlainReplies &) { return Found(PreAuthorization_FindRecordEx, "PREAUTH"); }},
      {"pre-payment piece 0x3B",
       [](PlainReplies &t) { t.FreshLink(0x3B00, 107); },
       [] {
         DownloadSim list;
         list.add_timed(DownloadSim::kPrePayment, "PREPAID", 1'600'000'000u, 2'100'000'000u);
         return Piece(list, DownloadSim::kPrePayment);
       },
       [](PlainReplies &) { return Found(PrePayment_FindRecordEx, "PREPAID"); }},
      {"pass-record acknowledgement 0x38",
       [](PlainReplies &t) {
         t.FreshLink(0x38, 108);
         PassRecord_Initialize();
         PassRecord_GetCount();
         PassRecordEntry e{};
         memcpy(e.ucVehiclePlateNumber, "PASS38", 6);
         e.ulDateTime = 1'700'000'000u;
         ASSERT_EQ(PassRecord_AddRecord(&e), 0);
         ASSERT_EQ(Communication_DealRefresh(t.link), 0);  // the upload goes out with serial 108
         ASSERT_EQ(t.link->usRequestWord, 0x3800);
         t.Drain();
       },
       [] { return Bytes{0x38, 1, 0}; },
       [](PlainReplies &) { return usPassRecordUseCount == 0; }},
      {"deduction acknowledgement 0x3D",
       [](PlainReplies &t) {
         t.FreshLink(0x3D, 108);
         t.lane.Dynamic().ETC_DeviceType = 1;
         ASSERT_EQ(PayByCardRecord_Initialize(), 0);
         PayByCardRecord_GetCount(1);
         PayByCardRecordEntry e{};
         memcpy(e.ucVehiclePlateNumber, "PAID3D", 6);
         e.ulDateTime = 1'700'000'000u;
         e.RealFee = 50;
         ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
         ASSERT_EQ(Communication_DealRefresh(t.link), 0);
         ASSERT_EQ(t.link->usRequestWord, 0x3D00);
         t.Drain();
       },
       [] { return Bytes{0x3D, 1, 0}; },
       [](PlainReplies &) { return usPayByCardRecordUseCount == 0; }},
      {"cancel 0x34 accepted",
       [](PlainReplies &t) { t.FreshLink(0x3400, 108); },
       [] { return Bytes{0x34, 1, 0}; },
       [](PlainReplies &t) { return t.link->usRequestWord == 0x13; }},
      {"payment-code result 0x3E",
       [](PlainReplies &t) { t.FreshLink(0x1300, 108); },
       [] {
         srvsim::RequestScript script;
         script.payCodeResult = 3;
         script.payCodePlate = "PAYCODE";
         script.payCodeFee = 125;
         return srvsim::PayCodeResultBody(script);
       },
       [](PlainReplies &t) { return !t.lane.Outputs().empty(); }, 0x21},
  };
  for (const Case &c : cases) {
    for (const uint8_t coding : {kPlain, kCoded}) {
      SCOPED_TRACE(std::string(c.name) + ", " + CodingName(coding));
      ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
      const uint16_t word = link->usRequestWord;
      const uint16_t serial = link->usRequestSerialNo;
      Send(coding, c.body(), c.type == 0x31 ? serial : 0x8001, c.type);
      EXPECT_EQ(Communication_DealRefresh(link), 0);
      EXPECT_EQ(c.acted(*this), coding == kCoded);
      if (coding == kPlain) {
        EXPECT_EQ(link->usRequestWord, word) << "the wait goes on";
        EXPECT_EQ(link->usLinkTimer.load(), 16) << "as if nothing came";
        EXPECT_EQ(link->usSilenceTimer.load(), 5) << "a plain reply keeps no link alive";
        EXPECT_FALSE(lane.Opened());
      } else {
        EXPECT_GT(link->usSilenceTimer.load(), 5);
      }
      Drain();
    }
  }
  // Logged at level 2 (the rest of the second's drops counted behind it).
  EXPECT_NE(lane.Log().find("plain reply 0x33 dropped, DES coding required"), std::string::npos);
}

// The sign-in reply, plain or coded, by result: a plain one still signs in
// (or sends the link back to sign in), but sets neither the clock nor the
// running mode, nor empties the white list.
TEST_F(PlainReplies, APlainSignInReplySignsInButChangesNothingInTheLane) {
  struct SignCase {
    uint8_t coding;
    uint16_t result;
    bool online;
    bool changes;
  };
  const SignCase cases[] = {
      {kCoded, 1, true, true},  // the case the protocol describes
      {kPlain, 1, true, false},
      {kCoded, 21, false, true},
      {kPlain, 21, false, false},
  };
  const uint32_t deviceClock = 1'700'000'000u;
  for (const SignCase &c : cases) {
    SCOPED_TRACE(CodingName(c.coding) + " result " + std::to_string(c.result));
    FreshLink(0x1100, 300);
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_SIGN;
    ulSystemTimerCount = deviceClock;
    lane.Dynamic().ParaBusiness_RunningMode = 1;
    DownloadSim list;
    list.add_white_list("WHITESI", 0, 20000);
    const Bytes piece = Piece(list, DownloadSim::kWhiteList);
    ASSERT_EQ(WhiteList_Refresh(piece.data() + 3, static_cast<unsigned short>(piece.size() - 3)), 0);
    Bytes body{0x11};
    srvsim::PutU16(body, c.result);
    body.insert(body.end(), {0x51, 0x52, 0x53, 0x54});
    srvsim::PutU32(body, deviceClock + 1000);
    body.insert(body.end(), {0, 3});
    Send(c.coding, body, 300);
    EXPECT_EQ(Communication_DealSign(link), 0);
    EXPECT_EQ(link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE, c.online);
    EXPECT_EQ(ulSystemTimerCount.load() == deviceClock + 1000, c.changes);
    if (c.result == 1) {
      EXPECT_EQ(memcmp(link->ucSessionId, "\x51\x52\x53\x54", 4), 0);
      EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode == 3, c.changes);
    } else {
      EXPECT_EQ(link->usRequestWord, 0x11) << "signs in again";
      EXPECT_EQ(!Found(WhiteList_FindRecordEx, "WHITESI"), c.changes);
    }
  }
}

// After a plain sign-in the first coded heartbeat reply brings the running
// mode and the clock; plain heartbeat replies before it bring nothing.
TEST_F(PlainReplies, AfterAPlainSignInTheCodedHeartbeatBringsModeAndClock) {
  FreshLink(0x1100, 400);
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_SIGN;
  ulSystemTimerCount = 1'700'000'000u;
  lane.Dynamic().ParaBusiness_RunningMode = 1;
  const uint32_t serverTime = static_cast<uint32_t>(g_systemNow + 28800 + 86400);
  Bytes signIn{0x11, 1, 0, 1, 2, 3, 4};
  srvsim::PutU32(signIn, serverTime);
  signIn.insert(signIn.end(), {0, 3});
  Send(kPlain, signIn, 400);
  ASSERT_EQ(Communication_DealSign(link), 0);
  ASSERT_EQ(link->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_ONLINE);
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 1);
  link->usRequestWord = 0x13;
  Bytes beat{0x13, 1, 0};
  srvsim::PutU32(beat, serverTime);
  beat.insert(beat.end(), {0, 3, 0, 0, 0, 0});
  for (const uint8_t coding : {kPlain, kCoded}) {
    SCOPED_TRACE(CodingName(coding));
    ASSERT_EQ(Communication_DealRefresh(link), 0);  // the heartbeat goes out
    ASSERT_EQ(link->usRequestWord, 0x1300);
    Drain();
    Send(coding, beat, link->usRequestSerialNo);
    ASSERT_EQ(Communication_DealRefresh(link), 0);
    EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode == 3, coding == kCoded);
    EXPECT_EQ(ulSystemTimerCount.load() == serverTime, coding == kCoded);
    if (coding == kPlain) link->usRequestWord = 0x13;  // its wait given up
  }
}

}  // namespace
}  // namespace server_PlainReplies_test
