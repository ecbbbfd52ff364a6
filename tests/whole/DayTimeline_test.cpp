// The day's timeline without the programs: lines reported out of order come
// out in time order once settled, a line too late for its place is put at
// the horizon (never printed before lines already out), verbose lines are
// kept but printed only on request; the server stand-in keeps what it sent,
// and the frames are named with their direction, every code with its
// meaning and every amount in yuan; each pass record says who decided it.
// The end of the day and of the soak: the verdict line and the exit status
// that goes with it, how a program's end is judged, the money per lane,
// the note on the lane's clock; a build without the programs.
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "DayNames.h"
#include "DayPrograms.h"
#include "DayProgram.h"
#include "DayReport.h"
#include "JuxTestSupport.h"
#include "ProgramRig.h"
#include "ServerSim.h"
#include "Timeline.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_DayTimeline_test {

inline namespace local {

using Clock = day::Timeline::Clock;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<day::Line> &lines) {
  std::vector<std::string> out;
  for (const auto &l : lines) out.push_back(l.what);
  return out;
}

TEST(DayTimeline, LinesComeOutInTimeOrderOnceSettled) {
  day::Timeline t(false);
  const Clock::time_point b = t.begin();
  // Found in one poll in the order of their sources, not of their times.
  t.Report(b + 300ms, "entrance", "barrier", "opens");
  t.Report(b + 100ms, "entrance", "lane", "asks the front server");
  t.Report(b + 200ms, "entrance", "front", "answers 36: granted");
  t.Report(b + 900ms, "entrance", "driver", "drives on");
  t.Settle(b + 500ms);
  EXPECT_EQ(Texts(t.Printed()), (std::vector<std::string>{"lane    asks the front server", "front   answers 36: granted",
                                                           "barrier opens"}));
  // Too late for its place: put at the horizon, after what is out.
  t.Report(b + 50ms, "exit", "board", "shows \"late\"");
  t.Flush();
  const auto printed = t.Printed();
  ASSERT_EQ(printed.size(), 5u);
  EXPECT_EQ(printed[3].what, "board   shows \"late\"");
  EXPECT_DOUBLE_EQ(printed[3].at, 0.5);
  EXPECT_EQ(t.late(), 1u);
  for (size_t i = 1; i < printed.size(); ++i) EXPECT_LE(printed[i - 1].at, printed[i].at);
  // A line without actor stands as given.
  t.Add("day", "", "== a step");
  t.Flush();
  EXPECT_EQ(t.Printed().back().what, "== a step");
  EXPECT_EQ(day::FormatLine(printed[0]), "   0.10s  entrance  lane    asks the front server");
}

TEST(DayTimeline, VerboseLinesAreKeptAndPrintedOnlyOnRequest) {
  for (bool verbose : {false, true}) {
    day::Timeline t(false, verbose);
    t.Report(t.begin() + 10ms, "exit", "board", "frame #3 LedText ...", true);
    t.Report(t.begin() + 20ms, "exit", "board", "shows \"10元\"");
    t.Flush();
    EXPECT_EQ(t.Lines().size(), 2u);
    EXPECT_EQ(t.Printed().size(), verbose ? 2u : 1u) << verbose;
    EXPECT_EQ(t.Printed().back().what, "board   shows \"10元\"");
  }
}

srvsim::Frame Reply(uint8_t command, uint16_t result, uint8_t reason = 0) {
  srvsim::Frame f;
  f.type = 0x31;
  f.body = {command};
  srvsim::PutU16(f.body, result);
  f.body.resize(23, 0);
  f.body.push_back(reason);
  return f;
}

