// exec-charset: GBK — the prompt texts below are GBK on the device
//
// The exit payment states: after a payment notice the ETC unit or the
// transport-card reader deducts the fee while the vehicle waits at the
// barrier. The states have no time-out of their own: the vehicle pays,
// backs out (request 0x34 cancels the server's wait) or passes (a forced
// passage, stored by the event stage).
#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessWait.h"
#include "JuxParameter.h"
#include "JuxPayByCard.h"
#include "JuxPaymentPrompt.h"
#include "JuxPaymentState.h"
#include "JuxVoice.h"

namespace {

// The transport-card reader's state byte; the payment prompts are the server
// link's own (a failed ETC deduction shows the notice again, a deducted one
// its fee).
constexpr BusinessPaymentHooks kDefaultHooks{PayByCard_State, PayByCard_SetState, PayByCard_ClearFlag,
                                             Communication_Notice_Pay, Communication_WuGanZhiFuKouKuanForNow};
BusinessPaymentHooks g_hooks = kDefaultHooks;

enum class Payer { kNone, kCard, kEtc };

// Who paid, and how much (0.1 yuan) the words of the opening name.
struct Paid {
  Payer payer = Payer::kNone;
  uint16_t fee = 0;
};

// Whether the lane's payment notice is the one the server sent for the
// vehicle now at the barrier (its plate, its capture), with a fee to pay.
bool NoticeForThisVehicle() {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const unsigned char *plate = b.tPaymentNotice.ucVehiclePlateNumber;
  return b.tPaymentNotice.RealFee != 0 && plate[0] != 0 &&
         memcmp(plate, b.tVehicle.tPlate.ucVehiclePlateNumber, sizeof b.tVehicle.tPlate.ucVehiclePlateNumber) == 0 &&
         b.ulNoticeCaptureTime == b.tVehicle.tPlate.ulDateTime;
}

// A device is taking (or has taken) money for the waiting vehicle: its
// outcome comes first.
bool DeviceBusy(bool etcMayPay) {
  const uint8_t card = g_hooks.CardState();
  if (card == kCardStateDeduct || card == kCardStateDeducted || card == kCardStateWrite || card == kCardStateSettle)
    return true;
  if (!etcMayPay) return false;
  const uint8_t etc = Business_FlowSources().EtcState();
  return etc == kEtcStateDeductRequested || etc == kEtcStateDeducting || etc == kEtcStateDeducted;
}

// A charge a device settled earlier for this plate, within its stay, pays
// the notice: taken, so that it pays once. Fees that differ are logged with
// both for the reconciliation.
bool TakeSettledCharge(Paid *paid) {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (!NoticeForThisVehicle()) return false;
  SettledCharge charge{};
  if (!Payment_TakeSettledCharge(b.tPaymentNotice.ucVehiclePlateNumber, ulSystemTimerCount.load(), &charge)) {
    return false;
  }
  const uint16_t fee = b.tPaymentNotice.RealFee;
  if (charge.tOrder.RealFee != fee) {
    Debug_PrintInformation(2, "  Business_HandleExitPay: %.10s 已扣款%u（0.1元），本次通知%u（0.1元），待对账\n",
                           reinterpret_cast<const char *>(b.tPaymentNotice.ucVehiclePlateNumber),
                           charge.tOrder.RealFee, fee);
  }
  Debug_PrintInformation(3, "  Business_HandleExitPay: %.10s 已由设备%u扣款，放行\n",
                         reinterpret_cast<const char *>(b.tPaymentNotice.ucVehiclePlateNumber), charge.ucDevice);
  paid->payer = charge.ucDevice == kSettledByCard ? Payer::kCard : Payer::kEtc;
  paid->fee = charge.tOrder.RealFee;
  return true;
}

// A finished deduction: which device paid, with its state set back so that
// it does not count twice; else a charge settled earlier for this vehicle.
Paid TakeFinishedDeduction(bool etcMayPay) {
  Paid paid;
  paid.fee = pBusinessFlowInfo->tPaymentNotice.RealFee;
  if (g_hooks.CardState() == kCardStateDeducted) {
    g_hooks.SetCardState(kCardStateReady);
    paid.payer = Payer::kCard;
    return paid;
  }
  if (etcMayPay && Business_FlowSources().EtcState() == kEtcStateDeducted) {
    Business_FlowSources().SetEtcState(kEtcStateIdle);
    paid.payer = Payer::kEtc;
    return paid;
  }
  if (!DeviceBusy(etcMayPay) && TakeSettledCharge(&paid)) return paid;
  return Paid{};
}

// The vehicle's fee is taken: should its opening be dropped unmade, it
// must still leave as paid.
void NotePaidAtLane(Payer payer) { pBusinessFlowInfo->ucPaidAtLaneDevice = payer == Payer::kCard ? 1 : 2; }

// Shows and speaks the payment request again with the failed-deduction
// wording.
void ShowDeductionFailed() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.tPaymentNotice.ucPayMethod = static_cast<uint8_t>(b.tPaymentNotice.ucPayMethod | 0x80);
  char work[1024];
  uint8_t clips[kVoiceClipListSize];
  memset(work, 0, sizeof work);
  g_hooks.NoticePay(&b.tPaymentNotice, work, clips);
}

