// exec-charset: GBK — the announcements, log lines and plate words below are GBK on the device
//
// The building blocks of the lane's decisions.
#include "JuxBusinessDecision.h"

#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxMeetVehicle.h"
#include "JuxParameter.h"
#include "JuxReader.h"
#include "JuxTimer.h"
#include "JuxVoice.h"

const BusinessOpenSide kBusinessEntranceSide{BUSINESS_FLOW_STATUS_IN_IDLE, BUSINESS_FLOW_STATUS_IN_MEET_WAIT,
                                             "临时车", "长租车"};
const BusinessOpenSide kBusinessExitSide{BUSINESS_FLOW_STATUS_OUT_IDLE, BUSINESS_FLOW_STATUS_OUT_MEET_WAIT,
                                         "临租车", "长租车"};

namespace {

// The current plate as text for a display line (at most its 10 bytes).
struct PlateText {
  char text[11];
  PlateText() {
    const unsigned char *plate = pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber;
    const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
    memcpy(text, plate, n);
    text[n] = '\0';
  }
};

void AnnounceWithPlate(uint8_t event, uint8_t templateNo, const char *text1, const char *text3, const char *voice) {
  const PlateText plate;
  Business_Announce(event, templateNo, text1, plate.text, text3, nullptr, voice);
}

uint32_t MinuteOfDay() { return (ulSystemTimerCount.load() / 60) % 1440; }

// Today's character of a weekday mask (Monday first). A mask shorter than
// seven characters has 0 for the missing days.
char MaskToday(const char (&mask)[8]) {
  const uint8_t w = pDeviceParameterRunningInfo->Parameter_TodayWeekNo;
  return w < 7 ? mask[w] : '\0';
}

// The real-name and auto-pass windows: the bounds are inside, equal bounds
// are one minute.
uint8_t ClosedWindowAdmits(uint16_t start, uint16_t end, const char (&mask)[8]) {
  const uint32_t m = MinuteOfDay();
  const bool inside = start <= end ? (start <= m && m <= end) : (m >= start || m <= end);
  return inside && MaskToday(mask) == '1' ? 1 : 0;
}

bool BeginsWith(const uint8_t *info, const char *word) { return memcmp(info, word, strlen(word)) == 0; }

bool PatternByteMatches(uint8_t want, uint8_t have) {
  switch (want) {
    case '$':
      return have <= 0x9F && have % 2 == 0;
    case '&':
      return have <= 0x9F && have % 2 == 1;
    case '?':
      return have >= '0' && have <= '9';
    case '@':
      return (have >= 'a' && have <= 'z') || (have >= 'A' && have <= 'Z');
    case '*':
      return true;
    default:
      return want == have;
  }
}

bool SlotMatches(const AutoPassVehicleRule &slot, const unsigned char *plate, uint8_t plateType) {
  const uint8_t *info = slot.ucContent;
  // The colour words. "绿牌" with count 4 is every green plate; the longer
  // words name the large and the small ones.
  if (BeginsWith(info, "蓝牌") && plateType == 2) return true;
  if (BeginsWith(info, "黄牌") && plateType == 1) return true;
  if (BeginsWith(info, "绿牌") && slot.ucCount == 4 && (plateType == 51 || plateType == 52)) return true;
  if (BeginsWith(info, "绿牌大车") && plateType == 51) return true;
  if (BeginsWith(info, "绿牌小车") && plateType == 52) return true;
  for (unsigned k = 0; k < slot.ucCount; ++k) {
    const unsigned position = unsigned{slot.ucStart} + k;
    // Start and count come from the server: a position past the plate's ten
    // bytes reads as the end of the plate, so the slot does not match (and
    // the pattern is never read past the plate's length either).
    if (position >= 10) return false;
    const uint8_t have = plate[position];
    if (have == 0 || !PatternByteMatches(info[k], have)) return false;
  }
  return true;
}

}  // namespace

// ---- running mode ----------------------------------------------------------------

uint8_t checkRegistedPermit(uint8_t idle) {
  if (pDeviceParameterDynamicInfo->ParaBusiness_RunningMode != 3) return 0;
  AnnounceWithPlate(0xE8, 56, "禁止注册车", "请返回", "禁止注册车，请返回，");
  pBusinessFlowInfo->ucStatus = idle;
  return 1;
}

uint8_t checkTemporaryPermit(uint8_t idle) {
  if (pDeviceParameterDynamicInfo->ParaBusiness_RunningMode != 2) return 0;
  AnnounceWithPlate(0xE8, 56, "禁止临停车", "请返回", "禁止临停车，请返回，");
  pBusinessFlowInfo->ucStatus = idle;
  return 1;
}

