// Server orders count only at the exact length their fields give and with
// no field they act on holding a value that means nothing there: anything
// else (a byte shorter or longer, a plate field that holds no plate text)
// does nothing and gets no reply; every value the orders give a meaning to
// ("any other value" included) is carried out and answered. And a coded
// frame beginning with a block the lane coded itself under its nonce is
// dropped whatever command or frame type it claims.
//
// The lane on its harness, the cloud link online on one end of a socket
// pair with the production handlers; the orders are built and the lane's
// frames read with the server stand-in's own codec.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxEthernetIo.h"
#include "JuxFieldCheck.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxPassRecord.h"
#include "GbkText.h"
#include "PayOrders.h"
#include "ServerCodec.h"
#include "ServerCommands.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_OrderLayouts_test {

inline namespace local {

using srvsim::Bytes;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kKey[] = "12345678";
constexpr uint32_t kDeviceClock = 1'700'000'000u;
constexpr int64_t kSystemNow = 1'800'000'000;
const std::string kPlate = "\xD4\xC1" "B12345";  // 粤B12345

int64_t g_nowMs = 0;
unsigned g_readdressed = 0;
unsigned g_parameterLists = 0;
uint8_t Readdressed() {
  ++g_readdressed;
  return 1;
}
int Rebooted() { return 1; }
void NoSleep(uint32_t) {}
uint8_t ParameterList(const uint8_t *, uint16_t) {
  ++g_parameterLists;
  return 0;
}

srvsim::Version Version() { return {1, 2, 3, 4, 5, 6, 7, 8}; }

class OrderLayouts : public testing::Test {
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
    g_readdressed = 0;
    g_parameterLists = 0;
    pair.Online(0x1300, 100);
    lane.ClearOutputs();
  }
  void TearDown() override {
    Communication_SetServerCommandHooks(nullptr);
    Communication_SetSystemTimeSource(nullptr);
    Ethernet_SetClockFunction(nullptr);
  }

  // Sends a coded server request with a fresh serial, runs one online pass
  // and returns the frames the lane sent.
  std::vector<srvsim::Frame> Order(const Bytes &body, uint8_t type = 0x21) {
    srvsim::Frame f;
    f.type = type;
    f.serial = ++serial;
    f.coding = 0x11;
    f.nonce = {0x51, 0x52, 0x53, static_cast<uint8_t>(serial)};
    f.body = body;
    pair.Send(srvsim::Encode(f, srvsim::KeyFromText(kKey)));
    return Pass();
  }
  // Passes go 7 s apart: these tests send more refused frames than the
  // link bears within a minute before it drops the connection (that guard
  // is tested on its own).
  std::vector<srvsim::Frame> Pass() {
    g_nowMs += 7'000;
    EXPECT_NE(Communication_DealRefresh(link), 255);
    std::vector<srvsim::Frame> sent;
    uint8_t buffer[4096];
    for (ssize_t n; (n = recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      for (srvsim::Decoded &d : decoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        if (d.frame) sent.push_back(*d.frame);
      }
    }
    return sent;
  }
  static bool Answers(const std::vector<srvsim::Frame> &sent, uint8_t command) {
    for (const srvsim::Frame &f : sent) {
      if (f.command() == command) return true;
    }
    return false;
  }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  DeviceCommServer *link = pair.link;
  srvsim::StreamDecoder decoder{srvsim::KeyFromText(kKey)};
  uint16_t serial = 0x200;
};

Bytes With(Bytes b, size_t at, uint8_t value) {
  b.at(at) = value;
  return b;
}
Bytes Longer(Bytes b) {
  b.push_back(0);
  return b;
}
Bytes Shorter(Bytes b) {
  b.pop_back();
  return b;
}

srvsim::ReleaseOrder Release() {
  srvsim::ReleaseOrder o;
  o.plate = kPlate;
  o.channel = 2;
  o.recordType = 2;
  o.time = kDeviceClock - 60;
  return o;
}

// A plate the lane cut to its 10 bytes in the middle of a character:
// 粤Z1234港 and the first byte of 澳.
std::string CutPlate() { return "\xD4\xC1" "Z1234" "\xB8\xDB" "\xB0"; }

Bytes UpgradeBody() {
  return srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789ABCDEF", "https://upgrade.example/WUV80XN",
                             "123456");
}

struct Exact {
  const char *name;
  Bytes body;
  // What a refused copy must leave (beside the missing reply); nullptr when
  // the reply alone shows it.
  bool (*carriedOut)(OrderLayouts &t);
};

