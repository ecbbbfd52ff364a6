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

int Usage() {
  std::fprintf(stderr,
               "usage: lane_day [--work DIR] [--binary-dir DIR] [--verbose] [--quiet] [--soak N [--server-drop-every K] "
               "[--camera-drop-every K] [--device-fault-every K]]\n"
               "  --verbose  also raw board frames, serial bytes, picture paths and the links' sign-in and heartbeats,\n"
               "             and at the end what the entrance camera's working directory holds\n"
               "  --quiet    no timeline, only the checks\n"
               "The last line is the verdict; the exit status is 0 only when it passed.\n");
  return 2;
}

}  // namespace

bool ParseProgramOptions(int argc, char **argv, const char *binaryDir, ProgramOptions *out) {
  ProgramOptions p;
  DayOptions &options = p.day;
  options.work = "day";
  options.binaryDir = binaryDir;
  options.whiteList = {kWhiteListed, kListedCard};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--quiet") {
      options.echo = false;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if ((a == "--work") && (v = value())) {
      options.work = v;
    } else if (a == "--binary-dir" && (v = value())) {
      options.binaryDir = v;
    } else if (a == "--soak" && (v = value())) {
      p.soak = std::atoi(v);
    } else if (a == "--server-drop-every" && (v = value())) {
      p.serverDrop = std::atoi(v);
    } else if (a == "--camera-drop-every" && (v = value())) {
      p.cameraDrop = std::atoi(v);
    } else if (a == "--device-fault-every" && (v = value())) {
      p.deviceFault = std::atoi(v);
    } else {
      return false;
    }
  }
  // The programs run in working directories of their own: both paths are
  // taken from where lane_day was started.
  options.work = std::filesystem::absolute(options.work);
  options.binaryDir = std::filesystem::absolute(options.binaryDir).string();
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

int LaneDayMain(int argc, char **argv, const char *binaryDir) {
  ProgramOptions program;
  if (!ParseProgramOptions(argc, argv, binaryDir, &program)) return Usage();
  const DayOptions &options = program.day;
  const int soak = program.soak, serverDrop = program.serverDrop, cameraDrop = program.cameraDrop,
            deviceFault = program.deviceFault;
  day::Day d(options);
  std::string error;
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
    const auto closing = day::CloseDay(d, 120000);
    const day::Totals t = d.Count();
    const int status = day::PrintSoakReport(stdout, r, t, closing, deviceFault >= 0);
    d.Stop();
    return status;
  }
  std::vector<day::Check> checks = day::RunDay(d);
  for (const auto &c : day::CloseDay(d, 60000)) checks.push_back(c);
  // Counted while the stand-ins still hold what they received (the
  // programs have ended with the closing checks).
  const day::Totals totals = d.Count();
  d.Stop();
  if (d.timeline().late() > 0)
    std::printf("(%zu lines came too late for their place and were printed at the first point still open)\n",
                d.timeline().late());
  DayEnd end;
  end.checks = std::move(checks);
  end.totals = totals;
  end.leftOut = d.leftOut();
  end.work = options.work;
  end.clockNote = ClockNote(LaneClockAheadSeconds(d.entrance().dir), d.entrance().lastCapture);
  if (options.verbose) end.entranceDir = d.entrance().dir;
  return PrintDayEnd(stdout, end);
}

}  // namespace day
