// The program lane_day: the demo's day, or with --soak the soak run, on the
// real programs of binaryDir (the build holding lane/WUV80XN and
// imageservice/wuva_image, unless --binary-dir names another). Prints the
// timeline, the checks and, last, the verdict; returns the exit status (0
// only when the verdict passed; 2 for a wrong option, after the usage on
// standard error). --help prints the usage on standard output and returns 0.
#pragma once

namespace day {

int LaneDayMain(int argc, char **argv, const char *binaryDir);

}  // namespace day
