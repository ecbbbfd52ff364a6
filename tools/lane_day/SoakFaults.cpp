#include "SoakFaults.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "CardReaderSim.h"
#include "DayNames.h"
#include "DayStepSupport.h"
#include "EtcHttpSim.h"
#include "LaneDay.h"
#include "RsuSim.h"

namespace day {

namespace {

// Far past the driver's limits (3 s to read, 5 s to deduct): the answer
// never counts.
constexpr int kUnitSilenceMs = 120000;
// Commands a reader gone wrong answers so before it would answer as usual
// again on its own: the lane asks again every 15 s, so this outlasts any
// fault.
constexpr size_t kReaderFaultAnswers = 2000;
constexpr int kRsuRepeatsMore = 2;

const std::vector<DeviceFault> kDefaultTurn = {DeviceFault::kRsuSilent, DeviceFault::kHttpUnitSilent,
                                               DeviceFault::kReaderSilent, DeviceFault::kPeerGone};

// Every queue of the reader emptied; with an answer, each write (or, with
// everyCommand, each command) answered so while the fault lasts.
void ScriptReader(cardsim::CardReaderSim &reader, const std::optional<cardsim::Answer> &answer, bool everyCommand) {
  reader.script([&](cardsim::Script &s) {
    for (auto *queue : {&s.initialize, &s.read, &s.write}) {
      queue->clear();
      if (answer && (everyCommand || queue == &s.write)) queue->assign(kReaderFaultAnswers, *answer);
    }
  });
}

}  // namespace

const char *FaultName(DeviceFault fault) {
  switch (fault) {
    case DeviceFault::kRsuSilent:
      return "the ETC road-side unit goes silent";
    case DeviceFault::kHttpUnitSilent:
      return "the ETC HTTP unit stops answering";
    case DeviceFault::kReaderSilent:
      return "the transport-card reader stops answering";
    case DeviceFault::kPeerGone:
      return "the peer lane disappears";
    case DeviceFault::kReaderReplyLost:
      return "the transport-card reader charges the card and its write reply is lost";
    case DeviceFault::kRsuRepeats:
      return "the ETC road-side unit repeats its deduction answer and sends one nobody asked for";
    case DeviceFault::kNoticeDuringDeduction:
      return "a second payment notice comes while a deduction is in flight";
    case DeviceFault::kKillBeforeRequest:
      return "the exit's lane controller is killed before the deduction request";
    case DeviceFault::kKillAfterRequest:
      return "the exit's lane controller is killed after the deduction request";
    case DeviceFault::kKillAfterAnswer:
      return "the exit's lane controller is killed right after the device's answer";
    case DeviceFault::kKillAfterStore:
      return "the exit's lane controller is killed after the deduction is stored";
    case DeviceFault::kNone:
      break;
  }
  return "no fault";
}

bool IsLaneKill(DeviceFault fault) {
  return fault == DeviceFault::kKillBeforeRequest || fault == DeviceFault::kKillAfterRequest ||
         fault == DeviceFault::kKillAfterAnswer || fault == DeviceFault::kKillAfterStore;
}

void SetReaderSilent(cardsim::CardReaderSim &reader, bool silent) {
  ScriptReader(reader, silent ? std::optional(cardsim::Silent()) : std::nullopt, true);
}

void SetRsuSilent(rsusim::RsuSim &unit, bool silent) {
  unit.script([silent](rsusim::Script &s) { s.silent = silent; });
}

void SetHttpUnitSilent(etcsim::EtcHttpSim &unit, bool silent) {
  unit.SetDefault(silent ? etcsim::Late(etcsim::Refused(), kUnitSilenceMs) : etcsim::Refused());
}

void SetReaderReplyLost(cardsim::CardReaderSim &reader, bool lost) {
  ScriptReader(reader, lost ? std::optional(cardsim::Lost()) : std::nullopt, false);
}

void SetRsuRepeats(rsusim::RsuSim &unit, bool repeats) {
  unit.script([repeats](rsusim::Script &s) {
    s.deductRepeats = repeats ? kRsuRepeatsMore : 0;
    s.unaskedAfterRead = repeats;
  });
}

void SetDeductionsSlow(cardsim::CardReaderSim *reader, rsusim::RsuSim *unit, bool slow) {
  if (reader != nullptr)
    ScriptReader(*reader, slow ? std::optional(cardsim::Late(kSlowDeductionMs)) : std::nullopt, false);
  if (unit != nullptr) unit->script([slow](rsusim::Script &s) { s.deductDelayMs = slow ? kSlowDeductionMs : 0; });
}

DeviceFaults::DeviceFaults(FaultTargets targets, int every, int lasting, std::vector<DeviceFault> turn)
    : targets_(std::move(targets)),
      every_(every),
      lasting_(std::clamp(lasting, 1, std::max(1, every - 1))),
      turnOrder_(turn.empty() ? kDefaultTurn : std::move(turn)) {}

bool DeviceFaults::Has(DeviceFault fault) const {
  switch (fault) {
    case DeviceFault::kRsuSilent:
      return targets_.rsu != nullptr;
    case DeviceFault::kHttpUnitSilent:
      return targets_.httpUnit != nullptr;
    case DeviceFault::kReaderSilent:
      return targets_.reader != nullptr;
    case DeviceFault::kPeerGone:
      return static_cast<bool>(targets_.peer);
    case DeviceFault::kReaderReplyLost:
      return targets_.reader != nullptr;
    case DeviceFault::kRsuRepeats:
      return targets_.rsu != nullptr;
    case DeviceFault::kNoticeDuringDeduction:
      return targets_.reader != nullptr || targets_.rsu != nullptr || targets_.httpUnit != nullptr;
    case DeviceFault::kKillBeforeRequest:
    case DeviceFault::kKillAfterRequest:
    case DeviceFault::kKillAfterAnswer:
    case DeviceFault::kKillAfterStore:
      return targets_.laneKills;
    case DeviceFault::kNone:
      break;
  }
  return false;
}

bool DeviceFaults::Apply(DeviceFault fault, bool on) {
  switch (fault) {
    case DeviceFault::kRsuSilent:
      SetRsuSilent(*targets_.rsu, on);
      return true;
    case DeviceFault::kHttpUnitSilent:
      SetHttpUnitSilent(*targets_.httpUnit, on);
      return true;
    case DeviceFault::kReaderSilent:
      SetReaderSilent(*targets_.reader, on);
      return true;
    case DeviceFault::kPeerGone:
      return targets_.peer(on);
    case DeviceFault::kReaderReplyLost:
      SetReaderReplyLost(*targets_.reader, on);
      return true;
    case DeviceFault::kRsuRepeats:
      SetRsuRepeats(*targets_.rsu, on);
      return true;
    case DeviceFault::kNoticeDuringDeduction:
      SetDeductionsSlow(targets_.reader, targets_.rsu, on);
      return true;
    case DeviceFault::kKillBeforeRequest:
    case DeviceFault::kKillAfterRequest:
    case DeviceFault::kKillAfterAnswer:
    case DeviceFault::kKillAfterStore:
      return true;  // the payments kill the lane vehicle by vehicle
    case DeviceFault::kNone:
      break;
  }
  return false;
}

std::string DeviceFaults::AfterVehicle(int vehicle) {
  std::string line;
  if (current_ != DeviceFault::kNone && vehicle >= endsAfter_) line = EndAll();
  if (every_ <= 0 || (vehicle + 1) % every_ != 0 || current_ != DeviceFault::kNone) return line;
  // The next device the run has, in turn.
  for (size_t tries = 0; tries < turnOrder_.size(); ++tries) {
    const DeviceFault next = turnOrder_[static_cast<size_t>(turn_) % turnOrder_.size()];
    turn_ = (turn_ + 1) % static_cast<int>(turnOrder_.size());
    if (!Has(next)) continue;
    if (!line.empty()) line += "; ";
    if (!Apply(next, true)) return line + "fault not injected: " + FaultName(next);
    current_ = next;
    endsAfter_ = vehicle + lasting_;
    ++injected_;
    ++byKind_[next];
    return line + "fault   " + FaultName(next) + " for " + std::to_string(lasting_) + " vehicle" +
           (lasting_ == 1 ? "" : "s");
  }
  return line;
}

std::string DeviceFaults::EndAll() {
  if (current_ == DeviceFault::kNone) return "";
  const DeviceFault ended = current_;
  current_ = DeviceFault::kNone;
  endsAfter_ = -1;
  const bool back = Apply(ended, false);
  return std::string(back ? "fault   over: " : "fault   not ended: ") + FaultName(ended);
}

}  // namespace day