// ---- free spaces -----------------------------------------------------------------

uint8_t checkParkspaceFull(uint8_t type, uint8_t fullState) {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const tDeviceParameterRunningInfoType &run = *pDeviceParameterRunningInfo;
  const uint8_t flag = d.ParaBusiness_VehicleCountControlFlag;
  if (type == 10) return 0;
  bool full = false;
  if (type == 1 || type == 8 || (type == 11 && d.ParaBusiness_RealNameSpaceType == 1)) {
    full = (flag == 2 || flag == 3) && run.TotalVehicleFreeCount == 0;
    if (type == 11 && fullState == BUSINESS_FLOW_STATUS_IN_FULL_TEMP) fullState = BUSINESS_FLOW_STATUS_IN_FULL_LONG;
  } else {
    full = (flag == 1 || flag == 3) && run.TempVehicleFreeCount == 0;
  }
  if (!full) return 0;
  AnnounceWithPlate(0xF1, 52, "车位已满", "请等待", "车位已满，请等待，");
  pBusinessFlowInfo->ucStatus = fullState;
  return 1;
}

uint8_t checkCurrentParkspaceFull(uint8_t state) {
  const uint8_t flag = pDeviceParameterDynamicInfo->ParaBusiness_VehicleCountControlFlag;
  const tDeviceParameterRunningInfoType &run = *pDeviceParameterRunningInfo;
  if (state == BUSINESS_FLOW_STATUS_IN_FULL_LONG || state == BUSINESS_FLOW_STATUS_IN_FULL_LONG_CONFIRM)
    return (flag == 2 || flag == 3) && run.TotalVehicleFreeCount == 0 ? 1 : 0;
  return (flag == 1 || flag == 3) && run.TempVehicleFreeCount == 0 ? 1 : 0;
}

// ---- repeated card ---------------------------------------------------------------

uint8_t checkCardRepeatedEnter(uint8_t waitState) {
  const unsigned char *plate = pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber;
  const size_t length = strnlen(reinterpret_cast<const char *>(plate), 10);
  bool card = length == 6;
  if (!card && length == 8) {
    unsigned char last[10];
    card = Reader_LastCardNumber(last) && memcmp(last, plate, 10) == 0;
  }
  if (!card || pDeviceParameterDynamicInfo->Card_Repeated_Enter_Verify != 1) return 0;
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = waitState;
  return 1;
}

// ---- vehicle tests ---------------------------------------------------------------

bool Business_IsSpecialVehicle(const unsigned char *plate) {
  const size_t length = strnlen(reinterpret_cast<const char *>(plate), 10);
  if (length == 7 && plate[0] >= 'A' && plate[0] <= 'Z') return true;
  if (plate[0] == 'W' && plate[1] == 'J') return true;
  return memcmp(plate + 7, "应", 2) == 0 || memcmp(plate + 7, "警", 2) == 0;
}

uint8_t Bussiness_CheckAutoPassPalte(const unsigned char *plate, uint8_t plateType) {
  for (const AutoPassVehicleRule &slot : pDeviceParameterDynamicInfo->ParaBusiness_AutoPassVehicle) {
    if (slot.ucFlag != 0) continue;
    if (SlotMatches(slot, plate, plateType)) return 1;
  }
  return 0;
}

// ---- daily windows ---------------------------------------------------------------

uint8_t Business_TempWindowRefuses() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const uint16_t s = d.ParaBusiness_TempVehicleInTimeStart;
  const uint16_t e = d.ParaBusiness_TempVehicleInTimeEnd;
  const uint32_t m = MinuteOfDay();
  const bool inside = s < e ? (s <= m && m <= e) : (m >= s || m <= e);
  const char today = MaskToday(d.ParaBusiness_TempVehicleInDate);
  if (inside) return today == '0' ? 1 : 0;
  return today == '1' || today == '0' ? 1 : 0;
}

uint8_t Business_RealNameWindowAdmits() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  return ClosedWindowAdmits(d.ParaBusiness_RealNameVehicleInTimeStart, d.ParaBusiness_RealNameVehicleInTimeEnd,
                            d.ParaBusiness_RealNameVehicleInDate);
}

uint8_t Business_AutoPassWindowAdmits() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  return ClosedWindowAdmits(d.ParaBusiness_AutoPassVehicleInTimeStart, d.ParaBusiness_AutoPassVehicleInTimeEnd,
                            d.ParaBusiness_AutoPassVehicleInDate);
}

// ---- white-list greeting -----------------------------------------------------------

