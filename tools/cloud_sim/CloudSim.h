// Stand-in for the parking cloud's HTTP interfaces the image service uses:
// the credential request (GET with TenantId, DeviceId, RequestTime and
// Signature in an unescaped query), the upload callback that the object
// storage posts after storing a picture, and the upgrade-state reports.
#pragma once

#include "HttpStandIn.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

// What the credential service hands out. The secret travels DES-coded under
// the request key; the stand-in never sees the service's code for that.
struct Credentials {
  std::string key_id = "STS.TestKeyId0001";
  std::string key_secret = "TestSecret+/=0123456789abcdefghij";
  std::string sts_token = "CAIS-test-token/with+odd=chars";
  std::string endpoint;  // the storage stand-in's "address:port"
  std::string bucket = "parking-pictures";
};

// How the credential service answers.
enum class StsMode {
  kOk,
  kStateFalse,      // <State>false</State>
  kMissing,         // one element left out (named by set_mode's second argument)
  kNotXml,          // a body that is not XML
  kEmpty,           // 200 with no body
  kHttp500,         // server error
  kHttp403,         // refused
  kBadSecret,       // KeySecret that does not decrypt (bad length)
  kStateTrueCaps,   // <State>TRUE</State>
};

struct StsRequest {
  std::string target;               // as it arrived
  std::map<std::string, std::string> query;
  bool signature_ok = false;        // the Signature decrypts to the DeviceId
  bool author_ok = false;           // "x-oss-meta-author: Tessavoric"
};

class CloudSim : public HttpStandIn {
 public:
  CloudSim(std::string address, std::uint16_t port, std::string device_key, Credentials credentials);

  void set_mode(StsMode mode, std::string missing = "");
  void set_credentials(const Credentials &credentials);
  Credentials credentials() const;

  std::string sts_url() const { return "http://" + host() + "/Zimdex/a/upload/stsToken"; }
  std::string callback_url() const { return "http://" + host() + "/Zimdex/a/upload/cb"; }

  std::vector<StsRequest> sts_requests() const;
  // Each callback's form fields, decoded.
  std::vector<std::map<std::string, std::string>> callbacks() const;

  // The upgrade-state reports of one device, in arrival order, each as
  // "code desc percent".
  std::vector<std::string> upgrade_reports(const std::string &device_id) const;

  HttpReply handle(const HttpRequest &request) override;

 private:
  HttpReply credential_answer(const HttpRequest &request);

  mutable std::mutex mutex_;
  std::string device_key_;
  Credentials credentials_;
  StsMode mode_ = StsMode::kOk;
  std::string missing_;
  std::vector<StsRequest> requests_;
  std::vector<std::map<std::string, std::string>> callbacks_;
  std::vector<std::pair<std::string, std::string>> upgrade_reports_;  // device id, report
};

}  // namespace cloudsim