// ---- the exit's payments in the soak run ----------------------------------------------

namespace day {

namespace {

using namespace std::chrono_literals;
// The devices' parameter items and codes, and the authorisation requests
// asked, as the day's device steps have them.
using support::Asked;
using support::Byte;
using support::kEtcIp;
using support::kEtcLaneId;
using support::kEtcMerchantId;
using support::kEtcParkId;
using support::kEtcPort;
using support::kEtcType;
using support::kSerialDevice;
using support::Text;
using support::U16;
constexpr uint16_t kFee = 10;  // 1 yuan
constexpr uint16_t kSecondFee = 20;  // the second notice's
constexpr Payment kPhases[] = {Payment::kCard, Payment::kRsu, Payment::kHttpUnit};
// The faults, phase by phase after the first (road-side unit, HTTP unit,
// card reader, again): each a fault of the phase's device, the newer kinds
// first so that short runs meet them: a kill at each step of a deduction,
// on every device, between the device faults.
constexpr DeviceFault kSoakTurn[] = {
    DeviceFault::kKillAfterRequest,      DeviceFault::kKillAfterRequest,      DeviceFault::kKillAfterRequest,
    DeviceFault::kRsuRepeats,            DeviceFault::kNoticeDuringDeduction, DeviceFault::kReaderReplyLost,
    DeviceFault::kKillAfterAnswer,       DeviceFault::kKillAfterAnswer,       DeviceFault::kKillAfterAnswer,
    DeviceFault::kNoticeDuringDeduction, DeviceFault::kHttpUnitSilent,        DeviceFault::kNoticeDuringDeduction,
    DeviceFault::kKillAfterStore,        DeviceFault::kKillAfterStore,        DeviceFault::kKillAfterStore,
    DeviceFault::kRsuSilent,             DeviceFault::kNoticeDuringDeduction, DeviceFault::kReaderSilent,
    DeviceFault::kKillBeforeRequest,     DeviceFault::kKillBeforeRequest,     DeviceFault::kKillBeforeRequest,
};

// Whether the barrier opened since `before` openings were counted. The
// soak lets the camera stand-in forget reported commands now and then, so
// a count below `before` means a fresh list: any opening in it counts.
bool Opened(Day &day, Site &site, size_t before) {
  const size_t now = day.Opens(site);
  return now > before || (now < before && now > 0);
}

}  // namespace

SoakPayments::SoakPayments(Day &day, int phase, bool faults, int lasting)
    : day_(day), phase_(phase > 0 ? phase : 10), withFaults_(faults && phase > 0), lasting_(lasting) {}

bool SoakPayments::Start(std::string *why) {
  Site &exit = day_.exit();
  FaultTargets t;
  t.reader = &day_.CardReader(exit);
  t.reader->script([](cardsim::Script &s) { s.balance = 4000000000u; });
  t.rsu = day_.Rsu(exit);
  t.httpUnit = day_.EtcHttp(exit);
  if (t.rsu == nullptr || t.httpUnit == nullptr) {
    *why = "an ETC unit stand-in could not listen";
    return false;
  }
  t.rsu->script([](rsusim::Script &s) {
    s.read.balance = 100000000;
    s.ackRecordResult = 0;  // the unit takes each record with its acknowledgement
    // A unit that keeps its results until the lane has them, and answers
    // what it was given while silent once it talks again.
    s.resendUnacknowledged = true;
    s.answerAfterSilence = true;
  });
  t.laneKills = withFaults_;
  faults_.emplace(t, withFaults_ ? phase_ : 0, lasting_,
                  std::vector<DeviceFault>(std::begin(kSoakTurn), std::end(kSoakTurn)));
  active_ = Payment::kCard;
  if (!Switch(Payment::kCard)) {
    *why = "the exit took no device parameters";
    return false;
  }
  return true;
}

bool SoakPayments::Switch(Payment payment) {
  Site &exit = day_.exit();
  switch (payment) {
    case Payment::kCard: {
      const size_t inits = day_.CardReader(exit).received(0x86).size();
      return day_.SetParameters(exit, {Byte(kEtcType, 0), Byte(kSerialDevice, '2')},
                                "soak: the transport-card reader pays") &&
             day_.CardReader(exit).wait_commands(0x86, inits + 1, 20000);
    }
    case Payment::kRsu: {
      rsusim::RsuSim *unit = day_.Rsu(exit);
      const size_t setups = unit->count(0xC3);
      return day_.SetParameters(exit,
                                {Byte(kSerialDevice, 0), Byte(kEtcType, 2), Text(kEtcIp, Day::kRsuAddress),
                                 U16(kEtcPort, Day::kRsuPort), Text(kEtcParkId, "4401000001"), Text(kEtcLaneId, "07"),
                                 Text(kEtcMerchantId, "123456789")},
                                "soak: the ETC road-side unit pays") &&
             unit->waitFor(0xC3, setups + 1, 30000);
    }
    case Payment::kHttpUnit:
      return day_.SetParameters(exit,
                                {Byte(kSerialDevice, 0), Byte(kEtcType, 3), Text(kEtcIp, "127.0.0.1"),
                                 U16(kEtcPort, day_.EtcHttp(exit)->port()), Text(kEtcParkId, "P001"),
                                 Text(kEtcLaneId, "01")},
                                "soak: the ETC HTTP unit pays");
  }
  return false;
}

std::string SoakPayments::Vehicle(const std::string &plateUtf8) {
  Site &exit = day_.exit();
  const Payment payment = kPhases[static_cast<size_t>(vehicles_ / phase_) % 3];
  // The phase's device; while the servers are away the lane keeps the one
  // it has.
  if (vehicles_ % phase_ == 0 && vehicles_ > 0 && payment != active_) {
    if (Switch(payment))
      active_ = payment;
    else
      day_.Note(exit.name, "soak: the phase's device was not switched on; the lane keeps the one it has");
  }
  const DeviceFault fault = faults_->current();
  if (fault != DeviceFault::kNone) ++faultedVehicles_[fault];
  // The driver's own card on the reader and on-board unit at the units:
  // whatever a device charges is charged to this car.
  const std::string plateGbk = rig::Gbk(plateUtf8);
  day_.CardReader(exit).script([&](cardsim::Script &s) { s.card = plateGbk; });
  day_.Rsu(exit)->script([&](rsusim::Script &s) { s.read.plate = plateGbk; });
  etcsim::EtcHttpSim &httpUnit = *day_.EtcHttp(exit);
  httpUnit.SetOnBoardUnit(plateUtf8);
  // The HTTP unit answers from its default, not a queue, so an answer the
  // lane did not ask for (a read with the servers away, a deduction the
  // lane did not arm) cannot go to the next car; a silent unit keeps the
  // default its fault gave it.
  const bool httpAnswers = active_ == Payment::kHttpUnit && fault != DeviceFault::kHttpUnitSilent;
  if (httpAnswers) httpUnit.SetDefault(etcsim::ReadOk(plateUtf8, "1", "1", "100000"));
  const size_t requestsBefore = DeductionRequests();
  support::Answers(exit, {{1, 0}});  // the server holds its decision: the car owes its fee
  size_t asked = Asked(exit);
  // Openings before this car's (after a kill: before its lane came back).
  size_t opens = day_.Opens(exit);
  support::Arrive(day_, exit, plateUtf8);
  // A silent HTTP unit holds the lane for its read (3 s) before it asks.
  if (!rig::Eventually([&] { return Asked(exit) > asked; }, 10000)) {
    // The servers are away: the car drives through (a forced passage).
    support::Leave(day_, exit);
    day_.ExpectRecord(exit, plateUtf8, 2, 3);
    ++forced_;
  } else {
    // The car, still at the barrier after a kill, is read again and the
    // lane asks the server again.
    auto readAgain = [&] {
      support::Answers(exit, {{1, 0}});
      asked = Asked(exit);
      support::Arrive(day_, exit, plateUtf8);
      if (!rig::Eventually([&] { return Asked(exit) > asked; }, 20000))
        day_.Note(exit.name, "soak: the restarted lane did not ask the server about the car read again");
    };
    if (fault == DeviceFault::kKillBeforeRequest) {
      KillAndRestart("the lane had asked the server; no payment notice yet");
      opens = day_.Opens(exit);
      readAgain();
    }
    // The device's answer held (after the request) or at once (right after
    // the answer); the lane stopped where it stands the moment the device
    // has the request, or the server the deduction's upload (after the
    // store), then killed.
    const bool killAtDevice = fault == DeviceFault::kKillAfterRequest || fault == DeviceFault::kKillAfterAnswer;
    const bool killAtStore = fault == DeviceFault::kKillAfterStore;
    auto frozen = std::make_shared<std::atomic<bool>>(false);
    auto freeze = [this, &exit, frozen] {
      if (!frozen->exchange(true)) day_.FreezeLane(exit);
    };
    if (killAtDevice) {
      day_.CardReader(exit).onWrite(freeze);
      day_.Rsu(exit)->onDeduct(freeze);
      httpUnit.OnDeductionRequest(freeze);
      if (fault == DeviceFault::kKillAfterRequest) {
        day_.CardReader(exit).script(
            [](cardsim::Script &s) { s.write.assign(1, cardsim::Late(kSlowDeductionMs)); });
        day_.Rsu(exit)->script([](rsusim::Script &s) { s.deductDelayMs = kSlowDeductionMs; });
      }
    } else if (killAtStore) {
      for (srvsim::ServerSim *sim : {&exit.lane->front(), &exit.lane->cloud()})
        sim->on_frame([freeze](uint8_t command) {
          if (command == 0x3D) freeze();
        });
    }
    if (httpAnswers) {
      etcsim::Deduction d;
      d.paySerialNo = "SOAK-" + std::to_string(vehicles_);
      d.transAmount = kFee * 10;
      const bool slow = fault == DeviceFault::kNoticeDuringDeduction || fault == DeviceFault::kKillAfterRequest;
      httpUnit.SetDefault(slow ? etcsim::Late(etcsim::DeductOk(d), kSlowDeductionMs) : etcsim::DeductOk(d));
    }
    const uint8_t methods = active_ == Payment::kCard ? 0x01 : 0x20;
    support::Notice(exit, plateUtf8, kFee, 95, methods);
    if (fault == DeviceFault::kNoticeDuringDeduction && !SecondNotice(requestsBefore, methods))
      day_.Note(exit.name, "soak: no deduction went out, no second notice sent");
    bool leftWhileDown = false;
    if (killAtDevice || killAtStore) {
      const bool stopped = rig::Eventually([&] { return frozen->load(); }, 15000);
      if (fault == DeviceFault::kKillAfterAnswer) std::this_thread::sleep_for(200ms);  // the answer reaches the lane
      day_.CardReader(exit).onWrite(nullptr);
      day_.Rsu(exit)->onDeduct(nullptr);
      httpUnit.OnDeductionRequest(nullptr);
      for (srvsim::ServerSim *sim : {&exit.lane->front(), &exit.lane->cloud()}) sim->on_frame(nullptr);
      if (fault == DeviceFault::kKillAfterRequest) {
        day_.CardReader(exit).script([](cardsim::Script &s) { s.write.clear(); });
        day_.Rsu(exit)->script([](rsusim::Script &s) { s.deductDelayMs = 0; });
      }
      if (stopped) {
        // Let out just before the kill: the car drives on through the open
        // barrier while its lane is down.
        leftWhileDown = Opened(day_, exit, opens);
        if (leftWhileDown) support::Leave(day_, exit);
        KillAndRestart(killAtStore ? "the deduction's upload reached the server"
                                   : fault == DeviceFault::kKillAfterRequest ? "the device has the deduction request"
                                                                            : "the device's answer reached the lane");
        if (!leftWhileDown) {
          opens = day_.Opens(exit);
          readAgain();
          support::Notice(exit, plateUtf8, kFee, 95, methods);
        }
      } else {
        day_.Note(exit.name, "soak: no deduction step reached, the lane was not killed");
      }
    }
    if (leftWhileDown) {
      day_.Note(exit.name, "driver", "left through the barrier opened just before the kill (no pass record)");
      day_.ExpectDeduction(exit, plateUtf8, kFee, active_ == Payment::kCard ? 1 : active_ == Payment::kRsu ? 2 : 3,
                           false);
      ++paid_;
      ++leftWhileDown_;
    } else {
      // A lost write reply is settled after the reader's 15 s wait by
      // reading the card again; a silent device pays nothing.
      const bool silent = fault == DeviceFault::kRsuSilent || fault == DeviceFault::kHttpUnitSilent ||
                          fault == DeviceFault::kReaderSilent;
      const int patienceMs = fault == DeviceFault::kReaderReplyLost ? 30000 : silent ? 6000 : 15000;
      const bool opened = rig::Eventually([&] { return Opened(day_, exit, opens); }, patienceMs);
      if (opened) {
        day_.ExpectDeduction(exit, plateUtf8, kFee, active_ == Payment::kCard ? 1 : active_ == Payment::kRsu ? 2 : 3);
        ++paid_;
      } else {
        day_.Note(exit.name, std::string("soak: not paid through the ") +
                                 (active_ == Payment::kCard ? "card reader" : "ETC unit") +
                                 ", the server releases the car");
        support::Release(exit, plateUtf8, kFee);
        if (!rig::Eventually([&] { return Opened(day_, exit, opens); }, 10000))
          day_.Note(exit.name, "soak: the release order opened nothing either");
        ++released_;
      }
      support::Leave(day_, exit);
      day_.ExpectRecord(exit, plateUtf8, 2, 0);
    }
  }
  if (httpAnswers) httpUnit.SetDefault(etcsim::Refused());
  const std::string line = faults_->AfterVehicle(vehicles_);
  ++vehicles_;
  if (!line.empty()) day_.Note(exit.name, line);
  return line;
}

void SoakPayments::KillAndRestart(const std::string &why) {
  Site &exit = day_.exit();
  const size_t inits = day_.CardReader(exit).received(0x86).size();
  const size_t settings = day_.Rsu(exit)->count(0xC3);
  if (!day_.KillLane(exit, why)) return;
  ++kills_;
  std::string error;
  if (!day_.RestartLane(exit, &error)) day_.Note(exit.name, "soak: " + error);
  // The active device back: the reader initialised, the unit's link up.
  if (active_ == Payment::kCard && !day_.CardReader(exit).wait_commands(0x86, inits + 1, 20000))
    day_.Note(exit.name, "soak: the card reader was not initialised again");
  if (active_ == Payment::kRsu && !day_.Rsu(exit)->waitFor(0xC3, settings + 1, 30000))
    day_.Note(exit.name, "soak: the road-side unit's link did not come back");
}

size_t SoakPayments::DeductionRequests() {
  Site &exit = day_.exit();
  switch (active_) {
    case Payment::kCard:
      return day_.CardReader(exit).received(0x88).size();
    case Payment::kRsu:
      return day_.Rsu(exit)->count(0xC6);
    case Payment::kHttpUnit:
      return day_.EtcHttp(exit)->Count("9001");
  }
  return 0;
}

bool SoakPayments::SecondNotice(size_t requestsBefore, uint8_t methods) {
  Site &exit = day_.exit();
  // The HTTP unit's exchange holds the lane's main loop: the notice is read
  // once the slow answer is in, while the lane has yet to take it.
  if (!rig::Eventually([&] { return DeductionRequests() > requestsBefore; }, 10000)) return false;
  char other[32];
  std::snprintf(other, sizeof other, "粤C%05d", vehicles_ % 100000);
  day_.Note(exit.name, "front", std::string("sends a second payment notice, for ") + other + " and " + Yuan(kSecondFee) +
                                    ", while the deduction for this car is in flight");
  support::Notice(exit, other, kSecondFee, 30, methods);
  ++secondNotices_;
  return true;
}

std::map<std::string, std::pair<int, int>> SoakPayments::faultsByKind() const {
  std::map<std::string, std::pair<int, int>> out;
  if (!faults_) return out;
  for (const auto &[fault, times] : faults_->injectedByKind()) {
    const auto vehicles = faultedVehicles_.find(fault);
    out[FaultName(fault)] = {times, vehicles == faultedVehicles_.end() ? 0 : vehicles->second};
  }
  return out;
}

}  // namespace day