TEST(DayTimeline, FramesAreNamedWithTheirDirection) {
  // The server's answers to an authorisation request.
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 22, 6)),
            "answers 22: refused, reason 6: temporary car: see the attendant (misread plate: back up and try again)");
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 36)), "answers 36: granted, temporary vehicle");
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 36, 55)),
            "answers 36: granted, temporary vehicle, reason 55: temporary car, shown the farewell");
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 1)), "answers 1: wait");
  // A release order the server sends (type 0x2_), and the lane's answer to it
  // (its own type | 0x30).
  srvsim::Frame order;
  order.type = 0x21;
  order.body.assign(49, 0);
  order.body[0] = 0x37;
  const std::string plate = rig::Gbk("粤B30003");
  std::copy(plate.begin(), plate.end(), order.body.begin() + 1);
  order.body[11] = 1;
  order.body[12] = 100;
  EXPECT_EQ(day::ServerFrameText(order),
            "sends a release order (0x37): let 粤B30003 pass, 10.0 yuan; channel 1: paid by scanning a payment code");
  srvsim::Frame answer = Reply(0x37, 1);
  EXPECT_EQ(day::LaneFrameText(answer, "front"), "answers the release order: taken (0x37)");
  // The lane's request and upload, with the record's type and flag named.
  srvsim::Frame ask;
  ask.type = 0x01;
  ask.body.assign(58, 0);
  ask.body[0] = 0x33;
  std::copy(plate.begin(), plate.end(), ask.body.begin() + 1);
  EXPECT_EQ(day::LaneFrameText(ask, "front"),
            "asks the front server whether 粤B30003 may pass (authorisation request, 0x33)");
  srvsim::Frame upload;
  upload.type = 0x01;
  upload.body = {0x38, 1, 0, 0, 0};
  srvsim::Bytes record(31, 0);
  std::copy(plate.begin(), plate.end(), record.begin());
  record[10] = 2;   // record type
  record[28] = 3;   // remote flag
  upload.body.insert(upload.body.end(), record.begin(), record.end());
  EXPECT_EQ(day::LaneFrameText(upload, "cloud"),
            "uploads 1 pass record to the cloud server (0x38): 粤B30003, temporary vehicle (type 2), a forced passage "
            "(drove through while the lane waited or refused)");
  // The link's routine is told apart; a heartbeat answer that flags a
  // download is news.
  srvsim::Frame beat = Reply(0x13, 1);
  beat.body.assign({0x13, 1, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0});
  EXPECT_FALSE(day::RoutineFrame(beat));
  EXPECT_EQ(day::ServerFrameText(beat), "answers the heartbeat: download white list");
  beat.body[7] = 0;
  EXPECT_TRUE(day::RoutineFrame(beat));
  EXPECT_EQ(day::RemoteFlagName(1), "a remote opening (remote-control key)");
  EXPECT_EQ(day::DeductTypeName(1), "a card payment (transport card)");
}

// A code an operator reads is said with its meaning ("reason 6: temporary
// car: see the attendant ..."), never bare, whatever the server sends; the
// results keep their names.
TEST(DayTimeline, EveryReasonAndChannelIsNamed) {
  const std::regex bare("(reason|channel) [0-9]+(?![0-9]|: )");
  for (unsigned result : {1u, 22u, 3u, 35u, 4u, 36u, 18u, 19u}) {
    for (unsigned reason = 0; reason < 256; ++reason) {
      const std::string text = day::ServerFrameText(Reply(0x33, static_cast<uint16_t>(result), static_cast<uint8_t>(reason)));
      EXPECT_FALSE(std::regex_search(text, bare)) << text;
      EXPECT_EQ(text.rfind("answers " + std::to_string(result) + ": " + day::AuthorisationResultName(result), 0), 0u)
          << text;
    }
  }
  const std::string plate = rig::Gbk("粤B30003");
  for (unsigned channel = 0; channel < 256; ++channel) {
    srvsim::Frame order;
    order.type = 0x21;
    order.body.assign(49, 0);
    order.body[0] = 0x37;
    std::copy(plate.begin(), plate.end(), order.body.begin() + 1);
    order.body[11] = static_cast<uint8_t>(channel);
    order.body[12] = 125;
    const std::string text = day::ServerFrameText(order);
    EXPECT_FALSE(std::regex_search(text, bare)) << text;
    // The fee in yuan where the channel carries one (channel 4 carries a
    // text there).
    EXPECT_EQ(text.find("12.5 yuan") != std::string::npos, channel != 4) << text;
  }
  // The meanings, from what the lane shows for each.
  const std::pair<std::pair<unsigned, unsigned>, const char *> reasons[] = {
      {{22, 6}, "temporary car: see the attendant (misread plate: back up and try again)"},
      {{1, 1}, "temporary car, awaiting confirmation"},
      {{22, 50}, "park full: wait"},
      {{1, 33}, "sensorless payment by WeChat under way"},
      {{22, 42}, "not known to the lane: nothing is shown"},
      {{36, 54}, "paid"},
      {{36, 55}, "temporary car, shown the farewell"},
      {{4, 9}, "shared space taken: enters as a temporary car"},
  };
  for (const auto &[code, name] : reasons)
    EXPECT_EQ(day::AuthorisationReasonName(code.first, code.second), name) << code.first << "/" << code.second;
  const std::pair<unsigned, const char *> channels[] = {
      {0, "released, no payment named"},
      {1, "paid by scanning a payment code"},
      {4, "fee waived"},
      {17, "released now, the fee to be deducted later by WeChat sensorless payment"},
      {33, "fee deducted by WeChat sensorless payment"},
      {42, "fee deducted from the stored-value account"},
      {26, "not known to the lane: no payment words shown"},
  };
  for (const auto &[channel, name] : channels) EXPECT_EQ(day::ReleaseChannelName(channel), name) << channel;
  // Money in yuan, never in fen or tenths.
  EXPECT_EQ(day::Yuan(125), "12.5 yuan");
  EXPECT_EQ(day::YuanOfFen(3750), "37.5 yuan");
  EXPECT_EQ(day::YuanOfFen(3755), "37.55 yuan");
}

