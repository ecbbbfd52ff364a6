// How the programs the day started ended, and what the day makes of it.
//
// A program runs until the day stops it. At the stop (SIGTERM to each) the
// lane controller ends by that signal (it has no handler for it: its
// process never ends by itself) and the image service exits 0 (its
// orderly stop). Before the stop a program may end only by a kill the day
// or the soak made itself, through the rig (rig::Process::Signal or Stop,
// which write the signal down), and then by that signal. Anything else
// fails the day and names the program: an end of its own during the day,
// any other signal or a non-zero status at the stop, or a program still
// running when the grace time after the stop signal ran out (a hang at the
// stop, ended by SIGKILL).
#pragma once

#include <string>

#include "ProgramRig.h"

namespace day {

enum class ProgramKind { kLaneController, kImageService };

// One program the day started, as it ended.
struct ProgramRun {
  std::string name;  // where and which: "exit WUV80XN"
  ProgramKind kind = ProgramKind::kLaneController;
  rig::Process::End end;
  bool atStop = false;  // still running when the day came to stop it
  bool hung = false;    // outlived the grace time after the stop signal and was killed
  int graceMs = 0;      // that grace time
};

// The grace time a program has after the stop signal.
inline constexpr int kStopGraceMs = 10000;

// Whether `status` (as rig::Process reports it) is the end `signal` asks of
// a program of this kind: the image service exits 0 on SIGTERM and SIGINT,
// everything else ends by the signal itself.
bool EndedAsSignalled(ProgramKind kind, int signal, int status);
// "exit status 3", "killed by SIGSEGV (signal 11)".
std::string HowItEnded(int status);
// What is wrong with how the program ended ("exit WUV80XN ended during the
// day: killed by SIGSEGV (signal 11)"); empty when nothing is.
std::string ProgramEndProblem(const ProgramRun &run);

}  // namespace day
