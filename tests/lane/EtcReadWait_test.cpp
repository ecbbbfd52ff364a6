// exec-charset: GBK — plate literals are GBK bytes, as the camera and the on-board unit deliver them
//
// The ETC read wait on the lane harness with a fake unit driver: the plate
// comparison, what a read, a failure or a departing vehicle makes of the
// waiting vehicle, and the exit payment through the same driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "JuxBusiness.h"
#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxETC.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"
#include "etc_fake_driver.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcReadWait_test {

inline namespace local {

using etcfake::g_fake;
using lanetest::LaneHarness;
using lanetest::PlateOf;

// ---- the plate comparison ----------------------------------------------------------

// A 10-byte plate field as records hold it: the text, zero-padded, and
// bytes that are no part of it behind the field.
struct PlateField {
  unsigned char bytes[16];
  PlateField(const std::string &text, unsigned char behind) {
    memset(bytes, behind, sizeof bytes);
    memset(bytes, 0, 10);
    memcpy(bytes, text.data(), std::min<size_t>(10, text.size()));
  }
};

TEST(IsMatchEtcPlate, PairsOfCameraAndOnBoardUnitPlates) {
  struct Case {
    const char *name;
    const char *camera;
    const char *obu;
    uint8_t match;
  };
  const Case cases[] = {
      {"equal", "粤B12345", "粤B12345", 1},
      {"one character off", "粤B12345", "粤B12349", 1},
      {"two characters off", "粤B12345", "粤B12399", 0},
      {"province only", "粤B12345", "京B12345", 1},
      {"no province on the unit", "粤B12345", "B12345", 1},
      {"no province from the camera", "B12345", "粤B12345", 1},
      {"camera has one more at the front", "XB12345", "B12345", 1},
      {"unit has one more at the front", "B12345", "XB12345", 1},
      {"camera has one more behind the letter", "粤BX12345", "粤B12345", 1},
      {"unit has one more behind the letter", "粤B12345", "粤BX12345", 1},
      {"too different", "粤B12345", "京A98765", 0},
      {"nothing alike", "ABCDEF", "UVWXYZ", 0},
      {"full fields, one off", "粤B1234567", "粤B1234568", 1},
      // An unplated unit says nothing; an unplated camera takes the unit's.
      {"empty on-board-unit plate", "粤B12345", "", 0},
      {"empty camera plate", "", "B12345", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Different bytes behind the two fields: they must not be compared.
    const PlateField camera(c.camera, 'Z');
    const PlateField obu(c.obu, 'Y');
    EXPECT_EQ(Is_Match_ETC_Plate(camera.bytes, obu.bytes), c.match);
  }
}

// ---- the read wait ----------------------------------------------------------------

class EtcReadWait : public testing::Test {
 protected:
  LaneHarness lane_;
  etcfake::Installed fake_;

  void SetUp() override { Lane(1); }

  // A lane that decides at once (no loops), with an installed ETC unit.
  void Lane(uint8_t roadWay) {
    tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
    d.ParaBusiness_RoadWayType = roadWay;
    d.ExistFlag_GroundSenseOne = 0;
    d.ExistFlag_GroundSenseTwo = 0;
    for (AutoPassVehicleRule &slot : d.ParaBusiness_AutoPassVehicle) {
      memset(&slot, 0, sizeof slot);
      slot.ucFlag = 255;
    }
    pDeviceParameterRunningInfo->Parameter_TodayWeekNo = 6;
    pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
    pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
    ASSERT_EQ(WhiteList_Initialize(), 0);
    lane_.Restart();
    etcfake::Configure(d, ETC_DEVICE_TYPE_MINGCHUANG, "10.0.0.7", 5000);
    ETC_Init();
    ASSERT_EQ(ETC_State(), ETC_STATE_IDLE);
  }

  // A month on the white list as a long-term vehicle (type 1).
  void Listed(const char *plate) {
    const int today = static_cast<int>((lane_.Clock() - 946684800u) / 86400);
    PlateListItem item{};
    memcpy(item.ucVehiclePlateNumber, plate, strnlen(plate, 10));
    item.tWhiteList.usStartDay = static_cast<uint16_t>(today - 1);
    item.tWhiteList.usEndDay = static_cast<uint16_t>(today + 30);
    item.tWhiteList.ucLongType = 1;
    item.tWhiteList.ucVehicleType = 7;
    ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
  }

  // One main-loop step's share: the lane, then the ETC unit.
  void MainLoopStep() {
    lane_.Step();
    ETC_DealProcess();
  }

  // A vehicle arrives ("无牌车": without plate) and the unit starts reading.
  void Arrives(const std::string &plate) {
    lane_.PushPlate(plate);
    MainLoopStep();
  }

  const VehiclePlateEntry &Vehicle() { return lane_.Lane().tVehicle.tPlate; }
};

TEST_F(EtcReadWait, AVehicleWithoutPlateTakesTheOnBoardUnitsPlateAndIsDecidedByIt) {
  Listed("粤B12345");
  Arrives("无牌车");
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE);
  EXPECT_EQ(ETC_State(), ETC_STATE_READING);
  MainLoopStep();
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE) << "waits while the unit reads";

  g_fake.plate = "粤B12345";
  ETC_DealProcess();
  lane_.Step();
  EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(Vehicle().ucVehiclePlateAuxNumber[0], 0);
  EXPECT_EQ(Vehicle().ucEtcMatch, 1);
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  // Decided as the listed vehicle it now is: opened, its pass stored.
  EXPECT_TRUE(lane_.Opened());
  lane_.Step();
  const std::vector<PassRecordEntry> stored = lane_.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(stored[0].ucRecordType, 1);
}

