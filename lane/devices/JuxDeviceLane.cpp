/*
 * A fixed FIFO of server request codes that devices post and the lane takes oldest first; g_first
 * is the oldest slot and g_count how many wait.
 */
#include "JuxDeviceLane.h"

#include "BfPublicForLinux.h"

namespace {

uint8_t g_codes[kDeviceMailboxSize];
int g_first = 0;
int g_count = 0;

}  // namespace

bool Device_PostServerRequest(uint8_t code) {
  if (g_count == kDeviceMailboxSize) {
    Debug_PrintInformation(3, "  Device_PostServerRequest: mailbox full, request 0x%02X not posted\n", code);
    return false;
  }
  // The new code goes just past the newest, wrapping: with g_first 6 and g_count 3 it lands in
  // slot 1.
  g_codes[(g_first + g_count) % kDeviceMailboxSize] = code;
  ++g_count;
  return true;
}

bool Device_TakeServerRequest(uint8_t &code) {
  if (g_count == 0) return false;
  code = g_codes[g_first];
  g_first = (g_first + 1) % kDeviceMailboxSize;
  --g_count;
  return true;
}

void Device_ClearServerRequests() {
  g_first = 0;
  g_count = 0;
}
