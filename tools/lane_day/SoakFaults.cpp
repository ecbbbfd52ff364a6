#include "SoakFaults.h"

#include <algorithm>
#include <array>
#include <utility>

#include "CardReaderSim.h"
#include "EtcHttpSim.h"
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
