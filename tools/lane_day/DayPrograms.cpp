/*
 * Judges how each program the day started ended, from the status rig::Process reports: below 0 it
 * did not end, below 1000 it is an exit status, and 1000 plus n means killed by signal n.
 * ProgramEndProblem checks a run in order (never ended, hung at the stop, ended before the stop,
 * then the stop itself), leaning on EndedAsSignalled for the expected end and on HowItEnded for
 * wording.
 */
#include "DayPrograms.h"

#include <signal.h>
#include <string.h>

#include <cstdio>

namespace day {

namespace {

std::string SignalName(int signal) {
  // sigabbrev_np gives the name without its "SIG" prefix, or null for a number it does not know.
  const char *abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "an unknown signal";
}

}  // namespace

bool EndedAsSignalled(ProgramKind kind, int signal, int status) {
  if (kind == ProgramKind::kImageService && (signal == SIGTERM || signal == SIGINT)) return status == 0;
  // A lane controller killed by SIGTERM (15) reports 1015 and matches.
  return status == 1000 + signal;
}

std::string HowItEnded(int status) {
  if (status < 0) return "did not end";
  if (status < 1000) return "exit status " + std::to_string(status);
  return "killed by " + SignalName(status - 1000) + " (signal " + std::to_string(status - 1000) + ")";
}

std::string ProgramEndProblem(const ProgramRun &run) {
  const rig::Process::End &e = run.end;
  if (!e.ended) return run.name + " did not end even when killed";
  if (run.hung) {
    char grace[32];
    std::snprintf(grace, sizeof grace, "%g s", run.graceMs / 1000.0);
    return run.name + " did not end within " + grace + " of the stop signal (" + SignalName(SIGTERM) +
           ") and was killed";
  }
  if (!run.atStop) {
    // Before the stop only a kill the day made itself, ended by that kill.
    if (e.lastSignal == 0) return run.name + " ended during the day: " + HowItEnded(e.status);
    if (EndedAsSignalled(run.kind, e.lastSignal, e.status)) return "";
    return run.name + " ended during the day: " + HowItEnded(e.status) + " after the day sent it " +
           SignalName(e.lastSignal);
  }
  if (EndedAsSignalled(run.kind, SIGTERM, e.status)) return "";
  return run.name + " ended badly at the stop: " + HowItEnded(e.status) +
         (run.kind == ProgramKind::kImageService ? " (an orderly stop exits 0)" : " (the stop signal should end it)");
}

}  // namespace day