// A failed deduction: the card reader reads the card again at once; a
// failed ETC deduction leaves the unit idle and shows the payment request
// again with the failed-deduction wording. A card write the reader could
// not settle is a failed payment the vehicle is told of; the card is read
// again all the same (the reader writes it only once the last write is
// settled).
void RetryFailedDeduction(bool etcMayPay) {
  const uint8_t card = g_hooks.CardState();
  if (card == kCardStateUnsettled) ShowDeductionFailed();
  if (card == kCardStateReadFailed || card == kCardStateRefused || card == kCardStateUnsettled) {
    g_hooks.ClearCardFlag();
    g_hooks.SetCardState(kCardStateDeduct);
  }
  if (!etcMayPay) return;
  const uint8_t etc = Business_FlowSources().EtcState();
  if (etc == kEtcStateDeductFailed || etc == kEtcStateDeductTimeout) {
    Business_FlowSources().SetEtcState(kEtcStateIdle);
    ShowDeductionFailed();
  }
}

// The paid vehicle's record: the current vehicle as temporary (type 2),
// without auxiliary plate, decided by the lane.
void FillPaidPassRecord() {
  Business_FillPassRecord(BUSINESS_RECORD_TYPE_TEMP);
  memset(pBusinessFlowInfo->tPassRecord.ucVehiclePlateAuxNumber, 0, 10);
}

// The opening message of a paid vehicle: event 0xB0, template 49,
// "临时车", the plate of the record, then the payer's words.
void PreparePaidMessage(const unsigned char *plate, const Paid &paid) {
  const Payer payer = paid.payer;
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.ucDisplayEvent = 0xB0;
  b.ucDisplayTemplate = 49;
  snprintf(b.cDisplayText1, sizeof b.cDisplayText1, "%s", "临时车");
  const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
  memcpy(b.cDisplayText2, plate, n);
  b.cDisplayText2[n] = '\0';
  b.cDisplayText4[0] = '\0';
  if (payer == Payer::kCard) {
    const DisplayAndVoicePhrase &phrase =
        DisplayAndVoiceStringBuffer[pDeviceParameterDynamicInfo->ParaLedDisplay_TempVehicleSeeOffIndex];
    const int len = static_cast<int>(strnlen(phrase.text, sizeof phrase.text));
    snprintf(b.cDisplayText3, sizeof b.cDisplayText3, "%.*s", len, phrase.text);
    snprintf(b.cVoiceText, sizeof b.cVoiceText, "刷卡成功，%.*s", len, phrase.text);
    Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
  } else {
    // The server link's deducted-fee prompt writes text 3, the voice text
    // and the clips.
    g_hooks.DeductedNow("已通过ETC扣款，", paid.fee);
  }
}

// The vehicle backed out: the server's wait is called off.
void BackedOut(uint8_t idle) {
  Business_PostRequest(0x34);
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = idle;
}

}  // namespace

