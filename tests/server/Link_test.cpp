// The link state machine, the sign phase and the heartbeat, in-process
// against the server stand-in on loopback. Seconds are ticked by hand
// (Ethernet_TickSecond), so 16 s timers and back-offs cost no waiting.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"
#include "ServerSim.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_Link_test {

// Reopening the inline namespace `local` several times keeps every helper and test in one scope,
// reachable without qualification from the enclosing `server_Link_test`.
inline namespace local {

using jux::test::TempWorkDir;
using Clock = std::chrono::steady_clock;

// Counts board frames whose byte 5 is 0x01. A test compares this count before and after a sign-in
// to learn whether the device clock was pushed to the board.
int g_boardDateFrames = 0;
// A global because the time-source lambdas passed to `Communication_SetSystemTimeSource` capture
// nothing; tests set it before installing the source.
int64_t g_systemNow = 0;

// Installed as the `GOX40` send function in `SetUp`. It only counts frames and reports 0 for every
// frame.
uint8_t CountBoardFrames(uint8_t, const unsigned char *data, uint16_t length) {
  // The `length > 5` guard keeps the read of `data[5]` inside the frame, so short frames are
  // simply not counted.
  if (length > 5 && data[5] == 0x01) ++g_boardDateFrames;  // date and time
  return 0;
}

// A port nobody listens on.
uint16_t ClosedPort() {
  // Binding to port 0 lets the OS pick a free loopback port. `getsockname` reads that port back,
  // and closing the socket leaves it with no listener, so a connect to it is refused.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// Each test drives the global cloud and front links directly. `SetUp` rebuilds all shared
// parameter and link state so results do not depend on test order.
class LinkTest : public ::testing::Test {
 protected:
  // The parameter pointers are aimed at the globals before the globals are zeroed and filled. Code
  // reached through the pointers then sees exactly these values.
  void SetUp() override {
    jux::test::SetDeviceIdentity();
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterStaticInfo, 0, sizeof tDeviceParameterStaticInfo);
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
    // Test `CloudSignsIn...` expects this version text at offset 85 of the 135-byte sign-in body.
    strcpy(DeviceHardwareSoftwareVersonNumber, "WUV80XN_2022080101");
    tDeviceParameterDynamicInfo.ExistFlag_Ethernet = 1;
    // A heartbeat time-out of 16 gives the 16 s timers the tests count down with
    // `Ethernet_TickSecond`.
    tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
    tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 4;
    tDeviceParameterRunningInfo.TempVehicleFreeCount = 0xFFFF;
    tDeviceParameterRunningInfo.TotalVehicleFreeCount = 0xFFFF;
    auto &s = tDeviceParameterStaticInfo;
    s.ParaEthernet_CloudServerUseFlag = 1;
    strcpy(s.ParaEthernet_CloudServerIP, "127.0.0.1");
    strcpy(s.ParaEthernet_CloudServerName, "cloud.invalid");
    strcpy(s.ParaEthernet_FrontServerIP, "127.0.0.1");
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    Ethernet_SetResolver(nullptr);
    Communication_SetSystemTimeSource(nullptr);
    GOX40_SetSendFunction(&CountBoardFrames);
    g_boardDateFrames = 0;
    // This device-clock value is what the sign-init frame's nonce must carry (checked as
    // 1700000000), and several tests compare clock moves against it.
    ulSystemTimerCount = 1700000000u;
    ulRunningTimerCount = 100;
    usTimeZoneDefault = 8;
    // 28800 s is the 8 h of `usTimeZoneDefault` times 3600. The heartbeat tests add it to system
    // time when they build the server time.
    ulTimeZoneTimeBySecond = 28800;
    Debug_LinkCloudFlag = 0;
    WhiteList_GetCount();
    PrePayment_GetCount();
  }
  // Sockets are closed and set to -1 so the next test's first pass cannot reuse a descriptor from
  // this one. The hooks are cleared so no later test calls into this fixture's functions.
  void TearDown() override {
    for (DeviceCommServer *l : {pDeviceCommCloudServer, pDeviceCommFrontServer}) {
      if (l->iSocketNo >= 0) close(l->iSocketNo);
      l->iSocketNo = -1;
    }
    sim.stop();
    GOX40_SetSendFunction(nullptr);
    Communication_SetSystemTimeSource(nullptr);
    Ethernet_SetResolver(nullptr);
  }

  // Both links get the sim's port, so the cloud and the front server are the same loopback
  // endpoint.
  void StartSim() {
    ASSERT_TRUE(sim.start());
    tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort = sim.port();
    tDeviceParameterStaticInfo.ParaEthernet_FrontServerPort = sim.port();
  }

  // Steps the link every millisecond until the condition holds.
  bool StepUntil(DeviceCommServer *link, const std::function<bool()> &done, int ms = 5000) {
    // Real time is spent here only on socket round trips; the protocol timers move only through
    // `Ethernet_TickSecond`.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      Ethernet_ServerProcessFlow(link);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The condition is checked once more after the deadline, so a state reached during the last 1
    // ms sleep still counts.
    return done();
  }
  // Ticks n seconds, stepping the link in between.
  void Seconds(DeviceCommServer *link, int n) {
    // A pass follows each tick, so a timer that expires mid-way is acted on in that second, not
    // after all n ticks.
    for (int i = 0; i < n; ++i) {
      Ethernet_TickSecond();
      Ethernet_ServerProcessFlow(link);
    }
  }
  // Forcing `IDLE` restarts the whole connect, sign-init and sign-in sequence. It returns false if
  // `ONLINE` is not reached within 5 s.
  bool SignIn(DeviceCommServer *link) {
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    return StepUntil(link, [&] { return link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; });
  }

  TempWorkDir dir;
  // The sim listens on loopback with the coding key "12345678" that the device signs in with.
  srvsim::ServerSim sim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  DeviceCommServer *cloud = &tDeviceCommCloudServer;
  DeviceCommServer *front = &tDeviceCommFrontServer;
};

// With no cached address and look-up on, the link resolves the name, connects, signs in, and then
// writes the address it used back to memory and to the static parameter file.
TEST_F(LinkTest, CloudSignsInWithAResolvedAddressAndKeepsIt) {
  StartSim();
  // All 32 bytes are cleared so no cached address can be used instead of the resolver's answer.
  memset(tDeviceParameterStaticInfo.ParaEthernet_CloudServerIP, 0, 32);
  tDeviceParameterStaticInfo.ParaEthernet_DnsUseFlag = 1;
  Ethernet_SetResolver([](int, const char *, char *out, unsigned size) {
    snprintf(out, size, "127.0.0.1");
    return true;
  });
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_DNS;
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE; }));
  EXPECT_STREQ(cloud->ucServerIp, "127.0.0.1");
  // After a successful look-up the link timer is 1 (see the look-up rules test), so one tick lets
  // the connect start.
  Seconds(cloud, 1);
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));

  // Sign-init (0x10) carries the 20-digit device id after its command byte.
  const auto init = sim.frames(0x10);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(std::string(init[0].frame.body.begin() + 1, init[0].frame.body.end()), "12345678901234567890");
  EXPECT_EQ(srvsim::GetU32(init[0].frame.nonce.data()), 1700000000u);  // the device clock
  const auto in = sim.frames(0x11);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(in[0].proofOk);
  EXPECT_EQ(in[0].frame.nonce, sim.current_nonce());
  // The sign-in (0x11) must carry a proof the sim accepts, under the nonce the sim issued. Its
  // serial must follow the sign-init's serial by one.
  EXPECT_EQ(in[0].frame.body.size(), 135u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(in[0].frame.body.data() + 85)), "WUV80XN_2022080101");
  EXPECT_EQ(in[0].frame.serial, init[0].frame.serial + 1);

  EXPECT_EQ(memcmp(cloud->ucSessionId, "QRST", 4), 0);
  Ethernet_ServerProcessFlow(cloud);  // the first online pass sets the flags
  EXPECT_EQ(Debug_LinkCloudFlag.load(), 1);
  // Status bit 0x20 marks the cloud link online; the six-unanswered-heartbeats test sees it
  // cleared when the link drops.
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status & 0x20, 0x20);
  // First cloud sign-in after start: the whole pre-payment list is asked for.
  const uint8_t whole[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(tDeviceParameterRunningInfo.PrePaymentVersion, whole, 8), 0);
  EXPECT_EQ(Communication_FirstSignInFlag(), 1);
  // The address that worked is kept, in memory and in the static file.
  EXPECT_STREQ(tDeviceParameterStaticInfo.ParaEthernet_CloudServerIP, "127.0.0.1");
  char stored[32] = "";
  // Reading the file back shows the address was persisted, not just held in memory.
  BF_IniReadProfileString("DeviceParameterStatic", "ParaEthernet_CloudServerIP", stored, sizeof stored, "",
                          Parameter_DeviceParameterStaticFileName);
  EXPECT_STREQ(stored, "127.0.0.1");
}

