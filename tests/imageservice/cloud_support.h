// The parking cloud and the object storage on loopback for the image
// service's in-process tests (127.0.5.1 and 127.0.5.2): the credentials
// the cloud hands out name the storage as their endpoint, and the storage
// takes their keys.
#pragma once

#include "CloudSim.h"
#include "StorageSim.h"

#include <string>

namespace wuva_test {

class CloudStandIns {
 public:
  explicit CloudStandIns(const char *device_key);
  // Starts both and links them; false when either cannot start.
  bool start();
  void stop();
  // The cloud hands out c from now on, and the storage takes its keys.
  void use_credentials(const cloudsim::Credentials &c);

  cloudsim::CloudSim cloud;
  cloudsim::StorageSim storage;
};

// "image.conf" of a device that uploads to cloud: id, key, the store type,
// the cloud's credential and callback URLs, tenant T1 and channel C1.
std::string cloud_conf(const cloudsim::CloudSim &cloud, const char *device_id, const char *device_key,
                       const char *store_type);

}  // namespace wuva_test
