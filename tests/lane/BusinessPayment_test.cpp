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
#include "JuxPaymentState.h"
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
    std::remove(PayByCard_ParameterFileName);
    Payment_ForgetOpenings();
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
    // Kept with the order it paid: the server's next notice for the plate
    // lets the vehicle out on it, no device asked again.
    SettledCharge kept{};
    ASSERT_TRUE(Payment_FindSettledCharge(lane_.Lane().tPaymentNotice.ucVehiclePlateNumber, lane_.Clock(), &kept));
    EXPECT_EQ(kept.ucDevice, c.card ? kSettledByCard : kSettledByRoadSideUnit);
    EXPECT_EQ(kept.tOrder.RealFee, uint16_t{lane_.Lane().tPaymentNotice.RealFee});
    g_card = 0;
    lane_.SetEtcState(kEtcStateIdle);
    // The vehicle read again, the notice (its plate) sent for it again.
    Paying(0xC1, "粤C99999");
    BusinessFlowInfoType &b = lane_.Lane();
    b.ulNoticeCaptureTime = b.tVehicle.tPlate.ulDateTime;
    b.ucSubStatus = 2;
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 1) << "let out as paid";
    EXPECT_EQ(g_card, 0) << "no device asked";
  }
}

// A vehicle that paid at the lane backs off the loops, or another vehicle is
// read, while its barrier command has not reached the camera: the opening is
// let go unmade, and the charge is kept as when the opening is dropped for its
// age, so the plate's next notice lets it out with no device asked again.
TEST_F(ExitPay, AVehicleThatPaidAndBackedOffBeforeItsOpeningWentOutKeepsItsCharge) {
  for (const bool card : {true, false})
  for (const bool anotherRead : {false, true}) {
    SCOPED_TRACE(card ? "card reader" : "ETC unit");
    SCOPED_TRACE(anotherRead ? "another vehicle read" : "backed off");
    SetUp();
    std::remove(PayByCard_ParameterFileName);
    Payment_ForgetOpenings();
    lane_.Dynamic().ExistFlag_GroundSenseTwo = 1;
    Paying(0xC9);
    lane_.OpenGateFails(true);
    if (card) {
      g_card = kCardStateDeducted;
    } else {
      lane_.SetEtcState(kEtcStateDeducted);
    }
    lane_.Step();
    ASSERT_EQ(lane_.Status(), 0xD7);
    EXPECT_EQ(lane_.Openings(), 0);
    if (anotherRead) {
      lane_.PushPlate("粤E55555");
      lane_.Step();
      EXPECT_NE(lane_.Status(), 0xD7);
    } else {
      lane_.Direction(2);
      lane_.Step();
      EXPECT_EQ(lane_.Status(), 0x90);
    }
    lane_.OpenGateFails(false);
    lane_.Seconds(1);
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 0) << "nothing opens for a vehicle that left";
    SettledCharge kept{};
    ASSERT_TRUE(Payment_FindSettledCharge(lane_.Lane().tPaymentNotice.ucVehiclePlateNumber, lane_.Clock(), &kept))
        << lane_.Log();
    EXPECT_EQ(kept.ucDevice, card ? kSettledByCard : kSettledByRoadSideUnit);
    EXPECT_EQ(kept.tOrder.RealFee, uint16_t{lane_.Lane().tPaymentNotice.RealFee});
    g_card = 0;
    lane_.SetEtcState(kEtcStateIdle);
    // It comes back: read again, the notice (its plate) sent for it again.
    lane_.Dynamic().ExistFlag_GroundSenseTwo = 0;
    Paying(0xC1, "粤C99999");
    BusinessFlowInfoType &b = lane_.Lane();
    b.ulNoticeCaptureTime = b.tVehicle.tPlate.ulDateTime;
    b.ucSubStatus = 2;
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 1) << "let out as paid";
    EXPECT_EQ(g_card, 0) << "no device asked";
  }
}

// Money a device took earlier for the plate (a restart, a late answer),
// kept as a settled charge: the server's notice for the vehicle waiting at
// the exit is paid by it once, with the paying device's words, and no
// device is asked again; fees that differ are logged with both.
TEST_F(ExitPay, ASettledChargePaysTheNoticeOfItsPlateOnce) {
  struct Case {
    const char *name;
    uint8_t device;     // who took the money (0: nothing kept)
    uint16_t charged;   // 0.1 yuan
    uint32_t ago;       // seconds since the charge was asked for
    bool letOutSince;   // an opening for the plate came after the charge
    bool noticeForIt;   // the notice is the waiting vehicle's
    bool opens;
    const char *words;  // what the opening says
  } cases[] = {
      {"nothing settled: the lane waits for the server", 0, 0, 0, false, true, false, nullptr},
      {"settled by the road-side unit", 2, 125, 30, false, true, true, "ETC 125"},
      {"settled by the card", 1, 125, 30, false, true, true, "刷卡成功，"},
      {"settled with another fee: the fee taken is said, both logged", 3, 100, 30, false, true, true, "ETC 100"},
      {"settled past its stay", 2, 125, 601, false, true, false, nullptr},
      {"the vehicle was let out after that charge", 2, 125, 30, true, true, false, nullptr},
      {"a notice of an earlier capture", 2, 125, 30, false, false, false, nullptr},
  };
  const std::string plate = "粤B12345";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::remove(PayByCard_ParameterFileName);
    Payment_ForgetOpenings();
    if (c.device != 0) {
      SettledCharge charge{};
      charge.ucDevice = c.device;
      charge.ulChargedAt = lane_.Clock() - c.ago;
      memcpy(charge.tOrder.ucVehiclePlateNumber, plate.data(), plate.size());
      charge.tOrder.RealFee = c.charged;
      if (c.letOutSince) Payment_VehicleLetOut(charge.tOrder.ucVehiclePlateNumber, lane_.Clock() - c.ago + 5);
      Payment_KeepSettledCharge(charge);
    }
    Paying(0xC1, plate);
    BusinessFlowInfoType &b = lane_.Lane();
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, plate.data(), plate.size());
    b.ulNoticeCaptureTime = c.noticeForIt ? b.tVehicle.tPlate.ulDateTime : b.tVehicle.tPlate.ulDateTime - 40;
    b.ucSubStatus = 2;
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), c.opens ? 1 : 0);
    EXPECT_EQ(g_card, 0) << "no device asked";
    if (!c.opens) {
      EXPECT_EQ(lane_.Status(), 0xC1);
      continue;
    }
    EXPECT_EQ(lane_.Status(), 0xD7);
    EXPECT_EQ(std::string(b.cVoiceText).rfind(c.words, 0), 0u) << b.cVoiceText;
    EXPECT_EQ(PlateOf(b.tPassRecord.ucVehiclePlateNumber), plate);
    EXPECT_EQ(c.charged != 125, lane_.Log().find("待对账") != std::string::npos) << "fees that differ are logged";
    // Paid once: the same notice again finds nothing to pay with.
    b.ucStatus = 0xC1;
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 1);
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
