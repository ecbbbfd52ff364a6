// The demo's day with assertions: an entrance and an exit, each with its
// lane controller and image service in network namespaces of their own,
// against the camera, server, cloud and object-storage stand-ins, and the
// devices' stand-ins (transport-card reader, ETC units, scanner, card-number
// reader, gate board, a peer pair). Every step's checks hold; every picture
// stored is the object uploaded, none lost, none twice; every deduction the
// devices made reaches the server once with its fee and type; the timeline
// an operator reads comes out in time order, each cause before its effect.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "DayReport.h"
#include "DaySteps.h"
#include "JuxTestSupport.h"
#include "LaneDay.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_LaneDay_test {

inline namespace local {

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
  // Every code an operator reads is named, every amount is in yuan.
  const std::regex bare("(reason|channel) [0-9]+(?![0-9]|: )");
  const std::regex tenths("\\bfen\\b|tenths|fee [0-9]");
  for (const auto &l : lines) {
    EXPECT_FALSE(std::regex_search(l.what, bare)) << day::FormatLine(l);
    EXPECT_FALSE(std::regex_search(l.what, tenths)) << day::FormatLine(l);
  }
  EXPECT_LT(Find(lines, "entrance", "front   answers 22: refused, reason 6: temporary car: see the attendant"), end);
  EXPECT_LT(Find(lines, "entrance", "front   answers 36: granted, temporary vehicle, reason 55: "), end);
  EXPECT_LT(Find(lines, "exit", "reader  takes 12.5 yuan off the card (37.5 yuan left)"), end);
  EXPECT_LT(Find(lines, "exit", "let 粤B20002 pass, 10.0 yuan; channel 1: paid by scanning a payment code"), end);
  // A car the server granted or let go is not said to be decided by the
  // lane; one the lane let in on its own is.
  for (const auto &[where, uploaded] : std::vector<std::pair<std::string, std::string>>{
           {"entrance", "粤B20002, temporary vehicle (type 2), granted by the server"},
           {"entrance", "(no plate), temporary vehicle (type 2), granted by the server"},
           {"entrance", "粤B30003, temporary vehicle (type 2), let go by the server's release order"},
           {"exit", "粤B20002, temporary vehicle (type 2), let go by the server's release order"},
           {"exit", "粤B80008, temporary vehicle (type 2), let go by the server's release order"},
           {"exit", "粤B50005, temporary vehicle (type 2), paid by transport card, then opened by the lane"},
           {"entrance", "粤B40004, long-term vehicle (type 1), decided by the lane"}})
    EXPECT_LT(Find(lines, where, uploaded), end) << uploaded;
  for (const char *plate : {"粤B20002", "粤B30003", "粤B80008", "粤B50005"}) {
    for (const auto &l : lines) {
      EXPECT_EQ(l.what.find(std::string(plate) + ", temporary vehicle (type 2), decided by the lane"), std::string::npos)
          << day::FormatLine(l);
    }
  }
  // The passage is told like the rest: what each end shows, opens and
  // keeps (no server there).
  const size_t passage = Find(lines, "day", "== two ends of a single-lane passage");
  if (passage < end) {
    const size_t held = Find(lines, "passage B", "board   shows \"粤B22222\" | \"会车，请等待\"", passage);
    EXPECT_LT(held, end);
    EXPECT_LT(Find(lines, "passage A", "barrier opens", passage), held);
    EXPECT_LT(held, Find(lines, "passage B", "barrier opens", passage));
    EXPECT_LT(Find(lines, "passage A", "lane    stores the pass record", passage), end);
    EXPECT_LT(Find(lines, "passage B", "keeps the pass record on the device (no server at this end): 粤B22222, "
                   "long-term vehicle (type 1), decided by the lane", passage), end);
  }
  // What each lane took.
  EXPECT_LT(Find(lines, "entrance", "money   0.0 yuan taken"), end);
  EXPECT_LT(Find(lines, "exit", "money   42.5 yuan taken: 18.0 yuan paid before the server's release orders, 24.5 yuan "
                 "deducted by the lane's devices"), end);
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
  options.whiteList = {day::kWhiteListed, day::kListedCard};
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
  // The money: every deduction the devices made (transport card, both ETC
  // units) is stored, acknowledged once and kept nowhere else.
  EXPECT_EQ(t.deductionsCharged, static_cast<int>(d.expectedDeductions().size()));
  EXPECT_GE(t.deductionsCharged, 1);
  EXPECT_EQ(t.deductionsStored, t.deductionsCharged);
  EXPECT_EQ(t.deductionsUploaded, t.deductionsCharged);
  EXPECT_EQ(t.deductionsWaiting, 0);
  EXPECT_EQ(t.deductionsLost, 0);
  EXPECT_EQ(t.deductionsDuplicated, 0);
  EXPECT_EQ(t.deductionsChargedTwice, 0);
  EXPECT_EQ(t.deductionsWithoutCharge, 0);
  // The money per lane: the exit's fees paid before its release orders and
  // its devices' deductions; nothing at the entrance.
  ASSERT_EQ(t.money.size(), 2u);
  EXPECT_EQ(t.money[0].site, "entrance");
  EXPECT_EQ(t.money[0].total(), 0);
  int deducted = 0;
  for (const auto &e : d.expectedDeductions()) deducted += e.realFee;
  EXPECT_EQ(t.money[1].site, "exit");
  EXPECT_EQ(t.money[1].paidOnRelease, 180);  // 10.0 and 8.0 yuan released as paid by code
  EXPECT_EQ(t.money[1].total(), 180 + deducted);
  // Every program the day started, the passage's ends too, ran until the
  // day stopped it and ended as it should.
  EXPECT_EQ(d.programRuns().size(), rig::CanLinkNamespaces() ? 6u : 4u);
  EXPECT_TRUE(t.programProblems.empty()) << ::testing::PrintToString(t.programProblems);
  // The day's verdict: passed, with exit status 0.
  const day::Verdict verdict = day::VerdictOf(checks, t);
  EXPECT_EQ(verdict.status, 0) << verdict.line;
  EXPECT_EQ(verdict.line, "verdict: passed: " + std::to_string(checks.size()) + " of " + std::to_string(checks.size()) +
                              " checks held; pass records: 0 lost, 0 duplicated; pictures: 0 lost, 0 duplicated; "
                              "deductions: 0 lost, 0 duplicated");
  // The lane's log runs ahead of the pictures' names as its clock rule
  // says: UTC + 8 h on a system at UTC or west of it, else the system's
  // local time.
  time_t epoch = 0;
  std::tm local{};
  ::localtime_r(&epoch, &local);
  const time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  const long expectedAhead = local.tm_gmtoff > 0 ? 0 : 8 * 3600 - today.tm_gmtoff;
  EXPECT_EQ(day::LaneClockAheadSeconds(d.entrance().dir), expectedAhead);
  // Every device step ran (the single-lane passage needs the ip program to
  // join its two namespaces; without it the step is left out).
  if (rig::CanLinkNamespaces()) {
    EXPECT_TRUE(d.leftOut().empty()) << ::testing::PrintToString(d.leftOut());
  }
  d.Stop();
  ExpectReadableTimeline(d.timeline().Printed());
  if (HasFailure()) ADD_FAILURE() << "timeline:\n" << Timeline(d);
}

