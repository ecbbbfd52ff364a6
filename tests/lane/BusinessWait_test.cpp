// exec-charset: GBK — plate literals below are the device's GBK bytes
//
// The server waits, the refusals and the exceptional openings on the lane
// harness: the vehicle is put into its wait directly (the decisions that
// send it there are tested with them), the links are set online or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "JuxBusiness.h"
#include "JuxBusinessWait.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"
#include "JuxSeams.h"
#include "JuxVoice.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessWait_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

uint32_t At(int hour, int minute) { return BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, hour, minute, 0); }

void SetPlate(unsigned char *field, const std::string &text) {
  memset(field, 0, 10);
  memcpy(field, text.data(), std::min<size_t>(10, text.size()));
}

// A vehicle with this plate (empty: none) waiting in `status`.
void Waiting(LaneHarness &lane, uint8_t status, const std::string &plate = "粤B12345") {
  VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
  memset(&v, 0, sizeof v);
  SetPlate(v.ucVehiclePlateNumber, plate);
  SetPlate(v.ucVehiclePlateAuxNumber, "AUX1");
  v.ucVehicleType = 3;
  v.ucPlateType = 5;
  v.ucVehicleBrand = 9;
  v.ulDateTime = lane.Clock() - 2;
  lane.Lane().ucStatus = status;
  lane.Lane().ucSubStatus = 0;
}

// The opened vehicle passes the barrier; its prepared record is stored.
PassRecordEntry PassAndStore(LaneHarness &lane) {
  lane.Direction(1);
  lane.Step();
  const auto stored = lane.StoredPasses();
  EXPECT_EQ(stored.size(), 1u);
  return stored.empty() ? PassRecordEntry{} : stored.back();
}

// The network-exception time-out: with no link the vehicle is told
// "查询中"; once NetException_Timeout has run out the rule decides.
TEST(ServerWait, NetworkTimeoutOpensOnlyWhereTheRuleAllows) {
  struct Case {
    const char *what;
    uint8_t roadWay, enter, exit;
    uint16_t start, end;
    uint32_t clock;
    uint8_t timeout;
    bool opens;
  };
  const Case cases[] = {
      {"entrance at noon, whole day", 1, 1, 0, 0, 1439, At(12, 0), 16, true},
      {"window 480..1080 at 18:00: the bound is outside", 1, 1, 0, 480, 1080, At(18, 0), 16, false},
      {"window 480..1080 at 17:58", 1, 1, 0, 480, 1080, At(17, 58), 16, true},
      {"only the exit may open", 1, 0, 1, 0, 1439, At(12, 0), 16, false},
      {"exit lane", 2, 0, 1, 0, 1439, At(12, 0), 5, true},
      {"time-out 0 switches the rule off", 1, 1, 0, 0, 1439, At(12, 0), 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RoadWayType = c.roadWay;
    lane.Dynamic().NetException_AutoOpenGateAndSave_Enter = c.enter;
    lane.Dynamic().NetException_AutoOpenGateAndSave_Exit = c.exit;
    lane.Dynamic().NetException_AutoPassTimeStart = c.start;
    lane.Dynamic().NetException_AutoPassTimeEnd = c.end;
    lane.Dynamic().NetException_Timeout = c.timeout;
    lane.SetClock(c.clock);
    lane.Restart();
    const bool entrance = c.roadWay == 1;
    Waiting(lane, entrance ? 0x51 : 0xC1);

    lane.Step();
    EXPECT_TRUE(lane.Shows(U8(u8"查询中")));
    EXPECT_EQ(lane.SubStatus(), 1);
    EXPECT_EQ(lane.Lane().usCountDown.load(), c.timeout);
    EXPECT_TRUE(lane.Posts().empty());
    if (c.timeout > 1) {
      lane.Seconds(c.timeout - 1);
      lane.Step();
      EXPECT_EQ(lane.Openings(), 0) << "not before the time-out";
    }
    lane.Seconds(1);
    lane.Step();
    if (!c.opens) {
      lane.Seconds(30);
      lane.Step();
      EXPECT_EQ(lane.Openings(), 0);
      EXPECT_EQ(lane.Status(), entrance ? 0x51 : 0xC1) << "keeps waiting";
      continue;
    }
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), entrance ? 0x66 : 0xD7);
    EXPECT_NE(lane.Log().find("openDoorGate,"), std::string::npos);
    // Without a second loop the open state stores the pass on the next step.
    lane.Step();
    EXPECT_EQ(lane.Status(), entrance ? 0x20 : 0x90);
    const auto stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    const PassRecordEntry r = stored[0];
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤B12345");
    EXPECT_EQ(r.ucRemoteOperateFlag, 8);
    EXPECT_EQ(r.ucRecordType, 2);
    EXPECT_EQ(r.ucVehicleColor, 5) << "the plate-type code";
  }
}

