// exec-charset: GBK (the page texts go out as the GBK bytes browsers on the installer's laptop expect)
#include "WuvaWeb.h"

#include "JuxSettings.h"
#include "WuvaConfig.h"
#include "WuvaLog.h"
#include "WuvaPaths.h"
#include "WuvaReceiveImage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char kInitForm[] =
    "<html><body><div style = \"text-align: center;margin: 0 0 0 0;\">\t<br><br>\t<h3>设备初始化</h3>\t<br>\t"
    "<form method=\"POST\" action = \"/init\">\t设备编号:<input type = \"text\" name=\"id\" "
    "placeholder=\"请输入设备唯一编号\" size=\"20\" maxlength=\"20\">\t<br><br>\t设备密钥:<input type = \"text\" "
    "name=\"key\" placeholder=\"请输入设备密钥\" size=\"20\" maxlength=\"16\">\t<br><br>\t<input type = \"submit\" "
    "value=\"提交\">\t</form></div></body></html>";
constexpr char kPingPageHead[] =
    "<html><body><div style = \"text-align: center;margin: 0 0 0 0;\">\t<br><br>\t<h3>连接百度:";
constexpr char kPingPageMiddle[] = "</h3>\t<br>\t<h3>连接停车云:";
constexpr char kPingPageTail[] = "</h3></div></body></html>";
constexpr char kReachable[] = "正常";
constexpr char kUnreachable[] = "错误";
constexpr char kInvalidInput[] = "设备编号或设备密钥无效";
constexpr char kInitialised[] = "初始化成功,相机将重启";
constexpr char kWriteFailed[] = "写入失败,请稍后重试";

constexpr char kMonitorImage[] =
    "<svg width=\"580\" height=\"400\" xmlns=\"http://www.w3.org/2000/svg\">\n"
    " <g>\n"
    "  <title>Layer 1</title>\n"
    " </g>\n"
    " <g>\n"
    "  <title>background</title>\n"
    "  <rect fill=\"#fff\" id=\"canvas_background\" height=\"402\" width=\"582\" y=\"-1\" x=\"-1\"/>\n"
    "  <g display=\"none\" overflow=\"visible\" y=\"0\" x=\"0\" height=\"100%\" width=\"100%\" id=\"canvasGrid\">\n"
    "   <rect fill=\"url(#gridpattern)\" stroke-width=\"0\" y=\"0\" x=\"0\" height=\"100%\" width=\"100%\"/>\n"
    "  </g>\n"
    "  <path id=\"svg_4\" d=\"m224.342507,180.390275l58.441225,0l18.058788,-51.565545l18.058798,51.565545l58.441215,0"
    "l-47.279857,31.868895l18.059723,51.565545l-47.279878,-31.869763l-47.279868,31.869763l18.059728,-51.565545"
    "l-47.279873,-31.868895z\" stroke-width=\"1.5\" stroke=\"#000\" fill=\"#fff\"/>\n"
    " </g>\n"
    "</svg>\n";

// Form buffers hold 31 characters.
constexpr std::size_t kFormValueMax = 31;
// A form body larger than this is not kept: the page's form is far smaller.
constexpr std::size_t kBodyMax = 4096;

WuvaWebReply text_reply(unsigned status, const char *type, std::string body) {
  WuvaWebReply reply;
  reply.status = status;
  reply.content_type = type;
  reply.body = std::move(body);
  return reply;
}
WuvaWebReply html(std::string body) { return text_reply(200, "text/html", std::move(body)); }
WuvaWebReply plain(std::string body) { return text_reply(200, "text/plain", std::move(body)); }
WuvaWebReply refusal() { return WuvaWebReply{}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of name in a form body (application/x-www-form-urlencoded),
// decoded and cut to the form buffer; empty when missing.
std::string form_value(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const std::size_t end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string value = url_decode(pair.substr(eq + 1));
      if (value.size() > kFormValueMax) value.resize(kFormValueMax);
      return value;
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return {};
}

void cut_at_line_end(std::string &value) {
  const std::size_t end = value.find_first_of("\r\n");
  if (end != std::string::npos) value.resize(end);
}

// Id and key become INI values: blanks, "=" and control bytes would change
// what the files say.
bool plain_value(const std::string &value) {
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f || c == '=') return false;
  }
  return true;
}

