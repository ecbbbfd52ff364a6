#include "SoakFaults.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "CardReaderSim.h"
#include "DayStepSupport.h"
#include "EtcHttpSim.h"
#include "LaneDay.h"
#include "RsuSim.h"

namespace day {

namespace {

// Far past the driver's limits (3 s to read, 5 s to deduct): the answer
// never counts.
constexpr int kUnitSilenceMs = 120000;
// Commands a silent reader leaves unanswered before it would answer again
// on its own: the lane asks again every 15 s, so this outlasts any fault.
constexpr size_t kReaderSilentAnswers = 2000;

constexpr std::array<DeviceFault, 4> kTurn = {DeviceFault::kRsuSilent, DeviceFault::kHttpUnitSilent,
                                              DeviceFault::kReaderSilent, DeviceFault::kPeerGone};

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
    case DeviceFault::kNone:
      break;
  }
  return "no fault";
}

void SetReaderSilent(cardsim::CardReaderSim &reader, bool silent) {
  reader.script([silent](cardsim::Script &s) {
    for (auto *queue : {&s.initialize, &s.read, &s.write}) {
      queue->clear();
      if (silent) queue->assign(kReaderSilentAnswers, cardsim::Silent());
    }
  });
}

void SetRsuSilent(rsusim::RsuSim &unit, bool silent) {
  unit.script([silent](rsusim::Script &s) { s.silent = silent; });
}

void SetHttpUnitSilent(etcsim::EtcHttpSim &unit, bool silent) {
  unit.SetDefault(silent ? etcsim::Late(etcsim::Refused(), kUnitSilenceMs) : etcsim::Refused());
}

DeviceFaults::DeviceFaults(FaultTargets targets, int every, int lasting)
    : targets_(std::move(targets)), every_(every), lasting_(std::clamp(lasting, 1, std::max(1, every - 1))) {}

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
  for (size_t tries = 0; tries < kTurn.size(); ++tries) {
    const DeviceFault next = kTurn[static_cast<size_t>(turn_) % kTurn.size()];
    turn_ = (turn_ + 1) % static_cast<int>(kTurn.size());
    if (!Has(next)) continue;
    if (!line.empty()) line += "; ";
    if (!Apply(next, true)) return line + "fault not injected: " + FaultName(next);
    current_ = next;
    endsAfter_ = vehicle + lasting_;
    ++injected_;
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
constexpr Payment kPhases[] = {Payment::kCard, Payment::kRsu, Payment::kHttpUnit};

// Whether the barrier opened since `before` openings were counted. The
// soak lets the camera stand-in forget reported commands now and then, so
// a count below `before` means a fresh list: any opening in it counts.
bool Opened(Day &day, Site &site, size_t before) {
  const size_t now = day.Opens(site);
  return now > before || (now < before && now > 0);
}

// Deduction requests the exit's device stand-ins received: card writes,
// road-side unit deductions, HTTP unit deductions.
int DeductionRequests(Day &day, Site &exit) {
  return static_cast<int>(day.CardReader(exit).received(0x88).size() + day.Rsu(exit)->count(0xC6) +
                          day.EtcHttp(exit)->Count("9001"));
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
  });
  faults_.emplace(t, withFaults_ ? phase_ : 0, lasting_);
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
  const bool faulted = faults_->current() != DeviceFault::kNone;
  // The device's answers for this car. The HTTP unit answers from its
  // default, not a queue, so an answer the lane did not ask for (a read
  // with the servers away, a deduction the lane did not arm) cannot go to
  // the next car.
  etcsim::EtcHttpSim &httpUnit = *day_.EtcHttp(exit);
  if (active_ == Payment::kRsu) {
    day_.Rsu(exit)->script([&](rsusim::Script &s) { s.read.plate = rig::Gbk(plateUtf8); });
  } else if (active_ == Payment::kHttpUnit && !faulted) {
    httpUnit.SetDefault(etcsim::ReadOk(plateUtf8, "1", "1", "100000"));
  }
  const int requestsBefore = DeductionRequests(day_, exit);
  support::Answers(exit, {{1, 0}});  // the server holds its decision: the car owes its fee
  const size_t asked = Asked(exit), opens = day_.Opens(exit);
  support::Arrive(day_, exit, plateUtf8);
  // A silent HTTP unit holds the lane for its read (3 s) before it asks.
  if (!rig::Eventually([&] { return Asked(exit) > asked; }, 10000)) {
    // The servers are away: the car drives through (a forced passage).
    support::Leave(day_, exit);
    day_.ExpectRecord(exit, plateUtf8, 2, 3);
    ++forced_;
  } else {
    if (active_ == Payment::kHttpUnit && !faulted) {
      etcsim::Deduction d;
      d.paySerialNo = "SOAK-" + std::to_string(vehicles_);
      d.transAmount = kFee * 10;
      httpUnit.SetDefault(etcsim::DeductOk(d));
    }
    support::Notice(exit, plateUtf8, kFee, 95, active_ == Payment::kCard ? 0x01 : 0x20);
    const bool opened = rig::Eventually([&] { return Opened(day_, exit, opens); }, faulted ? 6000 : 15000);
    if (opened) {
      day_.ExpectDeduction(exit, plateUtf8, kFee, active_ == Payment::kCard ? 1 : active_ == Payment::kRsu ? 2 : 3);
      ++paid_;
    } else {
      day_.Note(exit.name, std::string("soak: not paid through the ") +
                               (active_ == Payment::kCard ? "card reader" : "ETC unit") + ", the server releases the car");
      support::Release(exit, plateUtf8, kFee);
      if (!rig::Eventually([&] { return Opened(day_, exit, opens); }, 10000))
        day_.Note(exit.name, "soak: the release order opened nothing either");
      ++released_;
    }
    support::Leave(day_, exit);
    day_.ExpectRecord(exit, plateUtf8, 2, 0);
  }
  if (active_ == Payment::kHttpUnit && !faulted) httpUnit.SetDefault(etcsim::Refused());
  // A silent device took these deduction requests and carried none out.
  if (faulted) exit.deductionsUnanswered += DeductionRequests(day_, exit) - requestsBefore;
  const std::string line = faults_->AfterVehicle(vehicles_);
  ++vehicles_;
  if (!line.empty()) day_.Note(exit.name, line);
  return line;
}

}  // namespace day
