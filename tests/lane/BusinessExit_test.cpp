// exec-charset: GBK — plate literals, list words and expected log lines are GBK bytes
//
// The exit decision on the lane harness: one table of vehicles at an exit
// lane (locked, white-listed, special, temporary by out mode, auto-pass,
// pre-authorised, pre-paid, refused by the running mode, held by the
// single-lane passage, without plate), each with the state it ends in, what
// the board showed and said, whether the barrier opened, and what is stored
// when the vehicle then drives through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxWhiteList.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessExit_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

const std::string kPlate = "粤B12345";
// 2026-03-15 (a Sunday) 08:05:09, the harness's clock.
const uint32_t kNow = BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, 8, 5, 9);
constexpr uint32_t kDay = 86400;

PlateListEntry ListEntry(const std::string &plate, uint32_t start, uint32_t end) {
  PlateListEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
  e.ulStartDateTime = start;
  e.ulEndDateTime = end;
  return e;
}

// A white-list vehicle as the server's list brings it: valid from ten days
// ago to the end of the day `daysLeft` days from today (negative: that many
// days ago).
void WhiteListed(uint8_t type, uint8_t state, int daysLeft, uint8_t vehicleType = 7,
                 const std::string &plate = kPlate) {
  const int today = static_cast<int>((kNow - 946684800u) / kDay);
  PlateListItem item{};
  memcpy(item.ucVehiclePlateNumber, plate.data(), plate.size());
  item.tWhiteList.usStartDay = static_cast<uint16_t>(today - 10);
  item.tWhiteList.usEndDay = static_cast<uint16_t>(today + daysLeft);
  item.tWhiteList.ucLongType = type;
  item.tWhiteList.ucVehicleType = vehicleType;
  item.tWhiteList.ucVehicleState = state;
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
}

void PreAuthorised(uint32_t end = kNow + kDay, const std::string &plate = kPlate) {
  PlateListEntry e = ListEntry(plate, kNow - kDay, end);
  e.ucLongType = 4;  // the pre-authorisation's vehicle type
  ASSERT_EQ(PreAuthorization_AddRecord(&e), 0);
}

void PrePaid(uint32_t end = kNow + 600, const std::string &plate = kPlate) {
  PlateListEntry e = ListEntry(plate, kNow - 600, end);
  ASSERT_EQ(PrePayment_AddRecord(&e), 0);
}

// The single-lane passage as the loops report it (the far end on input
// three): 33 the oncoming vehicle came first, 18 ours came first, 16 only
// the far end is taken.
void PassageTaken(LaneHarness &lane, uint8_t code) {
  lane.Dynamic().ExistFlag_VehicleMeeting = 3;
  if (code == 18) {
    lane.Io(0, 1, 1, 1);
    lane.Ticks(5);
  }
  lane.Io(1, 1, 0, 1);
  if (code == 18) lane.Io(0, 1, 0, 1);
  lane.Ticks(5);
  if (code == 33) {
    lane.Io(0, 1, 0, 1);
    lane.Ticks(3);
  }
}

struct Stored {
  std::string plate;
  uint8_t type;
  uint8_t remote;
};

struct ExitCase {
  const char *name;
  std::function<void(LaneHarness &)> setup;
  std::string plate;  // "" is a vehicle without plate (state 0xA1)
  uint8_t result;     // what the deciding pass returns
  uint8_t status;
  std::vector<std::string> texts;  // LED lines and speech, in order (UTF-8)
  bool opens;
  // What is stored once the vehicle then drives through the lane.
  std::vector<Stored> stored;
};

