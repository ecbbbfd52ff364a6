// Connections against the camera stand-in over real sockets: open and close
// with handle reuse, the refusals, and every event type reaching its
// callback with the right arguments. Each test uses its own address
// 127.0.1.x with the real ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraSim.h"
#include "JuxTestDir.h"
#include "camera_support.h"
#include "dez_ezeder.h"
#include "dez_ezeder_internal.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_ezeder_test {

inline namespace local {

// Every argument of one plate callback; the two null flags tell a null buffer apart from an empty
// one.
struct PlateCall {
  void *user;
  std::string address, plate, colour;
  float confidence;
  std::vector<uint8_t> picture;
  bool picture_null;
  std::vector<uint8_t> closeup;
  bool closeup_null;
  int box[4];
  int colour_code, plate_code, direction, alarm, measure;
  long when;
  int vehicle;
  int64_t high;
  const void *result;
};

// One callback of any kind; what names the kind, ints holds its small integer arguments, and plate
// is filled only for plate and past calls.
struct Call {
  explicit Call(std::string w) : what(std::move(w)) {}
  std::string what;  // "plate", "past", "rs485", "rs232", "device", "state"
  void *user = nullptr;
  std::string address;
  std::vector<uint8_t> data;
  int ints[5] = {};
  long when = 0;
  PlateCall plate{};
};

// Callbacks arrive on the library's threads while the test reads them, so every access takes the
// mutex, and add wakes any waiter.
class Calls {
 public:
  void add(Call c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
    changed_.notify_all();
  }
  // Returns copies, so the caller can read them without holding the lock.
  std::vector<Call> of(const std::string &what) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const Call &c : calls_) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }
  // True once at least n calls of that kind have arrived; false after ms milliseconds.
  bool wait(const std::string &what, size_t n, int ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (const Call &c : calls_) k += c.what == what;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

// The device and state callbacks receive the state callback's user pointer, not a Calls, so they
// record into this pointer, which the fixture sets.
Calls *g_calls = nullptr;  // the device/state callbacks are process-wide

void on_plate(void *user, const char *address, const char *plate, const char *colour,
              float confidence, const unsigned char *picture, int picture_length,
              const unsigned char *closeup, int closeup_length, int left, int top, int right,
              int bottom, int colour_code, int plate_code, int direction, int alarm,
              int measure, long when, int vehicle, int64_t high, const void *result) {
  Call c{"plate"};
  c.user = user;
  PlateCall &p = c.plate;
  p = PlateCall{user, address, plate, colour, confidence,
                picture ? std::vector<uint8_t>(picture, picture + picture_length)
                        : std::vector<uint8_t>{},
                picture == nullptr,
                closeup ? std::vector<uint8_t>(closeup, closeup + closeup_length)
                        : std::vector<uint8_t>{},
                closeup == nullptr, {left, top, right, bottom}, colour_code, plate_code,
                direction, alarm, measure, when, vehicle, high, result};
  // With a null picture the length passed alongside it is kept as a single byte, so a test can
  // check that length.
  if (picture == nullptr) p.picture.push_back(static_cast<uint8_t>(picture_length));
  static_cast<Calls *>(user)->add(std::move(c));
}

void on_past(void *user, const char *address, long when, const char *plate, float confidence,
             const char *colour, const unsigned char *picture, int picture_length,
             const unsigned char *, int, int left, int, int, int, int colour_code, int,
             int direction, int alarm, int r1, int r2, int r3, int r4) {
  Call c{"past"};
  c.user = user;
  c.address = address;
  c.when = when;
  c.plate.plate = plate;
  c.plate.colour = colour;
  c.plate.confidence = confidence;
  c.plate.picture.assign(picture, picture + picture_length);
  c.plate.box[0] = left;
  c.plate.colour_code = colour_code;
  c.plate.direction = direction;
  c.plate.alarm = alarm;
  // The four trailing words are ORed together, so one check shows they are all zero.
  c.ints[0] = r1 | r2 | r3 | r4;
  static_cast<Calls *>(user)->add(std::move(c));
}

template <int Port>
void on_serial(void *user, const char *address, const unsigned char *data, int length) {
  // 485 tags the call as RS-485 and any other port as RS-232.
  Call c{Port == 485 ? "rs485" : "rs232"};
  c.user = user;
  c.address = address;
  c.data.assign(data, data + length);
  static_cast<Calls *>(user)->add(std::move(c));
}

// Records the kind in ints[0] and the four values after it; user is not used.
void on_device(void *user, const char *address, int kind, int a, int b, int cc, int d) {
  Call c{"device"};
  c.user = user;
  c.address = address;
  c.ints[0] = kind;
  c.ints[1] = a;
  c.ints[2] = b;
  c.ints[3] = cc;
  c.ints[4] = d;
  if (g_calls != nullptr) g_calls->add(std::move(c));
}

void on_state(void *user, const char *address, const int32_t *payload, int length) {
  Call c{"state"};
  c.user = user;
  c.address = address;
  const auto *p = reinterpret_cast<const uint8_t *>(payload);
  c.data.assign(p, p + length);
  // Copies length raw bytes and keeps the first word, or -1 when fewer than four bytes came.
  c.ints[0] = length >= 4 ? payload[0] : -1;
  if (g_calls != nullptr) g_calls->add(std::move(c));
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs go to this test's own temporary directory.
    setenv("JUX_CAMERA_LOG_DIR", logs_.path().c_str(), 1);
    g_calls = &calls_;
  }
  void TearDown() override {
    if (handle_ != 0) DEZ_EZEDER_Close(handle_);
    // The callbacks are process-wide, so both are cleared along with g_calls, and no later event
    // reaches this fixture's Calls after it is gone.
    DEZ_EZEDER_SetDeviceEventCallBack(nullptr, nullptr);
    DEZ_EZEDER_SetStateEventCallBack(nullptr, nullptr);
    g_calls = nullptr;
  }
  // Starts the stand-in and opens a connection to it, waiting for the link.
  void open(const char *address) {
    sim_ = std::make_unique<camsim::CameraSim>(address);
    ASSERT_TRUE(sim_->start());
    handle_ = DEZ_EZEDER_Open(address, on_plate, &calls_);
    ASSERT_NE(handle_, 0);
    // Both the camera's side and the client's status must show the link before the test pushes any
    // events.
    ASSERT_TRUE(sim_->events().wait_connections(1, 5000));
    ASSERT_TRUE(camtest::eventually([&] { return DEZ_EZEDER_GetStatus(handle_) == 1; }, 5000));
  }
  void push(uint32_t type, const std::vector<uint8_t> &payload) {
    // Sends one event of the given type to the connected client on the event channel.
    ASSERT_TRUE(sim_->events().send_plain(type, payload));
  }

  camtest::TempDir logs_;
  Calls calls_;
  std::unique_ptr<camsim::CameraSim> sim_;
  int handle_ = 0;
};

