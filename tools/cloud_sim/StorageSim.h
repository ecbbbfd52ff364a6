// Stand-in for the object storage: takes signed PUTs of objects (path style,
// "/bucket/object"), checks the signature with the plain secret, the
// security token, the author and content-type headers and Content-MD5,
// stores the object, and carries out the upload callback: it decodes the
// "x-oss-callback" header, fills in ${object} and ${bucket} and posts the
// body to the callback URL. It can refuse with 403 a number of times, or
// fail every request with 500.
#pragma once

#include "HttpStandIn.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

struct StorageKeys {
  std::string key_id;
  std::string key_secret;
  std::string sts_token;
  std::string bucket;
};

class StorageSim : public HttpStandIn {
 public:
  StorageSim(std::string address, std::uint16_t port, StorageKeys keys);

  void set_keys(const StorageKeys &keys);
  // The next n PUTs are refused with 403 (as an expired token is).
  void refuse_next(int n);
  // Every PUT fails with 500 while set.
  void set_failing(bool failing);
  // Whether to check Content-MD5 and to carry out the callback.
  void set_callbacks(bool on);
  // Forgets every stored object and refusal.
  void clear();

  std::map<std::string, std::string> objects() const;       // object name -> bytes
  std::map<std::string, int> stored_counts() const;         // object name -> times stored
  std::vector<std::string> refusals() const;                // reasons of refused PUTs
  std::vector<std::string> order() const;                   // object names in the order stored
  int callbacks_failed() const;

  HttpReply handle(const HttpRequest &request) override;

 private:
  std::string check(const HttpRequest &request, const std::string &object) const;
  bool post_callback(const std::string &header, const std::string &object, std::string &answer) const;

  mutable std::mutex mutex_;
  StorageKeys keys_;
  int refuse_ = 0;
  bool failing_ = false;
  bool callbacks_ = true;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> counts_;
  std::vector<std::string> refusals_;
  std::vector<std::string> order_;
  int callbacks_failed_ = 0;
};

}  // namespace cloudsim
