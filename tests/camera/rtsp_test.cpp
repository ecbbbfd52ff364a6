// The RTSP client end to end against the RTSP stand-in on 127.0.4.x:
// requests, notifications, whole NAL units over "$" and UDP, the transport
// switch after unanswered SETUPs, the side channel, retry and teardown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RtspSim.h"
#include "rtsp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_rtsp_test {

inline namespace local {

using rtspsim::Bytes;
using rtspsim::Options;
using rtspsim::RtspSim;

constexpr uint16_t kPort = 8554;
constexpr int kWaitMs = 20000;

struct Event {
  uint8_t payload_type;
  uint32_t timestamp;
  bool null_data;
  Bytes data;
  int length;
  bool is_start() const { return payload_type == 0 && null_data && length == 1; }
  bool is_end() const { return payload_type == 0 && null_data && length == 0; }
};

class Recorder {
 public:
  static void callback(void *user, uint8_t type, uint32_t timestamp, const uint8_t *data,
                       int length) {
    auto *r = static_cast<Recorder *>(user);
    Event e{type, timestamp, data == nullptr, data == nullptr ? Bytes{} : Bytes(data, data + length),
            length};
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->events_.push_back(std::move(e));
    r->changed_.notify_all();
  }
  bool wait(const std::function<bool(const std::vector<Event> &)> &done, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(events_); });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Media only (notifications left out).
  std::vector<Event> media() {
    std::vector<Event> out;
    for (const Event &e : events()) {
      if (!e.null_data) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

size_t count_media(const std::vector<Event> &events) {
  size_t n = 0;
  for (const Event &e : events) n += e.null_data ? 0 : 1;
  return n;
}

bool has_start(const std::vector<Event> &events) {
  for (const Event &e : events) {
    if (e.is_start()) return true;
  }
  return false;
}

struct Stopper {
  RtspClient *client;
  ~Stopper() { rtsp_stop(client); }
};

struct PlayCase {
  const char *address;
  int track_id;  // negative: the description names none
  uint8_t stream;
  const char *url;
  int setup_track;
};

void PrintTo(const PlayCase &c, std::ostream *os) { *os << c.address << " " << c.url; }

class RtspPlay : public ::testing::TestWithParam<PlayCase> {};

// Start notification, the requests in order, whole units (a broken one and
// what depends on it left out), keep-alive among the media, TEARDOWN and the
// end notification on stop.
TEST_P(RtspPlay, InterleavedSessionDeliversWholeUnitsAndTearsDownOnStop) {
  const PlayCase &c = GetParam();
  rtspsim::RtpStream stream;
  const Bytes sps = rtspsim::make_nal(7, 12, 1);
  const Bytes pps = rtspsim::make_nal(8, 4, 2);
  const Bytes idr = rtspsim::make_nal(5, 9000, 3);
  const Bytes broken = rtspsim::make_nal(5, 5000, 4);
  const Bytes dependent = rtspsim::make_nal(1, 300, 5, 2);
  const Bytes sps2 = rtspsim::make_nal(7, 13, 6);
  Options options;
  options.address = c.address;
  options.port = kPort;
  options.track_id = c.track_id;
  auto add = [&](const Bytes &unit, uint32_t ts, int skip = -1) {
    const auto packets = stream.nal(unit, ts);
    for (size_t i = 0; i < packets.size(); ++i) {
      if (static_cast<int>(i) != skip) options.script.push_back(packets[i]);
    }
  };
  add(sps, 3600);
  add(pps, 3600);
  add(idr, 3600);
  add(broken, 7200, 1);  // its second fragment is lost
  add(dependent, 10800);
  add(sps2, 14400);
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());

  Recorder rec;
  RtspClient *client =
      rtsp_start(c.address, kPort, kRtspTransportInterleaved, c.stream, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 4; }));
  EXPECT_EQ(rtsp_get_status(client), 1);

  const std::vector<Event> events = rec.events();
  ASSERT_TRUE(events[0].is_start());
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].data, sps);
  EXPECT_EQ(media[1].data, pps);
  EXPECT_EQ(media[2].data, idr);
  EXPECT_EQ(media[3].data, sps2);
  EXPECT_EQ(media[2].payload_type, 96);
  EXPECT_EQ(media[2].timestamp, 3600u);
  EXPECT_EQ(media[3].timestamp, 14400u);

  // The keep-alive answer arrives among the media and is passed over.
  ASSERT_TRUE(sim.wait_requests("GET_PARAMETER", 1, kWaitMs));
  const Bytes later = rtspsim::make_nal(1, 700, 7);
  for (const Bytes &p : stream.nal(later, 18000)) ASSERT_TRUE(sim.send_rtp(p));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 5; }));
  EXPECT_EQ(rec.media()[4].data, later);

  rtsp_stop(client);
  stopper.client = nullptr;
  ASSERT_TRUE(rec.events().back().is_end());
  ASSERT_TRUE(sim.wait_requests("TEARDOWN", 1, kWaitMs));

  const std::string base = std::string("rtsp://") + c.address + "/" + c.url;
  const std::vector<rtspsim::Request> requests = sim.requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "DESCRIBE");
  EXPECT_EQ(requests[0].url, base);
  EXPECT_EQ(requests[0].header("CSeq"), "1");
  EXPECT_EQ(requests[1].method, "SETUP");
  EXPECT_EQ(requests[1].url, base + "/trackID=" + std::to_string(c.setup_track));
  EXPECT_EQ(requests[1].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(requests[1].header("CSeq"), "2");
  EXPECT_EQ(requests[2].method, "PLAY");
  EXPECT_EQ(requests[2].url, base);
  EXPECT_EQ(requests[2].header("Session"), "5A3C0F11");
  EXPECT_EQ(requests[2].header("CSeq"), "3");
  EXPECT_EQ(requests[3].method, "GET_PARAMETER");
  EXPECT_EQ(requests[3].header("Session"), "5A3C0F11");
  EXPECT_EQ(requests.back().method, "TEARDOWN");
  EXPECT_EQ(requests.back().url, base);
  EXPECT_EQ(requests.back().header("Session"), "5A3C0F11");
  EXPECT_EQ(requests.back().header("CSeq"), std::to_string(requests.size()));
  for (const auto &r : requests) EXPECT_EQ(r.connection, 1) << r.method;
}