// A listener that never accepts: the kernel completes the connections into
// its backlog, so the channels sit quietly in their reads instead of
// retrying refused connections.
class Backlog {
 public:
  // Binds the real event port on the test's address with a backlog of 128, which is more than the
  // 64 connections the handle test opens.
  explicit Backlog(const char *address) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEventServicePort);
    sa.sin_addr.s_addr = inet_addr(address);
    const int one = 1;
    // Lets the bind succeed even though an earlier test's socket on the same address may linger.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // ok_ stays false when bind or listen fails.
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd_, 128) == 0;
  }
  ~Backlog() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(Connection, HandlesAreTheLowestFreeSlotsUpToSixtyFour) {
  Backlog camera("127.0.1.1");
  ASSERT_TRUE(camera.ok());
  std::vector<int> handles;
  // Handles count up from 1, one per open, and the 65th open is refused with 0.
  for (int i = 0; i < 64; ++i) {
    handles.push_back(DEZ_EZEDER_Open("127.0.1.1", nullptr, nullptr));
    ASSERT_EQ(handles.back(), i + 1);
  }
  EXPECT_EQ(DEZ_EZEDER_Open("127.0.1.1", nullptr, nullptr), 0);
  DEZ_EZEDER_Close(7);
  DEZ_EZEDER_Close(3);
  EXPECT_EQ(DEZ_EZEDER_GetStatus(3), 0);
  // Freed slots are reused lowest first: 3 before 7.
  EXPECT_EQ(DEZ_EZEDER_Open("127.0.1.1", nullptr, nullptr), 3);
  EXPECT_EQ(DEZ_EZEDER_Open("127.0.1.1", nullptr, nullptr), 7);
  // Closes every slot, including 3 and 7 which have just been reused.
  for (int h : handles) DEZ_EZEDER_Close(h);
  EXPECT_EQ(DEZ_EZEDER_Open("127.0.1.1", nullptr, nullptr), 1);
  DEZ_EZEDER_Close(1);
}

