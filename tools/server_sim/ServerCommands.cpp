/*
 * Builds the command bodies the server sends to the lane controller, sends them one at a time
 * through CommandSender, and checks each reply against the form its command calls for.
 * ExpectedReplyForm and ReplyLength fix the reply shape for each command code. CheckReply compares
 * command, result, length, serial, link byte, frame type, coding, id and version. CommandSender
 * keeps the serial counter, frame type, coding and the device's frame type between sends.
 * RunCommandLine maps one text line to a body, sets up the sender, sends and formats the outcome.
 */
#include "ServerCommands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace srvsim {

namespace {

void PutText(Bytes &out, const std::string &text, size_t width) {
  // Pads with zeros to width and cuts longer text: "AB" at width 10 gives A, B and eight zeros.
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void PutVersion(Bytes &out, const Version &version) { out.insert(out.end(), version.begin(), version.end()); }

std::string Fmt(const char *format, unsigned a, unsigned b) {
  char text[160];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

Bytes FromHex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    // Characters that are not hex digits, such as spaces, are skipped, and an odd last digit is
    // dropped: "24 0a f" gives 24 0a.
    if (isxdigit(static_cast<unsigned char>(c)) != 0) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

ReplyForm ExpectedReplyForm(uint8_t command) {
  // Commands not listed get None, meaning no reply is due.
  switch (command) {
    case 0x20:
    case 0x23:
    case 0x26:
      return ReplyForm::IdAndVersion;
    case 0x24:
    case 0x25:
      return ReplyForm::Version;
    case 0x29:
    case 0x32:
    case 0x72:
      return ReplyForm::Short;
    case 0x30:
    case 0x31:
    case 0x35:
      return ReplyForm::Id;
    default:
      return ReplyForm::None;
  }
}

size_t ReplyLength(ReplyForm form) {
  // Lengths count the code and the u16 result: 3 bare, 23 with the 20-byte id, 11 with the 8-byte
  // version read at 3-10.
  switch (form) {
    case ReplyForm::Short:
      return 3;
    case ReplyForm::Id:
      return 23;
    case ReplyForm::IdAndVersion:
      return 73;
    case ReplyForm::Version:
      return 11;
    case ReplyForm::None:
      break;
  }
  return 0;
}

Bytes IdentifyBody() { return {0x20}; }
Bytes ClearAuthorizationBody() { return {0x23}; }
Bytes UploadPassRecordBody() { return {0x26}; }
Bytes SetCameraAddressBody() { return {0x28}; }
Bytes ClearPassRecordBody() { return {0x29}; }
Bytes RunningModeBody(uint8_t mode) { return {0x31, mode}; }

Bytes SetParameterBody(const std::vector<ParameterItem> &items, const Version &version) {
  Bytes out{0x24};
  // Each item is followed by the same version bytes, so two items carry the version twice.
  for (const ParameterItem &item : items) {
    out.push_back(item.code);
    out.push_back(static_cast<uint8_t>(item.value.size()));
    out.insert(out.end(), item.value.begin(), item.value.end());
    PutVersion(out, version);
  }
  return out;
}

Bytes SetWhiteListBody(const std::vector<WhiteListItem> &items, const Version &version) {
  Bytes out{0x25};
  // Each item is 20 bytes plus its 8-byte version, the layout DownloadSim builds for 0x22.
  for (const WhiteListItem &item : items) {
    PutText(out, item.plate, 10);
    PutU16(out, item.startDay);
    PutU16(out, item.endDay);
    out.push_back(item.longType);
    out.push_back(item.vehicleType);
    out.push_back(item.state);
    out.push_back(0);
    out.push_back(0);
    out.push_back(item.action);
    PutVersion(out, version);
  }
  return out;
}

Bytes DoorControlBody(const std::string &plate, uint8_t order) {
  Bytes out{0x30};
  PutText(out, plate, 10);
  // Pads to 31 bytes so the order lands at offset 31, which makes the body 32 bytes.
  out.resize(31, 0);
  out.push_back(order);
  return out;
}

Bytes ParkingSpaceBody(uint16_t tempFree, uint16_t totalFree) {
  Bytes out{0x32};
  // Bytes 1-8 stay zero and the two free counts follow, which makes the body 13 bytes.
  out.resize(9, 0);
  PutU16(out, tempFree);
  PutU16(out, totalFree);
  return out;
}

Bytes NoticePayBody(const PaymentNotice &n) {
  Bytes out{0x35};
  // The body is 25 bytes: code, 10 plate bytes, a zero, u32 minutes, four u16 amounts and the
  // methods byte.
  PutText(out, n.plate, 10);
  out.push_back(0);
  PutU32(out, n.minutes);
  PutU16(out, n.parkingFee);
  PutU16(out, n.realFee);
  PutU16(out, n.discount);
  PutU16(out, n.payed);
  out.push_back(n.methods);
  return out;
}

Bytes UpgradeBody(const std::string &app, const std::string &md5, const std::string &url, const std::string &size) {
  Bytes out{0x72};
  // The fixed widths 32, 33, 150 and 10 always give a 226-byte body.
  PutText(out, app, 32);
  PutText(out, md5, 33);
  PutText(out, url, 150);
  PutText(out, size, 10);
  return out;
}

std::vector<std::string> CheckReply(const Frame &request, const Frame &reply, const ReplyExpectation &expect) {
  std::vector<std::string> problems;
  const uint8_t command = request.command();
  const ReplyForm form = ExpectedReplyForm(command);
  if (reply.command() != command) problems.push_back(Fmt("command %02x, want %02x", reply.command(), command));
  // The result is checked only when the body holds it; shorter bodies fail the length check.
  if (reply.body.size() >= 3 && reply.result() != 1) problems.push_back(Fmt("result %u, want %u", reply.result(), 1));
  if (reply.body.size() != ReplyLength(form)) {
    problems.push_back(Fmt("length %u, want %u", static_cast<unsigned>(reply.body.size()),
                           static_cast<unsigned>(ReplyLength(form))));
  }
  if (reply.serial != request.serial) problems.push_back(Fmt("serial %u, want %u", reply.serial, request.serial));
  if (reply.link != expect.linkByte) problems.push_back(Fmt("link byte %u, want %u", reply.link, expect.linkByte));
  const unsigned wantType = expect.deviceFrameType | 0x30u;
  if (reply.type != wantType) problems.push_back(Fmt("frame type %02x, want %02x", reply.type, wantType));
  // An identify (0x20) reply is expected plain (0x10), and every other command's reply DES-coded
  // (0x11).
  const unsigned wantCoding = command == 0x20 ? 0x10 : 0x11;
  if (reply.coding != wantCoding) problems.push_back(Fmt("coding %02x, want %02x", reply.coding, wantCoding));
  // The id is checked only for the two forms that carry it, only when an id is expected and only
  // when the body reaches byte 22.
  if ((form == ReplyForm::Id || form == ReplyForm::IdAndVersion) && !expect.deviceId.empty() && reply.body.size() >= 23) {
    std::string id(reply.body.begin() + 3, reply.body.begin() + 23);
    std::string want = expect.deviceId.substr(0, 20);
    want.resize(20, '\0');
    if (id != want) problems.push_back("device id " + id.substr(0, id.find('\0')) + ", want " + expect.deviceId);
  }
  // The version is checked only when one is expected, against bytes 3-10.
  if (form == ReplyForm::Version && expect.version && reply.body.size() >= 11 &&
      !std::equal(expect.version->begin(), expect.version->end(), reply.body.begin() + 3)) {
    problems.push_back("version " + Hex(std::span<const uint8_t>(reply.body).subspan(3, 8)) + ", want " +
                       Hex(*expect.version));
  }
  return problems;
}

CommandSender::CommandSender(ServerSim &sim, uint8_t linkByte, std::string deviceId)
    : sim_(sim), linkByte_(linkByte), deviceId_(std::move(deviceId)) {}

CommandOutcome CommandSender::send(const Bytes &body, int waitMs, int noReplyMs) {
  ReplyExpectation expect;
  expect.linkByte = linkByte_;
  expect.deviceFrameType = deviceFrameType_;
  expect.deviceId = deviceId_;
  return send(body, expect, waitMs, noReplyMs);
}

CommandOutcome CommandSender::send(const Bytes &body, const ReplyExpectation &given, int waitMs, int noReplyMs) {
  CommandOutcome outcome;
  Frame &request = outcome.request;
  request.type = frameType_;
  // The serial advances on every send, including sends that never go out.
  request.serial = serial_++;
  request.coding = coding_;
  request.body = body;
  const uint8_t command = request.command();
  // A reply to this request: the device's reply type (high nibble 3), its
  // serial and its command.
  auto find = [&](Frame &out) {
    for (const Received &r : sim_.frames()) {
      const Frame &f = r.frame;
      if ((f.type & 0xF0) == 0x30 && f.serial == request.serial && f.command() == command) {
        out = f;
        return true;
      }
    }
    return false;
  };
  if (!sim_.send_frame(request)) {
    outcome.problems.push_back("not sent: no device connected");
    return outcome;
  }
  const ReplyForm form = ExpectedReplyForm(command);
  // For commands with no reply due, the wait is noReplyMs, and any matching reply found then
  // counts as a problem.
  const int limit = form == ReplyForm::None ? noReplyMs : waitMs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  while (!(outcome.replied = find(outcome.reply)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (form == ReplyForm::None) {
    if (outcome.replied) outcome.problems.push_back("a reply came where none is due");
    return outcome;
  }
  if (!outcome.replied) {
    outcome.problems.push_back("no reply");
    return outcome;
  }
  outcome.problems = CheckReply(request, outcome.reply, given);
  // An identify of type 4 switches the device to frame type 4 for good.
  if (command == 0x20 && (request.type & 0x0F) == 4) deviceFrameType_ = 4;
  return outcome;
}

std::string RunCommandLine(CommandSender &sender, const std::string &line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  Bytes body;
  uint8_t type = 0x21;
  if (word == "cmd") {
    std::string code, rest;
    in >> code;
    std::getline(in, rest);
    // "cmd 24 01 02" joins "24" and " 01 02" into the body 24 01 02, whose first byte is the
    // command.
    body = FromHex(code + rest);
  } else if (word == "identify") {
    int t = 1;
    in >> t;
    body = IdentifyBody();
    // "identify 4" sends frame type 0x24, taking only the number's low nibble.
    type = static_cast<uint8_t>(0x20 | (t & 0x0F));
  } else if (word == "clear-auth") {
    body = ClearAuthorizationBody();
  } else if (word == "upload") {
    body = UploadPassRecordBody();
  } else if (word == "camera") {
    body = SetCameraAddressBody();
  } else if (word == "clear-pass") {
    body = ClearPassRecordBody();
  } else if (word == "param") {
    std::vector<ParameterItem> items;
    int code = 0;
    std::string value;
    while (in >> code >> value) items.push_back({static_cast<uint8_t>(code), FromHex(value)});
    body = SetParameterBody(items, Version{0, 0, 0, 0, 0, 0, 0, 1});
  } else if (word == "door") {
    std::string plate;
    int order = 0;
    in >> plate >> order;
    body = DoorControlBody(plate, static_cast<uint8_t>(order));
  } else if (word == "mode") {
    int mode = 0;
    in >> mode;
    body = RunningModeBody(static_cast<uint8_t>(mode));
  } else if (word == "spaces") {
    int temp = 0, total = 0;
    in >> temp >> total;
    body = ParkingSpaceBody(static_cast<uint16_t>(temp), static_cast<uint16_t>(total));
  } else if (word == "upgrade") {
    std::string app, md5, url, size;
    in >> app >> md5 >> url >> size;
    body = UpgradeBody(app, md5, url, size);
  }
  // A "cmd" line with no hex digits also ends here, since its body is empty.
  if (body.empty()) return "unknown command: " + line;
  // Plain bodies past the DES limit (long pushes) go plain.
  sender.set_coding(body.size() > 247 ? 0x10 : 0x11);
  sender.set_frame_type(type);
  const CommandOutcome outcome = sender.send(body);
  // Set back so that an identify's frame type does not carry over to the next line.
  sender.set_frame_type(0x21);
  std::string text = Fmt("command %02x serial %u: ", outcome.request.command(), outcome.request.serial);
  text += outcome.replied ? "reply " + Hex(outcome.reply.body) : "no reply";
  text += outcome.ok() ? " ok" : " PROBLEMS:";
  for (const std::string &p : outcome.problems) text += " [" + p + "]";
  return text;
}

}  // namespace srvsim
