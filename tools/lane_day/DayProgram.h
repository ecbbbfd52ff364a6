// The options of the program lane_day (DayMain.h), parsed apart from
// running them.
#pragma once

#include "LaneDay.h"

namespace day {

// The day's options (the working and binary directories made absolute:
// the programs run in working directories of their own), and the soak's.
struct ProgramOptions {
  DayOptions day;
  int soak = 0;  // vehicles; 0 runs the day
  int serverDrop = 200, cameraDrop = 70;
  int deviceFault = -1;  // the exit's vehicles pay nothing
  bool help = false;     // --help: the usage, nothing run
};
// false for an option it does not know (or one without its value).
// binaryDir: the default build holding the programs.
bool ParseProgramOptions(int argc, char **argv, const char *binaryDir, ProgramOptions *out);

}  // namespace day
