// The stand-in's answers to the device's requests and record uploads.
#include "ServerSimRequests.h"

#include <cstring>

#include "ServerSim.h"

namespace srvsim {

namespace {

using Clock = std::chrono::steady_clock;

// Command codes read from the first body byte (request.command()); answer_request dispatches the
// lane requests, the two uploads and the two direct requests on these values.
constexpr uint8_t kFull = 0x2F;
constexpr uint8_t kTemporary = 0x33;
constexpr uint8_t kCancel = 0x34;
constexpr uint8_t kPayOk = 0x36;
constexpr uint8_t kPassRecord = 0x38;
constexpr uint8_t kAuthException = 0x3A;
constexpr uint8_t kRemoteKey = 0x3C;
constexpr uint8_t kPayByCard = 0x3D;
constexpr uint8_t kPayCode = 0x3E;
constexpr uint8_t kLogReport = 0x2A;

// These are the sizes of one pass record and of a deduction body after its command byte;
// DecodePassRecords and DecodeDeduction accept only these exact layouts.
constexpr size_t kPassRecordSize = 31;
constexpr size_t kDeductionSize = 180;

// Pops the front of a scripted queue, or returns the given default when the test queued nothing,
// so an unscripted request still gets an answer (result 1, or a default UploadAnswer).
template <typename T>
T Take(std::deque<T> &queue, T otherwise) {
  if (queue.empty()) return otherwise;
  T value = queue.front();
  queue.pop_front();
  return value;
}

// A fixed-width text field without its trailing NULs.
std::string Field(const uint8_t *p, size_t width) {
  // Only trailing NULs are dropped: an all-NUL field gives an empty string, and a NUL inside the
  // text stays in it.
  size_t n = width;
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

std::optional<std::vector<UploadedPassRecord>> DecodePassRecords(const Bytes &body) {
  // The body is a 5-byte header (the command, then the two 16-bit counts that answer_request
  // reads) followed by whole 31-byte records; 67 bytes gives k = 2, while 66 or 5 bytes is
  // refused.
  if (body.size() < 5 + kPassRecordSize || (body.size() - 5) % kPassRecordSize != 0) return std::nullopt;
  const size_t k = (body.size() - 5) / kPassRecordSize;
  // More than six records, or a first byte other than the pass-record command, is refused as well,
  // so malformed covers both the count and the command.
  if (k > 6 || body[0] != kPassRecord) return std::nullopt;
  std::vector<UploadedPassRecord> out;
  for (size_t i = 0; i < k; ++i) {
    // Record i starts at 5 + 31 i, and each field sits at a fixed offset within those 31 bytes.
    const uint8_t *r = body.data() + 5 + i * kPassRecordSize;
    UploadedPassRecord p;
    p.plate = Field(r, 10);
    p.recordType = r[10];
    p.auxPlate = Field(r + 11, 10);
    p.vehicleType = r[21];
    p.color = r[22];
    p.brand = r[23];
    p.time = GetU32(r + 24);
    p.remoteFlag = r[28];
    p.reliability = r[29];
    p.reserved = r[30];
    out.push_back(p);
  }
  return out;
}

std::optional<UploadedDeduction> DecodeDeduction(const Bytes &body) {
  // The body must be exactly 181 bytes: the command byte and one 180-byte record. Any other length
  // yields nullopt, which answer_request logs as a malformed deduction.
  if (body.size() != 1 + kDeductionSize || body[0] != kPayByCard) return std::nullopt;
  const uint8_t *r = body.data() + 1;
  UploadedDeduction d;
  d.plate = Field(r, 10);
  d.time = GetU32(r + 10);
  d.plateType = r[14];
  d.minutes = GetU32(r + 15);
  d.parkingFee = GetU16(r + 19);
  d.realFee = GetU16(r + 21);
  d.discount = GetU16(r + 23);
  d.payed = GetU16(r + 25);
  d.deductType = r[27];
  d.infoVersion = r[28];
  d.recordType = r[29];
  // The remaining 150 bytes, offsets 30 to 179 of the record, are kept raw.
  d.deductInfo.assign(r + 30, r + 180);
  return d;
}

Bytes LaneRequestReply(RequestScript &script, const Frame &request) {
  const uint8_t command = request.command();
  // Every reply body starts with the request's own command byte.
  Bytes body{command};
  if (command == kFull || command == kTemporary) {
    PutU16(body, Take<uint16_t>(script.authorizationResults, 1));
    // Zero padding after the 3 bytes of command and result puts the reason byte at index 23 and
    // the 0x2F fields from index 24, as RequestScript describes them.
    body.resize(23, 0);
    body.push_back(script.authorizationReason);
    if (command == kFull) {
      body.push_back(script.fullVehicleType);
      body.push_back(script.fullPlateType);
      body.push_back(script.fullBrand);
      PutU16(body, script.fullValidEndDay);
      body.push_back(script.fullRecordType);
      // The plate and the capture time of the request come back.
      const uint8_t *q = request.body.data();
      // The echoed plate (request bytes 1 to 10) and capture time (bytes 41 to 44) are read only
      // from a request of at least 55 bytes; a shorter request gets zeros in both.
      const bool whole = request.body.size() >= 55;
      for (size_t i = 0; i < 10; ++i) body.push_back(whole ? q[1 + i] : 0);
      PutU32(body, whole ? GetU32(q + 41) : 0);
    }
    return body;
  }
  // The other lane requests (0x34, 0x36, 0x3A, 0x3C) get just the command and a result, taken from
  // requestResults or 1 when that queue is empty.
  PutU16(body, Take<uint16_t>(script.requestResults, 1));
  return body;
}

Bytes PayCodeResultBody(const RequestScript &script) {
  Bytes body{kPayCode};
  PutU16(body, script.payCodeResult);
  // The plate is cut or NUL-padded to exactly 10 bytes: a 7-byte plate gets three NULs, and an
  // empty one gives ten.
  for (size_t i = 0; i < 10; ++i) body.push_back(i < script.payCodePlate.size() ? script.payCodePlate[i] : 0);
  PutU16(body, script.payCodeFee);
  return body;
}

void ServerSim::requests(const std::function<void(RequestScript &)> &change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The change runs under the mutex, so no answer is built from a script that is half edited.
  change(request_script_);
}

RequestLog ServerSim::request_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_log_;
}

size_t ServerSim::release_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = held_.size();
  // Held replies go out at once, in the order they were held, without replyDelay.
  for (const Bytes &bytes : held_) send_locked(bytes);
  held_.clear();
  return n;
}

size_t ServerSim::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::vector<UploadedPassRecord> ServerSim::acknowledged_pass_records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UploadedPassRecord> out;
  // Records of every acknowledged upload are gathered in upload order; if the lane sends an
  // acknowledged batch again, its records appear twice.
  for (const PassRecordUpload &u : request_log_.passUploads) {
    if (u.acknowledged) out.insert(out.end(), u.records.begin(), u.records.end());
  }
  return out;
}

