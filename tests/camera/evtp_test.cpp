// The event channel against the camera stand-in over real loopback sockets.
// Each test serves on its own address 127.0.2.x with the real port 8200.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "CameraSim.h"
#include "JuxTestDir.h"
#include "Md5.h"
#include "camera_support.h"
#include "evtp.h"
#include "socket.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_evtp_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;
using camtest::gbk;
using camtest::pattern;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct LogDeleter {
  void operator()(LogHandle *h) const { log_unInit(h); }
};

// One stand-in camera, one channel to it, its log switched on.
class Channel : public ::testing::Test {
 protected:
  void open(const char *address, const char *password = nullptr, bool serve = true) {
    address_ = address;
    log_.reset(log_init(address, dir_.path().c_str(), 1));
    camtest::touch(log_file());
    sim_ = std::make_unique<camsim::CameraSim>(address);
    if (serve) {
      ASSERT_TRUE(sim_->start()) << "cannot serve on " << address;
    }
    channel_ = evtp_start_passwd(address, kEventServicePort, log_.get(), password,
                                 &camtest::Recorder::sink, &rec_);
    ASSERT_NE(channel_, nullptr);
    if (serve) {
      ASSERT_TRUE(rec_.wait_online(1, 10000));
      ASSERT_TRUE(sim_->events().wait_connections(1, 10000));
    }
  }
  void TearDown() override {
    evtp_stop(channel_);
    if (sim_) sim_->stop();
  }
  std::filesystem::path log_file() const { return dir_.path() / "dedorid" / address_; }
  std::string log_text() const { return jux::test::ReadFile(log_file()); }
  // "evtp.c:<address> <text>" as the channel writes it, in GBK.
  std::string line(const std::string &utf8) const {
    return "evtp.c:" + address_ + " " + gbk(utf8) + "\n";
  }
  bool logged(const std::string &utf8, int ms = 3000) const {
    return camtest::eventually([&] { return log_text().find(line(utf8)) != std::string::npos; },
                               ms);
  }
  camsim::EventService &events() { return sim_->events(); }

  camtest::TempDir dir_;
  std::string address_;
  std::unique_ptr<LogHandle, LogDeleter> log_;
  std::unique_ptr<camsim::CameraSim> sim_;
  camtest::Recorder rec_;
  EventChannel *channel_ = nullptr;
};

