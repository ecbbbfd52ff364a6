// The peer-lane exchanges on loopback, against a UDP peer of the test's own
// (its own ports, so local and remote ports differ): the single gate's time
// window and plate datagrams, the passage datagrams and the state the tick
// samples, malformed datagrams and datagrams from another address, a second
// start, the peer flag off, receivers under the tick's signal, and a real
// receive error. The exchanges are started through the program's start-up
// hook, so the wiring is part of what is tested.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxCameraInputs.h"
#include "JuxGroundSense.h"
#include "JuxLaneSeams.h"
#include "JuxLoopLevels.h"
#include "JuxMeetVehicle.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxSeams.h"
#include "JuxSettings.h"
#include "JuxSingleDoor.h"
#include "JuxTestSupport.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxTimer.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PeerLane_test {

inline namespace local {

using Bytes = std::vector<unsigned char>;
using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::WaitUntil;

constexpr uint32_t kNow = 1'700'000'000;

// A UDP socket of the test on a loopback address, port chosen by the system.
class UdpPeer {
 public:
  explicit UdpPeer(const char *address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const Bytes &data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // The next datagram within ms, or nothing.
  std::optional<Bytes> Receive(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    Bytes b(64);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A UDP port free at the moment.
uint16_t FreePort() {
  UdpPeer probe("127.0.0.1");
  return probe.port();
}

void PutU32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The plate datagram as the wire description has it, built here byte by byte.
Bytes GateDatagram(const std::string &plate, uint32_t time, unsigned char head = 0xAA, unsigned char tail = 0x55) {
  Bytes b{head};
  for (size_t i = 0; i < 10; ++i) b.push_back(i < plate.size() ? static_cast<unsigned char>(plate[i]) : 0);
  PutU32(b, time);
  b.push_back(0);
  b.push_back(tail);
  return b;
}
Bytes PassageDatagram(unsigned char state, uint32_t time) {
  Bytes b{0xAA, state};
  PutU32(b, time);
  b.push_back(0x55);
  return b;
}

VehiclePlateEntry Entry(const std::string &plate) {
  VehiclePlateEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate.data(), std::min<size_t>(plate.size(), 10));
  return e;
}

void NoopSignal(int) {}

// One 100 ms tick of the real tick with loops one and two as given (bit 1
// loop one, bit 2 loop two); the passage record follows whatever the
// receiver stored.
void Tick(uint8_t loops) {
  IO_State1 = (loops & 1) ? 0 : 1;
  IO_State2 = (loops & 2) ? 0 : 1;
  IO_State3 = 1;
  IO_State4 = 1;
  Timer_Tick();
}
constexpr uint8_t kFree = 0, kOne = 1, kTwo = 2, kBoth = 3;

class PeerLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gate_.ok() && passage_.ok() && foreign_.ok()) << "loopback addresses 127.0.0.1/2";
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterStaticInfo, 0, sizeof tDeviceParameterStaticInfo);
    tDeviceParameterRunningInfo.ucMeetVehicleState = 1;
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 1;
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 2;
    tDeviceParameterStaticInfo.ParaSingleGate_Flag = 1;
    tDeviceParameterStaticInfo.ParaSingleGate_TimeRange = 120;
    strcpy(tDeviceParameterStaticInfo.ParaSingleGate_RemoteIpAddress, "127.0.0.1");
    gateLocal_ = FreePort();
    do passageLocal_ = FreePort();
    while (passageLocal_ == gateLocal_);
    tDeviceParameterStaticInfo.ParaSingleGate_LocalUdpPort = gateLocal_;
    tDeviceParameterStaticInfo.ParaSingleGate_RemoteUdpPort = gate_.port();
    tDeviceParameterStaticInfo.ParaMeetVehicle_LocalUdpPort = passageLocal_;
    tDeviceParameterStaticInfo.ParaMeetVehicle_RemoteUdpPort = passage_.port();
    ulSystemTimerCount = kNow;
    ulSystemTimerCountMicro = 0;
    GroundSense_InitializeRecords();
    Parameter_DebugPrintInformationFlag = 2;
    Lane_WireSubsystems();
    // As after a start whose read of the loops found them free.
    MeetVehicle_InitializeRecord();
    MeetVehicle_LoopsRead(false);
  }
  void TearDown() override {
    SingleDoor_Stop();
    MeetVehicle_Stop();
    Camera_SetIoStateRequest(nullptr);
    LoopLevels_InitializeRecord();
    MeetVehicle_SetAddressesForTest(0, 0);
    MeetVehicle_InitializeRecord();
    GroundSense_SetPeerNotify(nullptr);
    Tick(kFree);
    tDeviceParameterRunningInfo.ucMeetVehicleState = 1;
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    SingleDoorRecord_DatabaseConnect.reset();
    Parameter_DebugPrintInformationFlag = 0;
  }

  // Both exchanges as start-up runs them.
  void Start() { jux::startup::StartPeerLane(); }
  std::string Log() const { return AllLogs(dir_.path()); }
  // The far end's datagrams sent up to now have been taken: a malformed one
  // sent behind them is logged (the receiver takes them in order).
  bool Settled() {
    passage_.SendTo(passageLocal_, Bytes{0xAA});
    return Logged("  MeetVehicleSocket_ThreadProcess: Receive Data Length too short\n", ++malformedSent_);
  }
  size_t malformedSent_ = 0;
  bool Logged(const std::string &line, size_t times = 1) const {
    return WaitUntil([&] { return CountOf(Log(), line) >= times; }, 5000);
  }
  // The stored time of a plate in the single-gate table, read through a
  // connection of the test's own.
  std::optional<uint32_t> StoredTime(const std::string &plate) const {
    sqlite3 *db = nullptr;
    std::optional<uint32_t> time;
    if (sqlite3_open_v2(SingleDoorRecord_DatabaseFileName, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *st = nullptr;
      Bytes key(10, 0);
      memcpy(key.data(), plate.data(), std::min<size_t>(plate.size(), 10));
      if (sqlite3_prepare_v2(db, "SELECT ulDateTime FROM Table_SingleDoor WHERE ucVehiclePlateNumber=?", -1, &st,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, reinterpret_cast<const char *>(key.data()), 10, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return time;
  }
  // The peer reports a plate seen at its end at the given time; waits until
  // the row is in the table.
  void PeerReports(const std::string &plate, uint32_t time) {
    gate_.SendTo(gateLocal_, GateDatagram(plate, time));
    ASSERT_TRUE(WaitUntil([&] { return StoredTime(plate) == time; }, 5000)) << plate << "\n" << Log();
  }

  jux::test::TempWorkDir dir_;
  UdpPeer gate_{"127.0.0.1"};
  UdpPeer passage_{"127.0.0.1"};
  UdpPeer foreign_{"127.0.0.2"};
  uint16_t gateLocal_ = 0;
  uint16_t passageLocal_ = 0;
};

TEST_F(PeerLaneTest, SingleGateWindowDropsOnlyPlatesThePeerReportedWithinIt) {
  Start();
  ASSERT_TRUE(Logged("  Socket_ThreadProcess: Begin\n")) << Log();
  struct Case {
    const char *name;
    std::string plate;
    std::optional<int64_t> reportedAgo;  // seconds before now; none: never reported
    int reads;                           // how often our camera reads it
    uint8_t result;
  };
  const Case cases[] = {
      {"reported 100 s ago", "A100", 100, 1, 0},
      {"reported 120 s ago (the window's edge)", "A120", 120, 1, 0},
      {"reported 121 s ago", "A121", 121, 1, 255},
      {"never reported, read twice", "ANEW", std::nullopt, 2, 255},
      // The peer's clock runs ahead of ours: still the vehicle it just saw.
      {"reported a second ahead of our clock", "AHEAD1", -1, 1, 0},
      {"reported 50 s ahead of our clock", "AHEAD50", -50, 1, 0},
      {"reported 120 s ahead of our clock (the window's edge)", "AHEAD120", -120, 1, 0},
  };
  for (const Case &c : cases) {
    if (c.reportedAgo) {
      ASSERT_NO_FATAL_FAILURE(PeerReports(c.plate, static_cast<uint32_t>(kNow - *c.reportedAgo)));
    }
    for (int read = 0; read < c.reads; ++read) {
      VehiclePlateEntry e = Entry(c.plate);
      EXPECT_EQ(SingleDoor_DealProcess(&e), c.result) << c.name;
      const std::optional<Bytes> sent = gate_.Receive(c.result == 0 ? 300 : 5000);
      if (c.result == 0) {
        EXPECT_FALSE(sent.has_value()) << c.name << ": a dropped plate is not sent";
      } else {
        ASSERT_TRUE(sent.has_value()) << c.name;
        EXPECT_EQ(*sent, GateDatagram(c.plate, kNow)) << c.name << ": head, plate, our time, reserved 0, tail";
      }
    }
  }
  // A row further ahead than the window (our clock set back since it was
  // stored) counts as long past: the plate is taken and sent.
  ASSERT_NO_FATAL_FAILURE(PeerReports("BACK", kNow + 100));
  ulSystemTimerCount = kNow - 50;
  VehiclePlateEntry back = Entry("BACK");
  EXPECT_EQ(SingleDoor_DealProcess(&back), 255);
  const std::optional<Bytes> sent = gate_.Receive(5000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, GateDatagram("BACK", kNow - 50));
  // The received plates were logged with their 10 bytes only.
  EXPECT_TRUE(Logged("  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=A100\n"));
}

TEST_F(PeerLaneTest, ATenCharacterPlateIsLoggedWithItsTenBytesOnly) {
  Start();
  // The time's first byte follows the plate on the wire and is no NUL here
  // ('A'): a plate read up to a terminator would run into it.
  ASSERT_NO_FATAL_FAILURE(PeerReports("0123456789", kNow + 0x41));
  EXPECT_TRUE(Logged("  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=0123456789\n")) << Log();
  // The same plate again keeps one row, with the peer's latest time.
  ASSERT_NO_FATAL_FAILURE(PeerReports("0123456789", kNow + 7));
  EXPECT_TRUE(WaitUntil([] { return usSingleDoorRecordUseCount == 1; }, 5000));
}

// A peer's plate is logged once the table holds it, so whoever acts on the
// line (the rear camera's next plate) finds the plate there: while the main
// loop holds the table, the report waits, and its line with it.
TEST_F(PeerLaneTest, APeerPlateIsLoggedOnceTheTableHoldsIt) {
  Start();
  ASSERT_TRUE(Logged("  Socket_ThreadProcess: Begin\n")) << Log();
  const std::string line = "  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=HELD\n";
  {
    std::lock_guard<std::mutex> held(Socket_ThreadMutex);
    gate_.SendTo(gateLocal_, GateDatagram("HELD", kNow - 1));
    EXPECT_FALSE(WaitUntil([&] { return CountOf(Log(), line) > 0; }, 300)) << "logged before it was stored";
  }
  ASSERT_TRUE(Logged(line)) << Log();
  // With the line there, the plate is dropped at once: no wait for the row.
  VehiclePlateEntry e = Entry("HELD");
  EXPECT_EQ(SingleDoor_DealProcess(&e), 0);
  EXPECT_FALSE(gate_.Receive(0).has_value()) << "a dropped plate is not sent";
}

// A report dated ahead of our clock by more than the window is refused and
// leaves the plate's row as it was; a flood of such reports leaves nothing
// behind. A report dated just inside the window ahead is stored, as before.
TEST_F(PeerLaneTest, PlatesDatedAheadOfOurClockByMoreThanTheWindowAreRefused) {
  Start();
  ASSERT_NO_FATAL_FAILURE(PeerReports("KEEP", kNow - 5));
  gate_.SendTo(gateLocal_, GateDatagram("KEEP", kNow + 121));
  ASSERT_TRUE(Logged("  SingleDoorRecord_Add: KEEP dated " + std::to_string(kNow + 121) + ", ahead of the clock " +
                     std::to_string(kNow) + " by more than 120 s, refused\n"))
      << Log();
  EXPECT_EQ(StoredTime("KEEP"), kNow - 5);
  VehiclePlateEntry keep = Entry("KEEP");
  EXPECT_EQ(SingleDoor_DealProcess(&keep), 0) << "still the peer's plate";

  for (int i = 0; i < 50; ++i) gate_.SendTo(gateLocal_, GateDatagram("F" + std::to_string(i), kNow + 3600 + i));
  ASSERT_NO_FATAL_FAILURE(PeerReports("EDGE", kNow + 120));
  EXPECT_TRUE(Logged("ahead of the clock", 51)) << Log();
  EXPECT_EQ(usSingleDoorRecordUseCount, 2) << "KEEP and EDGE only";
  EXPECT_FALSE(StoredTime("F0").has_value());
}

// A report the table cannot store (a trigger of the test refuses its plate)
// is lost: the receiver says so with the plate, and our camera's read of
// that plate is not dropped. A report the table stores gets no such line
// and is dropped, as before.
TEST_F(PeerLaneTest, APeerPlateTheTableCannotStoreIsToldLost) {
  Start();
  ASSERT_TRUE(Logged("  Socket_ThreadProcess: Begin\n")) << Log();
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(SingleDoorRecord_DatabaseFileName, &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON Table_SingleDoor "
                         "WHEN hex(NEW.ucVehiclePlateNumber) LIKE '4C4F5354%' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const std::string lost =
      "  Socket_ThreadProcess: SingleDoorRecord_Add failed (255): the peer's plate LOST is not kept, its vehicle may be "
      "taken again here\n";
  gate_.SendTo(gateLocal_, GateDatagram("LOST", kNow - 1));
  ASSERT_TRUE(Logged(lost)) << Log();
  ASSERT_NO_FATAL_FAILURE(PeerReports("KEPT", kNow - 1));
  EXPECT_EQ(CountOf(Log(), "SingleDoorRecord_Add failed"), 1u) << Log();
  VehiclePlateEntry kept = Entry("KEPT");
  EXPECT_EQ(SingleDoor_DealProcess(&kept), 0);
  VehiclePlateEntry again = Entry("LOST");
  EXPECT_EQ(SingleDoor_DealProcess(&again), 255);
}

TEST_F(PeerLaneTest, PassageDatagramsGoOutFromThePassageMachineAndComeInToTheTick) {
  Start();
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Begin\n")) << Log();
  // At start-up the peer hears that nothing of ours is in the passage.
  std::optional<Bytes> startup = passage_.Receive(5000);
  ASSERT_TRUE(startup);
  EXPECT_EQ(*startup, PassageDatagram(1, kNow));
  // Our vehicle: second loop, both (tell the peer 0), loop one, gone (tell 1).
  const struct {
    uint8_t loops;
    uint8_t code;
  } steps[] = {{kTwo, 16}, {kBoth, 32}, {kOne, 48}, {kFree, 1}};
  for (const auto &s : steps) {
    Tick(s.loops);
    EXPECT_EQ(GroundSense_DetectForDirection(), s.code);
  }
  std::optional<Bytes> first = passage_.Receive(5000);
  std::optional<Bytes> second = passage_.Receive(5000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, PassageDatagram(0, kNow));
  EXPECT_EQ(*second, PassageDatagram(1, kNow));
  EXPECT_TRUE(Logged(jux::test::Gbk("  MeetVehicle_DealProcess: ucState(1--无车，0--有车)=0\n"))) << Log();
  EXPECT_FALSE(passage_.Receive(200).has_value()) << "two notices only";

  // The peer's vehicle: the passage record is present from the next tick.
  passage_.SendTo(passageLocal_, PassageDatagram(0, 12345));
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n")) << Log();
  Tick(kFree);
  EXPECT_EQ(GroundSenseMeetVehicle.ucPresent, 1);
  passage_.SendTo(passageLocal_, PassageDatagram(1, 12346));
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=1\n")) << Log();
  Tick(kFree);
  EXPECT_EQ(GroundSenseMeetVehicle.ucPresent, 0);
}

// Our passage state reaches the peer at start-up and again every two
// seconds, so a peer that restarted or missed a datagram while it was
// starting has it within a few seconds: free at start, occupied while the
// lane's claim stands, free again once it is released. The repeats are not
// logged.
TEST_F(PeerLaneTest, OurStateGoesToThePeerAtStartUpAndAgainEveryTwoSeconds) {
  Start();
  std::optional<Bytes> startup = passage_.Receive(5000);
  ASSERT_TRUE(startup) << Log();
  EXPECT_EQ(*startup, PassageDatagram(1, kNow));
  EXPECT_TRUE(Logged("  MeetVehicle_InitializeParameter: Peer told ucState=1\n")) << Log();

  // The state the repeats carry, one repeat period after the last send.
  auto repeatAfterPeriod = [&]() -> std::optional<uint8_t> {
    for (uint32_t t = 0; t + 1 < kMeetVehicleRepeatTicks; ++t) {
      Tick(kFree);
      MeetVehicle_Repeat();
    }
    if (passage_.Receive(200).has_value()) return 0xEE;  // too early
    Tick(kFree);
    MeetVehicle_Repeat();
    std::optional<Bytes> d = passage_.Receive(5000);
    if (!d || d->size() != 7) return std::nullopt;
    return (*d)[1];
  };
  EXPECT_EQ(repeatAfterPeriod(), 1);
  EXPECT_EQ(repeatAfterPeriod(), 1);

  // The lane claims the passage (we go first): told at once, and once the
  // peer answered and the claim went, repeated.
  MeetVehicle_SetAddressesForTest(0x0100000Au, 0x0200000Au);
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
  std::optional<Bytes> claim = passage_.Receive(5000);
  ASSERT_TRUE(claim);
  EXPECT_EQ((*claim)[1], 0);
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow));
  EXPECT_TRUE(WaitUntil([] { return MeetVehicle_Claim() == MeetVehicleClaim::kGo; }, 5000));
  EXPECT_EQ(repeatAfterPeriod(), 0);
  MeetVehicle_Release();
  std::optional<Bytes> release = passage_.Receive(5000);
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)[1], 1);
  EXPECT_EQ(repeatAfterPeriod(), 1);
  EXPECT_EQ(CountOf(Log(), "MeetVehicle_DealProcess"), 0u) << "repeats are not logged";
}

