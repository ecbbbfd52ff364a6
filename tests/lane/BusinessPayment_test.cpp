// exec-charset: GBK — plate literals below are the device's GBK bytes
//
// The exit payment states on the lane harness. The card reader and the ETC
// unit are driven through their state bytes, the server link's payment
// prompts are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "JuxBusiness.h"
#include "JuxBusinessWait.h"
#include "JuxSettings.h"
#include "JuxVoice.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessPayment_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

uint8_t g_card = 0;
int g_cardFlagCleared = 0;
std::vector<uint8_t> g_noticeMasks;
std::vector<std::pair<std::string, uint16_t>> g_deducted;

const BusinessPaymentHooks kHooks{
    [] { return g_card; },
    [](uint8_t state) { g_card = state; },
    [] { ++g_cardFlagCleared; },
    [](const BusinessPaymentNotice *notice, char * /*work*/, uint8_t * /*clips*/) {
      g_noticeMasks.push_back(notice->ucPayMethod);
    },
    [](const char *text, uint16_t fee) {
      g_deducted.emplace_back(text, fee);
      snprintf(pBusinessFlowInfo->cDisplayText3, sizeof pBusinessFlowInfo->cDisplayText3, "ETC %u", fee);
      snprintf(pBusinessFlowInfo->cVoiceText, sizeof pBusinessFlowInfo->cVoiceText, "ETC %u", fee);
    },
};

class ExitPay : public testing::Test {
 protected:
  void SetUp() override {
    g_card = 0;
    g_cardFlagCleared = 0;
    g_noticeMasks.clear();
    g_deducted.clear();
    Business_SetPaymentHooks(&kHooks);
    lane_.Dynamic().ParaBusiness_RoadWayType = 2;
    lane_.Restart();
    lane_.ClearOutputs();
    lane_.CloudLink(0);
    lane_.SetEtcState(0);
  }
  void TearDown() override { Business_SetPaymentHooks(nullptr); }

  // The vehicle of a payment notice, waiting in `status`.
  void Paying(uint8_t status, const std::string &plate = "粤B12345") {
    BusinessFlowInfoType &b = lane_.Lane();
    VehiclePlateEntry &v = b.tVehicle.tPlate;
    memset(&v, 0, sizeof v);
    memcpy(v.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
    memcpy(v.ucVehiclePlateAuxNumber, "AUX1", 4);
    v.ucVehicleType = 3;
    v.ucPlateType = 5;
    v.ucVehicleBrand = 9;
    v.ulDateTime = lane_.Clock() - 30;
    memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "粤C99999", 8);
    b.tPaymentNotice.ucReserved = 2;
    b.tPaymentNotice.RealFee = 125;
    b.tPaymentNotice.ucPayMethod = 0x21;
    b.ulNoticeCaptureTime = lane_.Clock() - 60;
    b.ucStatus = status;
    b.ucSubStatus = 0;
  }


  LaneHarness lane_;
};

TEST_F(ExitPay, CardDeductionOpensWithTheCardWords) {
  struct Case {
    uint8_t status;
    uint8_t open;
  };
  for (const Case &c : {Case{0xC8, 0xD7}, Case{0xC9, 0xD7}, Case{0xCA, 0xD8}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.status});
    SetUp();
    Paying(c.status);
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 0) << "nothing before the deduction";
    g_card = kCardStateDeducted;
    lane_.Step();
    EXPECT_EQ(g_card, kCardStateReady) << "the reader's done state is consumed";
    EXPECT_EQ(lane_.Openings(), 1);
    EXPECT_EQ(lane_.Status(), c.open);
    const PassRecordEntry &r = lane_.Lane().tPassRecord;
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤B12345");
    EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), "") << "no auxiliary plate";
    EXPECT_EQ(r.ucRecordType, 2);
    EXPECT_EQ(r.ucRemoteOperateFlag, 0);
    EXPECT_EQ(r.ucVehicleColor, 5);
    const std::string seeOff =
        DisplayAndVoiceStringBuffer[lane_.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex].text;
    EXPECT_EQ(lane_.Lane().cDisplayText3, seeOff);
    EXPECT_EQ(lane_.Lane().cVoiceText, "刷卡成功，" + seeOff);
    EXPECT_EQ(lane_.Lane().ucDisplayEvent, 0xB0);
    const auto spoken = lane_.Spoken();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].rfind(U8(u8"刷卡成功，"), 0), 0u) << spoken[0];
  }
}