INSTANTIATE_TEST_SUITE_P(
    Rtsp, RtspPlay,
    ::testing::Values(PlayCase{"127.0.4.1", 3, kRtspStreamMain, "stream_main", 3},
                      PlayCase{"127.0.4.2", -1, kRtspStreamSub, "stream_sub", 0}),
    [](const auto &info) { return info.param.track_id < 0 ? "NoTrackId" : "TrackId"; });

// Three SETUPs over TCP without an answer: the next attempt asks for UDP,
// and media then comes as datagrams, only from the camera. Under load an
// attempt may also end before its SETUP (a DESCRIBE answer that misses its
// wait), so only the order is asserted: three unanswered TCP SETUPs, each on
// a connection of its own, right before the UDP one.
TEST(Rtsp, SwitchesToUdpAfterThreeUnansweredSetups) {
  Options options;
  options.address = "127.0.4.3";
  options.port = kPort;
  options.setup = rtspsim::SetupReply::kSilentInterleaved;
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  // Three attempts of about 4 s each (1 s without an answer, 3 s pause).
  ASSERT_TRUE(rec.wait(has_start, 60000));
  ASSERT_TRUE(sim.udp());

  const std::string tcp = "RTP/AVP/TCP;unicast;interleaved=0-1";
  const std::vector<rtspsim::Request> setups = sim.requests("SETUP");
  size_t first_udp = 0;
  while (first_udp < setups.size() && setups[first_udp].header("Transport") == tcp) ++first_udp;
  ASSERT_LT(first_udp, setups.size());
  ASSERT_GE(first_udp, 3u);
  for (size_t i = first_udp - 3; i < first_udp; ++i) {
    EXPECT_EQ(setups[i].header("Transport"), tcp);
    EXPECT_LT(setups[i].connection, setups[i + 1].connection);  // unanswered: a new attempt
  }
  const int p = sim.client_port();
  ASSERT_GT(p, 0);
  EXPECT_EQ(setups[first_udp].header("Transport"),
            "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1));
  EXPECT_TRUE(sim.requests("TEARDOWN").empty());  // no session was ever set up before
  // Every attempt before ended with the end notification and none played.
  const std::vector<Event> before = rec.events();
  ASSERT_GE(before.size(), 4u);
  for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_TRUE(before[i].is_end()) << i;
  EXPECT_TRUE(before.back().is_start());

  // Only the camera's datagrams count, and types above 99 never with UDP.
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 1, 1, {0x67, 0xEE}), "127.0.4.9"));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(100, 2, 2, {0x67, 0xDD})));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 3, 3, {0x67, 0x01})));
  rtspsim::RtpStream stream;
  stream.sequence = 4;
  const Bytes idr = rtspsim::make_nal(5, 6000, 8);
  for (const Bytes &pk : stream.nal(idr, 4)) ASSERT_TRUE(sim.send_rtp(pk));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 2; }));
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].data, (Bytes{0x67, 0x01}));
  EXPECT_EQ(media[1].data, idr);

  // The keep-alive answer is read on the RTSP connection.
  ASSERT_TRUE(sim.wait_requests("GET_PARAMETER", 1, kWaitMs));
  rtsp_stop(client);
  stopper.client = nullptr;
  ASSERT_TRUE(sim.wait_requests("TEARDOWN", 1, kWaitMs));
  EXPECT_EQ(sim.requests("TEARDOWN")[0].header("Session"), "5A3C0F11");
  EXPECT_TRUE(rec.events().back().is_end());
}