// Pushes a small event every 100 ms so that heartbeats go out once a second
// instead of once per 3 s read time-out.
class Traffic {
 public:
  explicit Traffic(camsim::EventService &events)
      : thread_([this, &events] {
          const Bytes b = {1, 2, 3, 4};
          while (!stop_) {
            events.send_plain(0x20FC, b);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Channel, HeartbeatsAnsweredKeepTheLinkAndCarryTheirLayout) {
  open("127.0.2.1");
  EXPECT_EQ(evtp_get_status(channel_), 1);
  {
    Traffic traffic(events());
    ASSERT_TRUE(events().wait_heartbeats(5, 8000));
  }
  EXPECT_EQ(rec_.offline(), 0);
  EXPECT_EQ(events().connection_count(), 1);
  for (const auto &m : events().received()) {
    EXPECT_EQ(m.header.u32Size, 32u);
    EXPECT_EQ(m.header.u32Type, kEvtpHeartbeat);
    EXPECT_EQ(m.header.u32Result, 0u);
    EXPECT_EQ(m.header.u32Param, 1u);
    EXPECT_EQ(Bytes(m.header.au8Digest, m.header.au8Digest + 16), Bytes(16, 0));
    Bytes body(132, 0);
    body[0] = 132;
    body[4] = 3;
    EXPECT_EQ(m.body, body);
  }
  // With traffic at most one heartbeat per second goes out (the one at
  // connect and the timer's first may come together).
  const auto got = events().received();
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_GE(got[i].when - got[i - 1].when, std::chrono::milliseconds(800));
  }
}

TEST_F(Channel, PasswordDigestIsAcceptedAndLongPasswordsAreCut) {
  const std::string password(200, 'p');
  const std::string kept = password.substr(0, 130);
  open("127.0.2.2", password.c_str());
  ASSERT_TRUE(events().wait_heartbeats(1, 3000));
  const auto m = events().received().front();
  EXPECT_EQ(m.header.u32Type, kEvtpHeartbeatPasswd);
  EXPECT_EQ(Bytes(m.header.au8Digest, m.header.au8Digest + 16), camsim::password_digest(kept));
}

TEST_F(Channel, RejectedPasswordTakesTheLinkDownAndItReconnects) {
  open("127.0.2.3", "wrong");
  events().set_password("right");
  // The first heartbeat may have been answered before the password was set.
  events().drop_client();
  ASSERT_TRUE(rec_.wait_offline(2, 5000));
  EXPECT_TRUE(events().wait_connections(3, 3000));
  EXPECT_TRUE(camtest::eventually(
      [&] {
        return log_text().find(address_ + " " + gbk("离线，原因：密码验证错误。") + "\n") !=
               std::string::npos;
      },
      3000));
}

TEST_F(Channel, UnansweredHeartbeatsTakeTheLinkDown) {
  open("127.0.2.4");
  events().set_heartbeat_mode(camsim::HeartbeatMode::kSilent);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // an answer already sent lands first
  Traffic traffic(events());
  ASSERT_TRUE(rec_.wait_offline(1, 10000));
  EXPECT_TRUE(logged("1.离线，原因：心跳包检测失败。"));
  // The fourth heartbeat of the connection is the one that gives up; the
  // stand-in may record it a moment after the channel has dropped the link.
  EXPECT_TRUE(events().wait_heartbeats(4, 2000)) << events().heartbeat_count();
  EXPECT_TRUE(rec_.wait_online(2, 3000));
}

TEST_F(Channel, EventsReachTheSinkInOrder) {
  open("127.0.2.5");
  const Bytes a = pattern(100, 1), io = {1, 0, 1, 1}, big = pattern(kEvtpBufferSize, 3);
  const Bytes b = pattern(3000, 2);
  CameraMessageHeader answer{};
  answer.u32Size = 32;
  answer.u32Type = kEvtpHeartbeatAnswer;
  ASSERT_TRUE(events().send_plain(kEvtpRs232Data, a));
  ASSERT_TRUE(events().send(camsim::header_bytes(answer)));  // not an event
  ASSERT_TRUE(events().send_plain(kEvtpIoEvent, io));
  ASSERT_TRUE(events().send_framed(kEvtpPlateResult, b, 1024));  // three fragments
  ASSERT_TRUE(events().send_plain(0x1234, {}));
  ASSERT_TRUE(events().send_plain(kEvtpPlateResult, big));
  ASSERT_TRUE(rec_.wait_events(5, 5000));
  const auto got = rec_.events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type, kEvtpRs232Data);
  EXPECT_EQ(got[0].data, a);
  EXPECT_EQ(got[1].type, kEvtpIoEvent);
  EXPECT_EQ(got[1].data, io);
  EXPECT_EQ(got[2].type, kEvtpPlateResult);
  EXPECT_EQ(got[2].data, b);
  EXPECT_EQ(got[3].type, 0x1234u);
  EXPECT_TRUE(got[3].data.empty());
  EXPECT_EQ(got[4].data, big);
  EXPECT_TRUE(logged("接收到数据"));
  EXPECT_TRUE(logged("进入回调"));
}

// Each broken framed message is followed, in the same write, by a good
// event; the channel resynchronises and stays online.
TEST_F(Channel, FramedErrorsResynchronise) {
  open("127.0.2.6");
  const Bytes good = pattern(50, 7), junk(40, 0);
  struct Bad {
    const char *log;
    std::function<Bytes(uint32_t seq)> make;
  };
  auto header = [](uint32_t type, uint32_t flags, uint32_t seq) {
    CameraMessageHeader h{};
    h.u32Type = type;
    h.u32Result = flags;
    camera_header_set_sequence(h, seq);
    return h;
  };
  const std::vector<Bad> bad = {
      {"a.(header.u32Type > 0x2100) || (header.u32Size > 1500)",
       [&](uint32_t s) {
         auto h = header(0x20FF, 0xC0, s);
         h.u32Size = 1501;
         return camsim::framed_message(h, junk, true);
       }},
      {"a.(header.u32Type > 0x2100) || (header.u32Size > 1500)",
       [&](uint32_t s) { return camsim::framed_message(header(0x2101, 0xC0, s), junk); }},
      {"a.(header.u32Type > 0x2100) || (header.u32Size > 1500)",
       [&](uint32_t s) {
         auto h = header(0x20FF, 0xC0, s);
         h.u32Size = 31;
         return camsim::framed_message(h, junk, true);
       }},
      {"b.!first",
       [&](uint32_t s) { return camsim::framed_message(header(0x20FF, 0x40, s + 5), junk); }},
      {"c.回复包错误",
       [&](uint32_t s) {
         Bytes m = camsim::framed_message(header(0x20FF, 0xC0, s), junk);
         m[m.size() - 2] = 'Q';
         const Bytes garbage = {'n', 'o', 'i', 's', 'e', '~', '~', 'Y'};
         m.insert(m.end(), garbage.begin(), garbage.end());
         return m;
       }},
  };
  size_t expected = 0;
  for (const Bad &b : bad) {
    const uint32_t seq = events().next_sequence();
    Bytes stream = b.make(seq);
    uint32_t next = seq + 6;
    const Bytes ok = camsim::framed_event(0x20FF, good, 1024, next);
    stream.insert(stream.end(), ok.begin(), ok.end());
    events().set_next_sequence(next);
    ASSERT_TRUE(events().send(stream));
    ++expected;
    ASSERT_TRUE(rec_.wait_events(expected, 3000)) << b.log;
    EXPECT_EQ(rec_.events().back().data, good) << b.log;
    EXPECT_TRUE(logged(b.log)) << b.log;
  }
  EXPECT_EQ(rec_.events().size(), expected);
  EXPECT_EQ(rec_.offline(), 0);
  EXPECT_EQ(events().connection_count(), 1);
}

TEST_F(Channel, PlainHeaderOverItsLimitsIsDrained) {
  open("127.0.2.7");
  for (uint32_t size : {kEvtpPlainMaxSize + 1, 31u}) {
    CameraMessageHeader h{};
    h.u32Size = size;
    h.u32Type = kEvtpRs232Data;
    Bytes stream = camsim::header_bytes(h);
    const Bytes tail = pattern(500, 1);
    stream.insert(stream.end(), tail.begin(), tail.end());
    ASSERT_TRUE(events().send(stream));
    // The drain takes only what has arrived: give it time to finish before
    // the next message, with room for a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const Bytes after = pattern(20, 9);
  ASSERT_TRUE(events().send_plain(kEvtpRs485Data, after));
  ASSERT_TRUE(rec_.wait_events(1, 3000));
  EXPECT_EQ(rec_.events()[0].data, after);
  EXPECT_EQ(rec_.events().size(), 1u);
  EXPECT_EQ(rec_.offline(), 0);
}

TEST_F(Channel, CloseInsideAPayloadLosesItAndReconnects) {
  open("127.0.2.8");
  events().set_heartbeat_mode(camsim::HeartbeatMode::kSilent);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // an answer already sent lands first
  CameraMessageHeader h{};
  h.u32Size = 32 + 100;
  h.u32Type = kEvtpRs232Data;
  Bytes part = camsim::header_bytes(h);
  part.resize(part.size() + 50, 0xAB);
  ASSERT_TRUE(events().send(part));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  events().drop_client();
  ASSERT_TRUE(rec_.wait_offline(1, 3000));
  EXPECT_TRUE(logged("6.离线，原因：网络异常"));
  EXPECT_TRUE(logged("7.离线，原因：接收不完全"));
  EXPECT_TRUE(rec_.wait_online(2, 3000));
  EXPECT_TRUE(rec_.events().empty());
  EXPECT_EQ(evtp_get_status(channel_), 1);

  // A close between messages is the lead-byte failure.
  ASSERT_TRUE(events().wait_connections(2, 3000));
  events().drop_client();
  ASSERT_TRUE(rec_.wait_offline(2, 3000));
  EXPECT_TRUE(logged("2.离线，原因：网络异常"));
}

// A close in each place of a message names that place in the log.
TEST_F(Channel, CloseInsideEachPartIsLoggedByPlace) {
  open("127.0.2.16");
  // No heartbeat answers: one arriving after a partial header would
  // complete it with the answer's bytes.
  events().set_heartbeat_mode(camsim::HeartbeatMode::kSilent);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // an answer already sent lands first
  CameraMessageHeader framed{};
  framed.u32Type = kEvtpRs232Data;
  framed.u32Result = 0xC0;
  camera_header_set_sequence(framed, 1);
  const Bytes whole = camsim::framed_message(framed, pattern(100, 2));
  const struct {
    const char *log;
    Bytes sent;
  } cases[] = {
      {"3.离线，原因：网络异常", Bytes(whole.begin(), whole.begin() + 10)},
      {"4.离线，原因：网络异常", Bytes(whole.begin(), whole.begin() + 60)},
      // The first six bytes of a plain header.
      {"5.离线，原因：网络异常", Bytes{0x28, 0, 0, 0, 0xFF, 0x20}},
  };
  int connections = 1;
  for (const auto &c : cases) {
    ASSERT_TRUE(events().wait_connections(connections, 3000)) << c.log;
    ASSERT_TRUE(events().send(c.sent)) << c.log;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events().drop_client();
    ASSERT_TRUE(rec_.wait_offline(connections, 3000)) << c.log;
    EXPECT_TRUE(logged(c.log)) << c.log << "\n" << log_text();
    ++connections;
  }
  EXPECT_TRUE(rec_.events().empty());
}

TEST_F(Channel, EventsQueuedWhenTheLinkDropsAreNotDispatched) {
  open("127.0.2.9");
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> entered{0};
  rec_.on_event = [&](const camtest::Event &) {
    ++entered;
    std::lock_guard<std::mutex> wait_here(gate);
  };
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(events().send_plain(kEvtpRs232Data, Bytes{i}));
  ASSERT_TRUE(camtest::eventually([&] { return entered.load() == 1; }, 3000));
  // All four were queued (one is in the sink, three wait).
  ASSERT_TRUE(camtest::eventually(
      [&] {
        const std::string text = log_text();
        size_t n = 0;
        for (size_t p = 0; (p = text.find(line("接收到数据"), p)) != std::string::npos; ++p) ++n;
        return n == 4;
      },
      3000));
  events().drop_client();
  ASSERT_TRUE(rec_.wait_offline(1, 3000));
  hold.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(rec_.events().size(), 1u);
  EXPECT_EQ(rec_.events()[0].data, Bytes{0});
}

TEST_F(Channel, RefusedConnectionsRaiseNothing) {
  open("127.0.2.10", nullptr, /*serve=*/false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.online(), 0);
  EXPECT_EQ(rec_.offline(), 0);
  EXPECT_EQ(evtp_get_status(channel_), 0);
  // The camera appears: the channel connects at its next try (a second
  // apart).
  ASSERT_TRUE(sim_->start());
  EXPECT_TRUE(rec_.wait_online(1, 3000));
  EXPECT_EQ(evtp_get_status(nullptr), 0);
  evtp_stop(nullptr);
}

// evtp_stop does not wait for a connect, read, payload or purge time-out to
// run out (they are 1 s, 3 s, 11 s and 15 s).
TEST(ChannelStop, ReturnsPromptlyWhileConnectingReadingOrPurging) {
  struct Scenario {
    const char *name;
    const char *address;
    std::function<void(camsim::EventService &)> provoke;
  };
  const std::vector<Scenario> scenarios = {
      {"reading", "127.0.2.11", [](camsim::EventService &) {}},
      {"plain payload", "127.0.2.12",
       [](camsim::EventService &e) {
         CameraMessageHeader h{};
         h.u32Size = 32 + 100;
         h.u32Type = kEvtpRs232Data;
         Bytes part = camsim::header_bytes(h);
         part.resize(part.size() + 10);
         e.send(part);
       }},
      {"purging", "127.0.2.13",
       [](camsim::EventService &e) {
         CameraMessageHeader h{};
         h.u32Size = 1501;
         h.u32Type = kEvtpRs232Data;
         e.send(camsim::framed_message(h, {}, true));  // nothing follows: the purge waits
       }},
  };
  for (const Scenario &s : scenarios) {
    camsim::CameraSim sim(s.address);
    ASSERT_TRUE(sim.start());
    camtest::Recorder rec;
    EventChannel *ch = evtp_start(s.address, kEventServicePort, nullptr, &camtest::Recorder::sink, &rec);
    ASSERT_TRUE(rec.wait_online(1, 3000));
    ASSERT_TRUE(sim.events().wait_heartbeats(1, 3000));
    s.provoke(sim.events());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    evtp_stop(ch);
    EXPECT_LT(elapsed_ms(start), 700) << s.name;
    EXPECT_EQ(rec.offline(), 0) << s.name;  // no offline notification when stopping
  }

  // Connecting: a listener whose queue is full never completes the
  // handshake, so the connect waits its full second unless cut short.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kEventServicePort);
  sa.sin_addr.s_addr = inet_addr("127.0.2.14");
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int s = socket_connect("127.0.2.14", kEventServicePort, 100);
    if (s < 0) break;
    fillers.push_back(s);
  }
  EventChannel *ch = evtp_start("127.0.2.14", kEventServicePort, nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  evtp_stop(ch);
  EXPECT_LT(elapsed_ms(start), 700) << "connecting";
  for (int s : fillers) close(s);
  close(listener);
}

// The lane controller's tick: SIGALRM without SA_RESTART, here every 3 ms,
// landing on any thread. Waits resume with the time left, so nothing fails
// early: the link stays up and split payloads arrive whole.
std::atomic<int> g_ticks{0};
void on_tick(int) { ++g_ticks; }

TEST_F(Channel, SignalsDoNotBreakWaits) {
  struct sigaction sa {};
  sa.sa_handler = on_tick;
  sa.sa_flags = 0;
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  itimerval t{{0, 3000}, {0, 3000}};
  setitimer(ITIMER_REAL, &t, nullptr);

  open("127.0.2.15", "secret");
  events().set_password("secret");
  // Let the answer to the first heartbeat arrive before the split message:
  // the stand-in answers from its own thread and must not land inside the
  // payload (it records a heartbeat once the answer is sent). The next
  // heartbeat goes out only after the message is complete; should the
  // timer's first one still have gone out, its answer is awaited too.
  ASSERT_TRUE(events().wait_heartbeats(1, 10000));
  for (size_t seen = 0; seen != events().heartbeat_count();) {
    seen = events().heartbeat_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const Bytes payload = pattern(1000, 5);
  CameraMessageHeader h{};
  h.u32Size = 32 + 1000;
  h.u32Type = kEvtpRs232Data;
  Bytes first = camsim::header_bytes(h);
  first.insert(first.end(), payload.begin(), payload.begin() + 500);
  ASSERT_TRUE(events().send(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(events().send(Bytes(payload.begin() + 500, payload.end())));
  ASSERT_TRUE(rec_.wait_events(1, 10000));
  {
    const Bytes got = rec_.events()[0].data;
    ASSERT_EQ(got.size(), payload.size());
    const auto diff = std::mismatch(got.begin(), got.end(), payload.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
  }
  // Two idle 3 s reads with heartbeats in between.
  ASSERT_TRUE(events().wait_heartbeats(3, 20000));
  // A loaded machine merges ticks that land while the process waits for a
  // core: the link is looked at once at least 500 have hit it, however long
  // that takes.
  EXPECT_TRUE(camtest::eventually([] { return g_ticks.load() > 500; }, 60000)) << g_ticks.load();
  EXPECT_EQ(rec_.offline(), 0);
  EXPECT_EQ(events().connection_count(), 1);
  EXPECT_GT(g_ticks.load(), 500);

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
}  // namespace camera_evtp_test