void checkWhiteListValidDays() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const bool in = Business_IsEntrance();
  const uint32_t days = static_cast<uint32_t>(b.tVehicle.tPlate.ulValidEnd - ulSystemTimerCount.load()) / 86400;
  const PlateText plate;
  b.ucDisplayTemplate = 49;
  snprintf(b.cDisplayText1, sizeof b.cDisplayText1, "%s", "月租车");
  snprintf(b.cDisplayText2, sizeof b.cDisplayText2, "%s", plate.text);
  b.cDisplayText4[0] = '\0';
  b.usVoiceIndexCount = 0;
  if (days > d.ParaLedDisplay_LongVehicleValidDays) {
    Debug_PrintInformation(3, ", 月租未到期，不用提醒\n");
    b.ucDisplayEvent = in ? 0xA0 : 0xA8;
    const uint8_t phrase = in ? d.ParaLedDisplay_LongVehicleWelcomeInIndex : d.ParaLedDisplay_LongVehicleSeeOffIndex;
    const char *text = DisplayAndVoiceStringBuffer[phrase].text;
    const size_t n = strnlen(text, sizeof DisplayAndVoiceStringBuffer[phrase].text);
    snprintf(b.cDisplayText3, sizeof b.cDisplayText3, "%.*s", static_cast<int>(n), text);
    snprintf(b.cVoiceText, sizeof b.cVoiceText, "%s", b.cDisplayText3);
    Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
    return;
  }
  Debug_PrintInformation(3, ", 月租还剩%d天到期\n", static_cast<uint16_t>(days));
  if (days <= 1) {
    b.ucDisplayEvent = 0xA1;
    snprintf(b.cDisplayText3, sizeof b.cDisplayText3, "%s",
             days == 0 ? "月租今天到期，请立即续期" : "月租明天到期，请立即续期");
    snprintf(b.cVoiceText, sizeof b.cVoiceText, "%s", b.cDisplayText3);
    Voice_PreparePlayIndex(b.cVoiceText, b.ucVoiceIndex, &b.usVoiceIndexCount, kVoiceClipListSize);
    return;
  }
  b.ucDisplayEvent = 0xA3;
  Business_SayValidDaysLeft(days);
}

void Business_SayValidDaysLeft(uint32_t days) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const bool soon = days <= 9;
  snprintf(b.cDisplayText3, sizeof b.cDisplayText3, soon ? "月租还有%u天到期，请尽快续期" : "月租还有%u天到期",
           static_cast<unsigned>(days));
  snprintf(b.cVoiceText, sizeof b.cVoiceText, "%s", b.cDisplayText3);
  // The clips: the words, the number read out, the rest of the sentence.
  uint16_t count = 0;
  uint16_t part = 0;
  Voice_PreparePlayIndex("月租还有", b.ucVoiceIndex, &part, kVoiceClipListSize);
  count = part;
  Voice_ChangeNumberToVoiceDay(static_cast<uint16_t>(days), b.ucVoiceIndex + count, &part,
                               static_cast<uint16_t>(kVoiceClipListSize - count));
  count = static_cast<uint16_t>(count + part);
  Voice_PreparePlayIndex(soon ? "天到期，请尽快续期" : "天到期，", b.ucVoiceIndex + count, &part,
                         static_cast<uint16_t>(kVoiceClipListSize - count));
  b.usVoiceIndexCount = static_cast<uint16_t>(count + part);
}

// ---- single-lane passage -----------------------------------------------------------

uint8_t Business_PassageCode() { return Business_PassInputs().ucMeetState; }

uint8_t checkVehicleMeetingBack(uint8_t passage, uint8_t idle, uint8_t backState) {
  if (passage == 33) {
    AnnounceWithPlate(0xC1, 51, "会车，请倒车", "会车，请倒车", "会车，请倒车");
    pBusinessFlowInfo->ucStatus = backState;
    return 1;
  }
  if (passage == 0 || passage == 16) pBusinessFlowInfo->ucStatus = idle;
  return 0;
}

namespace {

bool PassageTaken(uint8_t passage) { return passage == 16 || passage == 18 || passage == 33; }

// A vehicle held while our claim of the passage waits for the far end's
// answer: the hold state it waits in and the line-1 text of the hold
// message, shown only if the far end holds the passage or the answer is
// late (nullptr: the hold was announced before).
struct PassagePending {
  bool active = false;
  uint8_t waitState = 0;
  const char *line1 = nullptr;
  // The open state the decision chose: the vehicle goes into it on the far
  // end's answer, unless the hold was announced meanwhile (a held opening
  // opens into the "other" open state).
  uint8_t openState = 0;
  bool held = false;
};
PassagePending g_passagePending;

void PassageAnnounceHold(const char *line1) { AnnounceWithPlate(0xC0, 50, line1, "会车，请等待", "会车，请等待，"); }

bool PassageOpenState(uint8_t s) {
  return (s >= BUSINESS_FLOW_STATUS_IN_OPEN_SPECIAL && s <= BUSINESS_FLOW_STATUS_IN_OPEN_SPARE) ||
         (s >= BUSINESS_FLOW_STATUS_OUT_OPEN_SPECIAL && s <= BUSINESS_FLOW_STATUS_OUT_OPEN_SPARE) ||
         s == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
}

}  // namespace