// The programs run until the day stops them. Here, on the real programs
// through wrappers of the test's own: the entrance's image service dies
// during the day, the entrance's lane controller ignores the stop signal
// (a hang at the stop), the exit's lane controller is killed by the day
// itself as the soak kills a lane, and the exit's image service ends as
// it should. The verdict fails and names the first two only. (A few
// seconds: the day's start and a short grace time for the hang.)
TEST(LaneDay, AProgramThatDiesOrHangsAtTheStopFailsTheVerdictByName) {
  std::string why;
  if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
  jux::test::TempDir work, build;
  const std::filesystem::path real = JUX_BINARY_DIR;
  std::filesystem::create_directories(build.path() / "lane");
  std::filesystem::create_directories(build.path() / "imageservice");
  // Ignored signals stay ignored across exec, and the lane controller has
  // no handler for SIGTERM.
  const std::filesystem::path lane = build.path() / "lane" / "WUV80XN";
  jux::test::WriteFile(lane, "#!/bin/sh\ncase \"$PWD\" in */entrance) trap '' TERM ;; esac\nexec " +
                                 (real / "lane" / "WUV80XN").string() + " \"$@\"\n");
  std::filesystem::permissions(lane, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(real / "imageservice" / "wuva_image", build.path() / "imageservice" / "wuva_image");
  day::DayOptions options;
  options.work = work.path();
  options.binaryDir = build.path().string();
  options.echo = false;
  options.stopGraceMs = 3000;
  day::Day d(options);
  std::string error;
  ASSERT_TRUE(d.Start(&error)) << error << "\n" << Timeline(d);

  // Not through the rig: the program's own end, as a crash would be.
  ASSERT_EQ(::kill(d.entrance().image->program()->pid(), SIGKILL), 0);
  EXPECT_TRUE(rig::Eventually([&] { return !d.entrance().image->program()->running(); }, 10000));
  // The day's own kill.
  EXPECT_EQ(d.exit().lane->program()->Stop(SIGKILL, 10000), 1000 + SIGKILL);
  d.StopPrograms();

  const day::Totals t = d.Count();
  EXPECT_EQ(t.programProblems,
            (std::vector<std::string>{"entrance WUV80XN did not end within 3 s of the stop signal (SIGTERM) and was killed",
                                      "entrance wuva_image ended during the day: killed by SIGKILL (signal 9)"}));
  ASSERT_EQ(d.programRuns().size(), 4u);
  for (const day::ProgramRun &run : d.programRuns()) {
    if (run.name == "exit wuva_image") {
      EXPECT_EQ(run.end.status, 0);
    }
  }
  const day::Verdict verdict = day::VerdictOf({{"start", "both lanes start", true}}, t);
  EXPECT_NE(verdict.status, 0);
  EXPECT_EQ(verdict.line.rfind("verdict: FAILED: 1 of 1 checks held; programs: entrance WUV80XN did not end", 0), 0u)
      << verdict.line;
  EXPECT_NE(verdict.line.find("entrance wuva_image ended during the day"), std::string::npos) << verdict.line;
  // Said in the timeline too, for whoever reads the day.
  d.Stop();
  EXPECT_NE(Timeline(d).find("check   entrance wuva_image ended during the day"), std::string::npos) << Timeline(d);
}

}  // namespace
}  // namespace whole_LaneDay_test
