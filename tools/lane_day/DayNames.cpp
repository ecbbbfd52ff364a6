#include "DayNames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Stations.h"

namespace day {

namespace {

// Masks to the low byte so the text is always "0x" and two hex digits: 0x13D gives "0x3D". Eight
// bytes hold "0xFF" and its terminator.
std::string Hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

// Returns 0 instead of reading past the body when fewer than 2 (or 4) bytes remain at `at`. For
// example, a 19-byte body gives U16(b, 18) == 0, and U32(b, 12) needs at least 16 bytes.
unsigned U16(const srvsim::Bytes &b, size_t at) { return b.size() >= at + 2 ? srvsim::GetU16(b.data() + at) : 0; }
unsigned U32(const srvsim::Bytes &b, size_t at) { return b.size() >= at + 4 ? srvsim::GetU32(b.data() + at) : 0; }

// The plate field is 10 bytes long; a body that ends before at + 10 is said to have no plate
// rather than being read in part.
std::string BodyPlate(const srvsim::Bytes &b, size_t at) {
  if (b.size() < at + 10) return "(no plate)";
  return PlateText(b.data() + at, 10);
}

// A server command's name, by its command byte (frames of type 0x2_).
std::string ServerCommandName(uint8_t command) {
  switch (command) {
    case 0x20: return "identify order";
    case 0x23: return "clear-authorisations order";
    case 0x24: return "parameter setting";
    case 0x25: return "white-list setting";
    case 0x26: return "upload-pass-records order";
    case 0x28: return "camera-address setting";
    case 0x29: return "clear-pass-records order";
    case 0x30: return "barrier order";
    case 0x31: return "running-mode setting";
    case 0x32: return "free-spaces update";
    case 0x35: return "payment notice";
    case 0x37: return "release order";
    case 0x3E: return "payment-code result";
    case 0x72: return "upgrade order";
    default: return "command " + Hex2(command);
  }
}

// A lane request's name, by its command byte.
std::string LaneRequestName(uint8_t command) {
  switch (command) {
    case 0x21: return "parameter-list download";
    case 0x22: return "white-list download";
    case 0x27: return "pre-authorisation-list download";
    case 0x3B: return "pre-payment-list download";
    case 0x2A: return "log report";
    case 0x2F: return "full authorisation request";
    case 0x33: return "authorisation request";
    case 0x34: return "cancel of the authorisation request";
    case 0x36: return "OK-button payment request";
    case 0x3A: return "authorisation-exception request";
    case 0x3C: return "remote-key request";
    case 0x38: return "pass-record upload";
    case 0x3D: return "deduction-record upload";
    case 0x3E: return "payment-code request";
    default: return "request " + Hex2(command);
  }
}

// Names each set bit of a heartbeat answer's refresh byte, comma-separated, in the table's order.
// Bits not in the table, such as 0x08, are left out, and when no named bit is set the raw byte
// comes back in hex: 0x03 gives "white list, parameters", while 0x08 gives "0x08".
std::string RefreshFlagsText(unsigned flags) {
  std::string out;
  const std::pair<unsigned, const char *> names[] = {
      {0x01, "white list"}, {0x02, "parameters"}, {0x04, "pre-authorisations"}, {0x10, "pre-payments"}};
  for (const auto &[bit, name] : names) {
    if ((flags & bit) == 0) continue;
    out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? Hex2(flags) : out;
}

// The list a download (0x21, 0x22, 0x27, 0x3B) fetches.
std::string ListName(uint8_t command) {
  switch (command) {
    case 0x21: return "parameter list";
    case 0x22: return "white list";
    case 0x27: return "pre-authorisation list";
    // Any command but the three above falls here, 0x3B included; the callers pass only the four
    // download commands.
    default: return "pre-payment list";
  }
}

// The server's result of a scanned payment code.
std::string PayCodeResultName(unsigned result) {
  switch (result) {
    case 0: return "0 (nothing to show)";
    case 1: return "1: invalid code";
    case 2: return "2: code expired";
    case 3: return "3: balance too low";
    case 4: return "4: deduction failed";
    case 5: return "5: the payer must authorise";
    case 6: return "6: processing";
    case 7: return "7: card type not supported";
    case 8: return "8: no bill to pay";
    case 9: return "9: no fee to pay";
    case 10: return "10: deduction already under way";
    case 23: return "23: operation not supported";
    // Every result not listed, 11 to 22 and anything above 23 alike, is said as having no
    // connection to the payment cloud.
    default: return std::to_string(result) + ": no connection to the payment cloud";
  }
}

// Result 1 means success for every answer kind; any other result is given by its number, such as
// "result 3".
std::string Result(unsigned result) { return result == 1 ? "done" : "result " + std::to_string(result); }

// The banks and accounts of sensorless payment, by the last four bits of
// the codes that name them (reasons and channels 32-43, channels 16-27).
const char *SensorlessPayer(unsigned code) {
  // The callers keep the code's low four bits within 0-11 through their ranges: reasons 32-43 give
  // 0-11, channels 16-25 give 0-9 and channel 27 gives 11. For example, 33 & 0x0F = 1.
  switch (code & 0x0F) {
    case 0: return "UnionPay";
    case 1: return "WeChat";
    case 2: return "Alipay";
    case 3: return "China Merchants Bank";
    case 4: return "ICBC";
    case 5: return "China Construction Bank";
    case 6: return "Bank of China";
    case 7: return "Agricultural Bank of China";
    case 8: return "Bank of Communications";
    case 9: return "China Minsheng Bank";
    case 10: return "the stored-value account";
    case 11: return "another bank";
    default: return nullptr;
  }
}

// Plate bytes as a key: up to the first zero, at most 10.
std::string PlateKey(const std::string &bytes) { return bytes.substr(0, strnlen(bytes.c_str(), std::min<size_t>(bytes.size(), 10))); }
// Takes at most 10 bytes from `at`, fewer at the body's end, and cuts them at the first zero. A
// zero-padded plate from a frame and the same plate from a decoded record thus give one key. A
// body with no byte at `at` yields an empty key.
std::string PlateKey(const srvsim::Bytes &b, size_t at) {
  if (b.size() < at + 1) return {};
  const size_t n = std::min<size_t>(b.size() - at, 10);
  return PlateKey(std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)));
}

}  // namespace

