// The money tally of the day and the soak, vehicle by vehicle: what the
// payment devices really charged (the stand-ins' own account, not the
// lane's requests: a request the lane sends again under the same
// transaction charges nothing more) and the fees the servers' release
// orders said were paid, against the deduction records the lanes stored
// and the servers acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ProgramRig.h"
#include "ServerSim.h"
#include "ServerSimRequests.h"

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

// Money one vehicle paid at a site: a device's charge (deductType 1
// transport card, 2 ETC road-side unit, 3 ETC HTTP unit), which a
// deduction record must stand for, or a fee a release order the lane took
// said was paid (deductType 0: no deduction record).
struct PaidMoney {
  std::string site;
  std::string plate;  // GBK: the vehicle whose card or on-board unit paid
  int deductType = 0;
  int fen = 0;
};

// What one site's servers acknowledged and, once its program has ended,
// what its deduction table holds.
struct SiteDeductions {
  std::string site;
  std::vector<srvsim::UploadedDeduction> acknowledged;  // every acknowledged upload, repeats included
  bool rowsRead = false;
  std::vector<rig::DeductionRow> rows;
  // Per acknowledged upload (same order; missing: false): it repeats an
  // earlier acknowledgement of the same record that the lane cannot have
  // read (a kill or the connection's end cut it off). The server can tell
  // the record is the same one; it is a resend, not a duplicate.
  std::vector<bool> resent{};
};

// Whether the lane can have read the server's acknowledgement (a reply
// frame with the upload's serial and command) of an upload that came on
// `connection` at `at`: it went out on that connection and the lane sent
// something more there after it, as a lane that takes one sends its
// heartbeat at once. Not when it never went out (held back, or lost as the
// connection closed) or silence followed it. For pass records and
// deductions alike.
bool LaneReadAcknowledgement(const std::vector<srvsim::Received> &sent, const std::vector<srvsim::Received> &received,
                             int connection, std::chrono::steady_clock::time_point at, uint16_t serial,
                             uint8_t command);

// What one server stand-in kept of a site's deduction uploads: the
// uploads, the frames it sent and the frames it received.
struct ServerDeductions {
  std::vector<srvsim::DeductionUpload> uploads;
  std::vector<srvsim::Received> sent;
  std::vector<srvsim::Received> received;
};
// The acknowledged uploads of a site's servers (SiteDeductions::acknowledged
// and ::resent): a repeat counts as resent when the lane cannot have read
// the acknowledgement before it (it never went out, or the lane sent
// nothing more on that connection after it, while a lane that takes one
// sends its heartbeat at once), otherwise as a duplicate.
void AcknowledgedDeductions(const std::vector<ServerDeductions> &servers, SiteDeductions *site);

// Per vehicle (site and plate): its device charges c, its records s (the
// table's rows, or the distinct records acknowledged where the table has
// let uploaded rows go, whichever is more), its acknowledgements.
struct MoneyTally {
  int charged = 0;        // device charges
  int stored = 0;         // deduction records
  int uploaded = 0;       // records acknowledged, each once
  int waiting = 0;        // rows not acknowledged yet (-1 while a site's table cannot be read)
  int lost = 0;           // charges without a record; records neither acknowledged nor waiting (tables read only)
  int resent = 0;         // acknowledgements beyond one per record whose earlier acknowledgement the lane could not read
  int duplicated = 0;     // acknowledgements beyond one per record, resends apart
  int chargedTwice = 0;   // payments of a vehicle beyond its first (device charges, paid release orders)
  int withoutCharge = 0;  // records no device charge stands behind
};
MoneyTally TallyMoney(const std::vector<PaidMoney> &paid, const std::vector<SiteDeductions> &sites);

// The charges a site's device stand-ins made (any of them may be null): the
// card reader's charged writes by the card's holder, the road-side unit's
// by the on-board unit it read, the HTTP unit's by the plate its
// transaction named.
std::vector<PaidMoney> DeviceCharges(const std::string &site, const cardsim::CardReaderSim *reader,
                                   const rsusim::RsuSim *rsu, const etcsim::EtcHttpSim *httpUnit);

}  // namespace day
