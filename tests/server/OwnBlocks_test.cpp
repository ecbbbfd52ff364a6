// Genuine server frames share later blocks with the lane's own frames (a
// plate's tail, the device id, a version, zero fill and padding): they are
// carried out. A frame whose first block the lane coded itself, however
// long ago and on whichever link, makes no order. And a connection that
// sends more refused coded frames than an honest server ever does is
// dropped, again after it comes back; an honest server never is.
//
// The lane on its harness, the cloud link online on one end of a socket
// pair with the production handlers (the front link on a second pair where
// a test needs it); the orders are built and the lane's frames read with
// the server stand-in's own codec.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxReplyCheck.h"
#include "JuxCommunicationCommand.h"
#include "PayOrders.h"
#include "ServerCodec.h"
#include "ServerCommands.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_OwnBlocks_test {

inline namespace local {

using srvsim::Bytes;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kKey[] = "12345678";
constexpr uint32_t kDeviceClock = 1'700'000'000u;
constexpr int64_t kSystemNow = 1'800'000'000;
const srvsim::Nonce kNonce = {0x71, 0x72, 0x73, 0x74};

int64_t g_nowMs = 0;
uint8_t ParameterList(const uint8_t *, uint16_t) { return 0; }
uint8_t Readdressed() { return 1; }
int Rebooted() { return 1; }
void NoSleep(uint32_t) {}

Bytes Joined(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Blocks [from, to) of a coded frame's body as on the wire.
Bytes Blocks(const Bytes &wire, size_t from, size_t to) {
  const std::span<const uint8_t> body = srvsim::WireBody(wire);
  return Bytes(body.begin() + static_cast<std::ptrdiff_t>(8 * from), body.begin() + static_cast<std::ptrdiff_t>(8 * to));
}
size_t BlockCount(const Bytes &wire) { return srvsim::WireBody(wire).size() / 8; }

class OwnBlocks : public testing::Test {
 public:
  void SetUp() override {
    jux::test::StartLinkedLane(lane, kDeviceId, kKey, [] { return kSystemNow; });
    g_nowMs += 3'600'000;
    Ethernet_SetClockFunction([] { return g_nowMs; });
    ASSERT_EQ(PassRecord_Initialize(), 0);
    PassRecord_GetCount();
    ulSystemTimerCount = kDeviceClock;
    static const ServerCommandHooks hooks{ParameterList, nullptr, Readdressed, Rebooted, NoSleep};
    Communication_SetServerCommandHooks(&hooks);
    pair.Online(0x1300, 100);
    memcpy(link->ucNonce, kNonce.data(), 4);
    lane.ClearOutputs();
  }
  void TearDown() override {
    Communication_SetServerCommandHooks(nullptr);
    Communication_SetSystemTimeSource(nullptr);
    Ethernet_SetClockFunction(nullptr);
  }

  // A coded server frame under the link's nonce (or another).
  Bytes Coded(const Bytes &body, uint8_t type = 0x21, uint16_t frameSerial = 0, const srvsim::Nonce &nonce = kNonce) {
    srvsim::Frame f;
    f.type = type;
    f.serial = frameSerial != 0 ? frameSerial : ++serial;
    f.coding = 0x11;
    f.nonce = nonce;
    f.body = body;
    return srvsim::Encode(f, srvsim::KeyFromText(kKey));
  }
  // One online pass of the link (passes step ms apart on the link's
  // clock); the frames the lane sent. *result: the pass's result.
  std::vector<srvsim::Frame> Pass(int64_t step = 10, uint8_t *result = nullptr) {
    g_nowMs += step;
    const uint8_t r = Communication_DealRefresh(link);
    if (result != nullptr) *result = r;
    std::vector<srvsim::Frame> sent;
    uint8_t buffer[4096];
    for (ssize_t n; (n = recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      for (srvsim::Decoded &d : decoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        if (d.frame) sent.push_back(*d.frame);
      }
    }
    return sent;
  }
  bool Answered(const Bytes &body) {
    pair.Send(Coded(body));
    uint8_t result = 0;
    for (const srvsim::Frame &f : Pass(10, &result)) {
      if (f.command() == body[0]) return result == 0;
    }
    return false;
  }
  // The lane asks about the plate (0x33) as it does for a vehicle at the
  // entrance; the request as it went on the wire.
  Bytes AsksAbout(const std::string &plate) {
    VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
    memset(v.ucVehiclePlateNumber, 0, sizeof v.ucVehiclePlateNumber);
    memcpy(v.ucVehiclePlateNumber, plate.data(), plate.size());
    v.ulDateTime = kDeviceClock - 5;
    ++link->usRequestSerialNo;
    link->usRequestWord = 0x33;
    for (const srvsim::Frame &f : Pass()) {
      if (f.command() == 0x33) return srvsim::Encode(f, srvsim::KeyFromText(kKey));
    }
    ADD_FAILURE() << "no 0x33";
    return {};
  }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  DeviceCommServer *link = pair.link;
  srvsim::StreamDecoder decoder{srvsim::KeyFromText(kKey)};
  uint16_t serial = 0x300;
};

// 9-byte plates (new energy, police, Hong Kong, trailer): the lane's 0x33
// for the plate codes a block of the plate's last bytes and zeros, and a
// release order (channel 0, no fee), a door order or a payment notice of
// no minutes for it codes the same block. Each is carried out and answered,
// and so is the server's order sent again under a new serial; so are a
// parameter push sent again under its version, free spaces of 0 and 0
// after a white-list request of version zero, and a grant carrying the
// device id where the lane's answers carry it.
TEST_F(OwnBlocks, GenuineOrdersSharingTheLanesLaterBlocksAreCarriedOut) {
  const std::string plates[] = {
      "\xBE\xA9" "AD12345",           // 京AD12345
      "\xD4\xC1" "B12345D",           // 粤B12345D
      "\xBE\xA9" "A1234\xBE\xAF",     // 京A1234警
      "\xD4\xC1" "Z1234\xB8\xDB",     // 粤Z1234港
      "\xBC\xBD" "A1234\xB9\xD2",     // 冀A1234挂
  };
  for (const std::string &plate : plates) {
    SCOPED_TRACE(plate);
    lane.ClearOutputs();
    const Bytes asked = AsksAbout(plate);
    ASSERT_FALSE(asked.empty());
    srvsim::ReleaseOrder release;
    release.plate = plate;
    release.channel = 0;
    release.recordType = 2;
    release.time = kDeviceClock - 60;
    const Bytes releaseBody = srvsim::ReleaseOrderBody(release);
    // The release's second block is the request's.
    ASSERT_EQ(Blocks(Coded(releaseBody), 1, 2), Blocks(asked, 1, 2));
    EXPECT_TRUE(Answered(releaseBody));
    EXPECT_TRUE(lane.Opened());
    lane.ClearOutputs();
    EXPECT_TRUE(Answered(releaseBody)) << "sent again under a new serial";
    EXPECT_TRUE(lane.Opened());
    lane.ClearOutputs();
    EXPECT_TRUE(Answered(srvsim::DoorControlBody(plate, 1)));
    EXPECT_TRUE(lane.Opened());
    srvsim::PaymentNotice notice;
    notice.plate = plate;
    notice.minutes = 0;
    notice.methods = 0x01;
    EXPECT_TRUE(Answered(srvsim::NoticePayBody(notice)));
  }
  // A parameter push sent again under the same version (its reply lost):
  // the lane's answer to the first carries the version.
  const srvsim::Version version = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes push = srvsim::SetParameterBody({{17, {2}}}, version);
  EXPECT_TRUE(Answered(push));
  EXPECT_TRUE(Answered(push)) << "the push again";
  // A white-list request of version zero codes a block of zeros and its
  // padding; free spaces of 0 and 0 end in such a block.
  memset(pDeviceParameterRunningInfo->WhiteListVersion, 0, sizeof pDeviceParameterRunningInfo->WhiteListVersion);
  ++link->usRequestSerialNo;
  link->usRequestWord = 0x22;
  Pass();
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 5;
  EXPECT_TRUE(Answered(srvsim::ParkingSpaceBody(0, 0)));
  EXPECT_EQ(pDeviceParameterRunningInfo->TotalVehicleFreeCount, 0);
  // A grant (result 3) for the vehicle the lane asked about, with the
  // device id in the bytes 3-22 the reply leaves free: its second and third
  // blocks are those of the lane's id-form answers to the door orders.
  AsksAbout(plates[0]);
  Bytes grant(24, 0);
  grant[0] = 0x33;
  grant[1] = 3;
  memcpy(grant.data() + 3, kDeviceId, 20);
  grant[23] = 1;  // reason 1: the last block is the answer's (id tail, pad 01)
  Bytes answer = {0x30, 1, 0};
  answer.insert(answer.end(), kDeviceId, kDeviceId + 20);
  ASSERT_EQ(Blocks(Coded(grant), 1, 3), Blocks(Coded(answer), 1, 3));
  // The receive step hands it on as the awaited reply (what the lane then
  // does with a grant is its state's business).
  pair.Send(Coded(grant, 0x31, link->usRequestSerialNo));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  EXPECT_EQ(pair.Body(), grant);
  EXPECT_EQ(Communication_ReplyRefusal(link), nullptr);
  EXPECT_EQ(lane.Log().find("the lane's own"), std::string::npos) << lane.Log();
}

// A server without the key puts a block the lane coded first (a 0x33 for a
// plate ending in '0' or '7' codes "30 00 ... 00" or "37 00 ... 00"), then
// random blocks, then the last block of one of the lane's frames (its
// padding decodes). 2,000 such frames make no order: the lane's block after
// 16 and more later requests of its command, and the front link's block
// under the front link's nonce on the cloud link.
TEST_F(OwnBlocks, OwnFirstBlocksAgedOutOrOfTheOtherLinkMakeNoOrder) {
  // The cloud link's request for 粤B12340, then 20 more.
  const Bytes aged = AsksAbout("\xD4\xC1" "B12340");
  const Bytes zeros(7, 0);
  ASSERT_EQ(Blocks(aged, 1, 2), Blocks(Coded(Joined({0x30}, zeros)), 0, 1)) << "30 00 ... 00";
  std::vector<Bytes> lasts;
  for (int i = 0; i < 20; ++i) {
    const Bytes later = AsksAbout("\xD4\xC1" "C1234" + std::string(1, static_cast<char>('A' + i)));
    lasts.push_back(later);
  }
  // The front link online on a second pair under its own nonce: its
  // request for 粤B12347.
  DeviceCommServer *front = pDeviceCommFrontServer;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  front->iSocketNo = fds[0];
  front->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_ONLINE;
  front->usLinkTimer = 16;
  front->usSilenceTimer = 100;
  const srvsim::Nonce frontNonce = {0x81, 0x82, 0x83, 0x84};
  memcpy(front->ucNonce, frontNonce.data(), 4);
  VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
  memset(v.ucVehiclePlateNumber, 0, sizeof v.ucVehiclePlateNumber);
  memcpy(v.ucVehiclePlateNumber, "\xD4\xC1" "B12347", 8);
  front->usRequestWord = 0x33;
  front->usRequestSerialNo = 7;
  EXPECT_NE(Communication_DealRefresh(front), 255);
  srvsim::StreamDecoder frontDecoder{srvsim::KeyFromText(kKey)};
  Bytes other;
  uint8_t buffer[4096];
  for (ssize_t n; (n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    for (srvsim::Decoded &d : frontDecoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
      if (d.frame && d.frame->command() == 0x33) other = d.raw;
    }
  }
  close(fds[0]);
  close(fds[1]);
  front->iSocketNo = -1;
  front->ucLinkStatus = 0;
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(Blocks(other, 1, 2), Blocks(Coded(Joined({0x37}, zeros), 0x21, 0, frontNonce), 0, 1)) << "37 00 ... 00";

  const uint16_t awaited = link->usRequestWord;
  const tDeviceParameterDynamicInfoType dynamic = lane.Dynamic();
  const struct {
    const char *name;
    const Bytes &source;  // the frame whose block goes first (and whose header is used)
  } cases[] = {{"aged out", aged}, {"the front link's", other}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lane.ClearOutputs();
    std::mt19937 random(7);
    unsigned answered = 0;
    for (int i = 0; i < 2000; ++i) {
      Bytes body = Blocks(c.source, 1, 2);
      for (unsigned b = 0, n = 8 * (random() % 6); b < n; ++b) body.push_back(static_cast<uint8_t>(random()));
      const Bytes &last = &c.source == &other ? other : lasts[random() % lasts.size()];
      body = Joined(body, Blocks(last, BlockCount(last) - 1, BlockCount(last)));
      Bytes header(c.source.begin(), c.source.begin() + 17);
      header[10] = static_cast<uint8_t>(i);
      header[11] = static_cast<uint8_t>(i >> 8);
      pair.Send(srvsim::Reframe(header, (i & 1) != 0 ? 0x21 : 0x31, body));
      // 7 s apart: refused frames within a minute drop the connection
      // (tested below), and here every frame must reach the checks.
      uint8_t result = 0;
      for (const srvsim::Frame &f : Pass(7'000, &result)) {
        if (f.command() != 0x20) ++answered;
      }
      ASSERT_NE(result, 255) << i;
    }
    EXPECT_EQ(answered, 0u);
    EXPECT_FALSE(lane.Opened());
    EXPECT_EQ(memcmp(&lane.Dynamic(), &dynamic, sizeof dynamic), 0) << "a setting changed";
    EXPECT_EQ(link->usRequestWord, awaited) << "taken as the awaited reply";
    EXPECT_NE(lane.Log().find("dropped, the lane's own first block"), std::string::npos) << lane.Log();
  }
}

// Each kind of refused coded frame counts: bad padding, the lane's own
// first block, an order or a reply outside its layout. Ten within a minute
// are borne; the eleventh drops the connection (the pass reports the link
// error). A minute later the count starts again.
TEST_F(OwnBlocks, RefusedCodedFramesBeyondTenAMinuteDropTheConnection) {
  Bytes asked;
  const Bytes door = Coded(srvsim::DoorControlBody("\xD4\xC1" "B12340", 2));
  std::mt19937 random(11);
  auto badPadding = [&] {
    Bytes body(16);
    for (uint8_t &b : body) b = static_cast<uint8_t>(random());
    Bytes header(door.begin(), door.begin() + 17);
    return srvsim::Reframe(header, 0x21, body);
  };
  const struct {
    const char *name;
    std::function<Bytes()> frame;
  } kinds[] = {
      {"bad padding", badPadding},
      {"own first block", [&] { return Coded(Joined(Blocks(asked, 1, 2), Bytes(24, 0))); }},
      {"an order outside its layout", [&] { return Coded(Bytes{0x30, 1, 2, 3}); }},
      {"a reply outside its layout", [&] { return Coded(Bytes{0x38, 1, 0, 0}, 0x31); }},
      {"no command of the table", [&] { return Coded(Bytes{0x99, 1, 0}, 0x31); }},
  };
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.name);
    g_nowMs += 120'000;
    asked = AsksAbout("\xD4\xC1" "B12340");
    lane.ClearOutputs();
    uint8_t result = 0;
    for (unsigned i = 0; i < kServerRefusalsPerMinute; ++i) {
      pair.Send(k.frame());
      Pass(100, &result);
      ASSERT_NE(result, 255) << "dropped after " << i + 1;
    }
    // A minute later ten more are borne.
    g_nowMs += 60'000;
    for (unsigned i = 0; i < kServerRefusalsPerMinute; ++i) {
      pair.Send(k.frame());
      Pass(100, &result);
      ASSERT_NE(result, 255) << "dropped after " << i + 1 << " in the next minute";
    }
    pair.Send(k.frame());
    Pass(100, &result);
    EXPECT_EQ(result, 255) << "the eleventh within the minute";
    EXPECT_NE(lane.Log().find("coded frames refused within a minute, link dropped"), std::string::npos) << lane.Log();
    pair.Online(0x1300, 100);
    memcpy(link->ucNonce, kNonce.data(), 4);
  }
}

// A stream of random coded frames: the connection is dropped within a few
// dozen frames, and again on the next connection. An honest server's 300
// orders and replies within a minute never drop it.
TEST_F(OwnBlocks, ARandomCodedStreamIsDroppedAnHonestServerNever) {
  std::mt19937 random(2026);
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    int frames = 0;
    uint8_t result = 0;
    while (result != 255 && frames < 200) {
      Bytes body(8 * (1 + random() % 6));
      for (uint8_t &b : body) b = static_cast<uint8_t>(random());
      Bytes header = Coded(Bytes{0x31, 1, 0});
      header.resize(17);
      pair.Send(srvsim::Reframe(header, (random() & 1) != 0 ? 0x21 : 0x31, body));
      Pass(10, &result);
      ++frames;
    }
    EXPECT_EQ(result, 255);
    EXPECT_LE(frames, 40);
    // The next connection.
    pair.Online(0x1300, 100);
    memcpy(link->ucNonce, kNonce.data(), 4);
  }
  // Honest traffic, 10 ms apart.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Answered(srvsim::RunningModeBody(static_cast<uint8_t>(1 + i % 3))));
    ASSERT_TRUE(Answered(srvsim::ParkingSpaceBody(static_cast<uint16_t>(i), 0)));
    ASSERT_TRUE(Answered(srvsim::DoorControlBody("\xD4\xC1" "B12345", static_cast<uint8_t>(1 + i % 2))));
  }
}

// When the lane's own blocks fill their memory, it is emptied and every
// connected link drops its connection on its next receive step, to sign in
// again under a new nonce.
TEST_F(OwnBlocks, AFullMemoryOfOwnBlocksSignsTheLinksInAgain) {
  uint8_t body[16] = {0x33};
  for (uint32_t i = 0; i < kServerOwnFirstBlocks; ++i) {
    body[0] = 0x33;
    memcpy(body + 1, &i, 4);
    Communication_RememberOwnFrame(pDeviceCommFrontServer, body, 8, kNonce.data());
  }
  EXPECT_EQ(pair.Step(), kReceiveNothing) << "not full yet";
  uint32_t one = kServerOwnFirstBlocks;
  memcpy(body + 1, &one, 4);
  Communication_RememberOwnFrame(pDeviceCommFrontServer, body, 8, kNonce.data());
  EXPECT_EQ(pair.Step(), kReceiveError);
  EXPECT_EQ(pair.Step(), kReceiveNothing) << "once";
  EXPECT_NE(lane.Log().find("signs in again under a new nonce"), std::string::npos) << lane.Log();
  // The first block remembered before is forgotten, the last one kept.
  const uint32_t first = 0;
  memcpy(body + 1, &first, 4);
  pair.Send(Coded(Bytes(body, body + 8), 0x31));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(Coded(Bytes{0x33, static_cast<uint8_t>(one), static_cast<uint8_t>(one >> 8), static_cast<uint8_t>(one >> 16),
                        static_cast<uint8_t>(one >> 24), 0, 0, 0},
                  0x31));
  EXPECT_EQ(pair.Step(), kReceiveNothing) << "the lane's own first block";
}

}  // namespace
}  // namespace server_OwnBlocks_test
