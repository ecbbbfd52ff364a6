// cloud_sim: plays the parking cloud's HTTP interface that the image service
// uses (credential request, upload callback, upgrade-state reports) and the
// object storage whose address the credentials name, and prints what each
// receives until interrupted. Its defaults are the image service's: the
// cloud's base address and the device key a device starts with
// (foundation/JuxSettings.h), so a service whose "image.conf" names no
// credential or callback URL (keys 43, 46) reaches it as it is.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CloudSim.h"
#include "JuxSettings.h"
#include "StorageSim.h"

namespace {

// Set from the SIGINT and SIGTERM handlers and read by the polling loop in main; volatile
// sig_atomic_t is the type a handler may write safely.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Host and port of an "http://host[:port][/...]" address.
bool SplitHttpUrl(const std::string &url, std::string &host, unsigned &port) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = url.substr(scheme.size());
  const std::string authority = rest.substr(0, rest.find('/'));
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  port = colon == std::string::npos ? 80 : static_cast<unsigned>(std::atoi(authority.c_str() + colon + 1));
  return !host.empty() && port > 0 && port < 65536;
}

// The dotted IPv4 address of a host name ("localhost" -> "127.0.0.1").
std::string Ipv4Of(const std::string &host) {
  // Takes the first IPv4 result of the lookup. When the lookup fails, the name is returned
  // unchanged, so an address that is already dotted, or cannot be resolved, passes through as
  // given.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

void Usage(FILE *to, const std::string &address, unsigned port) {
  fprintf(to,
          "usage: cloud_sim [--address A] [--port N] [--storage-port N] [--key K]\n"
          "Plays the parking cloud for the image service (credential request, upload callback,\n"
          "upgrade-state reports) and the object storage its credentials name; prints every credential\n"
          "request, stored object, refused upload and callback. Defaults are the image service's own:\n"
          "  --address A       listen address of both (default %s, the host of %s)\n"
          "  --port N          the cloud's port (default %u)\n"
          "  --storage-port N  the storage's port (default: any free port, printed at start)\n"
          "  --key K           the device's DES key, to check the credential request's signature\n"
          "                    (default: the built-in key a device starts with)\n"
          "No standard-input commands.\n",
          address.c_str(), jux::settings::kCloudBaseUrl, port);
}

}  // namespace

int main(int argc, char **argv) {
  std::string host;
  unsigned port = 0;
  if (!SplitHttpUrl(jux::settings::kCloudBaseUrl, host, port)) {
    fprintf(stderr, "cloud_sim: the built-in cloud address %s is no http address\n", jux::settings::kCloudBaseUrl);
    return 1;
  }
  std::string address = Ipv4Of(host);
  unsigned storagePort = 0;
  std::string key = jux::settings::kDeviceKey;
  // Every option except --help takes the next argument as its value, so an option given last with
  // no value prints the usage and exits with 2. An unknown option does the same.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout, address, port);
      return 0;
    }
    const char *value = i + 1 < argc ? argv[++i] : nullptr;
    if (value == nullptr) {
      Usage(stderr, address, port);
      return 2;
    }
    if (arg == "--address") {
      address = value;
    } else if (arg == "--port") {
      port = static_cast<unsigned>(std::atoi(value));
    } else if (arg == "--storage-port") {
      storagePort = static_cast<unsigned>(std::atoi(value));
    } else if (arg == "--key") {
      key = value;
    } else {
      Usage(stderr, address, port);
      return 2;
    }
  }
  // A --port of 0 is refused, which also catches a value atoi cannot read. A storage port of 0 is
  // allowed and leaves the choice to the system.
  if (port == 0 || port > 65535 || storagePort > 65535) {
    Usage(stderr, address, port);
    return 2;
  }

  cloudsim::CloudSim cloud(address, static_cast<uint16_t>(port), key, cloudsim::Credentials{});
  cloudsim::StorageSim storage(address, static_cast<uint16_t>(storagePort), cloudsim::StorageKeys{});
  if (!cloud.start() || !storage.start()) {
    fprintf(stderr, "cloud_sim: cannot listen on %s:%u (cloud) and %s:%u (storage): %s\n", address.c_str(), port,
            address.c_str(), storagePort, strerror(errno));
    return 1;
  }
  // The credentials name the storage; the storage takes what they hand out.
  cloudsim::Credentials credentials = cloud.credentials();
  // This is read after both have started, so the endpoint the cloud hands out names the address
  // the storage listens on, including a port the system chose when --storage-port was 0.
  credentials.endpoint = storage.host();
  cloud.set_credentials(credentials);
  storage.set_keys({credentials.key_id, credentials.key_secret, credentials.sts_token, credentials.bucket});
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  printf("cloud_sim: cloud on %s (%s), storage on %s, bucket %s\n", cloud.host().c_str(), cloud.sts_url().c_str(),
         storage.host().c_str(), credentials.bucket.c_str());
  fflush(stdout);

  // Each counter is the index of the first entry not yet printed. Every 50 ms the loop fetches the
  // whole lists again and prints only their tails, so nothing is printed twice.
  size_t requests = 0, stored = 0, refused = 0, callbacks = 0;
  while (g_stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto sts = cloud.sts_requests();
    for (; requests < sts.size(); ++requests) {
      const auto &r = sts[requests];
      const auto id = r.query.find("DeviceId");
      printf("credential request of device %s: %s\n", id != r.query.end() ? id->second.c_str() : "?",
             r.signature_ok && r.author_ok ? "answered" : "refused (signature or author header wrong)");
    }
    const auto order = storage.order();
    // The objects map is copied only when something new was stored. The size shown is the object's
    // current size: a name stored twice appears twice in the order, both times with its latest
    // bytes, and a name no longer in the map prints 0 bytes.
    if (stored < order.size()) {
      const auto objects = storage.objects();
      for (; stored < order.size(); ++stored) {
        const auto object = objects.find(order[stored]);
        printf("stored %s (%zu bytes)\n", order[stored].c_str(), object != objects.end() ? object->second.size() : 0);
      }
    }
    const auto refusals = storage.refusals();
    for (; refused < refusals.size(); ++refused) printf("refused an upload: %s\n", refusals[refused].c_str());
    const auto calls = cloud.callbacks();
    for (; callbacks < calls.size(); ++callbacks) {
      std::string fields;
      for (const auto &[name, value] : calls[callbacks]) fields += " " + name + "=" + value;
      printf("upload callback:%s\n", fields.c_str());
    }
    fflush(stdout);
  }
  cloud.stop();
  storage.stop();
  return 0;
}