// The front link neither marks a first sign-in nor sets the cloud flag. Its heartbeat timer is 2
// s, not the 16 s time-out.
TEST_F(LinkTest, FrontSignsInWithoutAskingForPrePaymentsAndHeartbeatsEveryTwoSeconds) {
  StartSim();
  ASSERT_TRUE(SignIn(front));
  // Right after sign-in the first request word is 0x13, a heartbeat not yet sent.
  EXPECT_EQ(front->usRequestWord, 0x13);
  EXPECT_EQ(Communication_FirstSignInFlag(), 0);
  EXPECT_EQ(Debug_LinkCloudFlag.load(), 0);
  // A word of 0x1300 means a 0x13 was sent and its reply is awaited; the high byte is the awaited
  // command.
  ASSERT_TRUE(StepUntil(front, [&] { return sim.frames(0x13).size() == 1 && front->usRequestWord == 0x1300; }));
  // Sending the heartbeat reloads the timer with the 2 s interval.
  EXPECT_EQ(front->usLinkTimer.load(), 2);
  ASSERT_TRUE(sim.wait_frames(0x13, 1, 2000));
  // The reply chooses the next request: the pass-record upload, which finds
  // none stored and leaves the link idle.
  ASSERT_TRUE(StepUntil(front, [&] {
    // A request serial one past the heartbeat's serial shows that the reply was taken and a new
    // request was started.
    return front->usRequestSerialNo == sim.frames(0x13)[0].frame.serial + 1 && front->usRequestWord == 0x1300;
  }));
  EXPECT_EQ(front->usLinkTimer.load(), 2);
  // One tick of the 2 s interval sends nothing; the second tick sends heartbeat number two.
  Seconds(front, 1);
  EXPECT_EQ(sim.frames(0x13).size(), 1u);
  Seconds(front, 1);
  ASSERT_TRUE(StepUntil(front, [&] { return sim.frames(0x13).size() == 2; }));
  // Status bit 0x10 marks the front link online.
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status & 0x10, 0x10);
}

