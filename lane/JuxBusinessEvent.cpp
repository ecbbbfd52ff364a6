// exec-charset: GBK — the log lines below are GBK on the device
//
// The vehicle-event stage of a lane pass and the simple states.
#include "JuxBusinessEvent.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessFlow.h"
#include "JuxGroundSense.h"
#include "JuxBusiness.h"
#include "JuxETC.h"
#include "JuxParameter.h"
#include "JuxReader.h"
#include "JuxSingleDoor.h"

namespace {

uint8_t Plate(VehiclePlateEntry *entry) { return VehiclePlateDetect_GetPlate(entry); }
uint8_t LoopOnePresent() { return GroundSense_LoopPresent(1); }
uint8_t EtcState() { return ETC_State(); }
void SetEtcState(uint8_t state) { ETC_SetState(state); }
void SetNonePlateDetectState(uint8_t state) { GroundSense_GateStatusForGenerateNonePlat = state; }

// The card comes from the card-number reader, the peer gate's check from
// the single-gate exchange and the ETC state is the ETC record's.
constexpr BusinessFlowSources kDefaultSources{GroundSense_DetectForDirection,
                                              GroundSense_StateDetectOne,
                                              GroundSense_DetectForGateGenerateNonePlat,
                                              GroundSense_MeetVehicleState,
                                              Plate,
                                              LoopOnePresent,
                                              Reader_TakeCardNumber,
                                              SingleDoor_DealProcess,
                                              EtcState,
                                              SetEtcState,
                                              SetNonePlateDetectState};
BusinessFlowSources g_sources = kDefaultSources;

BusinessPassInputs g_inputs{};

bool InRange(uint8_t s, uint8_t low, uint8_t high) { return s >= low && s <= high; }

// The barrier is open for the current vehicle.
bool IsOpenState(uint8_t s) { return InRange(s, 0x60, 0x68) || InRange(s, 0xD0, 0xD9); }
bool IsVirtualState(uint8_t s) { return InRange(s, 0xF1, 0xF4); }

// States in which no vehicle is known to have a plate, or the lane is idle:
// a passage there is no forced passage.
bool IsUnknownVehicleState(uint8_t s) {
  switch (s) {
    case 0x20: case 0x31: case 0x43: case 0x52: case 0x59: case 0x72:
    case 0x90: case 0xA1: case 0xC2: case 0xE2: case 0xE9:
      return true;
    default:
      return false;
  }
}

uint32_t Clock() { return ulSystemTimerCount.load(); }

// A vehicle without plate: the entry emptied, captured now.
void MakeNonePlateEntry(VehiclePlateEntry &entry) {
  memset(&entry, 0, sizeof entry);
  entry.ulDateTime = Clock();
}

// The held following vehicle becomes the plate of this pass.
void TakeBackSecondVehicle(VehiclePlateEntry &entry, uint8_t &plate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucSecondVehicleFlag == 0) return;
  b.ucSecondVehicleFlag = 0;
  entry = b.tSecondVehicle;
  plate = 1;
}

void GoIdle() {
  pBusinessFlowInfo->ucStatus = Business_IdleStatus();
  pBusinessFlowInfo->ucSubStatus = 0;
}

// The vehicle left loop one without passing: forget it and go idle.
void LeftWithoutPassing() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  b.ucSecondVehicleFlag = 0;
  b.tVehicle.ucRemoteOpenFlag = 0;
  GoIdle();
}

// Stores the pass of the vehicle the barrier was open for, with its virtual
// record (remote flag 0 in 0xF4, else 3).
void SaveOpenPass(const char *place) { Business_SavePassRecord(place, true); }

// The forced passage: the current vehicle passed without an opening.
void FillForcedPassage(bool withPlate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  Business_FillPassRecord(BUSINESS_RECORD_TYPE_TEMP);
  if (b.tVehicle.ucRemoteOpenFlag != 0) {
    b.tVehicle.ucRemoteOpenFlag = 0;
    b.tPassRecord.ucRemoteOperateFlag = BUSINESS_REMOTE_KEY;
    memcpy(b.tPassRecord.ucVehiclePlateAuxNumber, b.tVehicle.ucRemoteControlId, 10);
    return;
  }
  b.tPassRecord.ucRemoteOperateFlag = BUSINESS_REMOTE_FORCED;
  Debug_PrintInformation(3,
                         withPlate ? "  Business_DealBusinessFlow: 保存冲卡记录2,Status=%d, SubStatus=%d\n"
                                   : "  Business_DealBusinessFlow: 保存冲卡记录4,Status=%d, SubStatus=%d\n",
                         b.ucStatus, b.ucSubStatus);
}

