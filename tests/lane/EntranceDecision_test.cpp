// exec-charset: GBK — plate literals are GBK bytes, as the camera delivers them
//
// The entrance decision as tables on the lane harness: each row sets the
// parameters and lists, lets one vehicle arrive and names the state the lane
// went to, a text the board showed or spoke, whether the barrier opened and
// the record type of the pass stored on the next step (none when nothing
// opened).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EntranceDecision_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

// Takes a u8 literal to a std::string byte for byte. The expected board texts stay UTF-8 whatever
// the GBK execution charset does to plain literals, which holds the plates. The cast is needed
// because const char8_t* does not convert to const char* on its own.
std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// Marks a row that must store nothing. A record type read from uint8_t can never equal -1, so it
// cannot be mistaken for a real type.
constexpr int kNone = -1;
// Seconds in a day, used to turn the harness clock into day numbers.
constexpr uint32_t kDay = 86400;

// A fresh entrance that decides at once: no loops, no passage, Sunday.
void Entrance(LaneHarness &lane) {
  // With both loop flags at 0 the lane decides as soon as a plate arrives, rather than waiting for
  // a vehicle on a loop.
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  // Every slot is zeroed and then flagged 255. The "slot not in use" row shows that 255 keeps a
  // slot out of matching, so only a slot that a row fills through AutoPassSlot takes part.
  for (AutoPassVehicleRule &slot : d.ParaBusiness_AutoPassVehicle) {
    memset(&slot, 0, sizeof slot);
    slot.ucFlag = 255;
  }
  // Week number 6 selects the seventh character of each *InDate mask. A mask "1111110" puts '0'
  // there and refuses today, while the six-character "111111" has no character at that position.
  pDeviceParameterRunningInfo->Parameter_TodayWeekNo = 6;
  // Both counts start at 100, so space control refuses only in rows that set a count to 0
  // themselves.
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
  // Every row starts from empty white and pre-authorisation lists. In a void helper an ASSERT
  // returns only from the helper, so a failure is recorded but the caller goes on.
  ASSERT_EQ(WhiteList_Initialize(), 0);
  ASSERT_EQ(PreAuthorization_Initialize(), 0);
  ASSERT_EQ(PreAuthorization_GetCount(), 0);
}