// ---- a restarted end ---------------------------------------------------------------

// The camera's levels of inputs one and two as the start-up read gets them
// (1 idle, 0 a vehicle); a level the camera does not answer is not written.
uint8_t g_cameraLevels[2] = {1, 1};
bool g_cameraAnswers = true;
int CameraLevel(int, int input, int *level, int *) {
  if (!g_cameraAnswers || input > 1) return 0;
  *level = g_cameraLevels[input];
  return 1;
}

// What the end says with the claim file as the restart found it.
int ClaimOnDisk() { return BF_IniReadProfileInt("MeetVehicle", "Claim", -1, MeetVehicle_ClaimFileName); }

// The states of the passage datagrams waiting (each sent before this is
// called: a loopback datagram is there once its send returned).
std::vector<uint8_t> StatesWithin(const UdpPeer &peer, int ms) {
  std::vector<uint8_t> states;
  for (std::optional<Bytes> d = peer.Receive(ms); d; d = peer.Receive(ms))
    if (d->size() == 7) states.push_back((*d)[1]);
  return states;
}

// Between the cases of a table: the claim released (its datagrams taken
// from the far end's socket), both exchanges stopped, the end as after a
// start whose read of the loops found them free.
void EndClaimCase(const UdpPeer &passage) {
  MeetVehicle_Release();
  StatesWithin(passage, 50);
  MeetVehicle_Stop();
  SingleDoor_Stop();
  MeetVehicle_InitializeRecord();
  MeetVehicle_LoopsRead(false);
  tDeviceParameterRunningInfo.ucMeetVehicleState = 1;
}

