/*
 * Reported lines wait in held_ until the caller settles a horizon. Settle prints every held line
 * before that horizon in time order and moves it to settled_, and Flush does the same for all of
 * them. A line reported with a time before the horizon is moved up to the horizon and counted as
 * late. One mutex guards all of the state, so reporting threads and the settling thread can run at
 * once.
 */
#include "Timeline.h"

#include <algorithm>

namespace day {

std::string FormatLine(const Line &line) {
  char at[32];
  // A width of seven keeps the column aligned: 4.79 prints as "   4.79s  ".
  std::snprintf(at, sizeof at, "%7.2fs  ", line.at);
  std::string where = line.where;
  if (where.size() < 9) where.resize(9, ' ');
  return at + where + " " + line.what;
}

Timeline::Timeline(bool echo, bool verbose) : echo_(echo), verbose_(verbose), begin_(Clock::now()) {}

double Timeline::Seconds(Clock::time_point at) const { return std::chrono::duration<double>(at - begin_).count(); }

void Timeline::Report(Clock::time_point at, const std::string &where, const std::string &who, const std::string &what,
                      bool verbose) {
  // The actor in a column of its own; a line without one stands as given.
  std::string actor = who;
  // Seven characters plus the joining blank fill the eight-column actor field; a longer actor is
  // kept whole and pushes its text right.
  if (!actor.empty() && actor.size() < 7) actor.resize(7, ' ');
  Line line{Seconds(at), where, actor.empty() ? what : actor + " " + what, verbose};
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: with the horizon at 5.0, a line reported at 4.2 is stamped 5.0, because lines up to
  // 5.0 are already out.
  if (line.at < horizon_) {
    line.at = horizon_;
    ++late_;
  }
  held_.push_back(std::move(line));
}

void Timeline::Add(const std::string &where, const std::string &who, const std::string &what, bool verbose) {
  Report(Clock::now(), where, who, what, verbose);
}

void Timeline::PrintLocked(const Line &line) {
  settled_.push_back(line);
  // settled_ keeps verbose lines even when they are not printed, so Lines() still returns them.
  if (line.verbose && !verbose_) return;
  if (echo_) {
    std::printf("%s\n", FormatLine(line).c_str());
    std::fflush(stdout);
  }
}

void Timeline::Settle(Clock::time_point horizon) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The max keeps the horizon from moving back when the caller passes an earlier point.
  const double until = std::max(horizon_, Seconds(horizon));
  // Stable: lines of one time keep the order they were reported in.
  std::stable_sort(held_.begin(), held_.end(), [](const Line &a, const Line &b) { return a.at < b.at; });
  // held_ is now sorted, so every line before this point is earlier than the horizon; a line
  // exactly at the horizon stays held.
  const auto end = std::find_if(held_.begin(), held_.end(), [&](const Line &l) { return l.at >= until; });
  for (auto it = held_.begin(); it != end; ++it) PrintLocked(*it);
  held_.erase(held_.begin(), end);
  horizon_ = until;
}

void Timeline::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::stable_sort(held_.begin(), held_.end(), [](const Line &a, const Line &b) { return a.at < b.at; });
  for (const Line &l : held_) PrintLocked(l);
  // Raising the horizon clamps any later report whose time falls before lines already flushed.
  if (!held_.empty()) horizon_ = std::max(horizon_, held_.back().at);
  held_.clear();
}

std::vector<Line> Timeline::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Line> all = settled_;
  all.insert(all.end(), held_.begin(), held_.end());
  std::stable_sort(all.begin(), all.end(), [](const Line &a, const Line &b) { return a.at < b.at; });
  return all;
}

std::vector<Line> Timeline::Printed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Line> out;
  for (const Line &l : settled_)
    if (!l.verbose || verbose_) out.push_back(l);
  return out;
}

size_t Timeline::late() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return late_;
}

}  // namespace day