// The host and port part of an absolute http(s) URL ("" when it is none).
std::string_view authority_of(std::string_view url) {
  std::size_t start = 0;
  if (url.size() >= 7 && wuva_same_text_ignoring_case(url.substr(0, 7), "http://")) {
    start = 7;
  } else if (url.size() >= 8 && wuva_same_text_ignoring_case(url.substr(0, 8), "https://")) {
    start = 8;
  } else {
    return {};
  }
  const std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A port after a host: one to five digits.
bool port_text(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool wuva_web_address_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    // "[IPv6]" with an optional port.
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !port_text(rest.substr(1)))) return false;
    const std::string literal(name.substr(1, close - 1));
    in6_addr address{};
    return ::inet_pton(AF_INET6, literal.c_str(), &address) == 1;
  }
  const std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    if (!port_text(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (wuva_same_text_ignoring_case(name, "localhost")) return true;
  const std::string literal(name);
  in_addr address{};
  return ::inet_pton(AF_INET, literal.c_str(), &address) == 1;
}

// A browser tells where a form was posted from: a page of another site must
// not be able to re-key the device through the installer's browser. A post
// is taken only as the page's own form sends it: a form-encoded body, sent
// to the camera by its address (a name could be one a foreign site's DNS
// points at the camera: "DNS rebinding", where Host and Origin both name
// that site), and with an Origin or a Referer, each that is present naming
// this very host and port.
bool wuva_web_same_site_form(const WuvaWebRequest &request) {
  std::string_view type(request.content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (!wuva_same_text_ignoring_case(type, "application/x-www-form-urlencoded")) return false;
  if (!wuva_web_address_host(request.host)) return false;
  bool named = false;
  for (const std::string *source : {&request.origin, &request.referer}) {
    if (source->empty()) continue;
    const std::string_view authority = authority_of(*source);
    if (authority.empty() || !wuva_same_text_ignoring_case(authority, request.host)) return false;
    named = true;
  }
  return named;
}

namespace {

// Posts are handled one at a time, and the guard below reads the id the
// previous one put in force.
std::mutex g_init_mutex;

WuvaWebReply initialise(const WuvaWebRequest &request) {
  if (!wuva_web_same_site_form(request)) {
    wuva_print("init refused: not a form of this page\n");
    return refusal();
  }
  std::lock_guard serial(g_init_mutex);
  const std::string &body = request.body;
  char device_id[32] = {};
  wuva_config_get_device_id(device_id, sizeof device_id);
  // Anyone on the lane's network reaches this page: once the device has its
  // own id, only the cloud changes it.
  if (std::strcmp(device_id, jux::settings::kDeviceIdNumber) != 0) {
    wuva_print("device already initialised, init refused\n");
    return refusal();
  }
  std::string id = form_value(body, "id");
  std::string key = form_value(body, "key");
  cut_at_line_end(id);
  cut_at_line_end(key);
  wuva_print("init device id:%s\n", wuva_escape(id).c_str());
  const bool lengths_ok = id.size() == 20 && (key.size() == 8 || key.size() == 16);
  if (!lengths_ok || !plain_value(id) || !plain_value(key)) return plain(kInvalidInput);
  if (wuva_config_write_device_id(id.c_str(), key.c_str()) != 0) return plain(kWriteFailed);
  WuvaWebReply reply = plain(kInitialised);
  reply.reboot_after = true;
  return reply;
}


const char *content_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, const char *> kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"},
      {".bmp", "image/bmp"},  {".svg", "image/svg+xml"}, {".html", "text/html"}, {".htm", "text/html"},
      {".txt", "text/plain"}, {".json", "application/json"},
  };
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto &[suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

WuvaWebReply not_found() { return text_reply(404, "text/plain", "Not Found"); }

// A file of the picture tree. The path has already been %-decoded by the
// server, so an encoded ".." is a plain ".." here.
WuvaWebReply static_file(const std::string &uri) {
  std::string_view rest(uri);
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    if (rest.substr(0, end) == "..") return not_found();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  char root[PATH_MAX];
  if (::realpath(wuva_config_get_image_root(), root) == nullptr) return not_found();
  const std::string wanted = std::string(wuva_config_get_image_root()) + "/" + uri;
  char resolved[PATH_MAX];
  if (::realpath(wanted.c_str(), resolved) == nullptr) return not_found();
  // A symbolic link may point anywhere: what it resolves to must still lie
  // inside the root.
  if (!wuva_path_within(resolved, root)) return not_found();
  const int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return not_found();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    return directory ? text_reply(403, "text/plain", "Directory listing denied") : not_found();
  }
  WuvaWebReply reply;
  reply.status = 200;
  reply.content_type = content_type_of(resolved);
  reply.fd = fd;
  reply.file_size = static_cast<std::uint64_t>(st.st_size);
  return reply;
}

// --- the server -------------------------------------------------------------

// Connections one address may hold at once (a browser opens up to six),
// all of them, and the time a request, head and body, may take to arrive
// whole.
constexpr unsigned kConnectionsPerAddress = 6;
constexpr unsigned kConnectionsTotal = 32;
// (<chrono> cannot be used here: its micro sign has no GBK form.)
constexpr long long kRequestDeadlineMs = 5000;
// Time a connection may stay silent once its request is in.
constexpr unsigned kIdleTimeoutS = 30;
// While a reply goes out the peer must keep taking it in at 2 KiB/s on
// average: a reader that takes a few bytes every few seconds would keep its
// place for ever under the idle time-out, and a flat deadline would cut off
// an operator fetching a large picture over a slow link. A reader may fall
// behind that pace by the allowance (4 s of it) before it counts as slow,
// and can bank no more than that ahead of it (the socket buffers may take a
// large first piece at once, which proves nothing). On a slow lossy link
// the acknowledged count stalls for a retransmission time-out after a loss
// (1 s and more, doubling when the resent piece is lost too): a reader
// behind its pace is therefore cut off only while its place is needed (the
// server is full and a connection waits), never while it merely stalls.
constexpr std::int64_t kReaderLeastBytesPerS = 2048;
constexpr std::int64_t kReaderAllowanceBytes = 8192;

struct RequestState {
  std::string body;
  bool too_big = false;
  bool reboot_after = false;
  // The connectivity check: the connection waits suspended until the
  // probe thread has set the flags.
  bool ping_waiting = false;
  bool ping_done = false;
  int ping_public = 0;
  int ping_cloud = 0;
};

MHD_Daemon *g_daemon = nullptr;

// Connections whose request (head and body) has not arrived whole yet,
// with their deadline. Touched only inside MHD_run and the poll, both on
// the main thread.
std::map<MHD_Connection *, long long> g_requests_due;

// Connections whose reply is going out: when they were last looked at, how
// much the peer had taken by then and the allowance left (in thousandths
// of a byte, so that every millisecond counts). Main thread only.
struct ReplyProgress {
  long long checked = 0;
  std::uint64_t taken = 0;
  std::int64_t allowance_milli = kReaderAllowanceBytes * 1000;
};
std::map<MHD_Connection *, ReplyProgress> g_replies;

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The connectivity check runs on one thread at a time; every /ping that
// arrives meanwhile waits for the same run and gets its result.
struct PingWaiter {
  MHD_Connection *connection;
  RequestState *state;
};
std::mutex g_ping_mutex;
std::vector<PingWaiter> g_ping_waiters;
bool g_ping_running = false;
std::thread g_ping_thread;

void ping_run() {
  int public_site = 0, cloud = 0;
  wuva_handleimage_probe_network(&public_site, &cloud);
  std::vector<PingWaiter> waiters;
  {
    std::lock_guard lock(g_ping_mutex);
    waiters.swap(g_ping_waiters);
    g_ping_running = false;
  }
  // A suspended connection's state is touched by nobody else until it is
  // resumed.
  for (const PingWaiter &waiter : waiters) {
    waiter.state->ping_public = public_site;
    waiter.state->ping_cloud = cloud;
    waiter.state->ping_done = true;
    MHD_resume_connection(waiter.connection);
  }
}

// Suspends the connection until a check has run for it; starts one unless
// one is running.
void ping_wait(MHD_Connection *connection, RequestState *state) {
  std::lock_guard lock(g_ping_mutex);
  state->ping_waiting = true;
  MHD_suspend_connection(connection);
  g_ping_waiters.push_back({connection, state});
  if (g_ping_running) return;
  g_ping_running = true;
  if (g_ping_thread.joinable()) g_ping_thread.join();  // the previous run has ended
  g_ping_thread = std::thread(ping_run);
}

// The bytes of this connection the peer has taken (acknowledged) so far;
// false when the socket cannot tell.
bool bytes_taken(int fd, std::uint64_t *taken) {
  tcp_info info {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return false;
  }
  *taken = info.tcpi_bytes_acked;
  return true;
}

MHD_Result queue(MHD_Connection *connection, WuvaWebReply &reply) {
  MHD_Response *response = nullptr;
  if (reply.fd >= 0) {
    response = MHD_create_response_from_fd64(reply.file_size, reply.fd);
    if (response != nullptr) reply.fd = -1;  // the response closes it
  } else {
    response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  if (!reply.content_type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  const MHD_Result result = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  if (result == MHD_YES) {
    // A kept-alive connection's count includes its earlier replies.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::uint64_t taken = 0;
    if (info != nullptr && bytes_taken(info->connect_fd, &taken)) {
      g_replies[connection] = ReplyProgress{monotonic_ms(), taken};
    } else {
      g_replies.erase(connection);
    }
  }
  return result;
}

std::string header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

std::string ping_page(int public_site, int cloud) {
  std::string page = kPingPageHead;
  page += public_site != 0 ? kReachable : kUnreachable;
  page += kPingPageMiddle;
  page += cloud != 0 ? kReachable : kUnreachable;
  page += kPingPageTail;
  return page;
}

MHD_Result on_request(void *, MHD_Connection *connection, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_data_size, void **context) {
  if (*context == nullptr) {
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kIdleTimeoutS);
    *context = new RequestState();  // freed in on_completed
    return MHD_YES;
  }
  auto *state = static_cast<RequestState *>(*context);
  if (*upload_data_size != 0) {
    if (!state->too_big && state->body.size() + *upload_data_size <= kBodyMax) {
      state->body.append(upload_data, *upload_data_size);
    } else {
      state->too_big = true;
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  // The whole request, body included, is in: its deadline is met.
  g_requests_due.erase(connection);
  if (std::strcmp(method, "GET") == 0 && std::strcmp(url, "/ping") == 0) {
    if (state->ping_done) {
      WuvaWebReply reply = html(ping_page(state->ping_public, state->ping_cloud));
      return queue(connection, reply);
    }
    if (!state->ping_waiting) ping_wait(connection, state);
    return MHD_YES;
  }
  WuvaWebRequest request{method, url, state->too_big ? std::string() : std::move(state->body),
                         header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), header(connection, MHD_HTTP_HEADER_HOST),
                         header(connection, "Origin"), header(connection, MHD_HTTP_HEADER_REFERER)};
  WuvaWebReply reply = wuva_web_handler(request);
  state->reboot_after = reply.reboot_after;
  return queue(connection, reply);
}

void on_completed(void *, MHD_Connection *connection, void **context, MHD_RequestTerminationCode code) {
  std::unique_ptr<RequestState> state(static_cast<RequestState *>(*context));
  *context = nullptr;
  g_replies.erase(connection);
  // A kept-alive connection waits for its next request under the same rule.
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) g_requests_due[connection] = monotonic_ms() + kRequestDeadlineMs;
  // The camera restarts the whole device: only after the reply went out.
  if (state && state->reboot_after) wuva_receiveimage_reboot_camera();
}

void on_connection(void *, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    g_requests_due[connection] = monotonic_ms() + kRequestDeadlineMs;
  } else {
    g_requests_due.erase(connection);
    g_replies.erase(connection);
  }
}

// A request that trickles in byte by byte (its head, or a body after a
// whole head) would keep its slot for ever under an idle time-out alone:
// past its deadline the socket is shut, and the server closes the
// connection on its next run.
void close_late_requests() {
  const long long now = monotonic_ms();
  for (auto it = g_requests_due.begin(); it != g_requests_due.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) ::shutdown(info->connect_fd, SHUT_RDWR);
    it = g_requests_due.erase(it);
  }
}

// Whether a connection waits for a place: the server is full (it then
// leaves new connections in the listening socket's queue, where the kernel
// keeps them in arrival order) and one is queued.
bool place_needed() {
  const MHD_DaemonInfo *count = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  if (count == nullptr || count->num_connections < kConnectionsTotal) return false;
  const MHD_DaemonInfo *listener = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_LISTEN_FD);
  if (listener == nullptr) return false;
  pollfd queued{listener->listen_fd, POLLIN, 0};
  return ::poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0;
}