// A restart: the records' start values, the read of the loops right after
// the camera, then the exchange.
void Restart(const char *claimOnDisk) {
  if (claimOnDisk != nullptr) {
    ASSERT_EQ(BF_IniWriteProfileString("MeetVehicle", "Claim", claimOnDisk, MeetVehicle_ClaimFileName), 1);
  }
  GroundSense_InitializeRecords();
  MeetVehicle_InitializeRecord();
  LoopLevels_InitializeRecord();
  Camera_SetIoStateRequest(CameraLevel);
  LoopLevels_ReadAtStartUp();
  jux::startup::StartPeerLane();
}

// The passage machine on the loops given (bits as Tick), one tick each.
void Drive(const std::vector<uint8_t> &loops) {
  for (uint8_t l : loops) {
    Tick(l);
    GroundSense_DetectForDirection();
    MeetVehicle_Repeat();
  }
}

// An end restarted with a vehicle of its own in the passage tells the far
// end "occupied" from its first datagram and keeps telling it until that
// vehicle is out (it used to tell "free" at once: it took every loop as free
// until the camera reported a change, and its claim was gone). Loop one
// alone with no claim is a vehicle waiting outside: free, as before; and so
// are free loops without a claim.
TEST_F(PeerLaneTest, ARestartedEndTellsOccupiedUntilItsVehicleIsOut) {
  const struct {
    const char *name;
    uint8_t one, two;           // the camera's levels at the restart
    const char *claimOnDisk;    // nullptr: no claim file
    uint8_t startState;         // told at the start
    std::vector<uint8_t> out;   // the loops until the vehicle is out
  } cases[] = {
      {"free loops, no claim", 1, 1, nullptr, 1, {}},
      {"free loops, a claim that ended", 1, 1, "0", 1, {}},
      {"loop one only, no claim", 0, 1, nullptr, 1, {}},
      {"both loops", 0, 0, nullptr, 0, {kBoth, kOne, kFree}},
      {"input two only", 1, 0, nullptr, 0, {kTwo, kFree}},
      {"let in, between the loops", 1, 1, "1", 0, {kFree, kOne, kFree}},
      {"let in, on loop one", 0, 1, "1", 0, {kOne, kFree}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_cameraLevels[0] = c.one;
    g_cameraLevels[1] = c.two;
    ASSERT_NO_FATAL_FAILURE(Restart(c.claimOnDisk));
    ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Begin\n")) << Log();
    std::vector<uint8_t> told = StatesWithin(passage_, 50);
    ASSERT_FALSE(told.empty()) << "nothing told at the start";
    EXPECT_EQ(told[0], c.startState);
    if (c.startState == 0) {
      // Longer than a repeat period, the loops as they were.
      const uint8_t atStart = static_cast<uint8_t>((c.one == 0 ? kOne : 0) | (c.two == 0 ? kTwo : 0));
      Drive(std::vector<uint8_t>(kMeetVehicleRepeatTicks + 5, atStart));
      Drive(std::vector<uint8_t>(c.out.begin(), c.out.end() - 1));
      std::vector<uint8_t> more = StatesWithin(passage_, 50);
      told.insert(told.end(), more.begin(), more.end());
      EXPECT_EQ(told, std::vector<uint8_t>(told.size(), 0)) << "\"free\" before the vehicle was out";
      EXPECT_GE(told.size(), 2u) << "repeated";
      Drive({c.out.back()});
      more = StatesWithin(passage_, 50);
      ASSERT_FALSE(more.empty());
      EXPECT_EQ(more.back(), 1) << "free once the vehicle is out";
      EXPECT_EQ(ClaimOnDisk(), 0) << "the kept claim ends";
    }
    MeetVehicle_Stop();
    SingleDoor_Stop();
    ::unlink(MeetVehicle_ClaimFileName);
  }
}

// The hold of a restarted end is bounded: a kept claim whose vehicle never
// comes onto a loop, and loops that cannot be read, hold the passage for
// kMeetVehicleRestartHoldTicks; a read that comes later (tried again every
// few seconds) ends the hold of unread loops at once.
TEST_F(PeerLaneTest, ARestartedEndsHoldEndsByTimeOrByALaterRead) {
  const struct {
    const char *name;
    const char *claimOnDisk;
    bool answersAtStart;
    bool answersLater;
    uint32_t freeAfterTicks;  // ticks after the start
  } cases[] = {
      {"a kept claim, the vehicle never on a loop", "1", true, true, kMeetVehicleRestartHoldTicks},
      {"the loops never read", nullptr, false, false, kMeetVehicleRestartHoldTicks},
      {"the loops read at the second try", nullptr, false, true, kLoopLevelsRetryTicks},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_cameraLevels[0] = g_cameraLevels[1] = 1;
    g_cameraAnswers = c.answersAtStart;
    ASSERT_NO_FATAL_FAILURE(Restart(c.claimOnDisk));
    g_cameraAnswers = c.answersLater;
    std::vector<uint8_t> told = StatesWithin(passage_, 50);
    for (uint32_t t = 1; t < c.freeAfterTicks; ++t) {
      Tick(kFree);
      LoopLevels_Step();
      MeetVehicle_Repeat();
    }
    std::vector<uint8_t> more = StatesWithin(passage_, 50);
    told.insert(told.end(), more.begin(), more.end());
    EXPECT_EQ(told, std::vector<uint8_t>(told.size(), 0)) << "free before the hold ended";
    Tick(kFree);
    LoopLevels_Step();
    MeetVehicle_Repeat();
    more = StatesWithin(passage_, 50);
    EXPECT_EQ(more, std::vector<uint8_t>{1}) << "free at once when the hold ends";
    MeetVehicle_Stop();
    SingleDoor_Stop();
    ::unlink(MeetVehicle_ClaimFileName);
  }
  g_cameraAnswers = true;
}

// The time ends only a hold the end cannot back with what it reads: a
// restarted end whose loops still read its vehicle tells "occupied" past
// kMeetVehicleRestartHoldTicks, for as long as they do (it used to tell
// "free" a minute after the start, and the far end let its vehicle in
// head-on), and "free" once they read free.
TEST_F(PeerLaneTest, ARestartedEndWhoseLoopsReadItsVehicleHoldsPastTheTime) {
  const struct {
    const char *name;
    uint8_t one, two;         // the camera's levels at the restart
    const char *claimOnDisk;  // nullptr: no claim file
    std::vector<uint8_t> out;  // the loops until the vehicle is out
  } cases[] = {
      {"on loop two, no claim", 1, 0, nullptr, {kFree}},
      {"let in, on both loops", 0, 0, "1", {kOne, kFree}},
      {"let in, on loop one", 0, 1, "1", {kFree}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_cameraLevels[0] = c.one;
    g_cameraLevels[1] = c.two;
    ASSERT_NO_FATAL_FAILURE(Restart(c.claimOnDisk));
    const uint8_t atStart = static_cast<uint8_t>((c.one == 0 ? kOne : 0) | (c.two == 0 ? kTwo : 0));
    Drive(std::vector<uint8_t>(kMeetVehicleRestartHoldTicks + 100, atStart));
    std::vector<uint8_t> told = StatesWithin(passage_, 50);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told, std::vector<uint8_t>(told.size(), 0)) << "free while the loops read the vehicle";
    EXPECT_TRUE(Logged("  MeetVehicle_Repeat: hold time over, our loops read a vehicle, held\n")) << Log();
    Drive(c.out);
    Drive({kFree});
    told = StatesWithin(passage_, 50);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 1) << "free once the loops read free";
    EXPECT_EQ(ClaimOnDisk(), 0) << "the kept claim ends";
    MeetVehicle_Stop();
    SingleDoor_Stop();
    ::unlink(MeetVehicle_ClaimFileName);
  }
}