// A vehicle crossed the loops in the passing direction (codes 1 and 0x81).
void HandlePassage(bool withPlate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t s = b.ucStatus;
  bool prepared = false;
  if (IsOpenState(s) || IsVirtualState(s)) {
    prepared = true;  // the record was prepared at the decision
  } else if (IsUnknownVehicleState(s)) {
    if (b.tVehicle.ucRemoteOpenFlag != 0) {
      char buffer[32];
      generateVehiclePlate(buffer);
      FillForcedPassage(withPlate);
      prepared = true;
    } else {
      Debug_PrintInformation(3,
                             withPlate
                                 ? "  Business_DealBusinessFlow: 无牌车不保存冲卡记录2,Status=%d, SubStatus=%d\n"
                                 : "  Business_DealBusinessFlow: 无牌车不保存冲卡记录3,Status=%d, SubStatus=%d\n",
                             s, b.ucSubStatus);
      // The server is still deciding about this vehicle: call that off.
      if (s == BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE || s == BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE)
        Business_PostRequest(0x34);
    }
  } else {
    FillForcedPassage(withPlate);
    prepared = true;
  }
  if (prepared) SaveOpenPass(withPlate ? "2" : "6");
  GoIdle();
}

// Goes to the decision of the current vehicle (or the ETC read wait).
void GoDecide(bool withPlate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const bool in = Business_IsEntrance();
  b.ucSubStatus = 0;
  if (g_sources.EtcState() != 0) {
    b.ucStatus = in ? (withPlate ? BUSINESS_FLOW_STATUS_IN_ETC_PLATE : BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE)
                    : (withPlate ? BUSINESS_FLOW_STATUS_OUT_ETC_PLATE : BUSINESS_FLOW_STATUS_OUT_ETC_NONE_PLATE);
    g_sources.SetEtcState(16);
  } else {
    b.ucStatus = in ? (withPlate ? BUSINESS_FLOW_STATUS_IN_GET_PLATE : BUSINESS_FLOW_STATUS_IN_NONE_PLATE)
                    : (withPlate ? BUSINESS_FLOW_STATUS_OUT_GET_PLATE : BUSINESS_FLOW_STATUS_OUT_NONE_PLATE);
  }
}

// The lane's side of a wait state, by the state itself.
uint8_t IdleOfSide(uint8_t s) { return s < 0x80 ? BUSINESS_FLOW_STATUS_IN_IDLE : BUSINESS_FLOW_STATUS_OUT_IDLE; }

bool LoopOneOccupied() {
  return pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne != 0 && g_sources.LoopOnePresent() != 0;
}

// The waits for loop one, with and without plate.
uint8_t WaitSense(bool withPlate) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t s = b.ucStatus;
  if (LoopOneOccupied()) {
    const bool in = s < 0x80;
    b.ucSubStatus = 0;
    if (g_sources.EtcState() != 0) {
      b.ucStatus = in ? (withPlate ? BUSINESS_FLOW_STATUS_IN_ETC_PLATE : BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE)
                      : (withPlate ? BUSINESS_FLOW_STATUS_OUT_ETC_PLATE : BUSINESS_FLOW_STATUS_OUT_ETC_NONE_PLATE);
      g_sources.SetEtcState(16);
    } else {
      b.ucStatus = in ? (withPlate ? BUSINESS_FLOW_STATUS_IN_GET_PLATE : BUSINESS_FLOW_STATUS_IN_NONE_PLATE)
                      : (withPlate ? BUSINESS_FLOW_STATUS_OUT_GET_PLATE : BUSINESS_FLOW_STATUS_OUT_NONE_PLATE);
    }
    if (withPlate) Debug_PrintInformation(3, "  Business_DealBusinessFlow: 识别到车牌，等待到了触发地感触发\n");
    g_sources.SetNonePlateDetectState(1);
    return 1;  // the decision acts in the same step
  }
  if (g_inputs.ucDirection == 2) {
    b.ucStatus = IdleOfSide(s);
    b.ucSubStatus = 0;
  } else if (b.usCountDown.load() == 0) {
    if (withPlate) Debug_PrintInformation(3, "  Business_DealBusinessFlow: 识别到车牌，但是等待到了触地感超时\n");
    b.ucStatus = IdleOfSide(s);
    b.ucSubStatus = 0;
  }
  return 0;
}


}  // namespace

// ---- the pass -------------------------------------------------------------------

