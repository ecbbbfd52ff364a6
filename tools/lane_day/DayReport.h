// What the day and the soak say at their end: the money each lane took, a
// note on the lane's clock, the soak's report, what the entrance camera's
// working directory holds, and the verdict: one line, the last, with the
// exit status that goes with it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DaySteps.h"
#include "LaneDay.h"

namespace day {

// The day's verdict and the program's exit status (0 only when it passed).
struct Verdict {
  bool passed = false;
  int status = 1;
  std::string line;  // "verdict: passed: 93 of 93 checks held; pass records: 0 lost, 0 duplicated; ..."
};
// Passed when every check held, no pass record, picture or deduction was
// lost or duplicated and every program ended as the day asked (named
// otherwise).
Verdict VerdictOf(const std::vector<Check> &checks, const Totals &t);
// A day that could not run (the reason said).
Verdict VerdictNotRun(const std::string &why);

// Pass records stored but neither acknowledged nor still on the device.
int RecordsLost(const Totals &t);

// "42.5 yuan taken: 18.0 yuan paid before the server's release orders, ...".
std::string MoneyText(const LaneMoney &money);

// How far the lane's clock (its log's stamps) runs ahead of the system's
// local time, in which pictures are named: whole quarters of an hour,
// from the newest stamped line of the lane's log in `dir` and the log
// file's time. 0 when there is no log.
long LaneClockAheadSeconds(const std::filesystem::path &dir);
// Says once, plainly, that a capture's picture name and the lane's log
// lines are `ahead` seconds apart and why; captureSeconds (system time) is
// the example. Empty when they are not apart.
std::string ClockNote(long ahead, long long captureSeconds);

// What a lane camera's working directory holds: its files, the device-id
// file with the key masked, the pass and deduction records still on the
// device, and the lane controller's log lines on each vehicle.
void PrintWorkingDirectory(std::FILE *out, const std::string &name, const std::filesystem::path &dir);

// What the day prints once its programs ended: the checks ("ok" or
// "FAIL", step, what), the steps left out, where the working directories
// are kept, the note on the lane's clock, with entranceDir set what that
// camera's working directory holds, and last the verdict. Returns the
// program's exit status, the verdict's.
struct DayEnd {
  std::vector<Check> checks;
  Totals totals;
  std::vector<std::string> leftOut;
  std::filesystem::path work;
  std::string clockNote;
  std::filesystem::path entranceDir;  // empty: not shown (without --verbose)
};
int PrintDayEnd(std::FILE *out, const DayEnd &end);

// The soak's report: vehicles, the exit's payments (when the exit's
// vehicles paid), records, pictures, deductions, the money per lane, each
// program's memory and CPU, the closing checks and the verdict. Returns
// the program's exit status.
int PrintSoakReport(std::FILE *out, const SoakReport &r, const Totals &t, const std::vector<Check> &closing,
                    bool payments);

}  // namespace day