// With a link the wait asks the server; a back-out calls the request off;
// a link lost after asking restarts the time-out once, then the rule opens.
TEST(ServerWait, AsksTheServerAndCancelsOnBackOut) {
  LaneHarness lane;
  lane.SetClock(At(12, 0));
  lane.Dynamic().NetException_AutoOpenGateAndSave_Enter = 1;
  lane.Dynamic().NetException_AutoPassTimeEnd = 1439;
  lane.FrontLink(48);
  tDeviceCommFrontServer.ucServiceExceptionCount = 2;
  Waiting(lane, 0x51);
  lane.Step();
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x33}));
  EXPECT_EQ(tDeviceCommFrontServer.ucServiceExceptionCount, 0) << "a new request is tried three times";
  EXPECT_EQ(lane.SubStatus(), 2);
  EXPECT_FALSE(lane.Shows(U8(u8"查询中")));
  lane.Step();
  EXPECT_EQ(lane.Posts().size(), 1u) << "asked once";

  lane.Direction(2);
  lane.Step();
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x33, 0x34}));
  EXPECT_EQ(lane.Status(), 0x20);
  EXPECT_EQ(lane.Openings(), 0);

  // Asked, then the link drops: the time-out starts once more.
  Waiting(lane, 0x51);
  lane.Step();
  lane.FrontLink(32);
  lane.Seconds(100);
  lane.Step();
  EXPECT_EQ(lane.SubStatus(), 3);
  EXPECT_EQ(lane.Lane().usCountDown.load(), 16);
  lane.Direction(2);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x51) << "without a link a back-out cancels nothing";
  lane.Seconds(16);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x66);
  EXPECT_EQ(lane.Lane().tPassRecord.ucRemoteOperateFlag, 8);
}

TEST(ServerWait, AsksOnceALinkComesUpAndUsesTheRequestOfItsState) {
  struct Case {
    uint8_t status;
    uint8_t request;
  };
  for (const Case &c : {Case{0x50, 0x33}, Case{0x52, 0x33}, Case{0x53, 0x33}, Case{0xC0, 0x33}, Case{0xC2, 0x33},
                        Case{0xF1, 0x2F}}) {
    LaneHarness lane;
    lane.Dynamic().NetException_Timeout = 0;
    Waiting(lane, c.status);
    lane.Step();
    lane.Seconds(600);
    lane.Step();
    EXPECT_EQ(lane.SubStatus(), 1) << "waits for a link";
    lane.CloudLink(48);
    lane.Step();
    EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{c.request})) << std::hex << int{c.status};
    EXPECT_EQ(lane.SubStatus(), 2);
    EXPECT_EQ(lane.Lane().pCommServer, &tDeviceCommCloudServer);
  }
}

// The OK button without a link opens for waiting vehicles, and for refused
// or park-full vehicles only with AuthException_HandleMode 1.
TEST(ServerWait, OkButtonWithoutLinkOpensByState) {
  struct Case {
    uint8_t status;
    uint8_t authMode;
    bool opens;
    bool generatedPlate;
  };
  const Case cases[] = {
      {0x51, 0, true, false},  {0x52, 0, true, true},   {0xC1, 0, true, false}, {0xC2, 0, true, true},
      {0x71, 0, false, false}, {0x71, 1, true, false},  {0x72, 1, true, true},  {0x42, 1, true, false},
      {0x43, 1, true, true},   {0xE1, 1, true, false},  {0x53, 1, false, false}, {0xF0, 1, false, false},
      {0x20, 1, false, false}, {0xD7, 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.status} << " mode " << int{c.authMode});
    LaneHarness lane;
    lane.Dynamic().ParaBusiness_RoadWayType = c.status < 0x80 ? 1 : 2;
    lane.Dynamic().NetException_RadioOpenGateAndSave = 1;
    lane.Dynamic().AuthException_HandleMode = c.authMode;
    lane.Restart();
    Waiting(lane, c.status, c.generatedPlate ? "" : "粤B12345");
    handleNetExceptionRadioButton();
    EXPECT_EQ(lane.Openings(), c.opens ? 1 : 0);
    if (!c.opens) {
      EXPECT_EQ(lane.Status(), c.status);
      continue;
    }
    EXPECT_EQ(lane.Status(), c.status < 0x80 ? 0x66 : 0xD7);
    const PassRecordEntry &r = lane.Lane().tPassRecord;
    EXPECT_EQ(r.ucRemoteOperateFlag, 9);
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), c.generatedPlate ? "JXF080509" : "粤B12345");
  }
  LaneHarness lane;
  Waiting(lane, 0x51);
  handleNetExceptionRadioButton();
  EXPECT_EQ(lane.Openings(), 0) << "NetException_RadioOpenGateAndSave 0: nothing";
}

