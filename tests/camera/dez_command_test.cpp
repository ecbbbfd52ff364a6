// Camera commands against the stand-in's command (8117) and ONVIF (8080)
// services: each command's exact bytes, its reply handling (right, wrong
// type, wrong size, silence), refusals before any connection, concurrent
// callers, and the ONVIF envelopes parsed as XML. Each test has its own
// address 127.0.1.x.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <csignal>
#include <mxml.h>
#include <sys/time.h>
#include <string>
#include <thread>
#include <vector>

#include "CameraSim.h"
#include "camera_support.h"
#include "dez_ezeder.h"
#include "dez_ezeder_internal.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_command_test {

inline namespace local {

using camsim::ReplyMode;

class Commands : public ::testing::Test {
 protected:
  // The variable is set before open(), so the handle opened later already sees the log directory.
  void SetUp() override { setenv("JUX_CAMERA_LOG_DIR", logs_.path().c_str(), 1); }
  void TearDown() override {
    if (handle_ != 0) DEZ_EZEDER_Close(handle_);
  }
  void open(const char *address) {
    sim_ = std::make_unique<camsim::CameraSim>(address);
    ASSERT_TRUE(sim_->start());
    // 0 is the failure value, and TearDown also reads 0 as nothing to close.
    handle_ = DEZ_EZEDER_Open(address, nullptr, nullptr);
    ASSERT_NE(handle_, 0);
  }
  camtest::TempDir logs_;
  std::unique_ptr<camsim::CameraSim> sim_;
  int handle_ = 0;
};

TEST_F(Commands, EachCommandSendsItsBytesAndTestsItsReply) {
  open("127.0.1.20");
  const std::vector<uint8_t> frame = {0xAA, 0x01, 0x02, 0x00, 0x55};
  struct Case {
    const char *name;
    std::function<int(int)> call;
    uint32_t request;
    std::vector<uint8_t> payload;
    ReplyMode mode;
    int expected;
  };
  const std::vector<Case> cases = {
      {"open gate", [](int h) { return DEZ_EZEDER_OpenGate(h); }, 0x5065, {}, ReplyMode::kRight, 7},
      {"open gate, wrong type", [](int h) { return DEZ_EZEDER_OpenGate(h); }, 0x5065, {}, ReplyMode::kWrongType, 0},
      {"open gate, wrong size", [](int h) { return DEZ_EZEDER_OpenGate(h); }, 0x5065, {}, ReplyMode::kWrongSize, 0},
      {"alarm out 0", [](int h) { return DEZ_EZEDER_ControlAlarmOut(h, 0); }, 0x5065, {}, ReplyMode::kRight, 7},
      {"alarm out -1", [](int h) { return DEZ_EZEDER_ControlAlarmOut(h, -1); }, 0x5065, {}, ReplyMode::kRight, 7},
      {"alarm out 1 (close)", [](int h) { return DEZ_EZEDER_ControlAlarmOut(h, 1); }, 0x5137, {}, ReplyMode::kRight, 7},
      {"alarm out 1, wrong size", [](int h) { return DEZ_EZEDER_ControlAlarmOut(h, 1); }, 0x5137, {}, ReplyMode::kWrongSize, 0},
      {"rs485", [&](int h) { return DEZ_EZEDER_TransSerialPort(h, frame.data(), 5); }, 0x1037, frame, ReplyMode::kRight, 1},
      {"rs485, wrong size (type only)", [&](int h) { return DEZ_EZEDER_TransSerialPort(h, frame.data(), 5); }, 0x1037, frame, ReplyMode::kWrongSize, 1},
      {"rs485, wrong type", [&](int h) { return DEZ_EZEDER_TransSerialPort(h, frame.data(), 5); }, 0x1037, frame, ReplyMode::kWrongType, 0},
      {"rs232", [&](int h) { return DEZ_EZEDER_TransSerialPort_RS232(h, frame.data(), 5); }, 0x1043, frame, ReplyMode::kRight, 1},
      {"rs232, wrong type", [&](int h) { return DEZ_EZEDER_TransSerialPort_RS232(h, frame.data(), 5); }, 0x1043, frame, ReplyMode::kWrongType, 0},
      {"set ip", [](int h) { return DEZ_EZEDER_SetIPAddr(h, "192.168.1.221", "255.255.255.0", "192.168.1.1"); },
       0x5001, {192, 168, 1, 221, 255, 255, 255, 0, 192, 168, 1, 1}, ReplyMode::kRight, 7},
      {"set ip, wrong type", [](int h) { return DEZ_EZEDER_SetIPAddr(h, "10.0.0.2", "255.0.0.0", "10.0.0.1"); },
       0x5001, {10, 0, 0, 2, 255, 0, 0, 0, 10, 0, 0, 1}, ReplyMode::kWrongType, 0},
  };
  // The requests are cleared first so that requests[0] is this case's own request. Exactly one
  // request must go out, even when the reply is rejected.
  for (const Case &c : cases) {
    sim_->commands().clear_requests();
    sim_->commands().set_default_reply(c.mode, 7);
    EXPECT_EQ(c.call(handle_), c.expected) << c.name;
    ASSERT_TRUE(sim_->commands().wait_requests(1, 2000)) << c.name;
    const auto requests = sim_->commands().requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].header.u32Type, c.request) << c.name;
    // The size counts the 32-byte header plus the payload: 32 for open gate, 37 for the serial
    // frame, 44 for set IP.
    EXPECT_EQ(requests[0].header.u32Size, 32 + c.payload.size()) << c.name;
    EXPECT_EQ(requests[0].header.u32Result, 0u) << c.name;
    EXPECT_EQ(requests[0].header.u32Param, 0u) << c.name;
    EXPECT_EQ(requests[0].payload, c.payload) << c.name;
  }
}

