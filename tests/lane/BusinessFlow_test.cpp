// exec-charset: GBK — plate and phrase literals below are the device's GBK bytes
//
// The lane record's shared operations: posting to a server link, the
// generated plate, the time windows, filling and storing pass records, the
// announcements and the opening sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "JuxBusinessFlow.h"
#include "JuxBusiness.h"
#include "JuxVoice.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessFlow_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

// Turns a UTF-8 literal into a std::string, so expected board texts can be written in UTF-8 while
// the file's plain literals stay GBK bytes.
std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// Every test time falls in one fixed year and month, so cases differ only in day, hour, minute and
// second; the value is whatever second count BF_YearMonthDayHourMinueSecondToSecond gives for
// them.
uint32_t At(int day, int hour, int minute, int second) {
  return BF_YearMonthDayHourMinueSecondToSecond(2026, 3, day, hour, minute, second);
}

// Fills a ten-byte plate field: all ten bytes are zeroed first, then at most ten are copied. "AUX"
// leaves seven zero bytes behind it, a ten-byte text such as "ABCDEFGHIJ" leaves no terminator,
// and longer text is cut at ten.
void SetPlate(unsigned char *field, const std::string &text) {
  memset(field, 0, 10);
  memcpy(field, text.data(), std::min<size_t>(10, text.size()));
}

// Among the status values tried, only 48 makes a link eligible. With both links at 48 the front
// link wins; with neither, the post returns nullptr and still overwrites pCommServer.
TEST(BusinessPosting, ChoosesTheFrontLinkFirstAndOnlyOnlineLinks) {
  LaneHarness lane;
  struct Case {
    uint8_t front, cloud;
    DeviceCommServer *expected;
  };
  const Case cases[] = {
      {48, 48, &tDeviceCommFrontServer}, {48, 0, &tDeviceCommFrontServer}, {32, 48, &tDeviceCommCloudServer},
      {33, 16, nullptr},                 {0, 0, nullptr},
  };
  for (const Case &c : cases) {
    // Each case restarts both links from serial 7, request word 0x1300 and exception count 3. The
    // chosen link is then the one whose serial moved to 8 and whose word became 0x38, and the
    // other must keep all three values.
    lanetest::SetLaneLinkFields(tDeviceCommFrontServer, c.front, 0x1300, 2, 7, 3);
    lanetest::SetLaneLinkFields(tDeviceCommCloudServer, c.cloud, 0x1300, 1, 7, 3);
    lane.Lane().pCommServer = &tDeviceCommCloudServer;  // whatever an earlier post chose
    EXPECT_EQ(Business_PostRequest(0x38), c.expected);
    EXPECT_EQ(lane.Lane().pCommServer, c.expected);
    for (DeviceCommServer *link : {&tDeviceCommFrontServer, &tDeviceCommCloudServer}) {
      const bool chosen = link == c.expected;
      EXPECT_EQ(link->usRequestSerialNo, chosen ? 8 : 7);
      EXPECT_EQ(link->usRequestWord, chosen ? 0x38 : 0x1300);
      EXPECT_EQ(link->ucServiceExceptionCount, 3) << "only the server-wait posts restart it";
    }
  }
}

// Starting at serial 0xFFFF, the plain post wraps it to 0 and the wait post takes it to 1; only
// the wait post clears the exception count from 2 to 0.
TEST(BusinessPosting, LaterPostOverwritesAndWaitPostsRestartTheExceptionCount) {
  LaneHarness lane;
  lane.CloudLink(48);
  tDeviceCommCloudServer.usRequestSerialNo = 0xFFFF;
  tDeviceCommCloudServer.ucServiceExceptionCount = 2;
  Business_PostRequest(0x38);
  Business_PostWaitRequest(0x33);
  EXPECT_EQ(tDeviceCommCloudServer.usRequestWord, 0x33) << "no queue: the second code is what goes out";
  EXPECT_EQ(tDeviceCommCloudServer.usRequestSerialNo, 1) << "the serial wraps";
  EXPECT_EQ(tDeviceCommCloudServer.ucServiceExceptionCount, 0);
  // The harness keeps every posted code in order, even though the link holds only the last one.
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x38, 0x33}));
}

