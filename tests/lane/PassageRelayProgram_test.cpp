// Two real lane controllers at the two ends of one single-lane passage, each
// with its own camera stand-in in a network namespace of its own, their
// passage datagrams through a relay of the test's in a third namespace
// between them (A 10.202.0.1 <-> relay 10.202.0.2 | relay 10.203.0.1 <->
// B 10.203.0.2; each end names the relay's address on its side as its peer,
// so A has the lower address and B the higher). The relay can lose a chosen
// datagram and delay every datagram.
//
// - A claim lost on its way (either end's) lets no two vehicles in head-on:
//   silence from the far end is not consent.
// - So does a one-way delay of 1.2 s (longer than the claim's old wait).
// - After a power cut at both ends, the first end back holds its vehicle
//   while the other, not heard since the start, may still have one in the
//   passage; the other comes back with its vehicle on its loops and holds it
//   until the vehicle is out.
// - With B's datagrams lost for good (B hears A, A never hears B), no two
//   vehicles meet: A waits the bound from its own claim, B holds its
//   vehicles from when it hears that claim.
// - A held vehicle that backs out gets no opening and no pass record, and
//   the far end's next vehicle goes as on a free passage.
// - On a clean link a vehicle at each end in turn crosses within a few
//   seconds; with the far end gone, a vehicle is held with the prompt (it
//   goes once its claim has waited the bound, a minute: the
//   in-process tests show that with a hand-set clock; the program has no
//   seam for the time).
// Each test runs two programs and drives vehicles through the passage in
// turn (0.6 s a loop step), and waits past the moment a second opening
// used to come: 10 to 17 s each; the two with one direction lost wait out
// the bound of a minute, about 75 s each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PassageRelayProgram_test {

