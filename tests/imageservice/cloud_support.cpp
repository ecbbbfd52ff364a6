/*
 * Sets up the loopback parking cloud and object storage for the image-service tests, and writes
 * the "image.conf" text that points a device at that cloud.
 */
#include "cloud_support.h"

namespace wuva_test {

CloudStandIns::CloudStandIns(const char *device_key)
    : cloud("127.0.5.1", 0, device_key, cloudsim::Credentials{}), storage("127.0.5.2", 0, cloudsim::StorageKeys{}) {}

bool CloudStandIns::start() {
  if (!cloud.start() || !storage.start()) return false;
  cloudsim::Credentials c = cloud.credentials();
  c.endpoint = storage.host();
  use_credentials(c);
  return true;
}

void CloudStandIns::stop() {
  cloud.stop();
  storage.stop();
}

void CloudStandIns::use_credentials(const cloudsim::Credentials &c) {
  cloud.set_credentials(c);
  storage.set_keys({c.key_id, c.key_secret, c.sts_token, c.bucket});
}

std::string cloud_conf(const cloudsim::CloudSim &cloud, const char *device_id, const char *device_key,
                       const char *store_type) {
  // Tenant T1 and channel C1 are fixed here, and each key ends with a plain "\n".
  return std::string("7E=") + device_id + "\n7F=" + device_key + "\n41=" + store_type + "\n43=" + cloud.sts_url() +
         "\n44=T1\n45=C1\n46=" + cloud.callback_url() + "\n";
}

}  // namespace wuva_test