// The start-up read of the loops is no claim kept from before the start: a
// vehicle on the second loop at the restart with no claim file is held as
// the second loop's vehicle (until it is off that loop, or the time), not
// by the kept-claim rule (the read saved its hold before the kept claim was
// read, which then found it and held loop one past the time). A claim that
// was kept still holds as before.
TEST_F(PeerLaneTest, TheStartUpReadOfTheLoopsIsNoKeptClaim) {
  const struct {
    const char *name;
    const char *claimOnDisk;  // nullptr: no claim file
    bool kept;
  } cases[] = {
      {"no claim file", nullptr, false},
      {"a claim that ended", "0", false},
      {"a claim kept", "1", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keptLine = "claim kept from before the start";
    const std::string heldLine = "hold time over, our loops read a vehicle, held";
    const size_t keptBefore = CountOf(Log(), keptLine);
    const size_t heldBefore = CountOf(Log(), heldLine);
    const size_t startsBefore = CountOf(Log(), "  MeetVehicle_InitializeParameter: Thread Start OK\n");
    g_cameraLevels[0] = 1;
    g_cameraLevels[1] = 0;  // a vehicle on the second loop
    ASSERT_NO_FATAL_FAILURE(Restart(c.claimOnDisk));
    ASSERT_TRUE(Logged("  MeetVehicle_InitializeParameter: Thread Start OK\n", startsBefore + 1)) << Log();
    EXPECT_EQ(CountOf(Log(), keptLine) - keptBefore, c.kept ? 1u : 0u) << Log();
    std::vector<uint8_t> told = StatesWithin(passage_, 50);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0], 0) << "the vehicle on the second loop is held at the start";
    // It is seen on loop one alone from then on, past the hold time.
    Drive(std::vector<uint8_t>(kMeetVehicleRestartHoldTicks + 20, kOne));
    told = StatesWithin(passage_, 50);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), c.kept ? 0 : 1) << (c.kept ? "the kept claim holds loop one" : "held past the time");
    EXPECT_EQ(CountOf(Log(), heldLine) - heldBefore, c.kept ? 1u : 0u) << Log();
    Drive({kFree, kFree});
    told = StatesWithin(passage_, 50);
    if (c.kept) {
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.back(), 1) << "free once the vehicle is out";
    }
    EXPECT_EQ(ClaimOnDisk(), 0);
    MeetVehicle_Stop();
    SingleDoor_Stop();
    ::unlink(MeetVehicle_ClaimFileName);
  }
}