inline namespace local {

using jux::test::CountOf;
using jux::test::TempDir;
using rig::Eventually;

const std::string kBlue = "\xC0\xB6\xC9\xAB";                    // 蓝色
const std::string kFirst = "\xD4\xC1\x42\x31\x31\x31\x31\x31";   // 粤B11111
const std::string kSecond = "\xD4\xC1\x42\x32\x32\x32\x32\x32";  // 粤B22222
const std::string kThird = "\xD4\xC1\x42\x33\x33\x33\x33\x33";   // 粤B33333
const std::string kFourth = "\xD4\xC1\x42\x34\x34\x34\x34\x34";  // 粤B44444
const char kWait[] = "会车，请等待";

constexpr uint16_t kPassagePort = 19100;

sockaddr_in Address(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The relay between the two ends' passage ports: what comes from A goes on
// to B and the other way, after the delay set, unless it is dropped. Runs
// on a thread of its own inside the relay's namespace.
class Relay {
 public:
  enum Way { kFromA = 0, kFromB = 1 };

  ~Relay() { Stop(); }
  bool Start(const rig::NetNamespace *ns) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, &ready] {
      rig::InNamespace in(ns);
      const sockaddr_in sideA = Address("10.202.0.2", kPassagePort);
      const sockaddr_in sideB = Address("10.203.0.1", kPassagePort);
      fd_[kFromA] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      fd_[kFromB] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool ok = in.ok() && fd_[kFromA] >= 0 && fd_[kFromB] >= 0 &&
                      ::bind(fd_[kFromA], reinterpret_cast<const sockaddr *>(&sideA), sizeof sideA) == 0 &&
                      ::bind(fd_[kFromB], reinterpret_cast<const sockaddr *>(&sideB), sizeof sideB) == 0;
      ready = ok ? 1 : -1;
      if (ok) Run();
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready == 1;
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (int &fd : fd_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Every datagram, both ways, from now on.
  void SetDelay(int ms) { delayMs_ = ms; }
  // The next claim (state 0) coming this way is lost.
  void LoseNextClaim(Way way) { loseClaim_[way] = true; }
  // Every datagram coming this way is lost from now on.
  void LoseAll(Way way) { loseAll_[way] = true; }
  int lost() const { return lost_; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Way from;
    std::vector<unsigned char> bytes;
  };
  void Run() {
    const sockaddr_in toA = Address("10.202.0.1", kPassagePort);
    const sockaddr_in toB = Address("10.203.0.2", kPassagePort);
    std::deque<Pending> pending;
    while (running_) {
      pollfd p[2] = {{fd_[kFromA], POLLIN, 0}, {fd_[kFromB], POLLIN, 0}};
      ::poll(p, 2, 5);
      for (int way = 0; way < 2; ++way) {
        if ((p[way].revents & POLLIN) == 0) continue;
        std::vector<unsigned char> b(64);
        const ssize_t n = ::recv(fd_[way], b.data(), b.size(), 0);
        if (n <= 0) continue;
        b.resize(static_cast<size_t>(n));
        if (loseAll_[way] || (n == 7 && b[1] == 0 && loseClaim_[way].exchange(false))) {
          ++lost_;
          continue;
        }
        pending.push_back(Pending{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_.load()),
                                  static_cast<Way>(way), std::move(b)});
      }
      const auto now = std::chrono::steady_clock::now();
      // The delay is the same for all, so the queue is in order of due time.
      while (!pending.empty() && pending.front().due <= now) {
        const Pending &d = pending.front();
        const bool fromA = d.from == kFromA;
        const sockaddr_in &to = fromA ? toB : toA;
        ::sendto(fd_[fromA ? kFromB : kFromA], d.bytes.data(), d.bytes.size(), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
        pending.pop_front();
      }
    }
  }

  std::array<int, 2> fd_{-1, -1};
  std::atomic<bool> running_{true};
  std::atomic<int> delayMs_{0};
  std::array<std::atomic<bool>, 2> loseClaim_{};
  std::array<std::atomic<bool>, 2> loseAll_{};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

class PassageRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
    if (!rig::CanLinkNamespaces()) GTEST_SKIP() << "no ip program to make the veth pairs";
    relayNs_ = rig::NetNamespace::Create(&why);
    ASSERT_TRUE(relayNs_) << why;
    a_ = std::make_unique<rig::LaneStation>(jux::test::LaneIn(aDir_.path(), true));
    b_ = std::make_unique<rig::LaneStation>(jux::test::LaneIn(bDir_.path(), true));
    ASSERT_TRUE(a_->ok()) << a_->error();
    ASSERT_TRUE(b_->ok()) << b_->error();
    std::string out;
    ASSERT_TRUE(rig::LinkNamespaces(a_->ns(), relayNs_.get(), "rela", "10.202.0.1/24", "relra", "10.202.0.2/24",
                                    tools_.path(), &out))
        << out;
    ASSERT_TRUE(rig::LinkNamespaces(relayNs_.get(), b_->ns(), "relrb", "10.203.0.1/24", "relb", "10.203.0.2/24",
                                    tools_.path(), &out))
        << out;
    ASSERT_TRUE(relay_.Start(relayNs_.get())) << "the relay's ports";
    ASSERT_NO_FATAL_FAILURE(Prepare(*a_, aDir_, "10.202.0.2"));
    ASSERT_NO_FATAL_FAILURE(Prepare(*b_, bDir_, "10.203.0.1"));
  }
  void TearDown() override { relay_.Stop(); }

  // One end's files and camera: the peer flag, the relay's address as its
  // peer, white-listed plates, the passage machine on loop two (a vehicle
  // comes over loop two, covers both, stands on loop one and leaves), no
  // wait for loop one before a plate.
  void Prepare(rig::LaneStation &lane, TempDir &dir, const char *peer) {
    ASSERT_TRUE(rig::SeedWhiteList(dir.path(), {kFirst, kSecond, kThird, kFourth}));
    lane.WriteDeviceId();
    lane.WriteStatic(std::string("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=") + peer + "\n");
    lane.WriteDynamic("ExistFlag_GroundSenseOne=0\nExistFlag_GroundSenseTwo=2\n");
    ASSERT_TRUE(lane.StartCamera(5000)) << "127.0.0.1 in a fresh namespace is free";
  }
  // Starts an end's program (again) and waits until its exchange is open
  // (the n-th time).
  static void Start(rig::LaneStation &lane, size_t nth = 1) {
    lane.StartProgram();
    ASSERT_TRUE(lane.WaitBoardReady(20000)) << lane.Log();
    ASSERT_TRUE(Logged(lane, "  MeetVehicle_InitializeParameter: Thread Start OK\n", nth)) << lane.Log();
  }
  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(Start(*a_));
    ASSERT_NO_FATAL_FAILURE(Start(*b_));
  }

  static bool Logged(rig::LaneStation &lane, const std::string &utf8, size_t times = 1) {
    return Eventually([&] { return CountOf(lane.Log(), utf8) >= times; }, 10000);
  }
  static size_t Openings(rig::LaneStation &lane) {
    const std::vector<std::string> barrier = lane.Barrier();
    return static_cast<size_t>(std::count(barrier.begin(), barrier.end(), "open"));
  }
  static bool Shows(rig::LaneStation &lane, const char *text, size_t times = 1) {
    return Eventually([&] { return CountOf(lane.BoardTexts(), text) >= times; }, 10000);
  }
  // Loop levels at one end (true = a vehicle on it), with time for the
  // event to arrive and the tick to sample it.
  static void Loops(rig::LaneStation &lane, bool one, bool two) {
    ASSERT_TRUE(lane.Io(one ? 0 : 1, two ? 0 : 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  // A vehicle let in drives through the passage and leaves it.
  static void DrivesThrough(rig::LaneStation &lane) {
    ASSERT_NO_FATAL_FAILURE(Loops(lane, true, true));
    ASSERT_NO_FATAL_FAILURE(Loops(lane, true, false));
    ASSERT_NO_FATAL_FAILURE(Loops(lane, false, false));
  }
  // Vehicles on loop two at both ends, then their plates, the first end's
  // first and the other's 0.1 s later.
  void VehiclesAtBothEnds(rig::LaneStation &first, const std::string &firstPlate, rig::LaneStation &second,
                          const std::string &secondPlate) {
    for (rig::LaneStation *lane : {a_.get(), b_.get()}) {
      before_.push_back(Openings(*lane));
      before_.push_back(CountOf(lane->BoardTexts(), kWait));
    }
    ASSERT_TRUE(first.Io(1, 0));
    ASSERT_NO_FATAL_FAILURE(Loops(second, false, true));
    ASSERT_TRUE(first.PushPlate(firstPlate, kBlue));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(second.PushPlate(secondPlate, kBlue));
  }
  // After VehiclesAtBothEnds: one end lets its vehicle in and the other
  // holds its own with the prompt, for longer than any answer takes; the one
  // let in crosses, and the held one is let in then and crosses.
  void OneAfterTheOther(int settleMs) {
    rig::LaneStation &a = *a_;
    rig::LaneStation &b = *b_;
    ASSERT_EQ(before_.size(), 4u);
    const size_t aOpen = before_[0], aPrompts = before_[1], bOpen = before_[2], bPrompts = before_[3];
    before_.clear();
    auto opened = [&] { return Openings(a) - aOpen + Openings(b) - bOpen; };
    ASSERT_TRUE(Eventually([&] { return opened() >= 1; }, 10000)) << a.Log() << b.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    ASSERT_EQ(opened(), 1u) << "both let a vehicle in\n" << a.Log() << b.Log();
    const bool aIn = Openings(a) > aOpen;
    rig::LaneStation &in = aIn ? a : b;
    rig::LaneStation &held = aIn ? b : a;
    EXPECT_TRUE(Shows(held, kWait, (aIn ? bPrompts : aPrompts) + 1)) << held.BoardTexts();
    ASSERT_NO_FATAL_FAILURE(DrivesThrough(in));
    const size_t heldOpen = aIn ? bOpen : aOpen;
    ASSERT_TRUE(Eventually([&] { return Openings(held) == heldOpen + 1; }, 10000)) << held.Log();
    ASSERT_NO_FATAL_FAILURE(DrivesThrough(held));
  }

  TempDir aDir_, bDir_, tools_;
  std::unique_ptr<rig::NetNamespace> relayNs_;
  std::unique_ptr<rig::LaneStation> a_, b_;
  Relay relay_;
  std::vector<size_t> before_;  // openings and prompts of A, then B
};

// Vehicles at both ends within 0.1 s and the claim of the end that went
// first lost on its way, then the same with the other end: one vehicle is
// let in, the other held with the prompt until the first has left (the end
// whose claim was not heard used to wait a second, hear nothing and let its
// vehicle in head-on).
TEST_F(PassageRelay, AClaimLostOnItsWayLetsNoTwoVehiclesIn) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  relay_.LoseNextClaim(Relay::kFromA);
  ASSERT_NO_FATAL_FAILURE(VehiclesAtBothEnds(*a_, kFirst, *b_, kSecond));
  ASSERT_NO_FATAL_FAILURE(OneAfterTheOther(2000));
  EXPECT_EQ(relay_.lost(), 1);

  relay_.LoseNextClaim(Relay::kFromB);
  ASSERT_NO_FATAL_FAILURE(VehiclesAtBothEnds(*b_, kFourth, *a_, kThird));
  ASSERT_NO_FATAL_FAILURE(OneAfterTheOther(2000));
  EXPECT_EQ(relay_.lost(), 2);
}

// Every datagram 1.2 s on its way (longer than the claim's old wait):
// vehicles at both ends within 0.1 s are let in one after the other (the
// wait is longer than a round trip and the answers after it).
TEST_F(PassageRelay, AOneWayDelayOfOnePointTwoSecondsLetsNoTwoVehiclesIn) {
  relay_.SetDelay(1200);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // Each end has heard the other's start-up state.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(VehiclesAtBothEnds(*b_, kSecond, *a_, kFirst));
  ASSERT_NO_FATAL_FAILURE(OneAfterTheOther(3000));
}

// A vehicle let in at A is in the passage when both ends lose power. B is
// back first and a vehicle comes: held (A, not heard since B's start, may
// have one in the passage; B used to take A as free after 3 s). A is back
// with its vehicle still on its loops and tells "occupied"; once that
// vehicle has left, B lets its own in.
TEST_F(PassageRelay, AfterAPowerCutAtBothEndsTheFirstBackHoldsItsVehicle) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  rig::LaneStation &a = *a_;
  rig::LaneStation &b = *b_;
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 1; }, 10000)) << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, true));
  ASSERT_GE(a.program()->Stop(SIGKILL, 5000), 0);
  ASSERT_GE(b.program()->Stop(SIGKILL, 5000), 0);

  ASSERT_NO_FATAL_FAILURE(Start(b, 2));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  EXPECT_TRUE(Shows(b, kWait)) << b.BoardTexts() << b.Log();
  // Longer than the old wait for a far end not heard since the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(Openings(b), 0u) << "let in head-on\n" << b.Log();

  ASSERT_NO_FATAL_FAILURE(Start(a, 2));
  EXPECT_TRUE(Logged(a, "  MeetVehicle_InitializeParameter: Peer told ucState=0\n")) << a.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Openings(b), 0u) << "let in while A's vehicle is in the passage\n" << a.Log() << b.Log();
  EXPECT_EQ(Openings(a), 1u) << "A opened after its restart";

  ASSERT_NO_FATAL_FAILURE(Loops(a, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, false));
  EXPECT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << "still held\n" << a.Log() << b.Log();
}