TEST_F(ExitPay, EtcDeductionOpensWithTheDeductedFeeWordsButNotForAVehicleWithoutPlate) {
  Paying(0xC9);
  lane_.SetEtcState(kEtcStateDeducted);
  lane_.Step();
  EXPECT_EQ(lane_.EtcState(), kEtcStateIdle);
  ASSERT_EQ(g_deducted.size(), 1u);
  EXPECT_EQ(g_deducted[0].first, "已通过ETC扣款，");
  EXPECT_EQ(g_deducted[0].second, 125) << "the notice's fee";
  EXPECT_EQ(lane_.Openings(), 1);
  EXPECT_EQ(lane_.Status(), 0xD7);
  EXPECT_STREQ(lane_.Lane().cDisplayText3, "ETC 125");

  SetUp();
  Paying(0xCA, "");
  lane_.SetEtcState(kEtcStateDeducted);
  lane_.Step();
  EXPECT_EQ(lane_.Openings(), 0) << "only the card reader pays for a vehicle without plate";
  EXPECT_EQ(lane_.EtcState(), kEtcStateDeducted);
  EXPECT_EQ(lane_.Status(), 0xCA);
}

TEST_F(ExitPay, FailedDeductionsAreAskedForAgain) {
  for (const uint8_t failed : {kCardStateReadFailed, kCardStateRefused}) {
    SetUp();
    Paying(0xC9);
    g_card = failed;
    lane_.Step();
    EXPECT_EQ(g_card, kCardStateDeduct) << "read the card again";
    EXPECT_EQ(g_cardFlagCleared, 1);
    EXPECT_EQ(lane_.Status(), 0xC9);
  }
  for (const uint8_t failed : {kEtcStateDeductFailed, kEtcStateDeductTimeout}) {
    SetUp();
    Paying(0xC9);
    lane_.SetEtcState(failed);
    lane_.Step();
    EXPECT_EQ(lane_.EtcState(), kEtcStateIdle);
    EXPECT_EQ(g_noticeMasks, (std::vector<uint8_t>{0xA1})) << "the request again, with the failed wording";
    EXPECT_EQ(lane_.Lane().tPaymentNotice.ucPayMethod, 0xA1);
    EXPECT_EQ(lane_.Openings(), 0);
    EXPECT_EQ(lane_.Status(), 0xC9);
  }
  SetUp();
  Paying(0xCA, "");
  lane_.SetEtcState(kEtcStateDeductTimeout);
  g_card = kCardStateRefused;
  lane_.Step();
  EXPECT_EQ(g_card, kCardStateDeduct);
  EXPECT_TRUE(g_noticeMasks.empty()) << "no ETC in 0xCA";
}

TEST_F(ExitPay, BackOutCancelsTheServerWait) {
  for (const uint8_t status : {0xC8, 0xC9, 0xCA, 0xF2}) {
    SetUp();
    lane_.CloudLink(48);
    Paying(status);
    lane_.Lane().ucSubStatus = 1;
    lane_.Direction(2);
    lane_.Step();
    EXPECT_EQ(lane_.Posts(), (std::vector<uint8_t>{0x34})) << std::hex << int{status};
    EXPECT_EQ(lane_.Status(), 0x90);
    EXPECT_EQ(lane_.SubStatus(), 0);
  }
}

TEST_F(ExitPay, OccupiedPassageHoldsThePaidVehicle) {
  lane_.Dynamic().ExistFlag_VehicleMeeting = 3;
  lane_.Io(1, 1, 0, 1);  // the far end of the passage occupied
  lane_.Ticks(5);
  Paying(0xC9);
  g_card = kCardStateDeducted;
  lane_.Step();
  EXPECT_EQ(lane_.Status(), 0xE8);
  EXPECT_EQ(lane_.Openings(), 0);
  const auto spoken = lane_.Spoken();
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0], U8(u8"会车，请等待，"));
  EXPECT_EQ(lane_.Lane().cVoiceText, "刷卡成功，" + std::string(DisplayAndVoiceStringBuffer[6].text))
      << "the prepared message waits for the opening";
}

TEST_F(ExitPay, VirtualModeAsksForTheFullAuthorisationAfterPaying) {
  lane_.Dynamic().VirtualDeviceFlag = 1;
  Paying(0xC9);
  g_card = kCardStateDeducted;
  EXPECT_EQ(lane_.Pass(), 1) << "the full authorisation is asked at once";
  EXPECT_EQ(lane_.Status(), 0xF1);
  EXPECT_EQ(lane_.Openings(), 0);
}