// With no link online the OK button returns false, posts nothing and leaves pCommServer null; with
// the front link at 48 it posts 0x36 there and returns true.
TEST(BusinessPosting, OkButtonAsksTheServerOnlyWhenALinkIsOnline) {
  LaneHarness lane;
  EXPECT_FALSE(Business_DealOkButton());
  EXPECT_EQ(lane.Lane().pCommServer, nullptr);
  EXPECT_TRUE(lane.Posts().empty());
  lane.FrontLink(48);
  EXPECT_TRUE(Business_DealOkButton());
  EXPECT_EQ(lane.Lane().pCommServer, &tDeviceCommFrontServer);
  EXPECT_EQ(tDeviceCommFrontServer.usRequestWord, 0x36);
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x36}));
}

// The generated plate is "JX", then the day as one character, then HHMMSS. Days 1 to 9 stay digits
// and days from 10 count from 'A', so day 15 is 'F' and day 31 is 'V'; the 15th at 08:05:09 gives
// "JXF080509".
TEST(BusinessGeneratedPlate, DayAsOneCharacterThenTheTime) {
  LaneHarness lane;
  struct Case {
    int day, hour, minute, second;
    const char *plate;
  };
  const Case cases[] = {
      {15, 8, 5, 9, "JXF080509"}, {31, 23, 59, 59, "JXV235959"}, {1, 0, 0, 0, "JX1000000"},
      {9, 12, 0, 1, "JX9120001"}, {10, 7, 30, 0, "JXA073000"},
  };
  for (const Case &c : cases) {
    lane.SetClock(At(c.day, c.hour, c.minute, c.second));
    // Filling all ten bytes first proves that the nine-character plate overwrites the field and
    // zeroes byte 9, while the auxiliary plate is left alone.
    SetPlate(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "1234567890");
    SetPlate(lane.Lane().tVehicle.tPlate.ucVehiclePlateAuxNumber, "AUX");
    char buffer[20];
    generateVehiclePlate(buffer);
    EXPECT_EQ(PlateOf(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber), c.plate);
    EXPECT_EQ(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber[9], 0);
    EXPECT_EQ(PlateOf(lane.Lane().tVehicle.tPlate.ucVehiclePlateAuxNumber), "AUX");
    // The buffer's first ten bytes receive the date as year-month-day with a two-digit day.
    EXPECT_EQ(std::string(buffer, 10), "2026-03-" + std::string(c.day < 10 ? "0" : "") + std::to_string(c.day));
  }
}

// Bounds are minutes of the day and both ends are excluded, so 480..1080 covers 08:01 to 17:59.
// When start exceeds end the window wraps past midnight: 1320..360 holds 23:00 and 05:00 but not
// 22:00, 06:00 or 12:00. Equal bounds leave out only that one minute.
TEST(BusinessTimeWindow, BoundsAreOutsideAndWindowsMayCrossMidnight) {
  LaneHarness lane;
  struct Case {
    uint16_t start, end;
    int hour, minute;
    uint8_t inside;
  };
  const Case cases[] = {
      {480, 1080, 8, 0, 0},  {480, 1080, 8, 1, 1},  {480, 1080, 17, 59, 1}, {480, 1080, 18, 0, 0},
      {1320, 360, 23, 0, 1}, {1320, 360, 5, 0, 1},  {1320, 360, 22, 0, 0},  {1320, 360, 6, 0, 0},
      {1320, 360, 12, 0, 0}, {600, 600, 10, 0, 0},  {600, 600, 10, 1, 1},   {600, 600, 3, 0, 1},
  };
  for (const Case &c : cases) {
    // Seconds are fixed at 30, yet 08:00:30 still counts as outside, so only the minute is
    // compared.
    lane.SetClock(At(20, c.hour, c.minute, 30));
    EXPECT_EQ(isInsideTimeSegment(c.start, c.end), c.inside)
        << c.start << ".." << c.end << " at " << c.hour << ":" << c.minute;
  }
}

