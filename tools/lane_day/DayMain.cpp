// The program lane_day (main.cpp only hands over to it).
#include "DayMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DayProgram.h"
#include "DayReport.h"
#include "DaySteps.h"
#include "LaneDay.h"

namespace day {

namespace {

// The usage: on standard output when asked for (--help), on standard
// error after a wrong option.
void Usage(std::FILE *to, const char *binaryDir) {
  // The %s takes binaryDir, so the default shown is whatever the caller passed in.
  std::fprintf(to,
               "usage: lane_day [--work DIR] [--binary-dir DIR] [--verbose] [--quiet]\n"
               "                [--soak N [--server-drop-every K] [--camera-drop-every K] [--device-fault-every K]]\n"
               "Runs a day of a parking lot on the real WUV80XN and wuva_image against the stand-ins: an entrance\n"
               "and an exit, each a camera with both programs in network namespaces of their own (root, or inside\n"
               "`unshare -rn`), the cars, servers and devices played by the stand-ins. Prints the day as a timeline,\n"
               "what it checked and, as the last line, the verdict; the exit status is 0 only when it passed.\n"
               "  --work DIR              the sites' working directories go below DIR, emptied first (default: day)\n"
               "  --binary-dir DIR        the build holding lane/WUV80XN and imageservice/wuva_image\n"
               "                          (default: %s)\n"
               "  --verbose               also raw board frames, serial bytes, picture paths and the links' sign-in\n"
               "                          and heartbeats, and at the end what the entrance camera's directory holds\n"
               "  --quiet                 no timeline, only the checks and the verdict\n"
               "  --soak N                instead of the day, N vehicles through both lanes in turn, then the soak's\n"
               "                          report (records, pictures, the money tally, memory and CPU) and verdict\n"
               "  --server-drop-every K   soak: the server stand-ins go away and come back every K vehicles (default 200)\n"
               "  --camera-drop-every K   soak: the camera event links drop every K vehicles (default 70)\n"
               "  --device-fault-every K  soak: the exit's vehicles pay through its devices in turn, K paying vehicles\n"
               "                          a device, and each turn after the first begins with a fault of its device\n"
               "                          for two vehicles (0: no faults; without it the exit's vehicles pay nothing)\n"
               "  --help                  this text\n"
               "Relative paths are taken from where lane_day starts.\n",
               binaryDir);
}

}  // namespace

// Builds the options in a local and writes *out only when every argument parsed. Any failure
// leaves *out untouched. --help only sets a flag and parsing goes on, so a later wrong option
// still returns false.
bool ParseProgramOptions(int argc, char **argv, const char *binaryDir, ProgramOptions *out) {
  ProgramOptions p;
  DayOptions &options = p.day;
  options.work = "day";
  options.binaryDir = binaryDir;
  options.whiteList = {kWhiteListed, kListedCard};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument by advancing i, or gives nullptr when none is left. For "lane_day
    // --work", i is 1 and 2 < 2 fails, so the branch falls through to the final else and the parse
    // fails.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--help" || a == "-h") {
      p.help = true;
    } else if (a == "--quiet") {
      options.echo = false;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if ((a == "--work") && (v = value())) {
      options.work = v;
    } else if (a == "--binary-dir" && (v = value())) {
      options.binaryDir = v;
    } else if (a == "--soak" && (v = value())) {
      // std::atoi gives 0 for text that is not a number, so "--soak x" leaves soak at 0 and
      // LaneDayMain runs the day instead.
      p.soak = std::atoi(v);
    } else if (a == "--server-drop-every" && (v = value())) {
      p.serverDrop = std::atoi(v);
    } else if (a == "--camera-drop-every" && (v = value())) {
      p.cameraDrop = std::atoi(v);
    } else if (a == "--device-fault-every" && (v = value())) {
      // Passed on unchanged. LaneDayMain tests it with >= 0 when printing the soak report.
      p.deviceFault = std::atoi(v);
    } else {
      return false;
    }
  }
  // The programs run in working directories of their own: both paths are
  // taken from where lane_day was started.
  options.work = std::filesystem::absolute(options.work);
  options.binaryDir = std::filesystem::absolute(options.binaryDir).string();
  // A soak turns off the timeline even without --quiet and trims commands. quietBoard is set on
  // both paths.
  if (p.soak > 0) {
    options.echo = false;
    options.quietBoard = true;
    options.trimCommands = true;
  } else {
    options.quietBoard = true;
  }
  *out = std::move(p);
  return true;
}

// The exit status is 2 for a wrong option, 0 for --help, and 1 when the start or the soak fails.
// Otherwise it is whatever the printed report returns.
int LaneDayMain(int argc, char **argv, const char *binaryDir) {
  ProgramOptions program;
  if (!ParseProgramOptions(argc, argv, binaryDir, &program)) {
    Usage(stderr, binaryDir);
    return 2;
  }
  if (program.help) {
    Usage(stdout, binaryDir);
    return 0;
  }
  const DayOptions &options = program.day;
  const int soak = program.soak, serverDrop = program.serverDrop, cameraDrop = program.cameraDrop,
            deviceFault = program.deviceFault;
  day::Day d(options);
  std::string error;
  // Stop still runs after a failed Start. A not-run verdict is printed, so standard output still
  // ends with a verdict line.
  if (!d.Start(&error)) {
    std::fprintf(stderr, "lane_day: %s\n", error.c_str());
    d.Stop();
    std::printf("%s\n", day::VerdictNotRun(error).line.c_str());
    return 1;
  }
  if (soak > 0) {
    const day::SoakReport r = day::Soak(d, soak, serverDrop, cameraDrop, deviceFault);
    if (!r.error.empty()) {
      std::fprintf(stderr, "lane_day: %s\n", r.error.c_str());
      d.Stop();
      std::printf("%s\n", day::VerdictNotRun(r.error).line.c_str());
      return 1;
    }
    // The soak's closing gets 120000 as its limit, twice the 60000 the day's closing gets.
    const auto closing = day::CloseDay(d, 120000);
    const day::Totals t = d.Count();
    const int status = day::PrintSoakReport(stdout, r, t, closing, deviceFault >= 0);
    d.Stop();
    return status;
  }
  std::vector<day::Check> checks = day::RunDay(d);
  // The closing checks go after the day's own, so the verdict judges them together.
  for (const auto &c : day::CloseDay(d, 60000)) checks.push_back(c);
  // Counted while the stand-ins still hold what they received (the
  // programs have ended with the closing checks).
  const day::Totals totals = d.Count();
  d.Stop();
  // The late count is read after Stop, so every line the timeline took is included.
  if (d.timeline().late() > 0)
    std::printf("(%zu lines came too late for their place and were printed at the first point still open)\n",
                d.timeline().late());
  DayEnd end;
  end.checks = std::move(checks);
  end.totals = totals;
  end.leftOut = d.leftOut();
  end.work = options.work;
  // Both the clock note and the verbose listing come from the entrance's directory only.
  end.clockNote = ClockNote(LaneClockAheadSeconds(d.entrance().dir), d.entrance().lastCapture);
  if (options.verbose) end.entranceDir = d.entrance().dir;
  return PrintDayEnd(stdout, end);
}

}  // namespace day