// Each order at its exact length is carried out (and answered); one byte
// shorter or longer it is refused, unanswered, and changes nothing.
TEST_F(OrderLayouts, EachOrderCountsAtItsExactLengthOnly) {
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  notice.minutes = 90;
  notice.parkingFee = 50;
  notice.realFee = 50;
  notice.methods = 0x01;
  srvsim::WhiteListItem white;
  white.plate = kPlate;
  const Exact orders[] = {
      {"clear authorisations 0x23", srvsim::ClearAuthorizationBody(), nullptr},
      {"parameters 0x24", srvsim::SetParameterBody({{17, {2}}, {44, {20}}}, Version()),
       [](OrderLayouts &) { return g_parameterLists == 1; }},
      {"white list 0x25", srvsim::SetWhiteListBody({white}, Version()), nullptr},
      {"upload now 0x26", srvsim::UploadPassRecordBody(), nullptr},
      {"clear pass records 0x29", srvsim::ClearPassRecordBody(), nullptr},
      {"door open 0x30", srvsim::DoorControlBody(kPlate, 1), [](OrderLayouts &t) { return t.lane.Opened(); }},
      {"running mode 0x31", srvsim::RunningModeBody(2),
       [](OrderLayouts &t) { return t.lane.Dynamic().ParaBusiness_RunningMode == 2; }},
      {"free spaces 0x32", srvsim::ParkingSpaceBody(5, 9),
       [](OrderLayouts &) { return pDeviceParameterRunningInfo->TotalVehicleFreeCount == 9; }},
      {"payment notice 0x35", srvsim::NoticePayBody(notice),
       [](OrderLayouts &t) { return t.lane.Lane().tPaymentNotice.RealFee == 50; }},
      {"release order 0x37", srvsim::ReleaseOrderBody(Release()), [](OrderLayouts &t) { return t.lane.Opened(); }},
      {"upgrade order 0x72", UpgradeBody(),
       [](OrderLayouts &) { return strcmp(pDeviceParameterRunningInfo->ucUpgradeApp, "WUV80XN") == 0; }},
  };
  for (const Exact &o : orders) {
    SCOPED_TRACE(o.name);
    const uint8_t command = o.body[0];
    std::vector<Bytes> refused = {Longer(o.body)};
    if (o.body.size() > 1) refused.push_back(Shorter(o.body));
    for (const Bytes &body : refused) {
      SCOPED_TRACE(body.size());
      EXPECT_FALSE(Answers(Order(body), command)) << "a refused order was answered";
      if (o.carriedOut != nullptr) {
        EXPECT_FALSE(o.carriedOut(*this)) << "a refused order was carried out";
      }
    }
    EXPECT_TRUE(Answers(Order(o.body), command)) << "the order at its length";
    if (o.carriedOut != nullptr) {
      EXPECT_TRUE(o.carriedOut(*this));
    }
    lane.ClearOutputs();
  }
  // The camera address order gets no reply: it re-addresses the camera.
  Order(Longer(srvsim::SetCameraAddressBody()));
  EXPECT_EQ(g_readdressed, 0u);
  Order(srvsim::SetCameraAddressBody());
  EXPECT_EQ(g_readdressed, 1u);
  EXPECT_NE(lane.Log().find("order 0x23 of 2 bytes refused, not its length"), std::string::npos) << lane.Log();
}