// Colour 2 and plate type 17 differ, so a test can tell which one the record takes; the key id
// fills all ten bytes.
class PassRecordFill : public ::testing::Test {
 protected:
  void SetUp() override {
    VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
    SetPlate(v.ucVehiclePlateNumber, "粤B12345");
    SetPlate(v.ucVehiclePlateAuxNumber, "CARD01");
    v.ucVehicleColor = 2;
    v.ucPlateType = 17;
    v.ucVehicleType = 4;
    v.ucVehicleBrand = 9;
    v.ulDateTime = At(14, 7, 0, 0);
    SetPlate(lane.Lane().tRemoteMessage.ucKeyId, "KEY0000001");
  }
  LaneHarness lane;
};

// Reliability follows the loop flags: 0 with neither, 1 with loop one alone, and 2 whenever loop
// two is set, whatever loop one is.
TEST_F(PassRecordFill, DecisionRecordCarriesThePlateTypeAsColourAndTheCaptureTime) {
  struct Case {
    uint8_t loopOne, loopTwo, reliability;
  };
  for (const Case &c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{1, 1, 2}, Case{0, 3, 2}}) {
    lane.Dynamic().ExistFlag_GroundSenseOne = c.loopOne;
    lane.Dynamic().ExistFlag_GroundSenseTwo = c.loopTwo;
    Business_FillPassRecord(5);
    const PassRecordEntry &r = lane.Lane().tPassRecord;
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤B12345");
    EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), "CARD01");
    EXPECT_EQ(r.ucRecordType, 5);
    EXPECT_EQ(r.ucVehicleColor, 17) << "the plate-type code, not the camera colour";
    EXPECT_EQ(r.ucVehicleType, 4);
    EXPECT_EQ(r.ucVehicleBrand, 9);
    EXPECT_EQ(uint32_t{r.ulDateTime}, At(14, 7, 0, 0)) << "capture time, not the time of passage";
    EXPECT_EQ(r.ucRemoteOperateFlag, 0);
    EXPECT_EQ(r.ucReliabilityFlag, c.reliability);
  }
}

// Only found types 8 and 11 carry into the waited record; any other becomes 2. A remote flag of 1
// puts the key id in the auxiliary plate, and noPlate replaces the plate with a generated one,
// here "JXE151617" for the 14th at 15:16:17.
TEST_F(PassRecordFill, WaitedRecordTypeAuxiliaryPlateAndGeneratedPlate) {
  struct Case {
    uint8_t noPlate, found, remote;
    uint8_t type;
    const char *plate, *aux;
  };
  const Case cases[] = {
      {0, 8, 3, 8, "粤B12345", "CARD01"},     {0, 11, 0, 11, "粤B12345", "CARD01"},
      {0, 5, 3, 2, "粤B12345", "CARD01"},     {0, 0, 1, 2, "粤B12345", "KEY0000001"},
      {1, 8, 9, 2, "JXE151617", "CARD01"},    {1, 0, 1, 2, "JXE151617", "KEY0000001"},
  };
  lane.SetClock(At(14, 15, 16, 17));
  for (const Case &c : cases) {
    // Reset for every case, because a generated plate overwrites the vehicle's plate field.
    SetPlate(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "粤B12345");
    lane.Lane().tVehicle.tPlate.ucRecordType = c.found;
    char buffer[20];
    fillWaitedPassRecord(c.noPlate, c.remote, buffer);
    const PassRecordEntry &r = lane.Lane().tPassRecord;
    EXPECT_EQ(r.ucRecordType, c.type);
    EXPECT_EQ(r.ucRemoteOperateFlag, c.remote);
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), c.plate);
    EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), c.aux);
  }
}