srvsim::Frame Ask(const std::string &plateUtf8) {
  srvsim::Frame ask;
  ask.type = 0x01;
  ask.body.assign(58, 0);
  ask.body[0] = 0x33;
  const std::string plate = rig::Gbk(plateUtf8);
  std::copy(plate.begin(), plate.end(), ask.body.begin() + 1);
  return ask;
}

srvsim::Frame Upload(const std::string &plateUtf8, uint8_t remote) {
  srvsim::Frame upload;
  upload.type = 0x01;
  upload.body = {0x38, 1, 0, 0, 0};
  srvsim::Bytes record(31, 0);
  const std::string plate = rig::Gbk(plateUtf8);
  std::copy(plate.begin(), plate.end(), record.begin());
  record[10] = 2;
  record[28] = remote;
  upload.body.insert(upload.body.end(), record.begin(), record.end());
  return upload;
}

// A pass record says who let the car through: the server that granted it
// or let it go with a release order, the lane's device that took its fee,
// or the lane itself when no server decided.
TEST(DayTimeline, EachPassRecordSaysWhoDecidedIt) {
  day::Deciders deciders;
  const auto said = [&](const std::string &plate, uint8_t remote = 0) {
    return day::LaneFrameText(Upload(plate, remote), "front", &deciders);
  };
  // Granted after a refusal.
  deciders.FromLane(Ask("粤B20002"));
  deciders.FromServer(Reply(0x33, 22, 6));
  EXPECT_NE(said("粤B20002").find("decided by the lane"), std::string::npos);
  deciders.FromLane(Ask("粤B20002"));
  deciders.FromServer(Reply(0x33, 36, 55));
  EXPECT_NE(said("粤B20002").find("粤B20002, temporary vehicle (type 2), granted by the server"), std::string::npos);
  // A release order after "wait".
  deciders.FromLane(Ask("粤B30003"));
  deciders.FromServer(Reply(0x33, 1));
  srvsim::Frame order;
  order.type = 0x21;
  order.body.assign(49, 0);
  order.body[0] = 0x37;
  const std::string plate = rig::Gbk("粤B30003");
  std::copy(plate.begin(), plate.end(), order.body.begin() + 1);
  order.body[11] = 1;
  deciders.FromServer(order);
  EXPECT_NE(said("粤B30003").find("let go by the server's release order"), std::string::npos);
  // The server's word stays with its car: a car the lane lets in on its
  // own (white list) is still decided by the lane, and a flag the lane set
  // is named as before.
  EXPECT_NE(said("粤A00001").find("粤A00001, temporary vehicle (type 2), decided by the lane"), std::string::npos);
  EXPECT_NE(said("粤B30003", 3).find("a forced passage"), std::string::npos);
  // Asked again: what the server said of the last visit is forgotten.
  deciders.FromLane(Ask("粤B30003"));
  EXPECT_NE(said("粤B30003").find("decided by the lane"), std::string::npos);
  // Without deciders, as before.
  EXPECT_NE(day::LaneFrameText(Upload("粤B20002", 0), "front").find("decided by the lane"), std::string::npos);
}