// A white-list row as the server sends it: validity in whole days, from the
// first second of the start day to the last second of the end day (offsets
// from today).
void AddWhiteList(LaneHarness &lane, const char *plate, uint8_t type, int startDay, int endDay) {
  // Today as a day number from 1 January 2000. The constant 946684800 is that date in Unix
  // seconds, and the server's usStartDay and usEndDay count from the same day.
  const int today = static_cast<int>((lane.Clock() - 946684800u) / kDay);
  PlateListItem item{};
  // At most 10 plate bytes are copied and no terminator is added. The zeroed item pads a shorter
  // plate with zeros.
  memcpy(item.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  item.tWhiteList.usStartDay = static_cast<uint16_t>(today + startDay);
  item.tWhiteList.usEndDay = static_cast<uint16_t>(today + endDay);
  item.tWhiteList.ucLongType = type;
  // The stored pass of a listed vehicle carries this 7 as its ucVehicleType, which
  // PassRecordOfAWhiteListVehicle checks.
  item.tWhiteList.ucVehicleType = 7;
  // The refresh takes the raw bytes of exactly one item.
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
}

// Listed from yesterday to the end of the day `days` days ahead.
void Listed(LaneHarness &lane, const char *plate, uint8_t type, int days) {
  // Starting yesterday makes the row valid now. With days = 0 the validity ends today; with days =
  // 1 it ends tomorrow.
  AddWhiteList(lane, plate, type, -1, days);
}

void PreAuthorized(LaneHarness &lane, const char *plate, uint8_t recordType) {
  PlateListEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  // The booking window runs from an hour before the harness clock to an hour after it, so the
  // arriving plate falls inside it.
  e.ulStartDateTime = lane.Clock() - 3600;
  e.ulEndDateTime = lane.Clock() + 3600;
  e.ucLongType = 4;  // vehicle type
  // The rows treat state 1 as a booked space, which enters even with no temporary space, and 0 as
  // waiting for a space (0x42).
  e.ucVehicleState = recordType;
  ASSERT_EQ(PreAuthorization_AddRecord(&e), 0);
}

void AutoPassSlot(LaneHarness &lane, int n, uint8_t start, uint8_t count, const char *info) {
  AutoPassVehicleRule &slot = lane.Dynamic().ParaBusiness_AutoPassVehicle[n];
  // The memset leaves ucFlag at 0, which puts the slot in use, unlike the 255 that Entrance
  // writes.
  memset(&slot, 0, sizeof slot);
  slot.ucStart = start;
  slot.ucCount = count;
  // The pattern's bytes go into ucContent, up to 13 of them. ucCount sets how many bytes are
  // compared. "蓝牌" is two GBK characters, so it takes count 4.
  memcpy(slot.ucContent, info, strnlen(info, 13));
}

// One table case: the setup that is applied after Entrance, the arriving plate and the expected
// outcome.
struct Row {
  const char *name;
  std::function<void(LaneHarness &)> setup;
  const char *plate;  // nullptr: a vehicle without plate (state 0x31)
  // The lane status expected right after the decision.
  uint8_t status;
  const char8_t *text;  // shown or spoken, nullptr: not checked
  // Whether the barrier opened during the decision.
  bool opened;
  int storedType;  // record type of the pass stored on the next step
};

// Wraps each board text in brackets for the failure message, so empty texts and the boundaries
// between texts stay visible.
std::string Joined(const std::vector<std::string> &texts) {
  std::string all;
  for (const std::string &t : texts) all += "[" + t + "]";
  return all;
}

// Each row gets a fresh harness, so no row sees another row's lane state. SCOPED_TRACE names the
// row in every failure it produces.
void RunRows(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    LaneHarness lane;
    Entrance(lane);
    if (row.setup) row.setup(lane);
    if (row.plate != nullptr) {
      lane.PushPlate(row.plate);
    } else {
      // A vehicle without a plate is staged directly. The vehicle is cleared and given the current
      // capture time, so it is not treated as stale, and the status is set to 0x31 in place of
      // pushing a plate.
      lane.Lane().tVehicle = {};
      lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
      lane.Lane().ucStatus = 0x31;
    }
    lane.Pass();  // takes the vehicle and decides it
    // The status is printed in hex on failure, to match the table's notation.
    EXPECT_EQ(lane.Status(), row.status) << std::hex << int{lane.Status()};
    if (row.text != nullptr) {
      EXPECT_TRUE(lane.Mentions(U8(row.text))) << Joined(lane.BoardTexts());
    }
    EXPECT_EQ(lane.Opened(), row.opened);
    // The pass, if any, is stored on this following step, not during Pass.
    lane.Step();
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    if (row.storedType == kNone) {
      EXPECT_TRUE(stored.empty());
    } else {
      // This ASSERT returns from RunRows, so a wrong count skips the rows after this one.
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].ucRecordType, row.storedType);
      EXPECT_EQ(stored[0].ucRemoteOperateFlag, 0);
      // After storing, the lane has to be back at 0x20.
      EXPECT_EQ(lane.Status(), 0x20) << "idle once the pass is stored";
    }
  }
}

