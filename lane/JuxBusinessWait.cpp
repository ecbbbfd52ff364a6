// exec-charset: GBK — the announcements and log lines below are GBK on the device
//
// The server waits, the refusals and the exceptional openings.
#include "JuxBusinessWait.h"

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxParameter.h"

namespace {

bool Entrance() { return Business_IsEntrance(); }

// The current plate as a zero-terminated text (the field has no terminator
// when all ten bytes are used). out: at least 11 bytes.
const char *CurrentPlateText(char *out) {
  const unsigned char *plate = pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber;
  const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
  memcpy(out, plate, n);
  out[n] = '\0';
  return out;
}

// The network-exception time-out has run out and the rule lets the barrier
// open. A time-out of 0 switches the rule off.
bool TimedOutAndMayOpen() {
  return pDeviceParameterDynamicInfo->NetException_Timeout != 0 && pBusinessFlowInfo->usCountDown.load() == 0 &&
         Business_NetExceptionAutoOpen();
}

void RestartNetExceptionCountdown() {
  pBusinessFlowInfo->usCountDown.store(pDeviceParameterDynamicInfo->NetException_Timeout);
}

// Asks the server and waits for its answer (sub-status 2).
void Ask(uint8_t code) {
  Business_PostWaitRequest(code);
  pBusinessFlowInfo->ucSubStatus = 2;
}

// The vehicle backed out while its request was out: call the request off
// and go idle.
void CancelAndGoIdle(uint8_t idle) {
  Business_PostRequest(0x34);
  pBusinessFlowInfo->ucSubStatus = 0;
  pBusinessFlowInfo->ucStatus = idle;
}

bool NoPlateInField(const unsigned char *plate) { return plate[0] == 0; }

// The payment state a waiting plated exit (or virtual) vehicle moves to
// once its fee is paid for; 0 for the other waits.
uint8_t PayStateOf(uint8_t status) {
  switch (status) {
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
      return BUSINESS_FLOW_STATUS_OUT_PAY_LONG;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
      return BUSINESS_FLOW_STATUS_OUT_PAY;
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
      return BUSINESS_FLOW_STATUS_VIRTUAL_PAY;
    default:
      return 0;
  }
}

}  // namespace

bool Business_NetExceptionAutoOpen() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const bool side = (d.ParaBusiness_RoadWayType == 1 && d.NetException_AutoOpenGateAndSave_Enter != 0) ||
                    (d.ParaBusiness_RoadWayType == 2 && d.NetException_AutoOpenGateAndSave_Exit != 0);
  return side && isInsideTimeSegment(d.NetException_AutoPassTimeStart, d.NetException_AutoPassTimeEnd) == 1;
}