day::Totals Clean() {
  day::Totals t;
  t.recordsStored = t.recordsUploaded = 15;
  t.recordsWaiting = 0;
  t.picturesStored = t.picturesUploaded = 16;
  return t;
}

// The day ends with one line that says whether it passed, and the exit
// status follows it: a failed check, or anything lost or duplicated, fails.
TEST(DayTimeline, TheVerdictLineAndItsExitStatus) {
  const std::vector<day::Check> held = {{"a", "one", true}, {"a", "two", true}, {"end", "three", true}};
  day::Verdict v = day::VerdictOf(held, Clean());
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.line,
            "verdict: passed: 3 of 3 checks held; pass records: 0 lost, 0 duplicated; pictures: 0 lost, 0 duplicated; "
            "deductions: 0 lost, 0 duplicated");
  std::vector<day::Check> failed = held;
  failed[1].ok = false;
  v = day::VerdictOf(failed, Clean());
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.status, 0);
  EXPECT_EQ(v.line.rfind("verdict: FAILED: 2 of 3 checks held (1 failed); ", 0), 0u) << v.line;
  // Losses fail the day even where no check said so.
  const std::pair<void (*)(day::Totals &), const char *> losses[] = {
      {[](day::Totals &t) { t.recordsUploaded = 14; }, "pass records: 1 lost, 0 duplicated"},
      {[](day::Totals &t) { t.recordsDuplicated = 1; }, "pass records: 0 lost, 1 duplicated"},
      {[](day::Totals &t) { t.picturesLost = 2; }, "pictures: 2 lost, 0 duplicated"},
      {[](day::Totals &t) { t.picturesDuplicated = 1; }, "pictures: 0 lost, 1 duplicated"},
      {[](day::Totals &t) { t.deductionsLost = 1; }, "deductions: 1 lost, 0 duplicated"},
      {[](day::Totals &t) { t.deductionsDuplicated = 1; }, "deductions: 0 lost, 1 duplicated"},
      {[](day::Totals &t) { t.deductionsChargedTwice = 1; }, "deductions: 0 lost, 0 duplicated, 1 charged twice"},
      {[](day::Totals &t) { t.deductionsWithoutCharge = 2; },
       "deductions: 0 lost, 0 duplicated, 2 recorded without a charge"},
      // A program that died, or ended badly at the stop, is named.
      {[](day::Totals &t) {
         t.programProblems = {"exit WUV80XN ended during the day: killed by SIGKILL (signal 9)",
                              "entrance wuva_image ended badly at the stop: exit status 3 (an orderly stop exits 0)"};
       },
       "checks held; programs: exit WUV80XN ended during the day: killed by SIGKILL (signal 9), entrance wuva_image "
       "ended badly at the stop: exit status 3 (an orderly stop exits 0); pass records: 0 lost"},
  };
  for (const auto &[lose, said] : losses) {
    day::Totals t = Clean();
    lose(t);
    v = day::VerdictOf(held, t);
    EXPECT_NE(v.status, 0) << said;
    EXPECT_NE(v.line.find(said), std::string::npos) << v.line;
  }
  // A record resent after an outage is no loss, and is said.
  day::Totals resent = Clean();
  resent.recordsResent = 2;
  v = day::VerdictOf(held, resent);
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.line.find("2 resent after an outage"), std::string::npos);
  // No checks at all, or a day that did not run: failed.
  EXPECT_NE(day::VerdictOf({}, Clean()).status, 0);
  EXPECT_NE(day::VerdictNotRun("no namespaces").status, 0);
  EXPECT_EQ(day::VerdictNotRun("no namespaces").line, "verdict: FAILED: the day did not run: no namespaces");
}

