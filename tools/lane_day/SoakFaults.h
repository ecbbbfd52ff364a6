// Device faults of the soak run. Every `every` vehicles one device goes
// wrong, in turn, for `lasting` vehicles, and then comes back:
//   - the ETC road-side unit goes silent: it keeps the link and takes every
//     frame but answers nothing, heartbeats included;
//   - the ETC HTTP unit takes every request and never answers;
//   - the transport-card reader stops answering;
//   - the peer lane disappears (the caller's hook ends it, and brings it
//     back when the fault ends);
//   - the card reader loses its write replies: the write takes effect (the
//     card is charged) and its reply never comes;
//   - the road-side unit repeats itself: each deduction answer (0xB5) goes
//     out again, and every read answer is followed by a 0xB5 nobody asked
//     for;
//   - a second payment notice, for another plate and fee, comes while a
//     deduction is in flight: the devices take their time over a deduction
//     (the card is charged at once, its reply comes later; the road-side
//     unit's answer comes later) and the caller sends the notice meanwhile;
//   - the lane controller is killed (kill -9) at a step of a deduction:
//     before its request (the lane had asked the server, no notice yet),
//     after it (the device has the request and holds its answer), right
//     after the answer (it reached the lane, which never read it), after
//     the store (the server has the deduction's upload); it is started
//     again and the vehicle, still at the barrier, is read again. These
//     faults are the payments' own (SoakPayments), the stand-ins unchanged.
// A device the run does not have (null, or no peer hook) is left out of
// the turn. The hooks work on the stand-ins alone, so they are usable (and
// tested) without the day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cardsim {
class CardReaderSim;
}
namespace rsusim {
class RsuSim;
}
namespace etcsim {
class EtcHttpSim;
}

namespace day {

enum class DeviceFault {
  kNone,
  kRsuSilent,
  kHttpUnitSilent,
  kReaderSilent,
  kPeerGone,
  kReaderReplyLost,
  kRsuRepeats,
  kNoticeDuringDeduction,
  kKillBeforeRequest,
  kKillAfterRequest,
  kKillAfterAnswer,
  kKillAfterStore,
};
// Whether the fault kills the lane at a deduction step.
bool IsLaneKill(DeviceFault fault);
const char *FaultName(DeviceFault fault);

// How long a device takes over a deduction while a second notice is due
// (well inside the drivers' limits: 15 s for a card write, 5 s for a unit).
inline constexpr int kSlowDeductionMs = 1500;

// The hooks. A silent reader drops every answer it had queued; when it
// answers again it answers every command with success. A silent HTTP unit
// holds each request far past the driver's time-out; when it answers again
// its default answer is the stand-in's first one (a refusal) and scripted
// answers go first as before.
void SetReaderSilent(cardsim::CardReaderSim &reader, bool silent);
void SetRsuSilent(rsusim::RsuSim &unit, bool silent);
void SetHttpUnitSilent(etcsim::EtcHttpSim &unit, bool silent);
// Every write takes effect and its reply is lost; off: the reader answers
// every command with success again.
void SetReaderReplyLost(cardsim::CardReaderSim &reader, bool lost);
// Each 0xB5 goes out twice more, and each read answer is followed by a
// 0xB5 nobody asked for; off: once, and none.
void SetRsuRepeats(rsusim::RsuSim &unit, bool repeats);
// The card reader's write replies and the road-side unit's deduction
// answers come kSlowDeductionMs late (either may be null; the HTTP unit's
// answers are the caller's: etcsim::Late).
void SetDeductionsSlow(cardsim::CardReaderSim *reader, rsusim::RsuSim *unit, bool slow);

struct FaultTargets {
  cardsim::CardReaderSim *reader = nullptr;
  rsusim::RsuSim *rsu = nullptr;
  etcsim::EtcHttpSim *httpUnit = nullptr;
  // Takes the peer lane away (true) or brings it back (false); false when
  // that did not work.
  std::function<bool(bool gone)> peer;
  // The caller kills the lane at deduction steps (SoakPayments).
  bool laneKills = false;
};

class DeviceFaults {
 public:
  // every <= 0: no faults. lasting is at least 1 and less than every. The
  // faults take turns in the order of `turn` (empty: the road-side unit,
  // the HTTP unit and the card reader going silent, the peer going away).
  DeviceFaults(FaultTargets targets, int every, int lasting, std::vector<DeviceFault> turn = {});