// The main-loop step's OK button: with a link the press asks the server
// (0x36), without one it is the network-exception opening.
TEST(ServerWait, OkButtonPressGoesToTheServerOrOpens) {
  LaneHarness lane;
  Lane_WireSubsystems();
  lane.Dynamic().ExistFlag_ButtonOK = 3;
  lane.Dynamic().NetException_RadioOpenGateAndSave = 1;
  const auto press = [&lane] {
    lane.Io(1, 1, 0, 1);
    lane.Ticks(3);
    jux::lane::PollOkButton();
    lane.Io(1, 1, 1, 1);
    lane.Ticks(3);
    jux::lane::PollOkButton();
  };
  Waiting(lane, 0x51);
  lane.FrontLink(48);
  press();
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x36}));
  EXPECT_EQ(lane.Openings(), 0);
  lane.FrontLink(32);
  press();
  EXPECT_EQ(lane.Openings(), 1);
  EXPECT_EQ(lane.Status(), 0x66);
  PassRecordEntry r = PassAndStore(lane);
  EXPECT_EQ(r.ucRemoteOperateFlag, 9);
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
}

// Repeated server exceptions open a waiting vehicle inside the auto-open
// window, without generating a plate for one that has none.
TEST(ServerWait, ServiceExceptionOpensOnlyWaitingVehiclesInsideTheRule) {
  struct Case {
    uint8_t status;
    bool inside;
    bool opens;
  };
  const Case cases[] = {{0x51, true, true},  {0x52, true, true},   {0xC2, true, true},  {0xF1, true, true},
                        {0x51, false, false}, {0x53, true, false}, {0x71, true, false}, {0xD7, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.status} << (c.inside ? " inside" : " outside"));
    LaneHarness lane;
    const bool entrance = c.status < 0x80 || c.status == 0xF1;
    lane.Dynamic().ParaBusiness_RoadWayType = entrance ? 1 : 2;
    lane.Dynamic().NetException_AutoOpenGateAndSave_Enter = 1;
    lane.Dynamic().NetException_AutoOpenGateAndSave_Exit = 1;
    lane.Dynamic().NetException_AutoPassTimeStart = c.inside ? 0 : 600;
    lane.Dynamic().NetException_AutoPassTimeEnd = c.inside ? 1439 : 700;
    if (c.status == 0xF1) lane.Dynamic().VirtualDeviceFlag = 1;
    lane.Restart();
    const bool noPlate = c.status == 0x52 || c.status == 0xC2;
    Waiting(lane, c.status, noPlate ? "" : "粤B12345");
    if (c.status == 0xF1) Business_FillPassRecord(5);  // prepared at the decision
    Business_ServiceException();
    EXPECT_EQ(lane.Openings(), c.opens ? 1 : 0);
    if (!c.opens) continue;
    const PassRecordEntry &r = c.status == 0xF1 ? lane.Lane().tVirtualPassRecord : lane.Lane().tPassRecord;
    EXPECT_EQ(r.ucRemoteOperateFlag, 10);
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), noPlate ? "" : "粤B12345") << "no generated plate";
    EXPECT_EQ(lane.Status(), c.status == 0xF1 ? 0xF4 : (entrance ? 0x66 : 0xD7));
  }
}

TEST(ServerWait, ExceptionalOpeningInVirtualModeFillsBothRecords) {
  LaneHarness lane;
  lane.Dynamic().VirtualDeviceFlag = 1;
  Waiting(lane, 0x52, "");
  char buffer[32];
  openDoorGate(8, 1, buffer);
  EXPECT_EQ(lane.Status(), 0xF4);
  EXPECT_EQ(PlateOf(lane.Lane().tPassRecord.ucVehiclePlateNumber), "JXF080509");
  EXPECT_EQ(lane.Lane().tPassRecord.ucRemoteOperateFlag, 8);
  EXPECT_EQ(lane.Lane().tVirtualPassRecord.ucRemoteOperateFlag, 8);
  EXPECT_EQ(lane.Lane().tVirtualPassRecord.ucReserved, 1) << "the virtual record still shows what it is";
  EXPECT_EQ(lane.Lane().ucDisplayEvent, 0xB0);
  EXPECT_STREQ(lane.Lane().cDisplayText1, "临时车");
}