TEST(EntranceDecision, WhiteListTypes) {
  const std::vector<Row> rows = {
      {"type 1, a month left: greeting", [](LaneHarness &l) { Listed(l, "粤B12345", 1, 30); }, "粤B12345", 0x62,
       u8"月租车", true, 1},
      {"type 1, 3 days left: reminder", [](LaneHarness &l) { Listed(l, "粤B12345", 1, 3); }, "粤B12345", 0x62,
       u8"月租还有3天到期，请尽快续期", true, 1},
      {"type 1, 3 days left, remind from 2 days: greeting",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 3);
         // With the reminder starting at 2 days, a validity of 3 days left shows no reminder. The
         // text is not checked.
         l.Dynamic().ParaLedDisplay_LongVehicleValidDays = 2;
       },
       "粤B12345", 0x62, nullptr, true, 1},
      {"type 1, ends today", [](LaneHarness &l) { Listed(l, "粤B12345", 1, 0); }, "粤B12345", 0x62,
       u8"月租今天到期，请立即续期", true, 1},
      {"type 1, ends tomorrow", [](LaneHarness &l) { Listed(l, "粤B12345", 1, 1); }, "粤B12345", 0x62,
       u8"月租明天到期，请立即续期", true, 1},
      {"type 1, expired: a temporary vehicle (mode 2)",
       [](LaneHarness &l) {
         // Valid from 30 days ago to yesterday, so the entry has expired. Mode 2 then admits the
         // vehicle as temporary, with record type 5.
         AddWhiteList(l, "粤B12345", 1, -30, -1);
         l.Dynamic().ParaBusiness_TempVehicleInMode = 2;
       },
       "粤B12345", 0x64, u8"临时车", true, 5},
      {"type 1, no registered vehicles (running mode 3)",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 30);
         // Running mode 3 refuses a listed type 1. The status goes to 0x20 and nothing opens.
         l.Dynamic().ParaBusiness_RunningMode = 3;
       },
       "粤B12345", 0x20, u8"禁止注册车", false, kNone},
      {"type 1, no total space",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 30);
         // Control flag 2 counts total spaces, so a total of 0 refuses this vehicle with 0x40.
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 2;
         pDeviceParameterRunningInfo->TotalVehicleFreeCount = 0;
       },
       "粤B12345", 0x40, u8"车位已满", false, kNone},
      {"type 1, no temporary space counts not for it",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 30);
         // Flag 1 counts only temporary spaces, and a type 1 still opens when there are none.
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x62, nullptr, true, 1},
      {"type 1, card plate checked for a repeated entry",
       [](LaneHarness &l) {
         // The digits-only plate is the card plate. With the repeated-entry check on, the lane
         // goes to 0x53 and does not open.
         Listed(l, "123456", 1, 30);
         l.Dynamic().Card_Repeated_Enter_Verify = 1;
       },
       "123456", 0x53, nullptr, false, kNone},
      {"type 8 asks the server", [](LaneHarness &l) { Listed(l, "粤B12345", 8, 30); }, "粤B12345", 0x50, nullptr,
       false, kNone},
      {"type 8, not shared and no link: opens",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 8, 30);
         // A type 8 opens on its own only when the flag is set and no cloud link is up. The next
         // row adds a link and the lane asks again (0x50).
         l.Dynamic().ParaBusiness_NoShareAutoPassFlag = 1;
       },
       "粤B12345", 0x63, u8"月租车", true, 8},
      {"type 8, not shared but a link: asks",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 8, 30);
         l.Dynamic().ParaBusiness_NoShareAutoPassFlag = 1;
         l.CloudLink(48);
       },
       "粤B12345", 0x50, nullptr, false, kNone},
      {"type 8, everyone admitted (mode 4): opens",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 8, 30);
         // Mode 4 lets type 8 open without asking the server.
         l.Dynamic().ParaBusiness_TempVehicleInMode = 4;
       },
       "粤B12345", 0x63, nullptr, true, 8},
      {"type 8, no total space",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 8, 30);
         // Flag 3 also counts total spaces. With none free, type 8 is refused with 0x41, not the
         // 0x40 of type 1.
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 3;
         pDeviceParameterRunningInfo->TotalVehicleFreeCount = 0;
       },
       "粤B12345", 0x41, u8"车位已满", false, kNone},
      {"type 9, listed vehicles refused (mode 0)", [](LaneHarness &l) { Listed(l, "粤B12345", 9, 30); }, "粤B12345",
       0x71, u8"禁止入场，如识别错请倒车重试", false, kNone},
      {"type 9, admitted by the server (mode 1)",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 9, 30);
         // Black-list mode 1 hands the vehicle to the server (0x51). The next two rows show that
         // it first passes the temporary-vehicle day mask and the temporary space count.
         l.Dynamic().ParaBusiness_BlackListInMode = 1;
       },
       "粤B12345", 0x51, nullptr, false, kNone},
      {"type 9, mode 1, not today",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 9, 30);
         l.Dynamic().ParaBusiness_BlackListInMode = 1;
         // The mask has '0' at position 6, today's position, so it refuses with the
         // temporary-vehicle text.
         strcpy(l.Dynamic().ParaBusiness_TempVehicleInDate, "1111110");
       },
       "粤B12345", 0x71, u8"临时车禁止入场，如识别错请倒车重试", false, kNone},
      {"type 9, mode 1, no temporary space",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 9, 30);
         l.Dynamic().ParaBusiness_BlackListInMode = 1;
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x42, u8"车位已满", false, kNone},
      {"type 10 never counts spaces",
       [](LaneHarness &l) {
         // Type 10 opens even with flag 3 and both counts at 0.
         Listed(l, "粤B12345", 10, 30);
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 3;
         pDeviceParameterRunningInfo->TotalVehicleFreeCount = 0;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x61, u8"月租车", true, 10},
      {"type 2 in the list is a temporary vehicle", [](LaneHarness &l) { Listed(l, "粤B12345", 2, 30); }, "粤B12345",
       0x51, nullptr, false, kNone},
  };
  RunRows(rows);
}