TEST_F(LinkTest, SignInRefusalsFollowTheirResult) {
  // Results 18 and 19 repeat sign-init (0x10) and result 21 repeats sign-in (0x11). Each waits 16
  // s in the `SIGN` state, and only result 21 clears the white-list version.
  const struct {
    uint16_t result;
    uint16_t word;
    uint8_t nextCommand;
  } cases[] = {{18, 0x10, 0x10}, {19, 0x10, 0x10}, {21, 0x11, 0x11}};
  StartSim();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    // Records are reset and the client is closed so each case signs in on a fresh connection.
    Communication_ResetLinkRecords();
    sim.close_client();
    // Setting byte 7 to 9 makes a clearing by the refusal visible as 0.
    tDeviceParameterRunningInfo.WhiteListVersion[7] = 9;
    sim.script([&](srvsim::Script &s) { s.signInResults = {c.result}; });
    const size_t before = sim.frames(c.nextCommand).size();
    cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord == c.word && cloud->usLinkTimer.load() == 16; }));
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_SIGN);
    // Nothing is sent again before the 16 s have passed.
    Seconds(cloud, 15);
    // Gives the sim time to record any frame the link might have sent during the 15 ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim.frames(c.nextCommand).size(), before + (c.nextCommand == 0x11 ? 1 : 1));
    // The 16th second sends the retry, making two frames of that command since `before`.
    Seconds(cloud, 1);
    ASSERT_TRUE(sim.wait_frames(c.nextCommand, before + 2, 2000));
    EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListVersion[7], c.result == 21 ? 0 : 9);
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  }
}

TEST_F(LinkTest, SignInTimeRuleMovesTheClockOnlyBeyondThreeSeconds) {
  StartSim();
  // Offsets of plus or minus 3 s leave the clock alone, and 4 s or more moves it. A refused
  // sign-in (result 18) still moves it, and every move also sends a date frame to the board.
  const struct {
    int offset;
    uint16_t result;
    bool moved;
  } cases[] = {{3, 1, false}, {-3, 1, false}, {4, 1, true}, {4, 18, true}, {-10, 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.result));
    Communication_ResetLinkRecords();
    sim.close_client();
    // The clock is reset per case because a move in one case would shift the offset of the next.
    ulSystemTimerCount = 1700000000u;
    const uint32_t serverTime = 1700000000u + c.offset;
    sim.script([&](srvsim::Script &s) {
      s.fixedTime = serverTime;
      s.signInResults = {c.result};
    });
    const int before = g_boardDateFrames;
    const size_t replies = sim.frames(0x11).size();
    cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    // Waits until the sign-in was sent and its reply consumed (the word no longer awaits 0x1100).
    ASSERT_TRUE(StepUntil(cloud, [&] {
      return sim.frames(0x11).size() > replies && cloud->usRequestWord != 0x1100;
    }));
    // Moved means the device clock now equals the server time exactly.
    EXPECT_EQ(ulSystemTimerCount.load() == serverTime, c.moved);
    EXPECT_EQ(g_boardDateFrames > before, c.moved);
  }
}

