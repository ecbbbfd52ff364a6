// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller at one end of a single-lane passage, killed and
// started again while its camera stand-in stays, against a far end the test
// scripts (a UDP socket on the peer's port): what the restarted end tells
// the far end with its own vehicle on its loops or let in between them, with
// free loops, and what it decides for a vehicle that arrives while the far
// end's state is not known yet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JuxWhiteList.h"
#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PassageRestartProgram_test {

inline namespace local {

using jux::test::CountOf;
using rig::Eventually;

const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345
const std::string kBlue = "\xC0\xB6\xC9\xAB";                  // 蓝色

// The lane's passage port and the far end's (the lane sends there).
constexpr uint16_t kLanePort = 19100;
constexpr uint16_t kFarEndPort = 19101;

// The far end of the passage: hears the lane's datagrams, tells its own.
class FarEnd {
 public:
  FarEnd() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(kFarEndPort);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~FarEnd() { ::close(fd_); }
  bool ok() const { return ok_; }
  // 0 a vehicle of the far end's in the passage, 1 free.
  void Say(uint8_t state) const {
    const uint8_t d[7] = {0xAA, state, 0, 0, 0, 0, 0x55};
    sockaddr_in to = Loopback(kLanePort);
    ::sendto(fd_, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // The state of the lane's next datagram within ms.
  std::optional<uint8_t> Next(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    uint8_t d[16];
    if (::recv(fd_, d, sizeof d, 0) != 7) return std::nullopt;
    return d[1];
  }
  // Every state the lane told for ms.
  std::vector<uint8_t> Heard(int ms) const {
    std::vector<uint8_t> states;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      if (std::optional<uint8_t> s = Next(left)) states.push_back(*s);
    }
    return states;
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// Loop levels: loop one, input two (false = free).
using Loops = std::pair<bool, bool>;

class PassageRestart : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(far_.ok()) << "UDP port " << kFarEndPort;
    ASSERT_EQ(WhiteList_Initialize(), 0);
    PlateListItem item{};
    memcpy(item.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
    item.tWhiteList.usEndDay = 30000;
    item.tWhiteList.ucLongType = 1;
    ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
    // The far end at our own address on its own port; the shared-gate
    // exchange sends nowhere.
    lane.WriteStatic("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=127.0.0.1\n"
                     "ParaSingleGate_RemoteUdpPort=19001\nParaMeetVehicle_RemoteUdpPort=" +
                     std::to_string(kFarEndPort) + "\n");
    // The passage machine on input two, no wait for loop one.
    lane.WriteDynamic("ExistFlag_GroundSenseOne=0\nExistFlag_GroundSenseTwo=2\n");
  }
  void TearDown() override { StopRepeating(); }

  // Starts the program (again, after a kill: the camera stand-in stays) and
  // returns the state of its first datagram.
  std::optional<uint8_t> StartLane() {
    if (lane.program() == nullptr) {
      StartCameraAndProgram();
    } else {
      lane.camera().commands().clear_requests();
      lane.StartProgram();
    }
    EXPECT_TRUE(lane.WaitBoardReady(20000)) << Log();
    return far_.Next(10000);
  }
  void KillLane() {
    ASSERT_GE(lane.program()->Stop(SIGKILL, 5000), 0);
    far_.Heard(100);
  }
  void Io(Loops loops) {
    ASSERT_TRUE(lane.Io(loops.first ? 0 : 1, loops.second ? 0 : 1));
    // Two samples of the tick and a step of the passage machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // A vehicle let in: the far end free, the loops as given, the plate; the
  // far end answers the lane's claim.
  void LetIn(Loops loops) {
    far_.Say(1);
    ASSERT_NO_FATAL_FAILURE(Io(loops));
    ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
    ASSERT_TRUE(AnswerTheClaim()) << Log();
  }
  // Answers the lane's claim with "free" until the lane opens.
  bool AnswerTheClaim() {
    return Eventually(
        [&] {
          if (far_.Next(50) == std::optional<uint8_t>(0)) far_.Say(1);
          return Openings() == 1;
        },
        10000);
  }
  // The far end repeats "occupied" every 2 s, its first 2 s from now.
  void RepeatOccupied() {
    repeating_ = true;
    repeater_ = std::thread([this] {
      while (repeating_) {
        for (int i = 0; i < 20 && repeating_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (repeating_) far_.Say(0);
      }
    });
  }
  void StopRepeating() {
    repeating_ = false;
    if (repeater_.joinable()) repeater_.join();
  }
  std::string Log() { return lane.Log(); }
  // Whether the lane tells "free" within ms.
  bool FreeWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (far_.Next(100) == std::optional<uint8_t>(1)) return true;
    }
    return false;
  }

  FarEnd far_;
  std::atomic<bool> repeating_{false};
  std::thread repeater_;
};

// What the end's vehicle did before the kill and does after the restart.
struct RestartCase {
  const char *name;
  Loops beforePlate;
  std::optional<Loops> atKill;  // the loops after the opening, when they moved
  std::vector<Loops> out;       // the loops until the vehicle is out
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class PassageRestartWithVehicle : public PassageRestart, public ::testing::WithParamInterface<RestartCase> {};

// Restarted with its own vehicle on both loops, on input two only, or let in
// and between the loops, the end tells "occupied" from its start and never
// "free" until its vehicle is out (it told "free" 1.1 s after the start and
// every 2 s after: it took every loop as free until the camera reported a
// change, and its claim was gone).
TEST_P(PassageRestartWithVehicle, NeverTellsFreeUntilItsVehicleIsOut) {
  const RestartCase &c = GetParam();
  ASSERT_EQ(StartLane(), 1);
  ASSERT_NO_FATAL_FAILURE(LetIn(c.beforePlate));
  if (c.atKill) {
    ASSERT_NO_FATAL_FAILURE(Io(*c.atKill));
  }
  ASSERT_NO_FATAL_FAILURE(KillLane());

  std::vector<uint8_t> told;
  if (std::optional<uint8_t> first = StartLane()) told.push_back(*first);
  ASSERT_FALSE(told.empty()) << "nothing told at the start\n" << Log();
  // Longer than the repeat period.
  for (uint8_t s : far_.Heard(2500)) told.push_back(s);
  for (size_t i = 0; i + 1 < c.out.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(Io(c.out[i]));
    for (uint8_t s : far_.Heard(100)) told.push_back(s);
  }
  EXPECT_EQ(told, std::vector<uint8_t>(told.size(), 0)) << "\"free\" with our vehicle in the passage\n" << Log();
  EXPECT_GE(told.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(Io(c.out.back()));
  EXPECT_TRUE(FreeWithin(3000)) << "free once the vehicle is out\n" << Log();
  EXPECT_EQ(Openings(), 0u) << "nothing opened after the restart";
}

INSTANTIATE_TEST_SUITE_P(
    Restarted, PassageRestartWithVehicle,
    ::testing::Values(RestartCase{"OnBothLoops", {false, true}, Loops{true, true}, {{true, false}, {false, false}}},
                      RestartCase{"OnInputTwoOnly", {false, true}, std::nullopt,
                                  {{true, true}, {true, false}, {false, false}}},
                      RestartCase{"BetweenTheLoops", {false, false}, std::nullopt, {{true, false}, {false, false}}}),
    [](const ::testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.name); });

// The read of the loops at the start is no claim kept from before it: an
// end restarted with a vehicle standing on input two and no claim made holds
// it as the second loop's vehicle and logs no kept claim (the read saved its
// hold before the kept claim was read, which then took it for one). A claim
// that was made before the kill is still kept.
TEST_F(PassageRestart, AVehicleOnInputTwoAtTheStartIsNoKeptClaim) {
  const std::string kept = "  MeetVehicle_InitializeParameter: claim kept from before the start, held\n";
  ASSERT_EQ(StartLane(), 1);
  ASSERT_NO_FATAL_FAILURE(Io({false, true}));  // stands there, no plate
  ASSERT_NO_FATAL_FAILURE(KillLane());
  EXPECT_EQ(StartLane(), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return CountOf(Log(), "a vehicle on our second loop at the start, held") == 1; },
                         10000))
      << Log();
  EXPECT_EQ(CountOf(Log(), kept), 0u) << Log();
  // Longer than the repeat period: the machine has seen the vehicle.
  for (uint8_t state : far_.Heard(2500)) EXPECT_EQ(state, 0) << Log();
  ASSERT_NO_FATAL_FAILURE(Io({false, false}));
  EXPECT_TRUE(FreeWithin(3000)) << "free once it has gone\n" << Log();

  ASSERT_NO_FATAL_FAILURE(LetIn({false, true}));
  ASSERT_NO_FATAL_FAILURE(Io({true, false}));
  ASSERT_NO_FATAL_FAILURE(KillLane());
  EXPECT_EQ(StartLane(), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return CountOf(Log(), kept) == 1; }, 10000)) << Log();
}