TEST(EntranceDecision, RealNameVehicles) {
  // Returns a setup that lists a type 11 plate for 30 days and sets the given real-name mode.
  const auto realName = [](uint8_t mode) {
    return [mode](LaneHarness &l) {
      Listed(l, "粤B12345", 11, 30);
      l.Dynamic().ParaBusiness_RealNameInMode = mode;
    };
  };
  const auto outsideWindow = [](LaneHarness &l) {
    // 08:05 is past this window.
    l.Dynamic().ParaBusiness_RealNameVehicleInTimeStart = 600;
    // The window is minutes of the day, 600..1200 (10:00 to 20:00). The harness clock's 08:05 is
    // minute 485, before the window.
    l.Dynamic().ParaBusiness_RealNameVehicleInTimeEnd = 1200;
  };
  const auto noTotalSpace = [](LaneHarness &l) {
    // Space type 1 counts a real-name vehicle as long-term. With flag 2 the total count applies,
    // so 0 free refuses it with 0x40 rather than 0x42.
    l.Dynamic().ParaBusiness_RealNameSpaceType = 1;
    l.Dynamic().ParaBusiness_VehicleCountControlFlag = 2;
    pDeviceParameterRunningInfo->TotalVehicleFreeCount = 0;
  };
  const std::vector<Row> rows = {
      {"mode 3 in its window asks the server", realName(3), "粤B12345", 0x51, nullptr, false, kNone},
      {"mode 3 outside its window",
       [&](LaneHarness &l) {
         realName(3)(l);
         outsideWindow(l);
       },
       "粤B12345", 0x71, u8"实名临租车禁止入场，如识别错请倒车重试", false, kNone},
      {"mode 3 with the park full: the check ends the decision",
       [&](LaneHarness &l) {
         realName(3)(l);
         // With no temporary space the row ends at 0x42 before the server is asked.
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x42, u8"车位已满", false, kNone},
      {"mode 3, equal bounds at this minute (08:05) admit",
       [&](LaneHarness &l) {
         realName(3)(l);
         // 8*60 + 5 = 485. For real-name vehicles, equal bounds admit only that one minute, so
         // 485/485 admits and 486/486 refuses.
         l.Dynamic().ParaBusiness_RealNameVehicleInTimeStart = 485;
         l.Dynamic().ParaBusiness_RealNameVehicleInTimeEnd = 485;
       },
       "粤B12345", 0x51, nullptr, false, kNone},
      {"mode 3, equal bounds at the next minute refuse",
       [&](LaneHarness &l) {
         realName(3)(l);
         l.Dynamic().ParaBusiness_RealNameVehicleInTimeStart = 486;
         l.Dynamic().ParaBusiness_RealNameVehicleInTimeEnd = 486;
       },
       "粤B12345", 0x71, u8"实名临租车禁止入场", false, kNone},
      {"mode 4 in its window opens", realName(4), "粤B12345", 0x64, u8"自动放行", true, 11},
      {"mode 4, real-name counted as long-term, no total space: 0x40",
       [&](LaneHarness &l) {
         realName(4)(l);
         noTotalSpace(l);
       },
       "粤B12345", 0x40, u8"车位已满", false, kNone},
      {"mode 4 on a day the mask forbids",
       [&](LaneHarness &l) {
         realName(4)(l);
         // '2' at position 6 is not '1', so the real-name mask forbids today.
         strcpy(l.Dynamic().ParaBusiness_RealNameVehicleInDate, "1111112");
       },
       "粤B12345", 0x71, u8"实名临租车禁止入场", false, kNone},
      {"other modes: the temporary decision (mode 2)",
       [&](LaneHarness &l) {
         realName(0)(l);
         // A real-name mode outside 3 and 4 falls to the temporary decision. The pass is still
         // stored as type 11.
         l.Dynamic().ParaBusiness_TempVehicleInMode = 2;
       },
       "粤B12345", 0x64, u8"临时车", true, 11},
      {"pre-payment as real name (flag 2): a valid type 1 is real-name",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 30);
         // Flag 2 turns a valid type 1 into a real-name vehicle, so mode 4 opens it with record
         // type 11. Under flag 1 a valid type 1 stays long-term with type 1.
         l.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 2;
         l.Dynamic().ParaBusiness_RealNameInMode = 4;
       },
       "粤B12345", 0x64, u8"自动放行", true, 11},
      {"pre-payment as real name (flag 1): a valid type 1 stays long-term",
       [](LaneHarness &l) {
         Listed(l, "粤B12345", 1, 30);
         l.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 1;
         l.Dynamic().ParaBusiness_RealNameInMode = 4;
       },
       "粤B12345", 0x62, u8"月租车", true, 1},
      {"pre-payment as real name (flag 1): an expired type 1, mode 3",
       [](LaneHarness &l) {
         AddWhiteList(l, "粤B12345", 1, -30, -1);
         // Under flag 1 an expired type 1 is decided as real-name. Mode 3 then asks the server,
         // and mode 4 honours the real-name window.
         l.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 1;
         l.Dynamic().ParaBusiness_RealNameInMode = 3;
       },
       "粤B12345", 0x51, nullptr, false, kNone},
      {"pre-payment as real name, expired type 1, mode 4 outside the window",
       [&](LaneHarness &l) {
         AddWhiteList(l, "粤B12345", 1, -30, -1);
         l.Dynamic().ParaBusiness_PrePaymentAsRealNameFlag = 1;
         l.Dynamic().ParaBusiness_RealNameInMode = 4;
         outsideWindow(l);
       },
       "粤B12345", 0x71, u8"实名临租车禁止入场", false, kNone},
  };
  RunRows(rows);
}

