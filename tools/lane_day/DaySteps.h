// The steps of the demo day, shared by the demo program and the end-to-end
// test: each drives the stand-ins like the vehicles and servers of a day
// and checks what the programs did.
#pragma once

#include <string>
#include <vector>

#include "LaneDay.h"

namespace day {

// One expectation of a step and whether it held.
struct Check {
  std::string step;
  std::string what;
  bool ok = false;
};

// Runs every step of the day in order; the checks of all steps, in order.
std::vector<Check> RunDay(Day &day);

// The day's closing checks: every stored record reached a server, every
// picture sent is in storage and byte for byte the one on the card, none
// twice. Waits up to limit_ms for the uploads to finish.
std::vector<Check> CloseDay(Day &day, int limit_ms);

// Soak: `vehicles` vehicles through both lanes in turn, the servers
// dropping every serverDropEvery vehicles and the camera link every
// cameraDropEvery; prints progress and the report.
struct SoakReport {
  int vehicles = 0;
  Totals totals;
  long rssStartKiB[4] = {0, 0, 0, 0};  // entrance lane, entrance image, exit lane, exit image
  long rssEndKiB[4] = {0, 0, 0, 0};
  double cpuSeconds[4] = {0, 0, 0, 0};
  double seconds = 0;
};
SoakReport Soak(Day &day, int vehicles, int serverDropEvery, int cameraDropEvery);

}  // namespace day