// The running mode and both free counts from a heartbeat reply are always taken. The clock is set
// only for a reply with the heartbeat's serial that arrives within 1 s.
TEST_F(LinkTest, HeartBeatReplyUpdatesModeCountsAndClockByItsRules) {
  StartSim();
  g_systemNow = 1800000000;
  // System time is fixed at 1800000000 so the reply's time can be placed relative to it.
  Communication_SetSystemTimeSource([] { return g_systemNow; });
  // Device-clock time the server reports: 10 s ahead of system time + 8 h.
  const uint32_t server = static_cast<uint32_t>(g_systemNow + 28800 + 10);
  struct Case {
    const char *name;
    uint8_t heartBeatTimeOut;
    int delayTicks;                     // seconds ticked between send and reply
    std::optional<uint16_t> badSerial;  // reply carries another serial
    bool clockSet;
  };
  const Case cases[] = {
      {"prompt reply", 16, 0, std::nullopt, true},
      {"reply after 1 s", 16, 1, std::nullopt, true},
      {"reply after 2 s", 16, 2, std::nullopt, false},
      {"serial of another request", 16, 0, uint16_t{999}, false},
      {"time-out 0 counts as 16", 0, 0, std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Communication_ResetLinkRecords();
    sim.close_client();
    // A time-out of 0 is expected to behave as 16: the timer reads 16 - 0 after sending.
    tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = c.heartBeatTimeOut;
    tDeviceParameterDynamicInfo.ParaBusiness_RunningMode = 0;
    tDeviceParameterRunningInfo.TempVehicleFreeCount = 0xFFFF;
    Communication_ResetFirstSignInFlag();
    sim.script([&](srvsim::Script &s) {
      s.fixedTime = 1700000000u;  // the sign-in moves the clock here
      s.runningMode = 3;
      s.tempFreeCount = 12;
      s.totalFreeCount = 345;
      s.heartBeatSerial = c.badSerial;
      // The sim does not answer heartbeats, so the test answers by hand with a chosen delay and
      // serial.
      s.withhold = {0x13};
    });
    ASSERT_TRUE(SignIn(cloud));
    // The sign-in moved the clock to 1700000000; the reply's time is switched to `server` only for
    // the heartbeat.
    cloud->usRequestWord = 0x13;
    sim.script([&](srvsim::Script &s) { s.fixedTime = server; });
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord == 0x1300; }));
    ASSERT_TRUE(sim.wait_frames(0x13, 1, 2000));
    // Ticks without passes, so the reply is not read until the chosen delay has elapsed.
    for (int i = 0; i < c.delayTicks; ++i) Ethernet_TickSecond();
    // With delay 2 the timer reads 14, which is 2 s after sending.
    EXPECT_EQ(cloud->usLinkTimer.load(), 16 - c.delayTicks);
    // The stand-in answers the heartbeat it got.
    const auto hb = sim.frames(0x13).back().frame;
    srvsim::Frame reply;
    reply.type = 0x31;
    reply.serial = c.badSerial ? *c.badSerial : hb.serial;
    reply.coding = 0x11;
    // Command 0x13 and result 1 as a little-endian u16, then the u32 server time.
    reply.body = {0x13, 1, 0};
    srvsim::PutU32(reply.body, server);
    // Running mode 3, then the counts 12 and 345 as little-endian u16 (0x0159 = 345).
    reply.body.insert(reply.body.end(), {0x00, 3, 12, 0, 0x59, 0x01});
    ASSERT_TRUE(sim.send_frame(reply));
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord != 0x1300; }));
    EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RunningMode, 3);
    EXPECT_EQ(tDeviceParameterRunningInfo.TempVehicleFreeCount, 12);
    EXPECT_EQ(tDeviceParameterRunningInfo.TotalVehicleFreeCount, 345);
    // The expected clock is `server + delayTicks/2`. With a 1 s delay that is `server + 0`; with 2
    // s it would be `server + 1`, but then the clock is not set.
    EXPECT_EQ(ulSystemTimerCount.load() == server + c.delayTicks / 2, c.clockSet) << ulSystemTimerCount.load();
    // Lifted so the next case's sign-in is not affected.
    sim.script([&](srvsim::Script &s) { s.withhold.clear(); });
  }
}

