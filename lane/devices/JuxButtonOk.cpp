// The OK button: a press counts once it has been seen on two consecutive
// 100 ms samples, so a contact bounce of one sample is not a press.
#include "JuxButtonOk.h"

#include "BfPublicForLinux.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"

namespace {

// Both the present and the absent counter must reach 2 before an edge is reported, so a state held
// for a single sample never changes the edge byte.
constexpr uint32_t kSettleTicks = 2;

}  // namespace

uint8_t OkButton_Detect() {
  GroundSenseRecord *record = nullptr;
  uint8_t *edge = nullptr;
  // Any flag value other than 1 to 4 returns 0 and touches no edge byte.
  switch (pDeviceParameterDynamicInfo->ExistFlag_ButtonOK) {
    case 1:
      record = pGroundSenseOne;
      edge = &GroundSense_GateStatusOne;
      break;
    case 2:
      record = pGroundSenseTwo;
      edge = &GroundSense_GateStatusTwo;
      break;
    case 3:
      record = pGroundSenseThree;
      edge = &GroundSense_GateStatusThree;
      break;
    case 4:
      record = pGroundSenseFour;
      edge = &GroundSense_GateStatusFour;
      break;
    default:
      return 0;
  }
  const bool pressed = record->ucPresent.load(std::memory_order_relaxed) != 0;
  // The edge byte holds the last reported state: at 0, a press whose counter has reached 2 sets it
  // to 1 and returns 1 once; calls while still held return 0 until a settled release returns 2.
  if (*edge == 0) {
    if (pressed && record->ulPresentTicks.load(std::memory_order_relaxed) >= kSettleTicks) {
      *edge = 1;
      return 1;
    }
  } else if (*edge == 1) {
    if (!pressed && record->ulAbsentTicks.load(std::memory_order_relaxed) >= kSettleTicks) {
      *edge = 0;
      return 2;
    }
  }
  return 0;
}

uint8_t OkButton_Poll() {
  const uint8_t result = OkButton_Detect();
  if (result == 1) {
    Debug_PrintInformation(4, "  Business_DealProcessFlow: OK button pressed\n");
  } else if (result == 2) {
    Debug_PrintInformation(4, "  Business_DealProcessFlow: OK button released\n");
  }
  return result;
}