// A temporary vehicle at an entrance in mode 3, from its plate: the server
// is asked; without a link "查询中" holds it until the network-exception rule
// opens (flag 8) or the OK button does (flag 9); with a link a back-out calls
// the request off with 0x34.
TEST(ServerWait, TemporaryVehicleAtAnEntranceInMode3) {
  enum class Ending { kTimeout, kOkButton, kBackOut };
  for (const Ending ending : {Ending::kTimeout, Ending::kOkButton, Ending::kBackOut}) {
    SCOPED_TRACE(static_cast<int>(ending));
    LaneHarness lane;
    tDeviceParameterDynamicInfoType &d = lane.Dynamic();
    d.ExistFlag_GroundSenseOne = 0;
    d.ExistFlag_GroundSenseTwo = 0;
    d.ParaBusiness_TempVehicleInMode = 3;
    d.NetException_AutoOpenGateAndSave_Enter = 1;
    d.NetException_AutoPassTimeEnd = 1439;
    d.NetException_RadioOpenGateAndSave = 1;
    pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
    pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
    ASSERT_EQ(WhiteList_Initialize(), 0);
    ASSERT_EQ(PreAuthorization_Initialize(), 0);
    if (ending == Ending::kBackOut) lane.CloudLink(48);
    lane.PushPlate("粤B54321");
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x51);
    if (ending == Ending::kBackOut) {
      EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x33}));
      lane.Direction(2);
      lane.Step();
      EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x33, 0x34}));
      EXPECT_EQ(lane.Status(), 0x20);
      EXPECT_EQ(lane.Openings(), 0);
      continue;
    }
    EXPECT_TRUE(lane.Shows(U8(u8"查询中")));
    EXPECT_TRUE(lane.Posts().empty());
    if (ending == Ending::kTimeout) {
      lane.Seconds(16);
    } else {
      handleNetExceptionRadioButton();
    }
    lane.Step();
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(lane.Status(), 0x20) << "stored and idle";
    const auto stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B54321");
    EXPECT_EQ(stored[0].ucRemoteOperateFlag, ending == Ending::kTimeout ? 8 : 9);
  }
}

// The park-full states report their vehicle too (wired by the program).
TEST(AuthException, ParkFullReportsAndCancels) {
  LaneHarness lane;
  Lane_WireSubsystems();
  lane.Dynamic().AuthException_HandleMode = 1;
  lane.CloudLink(48);
  Waiting(lane, 0x42);
  lane.Step();
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x3A}));
  lane.Direction(2);
  lane.Step();
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x3A, 0x34}));
  EXPECT_EQ(lane.Status(), 0x20);
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
}

// The refusal states report the authentication exception once a link is
// online and call it off when the vehicle backs out.
TEST(AuthException, ReportsOnceALinkIsOnlineAndCancelsOnBackOut) {
  {
    LaneHarness lane;
    lane.CloudLink(48);
    Waiting(lane, 0x71);
    lane.Direction(2);
    lane.Step();
    EXPECT_TRUE(lane.Posts().empty()) << "AuthException_HandleMode 0: nothing at all";
    EXPECT_EQ(lane.Status(), 0x71);
  }
  for (const uint8_t status : {0x70, 0x71, 0x72, 0xE0, 0xE1, 0xE2, 0xF0}) {
    SCOPED_TRACE(testing::Message() << std::hex << int{status});
    LaneHarness lane;
    const bool entrance = status < 0x80;
    lane.Dynamic().ParaBusiness_RoadWayType = entrance ? 1 : 2;
    lane.Dynamic().AuthException_HandleMode = 1;
    lane.Restart();
    Waiting(lane, status);
    lane.Step();
    EXPECT_EQ(lane.SubStatus(), 1) << "no link yet";
    lane.Step();
    lane.CloudLink(48);
    lane.Step();
    EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x3A}));
    EXPECT_EQ(lane.SubStatus(), 2);
    lane.Step();
    EXPECT_EQ(lane.Posts().size(), 1u) << "reported once";
    lane.Direction(2);
    lane.Step();
    EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x3A, 0x34}));
    EXPECT_EQ(lane.Status(), entrance ? 0x20 : 0x90);
    EXPECT_EQ(lane.SubStatus(), 0);
  }
}

TEST(AuthException, ABackOutWithoutLinkKeepsTheRefusal) {
  LaneHarness lane;
  lane.Dynamic().AuthException_HandleMode = 1;
  lane.CloudLink(48);
  Waiting(lane, 0x71);
  lane.Step();
  EXPECT_EQ(lane.SubStatus(), 2);
  lane.CloudLink(32);
  lane.Direction(2);
  lane.Step();
  EXPECT_EQ(lane.Status(), 0x71);
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x3A}));
}

}  // namespace
}  // namespace lane_BusinessWait_test