// Each reply's allowance is renewed by what its peer took since the last
// look and spent at the least pace. A reader behind its pace while a place
// is needed is cut off, without a log line (a peer could have one written
// every few seconds): the connection is reset (its unsent bytes would
// otherwise linger on a peer that does not read) and the server closes it
// on its next run. While no place is needed a stalled reader keeps half
// its allowance, so a reader that moves at the pace again is safe.
void close_stalled_replies() {
  const long long now = monotonic_ms();
  const bool needed = !g_replies.empty() && place_needed();
  for (auto it = g_replies.begin(); it != g_replies.end();) {
    ReplyProgress &progress = it->second;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::uint64_t taken = 0;
    if (info == nullptr || !bytes_taken(info->connect_fd, &taken)) {
      it = g_replies.erase(it);
      continue;
    }
    const auto gained = static_cast<std::int64_t>(std::min<std::uint64_t>(
        taken - progress.taken, static_cast<std::uint64_t>(kReaderAllowanceBytes)));
    const std::int64_t elapsed = std::min<std::int64_t>(now - progress.checked, 60 * 1000);
    progress.allowance_milli = std::min(progress.allowance_milli + gained * 1000 - kReaderLeastBytesPerS * elapsed,
                                        kReaderAllowanceBytes * 1000);
    progress.taken = taken;
    progress.checked = now;
    if (progress.allowance_milli < 0) {
      if (needed) {
        const linger reset{1, 0};
        ::setsockopt(info->connect_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::shutdown(info->connect_fd, SHUT_RDWR);
        it = g_replies.erase(it);
        continue;
      }
      // Should a place be needed later, it still has 2 s to move.
      progress.allowance_milli = kReaderAllowanceBytes * 1000 / 2;
    }
    ++it;
  }
}

}  // namespace