// The record is stored with or without a link, and only the save made while the cloud link is at
// 48 posts 0x38. The log's used and free counts after the first save add up to 17920.
TEST_F(PassRecordFill, StoreReportsOnTheOnlineLinkAndKeepsTheRecordWithoutOne) {
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  Business_FillPassRecord(2);
  // Cleared here so that the stored 1 shows the flag is recomputed from loop one at the save.
  lane.Lane().tPassRecord.ucReliabilityFlag = 0;  // refreshed when stored
  // The first argument shows up as the place number in the log line.
  Business_SavePassRecord("9", false);
  lane.CloudLink(48);
  Business_SavePassRecord("10", false);
  const auto stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 2u) << "the record is kept whether or not a link is there";
  EXPECT_EQ(stored[0].ucReliabilityFlag, 1);
  EXPECT_EQ(stored[0].ucReserved, 0);
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x38})) << "only the post with a link reaches one";
  EXPECT_NE(lane.Log().find("增加通行记录 9，使用数量=1, 空闲数量=17919"), std::string::npos) << lane.Log();
  EXPECT_NE(lane.Log().find("增加通行记录 10，使用数量=2"), std::string::npos);
}

// With virtual mode off, the virtual argument adds nothing. In BUSINESS_FLOW_STATUS_IN_OPEN_TEMP
// the lane fills a virtual record from its own pass record, with reserved byte 1, remote flag 3
// and type 2, listed right after the pass record. In VIRTUAL_OPEN the server's prepared record is
// stored unchanged. That gives five rows: 1 + 2 + 2.
TEST_F(PassRecordFill, VirtualRecordOnlyInVirtualModeAndMarkedByItsReservedByte) {
  Business_FillPassRecord(1);
  Business_SavePassRecord("2", true);
  EXPECT_EQ(lane.StoredPasses().size(), 1u) << "virtual mode off: one record";

  lane.Dynamic().VirtualDeviceFlag = 1;
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_IN_OPEN_TEMP;
  Business_SavePassRecord("2", true);
  // In 0xF4 the server link prepared the virtual record: stored as it is.
  lane.Lane().ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
  SetPlate(lane.Lane().tVirtualPassRecord.ucVehiclePlateNumber, "SERVER1");
  lane.Lane().tVirtualPassRecord.ulDateTime = At(14, 9, 0, 0);
  lane.Lane().tVirtualPassRecord.ucRemoteOperateFlag = 7;
  Business_SavePassRecord("x0", true);

  const auto stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1].ucReserved, 0);
  EXPECT_EQ(stored[2].ucReserved, 1);
  EXPECT_EQ(PlateOf(stored[2].ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(stored[2].ucRemoteOperateFlag, 3) << "a virtual record filled by the lane carries 3";
  EXPECT_EQ(stored[2].ucRecordType, 2);
  // The server's virtual record carries a later time: it comes last.
  EXPECT_EQ(PlateOf(stored[4].ucVehiclePlateNumber), "SERVER1");
  EXPECT_EQ(stored[4].ucRemoteOperateFlag, 7);
  EXPECT_EQ(stored[4].ucReserved, 1);
}

// The opening always runs display, voice, green light and barrier, in this
// order; the voice follows ExistFlag_Voice.
TEST(BusinessOpening, MessageVoiceGreenLightThenBarrier) {
  // ExistFlag_Voice 2 speaks the text, 1 plays clips and 0 stays silent. Road way 1 takes the
  // welcome-in phrase and road way 2 the see-off phrase.
  struct Case {
    uint8_t voice;
    uint8_t roadWay;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {2, 1, {"LedText", "Speak", "GreenLight", "open-gate"}},
      {1, 1, {"LedText", "PlayClips", "GreenLight", "open-gate"}},
      {0, 2, {"LedText", "GreenLight", "open-gate"}},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.Dynamic().ExistFlag_Voice = c.voice;
    lane.Dynamic().ParaBusiness_RoadWayType = c.roadWay;
    SetPlate(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, "粤B12345");
    Business_PrepareOpenMessage(0x30, "临时车");
    EXPECT_EQ(lane.Lane().ucDisplayTemplate, 49);
    EXPECT_TRUE(lane.Outputs().empty()) << "preparing sends nothing";
    Business_OpenRoadGate();
    std::vector<std::string> kinds;
    for (const auto &o : lane.Outputs()) {
      // One message may take two LED frames.
      const std::string kind = o.kind == lanetest::LaneOutput::kBoard ? o.board.name : o.Describe();
      // Adjacent outputs of the same kind are merged, so a message split over two LED frames
      // counts once in the order check.
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, c.kinds);
    // The same table phrase must land both in display line three and in the voice text.
    const uint8_t phrase = c.roadWay == 1 ? lane.Dynamic().ParaLedDisplay_TempVehicleWelcomeInIndex
                                          : lane.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex;
    const std::string expectedPhrase = DisplayAndVoiceStringBuffer[phrase].text;
    EXPECT_EQ(lane.Lane().cDisplayText3, expectedPhrase);
    EXPECT_EQ(lane.Lane().cVoiceText, expectedPhrase);
    // Board texts come out in UTF-8 even though the plate and message were given as GBK: line one
    // is the plate, and line two starts with the message.
    const auto texts = lane.BoardTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], U8(u8"粤B12345"));
    EXPECT_EQ(texts[1].rfind(U8(u8"临时车"), 0), 0u) << texts[1];
  }
}