// The lane controller's 100 ms tick: SIGALRM without SA_RESTART, taken by
// any thread. Waits must resume with the time that remains.
class Tick {
 public:
  // Installs a handler that does nothing and leaves out SA_RESTART, so blocking calls on any
  // thread return early with EINTR at each tick.
  Tick() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old_);
    // The first field is the repeat interval and the second is the first expiry: both are 20 ms.
    itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  // The timer is stopped before the old action is restored, so no pending alarm reaches a default
  // SIGALRM action, which would end the process.
  ~Tick() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

// Two commands and a reboot share one handle while both services stay silent and the ticks
// interrupt their waits. All three must fail with 0 within 0.9 to 3 s. The reboot goes to the
// ONVIF service, which is why the command service counts only two requests.
TEST_F(Commands, SilenceFailsAfterAboutASecondForEveryCaller) {
  open("127.0.1.21");
  sim_->commands().set_default_reply(ReplyMode::kSilent);
  sim_->onvif().set_mode(camsim::OnvifMode::kSilent);
  const Tick tick;
  const unsigned char byte = 1;
  std::atomic<int> gate{-1}, serial{-1};
  const auto start = std::chrono::steady_clock::now();
  std::thread a([&] { gate = DEZ_EZEDER_OpenGate(handle_); });
  std::thread b([&] { serial = DEZ_EZEDER_TransSerialPort(handle_, &byte, 1); });
  EXPECT_EQ(DEZ_EZEDER_Reboot(handle_), 0);
  a.join();
  b.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(gate.load(), 0);
  EXPECT_EQ(serial.load(), 0);
  EXPECT_EQ(sim_->commands().requests().size(), 2u);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// The barrier command tells a command that never reached the camera (no
// service: the camera cannot have acted) from one that went out and was
// not answered (the camera may have opened) and from an answer, whatever
// the answer said.
TEST_F(Commands, OpenGateTellsHowFarTheCommandGot) {
  open("127.0.1.30");
  struct Case {
    const char *name;
    ReplyMode mode;
    bool serviceUp;
    int expected;
    CameraCommandStage stage;
  } cases[] = {
      {"answered", ReplyMode::kRight, true, 7, CameraCommandStage::kAnswered},
      {"answered with the wrong type", ReplyMode::kWrongType, true, 0, CameraCommandStage::kAnswered},
      {"sent, no answer", ReplyMode::kSilent, true, 0, CameraCommandStage::kSentNoReply},
      {"no command service", ReplyMode::kRight, false, 0, CameraCommandStage::kNotSent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim_->commands().set_default_reply(c.mode, 7);
    // The no-service case is last in the table because the service is never restarted, so any case
    // after it would also find nothing listening.
    if (!c.serviceUp) sim_->commands().stop();
    // The stage starts at kAnswered, so the two other expected stages can only be seen if the call
    // writes them.
    CameraCommandStage stage = CameraCommandStage::kAnswered;
    EXPECT_EQ(DEZ_EZEDER_OpenGateStaged(handle_, &stage), c.expected);
    EXPECT_EQ(stage, c.stage);
    // A null stage pointer is allowed and must not change the return value.
    EXPECT_EQ(DEZ_EZEDER_OpenGateStaged(handle_, nullptr), c.expected) << "without asking how far";
  }
}

// One deadline of a second covers the whole reply: a camera trickling it a
// byte every 100 ms fails the command after about a second instead of
// holding the caller for the 3.2 s of the trickle. A reply that comes whole
// still counts.
TEST_F(Commands, TrickledReplyFailsWithinOneDeadline) {
  open("127.0.1.27");
  EXPECT_EQ(DEZ_EZEDER_OpenGate(handle_), 1);
  sim_->commands().set_default_reply(ReplyMode::kDrip);
  const auto start = std::chrono::steady_clock::now();
  // 32 header bytes at one every 100 ms would take 3.2 s. The upper bound of 2.5 s shows that a
  // single deadline covers the whole read, not each byte.
  EXPECT_EQ(DEZ_EZEDER_OpenGate(handle_), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// Put in place through camera_mktime so that every conversion fails with (time_t)-1.
time_t failing_mktime(struct tm *) { return static_cast<time_t>(-1); }

// A local time the board cannot convert (a 32-bit time_t past 2038) is
// refused instead of sending 1969-12-31 23:59:59; that second itself, which
// is mktime's failure value too, is still sent.
TEST_F(Commands, ClockSettingRefusesAFailedTimeConversion) {
  open("127.0.1.28");
  // In UTC0, 1969-12-31 23:59:59 converts to -1, the same as mktime's failure value. So the code
  // cannot treat -1 alone as a failure.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(DEZ_EZEDER_SyncTimeExt(handle_, 1969, 12, 31, 23, 59, 59), 1);
  ASSERT_TRUE(sim_->onvif().wait_requests(1, 3000));
  EXPECT_NE(sim_->onvif().requests()[0].body.find("<Year>1969</Year>"), std::string::npos);
  // The real mktime is restored right after the refused call; a failed EXPECT does not return, so
  // the restore always runs.
  camera_mktime.store(&failing_mktime);
  EXPECT_EQ(DEZ_EZEDER_SyncTimeExt(handle_, 2040, 1, 1, 8, 0, 0), 0);
  camera_mktime.store(&mktime);
  // Only the 1969 request reached ONVIF: the refused conversion sent nothing.
  EXPECT_EQ(sim_->onvif().requests().size(), 1u);
}

TEST_F(Commands, RefusedBeforeAnyConnection) {
  open("127.0.1.22");
  const unsigned char byte = 1;
  EXPECT_EQ(DEZ_EZEDER_ControlAlarmOut(handle_, 2), 0);
  EXPECT_EQ(DEZ_EZEDER_SetIPAddr(handle_, "192.168.1.2", "255.255.255.255", "192.168.1.1"), 0);
  EXPECT_EQ(DEZ_EZEDER_SetIPAddr(handle_, "0.0.0.0", "255.255.255.0", "192.168.1.1"), 0);
  EXPECT_EQ(DEZ_EZEDER_SetIPAddr(handle_, "192.168.1.2", "255.255.255.0", "gateway"), 0);
  EXPECT_EQ(DEZ_EZEDER_SetIPAddr(handle_, nullptr, "255.255.255.0", "192.168.1.1"), 0);
  EXPECT_EQ(DEZ_EZEDER_TransSerialPort(handle_, nullptr, 3), 0);
  EXPECT_EQ(DEZ_EZEDER_TransSerialPort_RS232(0, &byte, 1), 0);
  EXPECT_EQ(DEZ_EZEDER_OpenGate(65), 0);
  EXPECT_EQ(DEZ_EZEDER_SyncTime(0, 2024, 1, 1, 0, 0, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sim_->commands().requests().empty());
  EXPECT_TRUE(sim_->onvif().requests().empty());
  // A closed handle commands nothing.
  DEZ_EZEDER_Close(handle_);
  // handle_ is zeroed so that TearDown does not close the same handle again.
  const int closed = handle_;
  handle_ = 0;
  EXPECT_EQ(DEZ_EZEDER_OpenGate(closed), 0);
  EXPECT_TRUE(sim_->commands().requests().empty());
}

TEST_F(Commands, TriggerByAddressSendsWithoutWaitingForAReply) {
  open("127.0.1.23");
  // No handle is needed. 1 means the 0x1005 request, a bare 32-byte header, went out; -1 means the
  // connection failed; 0 means a null address.
  EXPECT_EQ(DEZ_EZEDER_TriggerByIp("127.0.1.23"), 1);
  ASSERT_TRUE(sim_->commands().wait_requests(1, 2000));
  const auto r = sim_->commands().requests()[0];
  EXPECT_EQ(r.header.u32Type, 0x1005u);
  EXPECT_EQ(r.header.u32Size, 32u);
  EXPECT_EQ(DEZ_EZEDER_TriggerByIp("127.0.1.29"), -1);  // nothing listens there
  EXPECT_EQ(DEZ_EZEDER_TriggerByIp(nullptr), 0);
}

// Six threads share one handle for ten calls each. Even threads open the gate and expect the reply
// value 5; odd threads send serial data and expect 1. All 60 must match, so no caller receives
// another caller's reply, and exactly 60 requests arrive.
TEST_F(Commands, ConcurrentCallersEachGetTheirReply) {
  open("127.0.1.24");
  sim_->commands().set_default_reply(ReplyMode::kRight, 5);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const unsigned char data[3] = {static_cast<unsigned char>(t), 2, 3};
      for (int i = 0; i < 10; ++i) {
        good += (t % 2 == 0 ? DEZ_EZEDER_OpenGate(handle_) == 5
                            : DEZ_EZEDER_TransSerialPort(handle_, data, 3) == 1);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(sim_->commands().requests().size(), 60u);
}

// --- ONVIF --------------------------------------------------------------------

struct Xml {
  // The opaque callback keeps each element's text as one string, which text() reads back whole.
  explicit Xml(const std::string &text) : tree(mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK)) {}
  ~Xml() { mxmlDelete(tree); }
  mxml_node_t *find(const char *name) const {
    // MXML_DESCEND searches the whole tree, so the first element with that name at any depth is
    // found.
    return mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
  }
  std::string text(const char *name) const {
    mxml_node_t *n = find(name);
    const char *t = n != nullptr ? mxmlGetOpaque(n) : nullptr;
    // An element that is missing or has no text gives "", which any expected value other than ""
    // rejects.
    return t != nullptr ? t : "";
  }
  mxml_node_t *tree;
};

std::string header_field(const std::string &head, const std::string &name) {
  // The search includes the leading CRLF, so only a field that starts a line matches and the
  // request line never does.
  const size_t p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  // Skips CRLF and ": " (4 bytes) after the name. For "\r\nHost: x", start = p + 4 + 4, the first
  // byte of x. A last field with no CRLF after it runs to the end of head.
  const size_t start = p + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Checks the seven namespace declarations on the envelope by exact URI, then that Header and Body
// exist. A failed ASSERT ends only this helper.
void expect_envelope(const Xml &xml) {
  mxml_node_t *env = xml.find("SOAP-ENV:Envelope");
  ASSERT_NE(env, nullptr);
  const std::pair<const char *, const char *> ns[] = {
      {"xmlns:SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
      {"xmlns:SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding"},
      {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
      {"xmlns:xsd", "http://www.w3.org/2001/XMLSchema"},
      {"xmlns:wsa5", "http://www.w3.org/2005/08/addressing"},
      {"xmlns:tt", "http://www.onvif.org/ver10/schema"},
      {"xmlns:tds", "http://www.onvif.org/ver10/device/wsdl"}};
  for (const auto &[attr, uri] : ns) {
    const char *v = mxmlElementGetAttr(env, attr);
    ASSERT_NE(v, nullptr) << attr;
    EXPECT_STREQ(v, uri);
  }
  EXPECT_NE(xml.find("SOAP-ENV:Header"), nullptr);
  EXPECT_NE(xml.find("SOAP-ENV:Body"), nullptr);
}

// Any HTTP answer counts, including an error, and only silence gives 0. All three attempts are
// recorded, and only the first is examined. Its Content-Length must match the body's real size,
// 583, and SystemReboot must sit directly under Body.
TEST_F(Commands, RebootSendsTheEnvelopeAndSucceedsOnAnyAnswer) {
  open("127.0.1.25");
  EXPECT_EQ(DEZ_EZEDER_Reboot(handle_), 1);
  sim_->onvif().set_mode(camsim::OnvifMode::kError);
  EXPECT_EQ(DEZ_EZEDER_Reboot(handle_), 1);
  sim_->onvif().set_mode(camsim::OnvifMode::kSilent);
  EXPECT_EQ(DEZ_EZEDER_Reboot(handle_), 0);
  const auto requests = sim_->onvif().requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto &r = requests[0];
  EXPECT_TRUE(r.head.starts_with("POST / HTTP/1.1\r\n"));
  EXPECT_EQ(header_field(r.head, "Content-Type"), "application/soap+xml;charset=utf-8;");
  EXPECT_EQ(header_field(r.head, "Host"), "127.0.1.25:8080");
  EXPECT_EQ(header_field(r.head, "Content-Length"), "583");
  EXPECT_EQ(r.body.size(), 583u);
  const Xml xml(r.body);
  expect_envelope(xml);
  mxml_node_t *reboot = xml.find("tds:SystemReboot");
  ASSERT_NE(reboot, nullptr);
  EXPECT_STREQ(mxmlGetElement(mxmlGetParent(reboot)), "SOAP-ENV:Body");
}

// SyncTime sends its fields unchanged. With TZ CST-8 (UTC + 8 h), SyncTimeExt turns local
// 2024-01-01 08:00:00 into UTC 00:00:00, which is the second entry of wants. An error and silence
// both give 0, and only the first two of the four requests are parsed. Fields are written without
// leading zeros, as in "1".
TEST_F(Commands, ClockSettingSendsUtcFieldsAndNeedsTwoHundredOk) {
  open("127.0.1.26");
  EXPECT_EQ(DEZ_EZEDER_SyncTime(handle_, 2024, 12, 31, 23, 59, 58), 1);
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(DEZ_EZEDER_SyncTimeExt(handle_, 2024, 1, 1, 8, 0, 0), 1);
  sim_->onvif().set_mode(camsim::OnvifMode::kError);
  EXPECT_EQ(DEZ_EZEDER_SyncTime(handle_, 2024, 1, 1, 0, 0, 0), 0);
  sim_->onvif().set_mode(camsim::OnvifMode::kSilent);
  EXPECT_EQ(DEZ_EZEDER_SyncTime(handle_, 2024, 1, 1, 0, 0, 0), 0);

  const auto requests = sim_->onvif().requests();
  ASSERT_EQ(requests.size(), 4u);
  struct Want {
    const char *year, *month, *day, *hour, *minute, *second;
  };
  const Want wants[2] = {{"2024", "12", "31", "23", "59", "58"}, {"2024", "1", "1", "0", "0", "0"}};
  for (int i = 0; i < 2; ++i) {
    const auto &r = requests[i];
    EXPECT_EQ(header_field(r.head, "Content-Length"), std::to_string(r.body.size()));
    const Xml xml(r.body);
    expect_envelope(xml);
    ASSERT_NE(xml.find("tds:SetSystemDateAndTime"), nullptr);
    EXPECT_EQ(xml.text("tds:DateTimeType"), "Manual");
    EXPECT_EQ(xml.text("tds:DaylightSavings"), "false");
    ASSERT_NE(xml.find("tds:UTCDateTime"), nullptr);
    EXPECT_EQ(xml.text("Year"), wants[i].year);
    EXPECT_EQ(xml.text("Month"), wants[i].month);
    EXPECT_EQ(xml.text("Day"), wants[i].day);
    EXPECT_EQ(xml.text("Hour"), wants[i].hour);
    EXPECT_EQ(xml.text("Minute"), wants[i].minute);
    EXPECT_EQ(xml.text("Second"), wants[i].second);
  }
}

// The code is increased as if its hex digits were decimal: 0x5029 becomes 0x5030, not 0x502A, and
// 0x1099 carries through two digits to 0x1100.
TEST(CommandCodes, ReplyCodesFollowTheDecimalDigitRule) {
  EXPECT_EQ(camera_reply_code(0x5065), 0x5066u);
  EXPECT_EQ(camera_reply_code(0x5029), 0x5030u);
  EXPECT_EQ(camera_reply_code(0x5119), 0x5120u);
  EXPECT_EQ(camera_reply_code(0x1099), 0x1100u);
}

}  // namespace
}  // namespace camera_dez_command_test
