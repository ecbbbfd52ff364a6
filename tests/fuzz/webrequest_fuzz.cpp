// Arbitrary header values for a post to "/init": the same-site check must
// stay inside its inputs, and whatever it accepts must be a form-encoded body
// whose Origin and Referer, when present, name the request's own host.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WuvaWeb.h"

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An http or https URL of exactly this host (and port), with nothing or a
// path, query or fragment after it.
bool NamesHost(const std::string &url, const std::string &host) {
  const std::string u = Lower(url);
  const std::string h = Lower(host);
  for (const std::string scheme : {"http://", "https://"}) {
    const std::string base = scheme + h;
    if (u.compare(0, base.size(), base) != 0) continue;
    if (u.size() == base.size()) return true;
    const char next = u[base.size()];
    if (next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Fields separated by NUL: content type, host, origin, referer.
  std::string fields[4];
  std::size_t field = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && field < 3) {
      ++field;
      continue;
    }
    fields[field] += static_cast<char>(data[i]);
  }
  WuvaWebRequest request;
  request.method = "POST";
  request.uri = "/init";
  request.content_type = fields[0];
  request.host = fields[1];
  request.origin = fields[2];
  request.referer = fields[3];
  if (!wuva_web_same_site_form(request)) return 0;
  std::string type = Lower(fields[0].substr(0, fields[0].find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  if (type != "application/x-www-form-urlencoded") abort();
  if (!fields[2].empty() && !NamesHost(fields[2], fields[1])) abort();
  if (!fields[3].empty() && !NamesHost(fields[3], fields[1])) abort();
  return 0;
}