// On a clean link a vehicle at each end in turn is let in within a few
// seconds of its plate (the far end's answer comes within a round trip);
// then B is gone for good and A's next vehicle is held with the prompt.
TEST_F(PassageRelay, OnACleanLinkVehiclesAtEachEndInTurnCrossAndAGoneFarEndHoldsTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  rig::LaneStation &a = *a_;
  rig::LaneStation &b = *b_;
  const struct {
    rig::LaneStation *lane;
    const std::string *plate;
  } turns[] = {{&a, &kFirst}, {&b, &kSecond}, {&a, &kThird}};
  for (const auto &t : turns) {
    rig::LaneStation &lane = *t.lane;
    const size_t before = Openings(lane);
    ASSERT_NO_FATAL_FAILURE(Loops(lane, false, true));
    ASSERT_TRUE(lane.PushPlate(*t.plate, kBlue));
    ASSERT_TRUE(Eventually([&] { return Openings(lane) == before + 1; }, 5000)) << a.Log() << b.Log();
    ASSERT_NO_FATAL_FAILURE(DrivesThrough(lane));
  }
  EXPECT_EQ(CountOf(a.BoardTexts(), kWait) + CountOf(b.BoardTexts(), kWait), 0u) << "nobody held";

  ASSERT_GE(b.program()->Stop(SIGKILL, 5000), 0);
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kSecond, kBlue));
  EXPECT_TRUE(Shows(a, kWait)) << a.BoardTexts();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Openings(a), 2u) << "let in without an answer\n" << a.Log();
}