WuvaWebReply::WuvaWebReply(WuvaWebReply &&other) noexcept
    : status(other.status),
      content_type(std::move(other.content_type)),
      body(std::move(other.body)),
      fd(std::exchange(other.fd, -1)),
      file_size(other.file_size),
      reboot_after(other.reboot_after) {}

WuvaWebReply &WuvaWebReply::operator=(WuvaWebReply &&other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    status = other.status;
    content_type = std::move(other.content_type);
    body = std::move(other.body);
    fd = std::exchange(other.fd, -1);
    file_size = other.file_size;
    reboot_after = other.reboot_after;
  }
  return *this;
}

WuvaWebReply::~WuvaWebReply() {
  if (fd >= 0) ::close(fd);
}

const std::string &wuva_web_monitor_image() {
  static const std::string image = kMonitorImage;
  return image;
}

WuvaWebReply wuva_web_handler(const WuvaWebRequest &request) {
  const std::string &uri = request.uri;
  if (request.method == "GET") {
    if (uri.size() >= 16 && uri.compare(0, 15, "/monitor/images") == 0) {
      return text_reply(200, "image/svg+xml", wuva_web_monitor_image());
    }
    if (uri == "/id") {
      char device_id[32] = {};
      wuva_config_get_device_id(device_id, sizeof device_id);
      if (std::strcmp(device_id, jux::settings::kDeviceIdNumber) == 0) return html(kInitForm);
      return plain(device_id);
    }
    if (uri == "/ping") {
      int public_site = 0, cloud = 0;
      wuva_handleimage_probe_network(&public_site, &cloud);
      return html(ping_page(public_site, cloud));
    }
    return static_file(uri);
  }
  if (request.method == "POST" && uri == "/init") return initialise(request);
  return refusal();
}