// Known types get their words and others get "record type", and both carry the number: 2 gives
// "temporary vehicle (type 2)", and 99 gives "record type (type 99)".
std::string RecordTypeName(int type) {
  const char *name = nullptr;
  switch (type) {
    case 1: name = "long-term vehicle"; break;
    case 2: name = "temporary vehicle"; break;
    case 3: name = "pre-authorised vehicle"; break;
    case 4: name = "server's barrier order"; break;
    case 5: name = "admitted vehicle"; break;
    case 6: name = "pre-paid vehicle"; break;
    case 7: name = "temporary vehicle, granted on a long-term basis"; break;
    case 8: name = "long-term vehicle needing the server's authorisation"; break;
    case 9: name = "listed vehicle"; break;
    case 10: name = "listed vehicle outside space counting"; break;
    case 11: name = "real-name temporary vehicle"; break;
    default: break;
  }
  return (name != nullptr ? std::string(name) : std::string("record type")) + " (type " + std::to_string(type) + ")";
}

std::string RemoteFlagName(int flag) {
  switch (flag) {
    case 0: return "decided by the lane";
    case 1: return "a remote opening (remote-control key)";
    case 3: return "a forced passage (drove through while the lane waited or refused)";
    case 8: return "opened after the network time-out";
    case 9: return "opened by the OK button without a server";
    case 10: return "opened by the service-exception rule";
    default: return "remote flag " + std::to_string(flag);
  }
}

std::string DeductTypeName(int type) {
  switch (type) {
    case 1: return "a card payment (transport card)";
    case 2: return "an ETC payment (road-side unit)";
    case 3: return "an ETC payment (HTTP unit)";
    default: return "a payment of type " + std::to_string(type);
  }
}