void Business_SetFlowSources(const BusinessFlowSources *sources) {
  if (sources == nullptr) {
    g_sources = kDefaultSources;
    return;
  }
  // An empty entry keeps its default.
  const auto pick = [](auto given, auto fallback) { return given != nullptr ? given : fallback; };
  g_sources.DetectForDirection = pick(sources->DetectForDirection, kDefaultSources.DetectForDirection);
  g_sources.StateDetectOne = pick(sources->StateDetectOne, kDefaultSources.StateDetectOne);
  g_sources.DetectForGateGenerateNonePlat =
      pick(sources->DetectForGateGenerateNonePlat, kDefaultSources.DetectForGateGenerateNonePlat);
  g_sources.MeetVehicleState = pick(sources->MeetVehicleState, kDefaultSources.MeetVehicleState);
  g_sources.GetPlate = pick(sources->GetPlate, kDefaultSources.GetPlate);
  g_sources.LoopOnePresent = pick(sources->LoopOnePresent, kDefaultSources.LoopOnePresent);
  g_sources.TakeCardNumber = pick(sources->TakeCardNumber, kDefaultSources.TakeCardNumber);
  g_sources.SingleDoorDealProcess = pick(sources->SingleDoorDealProcess, kDefaultSources.SingleDoorDealProcess);
  g_sources.EtcState = pick(sources->EtcState, kDefaultSources.EtcState);
  g_sources.SetEtcState = pick(sources->SetEtcState, kDefaultSources.SetEtcState);
  g_sources.SetNonePlateDetectState =
      pick(sources->SetNonePlateDetectState, kDefaultSources.SetNonePlateDetectState);
}

const BusinessPassInputs &Business_PassInputs() { return g_inputs; }

const BusinessFlowSources &Business_FlowSources() { return g_sources; }

uint8_t Business_LoopOnePresent() { return g_sources.LoopOnePresent(); }

namespace {

uint8_t BusinessEventPass() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;

  // 1. The detectors, then the plate.
  g_inputs.ucDirection = g_sources.DetectForDirection();
  g_inputs.ucSenseOne = g_sources.StateDetectOne();
  g_inputs.ucNonePlate = g_sources.DetectForGateGenerateNonePlat();
  g_inputs.ucMeetState = g_sources.MeetVehicleState();
  uint8_t direction = g_inputs.ucDirection;
  VehiclePlateEntry entry{};
  uint8_t plate = g_sources.GetPlate(&entry);

  // 2. A card read together with the plate: the card number is the plate,
  // the camera's plate goes to the auxiliary plate.
  if (plate == 1 || plate == 255) {
    unsigned char card[10];
    if (g_sources.TakeCardNumber(card) != 0) {
      memcpy(entry.ucVehiclePlateAuxNumber, entry.ucVehiclePlateNumber, 10);
      memcpy(entry.ucVehiclePlateNumber, card, 10);
      plate = 1;
    }
    Business_NotePlateRead(entry.ucVehiclePlateNumber);
  }

  // 3. The camera repeats a plate: the same plate within 10 s is dropped,
  // unless the lane is idle with loop one (a vehicle that backed off and came
  // again). The time moves on with every plate, dropped or not, so a plate
  // repeated at least every 10 s stays dropped for as long as it comes.
  if (plate != 0) {
    const uint32_t now = Clock();
    const bool idleWithLoop = d.ExistFlag_GroundSenseOne != 0 &&
                              (b.ucStatus == BUSINESS_FLOW_STATUS_IN_IDLE || b.ucStatus == BUSINESS_FLOW_STATUS_OUT_IDLE);
    if (static_cast<uint32_t>(now - b.ulLastPlateTime) <= 10 &&
        memcmp(entry.ucVehiclePlateNumber, b.tVehicle.tPlate.ucVehiclePlateNumber, 10) == 0 && !idleWithLoop) {
      plate = 0;
      Debug_PrintInformation(3, "  Business_DealBusinessFlow: 10 秒钟内与上一个车牌相同\n");
    }
    b.ulLastPlateTime = now;
  }

  // 4. A shared single gate: the tail of a vehicle the peer lane just saw.
  if (plate != 0 && pDeviceParameterStaticInfo->ParaSingleGate_Flag != 0 &&
      g_sources.SingleDoorDealProcess(&entry) == 0) {
    plate = 0;
    Debug_PrintInformation(3, "  Business_DealBusinessFlow: 单道闸 识别到尾部车牌号码\n");
  }

  // 5. A new arrival on loop one: an earlier remote open was not for it.
  if (g_inputs.ucSenseOne == 1) b.tVehicle.ucRemoteOpenFlag = 0;