// Restarted after its vehicle went through (its claim ended) with free
// loops, the end tells "free" at once: the far end is not held by a restart.
TEST_F(PassageRestart, RestartedWithFreeLoopsAndNoClaimItTellsFreeAtOnce) {
  ASSERT_EQ(StartLane(), 1);
  ASSERT_NO_FATAL_FAILURE(LetIn({false, true}));
  for (const Loops &l : {Loops{true, true}, Loops{true, false}, Loops{false, false}}) {
    ASSERT_NO_FATAL_FAILURE(Io(l));
  }
  ASSERT_TRUE(Eventually([&] { return lane.Passes().size() == 1; }, 10000)) << Log();
  ASSERT_NO_FATAL_FAILURE(KillLane());
  EXPECT_EQ(StartLane(), 1) << Log();
}

// The far end's vehicle is in the passage and the far end repeats
// "occupied" every 2 s. Our end restarts and a vehicle arrives at once: it
// is held with the meeting prompt (the restarted end took the far end as
// free until its next repeat and let the vehicle in head-on), and let in
// once the far end is free.
TEST_F(PassageRestart, AVehicleArrivingRightAfterARestartIsHeldWhileTheFarEndRepeatsOccupied) {
  ASSERT_EQ(StartLane(), 1);
  far_.Say(0);
  ASSERT_NO_FATAL_FAILURE(KillLane());
  ASSERT_TRUE(StartLane().has_value()) << Log();
  RepeatOccupied();
  ASSERT_TRUE(lane.Io(1, 0));
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Eventually([&] { return CountOf(lane.BoardTexts(), "会车，请等待") >= 1; }, 8000))
      << lane.BoardTexts() << Log();
  EXPECT_EQ(Openings(), 0u) << "let in head-on\n" << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Openings(), 0u) << "let in while the far end's vehicle is in the passage\n" << Log();

  StopRepeating();
  far_.Say(1);
  EXPECT_TRUE(AnswerTheClaim()) << Log();
}

}  // namespace
}  // namespace lane_PassageRestartProgram_test
