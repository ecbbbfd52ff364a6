/*
 * Builds canned JSON answers for the ETC unit with a small hand-written writer, and serves them
 * over HTTP. For each request, handle() parses the body, records the request, and under one mutex
 * picks an answer: a repeat's stored answer, a refusal for an unreachable plate, the next scripted
 * answer, or the default. It records a charge when a deduction succeeds. It then runs the
 * deduction hook, optionally waits out the answer's delay, which Release cuts short, and replies.
 * Shutdown releases, stops and clears the release flag, so a later start delays answers again.
 */
#include "EtcHttpSim.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>

namespace etcsim {

namespace {

// Quotes a text as a JSON string (the stand-in's own writer).
std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Field(const std::string &key, const std::string &text) { return Quote(key) + ":" + Quote(text); }
// Writes the integer bare, without quotes.
std::string Number(const std::string &key, int n) { return Quote(key) + ":" + std::to_string(n); }

}  // namespace

UnitAnswer ReadOk(const std::string &plateUtf8, const std::string &colour, const std::string &vehicleType,
                  const std::string &balance) {
  UnitAnswer a;
  a.body = "{" + Field("rCode", "0000") + "," + Field("rMsg", "ok") + "," + Field("vehplateNo", plateUtf8) + "," +
           Field("vehplateColor", colour) + "," + Field("vehicleType", vehicleType) + "," +
           Field("balance", balance) + "}";
  return a;
}

UnitAnswer DeductOk(const Deduction &d) {
  UnitAnswer a;
  a.body = "{" + Field("rCode", "0000") + "," + Field("paySerialNo", d.paySerialNo) + "," +
           Number("transAmount", d.transAmount) + "," + Field("cardChipNo", d.cardChipNo) + "," +
           Field("terminalId", d.terminalId) + "," + Field("psamId", d.psamId) + "," +
           Field("cardSerialNo", d.cardSerialNo) + "," + Field("psamSerialNo", d.psamSerialNo) + "," +
           Field("cardRnd", d.cardRnd) + "," + Field("tac", d.tac) + "," + Field("cardNetNo", d.cardNetNo) + "," +
           Number("transBeforeBalance", d.transBeforeBalance) + "," + Number("balance", d.balance) + "," +
           Field("transType", d.transType) + "," + Field("cardType", d.cardType) + "," +
           Field("deviceType", d.deviceType) + "," + Field("deviceNo", d.deviceNo) + "," + Field("obuId", d.obuId) +
           "," + Field("vehicleType", d.vehicleType) + "," + Field("algorithmType", d.algorithmType) + "," +
           Field("issuerIdentifier", d.issuerIdentifier) + "," + Field("serialNumber", d.serialNumber) + "}";
  return a;
}

UnitAnswer Refused() {
  UnitAnswer a;
  a.body = "{" + Field("rCode", "0001") + "," + Field("rMsg", "refused") + "}";
  return a;
}

UnitAnswer NoCode() {
  UnitAnswer a;
  a.body = "{" + Field("rMsg", "no code") + "}";
  return a;
}

UnitAnswer NotJson() {
  UnitAnswer a;
  a.body = "Service Unavailable";
  return a;
}

UnitAnswer Oversize() {
  UnitAnswer a;
  // The pad of 800 'x' bytes alone makes the body longer than 766 bytes.
  a.body = "{" + Field("rCode", "0000") + "," + Field("pad", std::string(800, 'x')) + "}";
  return a;
}

// For example, with body {"rCode":"0000"} (16 bytes) and a target of 100, head is {"rCode":"0000"
// plus ,"pad":" (23 bytes), fill is 100-23-2=75, and the body comes to exactly 100 bytes. For a
// target of 25 or less, fill is 0 and the body is 25 bytes. A body with no '}', such as NotJson's,
// is returned unchanged.
UnitAnswer Padded(UnitAnswer answer, size_t bytes) {
  // Before the closing brace of the object.
  const size_t close = answer.body.rfind('}');
  if (close == std::string::npos) return answer;
  const std::string head = answer.body.substr(0, close) + "," + Quote("pad") + ":\"";
  const size_t fill = bytes > head.size() + 2 ? bytes - head.size() - 2 : 0;
  answer.body = head + std::string(fill, 'x') + "\"}";
  return answer;
}

UnitAnswer Late(UnitAnswer answer, int ms) {
  answer.delayMs = ms;
  return answer;
}

EtcHttpSim::EtcHttpSim(std::string address, std::uint16_t port) : HttpStandIn(std::move(address), port) {
  default_ = Refused();
}

EtcHttpSim::~EtcHttpSim() { Shutdown(); }

void EtcHttpSim::Script(UnitAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(answer));
}