TEST_F(ExitPay, VirtualPaymentFillsTheVirtualRecordFromTheNotice) {
  lane_.Dynamic().VirtualDeviceFlag = 1;
  Paying(0xF2);
  lane_.SetEtcState(kEtcStateDeducted);
  lane_.Step();
  EXPECT_EQ(lane_.Status(), 0xF4);
  EXPECT_EQ(lane_.Openings(), 1);
  const PassRecordEntry &r = lane_.Lane().tVirtualPassRecord;
  EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤C99999");
  EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), "");
  EXPECT_EQ(r.ucRecordType, 2);
  EXPECT_EQ(r.ucVehicleType, 2) << "the notice's byte after the plate";
  EXPECT_EQ(r.ucVehicleColor, 5);
  EXPECT_EQ(r.ucVehicleBrand, 9);
  EXPECT_EQ(uint32_t{r.ulDateTime}, lane_.Clock() - 60) << "the notice capture time";
  EXPECT_EQ(r.ucReserved, 1);
  EXPECT_STREQ(lane_.Lane().cDisplayText2, "粤C99999");
  EXPECT_EQ(g_deducted.size(), 1u);
}

// A vehicle that paid at the lane, whose opening never reached the camera
// within the bound: the dropped opening is handed on as a settled charge
// (the vehicle must leave as paid, never be charged again), named by the
// device that took the money. Nothing opens for it a minute late.
TEST_F(ExitPay, ADroppedOpeningOfAVehicleThatPaidIsHandedOnAsSettled) {
  struct Case {
    const char *payer;
    bool card;
  };
  for (const Case &c : {Case{"card reader", true}, Case{"ETC unit", false}}) {
    SCOPED_TRACE(c.payer);
    SetUp();
    Paying(0xC9);
    lane_.OpenGateFails(true);
    if (c.card) {
      g_card = kCardStateDeducted;
    } else {
      lane_.SetEtcState(kEtcStateDeducted);
    }
    lane_.Step();
    EXPECT_EQ(lane_.Status(), 0xD7);
    const std::string settled = std::string("  Business_SettleDroppedPaidOpening: 粤B12345 paid at the lane (") +
                                c.payer + ")";
    for (uint32_t second = 0; second <= jux::settings::kHeldOpeningMaxSeconds; ++second) {
      EXPECT_EQ(lane_.Log().find(settled), std::string::npos) << "held, not dropped yet";
      lane_.Seconds(1);
      lane_.Step();
    }
    EXPECT_EQ(lane_.Status(), 0x90);
    EXPECT_NE(lane_.Log().find(settled), std::string::npos) << lane_.Log();
    lane_.OpenGateFails(false);
    lane_.Seconds(1);
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 0);
    EXPECT_TRUE(lane_.StoredPasses().empty());
  }
}

}  // namespace

inline namespace local {

// Without hooks of its own the lane uses the server link's payment prompts:
// a deducted ETC fee is shown and spoken with its amount, a failed one shows
// the payment request again.
TEST_F(ExitPay, TheProgramsOwnPromptsSpeakTheDeductedFee) {
  Business_SetPaymentHooks(nullptr);
  Paying(0xC9);
  lane_.SetEtcState(kEtcStateDeducted);
  lane_.Step();
  EXPECT_EQ(lane_.Openings(), 1);
  const std::string voice = lane_.Lane().cVoiceText;
  EXPECT_EQ(voice.rfind("已通过ETC扣款，", 0), 0u) << voice;
  EXPECT_NE(voice.find("12.5"), std::string::npos) << voice;

  SetUp();
  Business_SetPaymentHooks(nullptr);
  Paying(0xC9);
  lane_.SetEtcState(kEtcStateDeductFailed);
  lane_.Step();
  EXPECT_EQ(lane_.Openings(), 0);
  std::string shown;
  for (const auto &o : lane_.Outputs()) {
    if (o.kind == lanetest::LaneOutput::kBoard)
      for (const auto &t : o.board.texts) shown += t + "|";
  }
  EXPECT_NE(shown.find(U8(u8"12.5元")), std::string::npos) << shown;
}

}  // namespace
}  // namespace lane_BusinessPayment_test