std::string DeductDeviceName(int type) {
  switch (type) {
    case 1: return "transport card";
    case 2: return "ETC road-side unit";
    case 3: return "ETC HTTP unit";
    default: return "a device of payment type " + std::to_string(type);
  }
}

// The cases are not in numeric order. Of these codes, 3, 4, 35 and 36 are the grants, the same set
// Deciders::FromServer treats as the server's decision.
std::string AuthorisationResultName(unsigned result) {
  switch (result) {
    case 1: return "wait";
    case 22: return "refused";
    case 3: return "granted, long-term vehicle needing authorisation";
    case 35: return "granted, long-term vehicle";
    case 4: return "granted, temporary vehicle on a long-term basis";
    case 36: return "granted, temporary vehicle";
    default: return "result not known to the lane";
  }
}

// The reason means something different for each result. For grants 3 and 35 and for 4 it is not
// looked at, for 36 it picks the greeting, and for 1 (wait) and 22 (refused) the table below
// applies. For any other result, the reason is not read.
std::string AuthorisationReasonName(unsigned result, unsigned reason) {
  if (result == 3 || result == 35) return "the record is kept, nothing is shown and the barrier stays closed";
  if (result == 4) return "shared space taken: enters as a temporary car";
  if (result == 36) {
    switch (reason) {
      case 52: return "reserved";
      case 53: return "authorised";
      case 54: return "paid";
      case 55: return "temporary car, shown the farewell";
      default: return "temporary car, shown the welcome";
    }
  }
  if (result != 1 && result != 22) return "not read with this answer";
  // What the lane shows for a car kept waiting or refused.
  switch (reason) {
    case 1: return "temporary car, awaiting confirmation";
    case 2: return "long-term car: scan the code, or back up and try again";
    case 3: return "without plate scan the code, with a plate back up and try again";
    case 4: return "shared space taken: no entry";
    case 5: return "shared space taken: enters as a temporary car";
    case 6: return "temporary car: see the attendant (misread plate: back up and try again)";
    case 7: return "without plate see the attendant, with a plate back up and try again";
    case 8: return "without plate wait for confirmation, with a plate back up and try again";
    case 9: return "no entry record found (entered by code: leave by code; misread plate: back up and try again)";
    case 10: return "pay or be authorised before leaving (misread plate: back up and try again)";
    case 11: return "shared space taken and temporary spaces full: no entry";
    case 12: return "long-term rent expired: renew before leaving";
    case 13: return "parked very long: awaiting confirmation";
    case 14: return "shared space taken: awaiting confirmation";
    case 15: return "car in breach of the rules: see the attendant";
    case 48: return "entered twice";
    case 49: return "left twice";
    case 50: return "park full: wait";
    case 51: return "not reserved: no entry (misread plate: back up and try again)";
    default: break;
  }
  // Reasons 32 to 43, except 42, name a sensorless payer by their low four bits. Reason 42 falls
  // through to "not known".
  if (reason >= 32 && reason <= 43 && reason != 42)
    return std::string("sensorless payment by ") + SensorlessPayer(reason) + " under way";
  return "not known to the lane: nothing is shown";
}

// Checks the fixed channels first, then the sensorless ranges. Channels 16-25 and 27 release the
// car before payment, 42 is the stored-value account, and the rest of 32-43 were deducted already.
// For example, channel 18 names payer 2 with the fee still to come, while channel 34 names the
// same payer with the fee deducted.
std::string ReleaseChannelName(unsigned channel) {
  switch (channel) {
    case 0: return "released, no payment named";
    case 1: return "paid by scanning a payment code";
    case 2: return "paid";
    case 3: return "no parking fee due";
    case 4: return "fee waived";
    case 5: return "paid already";
    default: break;
  }
  if ((channel >= 16 && channel <= 25) || channel == 27)
    return std::string("released now, the fee to be deducted later by ") + SensorlessPayer(channel) +
           " sensorless payment";
  if (channel == 42) return "fee deducted from the stored-value account";
  if (channel >= 32 && channel <= 43) return std::string("fee deducted by ") + SensorlessPayer(channel) + " sensorless payment";
  return "not known to the lane: no payment words shown";
}