  // 7. A passage, with or without plate.
  if (direction == 1 || direction == 0x81) {
    HandlePassage(plate != 0);
    // A plate fetched together with code 1 is lost with it.
    if (direction == 1) return 0;
    direction = 0;
    if (plate == 0) TakeBackSecondVehicle(entry, plate);
  }

  if (plate != 0) {
    // 6. Direction while a plate is there.
    if (direction == 0x20 || direction == 0x30) {
      if (IsOpenState(b.ucStatus) || b.ucStatus == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN) {
        plate = 0;
        direction = 0x20;
      }
    } else if (InRange(direction, 0x40, 0x42)) {
      LeftWithoutPassing();
      return 0;
    } else if (direction == 0x80) {
      b.ucSecondVehicleFlag = 1;
      b.tSecondVehicle = entry;
      b.tSecondVehicle.ucRecordType = 0;
      plate = 0;
      direction = 0x20;
    } else if (direction == 0x82) {
      if (IsOpenState(b.ucStatus) || IsVirtualState(b.ucStatus)) {
        SaveOpenPass("3");
        GoIdle();
      }
      direction = 0x10;
    }
  } else {
    // 8. Direction without plate.
    if (InRange(direction, 0x40, 0x42)) {
      LeftWithoutPassing();
      return 0;
    }
    if (direction == 0x80) {
      direction = 0;
    } else if (direction == 0x82) {
      if (IsOpenState(b.ucStatus) || IsVirtualState(b.ucStatus)) {
        SaveOpenPass("7");
        GoIdle();
        TakeBackSecondVehicle(entry, plate);
      }
      direction = 0x10;
    }
  }

  // 9. A vehicle without plate. The codes that rule it out are those the
  // detectors reported: by now the stages above have rewritten them.
  const uint8_t detected = g_inputs.ucDirection;
  if (plate == 0 && detected != 1 && detected != 0x81 && !InRange(detected, 0x40, 0x42) && detected != 0x80 &&
      detected != 0x82) {
    if (d.ExistFlag_CameraRS485 == 0 && g_inputs.ucSenseOne == 1) {
      MakeNonePlateEntry(entry);
      plate = 255;
    } else if (d.ParaBusiness_GeneratePlateBySenseFlag != 0 && d.ExistFlag_GroundSenseOne == 1 &&
               g_inputs.ucNonePlate == 1 && b.ucStatus != BUSINESS_FLOW_STATUS_IN_WAIT_SENSE &&
               b.ucStatus != BUSINESS_FLOW_STATUS_IN_WAIT_SENSE_NONE_PLATE &&
               b.ucStatus != BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE &&
               b.ucStatus != BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE_NONE_PLATE) {
      if (Business_StartSnap() != 0) {
        MakeNonePlateEntry(entry);
        plate = 255;
      } else {
        // The camera's capture comes back as a plate result.
        Debug_PrintInformation(3, "  Business_DealBusinessFlow: 下发无牌车抓拍命令\n");
      }
    }
  }