// What the claim file said each time the peer was told something.
std::vector<int> g_onDiskWhenTold;

// A claim is on disk before the peer hears it (a power cut right after the
// datagram leaves the claim for the restart), and off it once released.
TEST_F(PeerLaneTest, AClaimIsSavedBeforeThePeerHearsIt) {
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value());
  g_onDiskWhenTold.clear();
  MeetVehicle_SetTellObserver([](uint8_t) { g_onDiskWhenTold.push_back(ClaimOnDisk()); });
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
  for (uint32_t t = 0; t < kMeetVehicleFarEndSilenceTicks; ++t) Tick(kFree);  // the far end taken as free
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kGo);
  MeetVehicle_Release();
  MeetVehicle_SetTellObserver(nullptr);
  EXPECT_EQ(g_onDiskWhenTold, (std::vector<int>{1, 0})) << "on disk when the peer was told 0, then 1";
}

// On a full card the claim takes the room reserve kept for records, and is
// on disk when the peer hears it; with no reserve left the vehicle still
// goes (the loops read after a restart still find it), the claim logged as
// not saved.
TEST_F(PeerLaneTest, OnAFullCardAClaimTakesTheRoomReserve) {
  jux::test::SmallFileSystem small(dir_.path(), 1ull << 20);
  if (!small.ok()) GTEST_SKIP() << small.error();
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value());
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "with the reserve" : "no reserve left");
    if (reserve) {
      ASSERT_TRUE(RecordRoom_KeepReserve());
    } else {
      ASSERT_FALSE(std::filesystem::exists(jux::settings::kRecordReserveFileName));
    }
    ASSERT_TRUE(small.Fill());
    g_onDiskWhenTold.clear();
    MeetVehicle_SetTellObserver([](uint8_t) { g_onDiskWhenTold.push_back(ClaimOnDisk()); });
    EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
    MeetVehicle_SetTellObserver(nullptr);
    for (uint32_t t = 0; t < kMeetVehicleFarEndSilenceTicks; ++t) Tick(kFree);  // the far end taken as free
    EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kGo);
    ASSERT_FALSE(g_onDiskWhenTold.empty());
    if (reserve) {
      EXPECT_EQ(g_onDiskWhenTold.front(), 1) << Log();
      EXPECT_FALSE(std::filesystem::exists(jux::settings::kRecordReserveFileName));
    } else {
      EXPECT_NE(g_onDiskWhenTold.front(), 1);
      EXPECT_NE(Log().find("MeetVehicle_Keep: Claim=1 not saved"), std::string::npos) << Log();
    }
    small.Free();
    MeetVehicle_Release();
    EXPECT_EQ(ClaimOnDisk(), 0);
  }
}

// A later vehicle's claim outlasts the passage machine's "free" for the one
// before it: the far end hears "occupied" until that claim is released (the
// machine's "free" used to go out as it stood, and a far end deciding in
// that moment let its vehicle in head-on).
TEST_F(PeerLaneTest, TheMachinesFreeIsNotToldWhileALaterVehiclesClaimStands) {
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value());
  MeetVehicle_SetAddressesForTest(0x0100000Au, 0x0200000Au);
  // The first vehicle covers both loops: the machine tells "occupied".
  for (uint8_t loops : {kTwo, kBoth}) {
    Tick(loops);
    GroundSense_DetectForDirection();
  }
  EXPECT_EQ(StatesWithin(passage_, 200), (std::vector<uint8_t>{0}));
  // The next vehicle is let in while the first is still on the loops.
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
  EXPECT_EQ(StatesWithin(passage_, 50), (std::vector<uint8_t>{0}));
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow));
  ASSERT_TRUE(WaitUntil([] { return MeetVehicle_Claim() == MeetVehicleClaim::kGo; }, 5000)) << Log();
  // The first leaves: the machine's "free" is not what the end tells.
  for (uint8_t loops : {kOne, kFree}) {
    Tick(loops);
    GroundSense_DetectForDirection();
    MeetVehicle_Repeat();
  }
  EXPECT_TRUE(StatesWithin(passage_, 200).empty()) << "the machine's free told while a claim stands";
  EXPECT_EQ(MeetVehicle_OurState(), 0);
  // Released: free, at once.
  MeetVehicle_Release();
  EXPECT_EQ(StatesWithin(passage_, 200), (std::vector<uint8_t>{1}));
}

// ---- claims and answers -------------------------------------------------------------

