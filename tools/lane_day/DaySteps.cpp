#include "DaySteps.h"

#include "DayReport.h"
#include "DayStepSupport.h"
#include "SoakFaults.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

namespace day {

using namespace support;
using namespace std::chrono_literals;

// A vehicle the lane does not open for drives through anyway: the lane
// stores it as a forced passage.
void ForcedPassage(Day &day, std::vector<Check> &checks) {
  const std::string step = "a car drives through the entrance without waiting for the decision";
  day.Step(step);
  Site &site = day.entrance();
  const size_t before = RecordsIn(site);
  day.Plate(site, "粤B10001");
  std::this_thread::sleep_for(300ms);
  day.DriveThrough(site);
  day.ExpectRecord(site, "粤B10001", 2, 3);
  Expect(checks, step, "the pass is stored as a forced passage",
         rig::Eventually([&] { return RecordsIn(site) > before && site.lane->Log().find("保存冲卡记录") != std::string::npos; },
                         10000));
}

// The server links go away: a vehicle passing meanwhile is stored on the
// device and kept; the links come back.
void ServerAwayAndBack(Day &day, std::vector<Check> &checks) {
  const std::string step = "the servers go away and come back";
  day.Step(step);
  Site &site = day.exit();
  day.ServersAway();
  const size_t before = RecordsIn(site);
  day.Plate(site, "粤B10003");
  std::this_thread::sleep_for(300ms);
  day.DriveThrough(site);
  day.ExpectRecord(site, "粤B10003", 2, 3);
  Expect(checks, step, "the pass made while the servers were away is stored",
         rig::Eventually([&] { return RecordsIn(site) > before; }, 10000));
  std::vector<size_t> signIns;
  for (Site *s : day.sites()) {
    signIns.push_back(s->lane->cloud().frames(0x11).size());
    signIns.push_back(s->lane->front().frames(0x11).size());
  }
  day.ServersBack();
  day.Waiting("day", "both links of both lanes to sign in again (a lane reconnects on its own within seconds)");
  const bool back = rig::Eventually(
      [&] {
        size_t i = 0;
        for (Site *s : day.sites()) {
          if (s->lane->cloud().frames(0x11).size() <= signIns[i++]) return false;
          if (s->lane->front().frames(0x11).size() <= signIns[i++]) return false;
        }
        return true;
      },
      60000);
  Expect(checks, step, "both links of both lanes sign in again", back);
}

std::vector<Check> RunDay(Day &day) {
  std::vector<Check> checks;
  WhiteListedInAndOut(day, checks);
  TemporaryRefusedThenGranted(day, checks);
  NoPlateCar(day, checks);
  ReleaseOrder(day, checks);
  PaymentAtTheExit(day, checks);
  ForcedPassage(day, checks);
  ServerAwayAndBack(day, checks);
  WhiteListDownload(day, checks);
  CardPaysAtTheExit(day, checks);
  EtcUnitsPay(day, checks);
  ScannedPaymentCode(day, checks);
  CardNumberLetsIn(day, checks);
  GateBoardRemoteKey(day, checks);
  SingleLanePassage(day, checks);
  return checks;
}

namespace {

std::string DeductionKey(const std::string &site, const std::string &plateGbk, int fee, int type) {
  return site + " " + rig::Utf8(plateGbk) + " fee " + std::to_string(fee) + " type " + std::to_string(type);
}

// The money, once the programs ended: what the devices did, what the lanes
// stored and what the servers acknowledged agree, deduction by deduction.
void MoneyChecks(Day &day, const Totals &t, const std::string &step, std::vector<Check> &checks) {
  Expect(checks, step, "every charge a device made is stored on its lane", t.deductionsStored == t.deductionsCharged);
  Expect(checks, step, "no deduction lost (charged = uploaded + still on the device)",
         t.deductionsLost == 0 && t.deductionsCharged == t.deductionsUploaded + t.deductionsWaiting);
  // A resend whose earlier acknowledgement the lane could not read (a kill,
  // a connection's end) is the same record again, said apart.
  if (t.deductionsResent > 0)
    day.Note("day", "check",
             std::to_string(t.deductionsResent) +
                 " deduction records resent after a kill or an outage (their acknowledgement was never read)");
  Expect(checks, step, "no deduction uploaded twice", t.deductionsDuplicated == 0);
  Expect(checks, step, "no vehicle charged twice", t.deductionsChargedTwice == 0);
  Expect(checks, step, "no deduction recorded without a charge", t.deductionsWithoutCharge == 0);
  // Each expected deduction reached the servers with its fee and type, and
  // nothing else did.
  std::multiset<std::string> expected, received;
  for (const ExpectedDeduction &d : day.expectedDeductions())
    expected.insert(DeductionKey(d.site, d.plate, d.realFee, d.deductType));
  bool rowsAgree = true;
  for (Site *site : day.sites()) {
    std::vector<srvsim::UploadedDeduction> acknowledged;
    std::set<std::string> once;
    for (const srvsim::DeductionUpload &u : day.DeductionUploads(*site)) {
      if (!u.acknowledged || !u.record) continue;
      const srvsim::UploadedDeduction &r = *u.record;
      if (!once.insert(r.plate + "/" + std::to_string(r.time) + "/" + std::string(r.deductInfo.begin(), r.deductInfo.end()))
               .second)
        continue;
      acknowledged.push_back(r);
      received.insert(DeductionKey(site->name, r.plate, r.realFee, r.deductType));
    }
    // The lane's own rows: one marked uploaded is one the servers
    // acknowledged with the same plate, time, fee and type; one not marked
    // is one they did not.
    for (const rig::DeductionRow &row : rig::DeductionRecords(site->dir)) {
      bool found = false;
      for (const srvsim::UploadedDeduction &r : acknowledged)
        found = found || (r.plate == row.plate && static_cast<long long>(r.time) == row.time &&
                          r.realFee == row.realFee && r.deductType == row.deductType);
      if (found != row.uploaded) {
        rowsAgree = false;
        day.Note(site->name, "check", "deduction row of " + rig::Utf8(row.plate) + (row.uploaded ? " marked uploaded but not acknowledged" : " acknowledged but not marked uploaded"));
      }
    }
  }
  std::string missing, extra;
  for (const std::string &k : expected)
    if (received.count(k) < expected.count(k) && missing.find(k) == std::string::npos) missing += " [" + k + "]";
  for (const std::string &k : received)
    if (expected.count(k) < received.count(k) && extra.find(k) == std::string::npos) extra += " [" + k + "]";
  if (!missing.empty()) day.Note("day", "check", "deductions expected but not acknowledged:" + missing);
  if (!extra.empty()) day.Note("day", "check", "deductions acknowledged but not expected:" + extra);
  Expect(checks, step, "each deduction reaches the servers once with its fee and type", expected == received);
  Expect(checks, step, "the lanes' deduction records match what the servers acknowledged", rowsAgree);
  // A paid car left a pass record too, and the servers have it (but one
  // that left while its lane was down).
  bool passed = true;
  for (const ExpectedDeduction &d : day.expectedDeductions()) {
    if (!d.passRecord) continue;
    bool found = false;
    for (Site *site : day.sites())
      if (site->name == d.site)
        for (const UploadedRecord &r : day.UploadedRecords(*site)) found = found || r.plate == d.plate;
    passed = passed && found;
  }
  Expect(checks, step, "each paid car's pass record is uploaded", passed);
}

}  // namespace

std::vector<Check> CloseDay(Day &day, int limit_ms) {
  std::vector<Check> checks;
  const std::string step = "end of the day";
  day.Step(step);
  day.Waiting("day", "every picture and pass record still on the devices to be uploaded");
  // Every capture sent reaches the storage.
  const bool allUp = rig::Eventually(
      [&] {
        const Totals t = day.Count();
        return t.picturesUploaded >= static_cast<int>(day.captures().size());
      },
      limit_ms);
  Expect(checks, step, "every picture sent is uploaded", allUp);
  // Every pass record stored reaches a server (when the stand-ins take
  // uploads).
  if (Day::UploadsBuilt()) {
    Expect(checks, step, "every pass record stored is uploaded", rig::Eventually(
                                                                     [&] {
                                                                       const Totals t = day.Count();
                                                                       return t.recordsUploaded >= t.recordsStored;
                                                                     },
                                                                     limit_ms));
  }
  // Every charge a device made reaches a server.
  Expect(checks, step, "every charge a device made is uploaded", rig::Eventually(
                                                                       [&] {
                                                                         const Totals t = day.Count();
                                                                         return t.deductionsUploaded >= t.deductionsCharged;
                                                                       },
                                                                       limit_ms));
  day.StopPrograms();
  const Totals t = day.Count();
  Expect(checks, step, "no picture lost", t.picturesLost == 0);
  Expect(checks, step, "no picture uploaded twice", t.picturesDuplicated == 0);
  Expect(checks, step, "no pass record lost (stored = uploaded + still on the device)",
         t.recordsStored == t.recordsUploaded + t.recordsWaiting);
  // No record the lane settled reaches the servers again. A resend after
  // an outage (the acknowledgement lost with its connection) is said apart.
  if (t.recordsResent > 0)
    day.Note("day", "check",
             std::to_string(t.recordsResent) +
                 " pass records resent after an outage (their acknowledgement went down with the connection)");
  Expect(checks, step, "no pass record uploaded twice", t.recordsDuplicated == 0);
  // What each vehicle left on its lane is what the servers received: the
  // same plates, record types and remote flags, lane by lane.
  if (Day::UploadsBuilt()) {
    std::multiset<std::string> expected, received;
    auto key = [](const std::string &site, const UploadedRecord &r) {
      return site + " " + rig::Utf8(r.plate) + " type " + std::to_string(r.recordType) + " remote " +
             std::to_string(r.remote);
    };
    for (const auto &[site, r] : day.expectedRecords()) expected.insert(key(site, r));
    for (Site *site : day.sites())
      for (const UploadedRecord &r : day.CountRecordUploads(*site).distinct) received.insert(key(site->name, r));
    std::string missing, extra;
    for (const std::string &k : expected)
      if (received.count(k) < expected.count(k) && missing.find(k) == std::string::npos) missing += " [" + k + "]";
    for (const std::string &k : received)
      if (expected.count(k) < received.count(k) && extra.find(k) == std::string::npos) extra += " [" + k + "]";
    if (!missing.empty()) day.Note("day", "check", "records expected but not received:" + missing);
    if (!extra.empty()) day.Note("day", "check", "records received but not expected:" + extra);
    Expect(checks, step, "each vehicle's record on its lane is the one the servers received", expected == received);
  }
  MoneyChecks(day, t, step, checks);
  // What each lane took, in yuan.
  for (const LaneMoney &m : t.money) day.Note(m.site, "money", MoneyText(m));
  day.Note("day", "totals", "vehicles " + std::to_string(t.vehicles) + ", records stored " +
                      std::to_string(t.recordsStored) + " uploaded " + std::to_string(t.recordsUploaded) +
                      ", pictures stored " + std::to_string(t.picturesStored) + " uploaded " +
                      std::to_string(t.picturesUploaded) + " lost " + std::to_string(t.picturesLost) +
                      " duplicated " + std::to_string(t.picturesDuplicated) + ", deductions charged " +
                      std::to_string(t.deductionsCharged) + " stored " + std::to_string(t.deductionsStored) + " uploaded " +
                      std::to_string(t.deductionsUploaded) + " lost " + std::to_string(t.deductionsLost));
  return checks;
}

SoakReport Soak(Day &day, int vehicles, int serverDropEvery, int cameraDropEvery, int deviceFaultEvery) {
  SoakReport r;
  std::optional<SoakPayments> payments;
  if (deviceFaultEvery >= 0) {
    payments.emplace(day, deviceFaultEvery, deviceFaultEvery > 0);
    if (!payments->Start(&r.error)) return r;
  }
  const auto begin = std::chrono::steady_clock::now();
  auto sample = [&](long *rss, double *cpu) {
    int i = 0;
    for (Site *s : day.sites()) {
      for (rig::Process *p : {s->lane->program(), s->image->program()}) {
        rss[i] = p != nullptr ? p->RssKiB() : -1;
        if (cpu != nullptr) cpu[i] = p != nullptr ? p->CpuSeconds() : -1;
        ++i;
      }
    }
  };
  double cpuStart[4];
  sample(r.rssStartKiB, cpuStart);
  bool serversAway = false;
  for (int v = 0; v < vehicles; ++v) {
    Site &site = (v % 2 == 0) ? day.entrance() : day.exit();
    char plate[32];
    std::snprintf(plate, sizeof plate, "粤B%05d", v % 100000);
    if (payments && &site == &day.exit()) {
      payments->Vehicle(plate);
    } else {
      day.Plate(site, plate);
      std::this_thread::sleep_for(100ms);
      day.DriveThrough(site);
      // Unknown plates: the lane waits for the server, the vehicle drives
      // through, a forced passage.
      day.ExpectRecord(site, plate, 2, 3);
    }
    ++r.vehicles;
    if (serverDropEvery > 0 && (v + 1) % serverDropEvery == 0) {
      if (serversAway)
        day.ServersBack();
      else
        day.ServersAway();
      serversAway = !serversAway;
    }
    if (cameraDropEvery > 0 && (v + 1) % cameraDropEvery == 0) {
      for (Site *s : day.sites()) s->lane->camera().events().drop_client();
      day.Note("day", "camera", "event links of both lanes dropped");
    }
    if ((v + 1) % 100 == 0) std::fprintf(stderr, "soak: %d vehicles\n", v + 1);
  }
  if (serversAway) day.ServersBack();
  if (payments) {
    const std::string line = payments->EndFaults();
    if (!line.empty()) day.Note("exit", line);
    r.paid = payments->paid();
    r.released = payments->released();
    r.forced = payments->forced();
    r.deviceFaults = payments->faults();
    r.faultsByKind = payments->faultsByKind();
    r.secondNotices = payments->secondNotices();
    r.laneKills = payments->kills();
    r.leftWhileDown = payments->leftWhileDown();
  }
  sample(r.rssEndKiB, r.cpuSeconds);
  for (int i = 0; i < 4; ++i) r.cpuSeconds[i] -= cpuStart[i];
  // A lane the soak killed and started again: its CPU time is another
  // process's, not counted.
  if (r.laneKills > 0) r.cpuSeconds[2] = -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.totals = day.Count();
  r.totals.vehicles = r.vehicles;
  return r;
}

}  // namespace day