  // 10. A new vehicle.
  if (plate != 0) {
    // Also one the lane made up for a vehicle without plate.
    Business_NotePlateRead(entry.ucVehiclePlateNumber);
    const uint8_t s = b.ucStatus;
    if (s == BUSINESS_FLOW_STATUS_IN_CLOSE || s == BUSINESS_FLOW_STATUS_OUT_CLOSE) {
      if (checkLaneStateDisable(1, 1) != 0) return 0;
    } else if (s == BUSINESS_FLOW_STATUS_IN_IDLE) {
      if (checkLaneStateDisable(0, 1) != 0) return 0;
      if (d.ParaBusiness_RoadWayType == 2) Business_SetIdleState(BUSINESS_FLOW_STATUS_OUT_IDLE);
    } else if (s == BUSINESS_FLOW_STATUS_OUT_IDLE) {
      if (checkLaneStateDisable(0, 1) != 0) return 0;
      if (d.ParaBusiness_RoadWayType == 1) Business_SetIdleState(BUSINESS_FLOW_STATUS_IN_IDLE);
    } else if (IsOpenState(s) || s == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN) {
      // The open vehicle read again.
      if (memcmp(entry.ucVehiclePlateNumber, b.tPassRecord.ucVehiclePlateNumber, 10) == 0) return 1;
      // Another vehicle: the open one has gone through, unless its barrier
      // command never went out (the camera was away): then it cannot have
      // passed and nothing is stored for it.
      if (b.ucOpenGatePending != 0) {
        Debug_PrintInformation(2, "  Business_DealBusinessFlow: opening never went out, no pass stored, Status=%d\n",
                               s);
        // Never let out: a fee it paid at the lane is kept for its next notice.
        if (b.ucPaidAtLaneDevice != 0) Business_SettleDroppedPaidOpening();
        b.ucOpenGatePending = 0;
        GoIdle();
      } else if (s == BUSINESS_FLOW_STATUS_VIRTUAL_OPEN) {
        Business_SavePassRecord("x0", true);
        GoIdle();
      } else if (s < 0x80) {
        Business_SavePassRecord("9", false);
        Business_SetIdleState(BUSINESS_FLOW_STATUS_IN_IDLE);
      } else {
        Business_SavePassRecord("10", false);
        Business_SetIdleState(BUSINESS_FLOW_STATUS_OUT_IDLE);
      }
    }

    b.tVehicle.tPlate = entry;
    b.tVehicle.tPlate.ucRecordType = 0;
    b.ucPaidAtLaneDevice = 0;
    const bool withPlate = plate == 1;
    if (d.ExistFlag_GroundSenseOne != 0 && !LoopOneOccupied() && b.ucSkipSenseFlag == 0) {
      const bool in = Business_IsEntrance();
      b.ucStatus = in ? (withPlate ? BUSINESS_FLOW_STATUS_IN_WAIT_SENSE : BUSINESS_FLOW_STATUS_IN_WAIT_SENSE_NONE_PLATE)
                      : (withPlate ? BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE : BUSINESS_FLOW_STATUS_OUT_WAIT_SENSE_NONE_PLATE);
      b.ucSubStatus = 0;
      Debug_PrintInformation(3, "  Business_DealBusinessFlow: 识别到车牌，但是没有触发地感，等待触发地感中...\n");
      b.usCountDown.store(d.ParaBusiness_PlateCacheBeforeSenseTime);
      return 0;
    }
    b.ucSkipSenseFlag = 0;
    GoDecide(withPlate);
    Debug_PrintInformation(3, "  Business_DealBusinessFlow: 识别到车牌，有触发地感\n");
    g_sources.SetNonePlateDetectState(1);
  }

  // 11. The state's own work (a byte that is no lane state does nothing).
  const BusinessStateEntry *state = Business_FindState(b.ucStatus);
  return state != nullptr ? state->handler() : 0;
}

// A barrier command that went out unanswered counts as the opening: at a
// lane without a second loop the open state stores the pass at once, here,
// not on the next pass, and so before the command is repeated (each repeat
// holds the main loop for its wait, and a vehicle let in must not be left
// without a record by a restart meanwhile).
void StoreUnansweredOpening() {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (b.ucOpenGateUnanswered == 0 || b.ucOpenGatePending != 0) return;
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo != 0) return;  // the loops report the passage
  if (!IsOpenState(b.ucStatus) && b.ucStatus != BUSINESS_FLOW_STATUS_VIRTUAL_OPEN) return;
  const BusinessStateEntry *state = Business_FindState(b.ucStatus);
  if (state != nullptr) (void)state->handler();
}

}  // namespace

uint8_t Business_DealBusinessFlow() {
  const uint8_t result = BusinessEventPass();
  StoreUnansweredOpening();
  // Whatever the pass did to the vehicle, the peer lane must not hear of
  // a claim that no longer holds, and the barrier is not commanded for an
  // opening the lane no longer holds.
  Business_SettlePassageClaim();
  Business_ForgetAbandonedOpening();
  Business_RepeatUnansweredOpening();
  return result;
}

// ---- the simple states ------------------------------------------------------------

uint8_t Business_HandleClose() {
  // Nothing while closed; once open again the lane says so and is idle,
  // which acts at once.
  return checkLaneStateDisable(1, 0) != 0 ? 0 : 1;
}

uint8_t Business_HandleIdle() {
  if (checkLaneStateDisable(0, 1) != 0) return 0;
  const uint8_t roadWay = pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType;
  const uint8_t s = pBusinessFlowInfo->ucStatus;
  if (s == BUSINESS_FLOW_STATUS_IN_IDLE && roadWay == 2) Business_SetIdleState(BUSINESS_FLOW_STATUS_OUT_IDLE);
  if (s == BUSINESS_FLOW_STATUS_OUT_IDLE && roadWay == 1) Business_SetIdleState(BUSINESS_FLOW_STATUS_IN_IDLE);
  return 0;
}

uint8_t Business_HandleWaitSense() { return WaitSense(true); }
uint8_t Business_HandleWaitSenseNone() { return WaitSense(false); }

