// The demo's day with assertions: an entrance and an exit, each with its
// lane controller and image service in network namespaces of their own,
// against the camera, server, cloud and object-storage stand-ins. Every
// step's checks hold; every picture stored is the object uploaded, none
// lost, none twice; the timeline an operator reads comes out in time order,
// each cause before its effect.
#include <gtest/gtest.h>

#include <string>

#include "DaySteps.h"
#include "JuxTestSupport.h"
#include "LaneDay.h"

namespace {

std::string Timeline(day::Day &d) {
  std::string out;
  for (const auto &l : d.timeline().Printed()) out += day::FormatLine(l) + "\n";
  return out;
}

// The index of the first printed line at `where` from `from` on whose text
// holds `text`; lines.size() when none.
size_t Find(const std::vector<day::Line> &lines, const std::string &where, const std::string &text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if ((where.empty() || lines[i].where == where) && lines[i].what.find(text) != std::string::npos) return i;
  return lines.size();
}

// What the timeline must show of the day, as printed (without --verbose).
void ExpectReadableTimeline(const std::vector<day::Line> &lines) {
  const size_t end = lines.size();
  // In time order, as printed.
  for (size_t i = 1; i < end; ++i)
    EXPECT_LE(lines[i - 1].at, lines[i].at) << "out of order: " << day::FormatLine(lines[i - 1]) << " / "
                                            << day::FormatLine(lines[i]);
  // No long silence without a line saying why the day waits (the bound is
  // generous: a loaded machine stretches the programs' answers, not the
  // day's own waits).
  for (size_t i = 1; i < end; ++i) {
    if (lines[i].at - lines[i - 1].at < 8.0) continue;
    EXPECT_NE(lines[i - 1].what.find("waiting"), std::string::npos)
        << "a silent gap before: " << day::FormatLine(lines[i]);
  }
  // Each board text once.
  for (size_t i = 1; i < end; ++i) {
    const bool same = lines[i].where == lines[i - 1].where && lines[i].what == lines[i - 1].what &&
                      lines[i].what.find("board   shows") == 0;
    EXPECT_FALSE(same) << "twice: " << day::FormatLine(lines[i]);
  }
  // Refused, then granted: the lane asks, the server answers, the board
  // and the barrier follow the answer; nothing opens before the grant.
  const size_t refusedStep = Find(lines, "day", "== a temporary car refused");
  const size_t asked = Find(lines, "entrance", "lane    asks the front server whether 粤B20002 may pass", refusedStep);
  const size_t refused = Find(lines, "entrance", "front   answers 22: refused", refusedStep);
  const size_t refusalShown = Find(lines, "entrance", "board   shows \"粤B20002\" | \"临时车请联系管理员", refusedStep);
  const size_t granted = Find(lines, "entrance", "front   answers 36: granted", refusedStep);
  const size_t opened = Find(lines, "entrance", "barrier opens", refusedStep);
  const size_t nextStep = Find(lines, "day", "== ", refusedStep + 1);
  ASSERT_LT(granted, end);
  EXPECT_LT(asked, refused);
  EXPECT_LT(refused, refusalShown);
  EXPECT_LT(refusalShown, granted);
  EXPECT_LT(granted, opened) << "the barrier opened before the server granted";
  EXPECT_LT(opened, nextStep);
  EXPECT_LT(Find(lines, "entrance", "day     waiting", refused), granted) << "no line says why the day waits";
  // The release order: the server sends it, then the barrier opens and the
  // lane answers; nothing opened before it.
  const size_t releaseStep = Find(lines, "day", "== a release order");
  const size_t order = Find(lines, "entrance", "front   sends a release order (0x37): let 粤B30003", releaseStep);
  ASSERT_LT(order, end);
  EXPECT_GT(Find(lines, "entrance", "barrier opens", releaseStep), order);
  const size_t answered = Find(lines, "entrance", "lane    answers the release order: taken", releaseStep);
  EXPECT_GT(answered, order);
  EXPECT_LT(answered, end);
  EXPECT_LT(Find(lines, "entrance", "barrier opens", order), Find(lines, "day", "== ", releaseStep + 1));
  // Record types and remote flags named.
  EXPECT_LT(Find(lines, "entrance", "粤B10001, temporary vehicle (type 2), a forced passage"), end);
  EXPECT_LT(Find(lines, "entrance", "粤A00001, long-term vehicle (type 1), decided by the lane"), end);
  // Raw frames and picture paths only with --verbose.
  EXPECT_EQ(Find(lines, "", "frame #"), end);
  EXPECT_EQ(Find(lines, "", "pics/"), end);
}

TEST(LaneDay, TheWholeDayHoldsTogether) {
  std::string why;
  if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
  jux::test::TempDir work;
  day::DayOptions options;
  options.work = work.path();
  options.binaryDir = JUX_BINARY_DIR;
  options.echo = false;
  options.quietBoard = true;
  options.whiteList = {day::kWhiteListed};
  day::Day d(options);
  std::string error;
  ASSERT_TRUE(d.Start(&error)) << error << "\n" << Timeline(d);

  std::vector<day::Check> checks = day::RunDay(d);
  for (const auto &c : day::CloseDay(d, 60000)) checks.push_back(c);
  for (const auto &c : checks) EXPECT_TRUE(c.ok) << c.step << ": " << c.what;

  const day::Totals t = d.Count();
  EXPECT_GT(t.vehicles, 0);
  EXPECT_EQ(t.picturesStored, static_cast<int>(d.captures().size()));
  EXPECT_EQ(t.picturesUploaded, static_cast<int>(d.captures().size()));
  EXPECT_EQ(t.picturesLost, 0);
  EXPECT_EQ(t.picturesDuplicated, 0);
  d.Stop();
  ExpectReadableTimeline(d.timeline().Printed());
  if (HasFailure()) ADD_FAILURE() << "timeline:\n" << Timeline(d);
}

}  // namespace