// With a non-UTC local zone and the zone values zeroed, the heartbeat reply recomputes the zone
// offset as 28800. The clock is left as is when system time plus that offset already matches the
// server.
TEST_F(LinkTest, HeartBeatZoneOffsetIsRecomputedWhenTheBoardZoneIsNotLocal) {
  StartSim();
  const char *oldTz = getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  // `EST5` (UTC-5) is a zone other than UTC, which is the case under test.
  setenv("TZ", "EST5", 1);
  tzset();
  // Zeroing both zone values makes the 28800 seen afterwards the heartbeat's own recomputation.
  usTimeZoneDefault = 0;
  ulTimeZoneTimeBySecond = 0;
  g_systemNow = 1800000000;
  Communication_SetSystemTimeSource([] { return g_systemNow; });
  // UTC-5: any zone but UTC compares with system time + 28800.
  sim.script([&](srvsim::Script &s) { s.fixedTime = static_cast<uint32_t>(g_systemNow + 28800); });
  ASSERT_TRUE(SignIn(cloud));
  cloud->usRequestWord = 0x13;
  ulSystemTimerCount = 5;
  // Waits until the heartbeat was sent and its reply handled.
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord != 0x13 && cloud->usRequestWord != 0x1300; }));
  EXPECT_EQ(ulTimeZoneTimeBySecond.load(), 28800u);
  EXPECT_EQ(ulSystemTimerCount.load(), 5u);  // system + 28800 is the server time: left alone
  // The caller's `TZ` is restored, or removed if it was unset, so later tests run in the zone they
  // started with.
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The refresh flags in the heartbeat reply choose the next download word. Only the download chosen
// has its stored version zeroed.
TEST_F(LinkTest, RefreshFlagsChooseTheFirstDownloadOnly) {
  StartSim();
  // Flags 0x03 choose 0x22, so bit 0 wins over bit 1. With no flag the pass-record upload 0x38
  // follows.
  const struct {
    uint8_t flags;
    uint16_t word;
  } cases[] = {{0x03, 0x22}, {0x02, 0x21}, {0x04, 0x27}, {0x10, 0x3B}, {0x00, 0x38}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    sim.close_client();
    // Both versions are preset to 7 so a zeroed version shows which download was chosen.
    memset(tDeviceParameterRunningInfo.WhiteListVersion, 7, 8);
    memset(tDeviceParameterRunningInfo.ParameterVersion, 7, 8);
    sim.script([&](srvsim::Script &s) { s.refreshFlags = c.flags; });
    ASSERT_TRUE(SignIn(cloud));
    cloud->usRequestWord = 0x13;
    // Watch the word right after the reply (before the idle placeholder
    // takes an unbuilt request on the next pass).
    uint16_t seen = 0;
    ASSERT_TRUE(StepUntil(cloud, [&] {
      seen = cloud->usRequestWord;
      return seen != 0x13 && seen != 0x1300;
    }));
    EXPECT_EQ(seen, c.word);
    // The white-list version is zeroed whenever bit 0 is set, including with 0x03.
    EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListVersion[0], (c.flags & 1) != 0 ? 0 : 7);
    // The parameter version is zeroed only when bit 1 is the chosen download (0x02); with 0x03 it
    // stays 7.
    EXPECT_EQ(tDeviceParameterRunningInfo.ParameterVersion[0], c.flags == 0x02 ? 0 : 7);
  }
}

// Every heartbeat waits 16 s for its reply. When the sixth goes unanswered, the link closes the
// socket, goes `IDLE` with the 5 s reconnect timer and clears the cloud status bit.
TEST_F(LinkTest, UnansweredHeartbeatsDropTheLinkAfterSixTries) {
  StartSim();
  ASSERT_TRUE(SignIn(cloud));
  sim.script([](srvsim::Script &s) { s.withhold = {0x13}; });
  cloud->usRequestWord = 0x13;
  // After each of the first six sends the link stays `ONLINE` while awaiting the reply.
  for (int sent = 1; sent <= 6; ++sent) {
    ASSERT_TRUE(StepUntil(cloud, [&] { return sim.frames(0x13).size() >= static_cast<size_t>(sent); }));
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord == 0x1300; }));
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_ONLINE);
    Seconds(cloud, 16);
  }
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE; }));
  EXPECT_EQ(sim.frames(0x13).size(), 6u);
  // 5 is the same reconnect wait that a server-closed connection gets.
  EXPECT_EQ(cloud->usLinkTimer.load(), 5);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status & 0x20, 0);
  EXPECT_TRUE(sim.wait_disconnected(2000));
}

