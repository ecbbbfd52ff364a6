// The open, passage-hold, back-up and park-full states.
#include "JuxBusinessPassage.h"

#include "JuxBusiness.h"
#include "JuxBusinessDecision.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessWait.h"
#include "JuxParameter.h"

// File-local names carry the file's prefix: batched (unity) builds compile
// this file together with its neighbours.
namespace {

BusinessAuthExceptionHandler g_passageAuthException = nullptr;

bool PassageAtEntrance(uint8_t status) { return status < 0x80; }
uint8_t PassageIdleOf(uint8_t status) {
  return PassageAtEntrance(status) ? BUSINESS_FLOW_STATUS_IN_IDLE : BUSINESS_FLOW_STATUS_OUT_IDLE;
}

void PassageGoIdle(uint8_t status) {
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = PassageIdleOf(status);
}

bool PassageSecondLoop() { return pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo != 0; }
bool PassageBackedOut() { return Business_PassInputs().ucDirection == 2; }

// The openings the lane made on its own or on someone's word (exception,
// remote key, server, after a hold): a back-out also calls off the server
// request.
bool PassageOtherOpening(uint8_t s) {
  return s == BUSINESS_FLOW_STATUS_IN_OPEN_OTHER || s == BUSINESS_FLOW_STATUS_IN_OPEN_NONE_PLATE ||
         s == BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER || s == BUSINESS_FLOW_STATUS_OUT_OPEN_NONE_PLATE;
}

// Log place of the store without a second loop.
const char *PassageStorePlace(uint8_t s) {
  if (PassageAtEntrance(s)) return PassageOtherOpening(s) ? "14" : "16";
  return PassageOtherOpening(s) ? "22" : "24";
}

}  // namespace

void Business_SetAuthExceptionHandler(BusinessAuthExceptionHandler handler) { g_passageAuthException = handler; }

uint8_t Business_HandleOpen() {
  const uint8_t s = pBusinessFlowInfo->ucStatus;
  // A barrier command that did not reach the camera goes again; until it is
  // out the vehicle cannot have passed. Held too long, the opening is gone
  // (the lane is idle again).
  const BusinessOpening opening = Business_OpeningOut();
  if (opening == BusinessOpening::kDropped) return 0;
  const bool out = opening == BusinessOpening::kOut;
  if (PassageSecondLoop()) {
    // The loops will report the passage; only a back-out ends the opening
    // here, and then nothing is stored.
    if (PassageBackedOut()) {
      Business_CloseGate();
      if (PassageOtherOpening(s)) Business_PostRequest(0x34);
      PassageGoIdle(s);
    }
    return 0;
  }
  // No second loop: nothing will report the passage, so the vehicle counts
  // as passed once the barrier is open.
  if (!out) return 0;
  Business_SavePassRecord(PassageStorePlace(s), false);
  PassageGoIdle(s);
  return 0;
}

uint8_t Business_HandleVirtualOpen() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t idle = Business_IdleStatus();
  const BusinessOpening opening = Business_OpeningOut();
  if (opening == BusinessOpening::kDropped) return 0;
  const bool out = opening == BusinessOpening::kOut;
  if (PassageSecondLoop()) {
    if (PassageBackedOut()) {
      Business_CloseGate();
      b.ucSubStatus = 0;
      b.ucStatus = idle;
    }
    return 0;
  }
  if (!out) return 0;
  // Both records, the virtual one prepared by the server link or the
  // exceptional opening.
  b.tVirtualPassRecord.ucReliabilityFlag = Business_CheckGroundSenseCount();
  (void)PassRecord_AddRecordOrKeep(&b.tVirtualPassRecord);
  Business_SavePassRecord("X24", false);
  b.ucSubStatus = 0;
  b.ucStatus = idle;
  return 0;
}

uint8_t Business_HandleMeetWait() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t s = b.ucStatus;
  if (PassageSecondLoop() && PassageBackedOut()) {
    // A held vehicle that backs out ends its hold as a back-out ends an
    // opening, with less to undo: no barrier was commanded, nothing is
    // stored, and the claim made for it is released at the end of the step
    // (Business_SettlePassageClaim), which tells the far end.
    b.ucSubStatus = 0;
    b.ucStatus = s == BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT ? Business_IdleStatus() : PassageIdleOf(s);
    return 0;
  }
  uint8_t open = BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
  switch (s) {
    case BUSINESS_FLOW_STATUS_IN_MEET_WAIT:
      open = BUSINESS_FLOW_STATUS_IN_OPEN_OTHER;
      break;
    case BUSINESS_FLOW_STATUS_IN_MEET_WAIT_NONE_PLATE:
      open = BUSINESS_FLOW_STATUS_IN_OPEN_NONE_PLATE;
      break;
    case BUSINESS_FLOW_STATUS_OUT_MEET_WAIT:
      open = BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
      break;
    case BUSINESS_FLOW_STATUS_OUT_MEET_WAIT_NONE_PLATE:
      open = BUSINESS_FLOW_STATUS_OUT_OPEN_NONE_PLATE;
      break;
    default:
      break;
  }
  waitVehicleMeetingPass(Business_PassageCode(), open);
  return 0;
}

uint8_t Business_HandleMeetBack() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t s = b.ucStatus;
  const uint8_t passage = Business_PassageCode();
  if (passage == 0 || passage == 16) {
    b.ucStatus = PassageIdleOf(s);  // our vehicle went away
    return 0;
  }
  if (passage == 18 || passage == 33) return 0;
  // The oncoming vehicle has gone and ours still waits: decide it again.
  const bool withPlate = s == BUSINESS_FLOW_STATUS_IN_MEET_BACK || s == BUSINESS_FLOW_STATUS_OUT_MEET_BACK;
  if (PassageAtEntrance(s)) {
    b.ucStatus = withPlate ? BUSINESS_FLOW_STATUS_IN_GET_PLATE : BUSINESS_FLOW_STATUS_IN_NONE_PLATE;
    return 1;
  }
  b.ucStatus = withPlate ? BUSINESS_FLOW_STATUS_OUT_GET_PLATE : BUSINESS_FLOW_STATUS_OUT_NONE_PLATE;
  return 0;
}

uint8_t Business_HandleParkFull() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t s = b.ucStatus;
  const bool noPlate = s == BUSINESS_FLOW_STATUS_IN_FULL_NONE_PLATE;
  const uint8_t direction = Business_PassInputs().ucDirection;
  if (g_passageAuthException != nullptr) {
    g_passageAuthException(direction, BUSINESS_FLOW_STATUS_IN_IDLE, noPlate ? 1 : 0);
  } else {
    // The park-full states report their vehicle as the refusals do.
    char buffer[32];
    handleAuthException(direction, BUSINESS_FLOW_STATUS_IN_IDLE, noPlate ? 1 : 0, buffer);
  }
  // The report may have ended the wait (a back-out with a link).
  if (b.ucStatus != s) return 0;
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne == 0) return 0;
  if (Business_LoopOnePresent() == 0) {
    b.ucSubStatus = 0;
    b.ucStatus = BUSINESS_FLOW_STATUS_IN_IDLE;  // the vehicle went away
    return 0;
  }
  if (noPlate) {
    if (pDeviceParameterRunningInfo->TempVehicleFreeCount == 0) return 0;
    b.ucStatus = BUSINESS_FLOW_STATUS_IN_NONE_PLATE;
    return 1;
  }
  if (checkCurrentParkspaceFull(s) != 0) return 0;
  b.ucStatus = BUSINESS_FLOW_STATUS_IN_GET_PLATE;  // a space came free
  return 1;
}
