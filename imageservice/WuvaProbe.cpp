#include "JuxSettings.h"
#include "WuvaHttpGet.h"
#include "WuvaLog.h"
#include "WuvaWeb.h"

#include <mutex>

namespace {

// Time allowed to one probe, connection included.
constexpr long kProbeBudgetMs = 2000;

std::mutex g_probe_mutex;
std::string g_public_url;
std::string g_cloud_url;

int probe(const std::string &url) {
  wuva_print("http request : %s\n", wuva_escape(url).c_str());
  // The page waits for both probes: each gets a short budget of its own,
  // so a host that accepts and never answers cannot hold the check.
  WuvaHttpOptions options;
  options.connect_timeout_s = 2;
  options.total_timeout_ms = kProbeBudgetMs;
  const WuvaHttpResult result = wuva_http_get(url, options);
  if (result.sent && result.status >= 200 && result.status <= 299) return 1;
  wuva_print("check upload config aose error : %s\n",
             wuva_escape(result.sent ? "status " + std::to_string(result.status) : result.reason).c_str());
  return 0;
}

}  // namespace

void wuva_handleimage_set_probe_urls(const std::string &public_site, const std::string &cloud) {
  std::lock_guard lock(g_probe_mutex);
  g_public_url = public_site;
  g_cloud_url = cloud;
}

void wuva_handleimage_probe_network(int *public_site, int *cloud) {
  std::string public_url, cloud_url;
  {
    std::lock_guard lock(g_probe_mutex);
    public_url = g_public_url.empty() ? jux::settings::kProbePublicUrl : g_public_url;
    cloud_url = g_cloud_url.empty() ? jux::settings::kCloudBaseUrl : g_cloud_url;
  }
  const int public_ok = probe(public_url);
  const int cloud_ok = probe(cloud_url);
  if (public_site != nullptr) *public_site = public_ok;
  if (cloud != nullptr) *cloud = cloud_ok;
}