// A connection closed by the server sends the link to `IDLE` with a 5 s timer. After 4 ticks there
// is still one connection; the 5th tick reconnects and signs in again.
TEST_F(LinkTest, AClosedServerIsReconnectedAfterFiveSeconds) {
  StartSim();
  ASSERT_TRUE(SignIn(cloud));
  sim.close_client();
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE; }));
  EXPECT_EQ(cloud->usLinkTimer.load(), 5);
  Seconds(cloud, 4);
  EXPECT_EQ(sim.connections(), 1);
  Ethernet_TickSecond();
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  EXPECT_EQ(sim.connections(), 2);
}

// A refused connect keeps the link in `CONNECTING` for 16 s. After each failure it waits in `IDLE`
// 0, 16, 32 and then 48 s, and 48 stays the cap.
TEST_F(LinkTest, RefusedConnectsStayInTheConnectWindowAndBackOff) {
  tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort = ClosedPort();
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  // The first failure retries at once, and each later one adds 16 s up to 48.
  const uint16_t waits[] = {0, 16, 32, 48, 48};
  for (uint16_t wait : waits) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_CONNECTING; }, 2000));
    // Linux reports the refusal once; the link must not take the next poll
    // as a connection.
    for (int i = 0; i < 50; ++i) {
      Ethernet_ServerProcessFlow(cloud);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_CONNECTING);
    // The 16 s connect window ends in `IDLE` with the back-off timer loaded.
    Seconds(cloud, 16);
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_IDLE);
    EXPECT_EQ(cloud->usLinkTimer.load(), wait);
    // Ticking one second short of the wait, a pass must still leave the link `IDLE`. The last tick
    // then lets the next loop's connect begin.
    for (int i = 0; i < wait - 1 && wait > 0; ++i) Ethernet_TickSecond();
    if (wait > 0) {
      Ethernet_ServerProcessFlow(cloud);
      EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_IDLE);
      Ethernet_TickSecond();
    }
  }
}