// Only scanned code (1), paid (2), paid already (5) and deducted 32-43 count as money. No fee (3),
// waived (4) and later deduction (16-27) do not, so a release order on those channels carries no
// payment.
bool ReleaseChannelPaid(unsigned channel) {
  return channel == 1 || channel == 2 || channel == 5 || (channel >= 32 && channel <= 43);
}

// The amount is in tenths of a yuan: 105 gives "10.5 yuan", and 7 gives "0.7 yuan".
std::string Yuan(unsigned tenths) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u yuan", tenths / 10, tenths % 10);
  return b;
}

// Whole tenths reuse Yuan, so 3750 fen becomes Yuan(375), "37.5 yuan". 3755 fen keeps two
// decimals: "37.55 yuan".
std::string YuanOfFen(unsigned fen) {
  if (fen % 10 == 0) return Yuan(fen / 10);
  char b[32];
  std::snprintf(b, sizeof b, "%u.%02u yuan", fen / 100, fen % 100);
  return b;
}

// Stops at the first zero within at most 10 bytes, or fewer when size is smaller, and passes the
// rest to rig::Utf8. A first byte of zero gives "(no plate)".
std::string PlateText(const uint8_t *bytes, size_t size) {
  const size_t n = strnlen(reinterpret_cast<const char *>(bytes), size < 10 ? size : 10);
  if (n == 0) return "(no plate)";
  return rig::Utf8(std::string(reinterpret_cast<const char *>(bytes), n));
}

// The decider's words replace the flag's words only when the flag is 0. A remote opening or forced
// passage keeps its own words even when Deciders knows who decided.
std::string PassRecordText(const srvsim::UploadedPassRecord &r, const std::string &decidedBy) {
  const std::string plate = PlateText(reinterpret_cast<const uint8_t *>(r.plate.data()), r.plate.size());
  const std::string who = r.remoteFlag == 0 && !decidedBy.empty() ? decidedBy : RemoteFlagName(r.remoteFlag);
  return plate + ", " + RecordTypeName(r.recordType) + ", " + who;
}

// Answers to server commands say nothing about who decided and are skipped. An authorisation
// request (0x33 or 0x2F) stores its plate as awaiting an answer and drops what was known of that
// plate. A deduction upload marks its plate as paid by that device, replacing any earlier verdict.
void Deciders::FromLane(const srvsim::Frame &f) {
  if ((f.type & 0xF0) == 0x30) return;  // an answer to a server command
  const uint8_t c = f.command();
  if (c == 0x33 || c == 0x2F) {
    // The plate sits at body offset 1, as BodyPlate reads it. A 0x33 answer names no plate, so
    // FromServer matches it to this stored one.
    asked_ = PlateKey(f.body, 1);
    by_.erase(asked_);
  } else if (c == 0x3D) {
    if (const auto d = srvsim::DecodeDeduction(f.body))
      by_[PlateKey(d->plate)] = "paid by " + DeductDeviceName(d->deductType) + ", then opened by the lane";
  }
}

// Of the server's commands, only a release order (0x37) marks a plate. Of its answers, only
// authorisation answers with a grant result (3, 4, 35, 36) do; waits, refusals and other answers
// leave the map unchanged.
void Deciders::FromServer(const srvsim::Frame &f) {
  const uint8_t c = f.command();
  if ((f.type & 0xF0) != 0x30) {
    if (c == 0x37) by_[PlateKey(f.body, 1)] = "let go by the server's release order";
    return;
  }
  if (c != 0x33 && c != 0x2F) return;
  const unsigned result = f.result();
  if (result != 3 && result != 4 && result != 35 && result != 36) return;
  // A full authorisation names the plate it grants.
  by_[c == 0x2F && f.body.size() >= 40 ? PlateKey(f.body, 30) : asked_] = "granted by the server";
}

// Normalises the key the same way as when it was stored, so padded and unpadded plates match. A
// plate never marked gives "", read as the lane's own decision.
std::string Deciders::Of(const std::string &plateGbk) const {
  const auto it = by_.find(PlateKey(plateGbk));
  return it == by_.end() ? std::string() : it->second;
}