// A program runs until the day stops it; at the stop the lane controller
// ends by the stop signal and the image service exits 0. Before the stop
// only a kill the day made itself, ended by that kill, is no fault.
TEST(DayTimeline, AProgramsEndIsJudgedByWhatTheDayAskedOfIt) {
  using K = day::ProgramKind;
  struct Case {
    K kind;
    int status;
    int lastSignal;
    bool atStop, hung;
    const char *problem;  // "" for none
  };
  const Case cases[] = {
      // The stop's normal ends.
      {K::kLaneController, 1000 + SIGTERM, SIGTERM, true, false, ""},
      {K::kImageService, 0, SIGTERM, true, false, ""},
      // Kills the day or the soak made itself, before the stop.
      {K::kLaneController, 1000 + SIGKILL, SIGKILL, false, false, ""},
      {K::kImageService, 1000 + SIGKILL, SIGKILL, false, false, ""},
      {K::kImageService, 0, SIGTERM, false, false, ""},
      // Ended during the day, by itself.
      {K::kLaneController, 1000 + SIGKILL, 0, false, false, "X ended during the day: killed by SIGKILL (signal 9)"},
      {K::kImageService, 0, 0, false, false, "X ended during the day: exit status 0"},
      {K::kLaneController, 1000 + SIGSEGV, SIGKILL, false, false,
       "X ended during the day: killed by SIGSEGV (signal 11) after the day sent it SIGKILL"},
      // Ended badly at the stop.
      {K::kLaneController, 0, SIGTERM, true, false,
       "X ended badly at the stop: exit status 0 (the stop signal should end it)"},
      {K::kLaneController, 1000 + SIGABRT, SIGTERM, true, false,
       "X ended badly at the stop: killed by SIGABRT (signal 6) (the stop signal should end it)"},
      {K::kImageService, 1000 + SIGTERM, SIGTERM, true, false,
       "X ended badly at the stop: killed by SIGTERM (signal 15) (an orderly stop exits 0)"},
      {K::kImageService, 255, SIGTERM, true, false, "X ended badly at the stop: exit status 255 (an orderly stop exits 0)"},
      {K::kImageService, 1000 + SIGKILL, SIGKILL, true, true,
       "X did not end within 10 s of the stop signal (SIGTERM) and was killed"},
  };
  for (const Case &c : cases) {
    day::ProgramRun run;
    run.name = "X";
    run.kind = c.kind;
    run.end = {true, c.status, c.lastSignal};
    run.atStop = c.atStop;
    run.hung = c.hung;
    run.graceMs = 10000;
    EXPECT_EQ(day::ProgramEndProblem(run), c.problem) << c.status << " " << c.lastSignal << " " << c.atStop;
  }
}

