#include "PayOrders.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "GbkText.h"

namespace srvsim {

namespace {

constexpr uint8_t kReleaseOrder = 0x37;
constexpr size_t kReleaseReplyLength = 23;

// Output longer than 159 characters is cut by snprintf.
std::string Fmt(const char *format, unsigned a, unsigned b) {
  char text[160];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

// Text that fails to convert goes out as its UTF-8 bytes unchanged.
std::string ToGbk(const std::string &utf8) { return standin::Utf8ToGbk(utf8).value_or(utf8); }

std::string Describe(const CommandOutcome &outcome) {
  // One line per outcome: command and serial, the reply body in hex or "no reply", then "ok" or
  // each problem in brackets.
  std::string text = Fmt("command %02x serial %u: ", outcome.request.command(), outcome.request.serial);
  text += outcome.replied ? "reply " + Hex(outcome.reply.body) : "no reply";
  text += outcome.ok() ? " ok" : " PROBLEMS:";
  for (const std::string &p : outcome.problems) text += " [" + p + "]";
  return text;
}

}  // namespace

Bytes ReleaseOrderBody(const ReleaseOrder &order) {
  // At least 49 bytes, so the record fields at 41-48 can always be written before a shorter length
  // is cut off at the end.
  Bytes body(std::max<size_t>(order.length, 49), 0);
  body[0] = kReleaseOrder;
  for (size_t i = 0; i < 10 && i < order.plate.size(); ++i) body[1 + i] = static_cast<uint8_t>(order.plate[i]);
  for (size_t i = 0; i < 10 && i < order.auxPlate.size(); ++i) body[11 + i] = static_cast<uint8_t>(order.auxPlate[i]);
  // Written after the auxiliary plate, so the plate's first byte is always replaced by the
  // channel.
  body[11] = order.channel;
  if (order.waivedText) {
    // A text reaching past the body grows it: 40 text bytes need 12 + 40 = 52 bytes.
    if (body.size() < 12 + order.waivedText->size()) body.resize(12 + order.waivedText->size(), 0);
    for (size_t i = 0; i < order.waivedText->size(); ++i) body[12 + i] = static_cast<uint8_t>((*order.waivedText)[i]);
  } else {
    body[12] = static_cast<uint8_t>(order.fee);
    body[13] = static_cast<uint8_t>(order.fee >> 8);
  }
  // The record's fields stay where the layout puts them, even behind a
  // long waived text.
  const bool longText = order.waivedText && 12 + order.waivedText->size() > 41;
  // A 30-byte text ends at offset 41, inside the record fields, so they are skipped to keep the
  // text. A 29-byte text ends at 40 and leaves them written.
  if (!longText) {
    body[41] = order.vehicleType;
    body[42] = order.colour;
    body[43] = order.brand;
    body[44] = order.recordType;
    for (int i = 0; i < 4; ++i) body[45 + i] = static_cast<uint8_t>(order.time >> (8 * i));
  }
  // A waived order keeps its full length even when a shorter one is asked for.
  if (order.length < 49 && !order.waivedText) body.resize(order.length);
  return body;
}

std::vector<std::string> CheckReleaseReply(const Frame &request, const Frame &reply, const ReplyExpectation &expect) {
  std::vector<std::string> problems;
  if (reply.command() != kReleaseOrder) problems.push_back(Fmt("command %02x, want %02x", reply.command(), kReleaseOrder));
  // The result is checked only when the body holds bytes 1-2; the length check reports shorter
  // bodies.
  if (reply.body.size() >= 3 && reply.result() != 1) problems.push_back(Fmt("result %u, want %u", reply.result(), 1));
  if (reply.body.size() != kReleaseReplyLength) {
    problems.push_back(Fmt("length %u, want %u", static_cast<unsigned>(reply.body.size()),
                           static_cast<unsigned>(kReleaseReplyLength)));
  }
  if (reply.serial != request.serial) problems.push_back(Fmt("serial %u, want %u", reply.serial, request.serial));
  if (reply.link != expect.linkByte) problems.push_back(Fmt("link byte %u, want %u", reply.link, expect.linkByte));
  // The device's frame type with the high nibble 3, e.g. frame type 4 expects 0x34.
  const unsigned wantType = expect.deviceFrameType | 0x30u;
  if (reply.type != wantType) problems.push_back(Fmt("frame type %02x, want %02x", reply.type, wantType));
  if (reply.coding != 0x11) problems.push_back(Fmt("coding %02x, want %02x", reply.coding, 0x11));
  // The identity is bytes 3-22, compared with the expected id cut or NUL-padded to 20 bytes. The
  // message shows both up to their first NUL.
  if (!expect.deviceId.empty() && reply.body.size() >= kReleaseReplyLength) {
    const std::string id(reply.body.begin() + 3, reply.body.begin() + 23);
    std::string want = expect.deviceId.substr(0, 20);
    want.resize(20, '\0');
    if (id != want) problems.push_back("identity " + id.substr(0, id.find('\0')) + ", want " + want.substr(0, want.find('\0')));
  }
  return problems;
}

CommandOutcome SendReleaseOrder(ServerSim &sim, const Bytes &body, uint16_t serial, const ReplyExpectation &expect,
                                int waitMs) {
  CommandOutcome outcome;
  Frame &request = outcome.request;
  request.type = 0x21;
  request.serial = serial;
  request.coding = 0x11;
  request.body = body;
  auto find = [&](Frame &out) {
    for (const Received &r : sim.frames()) {
      const Frame &f = r.frame;
      if ((f.type & 0xF0) == 0x30 && f.serial == serial && f.command() == kReleaseOrder) {
        out = f;
        return true;
      }
    }
    return false;
  };
  // With no device connected it returns at once, with no reply searched for.
  if (!sim.send_frame(request)) {
    outcome.problems.push_back("not sent: no device connected");
    return outcome;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Polls every 5 ms until a match or until waitMs passes; replied holds the last search result.
  while (!(outcome.replied = find(outcome.reply)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!outcome.replied) {
    outcome.problems.push_back("no reply");
    return outcome;
  }
  outcome.problems = CheckReleaseReply(request, outcome.reply, expect);
  return outcome;
}

std::optional<std::string> RunPayCommandLine(ServerSim &sim, CommandSender &sender, const ReplyExpectation &given,
                                             const std::string &line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "notice") {
    PaymentNotice notice;
    std::string plate;
    unsigned fee = 0, minutes = 0, mask = 0, payed = 0;
    in >> plate >> fee >> minutes >> mask >> payed;
    notice.plate = ToGbk(plate);
    notice.realFee = static_cast<uint16_t>(fee);
    // Both the parking fee and the real fee take the one FEE value; the discount is not set here.
    notice.parkingFee = static_cast<uint16_t>(fee);
    notice.minutes = minutes;
    notice.methods = static_cast<uint8_t>(mask);
    notice.payed = static_cast<uint16_t>(payed);
    // These settings stay on the sender for its later sends.
    sender.set_coding(0x11);
    sender.set_frame_type(0x21);
    return Describe(sender.send(NoticePayBody(notice)));
  }
  if (word != "release" && word != "waive") return std::nullopt;
  // Serials of their own, far from the command sender's.
  static uint16_t serial = 0x3700;
  ReleaseOrder order;
  std::string plate;
  in >> plate;
  order.plate = ToGbk(plate);
  unsigned recordType = 2;
  if (word == "release") {
    unsigned channel = 0, fee = 0;
    in >> channel >> fee >> recordType;
    order.channel = static_cast<uint8_t>(channel);
    order.fee = static_cast<uint16_t>(fee);
  } else {
    std::string text;
    in >> text >> recordType;
    // A waive always uses channel 4 and carries TEXT where a release carries the fee.
    order.channel = 4;
    order.waivedText = ToGbk(text);
  }
  order.recordType = static_cast<uint8_t>(recordType);
  // The current Unix time plus 28800 seconds.
  order.time = static_cast<uint32_t>(time(nullptr) + 28800);
  ReplyExpectation expect = given;
  // Taken from the sender, whose device frame type becomes 4 after a type-4 identify.
  expect.deviceFrameType = sender.device_frame_type();
  return Describe(SendReleaseOrder(sim, ReleaseOrderBody(order), serial++, expect));
}

}  // namespace srvsim