TEST(EntranceDecision, TemporaryVehicles) {
  // Returns a setup that sets only the temporary-vehicle mode.
  const auto mode = [](uint8_t m) { return [m](LaneHarness &l) { l.Dynamic().ParaBusiness_TempVehicleInMode = m; }; };
  const std::vector<Row> rows = {
      {"mode 0 refuses", mode(0), "粤B12345", 0x71, u8"临时车禁止入场，如识别错请倒车重试", false, kNone},
      {"mode 1 refuses what is not booked", mode(1), "粤B12345", 0x71, u8"非预约车禁止入场，如识别错请倒车重试",
       false, kNone},
      {"mode 2 admits", mode(2), "粤B12345", 0x64, u8"临时车", true, 5},
      {"mode 3 asks the server", mode(3), "粤B12345", 0x51, nullptr, false, kNone},
      {"mode 4 admits", mode(4), "粤B12345", 0x64, u8"临时车", true, 5},
      {"mode 4, a card plate goes to the server",
       [&](LaneHarness &l) {
         mode(4)(l);
         // With the repeated-entry check on, the card plate is sent to the server even under mode
         // 4.
         l.Dynamic().Card_Repeated_Enter_Verify = 1;
       },
       "123456", 0x51, nullptr, false, kNone},
      {"no temporary vehicles (running mode 2)",
       [&](LaneHarness &l) {
         mode(2)(l);
         // Running mode 2 refuses temporary vehicles outright, with status 0x20.
         l.Dynamic().ParaBusiness_RunningMode = 2;
       },
       "粤B12345", 0x20, u8"禁止临停车", false, kNone},
      {"outside the window on a '1' day",
       [&](LaneHarness &l) {
         mode(2)(l);
         l.Dynamic().ParaBusiness_TempVehicleInTimeStart = 600;
         l.Dynamic().ParaBusiness_TempVehicleInTimeEnd = 1200;
       },
       "粤B12345", 0x71, u8"临时车禁止入场", false, kNone},
      {"outside the window on a day the short mask leaves out: admitted",
       [&](LaneHarness &l) {
         mode(2)(l);
         l.Dynamic().ParaBusiness_TempVehicleInTimeStart = 600;
         l.Dynamic().ParaBusiness_TempVehicleInTimeEnd = 1200;
         // A six-character mask has no character at position 6. With it the 08:05 vehicle is
         // admitted although it is outside 600..1200.
         strcpy(l.Dynamic().ParaBusiness_TempVehicleInDate, "111111");
       },
       "粤B12345", 0x64, nullptr, true, 5},
      {"equal bounds are the whole day",
       [&](LaneHarness &l) {
         mode(2)(l);
         // For temporary vehicles, equal bounds let in the whole day. This is unlike the real-name
         // rows, where equal bounds let in a single minute.
         l.Dynamic().ParaBusiness_TempVehicleInTimeStart = 900;
         l.Dynamic().ParaBusiness_TempVehicleInTimeEnd = 900;
       },
       "粤B12345", 0x64, nullptr, true, 5},
      {"no temporary space",
       [&](LaneHarness &l) {
         mode(2)(l);
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x42, u8"车位已满", false, kNone},
      {"pre-authorised (mode 1)",
       [&](LaneHarness &l) {
         mode(1)(l);
         PreAuthorized(l, "粤B12345", 0);
       },
       "粤B12345", 0x65, u8"已预约", true, 3},
      {"pre-authorised with a booked space enters a full park",
       [&](LaneHarness &l) {
         mode(1)(l);
         // A booking in state 1 enters even though flag 1 finds no temporary space. The row with
         // state 0 waits at 0x42.
         PreAuthorized(l, "粤B12345", 1);
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x65, u8"已预约", true, 3},
      {"pre-authorised without a booked space waits for a space",
       [&](LaneHarness &l) {
         mode(1)(l);
         PreAuthorized(l, "粤B12345", 0);
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 1;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       "粤B12345", 0x42, nullptr, false, kNone},
  };
  RunRows(rows);
}

TEST(EntranceDecision, AutoPassAndSpecialVehicles) {
  // Each setup refuses temporary vehicles, turns auto-pass on and fills slot 3. The other slots
  // stay flagged 255, so only this rule can let the vehicle in.
  const auto autoPass = [](uint8_t start, uint8_t count, const char *info) {
    return [=](LaneHarness &l) {
      l.Dynamic().ParaBusiness_TempVehicleInMode = 1;  // refused unless a rule lets it in
      l.Dynamic().ParaBusiness_AutoPassVehicleInFlag = 1;
      AutoPassSlot(l, 3, start, count, info);
    };
  };
  const auto police = [](LaneHarness &l) {
    // Temporary vehicles are refused, so only the police rule can open the barrier.
    l.Dynamic().ParaBusiness_TempVehicleInMode = 0;
    l.Dynamic().ParaBusiness_PoliceVehicleInMode = 1;
  };
  const std::vector<Row> rows = {
      {"blue-plate rule, blue plate", autoPass(0, 4, "蓝牌"), "粤B12345", 0x64, u8"自动放行", true, 5},
      {"yellow-plate rule, blue plate", autoPass(0, 4, "黄牌"), "粤B12345", 0x71, nullptr, false, kNone},
      {"green rule of count 4, large new-energy plate", autoPass(0, 4, "绿牌"), "粤B12345D", 0x64, u8"自动放行", true,
       5},
      {"small green rule, large plate", autoPass(0, 8, "绿牌小车"), "粤B12345D", 0x71, nullptr, false, kNone},
      {"five digits from byte 2", autoPass(2, 5, "?????"), "AB12345C", 0x64, nullptr, true, 5},
      {"five digits from byte 2, a letter there", autoPass(2, 5, "?????"), "粤B12345", 0x71, nullptr, false, kNone},
      {"letter, odd, even, any", autoPass(2, 4, "@&$*"), "粤B12345", 0x64, nullptr, true, 5},
      {"count 0 matches every plate", autoPass(0, 0, ""), "粤B12345", 0x64, nullptr, true, 5},
      {"rule up to the plate's tenth byte", autoPass(5, 5, "*****"), "粤B12345678", 0x64, nullptr, true, 5},
      {"rule past the plate's ten bytes: no match", autoPass(6, 5, "*****"), "粤B12345678", 0x71, nullptr, false,
       kNone},
      {"rule past the plate's end: no match", autoPass(250, 10, "**********"), "粤B12345678", 0x71, nullptr, false,
       kNone},
      {"slot not in use",
       [&](LaneHarness &l) {
         autoPass(0, 0, "")(l);
         // Flag 255 takes the otherwise matching slot out of use.
         l.Dynamic().ParaBusiness_AutoPassVehicle[3].ucFlag = 255;
       },
       "粤B12345", 0x71, nullptr, false, kNone},
      {"outside the auto-pass window",
       [&](LaneHarness &l) {
         autoPass(0, 0, "")(l);
         // Equal bounds at minute 600 do not cover 08:05, so the rule is skipped.
         l.Dynamic().ParaBusiness_AutoPassVehicleInTimeStart = 600;
         l.Dynamic().ParaBusiness_AutoPassVehicleInTimeEnd = 600;
       },
       "粤B12345", 0x71, nullptr, false, kNone},
      {"auto-pass on a day its mask forbids",
       [&](LaneHarness &l) {
         autoPass(0, 0, "")(l);
         strcpy(l.Dynamic().ParaBusiness_AutoPassVehicleInDate, "1111110");
       },
       "粤B12345", 0x71, nullptr, false, kNone},
      {"auto-pass off",
       [&](LaneHarness &l) {
         autoPass(0, 0, "")(l);
         l.Dynamic().ParaBusiness_AutoPassVehicleInFlag = 0;
       },
       "粤B12345", 0x71, nullptr, false, kNone},
      {"police: WJ plate", police, "WJ12345", 0x60, u8"临时车", true, 5},
      {"police: 7 bytes with a capital first", police, "AB12345", 0x60, nullptr, true, 5},
      {"police: 警 in bytes 7 and 8", police, "粤B1234警", 0x60, nullptr, true, 5},
      {"police: 应 in bytes 7 and 8", police, "粤B1234应", 0x60, nullptr, true, 5},
      {"police mode off: refused as temporary",
       [&](LaneHarness &l) {
         police(l);
         l.Dynamic().ParaBusiness_PoliceVehicleInMode = 0;
       },
       "WJ12345", 0x71, nullptr, false, kNone},
  };
  RunRows(rows);
}

// Start and count of a pattern come from the server. A plate that uses all
// ten bytes has its auxiliary plate right behind it: a position past the
// ten bytes ends the slot without a match instead of reading on into it.
TEST(AutoPassRule, PositionsPastThePlateNeverMatchWhateverFollowsIt) {
  // The harness supplies the dynamic parameters that Bussiness_CheckAutoPassPalte reads, and
  // Entrance flags all slots 255 before slot 0 is filled.
  LaneHarness lane;
  Entrance(lane);
  VehiclePlateEntry entry{};
  // "粤B1234567" is exactly 10 bytes, so no zero byte ends it. ucVehiclePlateAuxNumber, filled
  // next, follows it (see the comment above the test).
  memcpy(entry.ucVehiclePlateNumber, "粤B1234567", 10);
  memcpy(entry.ucVehiclePlateAuxNumber, "1234567890", 10);
  const unsigned char *plate = entry.ucVehiclePlateNumber;
  AutoPassSlot(lane, 0, 5, 5, "*****");  // bytes 5..9: inside the plate
  EXPECT_EQ(Bussiness_CheckAutoPassPalte(plate, 2), 1);
  AutoPassSlot(lane, 0, 6, 5, "*****");  // byte 10 is the auxiliary plate's
  EXPECT_EQ(Bussiness_CheckAutoPassPalte(plate, 2), 0);
  // Byte 9 is '7'. If the check read on, byte 10 would be the auxiliary plate's '1' and "71" would
  // match, so a result of 0 shows that the slot ends at the tenth byte.
  AutoPassSlot(lane, 0, 9, 2, "71");  // "7" at byte 9, then what follows
  EXPECT_EQ(Bussiness_CheckAutoPassPalte(plate, 2), 0);
  // The same position with count 1 stays inside the plate and matches.
  AutoPassSlot(lane, 0, 9, 1, "7");
  EXPECT_EQ(Bussiness_CheckAutoPassPalte(plate, 2), 1);
}

TEST(EntranceDecision, VehicleWithoutPlate) {
  // The same mode setup as in TemporaryVehicles, here for vehicles without a plate.
  const auto mode = [](uint8_t m) { return [m](LaneHarness &l) { l.Dynamic().ParaBusiness_TempVehicleInMode = m; }; };
  const std::vector<Row> rows = {
      {"mode 0 refuses", mode(0), nullptr, 0x72, u8"临时车禁止入场，如识别错请倒车重试", false, kNone},
      {"mode 0 asks when told to",
       [&](LaneHarness &l) {
         mode(0)(l);
         // With the request flag, mode 0 asks the server (0x52) rather than refusing.
         l.Dynamic().ParaBusiness_NoPlateSendRequestFlag = 1;
       },
       nullptr, 0x52, nullptr, false, kNone},
      {"mode 1 refuses", mode(1), nullptr, 0x72, u8"无牌车请联系管理员，有牌车请倒车重试", false, kNone},
      {"mode 2 asks", mode(2), nullptr, 0x52, nullptr, false, kNone},
      {"mode 3, no temporary space",
       [&](LaneHarness &l) {
         mode(3)(l);
         // Flag 3 also counts temporary spaces. The no-plate refusal is 0x43.
         l.Dynamic().ParaBusiness_VehicleCountControlFlag = 3;
         pDeviceParameterRunningInfo->TempVehicleFreeCount = 0;
       },
       nullptr, 0x43, u8"车位已满", false, kNone},
      {"mode 4 opens under a generated plate", mode(4), nullptr, 0x67, u8"临时车", true, 5},
      {"mode 4, the server ordered this capture 2 s ago",
       [&](LaneHarness &l) {
         mode(4)(l);
         l.Lane().ucServerCaptureFlag = 1;
         // A server capture 2 seconds old sends the vehicle to the server. One 60 seconds old is
         // ignored, and mode 4 opens.
         l.Lane().ulServerCaptureTime = l.Clock() - 2;
       },
       nullptr, 0x52, nullptr, false, kNone},
      {"mode 4, a server capture long ago",
       [&](LaneHarness &l) {
         mode(4)(l);
         l.Lane().ucServerCaptureFlag = 1;
         l.Lane().ulServerCaptureTime = l.Clock() - 60;
       },
       nullptr, 0x67, nullptr, true, 5},
      {"outside the temporary window",
       [&](LaneHarness &l) {
         mode(4)(l);
         l.Dynamic().ParaBusiness_TempVehicleInTimeStart = 600;
         l.Dynamic().ParaBusiness_TempVehicleInTimeEnd = 1200;
       },
       nullptr, 0x72, u8"临时车禁止入场", false, kNone},
      {"no temporary vehicles (running mode 2)",
       [&](LaneHarness &l) {
         mode(4)(l);
         l.Dynamic().ParaBusiness_RunningMode = 2;
       },
       nullptr, 0x20, u8"禁止临停车", false, kNone},
  };
  RunRows(rows);
}

// The no-plate opening stores the generated plate: "JX", the 15th as 'F',
// 08:05:09.
TEST(EntranceDecision, VehicleWithoutPlateStoresItsGeneratedPlate) {
  LaneHarness lane;
  Entrance(lane);
  lane.Dynamic().ParaBusiness_TempVehicleInMode = 4;
  // Staged as in RunRows's no-plate branch, with no plate pushed.
  lane.Lane().tVehicle = {};
  lane.Lane().tVehicle.tPlate.ulDateTime = lane.Clock();
  lane.Lane().ucStatus = 0x31;
  // The first step decides and opens. The second stores the pass under the generated plate.
  lane.Step();
  lane.Step();
  const std::vector<PassRecordEntry> stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  // The expected plate is the fixed prefix, the day letter and the harness time 08:05:09.
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "JXF080509");
}

// Virtual mode: every admission goes to the server (0xF1); nothing opens and
// nothing is stored until it answers.
TEST(EntranceDecision, VirtualModeAsksTheServerInsteadOfOpening) {
  // With the virtual-device flag every admitting case ends at 0xF1. Refusals are not listed here.
  const auto virtualMode = [](LaneHarness &l) { l.Dynamic().VirtualDeviceFlag = 1; };
  const std::vector<Row> rows = {
      {"white list",
       [&](LaneHarness &l) {
         virtualMode(l);
         Listed(l, "粤B12345", 1, 30);
       },
       "粤B12345", 0xF1, nullptr, false, kNone},
      {"temporary, mode 2",
       [&](LaneHarness &l) {
         virtualMode(l);
         l.Dynamic().ParaBusiness_TempVehicleInMode = 2;
       },
       "粤B12345", 0xF1, nullptr, false, kNone},
      {"without plate, mode 4",
       [&](LaneHarness &l) {
         virtualMode(l);
         l.Dynamic().ParaBusiness_TempVehicleInMode = 4;
       },
       nullptr, 0xF1, nullptr, false, kNone},
      {"police",
       [&](LaneHarness &l) {
         virtualMode(l);
         l.Dynamic().ParaBusiness_PoliceVehicleInMode = 1;
       },
       "WJ12345", 0xF1, nullptr, false, kNone},
  };
  RunRows(rows);
}

// The prepared pass record carries what the decision found: the listed plate
// of a fuzzy match, the list's vehicle type and the capture time.
TEST(EntranceDecision, PassRecordOfAWhiteListVehicle) {
  LaneHarness lane;
  Entrance(lane);
  lane.Dynamic().ParaBusiness_MatchPlateChineseFlag = 1;  // any province character
  // The list holds 京 while the camera reads 粤. Only the province-character flag lets the two
  // match, and the stored pass keeps the listed plate.
  Listed(lane, "京B12345", 1, 30);
  // The capture time is taken before the plate is pushed, and the stored pass has to carry exactly
  // this value.
  const uint32_t captured = lane.Clock();
  lane.PushPlate("粤B12345");
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x62);
  // The clock moves on 2 seconds before storing. A pass stamped with the storing time would then
  // fail the ulDateTime check.
  lane.Seconds(2);
  lane.Step();
  const std::vector<PassRecordEntry> stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "京B12345");
  EXPECT_EQ(stored[0].ucVehicleType, 7);
  EXPECT_EQ(stored[0].ucVehicleColor, 2) << "the plate-type code (blue)";
  EXPECT_EQ(stored[0].ulDateTime, captured);
  EXPECT_EQ(stored[0].ucReliabilityFlag, 0);
  // No cloud link was set up in this test, so no post is expected.
  EXPECT_EQ(lane.Posts(), std::vector<uint8_t>{}) << "no link online: nothing posted";
  // The log has to hold the same add-pass-record line that the program tests wait for.
  EXPECT_NE(lane.Log().find("增加通行记录 16"), std::string::npos);
}

}  // namespace
}  // namespace lane_EntranceDecision_test