// A build without the programs is named at once, before any directory is
// emptied or any stand-in started.
TEST(DayTimeline, ABuildWithoutTheProgramsIsNamedAtOnce) {
  jux::test::TempDir build, work;
  const std::string dir = build.path().string();
  struct Case {
    bool laneThere;
    std::string error;
  };
  const Case cases[] = {
      {false, "no lane controller at " + dir + "/lane/WUV80XN; no image service at " + dir +
                  "/imageservice/wuva_image (the build directory given holds no build of the programs)"},
      {true, "no image service at " + dir + "/imageservice/wuva_image (the build directory given holds no build of the "
             "programs)"},
  };
  for (const Case &c : cases) {
    if (c.laneThere) {
      std::filesystem::create_directories(build.path() / "lane");
      std::filesystem::create_symlink(std::filesystem::path(JUX_BINARY_DIR) / "lane" / "WUV80XN",
                                      build.path() / "lane" / "WUV80XN");
    }
    jux::test::WriteFile(work.path() / "entrance", "kept");
    day::DayOptions options;
    options.work = work.path();
    options.binaryDir = dir;
    options.echo = false;
    day::Day d(options);
    std::string error;
    EXPECT_FALSE(d.Start(&error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(jux::test::ReadFile(work.path() / "entrance"), "kept");
  }
}

std::vector<std::string> ReportLines(const day::SoakReport &r, const day::Totals &t,
                                     const std::vector<day::Check> &closing, int *status) {
  char *text = nullptr;
  size_t size = 0;
  std::FILE *out = ::open_memstream(&text, &size);
  *status = day::PrintSoakReport(out, r, t, closing, true);
  std::fclose(out);
  std::vector<std::string> lines;
  std::string all(text, size);
  std::free(text);
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(all.substr(at, end - at));
  return lines;
}

// The soak exits non-zero when a closing check fails (bench/soak then
// fails), and 0 when all hold; either way its report ends with the verdict.
TEST(DayTimeline, TheSoakExitsNonZeroWhenAClosingCheckFails) {
  day::SoakReport r;
  r.vehicles = 200;
  const std::vector<day::Check> held = {{"end of the day", "every picture sent is uploaded", true},
                                        {"end of the day", "no pass record lost", true}};
  int status = -1;
  std::vector<std::string> lines = ReportLines(r, Clean(), held, &status);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("verdict: passed: 2 of 2 checks held", 0), 0u) << lines.back();
  std::vector<day::Check> failed = held;
  failed[0].ok = false;
  lines = ReportLines(r, Clean(), failed, &status);
  EXPECT_NE(status, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("verdict: FAILED: 1 of 2 checks held (1 failed)", 0), 0u) << lines.back();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FAIL every picture sent is uploaded"), lines.end());
  // A program that died fails it too, named.
  day::Totals died = Clean();
  died.programProblems = {"exit WUV80XN ended during the day: exit status 1"};
  lines = ReportLines(r, died, held, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FAIL exit WUV80XN ended during the day: exit status 1"), lines.end());
  EXPECT_EQ(lines.back().rfind("verdict: FAILED: 2 of 2 checks held; programs: exit WUV80XN ended during the day", 0),
            0u)
      << lines.back();
}

// The soak's money: the faults it injected by kind, the tally vehicle by
// vehicle; money taken twice fails it even where every check held.
TEST(DayTimeline, TheSoakReportsItsFaultsAndTheMoneyTallyAndFailsOnMoneyTakenTwice) {
  day::SoakReport r;
  r.vehicles = 30;
  r.paid = 14;
  r.released = 1;
  r.deviceFaults = 2;
  r.faultsByKind = {{"the transport-card reader charges the card and its write reply is lost", {1, 2}},
                    {"a second payment notice comes while a deduction is in flight", {1, 2}}};
  r.secondNotices = 2;
  day::Totals t = Clean();
  t.deductionsCharged = t.deductionsStored = t.deductionsUploaded = 14;
  const std::vector<day::Check> held = {{"end of the day", "no vehicle charged twice", true}};
  int status = -1;
  std::vector<std::string> lines = ReportLines(r, t, held, &status);
  EXPECT_EQ(status, 0);
  auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("  1 x the transport-card reader charges the card and its write reply is lost (2 paying vehicles)"));
  EXPECT_TRUE(has("  2 second payment notices sent while a deduction was in flight"));
  EXPECT_TRUE(has("deductions          charged 14, stored 14, uploaded 14, waiting on the devices 0, lost 0, "
                  "duplicated 0, charged twice 0, recorded without a charge 0"))
      << ::testing::PrintToString(lines);
  t.deductionsChargedTwice = 1;
  lines = ReportLines(r, t, held, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(lines.back().find("1 charged twice"), std::string::npos) << lines.back();
}

std::vector<std::string> Lines(const std::string &all) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(all.substr(at, end - at));
  return lines;
}

std::string DayEndText(const day::DayEnd &end, int *status) {
  char *text = nullptr;
  size_t size = 0;
  std::FILE *out = ::open_memstream(&text, &size);
  *status = day::PrintDayEnd(out, end);
  std::fclose(out);
  std::string all(text, size);
  std::free(text);
  return all;
}

// The day's end: the checks, where its directories are, the clock note,
// with --verbose the entrance camera's directory (its key masked), and the
// verdict as the last line, whose status the program exits with.
TEST(DayTimeline, TheDayEndsWithItsVerdict) {
  jux::test::TempDir dir;
  {
    std::ofstream id(dir.path() / "WUV80XN.Parameter.DeviceId");
    id << "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n";
    std::ofstream log(dir.path() / "WUV80XN.Log.20261215.txt");
    log << "20261215 15:41:16 =  Business_DealBusinessFlow: " << rig::Gbk("增加通行记录") << " 6\n";
  }
  day::DayEnd end;
  end.checks = {{"a white-listed car in and out", "the barrier opens", true},
                {"end of the day", "no picture lost", true}};
  end.totals = Clean();
  end.work = dir.path();
  end.clockNote = "note: the lane controllers' logs run 8 h ahead of the pictures' names, as designed: ...";
  int status = -1;
  std::vector<std::string> lines = Lines(DayEndText(end, &status));
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "== what the day checked");
  EXPECT_EQ(lines[2], "ok   a white-listed car in and out: the barrier opens");
  EXPECT_EQ(lines[lines.size() - 2], end.clockNote);
  EXPECT_EQ(lines.back().rfind("verdict: passed: 2 of 2 checks held", 0), 0u) << lines.back();
  // A failed check: the verdict fails and so does the exit status.
  end.checks[0].ok = false;
  lines = Lines(DayEndText(end, &status));
  EXPECT_NE(status, 0);
  EXPECT_EQ(lines[2], "FAIL a white-listed car in and out: the barrier opens");
  EXPECT_EQ(lines.back().rfind("verdict: FAILED: 1 of 2 checks held (1 failed)", 0), 0u) << lines.back();
  // With --verbose the entrance's directory comes before the verdict, the
  // device key masked, the log's lines in UTF-8.
  end.entranceDir = dir.path();
  const std::string all = DayEndText(end, &status);
  lines = Lines(all);
  EXPECT_EQ(all.find("Ab3dEf7h"), std::string::npos);
  EXPECT_NE(all.find("ucDeviceDesKey=********"), std::string::npos);
  EXPECT_NE(all.find("Business_DealBusinessFlow: 增加通行记录 6"), std::string::npos);
  EXPECT_LT(all.find("== the entrance camera's working directory"), all.find("verdict: FAILED"));
  EXPECT_EQ(lines.back().rfind("verdict: FAILED", 0), 0u) << lines.back();
}