// The vehicle stands at the exit: its plate as the camera read it (blue,
// plate-type code 2), the lane about to decide.
void Arrive(LaneHarness &lane, const std::string &plate) {
  VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
  v = VehiclePlateEntry{};
  memcpy(v.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
  v.ucVehicleColor = 1;
  v.ucPlateType = 2;
  v.ulDateTime = lane.Clock();
  lane.Lane().ucSubStatus = 0;
  lane.Lane().ucStatus = plate.empty() ? BUSINESS_FLOW_STATUS_OUT_NONE_PLATE : BUSINESS_FLOW_STATUS_OUT_GET_PLATE;
}

// An exit lane with a second loop behind the barrier, its tables counted as
// start-up counts them.
void ExitLane(LaneHarness &lane) {
  lane.Dynamic().ParaBusiness_RoadWayType = 2;
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  lane.Restart();
  ASSERT_EQ(WhiteList_GetCount(), 0);
  ASSERT_EQ(PreAuthorization_GetCount(), 0);
  ASSERT_EQ(PrePayment_GetCount(), 0);
}

auto Mode(uint8_t mode) {
  return [mode](LaneHarness &lane) { lane.Dynamic().ParaBusiness_TempVehicleOutMode = mode; };
}

template <typename... F>
auto All(F... steps) {
  return [=](LaneHarness &lane) { (steps(lane), ...); };
}

const std::string kSeeOff = U8(u8"欢迎再次光临");  // phrase 6, the temporary see-off
const std::string kPlateU8 = U8(u8"粤B12345");

// The opening message (template 49): the plate, then line 1 and the phrase
// joined on one line; the phrase spoken.
std::vector<std::string> Opening(const std::string &line1, const std::string &phrase = kSeeOff) {
  return {kPlateU8, line1 + U8(u8"，") + phrase, phrase};
}

std::vector<std::string> Refusal(const char8_t *spoken) { return {kPlateU8, U8(u8"禁止出场"), U8(spoken)}; }

const std::vector<std::string> kPayOrAuthorise = Refusal(u8"请付费或授权后出场，如识别错请倒车虫试");

TEST(ExitDecision, TableOfVehicles) {
  const ExitCase cases[] = {
      // ---- white list ----
      {"locked long-term vehicle", [](LaneHarness &) { WhiteListed(1, 1, 30); }, kPlate, 0, 0xF0,
       {kPlateU8, U8(u8"车辆被锁定，请解锁后出场"), U8(u8"请注意：车辆被锁定，请解锁后出场")}, false,
       {{kPlate, 2, 3}}},
      {"locked type 8 with 2 days left", All([](LaneHarness &) { WhiteListed(8, 1, 2); }, Mode(4)), kPlate, 0, 0xF0,
       {kPlateU8, U8(u8"车辆被锁定，请解锁后出场"), U8(u8"请注意：车辆被锁定，请解锁后出场")}, false,
       {{kPlate, 2, 3}}},
      {"type 1, 30 days left", [](LaneHarness &) { WhiteListed(1, 0, 30); }, kPlate, 0, 0xD1,
       Opening(U8(u8"月租车"), U8(u8"一路顺风")), true, {{kPlate, 1, 0}}},
      {"type 1, 3 days left", [](LaneHarness &) { WhiteListed(1, 0, 3); }, kPlate, 0, 0xD1,
       Opening(U8(u8"月租车"), U8(u8"月租还有3天到期，请尽快续期")), true, {{kPlate, 1, 0}}},
      {"type 10", [](LaneHarness &) { WhiteListed(10, 0, 30); }, kPlate, 0, 0xD1,
       Opening(U8(u8"月租车"), U8(u8"一路顺风")), true, {{kPlate, 10, 0}}},
      {"type 8 asks the server", [](LaneHarness &) { WhiteListed(8, 0, 30); }, kPlate, 1, 0xC1, {}, false,
       {{kPlate, 2, 3}}},
      {"type 8, no shared auto-pass, no link",
       [](LaneHarness &lane) {
         WhiteListed(8, 0, 30);
         lane.Dynamic().ParaBusiness_NoShareAutoPassFlag = 1;
       },
       kPlate, 0, 0xD3, Opening(U8(u8"月租车"), U8(u8"一路顺风")), true, {{kPlate, 8, 0}}},
      {"type 8, no shared auto-pass, link online",
       [](LaneHarness &lane) {
         WhiteListed(8, 0, 30);
         lane.Dynamic().ParaBusiness_NoShareAutoPassFlag = 1;
         lane.CloudLink(48);
       },
       kPlate, 1, 0xC1, {}, false, {{kPlate, 2, 3}}},
      {"type 8, out mode 4", All([](LaneHarness &) { WhiteListed(8, 0, 30); }, Mode(4)), kPlate, 0, 0xD3,
       Opening(U8(u8"月租车"), U8(u8"一路顺风")), true, {{kPlate, 8, 0}}},
      {"type 9 leaves as a temporary vehicle", All([](LaneHarness &) { WhiteListed(9, 0, 30); }, Mode(2)), kPlate,
       0, 0xD4, Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      {"expired type 1 in out mode 1", All([](LaneHarness &) { WhiteListed(1, 0, -2); }, Mode(1)), kPlate, 1, 0xE1,
       kPayOrAuthorise, false, {{kPlate, 2, 3}}},
      {"flag 2: valid type 1 leaves as temporary",
       All([](LaneHarness &lane) {
             WhiteListed(1, 0, 30);
             lane.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 2;
           },
           Mode(2)),
       kPlate, 0, 0xD4, Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      {"flag 3: valid type 1 leaves as long-term",
       [](LaneHarness &lane) {
         WhiteListed(1, 0, 30);
         lane.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 3;
       },
       kPlate, 0, 0xD1, Opening(U8(u8"月租车"), U8(u8"一路顺风")), true, {{kPlate, 1, 0}}},
      // ---- the temporary rules ----
      {"out mode 0", Mode(0), kPlate, 1, 0xE1, Refusal(u8"临时车请联系管理员，如识别错请倒车虫试"), false,
       {{kPlate, 2, 3}}},
      {"out mode 0 refuses a pre-paid plate too", All(Mode(0), [](LaneHarness &) { PrePaid(); }), kPlate, 1, 0xE1,
       Refusal(u8"临时车请联系管理员，如识别错请倒车虫试"), false, {{kPlate, 2, 3}}},
      {"out mode 1", Mode(1), kPlate, 1, 0xE1, kPayOrAuthorise, false, {{kPlate, 2, 3}}},
      {"out mode 2", Mode(2), kPlate, 0, 0xD4, Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      {"out mode 3 asks the server", Mode(3), kPlate, 1, 0xC1, {}, false, {{kPlate, 2, 3}}},
      {"out mode 4", Mode(4), kPlate, 0, 0xD4, Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      {"out mode 7 opens like 4", Mode(7), kPlate, 0, 0xD4, Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      {"auto-pass at 03:00 on a day the entrance's mask refuses",
       All(Mode(1),
           [](LaneHarness &lane) {
             lane.SetClock(kNow - 5 * 3600);
             auto &d = lane.Dynamic();
             d.ParaBusiness_AutoPassVehicleOutFlag = 1;
             d.ParaBusiness_AutoPassVehicleInTimeStart = 480;
             d.ParaBusiness_AutoPassVehicleInTimeEnd = 1080;
             memcpy(d.ParaBusiness_AutoPassVehicleInDate, "0000000", 8);
             d.ParaBusiness_AutoPassVehicle[3] = AutoPassVehicleRule{0, 3, 5, {'?', '?', '?', '?', '?'}};
           }),
       kPlate, 0, 0xD4, Opening(U8(u8"自动放行")), true, {{kPlate, 5, 0}}},
      {"auto-pass slot, out flag 0",
       All(Mode(1),
           [](LaneHarness &lane) {
             lane.Dynamic().ParaBusiness_AutoPassVehicle[3] = AutoPassVehicleRule{0, 3, 5, {'?', '?', '?', '?', '?'}};
           }),
       kPlate, 1, 0xE1, kPayOrAuthorise, false, {{kPlate, 2, 3}}},
      {"blue-plate slot", All(Mode(1),
                              [](LaneHarness &lane) {
                                lane.Dynamic().ParaBusiness_AutoPassVehicleOutFlag = 1;
                                AutoPassVehicleRule &slot = lane.Dynamic().ParaBusiness_AutoPassVehicle[0];
                                slot = AutoPassVehicleRule{0, 0, 0, {}};
                                memcpy(slot.ucContent, "蓝牌", 4);
                              }),
       kPlate, 0, 0xD4, Opening(U8(u8"自动放行")), true, {{kPlate, 5, 0}}},
      {"pre-authorised", All(Mode(1), [](LaneHarness &) { PreAuthorised(); }), kPlate, 0, 0xD5,
       Opening(U8(u8"已授权")), true, {{kPlate, 3, 0}}},
      {"pre-paid", All(Mode(1), [](LaneHarness &) { PrePaid(); }), kPlate, 0, 0xD6, Opening(U8(u8"已付费")), true,
       {{kPlate, 6, 0}}},
      {"pre-authorised and pre-paid", All(Mode(1), [](LaneHarness &) { PreAuthorised(); }, [](LaneHarness &) {
         PrePaid();
       }),
       kPlate, 0, 0xD5, Opening(U8(u8"已授权")), true, {{kPlate, 3, 0}}},
      {"pre-payment used up", All(Mode(1), [](LaneHarness &) { PrePaid(kNow - 1); }), kPlate, 1, 0xE1,
       kPayOrAuthorise, false, {{kPlate, 2, 3}}},
      {"pre-authorisation expired, out mode 3", All(Mode(3), [](LaneHarness &) { PreAuthorised(kNow - 1); }),
       kPlate, 1, 0xC1, {}, false, {{kPlate, 2, 3}}},
      // ---- special vehicles ----
      {"special vehicle", [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_PoliceVehicleOutMode = 1; },
       "WJ12345", 1, 0xD0, {"WJ12345", U8(u8"临时车，欢迎再次光临"), kSeeOff}, true, {{"WJ12345", 5, 0}}},
      {"special vehicle without its mode", Mode(1), "WJ12345", 1, 0xE1,
       {"WJ12345", U8(u8"禁止出场"), U8(u8"请付费或授权后出场，如识别错请倒车虫试")}, false, {{"WJ12345", 2, 3}}},
      // ---- running mode ----
      {"lane closed", [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_RunningMode = 0; }, kPlate, 0, 0x80,
       {U8(u8"车道关闭"), U8(u8"禁止通行"), U8(u8"请注意：车道关闭，请绕行")}, false, {{kPlate, 2, 3}}},
      {"no temporary vehicles", All(Mode(2), [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_RunningMode = 2; }),
       kPlate, 0, 0x90, {kPlateU8, U8(u8"禁止临停车"), U8(u8"禁止临停车，请返回，")}, false, {}},
      {"no registered vehicles: long-term refused",
       [](LaneHarness &lane) {
         WhiteListed(1, 0, 30);
         lane.Dynamic().ParaBusiness_RunningMode = 3;
       },
       kPlate, 0, 0x90, {kPlateU8, U8(u8"禁止注册车"), U8(u8"禁止注册车，请返回，")}, false, {}},
      {"no registered vehicles: temporary leaves",
       All(Mode(2), [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_RunningMode = 3; }), kPlate, 0, 0xD4,
       Opening(U8(u8"临时车")), true, {{kPlate, 5, 0}}},
      // ---- the single-lane passage ----
      {"oncoming vehicle came first", All(Mode(2), [](LaneHarness &lane) { PassageTaken(lane, 33); }), kPlate, 0,
       0xEA, {U8(u8"会车，请倒车"), kPlateU8, U8(u8"会车，请倒车")}, false, {{kPlate, 2, 3}}},
      {"our vehicle came first: held", All(Mode(1), [](LaneHarness &) { PrePaid(); },
                                           [](LaneHarness &lane) { PassageTaken(lane, 18); }),
       kPlate, 0, 0xE8, {kPlateU8, U8(u8"会车，请等待"), U8(u8"会车，请等待，")}, false, {{kPlate, 2, 3}}},
      // ---- virtual mode: the server's full authorisation decides every opening ----
      {"virtual: long-term",
       [](LaneHarness &lane) {
         WhiteListed(1, 0, 30);
         lane.Dynamic().VirtualDeviceFlag = 1;
       },
       kPlate, 1, 0xF1, {}, false, {{kPlate, 1, 0}, {kPlate, 1, 3}}},
      {"virtual: temporary", All(Mode(2), [](LaneHarness &lane) { lane.Dynamic().VirtualDeviceFlag = 1; }), kPlate, 1,
       0xF1, {}, false, {{kPlate, 5, 0}, {kPlate, 2, 3}}},
      {"virtual: no plate", All(Mode(4), [](LaneHarness &lane) { lane.Dynamic().VirtualDeviceFlag = 1; }), "", 1, 0xF1,
       {}, false, {{"JXF080509", 5, 0}, {"JXF080509", 2, 3}}},
      // ---- vehicles without plate ----
      {"no plate, out mode 0", Mode(0), "", 1, 0xE2,
       {U8(u8"无车牌"), U8(u8"禁止出场"), U8(u8"临时车请联系管理员，如识别错请倒车虫试")}, false, {}},
      {"no plate, out mode 1", Mode(1), "", 1, 0xE2,
       {U8(u8"无车牌"), U8(u8"禁止出场"), U8(u8"无牌车请联系管理员，有牌车请倒车虫试")}, false, {}},
      {"no plate, out mode 1, request flag",
       All(Mode(1), [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_NoPlateSendRequestFlag = 1; }), "", 1, 0xC2,
       {}, false, {}},
      {"no plate, out mode 2", Mode(2), "", 1, 0xC2, {}, false, {}},
      {"no plate, out mode 3", Mode(3), "", 1, 0xC2, {}, false, {}},
      {"no plate, out mode 4: generated plate", Mode(4), "", 0, 0xD8,
       {"JXF080509", U8(u8"临时车，欢迎再次光临"), kSeeOff}, true, {{"JXF080509", 5, 0}}},
      {"no plate, out mode 4, server capture 3 s ago",
       All(Mode(4),
           [](LaneHarness &lane) {
             lane.Lane().ucServerCaptureFlag = 1;
             lane.Lane().ulServerCaptureTime = kNow - 3;
           }),
       "", 1, 0xC2, {}, false, {}},
      {"no plate, out mode 4, server capture 4 s ago",
       All(Mode(4),
           [](LaneHarness &lane) {
             lane.Lane().ucServerCaptureFlag = 1;
             lane.Lane().ulServerCaptureTime = kNow - 4;
           }),
       "", 0, 0xD8, {"JXF080509", U8(u8"临时车，欢迎再次光临"), kSeeOff}, true, {{"JXF080509", 5, 0}}},
      {"no plate, far end taken: held", All(Mode(4), [](LaneHarness &lane) { PassageTaken(lane, 16); }), "", 0, 0xE9,
       {"JXF080509", U8(u8"会车，请等待"), U8(u8"会车，请等待，")}, false, {}},
      {"no plate, oncoming vehicle first", All(Mode(4), [](LaneHarness &lane) { PassageTaken(lane, 33); }), "", 0,
       0xEB, {U8(u8"会车，请倒车"), "", U8(u8"会车，请倒车")}, false, {{"", 2, 3}}},
      {"no plate, no temporary vehicles",
       All(Mode(4), [](LaneHarness &lane) { lane.Dynamic().ParaBusiness_RunningMode = 2; }), "", 0, 0x90,
       {U8(u8"无车牌"), U8(u8"禁止临停车"), U8(u8"禁止临停车，请返回，")}, false, {}},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    ExitLane(lane);
    c.setup(lane);
    lane.ClearOutputs();
    Arrive(lane, c.plate);

    EXPECT_EQ(lane.Pass(), c.result);
    EXPECT_EQ(lane.Status(), c.status);
    EXPECT_EQ(lane.SubStatus(), 0);
    // What the board showed (each LED line once: a long message takes two
    // frames that repeat lines), then what it said.
    std::vector<std::string> said = lane.ShownOnce();
    const std::vector<std::string> spoken = lane.Spoken();
    said.insert(said.end(), spoken.begin(), spoken.end());
    EXPECT_EQ(said, c.texts);
    EXPECT_EQ(lane.Openings(), c.opens ? 1 : 0);

    EXPECT_TRUE(lane.StoredPasses().empty()) << "stored only when the vehicle has passed";

    lane.Direction(1);
    lane.Pass();
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), c.stored.size());
    for (size_t k = 0; k < stored.size(); ++k) {
      EXPECT_EQ(PlateOf(stored[k].ucVehiclePlateNumber), c.stored[k].plate);
      EXPECT_EQ(stored[k].ucRecordType, c.stored[k].type);
      EXPECT_EQ(stored[k].ucRemoteOperateFlag, c.stored[k].remote);
      EXPECT_EQ(stored[k].ucReliabilityFlag, 2);
      // Packed fields are copied out before they are compared.
      const uint32_t stamped = stored[k].ulDateTime;
      const uint32_t captured = lane.Lane().tVehicle.tPlate.ulDateTime;
      EXPECT_EQ(stamped, captured) << "the capture time";
    }
    EXPECT_EQ(lane.Status(), 0x90) << "idle once the vehicle has gone";
  }
}

// A listed vehicle is known by what its list says: the stored plate (a
// fuzzy match replaces the plate read), and from the white list its vehicle
// type, validity and type; from a pre-authorisation its vehicle type; a
// pre-payment only gives the plate. The pass record carries them.
TEST(ExitDecision, VehicleTakesWhatItsListSays) {
  const std::string read = "粤B12345";
  const std::string stored = "湘B12345";  // province-free match (flag 1)
  struct Case {
    const char *name;
    std::function<void()> list;
    uint8_t prePaymentAsRealName;
    uint8_t status;
    uint8_t recordTypeFound;
    uint8_t vehicleType;
    uint8_t passType;
    const char8_t *logged;
  };
  const Case cases[] = {
      {"white list type 9", [&] { WhiteListed(9, 0, 30, 7, stored); }, 0, 0xD4, 9, 7, 5,
       u8"Vehicle plate detect White List Plate=粤B12345, Start Date=2026-03-05 00:00:00, EndDate=2026-04-14 "
       u8"23:59:59, 不是月租车{0A}"},
      {"white list type 1 under flag 2", [&] { WhiteListed(1, 0, 30, 7, stored); }, 2, 0xD4, 11, 7, 5,
       u8", 不是月租车{0A}"},
      {"white list type 1", [&] { WhiteListed(1, 0, 30, 7, stored); }, 0, 0xD1, 1, 7, 1,
       u8", Start Date=2026-03-05 00:00:00, EndDate=2026-04-14 23:59:59, 月租未到期，不用提醒{0A}"},
      {"pre-authorisation", [&] { PreAuthorised(kNow + kDay, stored); }, 0, 0xD5, 0, 4, 3,
       u8"Vehicle plate detect PreAuthorization Plate=湘B12345, Start Date=2026-03-14 08:05:09, "
       u8"EndDate=2026-03-16 08:05:09{0A}"},
      {"pre-payment", [&] { PrePaid(kNow + 600, stored); }, 0, 0xD6, 0, 0, 6,
       u8"Vehicle plate detect PrePayment Plate=湘B12345, Start Date=2026-03-15 07:55:09, "
       u8"EndDate=2026-03-15 08:15:09{0A}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaneHarness lane;
    ExitLane(lane);
    lane.Dynamic().ParaBusiness_MatchPlateChineseFlag = 1;
    lane.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = c.prePaymentAsRealName;
    lane.Dynamic().ParaBusiness_TempVehicleOutMode = 2;
    c.list();
    Arrive(lane, read);
    lane.Lane().ucVirtualRequestFlag = 1;  // left from the vehicle before
    lane.Pass();
    EXPECT_EQ(lane.Status(), c.status);
    EXPECT_EQ(lane.Lane().ucVirtualRequestFlag, 0);
    const VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
    EXPECT_EQ(PlateOf(v.ucVehiclePlateNumber), stored);
    EXPECT_EQ(v.ucRecordType, c.recordTypeFound);
    EXPECT_EQ(v.ucVehicleType, c.vehicleType);
    const PassRecordEntry &r = lane.Lane().tPassRecord;
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), stored);
    EXPECT_EQ(r.ucRecordType, c.passType);
    EXPECT_EQ(r.ucVehicleType, c.vehicleType);
    EXPECT_EQ(r.ucVehicleColor, 2) << "the plate-type code";
    const std::string gbkLog = lane.Log();
    const std::string log = boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbkLog.data()), gbkLog.size());
    EXPECT_NE(log.find(U8(c.logged)), std::string::npos) << log;
  }
}

// A locked vehicle is logged as such; a plate pushed through the camera's
// queue at an idle exit is decided in the same pass.
TEST(ExitDecision, PlateAtAnIdleExitIsDecidedInTheSamePass) {
  LaneHarness lane;
  ExitLane(lane);
  WhiteListed(1, 1, 30);
  lane.PushPlate(kPlate);
  EXPECT_EQ(lane.Pass(), 0);
  EXPECT_EQ(lane.Status(), 0xF0);
  const std::string gbkLog = lane.Log();
  const std::string log = boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbkLog.data()), gbkLog.size());
  EXPECT_NE(log.find(U8(u8"EndDate=2026-04-14 23:59:59, 月租车车辆锁定，不允许出场{0A}")), std::string::npos) << log;
}

}  // namespace
}  // namespace lane_BusinessExit_test