// An answer without a session id: nothing is played, nothing torn down, and
// the client tries again.
TEST(Rtsp, SetupAnswerWithoutSessionIsRetried) {
  Options options;
  options.address = "127.0.4.4";
  options.port = kPort;
  options.session = "";
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(sim.wait_requests("DESCRIBE", 2, kWaitMs));
  ASSERT_TRUE(sim.wait_requests("SETUP", 2, kWaitMs));
  rtsp_stop(client);
  stopper.client = nullptr;
  EXPECT_TRUE(sim.requests("PLAY").empty());
  EXPECT_TRUE(sim.requests("TEARDOWN").empty());
  EXPECT_FALSE(has_start(rec.events()));
  for (const auto &r : sim.requests("SETUP")) {
    EXPECT_EQ(r.header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  }
}

// Over UDP, four receive waits without a datagram end the session: TEARDOWN,
// the end notification, and a new attempt that plays again.
TEST(Rtsp, SilentUdpStreamIsTornDownAndPlayedAgain) {
  Options options;
  options.address = "127.0.4.7";
  options.port = kPort;
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportUdp,
                                  kRtspStreamSub, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));
  ASSERT_TRUE(sim.wait_requests("TEARDOWN", 1, 30000));
  ASSERT_TRUE(sim.wait_requests("PLAY", 2, 30000));
  ASSERT_TRUE(rec.wait([](const auto &events) {
    int starts = 0;
    for (const Event &e : events) starts += e.is_start() ? 1 : 0;
    return starts == 2;
  }));
  const std::vector<Event> events = rec.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events[0].is_start());
  EXPECT_TRUE(events[1].is_end());
  EXPECT_TRUE(events[2].is_start());
  const auto teardown = sim.requests("TEARDOWN")[0];
  EXPECT_EQ(teardown.connection, 1);
  EXPECT_EQ(teardown.header("Session"), "5A3C0F11");
  EXPECT_GE(sim.requests("GET_PARAMETER").size(), 1u);
  for (const auto &r : sim.requests("SETUP")) {
    EXPECT_NE(r.header("Transport").find("RTP/AVP;unicast;client_port="), std::string::npos);
  }
}

void write_all(int fd, const Bytes &b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t w = write(fd, b.data() + done, b.size() - done);
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
}

// The side channel takes frames only from the camera and throws away what is
// no frame header.
TEST(Rtsp, SideChannelDeliversFramesFromTheCameraOnly) {
  Options options;
  options.address = "127.0.4.5";
  options.port = kPort;
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));

  Bytes injected(64, 0x66);
  const int foreign = sim.side_connect("127.0.4.9");
  ASSERT_GE(foreign, 0);
  write_all(foreign, rtspsim::side_frame(97, 1, 5, injected));
  close(foreign);

  const int s = sim.side_connect();
  ASSERT_GE(s, 0);
  Bytes first(3000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  write_all(s, rtspsim::side_frame(97, 2, 0x01020304, first));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 1; }));
  write_all(s, rtspsim::side_frame(50, 3, 6, Bytes(20, 1)));  // type outside 96..127
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Bytes second(100000, 0x5A);
  write_all(s, rtspsim::side_frame(127, 4, 7, second));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 2; }));
  close(s);

  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].payload_type, 97);
  EXPECT_EQ(media[0].timestamp, 0x01020304u);
  EXPECT_EQ(media[0].data, first);
  EXPECT_EQ(media[1].payload_type, 127);
  EXPECT_EQ(media[1].data, second);
}

