/*
 * Simulates the cloud's HTTP side. handle routes each request by method and path to the credential
 * answer, the upload-callback recorder or the upgrade-state recorder, and answers 404 for anything
 * else. Each route records what it saw under mutex_, so a test can read sts_requests, callbacks
 * and upgrade_reports while connection threads keep writing. set_mode and set_credentials change
 * how later credential requests are answered. A correctly signed request gets the credentials as
 * XML, with the secret DES-coded under the same per-request key that checked the signature.
 */
#include "CloudSim.h"

#include "SimCodec.h"

namespace cloudsim {

CloudSim::CloudSim(std::string address, std::uint16_t port, std::string device_key, Credentials credentials)
    : HttpStandIn(std::move(address), port), device_key_(std::move(device_key)), credentials_(std::move(credentials)) {}

void CloudSim::set_mode(StsMode mode, std::string missing) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  missing_ = std::move(missing);
}

void CloudSim::set_credentials(const Credentials &credentials) {
  std::lock_guard lock(mutex_);
  credentials_ = credentials;
}

Credentials CloudSim::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::vector<StsRequest> CloudSim::sts_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::map<std::string, std::string>> CloudSim::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

HttpReply CloudSim::handle(const HttpRequest &request) {
  if (request.method == "GET" && request.path == "/Zimdex/a/upload/stsToken") return credential_answer(request);
  if (request.method == "POST" && request.path == "/Zimdex/a/upload/cb") {
    std::lock_guard lock(mutex_);
    // The body is form-decoded before it is kept, so a '+' in a field arrives as a blank and %XX
    // as its byte.
    callbacks_.push_back(decode_form(request.body));
    return {200, "application/json", "{\"Status\":\"OK\"}"};
  }
  if (request.method == "GET" && request.path == "/Zimdex/a/upgradeState") {
    // The query is not escaped by the device (a URL may stand in desc):
    // the values are kept as sent.
    std::map<std::string, std::string> query = split_query(request.query);
    std::lock_guard lock(mutex_);
    // Fields absent from the query come back empty from operator[]. So "code=1&desc=x&percent=50"
    // is stored as "1 x 50", while a query with only deviceid is stored as two blanks.
    upgrade_reports_.push_back({query["deviceid"], query["code"] + " " + query["desc"] + " " + query["percent"]});
    return {200, "text/plain", "ok"};
  }
  return {404, "text/plain", "not found"};
}

std::vector<std::string> CloudSim::upgrade_reports(const std::string &device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto &[id, report] : upgrade_reports_) {
    if (id == device_id) out.push_back(report);
  }
  return out;
}

HttpReply CloudSim::credential_answer(const HttpRequest &request) {
  std::lock_guard lock(mutex_);
  StsRequest seen;
  seen.target = request.target;
  seen.query = split_query(request.query);
  // The header name matches in any case, but the value must match exactly.
  seen.author_ok = request.header("x-oss-meta-author") == "Tessavoric";
  // The signature: the device id DES-coded under the request key, which
  // comes from the UTC second that RequestTime (UTC+8) names.
  std::uint32_t seconds = 0;
  std::string coded;
  std::string device_id;
  // A RequestTime that is not 14 digits leaves key empty, which fails signature_ok below before
  // any decoding is tried.
  const std::string key = parse_request_time(seen.query["RequestTime"], seconds) ? request_key(seconds, device_key_)
                                                                                  : std::string();
  // Each step short-circuits. A Signature that is not valid Base64, a ciphertext that is not a
  // whole number of 8-byte blocks, bad padding, or a decoded id that differs from DeviceId each
  // refuse. An empty DeviceId is refused even when it matches.
  seen.signature_ok = !key.empty() && unbase64(seen.query["Signature"], coded) &&
                      des_ecb_decrypt(coded, key, device_id) && device_id == seen.query["DeviceId"] &&
                      !device_id.empty();
  // Every credential request is recorded, refused or not, so a test can inspect what a refused
  // device sent.
  requests_.push_back(seen);

  // Signature and author are checked before mode_, so each failure mode applies only to requests
  // that would otherwise succeed.
  if (!seen.signature_ok || !seen.author_ok) return {403, "text/plain", "signature refused"};
  switch (mode_) {
    case StsMode::kHttp500:
      return {500, "text/plain", "internal error"};
    case StsMode::kHttp403:
      return {403, "text/plain", "refused"};
    case StsMode::kEmpty:
      return {200, "application/xml", ""};
    case StsMode::kNotXml:
      return {200, "application/xml", "this is not a document"};
    default:
      break;
  }
  // The secret is coded under the same request key the signature used, so the device must derive
  // that key again to read it. base64("1234567") decodes to seven bytes, not a multiple of eight,
  // so DES decryption of it must fail.
  const std::string secret = mode_ == StsMode::kBadSecret ? base64("1234567") : base64(des_ecb_encrypt(credentials_.key_secret, key));
  const std::string state = mode_ == StsMode::kStateFalse ? "false" : mode_ == StsMode::kStateTrueCaps ? "TRUE" : "true";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Result>";
  auto element = [&](const std::string &name, const std::string &value) {
    // kMissing drops only the element whose name equals missing_; a name outside these six leaves
    // the document whole unless it is "Result".
    if (mode_ == StsMode::kMissing && missing_ == name) return;
    xml += "<" + name + ">" + value + "</" + name + ">";
  };
  element("State", state);
  element("KeyId", credentials_.key_id);
  element("KeySecret", secret);
  element("StsToken", credentials_.sts_token);
  element("Endpoint", credentials_.endpoint);
  element("Bucket", credentials_.bucket);
  xml += "</Result>\n";
  // Naming "Result" replaces the whole document with one under a different root element that still
  // holds a true State.
  if (mode_ == StsMode::kMissing && missing_ == "Result") xml = "<Answer><State>true</State></Answer>";
  return {200, "application/xml", xml};
}

}  // namespace cloudsim