// Each case starts from a given state, runs one pass and checks the state, the timer and the
// address used.
TEST_F(LinkTest, LookUpAndAddressRules) {
  auto &s = tDeviceParameterStaticInfo;
  struct Case {
    const char *name;
    bool resolves;
    const char *cached;
    uint8_t useFlag;
    const char *currentIp;
    uint8_t startState;
    uint8_t endState;
    uint16_t timer;
    const char *ipAfter;
  };
  // A failed look-up with nothing cached retries in 16 s. A cached address or a resolved one
  // leaves 1 s to connect. A private current address is looked up again, and a cleared use flag
  // switches the link off.
  const Case cases[] = {
      {"look-up fails, nothing cached: retry in 16 s", false, "", 1, "", DEVICE_COMMUNICATION_STATUS_DNS, DEVICE_COMMUNICATION_STATUS_DNS, 16, ""},
      {"look-up fails: the cached address", false, "127.0.0.9", 1, "", DEVICE_COMMUNICATION_STATUS_DNS, DEVICE_COMMUNICATION_STATUS_IDLE, 1, "127.0.0.9"},
      {"look-up works", true, "", 1, "", DEVICE_COMMUNICATION_STATUS_DNS, DEVICE_COMMUNICATION_STATUS_IDLE, 1, "127.0.0.1"},
      {"private address: look up again", true, "", 1, "192.168.1.5", DEVICE_COMMUNICATION_STATUS_IDLE, DEVICE_COMMUNICATION_STATUS_DNS, 0, "192.168.1.5"},
      {"cloud disabled", true, "", 0, "127.0.0.1", DEVICE_COMMUNICATION_STATUS_IDLE, DEVICE_COMMUNICATION_STATUS_OFF, 0, "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Communication_ResetLinkRecords();
    // Cleared in full so a shorter cached string leaves no tail from the case before.
    memset(s.ParaEthernet_CloudServerIP, 0, 32);
    strcpy(s.ParaEthernet_CloudServerIP, c.cached);
    s.ParaEthernet_DnsUseFlag = 1;
    s.ParaEthernet_CloudServerUseFlag = c.useFlag;
    strcpy(cloud->ucServerIp, c.currentIp);
    // The unary `+` turns each capture-less lambda into a plain function pointer, so both branches
    // of `?:` have one type.
    Ethernet_SetResolver(c.resolves ? +[](int, const char *, char *out, unsigned size) {
      snprintf(out, size, "127.0.0.1");
      return true;
    }
                                    : +[](int, const char *, char *, unsigned) { return false; });
    cloud->ucLinkStatus = c.startState;
    Ethernet_ServerProcessFlow(cloud);
    EXPECT_EQ(cloud->ucLinkStatus, c.endState);
    EXPECT_EQ(cloud->usLinkTimer.load(), c.timer);
    EXPECT_STREQ(cloud->ucServerIp, c.ipAfter);
    // Any socket the pass opened is closed so the next case starts without one.
    if (cloud->iSocketNo >= 0) close(cloud->iSocketNo);
    cloud->iSocketNo = -1;
  }
}

// With look-up off, the link copies the configured cloud address into `ucServerIp` when it signs
// in.
TEST_F(LinkTest, WithoutLookUpTheCloudUsesTheConfiguredAddress) {
  StartSim();
  tDeviceParameterStaticInfo.ParaEthernet_DnsUseFlag = 0;
  EXPECT_EQ(cloud->ucServerIp[0], '\0');
  ASSERT_TRUE(SignIn(cloud));
  EXPECT_STREQ(cloud->ucServerIp, "127.0.0.1");
}

// An identify request (0x20) that arrives while the sign-in reply is awaited is answered with the
// device id. The awaited word stays 0x1100, so the late sign-in reply is still taken.
TEST_F(LinkTest, IdentifyRequestDuringSignInIsAnsweredAndSignInGoesOn) {
  StartSim();
  sim.script([](srvsim::Script &s) { s.withhold = {0x11}; });
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  // The sim withholds its sign-in reply, so the link stays awaiting 0x1100 while the identify
  // request arrives.
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord == 0x1100; }));
  srvsim::Frame identify;
  identify.type = 0x24;
  // The answer must echo this serial.
  identify.serial = 700;
  identify.coding = 0x10;
  identify.body = {0x20};
  ASSERT_TRUE(sim.send_frame(identify));
  ASSERT_TRUE(StepUntil(cloud, [&] { return sim.frames(0x20).size() == 1; }));
  const auto reply = sim.frames(0x20).at(0).frame;
  // The answer comes back as type 0x34, 73 bytes long, result 1, with the device id at bytes 3 to
  // 22.
  EXPECT_EQ(reply.type, 0x34);
  EXPECT_EQ(reply.serial, 700);
  EXPECT_EQ(reply.link, 3);
  EXPECT_EQ(reply.body.size(), 73u);
  EXPECT_EQ(reply.result(), 1);
  EXPECT_EQ(std::string(reply.body.begin() + 3, reply.body.begin() + 23), "12345678901234567890");
  EXPECT_EQ(cloud->ucFrameType, 4);
  EXPECT_EQ(cloud->usRequestWord, 0x1100);
  // The withheld sign-in is answered now; the exchange goes on.
  sim.script([](srvsim::Script &s) { s.withhold.clear(); });
  srvsim::Frame signIn;
  signIn.type = 0x31;
  // The reply must carry the serial of the sign-in request the link is waiting on.
  signIn.serial = cloud->usRequestSerialNo;
  signIn.coding = 0x10;
  // A 13-byte sign-in reply; the 12-byte one in the next test is refused as short.
  signIn.body = {0x11, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 2};
  ASSERT_TRUE(sim.send_frame(signIn));
  ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
}

