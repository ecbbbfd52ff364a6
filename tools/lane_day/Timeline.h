// The day's timeline: what happened, where, at the time it happened, printed
// in that order. Events are reported with their own time (the camera
// stand-in's receive time of a command, a server stand-in's receive or send
// time of a frame, a log line's stamp, ...), so lines found in the same poll
// still come out cause before effect. Lines are held for a short while and
// printed once no earlier line can still arrive (see Settle).
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace day {

// One line of the timeline.
struct Line {
  double at = 0;      // seconds since the day began
  std::string where;  // "entrance", "exit", "day"
  std::string what;   // the actor (camera, lane, front, board, ...) padded to 8, then the text
  bool verbose = false;  // raw frames, picture paths: printed only with --verbose
};

// "   4.79s  entrance  front   answers 22: refused": how a line is printed.
std::string FormatLine(const Line &line);

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  // echo: print to standard output as the lines settle; verbose: print the
  // verbose lines too. Without echo the same lines are kept as printed.
  explicit Timeline(bool echo, bool verbose = false);

  // An event at its own time. `who` is the actor ("lane", "front", "board",
  // "barrier", "camera", "reader", ...; empty: the line stands as given),
  // `what` what it did, in words an operator reads. A verbose line is kept,
  // and printed only with verbose.
  void Report(Clock::time_point at, const std::string &where, const std::string &who, const std::string &what,
              bool verbose = false);
  // The same, happening now.
  void Add(const std::string &where, const std::string &who, const std::string &what, bool verbose = false);
  // A line as it stands (no actor column), happening now.
  void Add(const std::string &where, const std::string &text) { Add(where, "", text); }

  // Prints, in time order, the lines held that happened before `horizon`:
  // the caller promises that every event before it has been reported. A
  // line reported later with an earlier time is placed at the horizon (it
  // cannot be printed before lines already out) and counted in late().
  void Settle(Clock::time_point horizon);
  // Prints every line held.
  void Flush();

  // Every line (verbose ones included), in time order.
  std::vector<Line> Lines() const;
  // The lines as printed (or as they would have been without echo), in
  // print order; verbose ones only when verbose.
  std::vector<Line> Printed() const;
  size_t late() const;

  double Seconds(Clock::time_point at) const;
  // The point `seconds` after the day began.
  Clock::time_point At(double seconds) const {
    return begin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  double Now() const { return Seconds(Clock::now()); }
  Clock::time_point begin() const { return begin_; }

 private:
  void PrintLocked(const Line &line);

  bool echo_;
  bool verbose_;
  Clock::time_point begin_;
  mutable std::mutex mutex_;
  std::vector<Line> held_;     // reported, not yet printed
  std::vector<Line> settled_;  // out, in print order, verbose ones included
  double horizon_ = -1;  // seconds: every line before it is out
  size_t late_ = 0;
};

}  // namespace day