// A reply to a device request: reply frame type, the given serial, DES.
void ServerSim::reply_locked(const Frame &request, uint16_t serial, Bytes body) {
  Frame reply;
  reply.link = 0;
  reply.type = static_cast<uint8_t>(request.type | 0x30);
  reply.serial = serial;
  reply.session = script_.sessionId;
  reply.coding = reply_coding(request.command());
  reply.nonce = nonce_;
  reply.body = std::move(body);
  Bytes bytes = Encode(reply, key_);
  // holdReplies counts down per command. With a count of 2, the next two replies to that command
  // are stored in held_ instead of sent, and only release_held sends them. A hold takes precedence
  // over replyDelay.
  if (auto hold = script_.holdReplies.find(request.command()); hold != script_.holdReplies.end() && hold->second > 0) {
    --hold->second;
    held_.push_back(std::move(bytes));
    return;
  }
  // With a delay, the encoded reply waits in pending_ together with its due time.
  if (script_.replyDelay.count() > 0) {
    pending_.emplace_back(Clock::now() + script_.replyDelay, std::move(bytes));
  } else {
    send_locked(bytes);
  }
}

void ServerSim::answer_request(const Frame &request) {
  // The script is edited in place: each request consumes at most one entry from the queue it uses.
  RequestScript &s = request_script_;
  const uint8_t command = request.command();
  switch (command) {
    case kFull:
    case kTemporary:
    case kCancel:
    case kPayOk:
    case kAuthException:
    case kRemoteKey:
      // Lane requests are answered with the request's own serial, subject to the script's hold or
      // delay in reply_locked.
      reply_locked(request, request.serial, LaneRequestReply(s, request));
      return;
    case kPassRecord:
    case kPayByCard: {
      const bool pass = command == kPassRecord;
      // There is one scripted answer per upload, taken from its command's queue; when the queue is
      // empty, the default is a Result with result 1, which acknowledges.
      const UploadAnswer answer = Take<UploadAnswer>(pass ? s.passRecordAnswers : s.payByCardAnswers, UploadAnswer{});
      // Acknowledged means result 1 with the request's own serial; WrongSerial also carries result
      // 1 but is never counted as acknowledged.
      const bool acknowledged = answer.kind == AnswerKind::Result && answer.result == 1;
      if (pass) {
        PassRecordUpload u;
        u.serial = request.serial;
        u.connection = connections_.load();
        u.at = Clock::now();
        // The two counts are read whenever the 5-byte header is present, even if the records after
        // it are malformed.
        if (request.body.size() >= 5) {
          u.useCount = GetU16(request.body.data() + 1);
          u.freeCount = GetU16(request.body.data() + 3);
        }
        auto records = DecodePassRecords(request.body);
        u.malformed = !records.has_value();
        if (records) u.records = std::move(*records);
        u.answer = answer;
        // A malformed batch is refused, never acknowledged.
        u.acknowledged = acknowledged && !u.malformed;
        request_log_.passUploads.push_back(u);
        // A malformed batch gets result 2 whatever result was scripted, unless the script asks for
        // no reply at all.
        if (u.malformed && answer.kind != AnswerKind::None) {
          Bytes body{command};
          PutU16(body, 2);
          reply_locked(request, request.serial, body);
          return;
        }
      } else {
        DeductionUpload d;
        d.serial = request.serial;
        d.connection = connections_.load();
        d.at = Clock::now();
        d.record = DecodeDeduction(request.body);
        d.answer = answer;
        // A malformed deduction still gets the scripted reply below; it is only not logged as
        // acknowledged.
        d.acknowledged = acknowledged && d.record.has_value();
        request_log_.deductionUploads.push_back(d);
      }
      if (answer.kind == AnswerKind::None) return;
      Bytes body{command};
      // WrongSerial replies with result 1 and the serial moved by 1000, wrapping within 16 bits:
      // request serial 65000 becomes 464.
      PutU16(body, answer.kind == AnswerKind::WrongSerial ? 1 : answer.result);
      const uint16_t serial =
          answer.kind == AnswerKind::WrongSerial ? static_cast<uint16_t>(request.serial + 1000) : request.serial;
      reply_locked(request, serial, body);
      return;
    }
    case kPayCode: {
      request_log_.payCodes.push_back(request);
      // The result comes later, unasked, as a server frame.
      Frame result;
      // This is a frame the server sends unasked: type 0x20 with the request's low four bits, and
      // its own serial from 0x8000 up, so the first logged 0x3E gets 0x8001 and the second 0x8002.
      result.type = static_cast<uint8_t>(0x20 | (request.type & 0x0F));
      result.serial = static_cast<uint16_t>(0x8000 + request_log_.payCodes.size());
      result.session = script_.sessionId;
      result.coding = reply_coding(kPayCode);
      result.nonce = nonce_;
      result.body = PayCodeResultBody(s);
      // It is always queued in pending_ for payCodeDelay, independent of replyDelay and
      // holdReplies, and the 0x3E request itself gets no direct reply.
      pending_.emplace_back(Clock::now() + s.payCodeDelay, Encode(result, key_));
      return;
    }
    case kLogReport:
      // Log reports are only recorded and get no reply; the same holds for any command that falls
      // to the default case.
      request_log_.logReports.push_back(request);
      return;
    default:
      return;
  }
}

}  // namespace srvsim