TEST_F(Connection, BadAddressesAndBadHandlesAreRefused) {
  // Covers the unspecified and broadcast addresses, a name, five dotted parts and an empty string.
  for (const char *a : {"0.0.0.0", "255.255.255.255", "camera", "1.2.3.4.5", ""}) {
    EXPECT_EQ(DEZ_EZEDER_Open(a, on_plate, &calls_), 0) << a;
  }
  EXPECT_EQ(DEZ_EZEDER_Open(nullptr, on_plate, &calls_), 0);
  // Handles outside 1..64, or not open, are ignored without harm.
  for (int h : {0, -1, 65, 1000, 5}) {
    DEZ_EZEDER_Close(h);
    DEZ_EZEDER_SetSerialPortCallBack(h, on_serial<485>, &calls_);
    ICE_ICPSDK_SetSnapCfg(h, 0, 0);
    EXPECT_EQ(DEZ_EZEDER_GetStatus(h), 0);
    EXPECT_EQ(DEZ_EZEDER_OpenGate(h), 0);
    EXPECT_EQ(DEZ_EZEDER_Reboot(h), 0);
  }
  const int h = DEZ_EZEDER_Open("127.0.1.2", nullptr, nullptr);
  ASSERT_NE(h, 0);
  DEZ_EZEDER_Close(h);
  DEZ_EZEDER_Close(h);  // closing twice is refused, not a double free
  EXPECT_EQ(DEZ_EZEDER_GetStatus(h), 0);
}

TEST_F(Connection, PlateResultReachesThePlateCallbackWithEveryArgument) {
  open("127.0.1.3");
  // Fixes the time zone so that the camera's local record time converts to the fixed value checked
  // below.
  setenv("TZ", "CST-8", 1);
  tzset();
  camsim::PlateResultFields plate_result = camsim::sample_plate(camtest::gbk("京A12345"), camtest::gbk("蓝色"));
  plate_result.picture = camtest::pattern(5000, 1);
  // A type-0 block carries the close-up picture.
  plate_result.blocks = {{0, camtest::pattern(300, 2)}};
  push(kEvtpPlateResult, camsim::plate_result_payload(plate_result));
  ASSERT_TRUE(calls_.wait("plate", 1));
  const PlateCall p = calls_.of("plate")[0].plate;
  EXPECT_EQ(p.user, &calls_);
  EXPECT_EQ(p.address, "127.0.1.3");
  EXPECT_EQ(p.plate, camtest::gbk("京A12345"));
  EXPECT_EQ(p.colour, camtest::gbk("蓝色"));
  EXPECT_FLOAT_EQ(p.confidence, 97.5f);
  EXPECT_EQ(p.picture, camtest::pattern(5000, 1));
  EXPECT_EQ(p.closeup, camtest::pattern(300, 2));
  EXPECT_EQ(p.box[0], 100);
  EXPECT_EQ(p.box[1], 200);
  EXPECT_EQ(p.box[2], 300);
  EXPECT_EQ(p.box[3], 260);
  EXPECT_EQ(p.colour_code, 1);
  EXPECT_EQ(p.plate_code, 3);
  EXPECT_EQ(p.direction, 0);
  EXPECT_EQ(p.alarm, 2);
  EXPECT_EQ(p.measure, 42);            // 41.6 + 0.5, truncated
  EXPECT_EQ(p.when, 1714521600L);      // 2024-05-01 08:00:00 at UTC+8
  EXPECT_EQ(p.vehicle, 1);
  // high is the upper 32 bits of the result pointer, sign-extended through int32_t.
  EXPECT_EQ(p.high, static_cast<int64_t>(static_cast<int32_t>(
                        reinterpret_cast<uintptr_t>(p.result) >> 32)));
  EXPECT_EQ(calls_.of("past").size(), 0u);
}