uint8_t handleConfirm(uint8_t code, uint8_t direction, uint8_t idle, uint8_t noPlate, char *buffer) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  switch (b.ucSubStatus) {
    case 0:
      b.pCommServer = Business_GetCommunicationDevice();
      if (b.pCommServer != nullptr) {
        Ask(code);
        break;
      }
      Business_Announce(0xF0, 50, "临时车", CurrentPlateText(buffer), "查询中", nullptr, "查询中");
      b.ucSubStatus = 1;
      RestartNetExceptionCountdown();
      Debug_PrintInformation(3, "  handleConfirm 0: NetException_Timeout=%d\n", d.NetException_Timeout);
      break;
    case 1:
      b.pCommServer = Business_GetCommunicationDevice();
      if (b.pCommServer != nullptr) {
        Ask(code);
      } else if (TimedOutAndMayOpen()) {
        openDoorGate(BUSINESS_REMOTE_NET_TIMEOUT, noPlate, buffer);
      }
      break;
    case 2:
    case 3: {
      const bool online = Business_GetCommunicationDevice() != nullptr;
      if (direction == 2 && online) {
        CancelAndGoIdle(idle);
        break;
      }
      // The link dropped after the request went out and is back (signed in
      // again, its protocol word reset): the request was lost with the old
      // connection, so ask again and wait for that answer.
      if (online && b.ucSubStatus == 3) {
        Debug_PrintInformation(3, "  handleConfirm 3: link online again, request 0x%02x posted again\n", code);
        Ask(code);
        break;
      }
      if (online || b.ucStatus == idle) break;
      // The link dropped after the request went out: the time-out starts
      // once more from here, then the rule applies.
      if (b.ucSubStatus == 2) {
        b.ucSubStatus = 3;
        RestartNetExceptionCountdown();
      } else if (TimedOutAndMayOpen()) {
        openDoorGate(BUSINESS_REMOTE_NET_TIMEOUT, noPlate, buffer);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

uint8_t handleAuthException(uint8_t direction, uint8_t idle, uint8_t /*noPlate*/, char * /*buffer*/) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (pDeviceParameterDynamicInfo->AuthException_HandleMode == 0) return 0;
  switch (b.ucSubStatus) {
    case 0:
      b.ucSubStatus = Business_PostRequest(0x3A) != nullptr ? 2 : 1;
      break;
    case 1:
      if (Business_PostRequest(0x3A) != nullptr) b.ucSubStatus = 2;
      break;
    case 2:
      if (direction == 2 && Business_GetCommunicationDevice() != nullptr) CancelAndGoIdle(idle);
      break;
    default:
      break;
  }
  return 0;
}

void handleNetExceptionRadioButton() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (d.NetException_RadioOpenGateAndSave == 0) return;
  char buffer[32];
  const bool refusalsToo = d.AuthException_HandleMode == 1;
  switch (pBusinessFlowInfo->ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
    case BUSINESS_FLOW_STATUS_VIRTUAL_PAY:
      openDoorGate(BUSINESS_REMOTE_OK_BUTTON, 0, buffer);
      break;
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
      openDoorGate(BUSINESS_REMOTE_OK_BUTTON, 1, buffer);
      break;
    case BUSINESS_FLOW_STATUS_IN_FULL_LONG:
    case BUSINESS_FLOW_STATUS_IN_FULL_LONG_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_FULL_TEMP:
    case BUSINESS_FLOW_STATUS_IN_REFUSE_SPARE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_SPARE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE:
      if (refusalsToo) openDoorGate(BUSINESS_REMOTE_OK_BUTTON, 0, buffer);
      break;
    case BUSINESS_FLOW_STATUS_IN_FULL_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE:
      if (refusalsToo) openDoorGate(BUSINESS_REMOTE_OK_BUTTON, 1, buffer);
      break;
    default:
      // 0x53 (repeated card entry) and 0xF0 (locked vehicle) among them.
      break;
  }
}

void Business_ServiceException() {
  switch (pBusinessFlowInfo->ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
      break;
    default:
      return;
  }
  if (!Business_NetExceptionAutoOpen()) return;
  char buffer[32];
  // No generated plate here: a vehicle without plate keeps the empty plate
  // of its entry.
  openDoorGate(BUSINESS_REMOTE_SERVICE_RULE, 0, buffer);
}

void openDoorGate(uint8_t kind, uint8_t noPlate, char *buffer) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const bool virtualMode = pDeviceParameterDynamicInfo->VirtualDeviceFlag == 1;
  Debug_PrintInformation(3, "  openDoorGate,异常开闸类型：%d\n", kind);
  if (b.ucStatus == BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM || b.ucStatus == BUSINESS_FLOW_STATUS_VIRTUAL_PAY) {
    // The pass record was prepared at the decision.
    fillVirtualPassRecord(kind);
  } else {
    fillWaitedPassRecord(noPlate, kind, buffer);
    if (virtualMode) fillVirtualPassRecord(kind);
  }
  Business_PrepareOpenMessage(0xB0, "临时车");
  Business_OpenRoadGate();
  if (virtualMode) {
    b.ucStatus = BUSINESS_FLOW_STATUS_VIRTUAL_OPEN;
  } else {
    b.ucStatus = Entrance() ? BUSINESS_FLOW_STATUS_IN_OPEN_OTHER : BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER;
  }
}

// ---- state handlers --------------------------------------------------------------

// 0x50 0x51 0x53 / 0xC0 0xC1: the temporary authorisation of a plated
// vehicle; 0x52 / 0xC2 without plate; 0xF1 the full authorisation.
// Leaves to: idle (back-out), 0x66 / 0xD7 / 0xF4 (exceptional opening); the
// server link moves the lane on its answer.
uint8_t Business_HandleConfirm() {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const uint8_t direction = Business_PassInputs().ucDirection;
  char buffer[32];
  // The server's payment notice for this vehicle came, and a device had
  // settled a charge for it before (a restart, a late answer): it pays.
  const uint8_t paying = PayStateOf(b.ucStatus);
  if (paying != 0 && Business_SettledChargePays()) {
    b.ucStatus = paying;
    b.ucSubStatus = 0;
    return 1;
  }
  switch (b.ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_CARD:
      return handleConfirm(0x33, direction, BUSINESS_FLOW_STATUS_IN_IDLE, 0, buffer);
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
      return handleConfirm(0x33, direction, BUSINESS_FLOW_STATUS_IN_IDLE, 1, buffer);
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_LONG:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
      return handleConfirm(0x33, direction, BUSINESS_FLOW_STATUS_OUT_IDLE, 0, buffer);
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
      return handleConfirm(0x33, direction, BUSINESS_FLOW_STATUS_OUT_IDLE, 1, buffer);
    case BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM:
      return handleConfirm(0x2F, direction, Business_IdleStatus(),
                           NoPlateInField(b.tVehicle.tPlate.ucVehiclePlateNumber) ? 1 : 0, buffer);
    default:
      return 0;
  }
}

// 0x70 0x71 0x72 / 0xE0 0xE1 0xE2 0xF0: refused. Leaves to idle after a
// back-out with a link; a new plate or the OK button end it otherwise.
uint8_t Business_HandleAuthException() {
  const uint8_t direction = Business_PassInputs().ucDirection;
  char buffer[32];
  switch (pBusinessFlowInfo->ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_REFUSE_SPARE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE:
      return handleAuthException(direction, BUSINESS_FLOW_STATUS_IN_IDLE, 0, buffer);
    case BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE:
      return handleAuthException(direction, BUSINESS_FLOW_STATUS_IN_IDLE, 1, buffer);
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_SPARE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_LOCKED:
      return handleAuthException(direction, BUSINESS_FLOW_STATUS_OUT_IDLE, 0, buffer);
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE:
      return handleAuthException(direction, BUSINESS_FLOW_STATUS_OUT_IDLE, 1, buffer);
    default:
      return 0;
  }
}
