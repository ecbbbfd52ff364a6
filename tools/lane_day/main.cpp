// The whole lane on stand-ins, from one command: lane_day [--work DIR]
// [--binary-dir DIR] [--verbose] [--quiet] [--soak N [--server-drop-every K]
// [--camera-drop-every K] [--device-fault-every K]]. Needs the right to make
// network namespaces (root, or inside
// `unshare -rn`).
#include "DayMain.h"

int main(int argc, char **argv) { return day::LaneDayMain(argc, argv, JUX_BINARY_DIR); }