// Silence is not consent: a claim goes on a "free" heard after it went out,
// dated (by the far end's clock) no earlier than what was heard before; the
// end that yields on a tie needs such answers of two different seconds; a
// claim the far end does not answer waits the bound, counted from the claim
// (it used to go after a second, or three seconds after a start; then on
// the far end's silence counted from its last datagram, before the claim).
TEST_F(PeerLaneTest, AClaimGoesOnTheFarEndsAnswerOrAfterTheSilenceBound) {
  struct Said {
    uint8_t state;
    uint32_t date;
  };
  const struct {
    const char *name;
    bool goesFirst;
    std::vector<Said> before;  // heard before the claim
    std::vector<Said> after;   // heard after it
    bool goes;                 // on what came after
  } cases[] = {
      {"lower, answered", true, {{1, kNow}}, {{1, kNow}}, true},
      {"lower, a free heard before the claim only", true, {{1, kNow}}, {}, false},
      {"lower, a late free (dated before one heard)", true, {{0, kNow + 5}, {1, kNow + 6}}, {{1, kNow + 4}}, false},
      {"lower, a late free then the answer", true, {{1, kNow + 6}}, {{1, kNow + 4}, {1, kNow + 6}}, true},
      {"lower, a free then the far end's claim", true, {}, {{1, kNow}, {0, kNow}}, false},
      {"lower, the far end's claim then its free", true, {}, {{0, kNow}, {1, kNow + 1}}, true},
      {"a clock set back a long way", true, {{1, kNow + 3600}}, {{1, kNow}}, true},
      {"higher, one answer", false, {}, {{1, kNow}}, false},
      {"higher, the same answer twice", false, {}, {{1, kNow}, {1, kNow}}, false},
      {"higher, answers of two seconds", false, {}, {{1, kNow}, {1, kNow + 1}}, true},
      {"higher, answers around a claim", false, {}, {{1, kNow}, {0, kNow + 1}, {1, kNow + 2}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
    for (const Said &d : c.before) passage_.SendTo(passageLocal_, PassageDatagram(d.state, d.date));
    ASSERT_TRUE(Settled()) << Log();
    Tick(kFree);
    MeetVehicle_SetAddressesForTest(c.goesFirst ? 0x0100000Au : 0x0200000Au, c.goesFirst ? 0x0200000Au : 0x0100000Au);
    EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
    EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{0}) << "the claim";
    for (const Said &d : c.after) passage_.SendTo(passageLocal_, PassageDatagram(d.state, d.date));
    ASSERT_TRUE(Settled()) << Log();
    EXPECT_EQ(MeetVehicle_Claim() == MeetVehicleClaim::kGo, c.goes) << Log();
    if (!c.goes) {
      // Unanswered: the bound, counted from the claim (a far end whose last
      // word was its claim is taken as free once silent for the bound).
      for (uint32_t t = 2; t < kMeetVehicleFarEndSilenceTicks; ++t) {
        Tick(kFree);
        MeetVehicle_Repeat();
      }
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
      for (int t = 0; t < 2; ++t) {
        Tick(kFree);
        MeetVehicle_Repeat();
      }
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kGo);
      EXPECT_TRUE(Logged("  MeetVehicle_Claim: no answer since the claim, taken as free, goes after 60")) << Log();
    }
    EndClaimCase(passage_);
  }
}

// The far end's silence counts from our claim: a far end not heard for
// twice the bound before it (a link lost one way: it may hear us, and have
// let a vehicle in on answers of ours a moment ago) holds every claim for
// the bound counted from that claim, each vehicle its own (they all used to
// go at once once the far end had been silent for the bound). Its answer
// still lets a claim go at once.
TEST_F(PeerLaneTest, EveryClaimWaitsTheBoundFromItselfWhenTheFarEndIsSilent) {
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow));
  ASSERT_TRUE(Settled()) << Log();
  auto step = [&](uint32_t ticks) {
    for (uint32_t t = 0; t < ticks; ++t) {
      Tick(kFree);
      MeetVehicle_Repeat();
    }
  };
  for (const bool goesFirst : {true, false}) {
    SCOPED_TRACE(goesFirst ? "lower address" : "higher address");
    MeetVehicle_SetAddressesForTest(goesFirst ? 0x0100000Au : 0x0200000Au, goesFirst ? 0x0200000Au : 0x0100000Au);
    step(2 * kMeetVehicleFarEndSilenceTicks);
    for (int vehicle = 0; vehicle < 2; ++vehicle) {
      SCOPED_TRACE(vehicle);
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait) << "went on a silence from before the claim";
      step(kMeetVehicleFarEndSilenceTicks - 1);
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
      step(1);
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kGo);
      MeetVehicle_Release();
    }
    StatesWithin(passage_, 50);
  }
  // Heard again: a claim goes on its answer, as before.
  MeetVehicle_SetAddressesForTest(0x0100000Au, 0x0200000Au);
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow + 300));
  EXPECT_TRUE(WaitUntil([] { return MeetVehicle_Claim() == MeetVehicleClaim::kGo; }, 5000)) << Log();
  EXPECT_TRUE(Logged("  MeetVehicle_Claim: the far end answered free, goes after")) << Log();
  EndClaimCase(passage_);
}

// The far end's socket and our port, for the observer below.
const UdpPeer *g_claimRacer = nullptr;
uint16_t g_claimRacerTo = 0;

// The first claim saves itself and tells the far end before it looks at
// what the far end said; a datagram taken meanwhile, a tick after the claim
// read the clock (a slow card's save takes that long), is the far end heard
// just now, not a far end silent for the bound. Here it is the far end's
// own claim: ours waits at either end of a tie.
TEST_F(PeerLaneTest, ADatagramTakenWhileTheClaimGoesOutIsNoSilence) {
  for (const bool goesFirst : {true, false}) {
    SCOPED_TRACE(goesFirst ? "lower address" : "higher address");
    Start();
    ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
    passage_.SendTo(passageLocal_, PassageDatagram(1, kNow));
    ASSERT_TRUE(Settled()) << Log();
    Tick(kFree);
    MeetVehicle_SetAddressesForTest(goesFirst ? 0x0100000Au : 0x0200000Au, goesFirst ? 0x0200000Au : 0x0100000Au);
    g_claimRacer = &passage_;
    g_claimRacerTo = passageLocal_;
    MeetVehicle_SetTellObserver([](uint8_t state) {
      if (state != 0 || g_claimRacer == nullptr) return;
      const UdpPeer *far = std::exchange(g_claimRacer, nullptr);
      Tick(kFree);
      far->SendTo(g_claimRacerTo, PassageDatagram(0, kNow + 1));
      WaitUntil([] { return __atomic_load_n(&tDeviceParameterRunningInfo.ucMeetVehicleState, __ATOMIC_RELAXED) == 0; },
                5000);
    });
    EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait) << Log();
    MeetVehicle_SetTellObserver(nullptr);
    EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 0) << "the far end's claim was taken";
    EXPECT_EQ(CountOf(Log(), "taken as free"), 0u) << Log();
    EndClaimCase(passage_);
  }
}

// A far end not heard since the start is held for the whole bound (after a
// power cut at both ends, a vehicle it let in may still be in the passage;
// it used to be taken as free after three seconds); its first datagram, an
// answer, lets the claim go at once.
TEST_F(PeerLaneTest, AFarEndNotHeardSinceTheStartHoldsAClaimForTheBound) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "it answers late" : "it never answers");
    Start();
    ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
    EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
    EXPECT_TRUE(Logged("  MeetVehicle_Claim: the far end not heard since the start, the vehicle waits\n")) << Log();
    for (uint32_t t = 1; t < kMeetVehicleFarEndSilenceTicks; ++t) {
      Tick(kFree);
      ASSERT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait) << t;
    }
    if (answers) {
      passage_.SendTo(passageLocal_, PassageDatagram(1, kNow));
      EXPECT_TRUE(WaitUntil([] { return MeetVehicle_Claim() == MeetVehicleClaim::kGo; }, 5000));
      EXPECT_TRUE(Logged("  MeetVehicle_Claim: the far end answered free, goes after")) << Log();
    } else {
      Tick(kFree);
      EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kGo);
      EXPECT_TRUE(Logged("  MeetVehicle_Claim: the far end not heard since the start, taken as free, goes after 60")) << Log();
    }
    EndClaimCase(passage_);
  }
}