// B's datagrams never reach A, for longer than the bound before the
// vehicles come; B hears A. B's vehicle is let in on A's "free"s; A's
// vehicle, coming while B's is in the passage, is held with the prompt (A
// had not heard B for longer than the bound and let it in at once,
// head-on). B hears A's claim and holds its next vehicle while it stands.
TEST_F(PassageRelay, WithOneDirectionLostLongerThanTheBoundNoTwoVehiclesMeet) {
  relay_.LoseAll(Relay::kFromB);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  rig::LaneStation &a = *a_;
  rig::LaneStation &b = *b_;
  // A has heard nothing from B for longer than the bound (a minute).
  std::this_thread::sleep_for(std::chrono::milliseconds(62000));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << b.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, true));  // B's vehicle in the passage

  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  EXPECT_TRUE(Shows(a, kWait)) << a.BoardTexts() << a.Log();
  EXPECT_EQ(Openings(a), 0u) << "let in head-on\n" << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, false));

  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kFourth, kBlue));
  EXPECT_TRUE(Shows(b, kWait)) << b.BoardTexts() << b.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Openings(b), 1u) << "let in while A's claim stands\n" << b.Log();
  EXPECT_EQ(Openings(a), 0u) << "A's claim went before the bound\n" << a.Log();
}