TEST_F(Connection, FullImageOffTypeOneBlockAndPastRecords) {
  open("127.0.1.4");
  // Turns the full picture off, so the plate callback gets a null picture with length 0.
  ICE_ICPSDK_SetSnapCfg(handle_, 0, 1);
  camsim::PlateResultFields plate_result = camsim::sample_plate("B2", "y");
  plate_result.picture = camtest::pattern(100);
  // A type-1 block of four zero bytes comes before the type-0 close-up.
  plate_result.blocks = {{1, {0, 0, 0, 0}}, {0, {9, 9}}};
  push(kEvtpPlateResult, camsim::plate_result_payload(plate_result));
  ASSERT_TRUE(calls_.wait("plate", 1));
  PlateCall p = calls_.of("plate")[0].plate;
  EXPECT_TRUE(p.picture_null);
  EXPECT_EQ(p.picture, std::vector<uint8_t>{0});  // length 0 with the null picture
  EXPECT_EQ(p.closeup, (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(p.colour_code, 9);  // the type-1 block switches to the code at 256

  // A past record without a past-plate callback reaches nothing.
  camsim::PlateResultFields past = camsim::sample_plate("C3", "z");
  past.picture = camtest::pattern(50);
  // A record time set in the result makes it a past record.
  camsim::set_camera_time(past.fixed.au16RecordTime, 2024, 4, 30, 12, 0, 0);
  push(kEvtpPlateResult, camsim::plate_result_payload(past));
  // A result too short for its picture is dropped.
  camsim::PlateResultFields bad = camsim::sample_plate("D4", "z");
  bad.tail = 3;
  push(kEvtpPlateResult, camsim::plate_result_payload(bad));
  // Events are handled in order, so once this marker arrives the two results before it have been
  // handled.
  push(kEvtpPlateResult, camsim::plate_result_payload(plate_result));  // a marker behind them
  ASSERT_TRUE(calls_.wait("plate", 2));
  EXPECT_EQ(calls_.of("past").size(), 0u);
  // Only now can a past record reach a callback; the one pushed before this produced neither a
  // past call nor a plate call.
  DEZ_EZEDER_SetPastPlateCallBack(handle_, on_past, &calls_);
  push(kEvtpPlateResult, camsim::plate_result_payload(past));
  push(kEvtpPlateResult, camsim::plate_result_payload(plate_result));
  ASSERT_TRUE(calls_.wait("plate", 3));
  ASSERT_EQ(calls_.of("past").size(), 1u);
  EXPECT_EQ(calls_.of("plate").size(), 3u);
  const Call c = calls_.of("past")[0];
  EXPECT_EQ(c.plate.plate, "C3");
  EXPECT_EQ(c.plate.picture, camtest::pattern(50));  // always the full picture
  EXPECT_EQ(c.ints[0], 0);
  // The tm fields mirror set_camera_time's arguments, year counted from 1900 and month from 0;
  // mktime uses the same local zone as the client.
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 3;
  t.tm_mday = 30;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  EXPECT_EQ(c.when, static_cast<long>(mktime(&t)));
}

TEST_F(Connection, SerialIoStateAndLinkEvents) {
  // Set before opening so that the online event of the new link is caught.
  DEZ_EZEDER_SetDeviceEventCallBack(on_device, &calls_);
  int state_user = 0;
  DEZ_EZEDER_SetStateEventCallBack(on_state, &state_user);  // both now get &state_user
  open("127.0.1.5");
  DEZ_EZEDER_SetSerialPortCallBack(handle_, on_serial<485>, &calls_);
  DEZ_EZEDER_SetSerialPortCallBack_RS232(handle_, on_serial<232>, &calls_);
  ASSERT_TRUE(calls_.wait("device", 1));
  Call online = calls_.of("device")[0];
  // Kind 1 marks the link coming online.
  EXPECT_EQ(online.ints[0], 1);
  EXPECT_EQ(online.user, &state_user);
  EXPECT_EQ(online.address, "127.0.1.5");

  push(kEvtpRs485Data, camtest::pattern(20, 4));
  push(kEvtpRs232Data, camtest::pattern(600, 5));
  // An IO event shorter than four levels is dropped: a missing level read
  // as 0 would mean "active". The full event behind it gets through.
  push(kEvtpIoEvent, {1, 1});
  push(kEvtpIoEvent, {});
  push(kEvtpIoEvent, camsim::io_levels_payload(0, 1, 1, 0));
  const int32_t words[] = {1, -7, 3};
  push(kEvtpStateEvent, camsim::state_words_payload(words));
  // The state event is pushed last, so once it arrives the serial and IO events ahead of it have
  // been handled.
  ASSERT_TRUE(calls_.wait("state", 1));
  ASSERT_EQ(calls_.of("rs485").size(), 1u);
  EXPECT_EQ(calls_.of("rs485")[0].data, camtest::pattern(20, 4));
  ASSERT_EQ(calls_.of("rs232").size(), 1u);
  EXPECT_EQ(calls_.of("rs232")[0].data, camtest::pattern(600, 5));
  std::vector<Call> io;
  // Kind 2 calls are IO changes; only one is expected because both short events were dropped.
  for (const Call &d : calls_.of("device")) {
    if (d.ints[0] == 2) io.push_back(d);
  }
  ASSERT_EQ(io.size(), 1u);
  // The four levels arrive in order as 0, 1, 1, 0.
  EXPECT_EQ(io[0].ints[1], 0);
  EXPECT_EQ(io[0].ints[2], 1);
  EXPECT_EQ(io[0].ints[3], 1);
  EXPECT_EQ(io[0].ints[4], 0);
  const Call state = calls_.of("state")[0];
  EXPECT_EQ(state.user, &state_user);
  EXPECT_EQ(state.data, camsim::state_words_payload(words));
  EXPECT_EQ(state.ints[0], 1);

  const size_t before = calls_.of("device").size();
  // The camera closes its event connection, which must reach the device callback as kind 0.
  sim_->events().drop_client();
  ASSERT_TRUE(calls_.wait("device", before + 1));
  EXPECT_EQ(calls_.of("device")[before].ints[0], 0);  // offline, four zeros
  EXPECT_EQ(calls_.of("device")[before].ints[1], 0);
}

TEST_F(Connection, LogLinesAreWrittenInGbkWhenTheFileExists) {
  // The log file is made before opening, so the client writes its lines into it.
  camtest::touch(logs_.path() / "dedorid" / "127.0.1.6");
  DEZ_EZEDER_SetDeviceEventCallBack(on_device, &calls_);
  open("127.0.1.6");
  DEZ_EZEDER_SetSerialPortCallBack_RS232(handle_, on_serial<232>, &calls_);
  push(kEvtpIoEvent, camsim::io_levels_payload(1, 0, 1, 1));
  push(kEvtpRs232Data, {1, 2, 3});
  push(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate("E5", "w")));
  ASSERT_TRUE(calls_.wait("plate", 1));
  // Closed before the log is read, so that the channel has stopped writing.
  DEZ_EZEDER_Close(handle_);
  handle_ = 0;
  const std::string log = jux::test::ReadFile(logs_.path() / "dedorid" / "127.0.1.6");
  // The IO line ends with the four levels 1, 0, 1, 1 written as 1011.
  for (const std::string &line : std::vector<std::string>{camtest::gbk("相机连接状态: 在线"), camtest::gbk("IO状态改变，值为：") + " 1011",
        "dez_ezeder.c:127.0.1.6 " + camtest::gbk("进入rs232串口数据回调"),
        "dez_ezeder.c:127.0.1.6 begin",
        "dez_ezeder.c:127.0.1.6 " + camtest::gbk("end,收到相机发送的rs232串口数据，长度为："),
        "dez_ezeder.c:127.0.1.6 " + camtest::gbk("接收到实时抓拍信息"),
        "dez_ezeder.c:127.0.1.6 " + camtest::gbk("进入回调")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// While a trigger waits, the next plate result is copied into the trigger
// area, cut to the area's size when larger.
TEST_F(Connection, WaitingTriggerTakesACopyBoundedByItsArea) {
  open("127.0.1.8");
  const auto conn = dez_connection(handle_);
  ASSERT_TRUE(conn);
  // Marks a trigger as waiting directly through the internal connection, with no trigger call.
  conn->trigger_wait.store(1);
  camsim::PlateResultFields plate_result = camsim::sample_plate("G7", "u");
  plate_result.picture = camtest::pattern(kTriggerResultSize);  // 536 bytes too many
  const auto payload = camsim::plate_result_payload(plate_result);
  push(kEvtpPlateResult, payload);
  ASSERT_TRUE(calls_.wait("plate", 1));
  // The waiting flag is cleared once the copy is taken.
  EXPECT_EQ(conn->trigger_wait.load(), 0);
  // The copied length is cut to the area size, and the bytes match the start of the payload.
  ASSERT_EQ(conn->trigger_length, kTriggerResultSize);
  EXPECT_EQ(memcmp(conn->trigger_result.get(), payload.data(), kTriggerResultSize), 0);
  // The plate callback still gets the whole picture.
  EXPECT_EQ(calls_.of("plate")[0].plate.picture.size(), kTriggerResultSize);
}

TEST_F(Connection, CloseWaitsForTheChannelAndNoCallbackFollows) {
  open("127.0.1.7");
  for (int i = 0; i < 20; ++i) {
    // Twenty results are queued before the close, so some may still be in flight when it runs.
    push(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate("F6", "v")));
  }
  DEZ_EZEDER_Close(handle_);
  handle_ = 0;
  const size_t after_close = calls_.of("plate").size();
  // Waits 100 ms to show that no callback arrives after Close has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls_.of("plate").size(), after_close);
}

}  // namespace
}  // namespace camera_dez_ezeder_test
