#include "HttpStandIn.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace cloudsim {

namespace {

struct Pending {
  HttpRequest request;
};

// libmicrohttpd calls this with the raw URI before any decoding. Its return value becomes the
// connection's *con_cls, which is how on_request and on_completed find the Pending.
void *on_uri(void *, const char *uri, MHD_Connection *) {
  auto *pending = new Pending;  // freed by on_completed
  pending->request.target = uri != nullptr ? uri : "";
  const std::size_t q = pending->request.target.find('?');
  pending->request.path = pending->request.target.substr(0, q);
  if (q != std::string::npos) pending->request.query = pending->request.target.substr(q + 1);
  return pending;
}

// Runs whenever a request ends, including on error or timeout, so each Pending from on_uri is
// freed exactly here.
void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Pending *>(*con_cls);
  *con_cls = nullptr;
}

MHD_Result collect_header(void *cls, MHD_ValueKind, const char *key, const char *value) {
  static_cast<HttpRequest *>(cls)->headers.emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result on_request(void *cls, MHD_Connection *connection, const char *, const char *method, const char *,
                      const char *upload_data, std::size_t *upload_data_size, void **con_cls) {
  auto *pending = static_cast<Pending *>(*con_cls);
  // No Pending means on_uri did not run for this connection; MHD_NO closes it.
  if (pending == nullptr) return MHD_NO;
  // Each body chunk is appended and marked consumed by zeroing the size. libmicrohttpd keeps
  // calling until the body is exhausted, then calls once more with size 0.
  if (*upload_data_size > 0) {
    pending->request.body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  // An empty method marks the first call, because later calls always have it set.
  if (pending->request.method.empty()) {
    // First call: headers are complete, the body (if any) follows.
    pending->request.method = method;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &pending->request);
    return MHD_YES;
  }
  // Reaching here means the headers were seen and the body is complete, so the whole request goes
  // to the subclass.
  const HttpReply reply = static_cast<HttpStandIn *>(cls)->handle(pending->request);
  // MUST_COPY makes libmicrohttpd copy the body, so reply can be destroyed when this function
  // returns.
  MHD_Response *response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
  const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  // This drops only this function's reference; the queued response is kept until it has been sent.
  MHD_destroy_response(response);
  return result;
}

}  // namespace

// Linear search in arrival order with a case-insensitive comparison; for a repeated header the
// first value wins.
std::string HttpRequest::header(const std::string &name, bool *present) const {
  for (const auto &[key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      if (present != nullptr) *present = true;
      return value;
    }
  }
  if (present != nullptr) *present = false;
  return {};
}

HttpStandIn::HttpStandIn(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {}

HttpStandIn::~HttpStandIn() { stop(); }

bool HttpStandIn::start() {
  // Already running: a second start does nothing and reports success.
  if (daemon_ != nullptr) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  // Only dotted IPv4 text is accepted; a hostname or an IPv6 address fails here.
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) return false;
  // The socket binds to address_ through MHD_OPTION_SOCK_ADDR. Address reuse lets a restart bind
  // the same port right after stop, and idle connections close after 30 seconds.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, port_, nullptr,
                             nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_URI_LOG_CALLBACK, &on_uri, this, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
                             this, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                             MHD_OPTION_END);
  if (daemon_ == nullptr) return false;
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // When port_ was 0 the system chose the port; reading it back makes host() and any later start
  // use the bound one.
  if (info != nullptr && info->port != 0) port_ = info->port;
  return true;
}

void HttpStandIn::stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::string HttpStandIn::host() const { return address_ + ":" + std::to_string(port_); }

std::map<std::string, std::string> split_query(const std::string &query) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // The <= condition lets the loop visit the empty piece after a trailing '&', and empty pieces
  // are skipped. "a=b&c&d=" gives a="b", c="" and d="", and a repeated key keeps its last value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

std::map<std::string, std::string> decode_form(const std::string &body) {
  auto decode = [](const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        // A '%' without two hex digits after it is copied as is, so "a%2Bb+c" decodes to "a+b c"
        // while "%zz" stays "%zz".
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  // Splitting happens before decoding, so an encoded '&' or '=' (%26, %3D) stays inside its field.
  for (const auto &[key, value] : split_query(body)) fields[decode(key)] = decode(value);
  return fields;
}

}  // namespace cloudsim
