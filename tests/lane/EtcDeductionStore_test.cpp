// No ETC deduction is lost to a full deduction table: a requested deduction
// fails before any unit is asked while the table cannot take a row, and a
// deduction the unit made while the table filled up is kept and stored
// (then uploaded and confirmed to the unit) once there is room.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "JuxBusinessFlow.h"
#include "JuxDeviceLane.h"
#include "JuxDevices.h"
#include "JuxETC.h"
#include "JuxETCMingChuang.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxTimer.h"
#include "RsuSim.h"
#include "etc_fake_driver.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcDeductionStore_test {

inline namespace local {

using etcfake::g_fake;
using lanetest::LaneHarness;

constexpr uint16_t kPort = 7312;

void SetText(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  memcpy(field, text, strnlen(text, size));
}

// The deduction table takes no further row, or has room again.
void FillDeductionTable() {
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  PayByCardRecordEntry filler{};
  filler.UploadJUXFlag = 1;
  filler.UploadCardFlag = 1;
  for (int i = 0; i < 400; ++i) {
    filler.ulDateTime = 1000u + static_cast<uint32_t>(i);
    if (PayByCardRecord_AddRecord(&filler) != 0) return;
  }
  FAIL() << "the table never filled up";
}
void RoomAgain() {
  ASSERT_EQ(sqlite3_exec(PayByCardRecord_DatabaseConnect.get(), "PRAGMA max_page_count = 100000;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
}

// ---- the check before any unit deducts --------------------------------------------

class EtcDeductionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    etcfake::Configure(lane_.Dynamic(), ETC_DEVICE_TYPE_MINGCHUANG, "10.0.0.7", 5000);
    ETC_Init();
    ASSERT_EQ(ETC_State(), ETC_STATE_IDLE);
  }
  LaneHarness lane_;
  etcfake::Installed fake_;
};

TEST_F(EtcDeductionCheck, ARequestedDeductionFailsBeforeTheUnitIsAskedWhileTheTableIsFull) {
  ASSERT_NO_FATAL_FAILURE(FillDeductionTable());
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ETC_DealProcess();
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_FAILED) << "the lane shows the failed deduction";
  EXPECT_EQ(g_fake.order.RealFee, 0) << "the unit was never asked";

  // With room the unit is asked as before.
  ASSERT_NO_FATAL_FAILURE(RoomAgain());
  lane_.Lane().tPaymentNotice.RealFee = 125;
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ETC_DealProcess();
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
  EXPECT_EQ(g_fake.order.RealFee, 125);
}

// ---- the road-side unit's deduction meets a full table -------------------------------

class MingChuangFullTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    Timer_SetEtcDecTimeout(ETC_DecTimeout);
    unit_.script([](rsusim::Script &s) {
      s.heartbeatMs = 0;
      s.answerDeducts = false;  // the test answers the deduction itself
      s.ackRecordResult = 0;
    });
    auto &d = lane_.Dynamic();
    SetText(d.ETC_ParkId, sizeof d.ETC_ParkId, "4401000001");
    SetText(d.ETC_LaneId, sizeof d.ETC_LaneId, "07");
    SetText(d.ETC_MerchantId, sizeof d.ETC_MerchantId, "123456789");
    d.ETC_DeviceType = ETC_DEVICE_TYPE_MINGCHUANG;
    SetText(d.ETC_IP, sizeof d.ETC_IP, "127.0.78.9");
    d.ETC_Port = kPort;
    Device_ClearServerRequests();
  }
  void TearDown() override {
    lane_.Dynamic().ETC_DeviceType = 0;
    ETC_Init();
    Timer_SetEtcDecTimeout(nullptr);
  }
  bool Pump(const std::function<bool()> &done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ETC_DealProcess();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  static size_t Unsent() {
    uint8_t rows[4 * PayByCardRecord_ReadSize];
    const uint8_t n = PayByCardRecord_FindRecordEx(rows, 4, 1);
    return n == 255 ? 0 : n;
  }

  LaneHarness lane_;
  rsusim::RsuSim unit_{"127.0.78.9", kPort};
};

TEST_F(MingChuangFullTable, ADeductionMadeWhileTheTableFilledIsKeptAndStoredOnceThereIsRoom) {
  lane_.CloudLink(48);
  ASSERT_TRUE(unit_.start());
  ETC_Init();
  ASSERT_TRUE(Pump([] {
    const MingChuangLinkView v = MingChuang_Link();
    return v.Status == MC_LINK_TALKING && v.preventResend == 0;
  })) << "link not up";
  BusinessFlowInfoType &b = lane_.Lane();
  memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
  memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "B12345", 6);
  b.tPaymentNotice.RealFee = 125;
  b.ulNoticeCaptureTime = lane_.Clock() - 5;
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));

  // The card fills up before the unit's answer comes.
  ASSERT_NO_FATAL_FAILURE(FillDeductionTable());
  const uint8_t obu[4] = {1, 2, 3, 4};
  uint8_t tx[83];
  memset(tx, 0x42, sizeof tx);
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
  EXPECT_EQ(Unsent(), 0u);
  EXPECT_EQ(PayByCardRecord_KeptCount(), 1u) << "kept, not dropped";

  // Room again: the device step stores it (at most once a second) and
  // leaves its upload for the lane.
  ASSERT_NO_FATAL_FAILURE(RoomAgain());
  ETC_SetState(ETC_STATE_IDLE);
  for (int i = 0; i < 3 && Unsent() == 0; ++i) {
    lane_.Ticks(10);
    StepDevices(DeviceVehicle{});
  }
  ASSERT_EQ(Unsent(), 1u);
  EXPECT_EQ(PayByCardRecord_KeptCount(), 0u);
  uint8_t code = 0;
  ASSERT_TRUE(Device_TakeServerRequest(code));
  EXPECT_EQ(code, 0x3D);
  uint8_t row[PayByCardRecord_ReadSize];
  ASSERT_EQ(PayByCardRecord_FindRecordEx(row, 1, 1), 1);
  PayByCardRecordEntry e{};
  memcpy(&e, row, sizeof row);
  EXPECT_EQ(lanetest::PlateOf(e.ucVehiclePlateNumber), "B12345");
  EXPECT_EQ(uint16_t{e.RealFee}, 125);
  EXPECT_EQ(e.DeductType, 2);
  EXPECT_EQ(e.DeductInfo[26], 0x42);
}

}  // namespace
}  // namespace lane_EtcDeductionStore_test