// realFee goes through Yuan and so is read as tenths of a yuan: 100 shows as "10.0 yuan".
std::string DeductionText(const srvsim::UploadedDeduction &d) {
  const std::string plate = PlateText(reinterpret_cast<const uint8_t *>(d.plate.data()), d.plate.size());
  // The record-type byte of a deduction is the notice's virtual-device
  // flag, 0 for a lane of its own.
  std::string text = plate + ", " + Yuan(d.realFee) + " by " + DeductTypeName(d.deductType);
  if (d.recordType != 0) text += " (virtual-device notice " + std::to_string(d.recordType) + ")";
  return text;
}

// Only the sign-in nonce (0x10) and heartbeats (0x13) can be routine. A heartbeat answer is
// routine unless byte 7 flags a download, and one shorter than 8 bytes counts as routine.
bool RoutineFrame(const srvsim::Frame &frame) {
  const uint8_t c = frame.command();
  if (c == 0x10) return true;
  // A heartbeat answer that flags a download is news: the download follows.
  if (c == 0x13) return (frame.type & 0xF0) != 0x30 || frame.body.size() < 8 || frame.body[7] == 0;
  return false;
}

// Answers to server commands say "taken" for result 1 and give any other result by its number.
// Requests are worded by command, and pass-record uploads are decoded record by record, each with
// its decider when `deciders` is given.
std::string LaneFrameText(const srvsim::Frame &f, const std::string &server, const Deciders *deciders) {
  const uint8_t c = f.command();
  const srvsim::Bytes &b = f.body;
  if ((f.type & 0xF0) == 0x30) {
    // The lane's answer to a server command.
    std::string text = "answers the " + ServerCommandName(c) + ": " + (f.result() == 1 ? "taken" : Result(f.result()));
    return text + " (" + Hex2(c) + ")";
  }
  switch (c) {
    case 0x10: return "asks the " + server + " server for a sign-in nonce (0x10)";
    case 0x11: return "signs in to the " + server + " server (0x11)";
    case 0x13: return "sends a heartbeat to the " + server + " server (0x13)";
    case 0x2F:
    case 0x33:
      return "asks the " + server + " server whether " + BodyPlate(b, 1) + " may pass (" + LaneRequestName(c) + ", " +
             Hex2(c) + ")";
    case 0x21:
    case 0x22:
    case 0x27:
    case 0x3B:
      return "asks the " + server + " server for news of its " + ListName(c) + " (" + LaneRequestName(c) + ", " +
             Hex2(c) + ")";
    case 0x38: {
      const auto records = srvsim::DecodePassRecords(b);
      // A body that fails to decode or holds no records is still reported, marked malformed,
      // rather than dropped.
      if (!records || records->empty()) return "uploads pass records to the " + server + " server (0x38, malformed)";
      std::string text = "uploads " + std::to_string(records->size()) + " pass record" +
                         (records->size() == 1 ? "" : "s") + " to the " + server + " server (0x38):";
      for (size_t i = 0; i < records->size(); ++i) {
        const srvsim::UploadedPassRecord &r = (*records)[i];
        text += (i ? "; " : " ") + PassRecordText(r, deciders != nullptr ? deciders->Of(r.plate) : std::string());
      }
      return text;
    }
    case 0x3D: {
      const auto d = srvsim::DecodeDeduction(b);
      if (!d) return "uploads a deduction record to the " + server + " server (0x3D, malformed)";
      return "uploads a deduction record to the " + server + " server (0x3D): " + DeductionText(*d);
    }
    default:
      return "sends the " + server + " server a " + LaneRequestName(c) + " (" + Hex2(c) + ")";
  }
}

