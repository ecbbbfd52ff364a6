// The event channel under a failing or slow camera (the stand-in on real
// loopback sockets): resynchronisation that must not eat plain events or
// stop the heartbeat, slow headers, a service that accepts and closes, a
// refused connect and a callback slower than the camera. After every error
// case a plain event must still arrive.
// Each test serves on its own address 127.0.8.x with the real port 8200.
// The RTSP tests play from 127.0.4.x, and the RTSP client probes the
// camera's event port once per session: a camera stand-in on one of their
// addresses would take that probe as a new client and drop the channel
// under test, so these addresses are theirs alone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "CameraSim.h"
#include "JuxTestDir.h"
#include "camera_support.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_evtp_recovery_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;
using camtest::gbk;
using camtest::pattern;
using namespace std::chrono_literals;

struct LogDeleter {
  void operator()(LogHandle *h) const { log_unInit(h); }
};

CameraMessageHeader framed_header(uint32_t type, uint32_t flags, uint32_t sequence) {
  CameraMessageHeader h{};
  h.u32Type = type;
  h.u32Result = flags;
  camera_header_set_sequence(h, sequence);
  return h;
}

class Recovery : public ::testing::Test {
 protected:
  void open(const char *address, bool serve = true) {
    address_ = address;
    log_.reset(log_init(address, dir_.path().c_str(), 1));
    camtest::touch(log_file());
    sim_ = std::make_unique<camsim::CameraSim>(address);
    if (serve) {
      ASSERT_TRUE(sim_->start()) << "cannot serve on " << address;
    }
    channel_ = evtp_start(address, kEventServicePort, log_.get(), &camtest::Recorder::sink, &rec_);
    ASSERT_NE(channel_, nullptr);
    if (serve) {
      ASSERT_TRUE(rec_.wait_online(1, 10000));
      ASSERT_TRUE(events().wait_heartbeats(1, 10000));
    }
  }
  void TearDown() override {
    evtp_stop(channel_);
    if (sim_) sim_->stop();
  }
  std::filesystem::path log_file() const { return dir_.path() / "dedorid" / address_; }
  std::string log_text() const { return jux::test::ReadFile(log_file()); }
  size_t log_count(const std::string &utf8) const {
    const std::string text = log_text();
    const std::string line = "evtp.c:" + address_ + " " + gbk(utf8) + "\n";
    size_t n = 0;
    for (size_t p = 0; (p = text.find(line, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  camsim::EventService &events() { return sim_->events(); }
  // Lets the answer to the heartbeat just sent land before a test's bytes,
  // so that it cannot fall inside them (the stand-in records a heartbeat
  // once its answer is sent). An idle channel sends one about every 3 s;
  // the deadline leaves room for a loaded machine.
  void quiet_moment() {
    const size_t n = events().heartbeat_count();
    ASSERT_TRUE(events().wait_heartbeats(n + 1, 15000));
    std::this_thread::sleep_for(200ms);
  }
  // A plain event sent now arrives.
  void expect_plain_arrives(const char *what) {
    const size_t before = rec_.events().size();
    const Bytes payload = pattern(40, static_cast<uint8_t>(before));
    ASSERT_TRUE(events().send_plain(kEvtpRs232Data, payload)) << what;
    ASSERT_TRUE(rec_.wait_events(before + 1, 15000)) << what;
    EXPECT_EQ(rec_.events().back().type, kEvtpRs232Data) << what;
    EXPECT_EQ(rec_.events().back().data, payload) << what;
  }

  camtest::TempDir dir_;
  std::string address_;
  std::unique_ptr<LogHandle, LogDeleter> log_;
  std::unique_ptr<camsim::CameraSim> sim_;
  camtest::Recorder rec_;
  EventChannel *channel_ = nullptr;
};

// Broken framing, then plain events one after another: each arrives (a
// purge ends at a plausible plain header), next to the framed event the
// purge always let through.
TEST_F(Recovery, PlainEventsAfterBrokenFramingArrive) {
  open("127.0.8.1");
  const Bytes junk(40, 0);
  struct Bad {
    const char *name;
    std::function<Bytes(uint32_t seq)> make;
  };
  const std::vector<Bad> bad = {
      {"missing end marks",
       [&](uint32_t s) {
         Bytes m = camsim::framed_message(framed_header(0x20FF, 0xC0, s), junk);
         m[m.size() - 2] = 'Q';
         return m;
       }},
      {"framed size over the limit",
       [&](uint32_t s) {
         auto h = framed_header(0x20FF, 0xC0, s);
         h.u32Size = 1501;
         return camsim::framed_message(h, junk, true);
       }},
      {"sequence gap on a later fragment",
       [&](uint32_t s) { return camsim::framed_message(framed_header(0x20FF, 0x40, s + 5), junk); }},
      {"later fragment with broken marks",
       [&](uint32_t s) {
         Bytes m = camsim::framed_message(framed_header(0x20FF, 0x40, s), junk);
         m[m.size() - 1] = 'Q';
         return m;
       }},
  };
  for (const Bad &b : bad) {
    quiet_moment();
    const uint32_t seq = events().next_sequence();
    events().set_next_sequence(seq + 6);
    ASSERT_TRUE(events().send(b.make(seq))) << b.name;
    std::this_thread::sleep_for(100ms);
    expect_plain_arrives(b.name);
    std::this_thread::sleep_for(300ms);
    expect_plain_arrives(b.name);
    const size_t before = rec_.events().size();
    const Bytes framed = pattern(30, 3);
    ASSERT_TRUE(events().send_framed(kEvtpRs485Data, framed)) << b.name;
    ASSERT_TRUE(rec_.wait_events(before + 1, 15000)) << b.name;
    EXPECT_EQ(rec_.events().back().data, framed) << b.name;
  }
  EXPECT_EQ(rec_.offline(), 0) << log_text();
  EXPECT_EQ(events().connection_count(), 1);
}

// A later fragment with nothing under reassembly is dropped alone: no
// purge, so a plain event right behind it in the same write arrives.
TEST_F(Recovery, StrayLaterFragmentIsDroppedAlone) {
  open("127.0.8.2");
  quiet_moment();
  const uint32_t seq = events().next_sequence();
  Bytes stream = camsim::framed_message(framed_header(kEvtpPlateResult, kEvtpLastFragment, seq),
                                        pattern(200, 1));
  const Bytes payload = pattern(64, 2);
  const Bytes plain = camsim::plain_message(kEvtpIoEvent, payload);
  stream.insert(stream.end(), plain.begin(), plain.end());
  events().set_next_sequence(seq + 1);
  ASSERT_TRUE(events().send(stream));
  ASSERT_TRUE(rec_.wait_events(1, 5000));
  EXPECT_EQ(rec_.events()[0].type, kEvtpIoEvent);
  EXPECT_EQ(rec_.events()[0].data, payload);
  expect_plain_arrives("after the stray fragment");
  EXPECT_EQ(rec_.events().size(), 2u);
}

// While a purge runs on a stream of bytes with no mark or header in it,
// heartbeats keep going out once a second; an answering camera ends the
// purge with its answer, a silent one has the link dropped as unanswered
// instead of the purge running on for as long as the bytes come.
TEST_F(Recovery, HeartbeatsKeepTheirPeriodDuringAPurge) {
  open("127.0.8.3");
  for (const bool answer : {true, false}) {
    const char *name = answer ? "answering" : "silent";
    quiet_moment();
    events().set_heartbeat_mode(answer ? camsim::HeartbeatMode::kAnswer
                                       : camsim::HeartbeatMode::kSilent);
    const uint32_t seq = events().next_sequence();
    Bytes bad = camsim::framed_message(framed_header(0x20FF, 0xC0, seq), Bytes(40, 0));
    bad[bad.size() - 2] = 'Q';
    ASSERT_TRUE(events().send(bad)) << name;
    const size_t heartbeats = events().heartbeat_count();
    const int offline = rec_.offline();
    // 64-byte chunks: each is a lead, a header over its limits and a drain
    // once the purge has ended.
    const Bytes garbage(64, 0x55);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 4500ms && rec_.offline() == offline) {
      events().send(garbage);
      std::this_thread::sleep_for(100ms);
    }
    if (answer) {
      EXPECT_GE(events().heartbeat_count(), heartbeats + 3) << name;
      EXPECT_EQ(rec_.offline(), offline) << name;
      std::this_thread::sleep_for(300ms);  // the last chunk is drained
      expect_plain_arrives(name);
    } else {
      ASSERT_TRUE(rec_.wait_offline(offline + 1, 6000)) << name;
      EXPECT_GE(log_count("1.离线，原因：心跳包检测失败。"), 1u);
      events().set_heartbeat_mode(camsim::HeartbeatMode::kAnswer);
      ASSERT_TRUE(rec_.wait_online(2, 5000));
      ASSERT_TRUE(events().wait_connections(2, 5000));
      quiet_moment();
      expect_plain_arrives(name);
    }
  }
}

// A lead or header that stops part-way for longer than one read's wait is
// finished when the rest comes, and the message arrives; so does a plain
// event after it.
TEST_F(Recovery, SlowLeadsAndHeadersAreFinished) {
  open("127.0.8.4");
  struct Split {
    const char *name;
    bool framed;
    size_t at;  // bytes sent before the pause
  };
  const Split splits[] = {
      {"plain lead", false, 1},
      {"plain header", false, 6},
      {"framed lead", true, 1},
      {"framed header", true, 12},
  };
  for (const Split &s : splits) {
    quiet_moment();
    const Bytes payload = pattern(100, static_cast<uint8_t>(s.at));
    Bytes message;
    if (s.framed) {
      const uint32_t seq = events().next_sequence();
      message = camsim::framed_message(framed_header(kEvtpRs232Data, 0xC0, seq), payload);
      events().set_next_sequence(seq + 1);
    } else {
      message = camsim::plain_message(kEvtpRs232Data, payload);
    }
    const size_t before = rec_.events().size();
    ASSERT_TRUE(events().send(Bytes(message.begin(), message.begin() + static_cast<long>(s.at))));
    std::this_thread::sleep_for(3300ms);  // past the 3 s wait of the lead and header reads
    ASSERT_TRUE(events().send(Bytes(message.begin() + static_cast<long>(s.at), message.end())));
    ASSERT_TRUE(rec_.wait_events(before + 1, 5000)) << s.name;
    EXPECT_EQ(rec_.events().back().data, payload) << s.name;
    expect_plain_arrives(s.name);
  }
  EXPECT_EQ(rec_.offline(), 0);
}

// A service that accepts and closes at once, and one that refuses: the
// channel waits a second between tries, so it neither spins nor floods the
// log with online and offline.
TEST_F(Recovery, FailingConnectsWaitASecondBetweenTries) {
  open("127.0.8.5", /*serve=*/false);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(2000ms);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto cpu_us = [](const rusage &r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 500000L) << "refused connects spin";
  EXPECT_EQ(rec_.online(), 0);

  events().set_close_on_accept(true);
  ASSERT_TRUE(sim_->start());
  ASSERT_TRUE(rec_.wait_online(1, 3000));
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(events().connection_count(), 5);
  EXPECT_LE(rec_.online(), 5);
  EXPECT_GE(rec_.offline(), 1);

  // The service recovers: the channel comes back and events flow.
  events().set_close_on_accept(false);
  const int connections = events().connection_count();
  ASSERT_TRUE(events().wait_connections(connections + 1, 3000));
  ASSERT_TRUE(events().wait_heartbeats(1, 3000));
  quiet_moment();
  expect_plain_arrives("after the service recovered");
}

// A callback slower than the camera: the queue keeps at most 16 MiB, the
// oldest events make room, each with a log line; the newest all arrive.
TEST_F(Recovery, QueueIsCappedByBytesDroppingTheOldest) {
  open("127.0.8.6");
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> entered{0};
  rec_.on_event = [&](const camtest::Event &) {
    if (++entered == 1) {
      std::lock_guard<std::mutex> wait_here(gate);
    }
  };
  constexpr size_t kEvent = 1u << 20;
  constexpr int kSent = 21;  // one in the callback, twenty queued
  ASSERT_TRUE(events().send_plain(kEvtpRs232Data, Bytes(kEvent, 0)));
  ASSERT_TRUE(camtest::eventually([&] { return entered.load() == 1; }, 5000));
  for (int i = 1; i < kSent; ++i) {
    ASSERT_TRUE(events().send_plain(kEvtpRs232Data, Bytes(kEvent, static_cast<uint8_t>(i))));
  }
  // Sixteen 1 MiB events with their node headers pass 16 MiB: 5 make room.
  const size_t fit = kEvtpQueueMaxBytes / (kEvent + 64);
  const size_t dropped = kSent - 1 - fit;
  ASSERT_TRUE(camtest::eventually(
      [&] { return log_count("接收到数据") == static_cast<size_t>(kSent); }, 10000));
  // An event's drop lines follow its receive line (they are written once
  // the queue has made room): the last event's may still be on their way.
  EXPECT_TRUE(camtest::eventually([&] { return log_count("事件队列已满，丢弃最早的事件") == dropped; }, 5000))
      << log_count("事件队列已满，丢弃最早的事件") << " drop lines, " << dropped << " expected";
  hold.unlock();
  ASSERT_TRUE(rec_.wait_events(1 + fit, 10000));
  std::this_thread::sleep_for(200ms);
  const auto got = rec_.events();
  ASSERT_EQ(got.size(), 1 + fit);
  EXPECT_EQ(got[0].data[0], 0);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data.size(), kEvent);
    EXPECT_EQ(got[i].data[0], static_cast<uint8_t>(dropped + i)) << i;
  }
  expect_plain_arrives("after the flood");
}

}  // namespace
}  // namespace camera_evtp_recovery_test