void EtcHttpSim::SetDefault(UnitAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(answer);
}

void EtcHttpSim::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void EtcHttpSim::Shutdown() {
  Release();
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = false;
}

size_t EtcHttpSim::Count(const std::string &sType) const {
  return requests_.count_if([&](const UnitRequest &r) { return r.sType == sType; });
}

size_t EtcHttpSim::Charges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return charges_.size();
}

std::vector<EtcHttpSim::Charge> EtcHttpSim::ChargedTransactions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return charges_;
}

void EtcHttpSim::ChargeEveryRequest(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  chargeEveryRequest_ = on;
}

void EtcHttpSim::SetOnBoardUnit(std::string plateUtf8) {
  std::lock_guard<std::mutex> lock(mutex_);
  onBoardUnit_ = std::move(plateUtf8);
}

namespace {

// A text field of a JSON body ("" when missing or not a text).
std::string TextOf(const cJSON *j, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(j, key);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

bool Succeeds(const std::string &body) {
  std::unique_ptr<cJSON, void (*)(cJSON *)> j(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
  // rfind at position 0 is a prefix test, so any rCode beginning with "0000" counts as success. An
  // unparsable body is never a success.
  return j && TextOf(j.get(), "rCode").rfind("0000", 0) == 0;
}

}  // namespace

cloudsim::HttpReply EtcHttpSim::handle(const cloudsim::HttpRequest &request) {
  UnitRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  seen.contentType = request.header("Content-Type");
  seen.body = request.body;
  std::string serial;
  Charge charge;
  // A body that is not JSON leaves sType empty and no serial, so the request is answered from the
  // script and charged nothing.
  if (cJSON *j = cJSON_ParseWithLength(request.body.data(), request.body.size())) {
    seen.sType = TextOf(j, "sType");
    if (seen.sType == "9001") {
      serial = TextOf(j, "paySerialNo");
      charge.plateUtf8 = TextOf(j, "vehplateNo");
      const cJSON *amount = cJSON_GetObjectItemCaseSensitive(j, "transAmount");
      // A missing or non-numeric transAmount is recorded as 0 fen.
      charge.amountFen = cJSON_IsNumber(amount) ? amount->valueint : 0;
    }
    cJSON_Delete(j);
  }
  UnitAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup is skipped when there is no paySerialNo or every request is charged anew; repeat
    // is then end() and no earlier answer is reused.
    const auto repeat = serial.empty() || chargeEveryRequest_ ? charged_.end() : charged_.find(serial);
    if (repeat != charged_.end()) {
      // The transaction was made: its answer again, nothing charged.
      answer.body = repeat->second.body;
    } else if (seen.sType == "9001" && !onBoardUnit_.empty() && charge.plateUtf8 != onBoardUnit_) {
      // No such on-board unit within reach.
      answer = Refused();
    } else if (script_.empty()) {
      answer = default_;
    } else {
      answer = std::move(script_.front());
      script_.pop_front();
    }
    // The charge is recorded here, before the hook and the delay. With ChargeEveryRequest, each
    // success adds a Charge, and charged_[serial] keeps only the latest.
    if (!serial.empty() && repeat == charged_.end() && Succeeds(answer.body)) {
      charge.paySerialNo = serial;
      charged_[serial] = {answer.body, charge};
      charges_.push_back(charge);
    }
  }
  // Decided before seen is moved into the log.
  const bool deduction = seen.sType == "9001";
  requests_.add(std::move(seen));
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deduction) hook = onDeduction_;
  }
  if (hook) hook();
  if (answer.delayMs > 0) {
    // wait_for releases mutex_ while it sleeps. The predicate returns at once when released_ is
    // already set, and ends the wait when Release notifies.
    std::unique_lock<std::mutex> lock(mutex_);
    released_cv_.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [&] { return released_; });
  }
  cloudsim::HttpReply reply;
  reply.status = answer.status;
  // Every reply is labelled JSON, including NotJson's plain-text body.
  reply.content_type = "application/json;charset=UTF-8";
  reply.body = std::move(answer.body);
  return reply;
}

void EtcHttpSim::OnDeductionRequest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onDeduction_ = std::move(hook);
}

}  // namespace etcsim