// B's datagrams never reach A from the start; B hears A. B's vehicle is let
// in on A's "free"s; A's vehicle, coming while B's is in the passage, goes
// once its claim has waited the bound; B's next vehicle, held from when B
// heard A's claim, goes once A's vehicle has been through. Each vehicle is
// through within the bound and a crossing.
TEST_F(PassageRelay, WithOneDirectionLostEveryVehicleGoesWithinTheBoundAndACrossing) {
  relay_.LoseAll(Relay::kFromB);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  rig::LaneStation &a = *a_;
  rig::LaneStation &b = *b_;
  // B has heard A's start-up state and a repeat.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << b.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, true));

  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_NO_FATAL_FAILURE(Loops(b, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, false));
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kFourth, kBlue));
  EXPECT_TRUE(Shows(b, kWait)) << b.BoardTexts() << b.Log();

  // A's vehicle goes once its claim has waited the bound (a minute).
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 1; }, 75000)) << a.Log();
  EXPECT_TRUE(Logged(a, "  MeetVehicle_Claim: the far end not heard since the start, taken as free, goes after"))
      << a.Log();
  EXPECT_EQ(Openings(b), 1u) << "both in\n" << a.Log() << b.Log();
  ASSERT_NO_FATAL_FAILURE(DrivesThrough(a));
  // Then B's held vehicle goes on A's "free"s.
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 2; }, 15000)) << b.Log();
  EXPECT_EQ(Openings(a), 1u);
  ASSERT_NO_FATAL_FAILURE(DrivesThrough(b));
  EXPECT_TRUE(Eventually([&] { return a.Passes().size() == 1 && b.Passes().size() == 2; }, 10000))
      << "every vehicle through";
}

// A's vehicle is in the passage; B's vehicle, held with the prompt, backs
// out before A's has left. B opens for nobody (it used to, and then kept
// telling "occupied", so that A's next vehicle waited), stores no pass, and
// A's next vehicle goes as on a free passage (no prompt). B's next vehicle
// is let in, and its pass is the only one B stores.
TEST_F(PassageRelay, AHeldVehicleThatBacksOutGetsNoOpeningAndHoldsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  rig::LaneStation &a = *a_;
  rig::LaneStation &b = *b_;
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kFirst, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 1; }, 10000)) << a.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(a, true, true));

  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Shows(b, kWait)) << b.BoardTexts() << b.Log();
  ASSERT_NO_FATAL_FAILURE(Loops(b, false, false));  // it backs out

  ASSERT_NO_FATAL_FAILURE(Loops(a, true, false));
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, false));
  // Longer than A's "free" takes to reach B.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Openings(b), 0u) << "opened for nobody\n" << b.Log();
  EXPECT_TRUE(b.Passes().empty()) << "a pass stored for the vehicle that left";

  const size_t aPrompts = CountOf(a.BoardTexts(), kWait);
  ASSERT_NO_FATAL_FAILURE(Loops(a, false, true));
  ASSERT_TRUE(a.PushPlate(kThird, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(a) == 2; }, 5000)) << a.Log() << b.Log();
  EXPECT_EQ(CountOf(a.BoardTexts(), kWait), aPrompts) << "held as if the passage were taken";
  ASSERT_NO_FATAL_FAILURE(DrivesThrough(a));

  ASSERT_NO_FATAL_FAILURE(Loops(b, false, true));
  ASSERT_TRUE(b.PushPlate(kFourth, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings(b) == 1; }, 10000)) << b.Log();
  ASSERT_NO_FATAL_FAILURE(DrivesThrough(b));
  ASSERT_TRUE(Eventually([&] { return !b.Passes().empty(); }, 10000));
  const std::vector<rig::PassRow> passes = b.Passes();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].plate, kFourth);
}

}  // namespace
}  // namespace lane_PassageRelayProgram_test