// A reply one field short is not parsed. The link keeps waiting under its 16 s timer in `SIGN`,
// and no session id is taken from it.
TEST_F(LinkTest, ShortRepliesAreIgnoredNotRead) {
  StartSim();
  // A 6-byte sign-init reply and a 12-byte sign-in reply, each shorter than the layout it must
  // hold.
  const struct {
    uint8_t command;
    size_t length;
  } cases[] = {{0x10, 6}, {0x11, 12}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    Communication_ResetLinkRecords();
    sim.close_client();
    sim.script([&](srvsim::Script &s) {
      s.shortReply = c.length;
    });
    // For 0x11 the sign-init must succeed first, so the short reply is turned off and the sim's
    // sign-in reply is withheld; the test then sends the short one by hand.
    if (c.command == 0x11) {
      // Sign-init answered in full first.
      sim.script([&](srvsim::Script &s) { s.shortReply.reset(); s.withhold = {0x11}; });
    }
    cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    // The awaited word is the command shifted into the high byte, for example 0x11 giving 0x1100.
    const uint16_t awaited = static_cast<uint16_t>(c.command << 8);
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usRequestWord == awaited; }));
    if (c.command == 0x11) {
      srvsim::Frame shortReply;
      shortReply.type = 0x31;
      shortReply.serial = cloud->usRequestSerialNo;
      shortReply.body = {0x11, 1, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0};
      ASSERT_TRUE(sim.send_frame(shortReply));
    }
    // Receive status 1 with a 16 s timer means the link is still listening for the reply.
    ASSERT_TRUE(StepUntil(cloud, [&] { return cloud->usLinkTimer.load() == 16 && cloud->ucReceiveStatus == 1; }));
    // Extra passes show that the short reply is not read later either.
    for (int i = 0; i < 20; ++i) Ethernet_ServerProcessFlow(cloud);
    EXPECT_EQ(cloud->usRequestWord, awaited);
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_SIGN);
    // The bytes 9,9,9,9 sit where a session id would be and must not be stored.
    EXPECT_NE(memcmp(cloud->ucSessionId, "\x09\x09\x09\x09", 4), 0);
    sim.script([](srvsim::Script &s) { s.shortReply.reset(); s.withhold.clear(); });
  }
}

}  // namespace

inline namespace local {

// While look-ups keep failing, the gateway switches to the auxiliary one once 128 s have passed
// since the last switch. It switches back after another 128 s, and never switches without an
// auxiliary gateway.
TEST_F(LinkTest, GatewayTogglesAtMostOnceEvery128SecondsWhileTheCloudIsUnreachable) {
  auto &s = tDeviceParameterStaticInfo;
  s.ParaEthernet_DnsUseFlag = 1;
  memset(s.ParaEthernet_CloudServerIP, 0, 32);
  Ethernet_SetResolver([](int, const char *, char *, unsigned) { return false; });
  // Each case advances the device clock, and `usedAfter` is the gateway flag expected after one
  // pass.
  const struct {
    uint8_t auxiliary;
    uint32_t advance;  // device-clock seconds before the pass
    uint8_t usedAfter;
  } cases[] = {
      {1, 200, 1},  // first look-up after 128 s: the auxiliary gateway
      {1, 16, 1},   // 16 s later: unchanged
      {1, 112, 0},  // 128 s after the switch: back to the main gateway
      {0, 200, 0},  // no auxiliary gateway: never switches
  };
  // Sets the last switch to now, so the first case's 200 s exceeds 128.
  s.DeviceGatewaySwitchTime = ulSystemTimerCount.load();
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_DNS;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.advance);
    s.ParaEthernet_DeviceGateFlag = c.auxiliary;
    ulSystemTimerCount += c.advance;
    // A zero timer makes each pass attempt the look-up at once.
    cloud->usLinkTimer = 0;
    Ethernet_ServerProcessFlow(cloud);
    EXPECT_EQ(s.DeviceGatewayUsedFlag, c.usedAfter);
    EXPECT_EQ(cloud->ucLinkStatus, DEVICE_COMMUNICATION_STATUS_DNS);  // nothing resolved, nothing cached
  }
}

}  // namespace

inline namespace local {

// A failed `socket()` call counts like a refused connect: 16 s in `CONNECTING`, then `IDLE` with
// one recorded failure. This runs in a child because the lowered descriptor limit stays with the
// process.
TEST_F(LinkTest, NoSocketCountsAsAFailedConnectAndBacksOff) {
  tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort = ClosedPort();
  // The child's result comes back only as its exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DeviceCommServer *link = &tDeviceCommCloudServer;  // no fixture access once descriptors run out
    // No descriptor left for the link's socket.
    const int next = dup(0);
    close(next);
    const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    setrlimit(RLIMIT_NOFILE, &limit);
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    // The first pass tries to open the socket and must land in `CONNECTING` without one, with the
    // 16 s timer.
    Ethernet_ServerProcessFlow(link);
    bool ok = link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_CONNECTING && link->iSocketNo < 0 &&
              link->usLinkTimer.load() == 16;
    for (int i = 0; i < 20; ++i) Ethernet_ServerProcessFlow(link);
    ok = ok && link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_CONNECTING;
    for (int i = 0; i < 16; ++i) {
      Ethernet_TickSecond();
      Ethernet_ServerProcessFlow(link);
    }
    // After the 16 ticks the window has closed with exactly one connect failure counted.
    ok = ok && link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE && link->ucConnectFailCount == 1;
    // `_exit` ends the child without running the test framework's exit handlers in the forked
    // copy.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The parent blocks until the child ends, then requires a normal exit with status 0.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace server_Link_test
