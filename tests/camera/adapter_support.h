// Helpers of the tests of the lane controller's camera adapter and plate
// queue. Header-only, so that the other camera tests do not link the adapter
// (and with it the camera library's load-time time-zone thread).
#pragma once

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"

namespace camtest {

// A 10-byte plate field up to its first NUL.
inline std::string plate_of(const unsigned char (&field)[10]) {
  const auto *text = reinterpret_cast<const char *>(field);
  return std::string(text, strnlen(text, sizeof field));
}

// The lane controller's state the camera adapter reads or writes, at its
// start values: zone UTC, the program calendar at UTC + 8 h, the levelled
// log to its daily file (stamp on the next line) and an empty RS232 ring.
inline void reset_lane_adapter() {
  setenv("TZ", "UTC", 1);
  tzset();
  usTimeZoneDefault = 8;
  ulTimeZoneTimeBySecond = 28800;
  Parameter_DebugPrintInformationFlag = 2;
  Debug_PrintInformationFlag = 1;
  Camera_ResetSerialRing();
}

}  // namespace camtest