// A plate that uses all ten bytes has no terminator: its text ends there and
// never takes in the auxiliary plate behind it. A shorter plate shows whole,
// as it always did.
TEST(BusinessOpening, PlateTextEndsWithItsTenBytes) {
  // "粤B12345" takes eight bytes, while "粤B1234567" and "ABCDEFGHIJ" take ten. The auxiliary plate
  // also fills ten bytes, so any read past the plate would show its letters.
  struct Case {
    const char *plate;
    const char8_t *shown;
  };
  const Case cases[] = {{"粤B12345", u8"粤B12345"}, {"粤B1234567", u8"粤B1234567"}, {"ABCDEFGHIJ", u8"ABCDEFGHIJ"}};
  for (const Case &c : cases) {
    LaneHarness lane;
    VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
    SetPlate(v.ucVehiclePlateNumber, c.plate);  // all ten bytes, when the plate has them
    SetPlate(v.ucVehiclePlateAuxNumber, "AUXPLATE99");
    Business_PrepareOpenMessage(0x30, "X");
    EXPECT_EQ(lane.Lane().cDisplayText2, std::string(c.plate).substr(0, 10));
    Business_OpenRoadGate();
    EXPECT_EQ(lane.BoardTexts().at(0), U8(c.shown));
  }
}

// Running mode 1 returns 0 and, only when asked to announce the opening, moves to its side's idle
// (0x20 on road way 1, 0x90 on road way 2). Mode 0 returns 1 and, only when asked to announce the
// closing, moves to 0x10 or 0x80. Without an announcement the status stays 0x31 and nothing is
// shown.
TEST(BusinessLaneClosed, AnnouncesOnlyWhenAskedAndGoesToItsSide) {
  struct Case {
    uint8_t running, roadWay, announceOpen, announceClosed;
    uint8_t result, status;
    const char8_t *first;
  };
  const Case cases[] = {
      {1, 1, 0, 1, 0, 0x31, nullptr},        {1, 1, 1, 0, 0, 0x20, u8"车道开启"},
      {1, 2, 1, 1, 0, 0x90, u8"车道开启"}, {0, 1, 1, 0, 1, 0x31, nullptr},
      {0, 1, 0, 1, 1, 0x10, u8"车道关闭"}, {0, 2, 1, 1, 1, 0x80, u8"车道关闭"},
  };
  for (const Case &c : cases) {
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RunningMode = c.running;
    lane.Dynamic().ParaBusiness_RoadWayType = c.roadWay;
    lane.Lane().ucStatus = 0x31;
    lane.Lane().ucSubStatus = 2;
    EXPECT_EQ(checkLaneStateDisable(c.announceOpen, c.announceClosed), c.result);
    EXPECT_EQ(lane.Status(), c.status);
    const auto texts = lane.BoardTexts();
    // An announcement puts the open or closed phrase first on the board and speaks the notice
    // last.
    if (c.first == nullptr) {
      EXPECT_TRUE(texts.empty());
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts[0], U8(c.first));
      EXPECT_NE(texts.back().find(U8(u8"请注意：车道")), std::string::npos) << "spoken too";
    }
  }
}

}  // namespace
}  // namespace lane_BusinessFlow_test