Options options_at(const char *address) {
  Options options;
  options.address = address;
  options.port = kPort;
  return options;
}

int count_starts(const std::vector<Event> &events) {
  int n = 0;
  for (const Event &e : events) n += e.is_start() ? 1 : 0;
  return n;
}

// The camera's control report (channel 1) arrives in the same read as the
// media frames around it: it is passed over by its own length and every
// unit behind it arrives whole.
TEST(Rtsp, ControlReportsBetweenMediaFramesLoseNothing) {
  Options options = options_at("127.0.4.10");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));

  rtspsim::RtpStream stream;
  const Bytes report(28, 0x81);
  const std::vector<Bytes> units = {rtspsim::make_nal(7, 12, 1), rtspsim::make_nal(8, 4, 2),
                                    rtspsim::make_nal(5, 6000, 3), rtspsim::make_nal(1, 3000, 4, 2)};
  Bytes wire;
  auto add = [&](const Bytes &b) { wire.insert(wire.end(), b.begin(), b.end()); };
  add(rtspsim::interleaved(report, 1));
  for (size_t u = 0; u < units.size(); ++u) {
    for (const Bytes &p : stream.nal(units[u], static_cast<uint32_t>(3600 * (u + 1)))) {
      add(rtspsim::interleaved(p));
      add(rtspsim::interleaved(report, 1));
    }
  }
  ASSERT_TRUE(sim.send_raw(wire));  // one write: the reports and media share reads
  ASSERT_TRUE(rec.wait([&](const auto &e) { return count_media(e) >= units.size(); }, 5000))
      << count_media(rec.events()) << " of " << units.size() << " units";
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), units.size());
  for (size_t u = 0; u < units.size(); ++u) EXPECT_EQ(media[u].data, units[u]) << u;
  EXPECT_EQ(rtsp_get_status(client), 1);
}

// The stream dries up while the camera goes on answering keep-alives and
// sending control reports and stray bytes: the client gives the session up
// after the silence of four receive waits counted from the last media
// packet, tears it down and plays again on a new connection. Under load an
// attempt on the way may end before it plays (an answer that misses its
// 1 s wait): it ends with the end notification of its own and the next
// attempt plays, so the new connection is any later one.
TEST(Rtsp, StreamWithoutMediaIsPlayedAgainWhateverElseArrives) {
  Options options = options_at("127.0.4.11");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));

  rtspsim::RtpStream stream;
  // Media flows for a while: the session stays.
  for (int i = 0; i < 4; ++i) {
    for (const Bytes &p : stream.nal(rtspsim::make_nal(1, 200, static_cast<uint8_t>(i)), i)) {
      ASSERT_TRUE(sim.send_raw(rtspsim::interleaved(p)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 4; }));
  const auto last_media = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.requests("PLAY").size(), 1u);

  // Then only what is no media, every 300 ms, until the client plays again.
  const Bytes report(28, 0x81);
  bool again = false;
  while (!again && std::chrono::steady_clock::now() - last_media < std::chrono::seconds(40)) {
    sim.send_raw(rtspsim::interleaved(report, 1));
    sim.send_raw(Bytes{'#', '#', '#'});
    again = sim.wait_requests("PLAY", 2, 300);
  }
  ASSERT_TRUE(again) << "still playing a stream without media";
  // Not before the silence had passed (load can only make it later).
  EXPECT_GE(std::chrono::steady_clock::now() - last_media, std::chrono::seconds(11));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_starts(e) == 2; }));
  EXPECT_GE(sim.requests("GET_PARAMETER").size(), 2u);  // keep-alives were answered throughout
  const auto teardowns = sim.requests("TEARDOWN");
  ASSERT_EQ(teardowns.size(), 1u);
  EXPECT_EQ(teardowns[0].connection, 1);
  EXPECT_GT(sim.requests("PLAY")[1].connection, teardowns[0].connection);
  // After the session's end only ends of attempts that never played, then
  // the start of the new session: no media in between.
  const std::vector<Event> events = rec.events();
  size_t end_at = 0;
  while (end_at < events.size() && !events[end_at].is_end()) ++end_at;
  size_t next = end_at + 1;
  while (next < events.size() && events[next].is_end()) ++next;
  ASSERT_LT(next, events.size());
  EXPECT_TRUE(events[next].is_start());
}

