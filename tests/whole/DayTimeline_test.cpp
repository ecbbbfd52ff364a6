// The day's timeline without the programs: lines reported out of order come
// out in time order once settled, a line too late for its place is put at
// the horizon (never printed before lines already out), verbose lines are
// kept but printed only on request; the server stand-in keeps what it sent,
// and the frames are named with their direction.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "DayNames.h"
#include "ProgramRig.h"
#include "ServerSim.h"
#include "Timeline.h"

namespace {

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
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 22, 6)), "answers 22: refused (reason 6)");
  EXPECT_EQ(day::ServerFrameText(Reply(0x33, 36)), "answers 36: granted, temporary vehicle");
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
  EXPECT_EQ(day::ServerFrameText(order), "sends a release order (0x37): let 粤B30003 pass, 10.0 yuan paid (channel 1)");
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