TEST_F(EtcReadWait, APlatedVehicleIsMatchedWithTheOnBoardUnitsPlate) {
  struct Case {
    const char *name;
    const char *camera;
    const char *obu;
    const char *plate;  // after the wait
    const char *aux;
    bool matched;
    bool opened;  // the listed 粤B12345 opens; anything else waits for the server
  };
  const Case cases[] = {
      {"equal", "粤B12345", "粤B12345", "粤B12345", "粤B12345", true, true},
      {"misread by the camera: the unit's plate wins", "粤B12349", "粤B12345", "粤B12345", "粤B12349", true, true},
      {"too different: the camera's plate stays", "粤B12399", "粤B12345", "粤B12399", "粤B12345", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lane_.ClearOutputs();
    Lane(1);
    Listed("粤B12345");
    Arrives(c.camera);
    EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_PLATE);
    g_fake.plate = c.obu;
    ETC_DealProcess();
    lane_.Step();
    EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateNumber), c.plate);
    EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateAuxNumber), c.aux);
    EXPECT_EQ(Vehicle().ucEtcMatch == 1, c.matched);
    EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
    EXPECT_EQ(lane_.Opened(), c.opened);
    if (!c.opened) {
      EXPECT_EQ(lane_.Status(), 0x51) << "a temporary vehicle asks the server";
    }
    lane_.Lane().ulLastPlateTime = 0;  // the next case's plate is no repeat
  }
}

TEST_F(EtcReadWait, AFailedOrTimedOutReadGoesOnAsTheVehicleCame) {
  struct Case {
    uint8_t roadWay;
    const char *plate;
    uint8_t failure;
    uint8_t wait;
    uint8_t decided;  // the server wait of the decision it came for
  };
  const Case cases[] = {
      {1, "粤B12345", ETC_STATE_READ_FAILED, 0x32, 0x51},  {1, "粤B12345", ETC_STATE_READ_TIMEOUT, 0x32, 0x51},
      {1, "无牌车", ETC_STATE_READ_FAILED, 0x33, 0x52},    {1, "无牌车", ETC_STATE_READ_TIMEOUT, 0x33, 0x52},
      {2, "粤B12345", ETC_STATE_READ_TIMEOUT, 0xA2, 0xC1}, {2, "无牌车", ETC_STATE_READ_FAILED, 0xA3, 0xC2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.plate) + " " + std::to_string(c.failure) + " lane " + std::to_string(c.roadWay));
    Lane(c.roadWay);
    lane_.Lane().ulLastPlateTime = 0;
    etcfake::Reset();
    Arrives(c.plate);
    EXPECT_EQ(lane_.Status(), c.wait);
    g_fake.failure = c.failure;
    ETC_DealProcess();
    lane_.Step();
    EXPECT_EQ(lane_.Status(), c.decided) << std::hex << int{lane_.Status()};
    EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
    EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateNumber), c.wait % 2 == 0 ? "粤B12345" : "") << "the plate it came with";
  }
}

TEST_F(EtcReadWait, AnEmptyOnBoardUnitPlateConfirmsNothing) {
  // Without plate: still without plate, decided as such (not as a vehicle
  // with an empty plate).
  Arrives("无牌车");
  g_fake.plate = "";
  ETC_DealProcess();
  lane_.Step();
  EXPECT_EQ(lane_.Status(), 0x52);
  EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateNumber), "");
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);

  // With plate: the camera's plate stays and is decided.
  Lane(1);
  Listed("粤B12345");
  Arrives("粤B12345");
  g_fake.plate = "";
  ETC_DealProcess();
  lane_.Step();
  EXPECT_EQ(PlateOf(Vehicle().ucVehiclePlateNumber), "粤B12345");
  EXPECT_NE(Vehicle().ucEtcMatch, 1);
  EXPECT_TRUE(lane_.Opened());
}

