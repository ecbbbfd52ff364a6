// Arbitrary header values for a post to "/init": the same-site check must
// stay inside its inputs, and whatever it accepts must be a form-encoded body
// sent to an address (an IP literal or localhost, with an optional port),
// with an Origin or a Referer, each that is present naming that host.
#include <arpa/inet.h>
#include <netinet/in.h>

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

bool Digits(const std::string &text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv4 literal, a bracketed IPv6 literal or "localhost", with an
// optional port of digits.
bool AddressHost(const std::string &host) {
  std::string name = host;
  std::string port;
  bool has_port = false;
  if (!name.empty() && name[0] == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      has_port = true;
      port = name.substr(close + 2);
    }
    in6_addr a6{};
    if (has_port && !Digits(port)) return false;
    return inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &a6) == 1;
  }
  const std::size_t colon = name.rfind(':');
  if (colon != std::string::npos) {
    has_port = true;
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (has_port && !Digits(port)) return false;
  if (Lower(name) == "localhost") return true;
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1;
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
  if (!AddressHost(fields[1])) abort();
  if (fields[2].empty() && fields[3].empty()) abort();
  if (!fields[2].empty() && !NamesHost(fields[2], fields[1])) abort();
  if (!fields[3].empty() && !NamesHost(fields[3], fields[1])) abort();
  return 0;
}