// Over UDP, datagrams too short for an RTP header or too long for the
// buffer are no media: with nothing else the session ends after four
// receive waits and plays again.
TEST(Rtsp, UdpStreamOfNonMediaDatagramsIsPlayedAgain) {
  Options options = options_at("127.0.4.12");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportUdp,
                                  kRtspStreamSub, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 1, 1, {0x67, 0x01})));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 1; }));
  const auto last_media = std::chrono::steady_clock::now();
  const Bytes oversize = rtspsim::rtp_packet(96, 2, 2, Bytes(5000, 0x41));
  bool again = false;
  while (!again && std::chrono::steady_clock::now() - last_media < std::chrono::seconds(30)) {
    sim.send_rtp(Bytes{0x80, 0x60, 0x00});
    sim.send_rtp(oversize);
    again = sim.wait_requests("PLAY", 2, 200);
  }
  ASSERT_TRUE(again) << "still playing a stream without media";
  EXPECT_GE(std::chrono::steady_clock::now() - last_media, std::chrono::milliseconds(3500));
  EXPECT_EQ(sim.requests("TEARDOWN").size(), 1u);
  EXPECT_EQ(count_media(rec.events()), 1u);
}

// A refused DESCRIBE, SETUP or PLAY ends the attempt as a failure: no
// playing notification, status 0, and a new attempt later. A session that
// PLAY refused is torn down; a refused SETUP set none up.
struct RefusalCase {
  const char *name;
  const char *address;
  const char *method;
  int status;
  bool setup_sent, play_sent, teardown_sent;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class RtspRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RtspRefusal, EndsTheAttemptWithoutPlaying) {
  const RefusalCase &c = GetParam();
  Options options = options_at(c.address);
  options.refuse[c.method] = c.status;
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(c.address, kPort, kRtspTransportInterleaved, kRtspStreamMain,
                                  Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  // The second attempt shows that the first has ended.
  ASSERT_TRUE(sim.wait_requests("DESCRIBE", 2, kWaitMs));
  EXPECT_EQ(rtsp_get_status(client), 0);
  EXPECT_FALSE(has_start(rec.events()));
  const auto first = [&](const char *method) {
    for (const auto &r : sim.requests(method)) {
      if (r.connection == 1) return true;
    }
    return false;
  };
  EXPECT_EQ(first("SETUP"), c.setup_sent);
  EXPECT_EQ(first("PLAY"), c.play_sent);
  EXPECT_EQ(first("TEARDOWN"), c.teardown_sent);
  EXPECT_FALSE(first("GET_PARAMETER"));
  if (c.teardown_sent) {
    EXPECT_EQ(sim.requests("TEARDOWN")[0].header("Session"), "5A3C0F11");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rtsp, RtspRefusal,
    ::testing::Values(RefusalCase{"Describe404", "127.0.4.13", "DESCRIBE", 404, false, false, false},
                      RefusalCase{"Setup401", "127.0.4.14", "SETUP", 401, true, false, false},
                      RefusalCase{"Play454", "127.0.4.15", "PLAY", 454, true, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A unit begun in one session is never finished by fragments of the next,
// even when their sequence and timestamp would fit.
TEST(Rtsp, NewSessionDropsTheUnitUnderWay) {
  Options options = options_at("127.0.4.16");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));

  const Bytes sps = {0x67, 0x42, 0x00, 0x1F};
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 1, 100, sps)));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 2, 100, {0x7C, 0x85, 0xA1, 0xA2})));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the head is in
  sim.drop_client();
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_starts(e) == 2; }));

  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 3, 100, {0x7C, 0x45, 0xB3, 0xB4})));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 4, 200, sps)));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 5, 200, {0x7C, 0x85, 0xC1})));
  ASSERT_TRUE(sim.send_rtp(rtspsim::rtp_packet(96, 6, 200, {0x7C, 0x45, 0xC2})));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].data, sps);
  EXPECT_EQ(media[1].data, sps);
  EXPECT_EQ(media[2].data, (Bytes{0x65, 0xC1, 0xC2}));
}

