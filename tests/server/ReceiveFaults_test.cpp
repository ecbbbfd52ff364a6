// The receive step against a misbehaving peer: a frame cut short must not
// make the link deaf, a resent server request must not run twice, and bad
// frames must not flood the log. Each case beside the plain behaviour it
// must keep. The clock of the receive step is set by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "JuxLinkLog.h"
#include "JuxParameter.h"
#include "ServerCodec.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_ReceiveFaults_test {

inline namespace local {

using jux::test::SocketPairLink;
using srvsim::Bytes;

int64_t g_now = 1'000'000;
int64_t FakeNow() { return g_now; }

Bytes SimFrame(uint8_t type, uint16_t serial, uint8_t coding, Bytes body) {
  srvsim::Frame f;
  f.type = type;
  f.serial = serial;
  f.coding = coding;
  f.nonce = {1, 2, 3, 4};
  f.body = std::move(body);
  return srvsim::Encode(f, srvsim::KeyFromText("12345678"));
}

Bytes Head(const Bytes &frame, size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Orders as a server sends them, of their whole lengths (shorter ones are
// refused): a release order, a door order, a free-space count.
Bytes ReleaseBody() {
  Bytes b(49, 0);
  b[0] = 0x37;
  b[1] = 'R';
  b[2] = '1';
  b[44] = 2;
  return b;
}
Bytes DoorBody() {
  Bytes b(32, 0);
  b[0] = 0x30;
  b[31] = 1;
  return b;
}
const Bytes kSpacesBody = {0x32, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

// A free-space count and a long heartbeat reply, both sound.
const Bytes kGood = SimFrame(0x21, 7, 0x11, {0x32, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 9, 0});
const Bytes kLong = SimFrame(0x31, 8, 0x11, Bytes(200, 0x13));

class ReceiveFaults : public testing::Test {
 protected:
  void SetUp() override {
    Ethernet_SetClockFunction(&FakeNow);
    g_now += 10'000;  // apart from the previous test's lines
    // A good frame ends any run of error lines an earlier test left.
    SocketPairLink pair;
    pair.Send(kGood);
    pair.Step();
  }
  void TearDown() override {
    Ethernet_SetClockFunction(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
  }
  // Steps while advancing the clock by ms per step; the statuses seen.
  static std::vector<uint8_t> Steps(SocketPairLink &pair, int n, int64_t ms = 10) {
    std::vector<uint8_t> seen;
    for (int i = 0; i < n; ++i) {
      g_now += ms;
      seen.push_back(pair.Step());
    }
    return seen;
  }
  static void CaptureLog() {
    Parameter_DebugPrintInformationFlag = 1;
    Debug_LinkCloudFlag = 0;
    testing::internal::CaptureStdout();
  }
};

TEST_F(ReceiveFaults, ACutFrameIsGivenUpAndTheFramesBehindItArrive) {
  struct Case {
    const char *name;
    Bytes first;       // sent, then stepped for 1 s
    int64_t quietMs;   // then no bytes for this long
    Bytes second;      // then these
    bool goodArrives;  // kGood delivered after second
  };
  const Case cases[] = {
      // The plain case it must keep: a frame in two pieces a second apart.
      {"a slow frame still completes", Head(kGood, 12), 900, Bytes(kGood.begin() + 12, kGood.end()), true},
      // A whole frame behind the cut one proves it wrong at once.
      {"a whole frame behind a cut one", Head(kLong, 60), 0, kGood, true},
      // Nothing new for 1.5 s: the cut frame goes, the next one is heard.
      {"a cut frame left alone", Head(kLong, 60), 1600, kGood, true},
      {"a cut header left alone", Head(kLong, 10), 1600, kGood, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairLink pair;
    pair.Send(c.first);
    for (uint8_t s : Steps(pair, 50, 2)) EXPECT_EQ(s, kReceivePartial);
    g_now += c.quietMs;
    pair.Step();
    pair.Send(c.second);
    bool delivered = false;
    for (int i = 0; i < 5 && !delivered; ++i) {
      g_now += 10;
      delivered = pair.Step() == kReceiveFrame && pair.Body() == Bytes({0x32, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 9, 0});
    }
    EXPECT_EQ(delivered, c.goodArrives);
    EXPECT_EQ(pair.Step(), kReceiveNothing) << "nothing left behind";
  }
}

// Bytes still trickling in keep a long frame alive, however long it takes.
TEST_F(ReceiveFaults, AFrameThatKeepsArrivingIsNeverGivenUp) {
  SocketPairLink pair;
  for (size_t at = 0; at < kLong.size(); at += 20) {
    pair.Send(Bytes(kLong.begin() + static_cast<long>(at),
                    kLong.begin() + static_cast<long>(std::min(at + 20, kLong.size()))));
    g_now += 1400;
    const uint8_t s = pair.Step();
    EXPECT_EQ(s, at + 20 < kLong.size() ? kReceivePartial : kReceiveFrame) << at;
  }
}

TEST_F(ReceiveFaults, AWaitingFrameIsReportedOncePerArrivalNotOnEveryPass) {
  SocketPairLink pair;
  CaptureLog();
  pair.Send(Head(kLong, 30));
  Steps(pair, 100, 5);
  g_now += 600;
  pair.Send(Bytes(kLong.begin() + 30, kLong.begin() + 60));
  Steps(pair, 100, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Receive data, but length no enough (2)!"), 2u) << out;
  EXPECT_EQ(Count(out, " more"), 0u) << out;
}

TEST_F(ReceiveFaults, RepeatedErrorLinesComeOnceASecondWithACount) {
  SocketPairLink pair;
  CaptureLog();
  // 100 runs of garbage in 0.5 s, then one more a second later.
  for (int i = 0; i < 100; ++i) {
    pair.Send(Bytes(16, 0x33));
    g_now += 5;
    EXPECT_EQ(pair.Step(), kReceivePartial);
  }
  g_now += 1000;
  pair.Send(Bytes(16, 0x33));
  pair.Step();
  // One more held back; its count comes out once its second has passed,
  // whether or not another error comes (a good frame does not end the
  // kind's second: bad and good frames taking turns would print them all).
  pair.Send(Bytes(16, 0x33));
  g_now += 5;
  pair.Step();
  pair.Send(kGood);
  g_now += 5;
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  g_now += 1000;
  EXPECT_EQ(pair.Step(), kReceiveNothing);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Receive data, but no 0xA5 !"), 2u) << out;
  EXPECT_EQ(Count(out, "Server 1 99 more"), 1u) << out;
  EXPECT_EQ(Count(out, "Server 1 1 more"), 1u) << out;
}

// A server that sends a frame with a bad length after every good one, each
// pass: each error kind is written once a second with a count of the rest,
// whatever comes between (every frame wrote its line before).
TEST_F(ReceiveFaults, ErrorsBetweenGoodFramesAreLimitedPerKind) {
  SocketPairLink pair;
  const Bytes badLength = {0xA5, 0x05, 0x00, 0x03, 0, 0, 0, 0, 0, 0x31, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x5A};
  // A reply the link awaits none of (a 3-byte heartbeat reply is outside
  // its layout, and a stream of those drops the link).
  const Bytes reply = SimFrame(0x31, 9, 0x11, {0x31, 1, 0});
  CaptureLog();
  for (int i = 0; i < 200; ++i) {  // 2 s
    pair.Send(badLength);
    g_now += 5;
    EXPECT_EQ(pair.Step(), kReceiveBadFrame);
    pair.Send(reply);
    g_now += 5;
    EXPECT_EQ(pair.Step(), kReceiveFrame);
  }
  g_now += 1000;
  pair.Step();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LE(Count(out, "Length 5 Error"), 3u) << out.size();
  EXPECT_GE(Count(out, "Length 5 Error"), 2u);
  // Every bad frame is still accounted for: lines plus counts.
  size_t counted = Count(out, "Length 5 Error");
  for (size_t at = out.find("Ethernet_ReceiveData: Server 1 "); at != std::string::npos;
       at = out.find("Ethernet_ReceiveData: Server 1 ", at + 1)) {
    unsigned n = 0;
    if (sscanf(out.c_str() + at, "Ethernet_ReceiveData: Server 1 %u more", &n) == 1) counted += n;
  }
  EXPECT_EQ(counted, 200u);
  // The good frames' own lines are not limited.
  EXPECT_EQ(Count(out, "Receive Data, Length=3,"), 200u);
}

// A server that answers an awaited heartbeat with other frames (a reply
// the link does not wait for, or a plain one) and a bad frame, every pass:
// the "no heart beat", "plain reply" and "length" lines come once a second
// each (every frame wrote two lines before).
TEST_F(ReceiveFaults, AFloodOfWrongRepliesAndBadFramesWritesALineASecondPerKind) {
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
  const Bytes badLength = {0xA5, 0x05, 0x00, 0x03, 0, 0, 0, 0, 0, 0x31, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x5A};
  const struct {
    const char *name;
    Bytes frame;
    const char *line;
  } cases[] = {
      {"a coded reply of another request", SimFrame(0x31, 9, 0x11, {0x38, 1, 0}), "Receive Data no Heart beat !"},
      {"a plain heartbeat reply", SimFrame(0x31, 9, 0x10, {0x13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "plain reply 0x13 dropped"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairLink pair;
    DeviceCommServer *link = pair.link;
    link->ucLinkStatus = 48;
    link->usRequestWord = 0x1300;
    link->usLinkTimer = 16;
    link->usSilenceTimer = 100;
    g_now += 10'000;
    CaptureLog();
    for (int i = 0; i < 200; ++i) {  // 2 s
      pair.Send(c.frame);
      g_now += 5;
      EXPECT_EQ(Communication_DealRefresh(link), 0);
      pair.Send(badLength);
      g_now += 5;
      EXPECT_EQ(Communication_DealRefresh(link), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(Count(out, c.line), 2u) << out.size();
    EXPECT_LE(Count(out, c.line), 3u) << out.size();
    EXPECT_LE(Count(out, "Length 5 Error"), 3u) << out.size();
    EXPECT_EQ(link->usRequestWord, 0x1300) << "the heartbeat is still awaited";
  }
}

TEST_F(ReceiveFaults, BodyDumpsStopAfterSixtyFourBytes) {
  const struct {
    size_t length;
    bool cut;
  } cases[] = {{5, false}, {64, false}, {300, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    SocketPairLink pair;
    Bytes body(c.length);
    for (size_t i = 0; i < c.length; ++i) body[i] = static_cast<uint8_t>(i < 64 ? 0x11 : 0xEE);
    body[0] = 0x32;
    pair.Send(SimFrame(0x31, 3, 0x10, body));
    CaptureLog();
    EXPECT_EQ(pair.Step(), kReceiveFrame);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Receive Data, Length=" + std::to_string(c.length) + ", Data=32 11 "), std::string::npos)
        << out;
    const size_t from = out.find("Data=");
    const size_t to = out.find(", Status=");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << out;
    const std::string dump = out.substr(from, to - from);
    EXPECT_EQ(Count(dump, "11 "), c.length < 64 ? c.length - 1 : 63u) << dump;
    EXPECT_EQ(dump.find("ee"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("... ") != std::string::npos, c.cut) << dump;
  }
}

// The count of lines held back shows wherever its lines do: at the log
// grade a server sets (2), the plain-reply lines' count is written beside
// them; a receive error's (level 4) is filtered with its lines.
TEST_F(ReceiveFaults, ACountShowsAtTheLevelOfItsLines) {
  SocketPairLink pair;
  CaptureLog();
  Debug_LinkCloudFlag = 1;  // the grade filters once the cloud was online
  jux::log::SetInformationGrade(2);
  for (int i = 0; i < 5; ++i) {
    if (Link_LogLineDue(pair.link, LinkLogLine::kPlainReply)) Debug_PrintInformation(2, "  test: plain line\n");
    if (Link_LogLineDue(pair.link, LinkLogLine::kCrc)) Debug_PrintInformation(4, "  test: crc line\n");
    g_now += 5;
  }
  g_now += 1000;
  Link_LogFlush(pair.link);
  jux::log::SetInformationGrade(4);
  Debug_LinkCloudFlag = 0;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "plain line"), 1u) << out;
  EXPECT_EQ(Count(out, "Communication_DealRefresh: Server 1 4 more"), 1u) << out;
  EXPECT_EQ(Count(out, "crc line"), 0u) << out;
  EXPECT_EQ(Count(out, "Ethernet_ReceiveData: Server 1 4 more"), 0u) << out;
}

TEST_F(ReceiveFaults, AServerRequestResentBehindOtherFramesIsARepeat) {
  SocketPairLink pair;
  const struct {
    const char *name;
    Bytes wire;
    uint8_t status;
  } steps[] = {
      {"a release order", SimFrame(0x21, 40, 0x11, ReleaseBody()), kReceiveFrame},
      {"the same at once (as before)", SimFrame(0x21, 40, 0x11, ReleaseBody()), kReceiveRepeat},
      {"a heartbeat reply", SimFrame(0x31, 90, 0x11, {0x13, 1, 0}), kReceiveFrame},
      {"a free-space count", SimFrame(0x21, 41, 0x11, kSpacesBody), kReceiveFrame},
      {"the release order resent", SimFrame(0x21, 40, 0x11, ReleaseBody()), kReceiveRepeat},
      {"same serial, other command (as before)", SimFrame(0x21, 40, 0x11, DoorBody()), kReceiveFrame},
      {"a new serial (as before)", SimFrame(0x21, 42, 0x11, ReleaseBody()), kReceiveFrame},
      {"a reply with an old serial is never filtered", SimFrame(0x31, 41, 0x11, {0x32, 1}), kReceiveFrame},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    pair.Send(s.wire);
    EXPECT_EQ(pair.Step(), s.status);
  }
  // A plain copy of an order that must come coded (dropped by the dispatch)
  // is handed on but neither filtered nor remembered: the server's own
  // order with that serial still runs, once.
  pair.Send(SimFrame(0x21, 60, 0x10, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 60, 0x10, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 60, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 60, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveRepeat);
  // Nor does a plain reply that carries an order's command and serial.
  pair.Send(SimFrame(0x31, 70, 0x10, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 70, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 70, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveRepeat);
  // The memory is a few requests deep: far older ones count as new.
  for (uint16_t serial = 100; serial < 100 + kServerRecentRequests; ++serial) {
    pair.Send(SimFrame(0x21, serial, 0x11, {0x31, 1}));
    ASSERT_EQ(pair.Step(), kReceiveFrame);
  }
  pair.Send(SimFrame(0x21, 41, 0x11, kSpacesBody));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  // An order outside its length (refused by the dispatch) is handed on but
  // neither filtered nor remembered either: the server's own order with
  // that serial still runs, once.
  for (int i = 0; i < 2; ++i) {
    pair.Send(SimFrame(0x21, 80, 0x11, {0x37, 1}));
    EXPECT_EQ(pair.Step(), kReceiveFrame);
  }
  pair.Send(SimFrame(0x21, 80, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x21, 80, 0x11, ReleaseBody()));
  EXPECT_EQ(pair.Step(), kReceiveRepeat);
}

}  // namespace
}  // namespace server_ReceiveFaults_test