TEST_F(EtcReadWait, AVehicleThatLeavesDuringTheReadReturnsTheLaneToIdle) {
  lane_.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane_.LoopOne(true);
  Arrives("粤B12345");
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_PLATE);
  ASSERT_EQ(ETC_State(), ETC_STATE_READING);
  MainLoopStep();
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_PLATE) << "still on the loop: waits";
  lane_.LoopOne(false);
  lane_.Step();
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_IDLE);
  EXPECT_FALSE(lane_.Opened());
  // The unit's read runs out on its own (its time-out) and the next vehicle
  // asks again.
  EXPECT_EQ(ETC_State(), ETC_STATE_READING);
}

TEST_F(EtcReadWait, AUnitRemovedDuringTheWaitLeavesTheLaneWithoutEtc) {
  Arrives("粤B12345");
  ASSERT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_IN_ETC_PLATE);
  lane_.Dynamic().ETC_DeviceType = 0;  // a parameter list removes the unit
  ETC_Init();
  lane_.Step();
  EXPECT_EQ(lane_.Status(), 0x51) << "decided as it came";
  EXPECT_EQ(ETC_State(), ETC_STATE_NONE) << "still no unit: no read is asked for that no driver makes";
  // The next vehicle goes straight to its decision.
  lane_.Restart();
  lane_.Lane().ulLastPlateTime = 0;
  Arrives("粤C54321");
  EXPECT_EQ(lane_.Status(), 0x51);
}

TEST_F(EtcReadWait, EveryReaderOfTheEtcStateReadsTheUnitsRecord) {
  // The payment notice's arming (server link) and the exit payment states
  // read and write the state through the lane's sources, which are the
  // ETC record's.
  Business_SetFlowSources(nullptr);
  ETC_SetState(ETC_STATE_DEDUCT_FAILED);
  EXPECT_EQ(Business_FlowSources().EtcState(), ETC_STATE_DEDUCT_FAILED);
  Business_FlowSources().SetEtcState(ETC_STATE_DEDUCT_REQUEST);
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_REQUEST);
}

TEST_F(EtcReadWait, AnExitVehicleReadThenPaidThroughTheSameUnit) {
  Lane(2);
  Arrives("粤B12345");
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_OUT_ETC_PLATE);
  g_fake.plate = "粤B12345";
  ETC_DealProcess();
  lane_.Step();
  EXPECT_EQ(lane_.Status(), 0xC1) << "a temporary vehicle waits for its fee";
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);

  // The server's payment notice hands the fee to the unit (as the server
  // link does on command 0x35 with the ETC bit).
  BusinessFlowInfoType &b = lane_.Lane();
  memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "粤B12345", 8);
  b.tPaymentNotice.ucReserved = 2;
  b.tPaymentNotice.Minutes = 95;
  b.tPaymentNotice.ParkingFee = 150;
  b.tPaymentNotice.RealFee = 125;
  b.tPaymentNotice.Discount = 25;
  b.tPaymentNotice.ucPayMethod = 0x20;
  b.ulNoticeCaptureTime = lane_.Clock() - 5;
  b.ucNoticeVirtualFlag = 0;
  b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
  b.ucSubStatus = 0;
  Business_FlowSources().SetEtcState(ETC_STATE_DEDUCT_REQUEST);
  lane_.CloudLink(48);

  MainLoopStep();
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
  EXPECT_EQ(PlateOf(g_fake.order.ucVehiclePlateNumber), "粤B12345");
  EXPECT_EQ(g_fake.order.ucPlateType, 2);
  EXPECT_EQ(g_fake.order.Minutes, 95u);
  EXPECT_EQ(g_fake.order.ParkingFee, 150);
  EXPECT_EQ(g_fake.order.RealFee, 125);
  EXPECT_EQ(g_fake.order.Discount, 25);
  EXPECT_EQ(g_fake.order.ulExitTime, lane_.Clock() - 5);
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_OUT_PAY) << "waits while the unit deducts";

  g_fake.deduction = ETC_STATE_DEDUCT_OK;
  ETC_DealProcess();
  EXPECT_TRUE(g_fake.posted);
  ASSERT_FALSE(lane_.Posts().empty());
  EXPECT_EQ(lane_.Posts().back(), 0x3D);
  EXPECT_EQ(b.pCommServer, &tDeviceCommCloudServer) << "kept as the lane's chosen link";
  lane_.Step();
  EXPECT_TRUE(lane_.Opened());
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
}

}  // namespace
}  // namespace lane_EtcReadWait_test