void Business_SetPaymentHooks(const BusinessPaymentHooks *hooks) {
  if (hooks == nullptr) {
    g_hooks = kDefaultHooks;
    return;
  }
  const auto pick = [](auto given, auto fallback) { return given != nullptr ? given : fallback; };
  g_hooks.CardState = pick(hooks->CardState, kDefaultHooks.CardState);
  g_hooks.SetCardState = pick(hooks->SetCardState, kDefaultHooks.SetCardState);
  g_hooks.ClearCardFlag = pick(hooks->ClearCardFlag, kDefaultHooks.ClearCardFlag);
  g_hooks.NoticePay = pick(hooks->NoticePay, kDefaultHooks.NoticePay);
  g_hooks.DeductedNow = pick(hooks->DeductedNow, kDefaultHooks.DeductedNow);
}

// 0xC8 0xC9 (with plate: card or ETC) and 0xCA (without plate: the card
// only). Leaves to: 0xD7 / 0xD8 (or the passage holds 0xE8 / 0xE9), 0xF1 in
// virtual mode, 0x90 after a back-out.
uint8_t Business_HandleExitPay() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const bool withPlate = b.ucStatus != BUSINESS_FLOW_STATUS_OUT_PAY_NONE_PLATE;
  const Paid paid = TakeFinishedDeduction(withPlate);
  if (paid.payer != Payer::kNone) {
    NotePaidAtLane(paid.payer);
    FillPaidPassRecord();
    PreparePaidMessage(b.tPassRecord.ucVehiclePlateNumber, paid);
    if (pDeviceParameterDynamicInfo->VirtualDeviceFlag == 1) {
      // Virtual mode asks the server for the full authorisation first.
      b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
      return 1;
    }
    checkVehicleMeetingWait(Business_PassageCode(), BUSINESS_FLOW_STATUS_OUT_IDLE,
                            withPlate ? BUSINESS_FLOW_STATUS_OUT_MEET_WAIT : BUSINESS_FLOW_STATUS_OUT_MEET_WAIT_NONE_PLATE,
                            withPlate ? BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER : BUSINESS_FLOW_STATUS_OUT_OPEN_NONE_PLATE,
                            "临时车");
    return 0;
  }
  RetryFailedDeduction(withPlate);
  if (Business_PassInputs().ucDirection == 2) BackedOut(BUSINESS_FLOW_STATUS_OUT_IDLE);
  return 0;
}

// 0xF2: payment in virtual mode. Leaves to 0xF4 (or the passage hold 0xF3),
// idle after a back-out.
uint8_t Business_HandleVirtualPay() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const Paid paid = TakeFinishedDeduction(true);
  if (paid.payer != Payer::kNone) {
    NotePaidAtLane(paid.payer);
    // The virtual record is the notice's vehicle; plate-type code and brand
    // are the current vehicle's.
    PassRecordEntry &r = b.tVirtualPassRecord;
    const VehiclePlateEntry &v = b.tVehicle.tPlate;
    memcpy(r.ucVehiclePlateNumber, b.tPaymentNotice.ucVehiclePlateNumber, 10);
    memset(r.ucVehiclePlateAuxNumber, 0, 10);
    r.ucRecordType = BUSINESS_RECORD_TYPE_TEMP;
    r.ucVehicleType = b.tPaymentNotice.ucReserved;
    r.ucVehicleColor = v.ucPlateType;
    r.ucVehicleBrand = v.ucVehicleBrand;
    r.ulDateTime = b.ulNoticeCaptureTime;
    r.ucRemoteOperateFlag = BUSINESS_REMOTE_NONE;
    r.ucReliabilityFlag = Business_CheckGroundSenseCount();
    PreparePaidMessage(r.ucVehiclePlateNumber, paid);
    checkVehicleMeetingWait(Business_PassageCode(), Business_IdleStatus(), BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT,
                            BUSINESS_FLOW_STATUS_VIRTUAL_OPEN, "临时车");
    return 0;
  }
  RetryFailedDeduction(true);
  if (Business_PassInputs().ucDirection == 2) BackedOut(Business_IdleStatus());
  return 0;
}

bool Business_SettledChargePays() {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  return NoticeForThisVehicle() &&
         Payment_FindSettledCharge(b.tPaymentNotice.ucVehiclePlateNumber, ulSystemTimerCount.load(), nullptr);
}
