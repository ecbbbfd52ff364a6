#include "DayNames.h"

#include <cstdio>
#include <cstring>

#include "Stations.h"

namespace day {

namespace {

std::string Hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

unsigned U16(const srvsim::Bytes &b, size_t at) { return b.size() >= at + 2 ? srvsim::GetU16(b.data() + at) : 0; }
unsigned U32(const srvsim::Bytes &b, size_t at) { return b.size() >= at + 4 ? srvsim::GetU32(b.data() + at) : 0; }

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
    default: return std::to_string(result) + ": no connection to the payment cloud";
  }
}

std::string Result(unsigned result) { return result == 1 ? "done" : "result " + std::to_string(result); }

}  // namespace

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

std::string Yuan(unsigned tenths) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u yuan", tenths / 10, tenths % 10);
  return b;
}

std::string PlateText(const uint8_t *bytes, size_t size) {
  const size_t n = strnlen(reinterpret_cast<const char *>(bytes), size < 10 ? size : 10);
  if (n == 0) return "(no plate)";
  return rig::Utf8(std::string(reinterpret_cast<const char *>(bytes), n));
}

std::string PassRecordText(const srvsim::UploadedPassRecord &r) {
  const std::string plate = PlateText(reinterpret_cast<const uint8_t *>(r.plate.data()), r.plate.size());
  return plate + ", " + RecordTypeName(r.recordType) + ", " + RemoteFlagName(r.remoteFlag);
}

std::string DeductionText(const srvsim::UploadedDeduction &d) {
  const std::string plate = PlateText(reinterpret_cast<const uint8_t *>(d.plate.data()), d.plate.size());
  // The record-type byte of a deduction is the notice's virtual-device
  // flag, 0 for a lane of its own.
  std::string text = plate + ", " + Yuan(d.realFee) + " by " + DeductTypeName(d.deductType);
  if (d.recordType != 0) text += " (virtual-device notice " + std::to_string(d.recordType) + ")";
  return text;
}

bool RoutineFrame(const srvsim::Frame &frame) {
  const uint8_t c = frame.command();
  if (c == 0x10) return true;
  // A heartbeat answer that flags a download is news: the download follows.
  if (c == 0x13) return (frame.type & 0xF0) != 0x30 || frame.body.size() < 8 || frame.body[7] == 0;
  return false;
}

std::string LaneFrameText(const srvsim::Frame &f, const std::string &server) {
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
      if (!records || records->empty()) return "uploads pass records to the " + server + " server (0x38, malformed)";
      std::string text = "uploads " + std::to_string(records->size()) + " pass record" +
                         (records->size() == 1 ? "" : "s") + " to the " + server + " server (0x38):";
      for (size_t i = 0; i < records->size(); ++i) text += (i ? "; " : " ") + PassRecordText((*records)[i]);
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
        return "sends a payment notice (0x35): " + BodyPlate(b, 1) + " parked " + std::to_string(U32(b, 12)) +
               " min, pay " + Yuan(U16(b, 18));
      case 0x37: {
        const unsigned channel = b.size() > 11 ? b[11] : 0;
        std::string text = "sends a release order (0x37): let " + BodyPlate(b, 1) + " pass";
        if (channel != 4) text += ", " + Yuan(U16(b, 12)) + " paid";
        return text + " (channel " + std::to_string(channel) + ")";
      }
      case 0x30: {
        const unsigned order = b.size() > 31 ? b[31] : 0;
        return std::string("sends a barrier order (0x30): ") +
               (order == 1 ? "open" : order == 2 ? "close" : order == 4 ? "capture" : "order " + std::to_string(order)) +
               " for " + BodyPlate(b, 1);
      }
      case 0x3E:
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
      if (b.size() >= 8 && b[7] != 0) return "answers the heartbeat: download " + RefreshFlagsText(b[7]);
      return "answers the heartbeat";
    case 0x2F:
    case 0x33: {
      const unsigned reason = b.size() > 23 ? b[23] : 0;
      std::string text =
          "answers " + std::to_string(f.result()) + ": " + AuthorisationResultName(f.result());
      if (reason != 0) text += " (reason " + std::to_string(reason) + ")";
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
      if (f.result() == 1) return "answers: nothing newer in the " + ListName(c);
      if (f.result() != 2) return "answers the " + LaneRequestName(c) + ": " + Result(f.result());
      // A piece: items of 20 bytes (parameters: of their own length), each
      // followed by its 8-byte version.
      if (c == 0x21) return "sends a piece of the parameter list";
      const size_t items = b.size() > 3 ? (b.size() - 3) / 28 : 0;
      return "sends " + std::to_string(items) + " new entr" + (items == 1 ? "y" : "ies") + " of the " + ListName(c);
    }
    default:
      return "answers the " + LaneRequestName(c) + ": " + Result(f.result());
  }
}

}  // namespace day