// A waiting claim is told again every half second (a lost claim costs half
// a second, not a vehicle); once it went, only the repeat of our state.
// The far end's claim is answered at once with our state: a free end
// answers every claim, an occupied end not within half a second of its last
// word (two occupied ends would answer each other without end). A "free" is
// not answered.
TEST_F(PeerLaneTest, AWaitingClaimIsToldAgainAndTheFarEndsClaimIsAnsweredAtOnce) {
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
  auto step = [&](uint32_t ticks) {
    for (uint32_t t = 0; t < ticks; ++t) {
      Tick(kFree);
      MeetVehicle_Repeat();
    }
  };
  // Free here: each claim (a duplicate too) answered with 1, a free not at all.
  for (int i = 0; i < 2; ++i) {
    passage_.SendTo(passageLocal_, PassageDatagram(0, kNow));
    ASSERT_TRUE(Settled()) << Log();
    MeetVehicle_Repeat();
    EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{1}) << i;
  }
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow + 1));
  ASSERT_TRUE(Settled()) << Log();
  MeetVehicle_Repeat();
  EXPECT_TRUE(StatesWithin(passage_, 50).empty()) << "a free answered";

  // Our claim waits: told again every half second, answers of ours to the
  // far end's claims none within that.
  EXPECT_EQ(MeetVehicle_Claim(), MeetVehicleClaim::kWait);
  EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{0});
  step(kMeetVehicleClaimRepeatTicks - 1);
  passage_.SendTo(passageLocal_, PassageDatagram(0, kNow + 2));
  ASSERT_TRUE(Settled()) << Log();
  MeetVehicle_Repeat();
  EXPECT_TRUE(StatesWithin(passage_, 50).empty()) << "answered within half a second of our claim";
  step(1);
  EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{0});
  step(kMeetVehicleClaimRepeatTicks);
  EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{0});
  // The far end yields and answers: the claim goes, the repeats are every
  // two seconds again.
  passage_.SendTo(passageLocal_, PassageDatagram(1, kNow + 3));
  ASSERT_TRUE(WaitUntil([] { return MeetVehicle_Claim() == MeetVehicleClaim::kGo; }, 5000)) << Log();
  step(kMeetVehicleRepeatTicks - 2);
  EXPECT_TRUE(StatesWithin(passage_, 50).empty());
  // Occupied and quiet for half a second: the far end's claim is answered.
  passage_.SendTo(passageLocal_, PassageDatagram(0, kNow + 4));
  ASSERT_TRUE(Settled()) << Log();
  MeetVehicle_Repeat();
  EXPECT_EQ(StatesWithin(passage_, 50), std::vector<uint8_t>{0}) << "answered";
  MeetVehicle_Release();
}

// A far end silent for the bound while it said "occupied" holds our vehicles
// no longer (a far end gone for good used to hold them for ever); a far end
// that repeats "occupied" holds them as long as it does.
TEST_F(PeerLaneTest, AFarEndSilentForTheBoundIsTakenAsFree) {
  Start();
  ASSERT_TRUE(passage_.Receive(5000).has_value()) << "the start-up datagram";
  passage_.SendTo(passageLocal_, PassageDatagram(0, kNow));
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n")) << Log();
  auto step = [&](uint32_t ticks) {
    for (uint32_t t = 0; t < ticks; ++t) {
      Tick(kFree);
      MeetVehicle_Repeat();
    }
  };
  // Repeating: held past the bound.
  for (uint32_t t = 0; t < kMeetVehicleFarEndSilenceTicks; t += kMeetVehicleRepeatTicks) {
    step(kMeetVehicleRepeatTicks);
    passage_.SendTo(passageLocal_, PassageDatagram(0, kNow + 2 + t / 10));
    ASSERT_TRUE(Settled()) << Log();
  }
  step(kMeetVehicleRepeatTicks);
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 0);
  EXPECT_EQ(GroundSenseMeetVehicle.ucPresent, 1);
  // Silent from here.
  step(kMeetVehicleFarEndSilenceTicks - kMeetVehicleRepeatTicks - 5);
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 0);
  step(10);
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 1);
  EXPECT_EQ(GroundSenseMeetVehicle.ucPresent, 0);
  EXPECT_TRUE(Logged("  MeetVehicle_Repeat: the far end not heard for 60 s, its passage taken as free\n")) << Log();
}

// The peer repeats its state every few seconds: the receiver keeps the
// latest, and logs only a change.
TEST_F(PeerLaneTest, TheReceiverKeepsThePeersLatestStateAndLogsAChangeOnly) {
  Start();
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Begin\n")) << Log();
  const uint8_t states[] = {1, 0, 0, 0, 1, 1, 0};
  for (uint8_t state : states) passage_.SendTo(passageLocal_, PassageDatagram(state, 7));
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n", 2)) << Log();
  EXPECT_EQ(CountOf(Log(), "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=1\n"), 1u) << Log();
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 0);
  Tick(kFree);
  EXPECT_EQ(GroundSenseMeetVehicle.ucPresent, 1);
}

TEST_F(PeerLaneTest, MalformedDatagramsAreLoggedAndDroppedAndOtherSendersIgnored) {
  Start();
  ASSERT_TRUE(Logged("  Socket_ThreadProcess: Begin\n") && Logged("  MeetVehicleSocket_ThreadProcess: Begin\n"));
  const std::string meet = "  MeetVehicleSocket_ThreadProcess: ";
  const std::string gate = "  Socket_ThreadProcess: ";
  Bytes longPassage = PassageDatagram(0, 1);  // 8 bytes: its 7th byte is no tail
  longPassage.insert(longPassage.end() - 1, 0x00);
  Bytes longGate = GateDatagram("LONG", kNow);
  longGate.insert(longGate.end() - 1, 0x00);
  const struct {
    const char *name;
    bool passage;
    Bytes data;
    std::string line;
  } cases[] = {
      {"short passage", true, Bytes{0xAA, 0, 0, 0, 0, 0x55}, meet + "Receive Data Length too short\n"},
      {"long passage", true, longPassage, meet + "Receive Packet Tail no 0x55\n"},
      {"passage head", true, [] { Bytes b = PassageDatagram(0, 1); b[0] = 0xAB; return b; }(),
       meet + "Receive Packet Head no 0xAA\n"},
      {"passage tail", true, [] { Bytes b = PassageDatagram(0, 1); b[6] = 0x56; return b; }(),
       meet + "Receive Packet Tail no 0x55\n"},
      {"short plate", false, Bytes(16, 0xAA), gate + "Receive Data Length too short\n"},
      {"long plate", false, longGate, gate + "Receive Packet Tail no 0x55\n"},
      {"plate head", false, GateDatagram("HEAD", kNow, 0x00), gate + "Receive Packet Head no 0xAA\n"},
      {"plate tail", false, GateDatagram("TAIL", kNow, 0xAA, 0x00), gate + "Receive Packet Tail no 0x55\n"},
  };
  for (const auto &c : cases) {
    const size_t before = CountOf(Log(), c.line);
    (c.passage ? passage_ : gate_).SendTo(c.passage ? passageLocal_ : gateLocal_, c.data);
    EXPECT_TRUE(Logged(c.line, before + 1)) << c.name << "\n" << Log();
  }
  // Nothing changed: the passage is still free, no plate stored.
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 1);
  EXPECT_EQ(usSingleDoorRecordUseCount, 0);

  // Good datagrams from another address are dropped without a word; the
  // same from the peer are taken (and show the receivers still run).
  foreign_.SendTo(passageLocal_, PassageDatagram(0, 1));
  foreign_.SendTo(gateLocal_, GateDatagram("FOREIGN", kNow));
  passage_.SendTo(passageLocal_, PassageDatagram(0, 2));
  ASSERT_NO_FATAL_FAILURE(PeerReports("PEER", kNow));
  ASSERT_TRUE(Logged(meet + "Receive Packet ucState=0\n"));
  EXPECT_EQ(tDeviceParameterRunningInfo.ucMeetVehicleState, 0);
  EXPECT_FALSE(StoredTime("FOREIGN").has_value());
  EXPECT_EQ(CountOf(Log(), "Receive Packet ucState="), 1u);
  EXPECT_EQ(Log().find("FOREIGN"), std::string::npos);

  // A longer passage datagram is read as its first 7 bytes.
  Bytes padded = PassageDatagram(1, 3);
  padded.push_back(0xEE);
  padded.push_back(0xEE);
  passage_.SendTo(passageLocal_, padded);
  ASSERT_TRUE(Logged(meet + "Receive Packet ucState=1\n")) << Log();
}