// What each lane took, in yuan, with its parts.
TEST(DayTimeline, MoneyPerLaneInYuan) {
  day::LaneMoney exit;
  exit.site = "exit";
  exit.paidOnRelease = 180;
  exit.deducted = {{1, 125}, {2, 85}, {3, 35}};
  EXPECT_EQ(exit.total(), 425);
  EXPECT_EQ(day::MoneyText(exit),
            "42.5 yuan taken: 18.0 yuan paid before the server's release orders, 24.5 yuan deducted by the lane's "
            "devices (12.5 yuan by transport card, 8.5 yuan by ETC road-side unit, 3.5 yuan by ETC HTTP unit)");
  day::LaneMoney entrance;
  entrance.site = "entrance";
  EXPECT_EQ(day::MoneyText(entrance), "0.0 yuan taken: nothing paid at this lane");
}

// The lane's log runs ahead of the pictures' names on a system at UTC: the
// day measures by how much from the lane's own log and says so once.
TEST(DayTimeline, TheLaneClockNoteSaysHowFarTheLogRunsAhead) {
  const char *old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  jux::test::TempDir dir;
  // A capture at 07:41:16 UTC on 2026-12-15, logged in the lane's calendar.
  const long long capture = 1797320476;
  {
    std::ofstream log(dir.path() / "WUV80XN.Log.20261215.txt");
    log << "20261215 15:41:15 =  Business_DealBusinessFlow: one\n20261215 15:41:16 =  Business_DealBusinessFlow: two\n";
  }
  utimbuf times{static_cast<time_t>(capture), static_cast<time_t>(capture)};
  ASSERT_EQ(::utime((dir.path() / "WUV80XN.Log.20261215.txt").c_str(), &times), 0);
  const long ahead = day::LaneClockAheadSeconds(dir.path());
  EXPECT_EQ(ahead, 8 * 3600);
  const std::string note = day::ClockNote(ahead, capture);
  EXPECT_NE(note.find("logs run 8 h ahead of the pictures' names, as designed"), std::string::npos) << note;
  EXPECT_NE(note.find("(here UTC)"), std::string::npos) << note;
  EXPECT_NE(note.find("07:41:16 in its picture's name (20261215074116.jpg) and 15:41:16 in the lane's log"),
            std::string::npos)
      << note;
  // Nothing to say when both count in the same calendar, or without a log.
  EXPECT_EQ(day::ClockNote(0, capture), "");
  jux::test::TempDir empty;
  EXPECT_EQ(day::LaneClockAheadSeconds(empty.path()), 0);
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// lane_day's directories are taken from where it was started: the
// programs run in working directories of their own, where a relative path
// (README: `--binary-dir build/release`) named nothing.
TEST(DayTimeline, TheProgramsDirectoriesAreTakenFromWhereItStarted) {
  const std::filesystem::path here = std::filesystem::current_path();
  const char *relative[] = {"lane_day", "--work", "w", "--binary-dir", "build/release", "--verbose"};
  day::ProgramOptions p;
  ASSERT_TRUE(day::ParseProgramOptions(6, const_cast<char **>(relative), "/opt/jux/build", &p));
  EXPECT_EQ(p.day.binaryDir, (here / "build/release").string());
  EXPECT_EQ(p.day.work, here / "w");
  EXPECT_TRUE(p.day.verbose);
  EXPECT_EQ(p.soak, 0);
  // Absolute ones, and the build's own default, stay as they are.
  const char *none[] = {"lane_day"};
  ASSERT_TRUE(day::ParseProgramOptions(1, const_cast<char **>(none), "/opt/jux/build", &p));
  EXPECT_EQ(p.day.binaryDir, "/opt/jux/build");
  const char *soak[] = {"lane_day", "--binary-dir", "/b", "--soak", "200", "--device-fault-every", "10"};
  ASSERT_TRUE(day::ParseProgramOptions(7, const_cast<char **>(soak), "/opt/jux/build", &p));
  EXPECT_EQ(p.day.binaryDir, "/b");
  EXPECT_EQ(p.soak, 200);
  EXPECT_EQ(p.deviceFault, 10);
  EXPECT_FALSE(p.day.echo);
  // An unknown option, or one without its value, is refused.
  const char *unknown[] = {"lane_day", "--fast"};
  EXPECT_FALSE(day::ParseProgramOptions(2, const_cast<char **>(unknown), "/opt/jux/build", &p));
  const char *missing[] = {"lane_day", "--work"};
  EXPECT_FALSE(day::ParseProgramOptions(2, const_cast<char **>(missing), "/opt/jux/build", &p));
}

// What the server stand-in sent is kept, decoded, at the time it went out:
// answers to the client's requests and commands of its own.
TEST(DayTimeline, TheServerStandInKeepsWhatItSent) {
  srvsim::Options o;
  o.deviceKey = "Ab3dEf7h";
  srvsim::ServerSim sim(o);
  ASSERT_TRUE(sim.start());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_TRUE(sim.wait_connections(1, 5000));
  const auto before = Clock::now();
  srvsim::Frame init;
  init.link = 1;
  init.type = 0x01;
  init.serial = 7;
  init.body = {0x10};
  const srvsim::Bytes bytes = srvsim::Encode(init, srvsim::KeyFromText(o.deviceKey));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(rig::Eventually([&] { return sim.sent().size() >= 1; }, 5000));
  srvsim::Frame notice;
  notice.type = 0x21;
  notice.coding = 0x11;
  notice.serial = 0x1000;
  notice.body = {0x35, 1, 2, 3};
  ASSERT_TRUE(sim.send_frame(notice));
  const auto sent = sim.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame.command(), 0x10);
  EXPECT_EQ(sent[0].frame.serial, 7);
  EXPECT_EQ(sent[0].frame.type & 0xF0, 0x30);
  EXPECT_GE(sent[0].at, before);
  EXPECT_EQ(sent[1].frame.body, notice.body);
  EXPECT_LE(sent[0].at, sent[1].at);
  ::close(fd);
  sim.stop();
}

}  // namespace
}  // namespace whole_DayTimeline_test
