#include "DayMoney.h"

#include <algorithm>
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
  return plate.substr(0, strnlen(plate.c_str(), std::min<size_t>(plate.size(), 10)));
}

struct Vehicle {
  int charges = 0;   // device charges
  int paid = 0;  // device charges and paid release orders: the times it paid
  std::set<std::string> distinct;  // records acknowledged, each once
  int copies = 0;                  // acknowledgements
  int rows = 0, rowsUploaded = 0, rowsWaiting = 0;
};

std::string VehicleKey(const std::string &site, const std::string &plate) { return site + "\n" + PlateField(plate); }

}  // namespace

MoneyTally TallyMoney(const std::vector<PaidMoney> &paid, const std::vector<SiteDeductions> &sites) {
  std::map<std::string, Vehicle> vehicles;
  for (const PaidMoney &p : paid) {
    Vehicle &v = vehicles[VehicleKey(p.site, p.plate)];
    ++v.paid;
    v.charges += p.deductType != 0;
  }
  std::set<std::string> readSites;
  MoneyTally t;
  for (const SiteDeductions &s : sites) {
    for (const srvsim::UploadedDeduction &r : s.acknowledged) {
      Vehicle &v = vehicles[VehicleKey(s.site, r.plate)];
      ++v.copies;
      v.distinct.insert(std::to_string(r.time) + "/" + std::string(r.deductInfo.begin(), r.deductInfo.end()));
    }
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
    const int uploaded = std::min(v.copies, std::max(distinct, v.rowsUploaded));
    t.charged += v.charges;
    t.stored += stored;
    t.uploaded += uploaded;
    t.duplicated += v.copies - uploaded;
    t.chargedTwice += std::max(0, v.paid - 1);
    t.withoutCharge += std::max(0, stored - v.charges);
    if (readSites.count(key.substr(0, key.find('\n'))) > 0) {
      t.waiting += v.rowsWaiting;
      t.lost += std::max(0, v.charges - stored) + std::max(0, stored - uploaded - v.rowsWaiting);
    }
  }
  return t;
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