bool Business_ClaimPassage(uint8_t waitState, const char *line1, uint8_t openState) {
  if (MeetVehicle_Claim() == MeetVehicleClaim::kGo) {
    g_passagePending.active = false;
    return true;
  }
  g_passagePending = PassagePending{true, waitState, line1, openState, false};
  pBusinessFlowInfo->ucStatus = waitState;
  return false;
}

void Business_SettlePassageClaim() {
  const uint8_t s = pBusinessFlowInfo->ucStatus;
  if (g_passagePending.active && s != g_passagePending.waitState) g_passagePending.active = false;
  // Our vehicle passed, backed out or left (or another took its place
  // without an opening): the passage is free at our end again.
  if (MeetVehicle_Claimed() && !g_passagePending.active && !PassageOpenState(s)) MeetVehicle_Release();
}

uint8_t checkVehicleMeetingWait(uint8_t passage, uint8_t /*idle*/, uint8_t waitState, uint8_t openState,
                                const char *line1) {
  if (PassageTaken(passage)) {
    PassageAnnounceHold(line1);
    pBusinessFlowInfo->ucStatus = waitState;
    return 1;
  }
  if (!Business_ClaimPassage(waitState, line1, openState)) return 1;
  Business_OpenRoadGate();
  pBusinessFlowInfo->ucStatus = openState;
  return 0;
}

void waitVehicleMeetingPass(uint8_t passage, uint8_t openState) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  PassagePending &pending = g_passagePending;
  const bool claimWaits = pending.active && b.ucStatus == pending.waitState;
  if (PassageTaken(passage)) {
    if (claimWaits) {
      // The far end holds the passage while our claim waits. The end that
      // yields on a tie withdraws its claim; the other keeps it (the far end
      // yields to it, or its vehicle is already in and ours goes on its
      // "free"). Either way the vehicle is held as any other.
      if (!MeetVehicle_GoesFirst()) {
        pending.active = false;
        MeetVehicle_Release();
      }
      pending.held = true;
      if (pending.line1 != nullptr) PassageAnnounceHold(pending.line1);
      pending.line1 = nullptr;
    }
    return;
  }
  uint8_t open = openState;
  if (claimWaits) {
    if (MeetVehicle_Claim() == MeetVehicleClaim::kWait) {
      // No answer within the usual time (a lost datagram, a far end silent):
      // the vehicle is told to wait.
      if (pending.line1 != nullptr && MeetVehicle_ClaimWaitTicks() >= kMeetVehicleClaimWindowTicks) {
        PassageAnnounceHold(pending.line1);
        pending.line1 = nullptr;
        pending.held = true;
      }
      return;
    }
    pending.active = false;
    if (!pending.held) open = pending.openState;
  } else if (!Business_ClaimPassage(b.ucStatus, nullptr, openState)) {
    return;
  }
  Business_OpenRoadGate();
  b.ucStatus = open;
}

// ---- the opening step of a decision ------------------------------------------------

uint8_t Business_DecisionOpen(const BusinessOpenSide &side, uint8_t recordType, uint8_t event,
                              const char *line1, uint8_t openState) {
  Business_FillPassRecord(recordType);
  if (pDeviceParameterDynamicInfo->VirtualDeviceFlag == 1) {
    pBusinessFlowInfo->ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
    return 1;
  }
  Business_PrepareOpenMessage(event, line1);
  checkVehicleMeetingWait(Business_PassageCode(), side.idle, side.waitState, openState, side.waitLine1);
  return 0;
}

uint8_t Business_DecisionOpenWhiteList(const BusinessOpenSide &side, uint8_t recordType, uint8_t openState) {
  Business_FillPassRecord(recordType);
  if (pDeviceParameterDynamicInfo->VirtualDeviceFlag == 1) {
    pBusinessFlowInfo->ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM;
    return 1;
  }
  checkWhiteListValidDays();
  checkVehicleMeetingWait(Business_PassageCode(), side.idle, side.waitState, openState, side.waitLine1WhiteList);
  return 0;
}
