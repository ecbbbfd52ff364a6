// exec-charset: GBK — the announcement below is GBK on the device
#include "JuxBusinessMeet.h"

#include <cstring>

#include "JuxBusinessFlow.h"

uint8_t checkVehicleMeetingWait(uint8_t passage, uint8_t /*idle*/, uint8_t waitState, uint8_t openState,
                                char *buffer, const char *line1) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  if (passage == 16 || passage == 18 || passage == 33) {
    const unsigned char *plate = b.tVehicle.tPlate.ucVehiclePlateNumber;
    // The plate field is 10 bytes and may fill them with no zero byte, so strnlen stops at 10; a
    // full plate writes buffer[10], so buffer needs at least 11 bytes.
    const size_t n = strnlen(reinterpret_cast<const char *>(plate), 10);
    memcpy(buffer, plate, n);
    buffer[n] = '\0';
    Business_Announce(0xC0, 50, line1, buffer, "会车，请等待", nullptr, "会车，请等待，");
    b.ucStatus = waitState;
    return 1;
  }
  // This shows the message already prepared, so Business_PrepareOpenMessage must run before this
  // call.
  Business_OpenRoadGate();
  b.ucStatus = openState;
  return 0;
}