// Interleaved fragments of another picture end the unit under way as lost:
// the decoder gets no picture glued from two.
TEST(Rtsp, FragmentOfAnotherPictureEndsTheUnitAsLost) {
  Options options = options_at("127.0.4.17");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportInterleaved,
                                  kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));
  const Bytes sps = {0x67, 0x42, 0x00, 0x1F};
  const std::vector<Bytes> packets = {
      rtspsim::rtp_packet(96, 1, 100, {0x7C, 0x85, 0xA1}),  // whole unit
      rtspsim::rtp_packet(96, 2, 100, {0x7C, 0x45, 0xA2}),
      rtspsim::rtp_packet(96, 3, 200, {0x7C, 0x85, 0xB1}),  // head of a picture
      rtspsim::rtp_packet(96, 4, 300, {0x7C, 0x45, 0xC2}),  // tail of another
      rtspsim::rtp_packet(96, 5, 300, {0x41, 0x01}),        // refers to the lost one
      rtspsim::rtp_packet(96, 6, 400, sps),                 // a fresh start
      rtspsim::rtp_packet(96, 7, 400, {0x7C, 0x85, 0xD1}),
      rtspsim::rtp_packet(96, 8, 400, {0x7C, 0x45, 0xD2}),
  };
  for (const Bytes &p : packets) ASSERT_TRUE(sim.send_rtp(p));
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].data, (Bytes{0x65, 0xA1, 0xA2}));
  EXPECT_EQ(media[1].data, sps);
  EXPECT_EQ(media[2].data, (Bytes{0x65, 0xD1, 0xD2}));
}

// A datagram longer than the 4,096-byte buffer arrives cut: its unit is
// lost, not handed on with a hole. One of exactly 4,096 bytes is whole.
TEST(Rtsp, UdpDatagramCutAtTheBufferLosesItsUnit) {
  Options options = options_at("127.0.4.18");
  RtspSim sim(options);
  ASSERT_TRUE(sim.start());
  Recorder rec;
  RtspClient *client = rtsp_start(options.address.c_str(), kPort, kRtspTransportUdp,
                                  kRtspStreamSub, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  Stopper stopper{client};
  ASSERT_TRUE(rec.wait(has_start));
  const Bytes largest = rtspsim::make_nal(5, 4096 - 12, 1);
  Bytes head = {0x7C, 0x85};
  head.resize(5000, 0x5A);
  const Bytes sps = {0x67, 0x42, 0x00, 0x1F};
  const std::vector<Bytes> packets = {
      rtspsim::rtp_packet(96, 1, 100, largest),
      rtspsim::rtp_packet(96, 2, 200, head),                // cut
      rtspsim::rtp_packet(96, 3, 200, {0x7C, 0x45, 0xB2}),  // its tail
      rtspsim::rtp_packet(96, 4, 300, Bytes(4500, 0x41)),   // a single unit, cut
      rtspsim::rtp_packet(96, 5, 400, sps),
      rtspsim::rtp_packet(96, 6, 400, {0x7C, 0x85, 0xD1}),
      rtspsim::rtp_packet(96, 7, 400, {0x7C, 0x45, 0xD2}),
  };
  for (const Bytes &p : packets) {
    ASSERT_TRUE(sim.send_rtp(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(rec.wait([](const auto &e) { return count_media(e) >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<Event> media = rec.media();
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].data, largest);
  EXPECT_EQ(media[1].data, sps);
  EXPECT_EQ(media[2].data, (Bytes{0x65, 0xD1, 0xD2}));
}

TEST(Rtsp, StartRefusesBadArgumentsAndStopAndStatusAcceptNull) {
  Recorder rec;
  EXPECT_EQ(rtsp_start(nullptr, kPort, 1, 1, Recorder::callback, &rec), nullptr);
  const std::string too_long(32, '1');
  EXPECT_EQ(rtsp_start(too_long.c_str(), kPort, 1, 1, Recorder::callback, &rec), nullptr);
  rtsp_stop(nullptr);
  EXPECT_EQ(rtsp_get_status(nullptr), 0);
}

// No camera there: the client keeps trying without a notification until it
// is stopped; rtsp_start2 takes the address in network order.
TEST(Rtsp, StopsPromptlyWhileNoCameraAnswers) {
  Recorder rec;
  RtspClient *client = rtsp_start2(inet_addr("127.0.4.6"), kPort, kRtspTransportUdp,
                                   kRtspStreamMain, Recorder::callback, &rec);
  ASSERT_NE(client, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rtsp_get_status(client), 0);
  rtsp_stop(client);
  EXPECT_TRUE(rec.events().empty());
}

}  // namespace
}  // namespace camera_rtsp_test