std::string ServerFrameText(const srvsim::Frame &f) {
  const uint8_t c = f.command();
  const srvsim::Bytes &b = f.body;
  if ((f.type & 0xF0) != 0x30) {
    // A server command (frame type 0x2_): the server is the one asking.
    switch (c) {
      case 0x35:
        // The plate is at offset 1, the parked minutes are a 32-bit field at 12, and the fee in
        // tenths is at 18; missing fields read as 0.
        return "sends a payment notice (0x35): " + BodyPlate(b, 1) + " parked " + std::to_string(U32(b, 12)) +
               " min, pay " + Yuan(U16(b, 18));
      case 0x37: {
        // Channel 4 carries a text where the others carry the fee.
        const unsigned channel = b.size() > 11 ? b[11] : 0;
        std::string text = "sends a release order (0x37): let " + BodyPlate(b, 1) + " pass";
        if (channel != 4) text += ", " + Yuan(U16(b, 12));
        return text + "; channel " + std::to_string(channel) + ": " + ReleaseChannelName(channel);
      }
      case 0x30: {
        // The order byte is at 31: 1 is open, 2 is close and 4 is capture, and any other value is
        // given by its number. A short body reads as order 0.
        const unsigned order = b.size() > 31 ? b[31] : 0;
        return std::string("sends a barrier order (0x30): ") +
               (order == 1 ? "open" : order == 2 ? "close" : order == 4 ? "capture" : "order " + std::to_string(order)) +
               " for " + BodyPlate(b, 1);
      }
      case 0x3E:
        // The 16-bit result is at offset 1, the plate at 3 and the fee in tenths at 13.
        return "sends the payment-code result (0x3E): result " + PayCodeResultName(U16(b, 1)) + ", " + BodyPlate(b, 3) +
               ", " + Yuan(U16(b, 13));
      default:
        return "sends a " + ServerCommandName(c) + " (" + Hex2(c) + ")";
    }
  }
  // An answer to the lane's request.
  switch (c) {
    case 0x10: return "hands out a sign-in nonce";
    case 0x11: return f.result() == 1 ? "accepts the lane's sign-in" : "refuses the sign-in (" + Result(f.result()) + ")";
    case 0x13:
      // Byte 7 of a heartbeat answer holds the refresh flags; when it is non-zero, the lane's
      // download follows.
      if (b.size() >= 8 && b[7] != 0) return "answers the heartbeat: download " + RefreshFlagsText(b[7]);
      return "answers the heartbeat";
    case 0x2F:
    case 0x33: {
      // The reason byte is at 23 and is shown only when it is non-zero; its meaning depends on the
      // result.
      const unsigned reason = b.size() > 23 ? b[23] : 0;
      std::string text = "answers " + std::to_string(f.result()) + ": " + AuthorisationResultName(f.result());
      if (reason != 0)
        text += ", reason " + std::to_string(reason) + ": " + AuthorisationReasonName(f.result(), reason);
      return text;
    }
    case 0x38:
      return f.result() == 1 ? "acknowledges the pass-record upload"
                             : "refuses the pass-record upload (" + Result(f.result()) + ")";
    case 0x3D:
      return f.result() == 1 ? "acknowledges the deduction record"
                             : "refuses the deduction record (" + Result(f.result()) + ")";
    case 0x21:
    case 0x22:
    case 0x27:
    case 0x3B: {
      // Result 1 means the lane's list is current, and 2 means the answer carries a piece of it.
      // Any other result is given by its number.
      if (f.result() == 1) return "answers: nothing newer in the " + ListName(c);
      if (f.result() != 2) return "answers the " + LaneRequestName(c) + ": " + Result(f.result());
      // A piece: items of 20 bytes (parameters: of their own length), each
      // followed by its 8-byte version.
      if (c == 0x21) return "sends a piece of the parameter list";
      // After 3 header bytes, each entry takes 28 bytes, 20 for the item and 8 for its version: a
      // 59-byte body gives (59 - 3) / 28 = 2 entries. A body of 3 bytes or fewer gives 0.
      const size_t items = b.size() > 3 ? (b.size() - 3) / 28 : 0;
      return "sends " + std::to_string(items) + " new entr" + (items == 1 ? "y" : "ies") + " of the " + ListName(c);
    }
    default:
      return "answers the " + LaneRequestName(c) + ": " + Result(f.result());
  }
}

}  // namespace day
