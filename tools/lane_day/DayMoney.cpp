/*
 * Joins three accounts of the day's money into one tally. DeviceCharges collects what the card
 * reader, the road-side unit and the HTTP unit actually charged. AcknowledgedDeductions orders the
 * servers' acknowledged deduction uploads by time and marks each one as a resend or not, using
 * LaneReadAcknowledgement as the evidence. TallyMoney then groups charges, acknowledgements and
 * the lane's stored rows by site plus plate, and turns each vehicle's counts into the totals.
 */
#include "DayMoney.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "CardReaderSim.h"
#include "EtcHttpSim.h"
#include "RsuSim.h"

namespace day {

namespace {

// A 10-byte plate field up to its first NUL.
std::string PlateField(const std::string &plate) {
  // strnlen is capped at min(size, 10), so the field is never longer than 10 bytes. For example,
  // "AB\0\0..." gives "AB", and a plate with no NUL in its first 10 bytes is cut to those 10.
  return plate.substr(0, strnlen(plate.c_str(), std::min<size_t>(plate.size(), 10)));
}

struct Vehicle {
  int charges = 0;   // device charges
  // A paid entry with deductType 0 raises paid but not charges, so only device charges count
  // toward charges.
  int paid = 0;  // device charges and paid release orders: the times it paid
  std::set<std::string> distinct;  // records acknowledged, each once
  int copies = 0;                  // acknowledgements
  int resent = 0;                  // of them, resends the lane could not know were acknowledged
  int rows = 0, rowsUploaded = 0, rowsWaiting = 0;
};

// TallyMoney gets the site back by cutting the key at its first newline.
std::string VehicleKey(const std::string &site, const std::string &plate) { return site + "\n" + PlateField(plate); }

}  // namespace

MoneyTally TallyMoney(const std::vector<PaidMoney> &paid, const std::vector<SiteDeductions> &sites) {
  std::map<std::string, Vehicle> vehicles;
  for (const PaidMoney &p : paid) {
    Vehicle &v = vehicles[VehicleKey(p.site, p.plate)];
    ++v.paid;
    // DeviceCharges gives types 1, 2 and 3. Any other entry with a non-zero type also counts as a
    // charge.
    v.charges += p.deductType != 0;
  }
  std::set<std::string> readSites;
  MoneyTally t;
  for (const SiteDeductions &s : sites) {
    for (size_t i = 0; i < s.acknowledged.size(); ++i) {
      const srvsim::UploadedDeduction &r = s.acknowledged[i];
      Vehicle &v = vehicles[VehicleKey(s.site, r.plate)];
      ++v.copies;
      // resent is read by index alongside acknowledged. An index past its end counts as not
      // resent.
      v.resent += i < s.resent.size() && s.resent[i] ? 1 : 0;
      // Repeated acknowledgements of the same time and deductInfo add copies but only one distinct
      // record.
      v.distinct.insert(std::to_string(r.time) + "/" + std::string(r.deductInfo.begin(), r.deductInfo.end()));
    }
    // A site whose rows were not read lowers waiting by one. It stays out of readSites, so its
    // vehicles add nothing to waiting or lost below.
    if (!s.rowsRead) {
      t.waiting -= 1;
      continue;
    }
    readSites.insert(s.site);
    for (const rig::DeductionRow &row : s.rows) {
      Vehicle &v = vehicles[VehicleKey(s.site, row.plate)];
      ++v.rows;
      (row.uploaded ? v.rowsUploaded : v.rowsWaiting) += 1;
    }
  }
  for (const auto &[key, v] : vehicles) {
    const int distinct = static_cast<int>(v.distinct.size());
    // Rows go once uploaded (the table's clean-up): what the servers
    // acknowledged counts as stored too.
    const int stored = std::max(v.rows, distinct);
    // For example, copies 3, distinct 1 and rowsUploaded 0 give uploaded 1 and repeats 2. With
    // v.resent 1, that is resent 1 and duplicated 1.
    const int uploaded = std::min(v.copies, std::max(distinct, v.rowsUploaded));
    t.charged += v.charges;
    t.stored += stored;
    t.uploaded += uploaded;
    const int repeats = v.copies - uploaded;
    const int resent = std::min(v.resent, repeats);
    t.resent += resent;
    t.duplicated += repeats - resent;
    // Every payment after the first counts: paid 3 adds 2.
    t.chargedTwice += std::max(0, v.paid - 1);
    t.withoutCharge += std::max(0, stored - v.charges);
    if (readSites.count(key.substr(0, key.find('\n'))) > 0) {
      t.waiting += v.rowsWaiting;
      // For example, charges 2, stored 1, uploaded 0 and rowsWaiting 0 give 1 unstored charge plus
      // 1 stored record neither uploaded nor waiting, so lost is 2.
      t.lost += std::max(0, v.charges - stored) + std::max(0, stored - uploaded - v.rowsWaiting);
    }
  }
  return t;
}

// Finds the first frame the server sent on that connection at or after `at` with a 0x3_ type and
// the same serial and command. It returns true only if the lane sent anything on that connection
// strictly after that frame. Without such an acknowledgement it returns false.
bool LaneReadAcknowledgement(const std::vector<srvsim::Received> &sent, const std::vector<srvsim::Received> &received,
                             int connection, std::chrono::steady_clock::time_point at, uint16_t serial,
                             uint8_t command) {
  const auto ack = std::find_if(sent.begin(), sent.end(), [&](const srvsim::Received &f) {
    return f.connection == connection && f.at >= at && (f.frame.type & 0xF0) == 0x30 && f.frame.serial == serial &&
           f.frame.command() == command;
  });
  if (ack == sent.end()) return false;
  return std::any_of(received.begin(), received.end(),
                     [&](const srvsim::Received &f) { return f.connection == connection && f.at > ack->at; });
}

void AcknowledgedDeductions(const std::vector<ServerDeductions> &servers, SiteDeductions *site) {
  struct Ack {
    srvsim::UploadedDeduction record;
    std::chrono::steady_clock::time_point at;
    bool laneSpokeAfter = false;
  };
  std::vector<Ack> acks;
  for (const ServerDeductions &server : servers) {
    for (const srvsim::DeductionUpload &u : server.uploads) {
      if (!u.acknowledged || !u.record) continue;
      acks.push_back(
          {*u.record, u.at, LaneReadAcknowledgement(server.sent, server.received, u.connection, u.at, u.serial, 0x3D)});
    }
  }
  // Ties keep their order, so records acknowledged at the same moment stay in server and upload
  // order.
  std::stable_sort(acks.begin(), acks.end(), [](const Ack &a, const Ack &b) { return a.at < b.at; });
  std::map<std::string, bool> lastSpoke;  // by record: whether the lane read its last acknowledgement
  site->acknowledged.clear();
  site->resent.clear();
  for (const Ack &a : acks) {
    const std::string key = PlateField(a.record.plate) + "/" + std::to_string(a.record.time) + "/" +
                            std::string(a.record.deductInfo.begin(), a.record.deductInfo.end());
    const auto earlier = lastSpoke.find(key);
    site->acknowledged.push_back(a.record);
    // An acknowledgement is a resend only when the same plate/time/info had an earlier
    // acknowledgement the lane never spoke after. The first acknowledgement of a record is never a
    // resend.
    site->resent.push_back(earlier != lastSpoke.end() && !earlier->second);
    lastSpoke[key] = a.laneSpokeAfter;
  }
}

std::vector<PaidMoney> DeviceCharges(const std::string &site, const cardsim::CardReaderSim *reader,
                                   const rsusim::RsuSim *rsu, const etcsim::EtcHttpSim *httpUnit) {
  std::vector<PaidMoney> out;
  if (reader != nullptr)
    for (const cardsim::Charge &c : reader->charges()) out.push_back({site, c.card, 1, static_cast<int>(c.amount)});
  if (rsu != nullptr)
    for (const rsusim::RsuSim::Charge &c : rsu->chargedDeductions())
      out.push_back({site, c.payer, 2, static_cast<int>(c.asked.amountFen)});
  if (httpUnit != nullptr)
    for (const etcsim::EtcHttpSim::Charge &c : httpUnit->ChargedTransactions())
      out.push_back({site, rig::Gbk(c.plateUtf8), 3, c.amountFen});
  return out;
}

}  // namespace day