TEST_F(PeerLaneTest, ASecondStartEmptiesTheTable) {
  Start();
  ASSERT_NO_FATAL_FAILURE(PeerReports("AGAIN", kNow - 10));
  VehiclePlateEntry e = Entry("AGAIN");
  EXPECT_EQ(SingleDoor_DealProcess(&e), 0);
  SingleDoor_Stop();
  MeetVehicle_Stop();
  Start();
  EXPECT_FALSE(StoredTime("AGAIN").has_value());
  EXPECT_EQ(SingleDoor_DealProcess(&e), 255);
  ASSERT_TRUE(gate_.Receive(5000).has_value());
  EXPECT_EQ(CountOf(Log(), "  Parameter_InitializeDeviceVariableParameter: Single Door Record Used = 0, Free = 17920\n"),
            2u);
}

TEST_F(PeerLaneTest, WithThePeerFlagOffNothingIsStartedAndNothingSent) {
  tDeviceParameterStaticInfo.ParaSingleGate_Flag = 0;
  Start();
  const std::string log = Log();
  EXPECT_NE(log.find("  SingleDoor_InitializeParameter: End\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  MeetVehicle_InitializeParameter: End because no set Single Gate\n"), std::string::npos);
  EXPECT_EQ(log.find("Thread Start OK"), std::string::npos);
  EXPECT_EQ(MeetVehicle_DealProcess(0), 255);
  VehiclePlateEntry e = Entry("OFF");
  EXPECT_EQ(SingleDoor_DealProcess(&e), 255);
  EXPECT_FALSE(passage_.Receive(200).has_value());
  EXPECT_FALSE(gate_.Receive(200).has_value());
}

TEST_F(PeerLaneTest, WithoutASecondLoopOnlyTheSingleGateRuns) {
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 0;
  Start();
  EXPECT_TRUE(Logged("  MeetVehicle_InitializeParameter: End because no Sense 2\n")) << Log();
  EXPECT_TRUE(Logged("  SingleDoor_InitializeParameter: Thread Start OK\n"));
  EXPECT_EQ(Log().find("  MeetVehicle_InitializeParameter: Thread Start OK\n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(PeerReports("GATE", kNow));
}

TEST_F(PeerLaneTest, APortInUseIsReportedAndLeavesTheExchangeWithoutReceiver) {
  UdpPeer holder("0.0.0.0");
  tDeviceParameterStaticInfo.ParaSingleGate_LocalUdpPort = holder.port();
  Start();
  EXPECT_TRUE(Logged("  SingleDoor_InitializeParameter: Socket_ServerFileHandle bind failure\n")) << Log();
  EXPECT_EQ(Log().find("  SingleDoor_InitializeParameter: End\n"), std::string::npos);
  // The passage exchange still starts.
  EXPECT_TRUE(Logged("  MeetVehicle_InitializeParameter: Thread Start OK\n"));
}

// Thread ids of the receivers, by the names they give themselves.
std::vector<pid_t> ReceiverThreads() {
  std::vector<pid_t> tids;
  DIR *d = ::opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string comm = jux::test::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm == "jux-gate\n" || comm == "jux-meet\n") tids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(d);
  return tids;
}

TEST_F(PeerLaneTest, ReceiversKeepReceivingThroughThreeSecondsOfTicks) {
  // The tick's handler as the program installs it: no SA_RESTART.
  struct sigaction sa {}, old{};
  sa.sa_handler = NoopSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  Start();
  ASSERT_TRUE(Logged("  Socket_ThreadProcess: Begin\n") && Logged("  MeetVehicleSocket_ThreadProcess: Begin\n"));
  std::vector<pid_t> tids;
  ASSERT_TRUE(WaitUntil([&] { return (tids = ReceiverThreads()).size() == 2; }, 5000));
  // Every 100 ms for 3 s, the signal lands on each receiver while it waits.
  for (int tick = 0; tick < 30; ++tick) {
    for (pid_t tid : tids) ::syscall(SYS_tgkill, ::getpid(), tid, SIGALRM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  passage_.SendTo(passageLocal_, PassageDatagram(0, 1));
  ASSERT_NO_FATAL_FAILURE(PeerReports("TICKS", kNow));
  EXPECT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0\n")) << Log();
  EXPECT_EQ(Log().find("recvfrom Error"), std::string::npos);
  sigaction(SIGALRM, &old, nullptr);
}

// The socket of ours bound to a UDP port, found among the open descriptors.
int BoundUdpSocket(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int type = 0;
    socklen_t tn = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) == 0 && type == SOCK_DGRAM)
      return fd;
  }
  return -1;
}

TEST_F(PeerLaneTest, ARealReceiveErrorEndsTheReceiverWithItsLogLine) {
  Start();
  ASSERT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: Begin\n"));
  const int fd = BoundUdpSocket(passageLocal_);
  ASSERT_GE(fd, 0);
  // The receiver's descriptor turns into something that is no socket: its
  // next receive fails for real (ENOTSOCK), not by a signal.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, fd), fd);
  ::close(null);
  // A datagram wakes the wait, which still holds the old socket.
  passage_.SendTo(passageLocal_, PassageDatagram(0, 1));
  EXPECT_TRUE(Logged("  MeetVehicleSocket_ThreadProcess: recvfrom Error\n")) << Log();
  // The single gate's receiver is not affected.
  ASSERT_NO_FATAL_FAILURE(PeerReports("STILL", kNow));
}

}  // namespace
}  // namespace lane_PeerLane_test