int wuva_web_init() {
  // A browser that goes away in the middle of a reply must not end the
  // service.
  ::signal(SIGPIPE, SIG_IGN);
  const char *port = wuva_config_get_web_port();
  wuva_print("Starting web server on port %s\n", port);
  g_daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, static_cast<uint16_t>(std::atoi(port)),
                              nullptr, nullptr, &on_request, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
                              nullptr, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, nullptr,
                              MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS,
                              MHD_OPTION_CONNECTION_LIMIT, kConnectionsTotal, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                              kConnectionsPerAddress, MHD_OPTION_END);
  if (g_daemon == nullptr) {
    wuva_print("Failed to create web listener\n");
    return 1;
  }
  return 0;
}

void wuva_web_destroy() {
  // A running check resumes its waiting connections when it ends; the
  // server may only stop with none suspended.
  if (g_ping_thread.joinable()) g_ping_thread.join();
  g_requests_due.clear();
  g_replies.clear();
  if (g_daemon != nullptr) {
    MHD_stop_daemon(g_daemon);
    g_daemon = nullptr;
  }
}

void wuva_web_poll() {
  if (g_daemon == nullptr) {
    ::poll(nullptr, 0, 200);
    return;
  }
  int wait_ms = 200;
  MHD_UNSIGNED_LONG_LONG timeout = 0;
  if (MHD_get_timeout(g_daemon, &timeout) == MHD_YES && timeout < static_cast<MHD_UNSIGNED_LONG_LONG>(wait_ms)) {
    wait_ms = static_cast<int>(timeout);
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info != nullptr) {
    struct pollfd ready {};
    ready.fd = info->epoll_fd;
    ready.events = POLLIN;
    // A signal ends the wait early on purpose: the loop then acts on the
    // request it recorded.
    ::poll(&ready, 1, wait_ms);
  } else {
    ::poll(nullptr, 0, wait_ms);
  }
  MHD_run(g_daemon);
  close_late_requests();
  close_stalled_replies();
}