  // After vehicle `vehicle` (0-based) has passed: ends the running fault
  // when its vehicles are through, starts the next one when due. Returns a
  // line for the timeline ("" when nothing changed).
  std::string AfterVehicle(int vehicle);
  // Ends the running fault (the end of the run); a line as above.
  std::string EndAll();

  DeviceFault current() const { return current_; }
  int injected() const { return injected_; }
  // How often each fault was injected.
  const std::map<DeviceFault, int> &injectedByKind() const { return byKind_; }

 private:
  bool Has(DeviceFault fault) const;
  bool Apply(DeviceFault fault, bool on);

  FaultTargets targets_;
  int every_;
  int lasting_;
  std::vector<DeviceFault> turnOrder_;
  std::map<DeviceFault, int> byKind_;
  DeviceFault current_ = DeviceFault::kNone;
  int endsAfter_ = -1;  // the vehicle after which the running fault ends
  int turn_ = 0;        // the next fault in the turn
  int injected_ = 0;
};

}  // namespace day

// ---- the exit's payments in the soak run (needs the day) -----------------------

namespace day {

class Day;
enum class Payment { kCard, kRsu, kHttpUnit };

// Vehicles paying at the exit through its devices. The devices take turns
// in phases of `phase` paying vehicles (transport card, road-side unit,
// HTTP unit, again), each switched on by the server's parameter command as
// its phase begins. With faults, each phase after the first begins with a
// fault of its device for `lasting` vehicles (DeviceFaults with every =
// phase and a turn that follows the phases: the new kinds first, then the
// silent devices), so every fault meets vehicles its device is asked to
// serve. The day's sites have no peer lane: the peer's fault is left out
// of the soak. Each vehicle's card and on-board unit are its own (the
// reader's card and the units' on-board unit are named by its plate), so
// the money tally knows whom each charge took money from.
class SoakPayments {
 public:
  // phase <= 0: 10 vehicles a phase, no faults.
  SoakPayments(Day &day, int phase, bool faults, int lasting = 2);
  // Makes the stand-ins and switches the first device on; false (and why)
  // when a stand-in could not listen or the lane took no parameters.
  bool Start(std::string *why);
  // One paying vehicle at the exit: it arrives, the lane asks the server,
  // the server's payment notice, the device pays and the barrier opens. A
  // device that has not paid within a few seconds (a fault) leaves the car
  // to the server's release order; a lane that asks nothing (servers away)
  // leaves it to drive through. The record (and the deduction of a paid
  // car) is expected for the closing checks. Returns a line for the
  // timeline when a fault began or ended.
  std::string Vehicle(const std::string &plateUtf8);

  int paid() const { return paid_; }
  int released() const { return released_; }
  int forced() const { return forced_; }
  // Lane kills made (each through Day::KillLane), and paid cars that
  // left through the barrier opened just before their lane was killed (the
  // lane stores a pass when the car has passed: theirs has none).
  int kills() const { return kills_; }
  int leftWhileDown() const { return leftWhileDown_; }
  int faults() const { return faults_ ? faults_->injected() : 0; }
  // Fault name -> times injected and vehicles that came while it lasted.
  std::map<std::string, std::pair<int, int>> faultsByKind() const;
  // Second payment notices sent while a deduction was in flight.
  int secondNotices() const { return secondNotices_; }
  std::string EndFaults() { return faults_ ? faults_->EndAll() : ""; }

 private:
  bool Switch(Payment payment);
  // Kills the exit's lane (kill -9, Day::KillLane) and starts it again,
  // waiting until a server link and the active device are back.
  void KillAndRestart(const std::string &why);
  // Sends the second notice once the active device has the deduction
  // request (false when none came).
  bool SecondNotice(size_t requestsBefore, uint8_t methods);
  // Deduction requests the active device has received so far.
  size_t DeductionRequests();

  Day &day_;
  int phase_;
  bool withFaults_;
  int lasting_;
  std::optional<DeviceFaults> faults_;
  Payment active_ = Payment::kCard;  // the device the lane last took
  int vehicles_ = 0;
  int paid_ = 0, released_ = 0, forced_ = 0;
  int secondNotices_ = 0;
  int kills_ = 0, leftWhileDown_ = 0;
  std::map<DeviceFault, int> faultedVehicles_;
};

}  // namespace day