// A field an order acts on that holds a value meaning nothing there
// refuses the whole order; next to each, the meaningful value it borders.
TEST_F(OrderLayouts, AFieldWithoutMeaningRefusesTheOrder) {
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  notice.minutes = 90;
  notice.realFee = 50;
  const Bytes door = srvsim::DoorControlBody(kPlate, 1);
  const Bytes release = srvsim::ReleaseOrderBody(Release());
  srvsim::ReleaseOrder ahead = Release();
  ahead.time = kDeviceClock + 2 * 86400;
  srvsim::ReleaseOrder longTerm = Release();
  longTerm.recordType = 1;
  longTerm.channel = 30;  // not looked at for a long-term vehicle
  srvsim::WhiteListItem junkPlate;
  junkPlate.plate = "AB\x01";
  srvsim::WhiteListItem noPlate;
  const Bytes upgrade = UpgradeBody();
  auto parameters = [](uint8_t code, Bytes value) { return srvsim::SetParameterBody({{code, value}}, Version()); };
  const struct {
    const char *name;
    Bytes body;
    bool counts;
  } cases[] = {
      {"door close", With(door, 31, 2), true},
      {"door capture", With(door, 31, 4), true},
      {"door plate with a control byte", With(door, 3, 0x01), false},
      {"door plate of ten characters", With(With(door, 9, 'Y'), 10, 'Z'), true},
      {"door plate, a byte behind its NUL", With(door, 10, 'Z'), false},
      {"door without a plate", srvsim::DoorControlBody("", 1), true},
      {"door, the camera's no-plate text", srvsim::DoorControlBody("\xCE\xDE\xC5\xC6\xB3\xB5", 1), true},
      {"door plate of four Chinese characters", srvsim::DoorControlBody("\xCE\xDE\xC5\xC6\xB3\xB5\xBE\xA9", 1),
       false},
      {"door plate in small letters", srvsim::DoorControlBody("ab1234", 1), false},
      // The lane cuts a longer plate to 10 bytes, which may leave the first
      // byte of a character last; alone before the field's end it is junk.
      {"door plate cut by the lane in a character", srvsim::DoorControlBody(CutPlate(), 1), true},
      {"door plate, half a character before its NUL", srvsim::DoorControlBody("\xD4\xC1" "B1\xB0", 1), false},
      {"door plate of half a character only", srvsim::DoorControlBody(std::string(9, '\0') + "\xB0", 1), false},
      {"running mode 4", srvsim::RunningModeBody(4), false},
      {"running mode 3", srvsim::RunningModeBody(3), true},
      {"notice, a plate of junk", With(srvsim::NoticePayBody(notice), 1, 0xFF), false},
      {"notice, parking time beyond ten years", With(srvsim::NoticePayBody(notice), 15, 0x7F), false},
      {"release, channel 43", With(release, 11, 43), true},
      {"release, long-term vehicle, any channel", srvsim::ReleaseOrderBody(longTerm), true},
      // A lane that reaches only the front server keeps the clock it
      // booted with: a genuine release dated well ahead of it still counts.
      {"release, time two days ahead of the device clock", srvsim::ReleaseOrderBody(ahead), true},
      {"release, a plate of junk", With(release, 2, 0x0A), false},
      {"upgrade, MD5 not hex", With(upgrade, 40, 'g'), false},
      {"upgrade, program name with a slash", With(upgrade, 3, '/'), false},
      {"upgrade, URL of another scheme", With(upgrade, 66, 'f'), false},
      {"upgrade, size not a number", With(upgrade, 217, 'x'), false},
      {"upgrade, bytes behind the size's NUL", With(upgrade, 225, '1'), false},
      // "GET" uploads a local file under an object name, "PUT" downloads
      // to a path: their MD5 and URL fields hold those.
      {"upload order GET", srvsim::UpgradeBody("GET", "snap_0001.jpg", "/mnt/pictures/snap_0001.jpg", ""), true},
      {"upload order get", srvsim::UpgradeBody("get", "snap_0001.jpg", "./jux.log", ""), true},
      {"transfer order PUT", srvsim::UpgradeBody("PUT", "/mnt/data/lane.cfg", "http://files.example/lane.cfg", "12"),
       true},
      {"transfer order PUT to a URL that is none", srvsim::UpgradeBody("PUT", "/mnt/data/lane.cfg", "lane.cfg", ""),
       false},
      {"upload order GET, object name with a line break", srvsim::UpgradeBody("GET", "a\nb", "./jux.log", ""), false},
      {"program upgrade with a path for MD5",
       srvsim::UpgradeBody("WUV80XN", "/mnt/data/lane.cfg", "http://files.example/lane.cfg", ""), false},
      {"white list, a plate with a control byte", srvsim::SetWhiteListBody({junkPlate}, Version()), false},
      {"white list, an item without a plate", srvsim::SetWhiteListBody({noPlate}, Version()), false},
      {"parameters, road-way type 2", parameters(17, {2}), true},
      {"parameters, a byte value of two bytes", parameters(44, {20, 0}), false},
      {"parameters, window 25:00", parameters(30, {25, 0, 18, 0}), false},
      {"parameters, window 08:30-18:00", parameters(30, {8, 30, 18, 0}), true},
      {"parameters, window 08:60", parameters(30, {8, 60, 18, 0}), false},
      {"parameters, a weekday mask with a 2", parameters(16, {'1', '1', '2', '1', '1', '1', '1'}), false},
      {"parameters, a remote-control item of 11 bytes", parameters(19, Bytes(11, 0)), false},
      {"parameters, a URL that is none", parameters(67, Bytes{'f', 't', 'p', ':', '/', '/', 'x', 'y'}), false},
      {"parameters, unknown code beside an address that is none",
       srvsim::SetParameterBody({{100, {1}}, {1, Bytes{'1', '.', '2'}}}, Version()), false},
      {"parameters, cloud port 0", parameters(6, {0, 0}), false},
      {"parameters, cloud port 1", parameters(6, {1, 0}), true},
      {"parameters, an address that is none", parameters(1, Bytes{'1', '.', '2', '.', '3'}), false},
      {"parameters, device key of 8 characters in 24 bytes",
       parameters(127, [] {
         Bytes key(24, 0);
         memcpy(key.data(), "ABCDEFGH", 8);
         return key;
       }()),
       true},
      {"parameters, device key with a line break", parameters(127, Bytes(24, '\n')), false},
      {"parameters, a byte left over", Longer(parameters(17, {2})), false},
      {"parameters, an unknown code's item a byte short", Shorter(parameters(100, {1, 2})), false},
      {"notice, parking time of ten years", With(With(srvsim::NoticePayBody(notice), 12, 0x40), 14, 0x50), true},
      {"notice, parking time negative", With(srvsim::NoticePayBody(notice), 15, 0xFF), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t command = c.body[0];
    const unsigned lists = g_parameterLists;
    EXPECT_EQ(Answers(Order(c.body), command), c.counts);
    EXPECT_EQ(lane.Opened(), c.counts && (command == 0x37 || (command == 0x30 && c.body[31] == 1)));
    EXPECT_EQ(g_parameterLists, lists + (c.counts && command == 0x24 ? 1 : 0));
    lane.ClearOutputs();
  }
  EXPECT_NE(lane.Log().find("order 0x30 of 32 bytes refused, its plate field holds no plate"), std::string::npos);
}

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Gbk(const char8_t *text) { return standin::Utf8ToGbk(U8(text)).value(); }

// Every value an order gives a meaning to, "any other value" included, is
// carried out as the order says and answered: each record type and each
// payment channel of a release order (the barrier opens, the record keeps
// the type), channel 4 with a fee where its text would be, each door order
// byte, every free-space count the field holds, and a plate the lane cut
// itself.
TEST_F(OrderLayouts, EveryValueAnOrderGivesAMeaningToIsCarriedOut) {
  // Release orders: every record type; line 1 by type (1 long-term, 9
  // violation, any other temporary).
  for (unsigned type = 0; type <= 255; ++type) {
    SCOPED_TRACE(type);
    srvsim::ReleaseOrder o = Release();
    o.recordType = static_cast<uint8_t>(type);
    lane.ClearOutputs();
    ASSERT_TRUE(Answers(Order(srvsim::ReleaseOrderBody(o)), 0x37));
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Lane().tPassRecord.ucRecordType, type);
    EXPECT_EQ(lanetest::PlateOf(lane.Lane().tPassRecord.ucVehiclePlateNumber), kPlate);
    const std::string line1 = lane.Lane().cDisplayText1;
    EXPECT_EQ(line1, type == 1 ? Gbk(u8"月租车") : type == 9 ? Gbk(u8"违规车辆") : Gbk(u8"临时车"));
  }
  // Every channel of a temporary vehicle: one with a prompt writes line 3,
  // any other leaves it as it was; the barrier opens either way.
  auto prompted = [](unsigned c) { return c <= 5 || (c >= 16 && c <= 25) || c == 27 || (c >= 32 && c <= 43); };
  for (unsigned channel = 0; channel <= 255; ++channel) {
    SCOPED_TRACE(channel);
    srvsim::ReleaseOrder o = Release();
    o.channel = static_cast<uint8_t>(channel);
    o.fee = 125;
    strcpy(lane.Lane().cDisplayText3, "before");
    lane.ClearOutputs();
    ASSERT_TRUE(Answers(Order(srvsim::ReleaseOrderBody(o)), 0x37));
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(std::string(lane.Lane().cDisplayText3) == "before", !prompted(channel));
  }
  // Channel 4 with a fee in 12-13 (as the sensorless channels carry it):
  // the fee is no text and shows nothing; a text there is shown.
  const std::string farewell = Gbk(u8"欢迎再次光临");
  for (const uint16_t fee : {uint16_t{500}, uint16_t{1}, uint16_t{0x7F01}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(fee);
    srvsim::ReleaseOrder o = Release();
    o.channel = 4;
    o.fee = fee;
    lane.ClearOutputs();
    ASSERT_TRUE(Answers(Order(srvsim::ReleaseOrderBody(o)), 0x37));
    EXPECT_TRUE(lane.Opened());
    EXPECT_EQ(std::string(lane.Lane().cDisplayText3), Gbk(u8"已为您免单，") + farewell);
  }
  srvsim::ReleaseOrder member = Release();
  member.channel = 4;
  member.waivedText = Gbk(u8"会员");
  ASSERT_TRUE(Answers(Order(srvsim::ReleaseOrderBody(member)), 0x37));
  EXPECT_EQ(std::string(lane.Lane().cDisplayText3), Gbk(u8"会员已为您免单，") + farewell);

  // Door orders: 1 opens (with a record of type 4), 2 closes, 4 captures,
  // any other value is only answered.
  for (unsigned order = 0; order <= 255; ++order) {
    SCOPED_TRACE(order);
    lane.ClearOutputs();
    lane.Lane().ucServerCaptureFlag = 0;
    ASSERT_TRUE(Answers(Order(srvsim::DoorControlBody(kPlate, static_cast<uint8_t>(order))), 0x30));
    EXPECT_EQ(lane.Count(lanetest::LaneOutput::kOpenGate), order == 1 ? 1 : 0);
    EXPECT_EQ(lane.Count(lanetest::LaneOutput::kCloseGate), order == 2 ? 1 : 0);
    EXPECT_EQ(lane.Count(lanetest::LaneOutput::kStartSnap), order == 4 ? 1 : 0);
    EXPECT_EQ(lane.Lane().ucServerCaptureFlag, order == 4 ? 1 : 0);
    if (order != 1 && order != 2 && order != 4) {
      EXPECT_TRUE(lane.Outputs().empty()) << order;
    }
  }

  // Free spaces: every count the u16 fields hold, as the heartbeat reply
  // takes them.
  const uint16_t counts[][2] = {{9999, 10000}, {12000, 12000}, {65535, 1}, {3, 65535}};
  for (const auto &c : counts) {
    SCOPED_TRACE(c[0]);
    ASSERT_TRUE(Answers(Order(srvsim::ParkingSpaceBody(c[0], c[1])), 0x32));
    const uint16_t temp = pDeviceParameterRunningInfo->TempVehicleFreeCount;
    const uint16_t total = pDeviceParameterRunningInfo->TotalVehicleFreeCount;
    EXPECT_EQ(temp, c[0]);
    EXPECT_EQ(total, c[1]);
  }

  // A plate the lane cut to its 10 bytes in a character, sent back as the
  // lane sent it: a door order, a release order, a payment notice, a white
  // list.
  const std::string cut = CutPlate();
  ASSERT_EQ(cut.size(), 10u);
  lane.ClearOutputs();
  ASSERT_TRUE(Answers(Order(srvsim::DoorControlBody(cut, 1)), 0x30));
  EXPECT_TRUE(lane.Opened());
  srvsim::ReleaseOrder cutRelease = Release();
  cutRelease.plate = cut;
  ASSERT_TRUE(Answers(Order(srvsim::ReleaseOrderBody(cutRelease)), 0x37));
  EXPECT_EQ(memcmp(lane.Lane().tPassRecord.ucVehiclePlateNumber, cut.data(), 10), 0);
  srvsim::PaymentNotice notice;
  notice.plate = cut;
  notice.minutes = 30;
  notice.realFee = 70;
  ASSERT_TRUE(Answers(Order(srvsim::NoticePayBody(notice)), 0x35));
  const uint16_t fee = lane.Lane().tPaymentNotice.RealFee;  // packed: read by value
  EXPECT_EQ(fee, 70);
  srvsim::WhiteListItem white;
  white.plate = cut;
  EXPECT_TRUE(Answers(Order(srvsim::SetWhiteListBody({white}, Version())), 0x25));
}

// A parameter list is applied item by item as the lane's parameter walk
// does: items of codes it does not know are passed over and the walk goes
// on; every one-byte value ("any other value" included: voice 0, an ETC
// type or display type without a driver, road-way type 3) is stored. The
// answer carries the list's version.
TEST_F(OrderLayouts, AParameterListWithUnknownCodesAndAnyOtherValuesIsApplied) {
  static const ServerCommandHooks real{Parameter_Setting, nullptr, Readdressed, Rebooted, NoSleep};
  Communication_SetServerCommandHooks(&real);
  const srvsim::Version version{9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes list = srvsim::SetParameterBody({{100, {7}},
                                               {17, {3}},
                                               {0, {1}},
                                               {45, {0}},
                                               {200, {1, 2, 3}},
                                               {90, {9}},
                                               {46, {5}},
                                               {13, {}},
                                               {44, {20}},
                                               {33, {'9'}}},
                                              version);
  const std::vector<srvsim::Frame> sent = Order(list);
  ASSERT_TRUE(Answers(sent, 0x24)) << lane.Log();
  for (const srvsim::Frame &f : sent) {
    if (f.command() != 0x24) continue;
    ASSERT_EQ(f.body.size(), 11u);
    EXPECT_TRUE(std::equal(version.begin(), version.end(), f.body.begin() + 3)) << "the list's version";
  }
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RoadWayType, 3);
  EXPECT_EQ(lane.Dynamic().ExistFlag_Voice, 0);
  EXPECT_EQ(lane.Dynamic().ETC_DeviceType, 9);
  EXPECT_EQ(lane.Dynamic().ExistFlag_LedDisplay, 5);
  EXPECT_EQ(lane.Dynamic().ParaCommunication_HeartBeatTimeOut, 20);
  EXPECT_EQ(lane.Dynamic().ExistFlag_ReserveRS485, '9');
  EXPECT_EQ(memcmp(pDeviceParameterRunningInfo->ParameterVersion, version.data(), 8), 0);
  const std::string dynamic = jux::test::ReadFile("WUV80XN.Parameter.Dynamic");
  EXPECT_NE(dynamic.find("ParaBusiness_RoadWayType=3"), std::string::npos);
  EXPECT_NE(dynamic.find("ExistFlag_Voice=0"), std::string::npos);
  EXPECT_NE(dynamic.find("ETC_DeviceType=9"), std::string::npos);
  // A list of unknown codes only is answered too, and changes nothing.
  const tDeviceParameterDynamicInfoType before = lane.Dynamic();
  EXPECT_TRUE(Answers(Order(srvsim::SetParameterBody({{150, {1}}, {99, {}}}, version)), 0x24));
  EXPECT_EQ(memcmp(&lane.Dynamic(), &before, sizeof before), 0);
}

// The check alone, over every value: each one-byte code takes every byte;
// every code the walk does not know passes whatever its value; an item
// switched off by its first byte passes whatever follows, and so does a
// value longer than the lane reads of it; the forms that hold no value of
// their kind are refused.
TEST(OrderValues, EveryOneByteValueAndEveryUnknownCodeCounts) {
  auto list = [](uint8_t code, Bytes value) {
    Bytes items = {code, static_cast<uint8_t>(value.size())};
    items.insert(items.end(), value.begin(), value.end());
    items.insert(items.end(), 8, 0x11);
    return items;
  };
  auto refusal = [](const Bytes &items) {
    return jux::fields::Parameter_ListRefusal(items.data(), static_cast<uint16_t>(items.size()));
  };
  const uint8_t oneByte[] = {17, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 33, 34, 35, 36, 39, 40, 42, 43, 44, 45, 46,
                             48, 49, 50, 51, 52, 53, 55, 56, 57, 58, 59, 60, 64, 75, 77, 78, 84, 85, 86, 88, 89, 90,
                             142, 143};
  for (const uint8_t code : oneByte) {
    for (unsigned value = 0; value <= 255; ++value) {
      EXPECT_EQ(refusal(list(code, {static_cast<uint8_t>(value)})), nullptr) << int{code} << " = " << value;
    }
    EXPECT_NE(refusal(list(code, {1, 0})), nullptr) << int{code} << ": a byte value of two bytes";
  }
  auto known = [](unsigned code) {
    if (code == 0 || code > 144) return false;
    if ((code >= 11 && code <= 15) || code == 37 || code == 47 || (code >= 71 && code <= 73)) return false;
    return !((code >= 97 && code <= 125) || (code >= 128 && code <= 141));
  };
  for (unsigned code = 0; code <= 255; ++code) {
    if (known(code)) continue;
    EXPECT_EQ(refusal(list(static_cast<uint8_t>(code), {0xFF, '\n', 0})), nullptr) << code;
    EXPECT_EQ(refusal(list(static_cast<uint8_t>(code), {})), nullptr) << code;
  }
  // Items a first byte 0 switches off (the current address kept, the QR
  // text off, an empty ETC address), whatever follows it.
  for (const uint8_t code : {4, 5, 7, 9, 10, 63, 74, 91}) {
    EXPECT_EQ(refusal(list(code, {0, 'x', 0x01, 0xFF})), nullptr) << int{code};
    EXPECT_EQ(refusal(list(code, {})), nullptr) << int{code};
  }
  EXPECT_EQ(refusal(list(7, Bytes{'1', '0', '.', '1', '.', '2', '.', '3'})), nullptr);
  EXPECT_NE(refusal(list(7, Bytes{'1', '0', '.', '1', '.', '2'})), nullptr);
  // A value longer than the lane reads of it is cut to its field: what
  // lies beyond is never read. An auto-pass slot's count is taken as 13 at
  // most.
  EXPECT_EQ(refusal(list(20, Bytes(200, 'A'))), nullptr);
  EXPECT_EQ(refusal(list(95, Bytes(40, 'P'))), nullptr);
  Bytes longAddress = {'1', '0', '.', '1', '.', '2', '.', '3'};
  longAddress.resize(16, 0);
  longAddress.insert(longAddress.end(), {0xFF, 'x', 0x01});
  EXPECT_EQ(refusal(list(1, longAddress)), nullptr);
  EXPECT_EQ(refusal(list(81, Bytes{'1', '2', '3', '4', 'x', 0xFF})), nullptr);
  Bytes slots(160, 0);
  slots[2] = 200;
  EXPECT_EQ(refusal(list(38, slots)), nullptr);
  EXPECT_NE(refusal(list(38, Bytes(159, 0))), nullptr);
  // Forms that hold nothing of their kind.
  EXPECT_NE(refusal(list(1, {'1', '.', '2'})), nullptr);
  EXPECT_NE(refusal(list(8, {0, 0})), nullptr);
  EXPECT_NE(refusal(list(30, {24, 1, 8, 0})), nullptr);
  EXPECT_NE(refusal(list(65, {'x'})), nullptr);
  EXPECT_NE(refusal(list(126, Bytes(20, 'A'))), nullptr);
}

// A coded frame whose first block is one the lane coded under its nonce is
// dropped whatever command or frame type it claims: the first block of the
// lane's answer to a door order heading a door order or a reply, the first
// block of its heartbeat heading a heartbeat reply. Later blocks do not
// count: a door-open order carrying the device id in the bytes it leaves
// free ends in the very block the lane's id-form answer ends in (the id's
// last 7 digits and the pad byte 01) and is carried out, and so are
// genuine orders with zero-filled fields (a block of zeros and a 01, a
// free-space count of 0 and 0 ending in the zeros and padding the lane's
// frames end in).
TEST_F(OrderLayouts, AFrameBeginningWithTheLanesOwnBlockIsDroppedWhateverItsType) {
  const srvsim::Nonce nonce = {0x61, 0x62, 0x63, 0x64};
  memcpy(link->ucNonce, nonce.data(), 4);
  auto coded = [&](uint8_t type, const Bytes &body) {
    srvsim::Frame f;
    f.type = type;
    f.serial = ++serial;
    f.coding = 0x11;
    f.nonce = nonce;
    f.body = body;
    return srvsim::Encode(f, srvsim::KeyFromText(kKey));
  };
  auto blocks = [](const Bytes &wire, size_t from, size_t to) {
    const std::span<const uint8_t> body = srvsim::WireBody(wire);
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(8 * from), body.begin() + static_cast<std::ptrdiff_t>(8 * to));
  };
  auto joined = [](Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto reframed = [](const Bytes &wire, uint8_t type, uint16_t newSerial, const Bytes &body) {
    Bytes header(wire.begin(), wire.begin() + 17);
    header[10] = static_cast<uint8_t>(newSerial);
    header[11] = static_cast<uint8_t>(newSerial >> 8);
    return srvsim::Reframe(header, type, body);
  };
  // The lane answers a door-close order in the id form (23 bytes: three
  // blocks) and sends a heartbeat, both under the link's nonce.
  const Bytes close = coded(0x21, srvsim::DoorControlBody(kPlate, 2));
  pair.Send(close);
  std::vector<srvsim::Frame> sent = Pass();
  ASSERT_TRUE(Answers(sent, 0x30));
  const Bytes answerWire = srvsim::Encode(sent.back(), srvsim::KeyFromText(kKey));
  ASSERT_EQ(srvsim::WireBody(answerWire).size(), 24u);
  link->usRequestWord = 0x13;
  ++link->usRequestSerialNo;
  sent = Pass();
  ASSERT_TRUE(Answers(sent, 0x13));
  const Bytes beatWire = srvsim::Encode(sent.back(), srvsim::KeyFromText(kKey));
  ASSERT_EQ(link->usRequestWord, 0x1300);
  const Bytes reply = coded(0x31, Bytes{0x13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

  lane.ClearOutputs();
  const struct {
    const char *name;
    Bytes wire;
  } frames[] = {
      {"a door order headed by the answer's first block",
       reframed(close, 0x21, 0x901, joined(blocks(answerWire, 0, 1), blocks(close, 1, 5)))},
      {"the same as a reply", reframed(close, 0x31, 0x902, joined(blocks(answerWire, 0, 1), blocks(close, 1, 5)))},
      {"the answer's first block alone", reframed(close, 0x21, 0x903, blocks(answerWire, 0, 1))},
      {"a heartbeat reply headed by the heartbeat's first block",
       reframed(reply, 0x31, link->usRequestSerialNo, joined(blocks(beatWire, 0, 1), blocks(reply, 1, 2)))},
  };
  for (const auto &f : frames) {
    SCOPED_TRACE(f.name);
    pair.Send(f.wire);
    EXPECT_TRUE(Pass().empty()) << "answered";
    EXPECT_FALSE(lane.Opened());
    EXPECT_EQ(link->usRequestWord, 0x1300) << "taken as the heartbeat's reply";
  }
  EXPECT_NE(lane.Log().find("order 0x30 of 32 bytes dropped, the lane's own first block"), std::string::npos)
      << lane.Log();
  EXPECT_NE(lane.Log().find("reply 0x13 of 13 bytes dropped, the lane's own first block"), std::string::npos)
      << lane.Log();

  // A door-open order with the device id in bytes 11-30: its fourth block
  // is the last block of the lane's answer above.
  Bytes withId = srvsim::DoorControlBody(kPlate, 1);
  memcpy(withId.data() + 11, kDeviceId, 20);
  const Bytes open = coded(0x21, withId);
  ASSERT_EQ(blocks(open, 3, 4), blocks(answerWire, 2, 3));
  pair.Send(open);
  EXPECT_TRUE(Answers(Pass(), 0x30));
  EXPECT_TRUE(lane.Opened());
  // Genuine orders under that nonce, their fields zero-filled.
  lane.ClearOutputs();
  pair.Send(coded(0x21, srvsim::DoorControlBody(kPlate, 1)));
  EXPECT_TRUE(Answers(Pass(), 0x30));
  EXPECT_TRUE(lane.Opened());
  pair.Send(coded(0x21, srvsim::ParkingSpaceBody(0, 0)));
  EXPECT_TRUE(Answers(Pass(), 0x32));
  // The heartbeat's reply itself is taken.
  pair.Send(reframed(reply, 0x31, link->usRequestSerialNo, blocks(reply, 0, 2)));
  Pass();
  EXPECT_NE(link->usRequestWord, 0x1300) << "the server's heartbeat reply";
}

// A server without the key signed in (plain sign-in replies are allowed)
// puts random blocks before the last block of a frame the lane sent (its
// padding always decodes): 5,000 such frames of one to six random blocks
// make no order the lane carries out (nothing but an identify request is
// answered), and no reply it takes.
TEST_F(OrderLayouts, RandomBlocksBeforeTheLanesLastBlocksMakeNoOrder) {
  PassRecordEntry pass{};
  memcpy(pass.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
  pass.ulDateTime = kDeviceClock - 10;
  ASSERT_EQ(PassRecord_AddRecord(&pass), 0);
  // The lane's frames under the link's nonce: heartbeats, a white-list
  // request (13 bytes, its last block one of three bytes and padding), the
  // pass-record upload, and its answers to a door order and an upgrade
  // order.
  std::vector<Bytes> captured;
  auto take = [&](const std::vector<srvsim::Frame> &sent) {
    for (const srvsim::Frame &f : sent) captured.push_back(srvsim::Encode(f, srvsim::KeyFromText(kKey)));
  };
  for (const uint16_t word : {0x13, 0x22, 0x38, 0x13}) {
    link->usRequestWord = word;
    ++link->usRequestSerialNo;
    take(Pass());
  }
  take(Order(srvsim::DoorControlBody(kPlate, 2)));
  take(Order(UpgradeBody()));
  ASSERT_GE(captured.size(), 6u);
  const uint16_t awaited = link->usRequestWord;
  const tDeviceParameterDynamicInfoType dynamic = lane.Dynamic();
  const uint16_t passes = usPassRecordUseCount;
  lane.ClearOutputs();

  std::mt19937 random(20261216);
  unsigned answered = 0;
  for (int i = 0; i < 5000; ++i) {
    const Bytes &frame = captured[random() % captured.size()];
    const std::span<const uint8_t> blocks = srvsim::WireBody(frame);
    Bytes body;
    const unsigned n = 1 + random() % 6;
    for (unsigned b = 0; b < 8 * n; ++b) body.push_back(static_cast<uint8_t>(random()));
    body.insert(body.end(), blocks.end() - 8, blocks.end());
    Bytes header(frame.begin(), frame.begin() + 17);
    header[10] = static_cast<uint8_t>(i);
    header[11] = static_cast<uint8_t>(i >> 8);
    pair.Send(srvsim::Reframe(header, (i & 1) != 0 ? 0x21 : 0x31, body));
    for (const srvsim::Frame &f : Pass()) {
      // The identify request is answered whoever asks (plain, as the
      // protocol has it): it changes nothing.
      if (f.command() != 0x20) {
        ++answered;
        ADD_FAILURE() << "answered 0x" << std::hex << int{f.command()};
      }
    }
  }
  EXPECT_EQ(answered, 0u);
  EXPECT_FALSE(lane.Opened());
  EXPECT_EQ(usPassRecordUseCount, passes) << "the pass records cleared";
  EXPECT_EQ(g_parameterLists, 0u);
  EXPECT_EQ(g_readdressed, 0u);
  EXPECT_EQ(memcmp(&lane.Dynamic(), &dynamic, sizeof dynamic), 0) << "a setting changed";
  EXPECT_EQ(link->usRequestWord, awaited) << "taken as the awaited reply";
}

}  // namespace
}  // namespace server_OrderLayouts_test
