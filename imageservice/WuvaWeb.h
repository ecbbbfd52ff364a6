// Local web server of the image service (TCP 18009): the initialisation
// page, the device id, the connectivity check, the monitor image and the
// pictures of the picture tree. It runs on the main thread, polled from the
// service's loop, one request at a time; only the connectivity check runs
// on a thread of its own (one at a time), so a slow host never stalls the
// loop. Each address holds a few connections at most, a request, head and
// body, must arrive whole within a few seconds, and a reply that falls
// behind a low minimum rate is cut off while a place is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Module convention: 0 when the listener is up, 1 when the port cannot be
// bound. SIGPIPE is ignored from here on, so a peer that closes early does
// not end the service.
int wuva_web_init();
// Closes the listener and every connection.
void wuva_web_destroy();
// One poll of the server, waiting at most 200 ms (less when a signal
// arrives, so the loop sees its request at once).
void wuva_web_poll();

// One request as the server received it: method, path (decoded, without
// query), body, and the header fields the initialisation checks (empty when
// absent).
struct WuvaWebRequest {
  std::string method;
  std::string uri;
  std::string body;
  std::string content_type;
  std::string host;
  std::string origin;
  std::string referer;
};

// What goes back. A file reply streams fd (owned by the reply until it is
// handed to the server) of file_size bytes instead of body.
struct WuvaWebReply {
  unsigned status = 501;
  std::string content_type;  // empty: no Content-Type field
  std::string body;
  int fd = -1;
  std::uint64_t file_size = 0;
  bool reboot_after = false;  // reboot the camera once the reply is sent
  WuvaWebReply() = default;
  WuvaWebReply(WuvaWebReply &&other) noexcept;
  WuvaWebReply &operator=(WuvaWebReply &&other) noexcept;
  ~WuvaWebReply();
};

// Whether a post to "/init" is the page's own form: a form-encoded body
// (any parameters after ";"), a Host that is an address (see below), and
// an Origin or a Referer, each that is present naming that Host (an http
// or https URL of that host and port, case ignored).
bool wuva_web_same_site_form(const WuvaWebRequest &request);

// Whether a Host field names the camera by its address: an IPv4 literal,
// an IPv6 literal in brackets, or "localhost", each with an optional port.
bool wuva_web_address_host(std::string_view host);

// Request dispatch by method and path. (The server itself answers "/ping"
// off the main loop; called directly, the check runs here.)
WuvaWebReply wuva_web_handler(const WuvaWebRequest &request);

// The monitor image (an SVG star) served under "/monitor/images/...".
const std::string &wuva_web_monitor_image();

// Connectivity check: a GET of the public site's home page and one of the
// cloud's base address; each flag becomes 1 when its request got a 2xx
// answer, else 0. Each probe gives up after about 2 s.
void wuva_handleimage_probe_network(int *public_site, int *cloud);
// Tests point the check at their own hosts; empty texts restore the
// built-in ones.
void wuva_handleimage_set_probe_urls(const std::string &public_site, const std::string &cloud);
