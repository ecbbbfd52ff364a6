// Camera commands: the command service (TCP 8117, one request and at most one
// reply per connection) and the ONVIF device service (TCP 8080).
//
// No command keeps a connection or shared state: each call opens its own
// socket, so the lane's main thread and callback threads may command the
// same camera at the same time. The connection record is held through a
// shared pointer for the call, so a concurrent close cannot free it under a
// running command.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "dez_ezeder.h"
#include "JuxFileIo.h"
#include "dez_ezeder_internal.h"
#include "socket.h"

std::atomic<time_t (*)(struct tm *)> camera_mktime{&mktime};

// One deadline for the whole of n bytes: a camera trickling its reply must
// not hold the caller (the lane's main loop opening the barrier) for a
// second per byte.
bool camera_recv_within(int fd, void *buffer, size_t n, int ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto *bytes = static_cast<uint8_t *>(buffer);
  size_t have = 0;
  while (have < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const size_t want = std::min(n - have, static_cast<size_t>(INT_MAX));
    const int got = socket_recv_unknown(fd, bytes + have, static_cast<int>(want), static_cast<int>(left));
    if (got <= 0) return false;  // time-out, error or close
    have += static_cast<size_t>(got);
  }
  return true;
}

namespace {

constexpr int kWaitMs = 1000;
constexpr int kTmUntouched = -1;  // a tm_wday no successful mktime leaves

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

enum class ReplyTest { kTypeOnly, kTypeAndSize };

// The 32-byte reply header within one deadline of kWaitMs.
bool recv_reply(int fd, uint8_t raw[32]) { return camera_recv_within(fd, raw, 32, kWaitMs); }

// One exchange on port 8117. Returns the camera's result word (size tested)
// or 1 (type only) when the reply passes the test, else 0; stage (when
// given) tells how far the exchange got.
int exchange(int handle, uint32_t request, const void *payload, int length, ReplyTest test,
             CameraCommandStage *stage = nullptr) {
  CameraCommandStage ignored;
  CameraCommandStage &reached = stage != nullptr ? *stage : ignored;
  reached = CameraCommandStage::kNotSent;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  Socket s(socket_connect(conn->address, kCommandServicePort, kWaitMs));
  if (!s.ok()) return 0;
  CameraMessageHeader header{};
  header.u32Size = 32 + static_cast<uint32_t>(length);
  header.u32Type = request;
  uint8_t raw[32];
  camera_header_encode(header, raw);
  // Header and payload in one send: one system call, and the request
  // reaches the camera in one segment (a second small send may wait for
  // the first one's acknowledgement). The bytes are the same.
  std::vector<uint8_t> message(raw, raw + 32);
  if (length > 0) message.insert(message.end(), static_cast<const uint8_t *>(payload),
                                 static_cast<const uint8_t *>(payload) + length);
  // A request that did not go out whole cannot have been acted on; the
  // send's count tells it from one the camera has (the reply is awaited all
  // the same).
  const int sent = socket_send(s.fd(), message.data(), static_cast<int>(message.size()), kWaitMs);
  if (sent == static_cast<int>(message.size())) reached = CameraCommandStage::kSentNoReply;
  // Only a whole reply header counts: a time-out or a short read fails.
  if (!recv_reply(s.fd(), raw)) return 0;
  reached = CameraCommandStage::kAnswered;
  const CameraMessageHeader reply = camera_header_decode(raw);
  if (reply.u32Type != camera_reply_code(request)) return 0;
  if (test == ReplyTest::kTypeOnly) return 1;
  if (reply.u32Size != 32) return 0;
  return static_cast<int>(reply.u32Result);
}

// --- ONVIF -------------------------------------------------------------------

#define JUX_SOAP_ENVELOPE_OPEN                                                  \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"                              \
  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"\r\n" \
  "    xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\"\r\n"          \
  "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"             \
  "    xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"                      \
  "    xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\"\r\n"                 \
  "    xmlns:tt=\"http://www.onvif.org/ver10/schema\"\r\n"                      \
  "    xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\r\n"               \
  "<SOAP-ENV:Header></SOAP-ENV:Header>\r\n"                                     \
  "<SOAP-ENV:Body>\r\n"
#define JUX_SOAP_ENVELOPE_CLOSE \
  "</SOAP-ENV:Body>\r\n"        \
  "</SOAP-ENV:Envelope>\r\n"

constexpr char kRebootEnvelope[] = JUX_SOAP_ENVELOPE_OPEN
    "<tds:SystemReboot></tds:SystemReboot>\r\n" JUX_SOAP_ENVELOPE_CLOSE;
// The camera expects exactly this envelope.
static_assert(sizeof kRebootEnvelope - 1 == 583, "reboot envelope length");

constexpr char kSetTimeEnvelope[] = JUX_SOAP_ENVELOPE_OPEN
    "<tds:SetSystemDateAndTime>"
    "<tds:DateTimeType>Manual</tds:DateTimeType>"
    "<tds:DaylightSavings>false</tds:DaylightSavings>"
    "<tds:UTCDateTime>"
    "<Time><Hour>%d</Hour><Minute>%d</Minute><Second>%d</Second></Time>"
    "<Date><Year>%d</Year><Month>%d</Month><Day>%d</Day></Date>"
    "</tds:UTCDateTime>"
    "</tds:SetSystemDateAndTime>\r\n" JUX_SOAP_ENVELOPE_CLOSE;

std::string http_request(const char *address, const std::string &envelope) {
  char head[256];
  snprintf(head, sizeof head,
           "POST / HTTP/1.1\r\nContent-Type: application/soap+xml;charset=utf-8;\r\n"
           "Host: %s:8080\r\nContent-Length: %d\r\n\r\n",
           address, static_cast<int>(envelope.size()));
  return head + envelope;
}

// Sends the request and reads the answer once (after 30 ms, waiting at most
// 1000 ms). Returns the bytes read, empty on no answer.
std::string onvif_exchange(const CameraConnection &conn, const std::string &envelope,
                           size_t capacity) {
  Socket s(socket_connect(conn.address, kOnvifServicePort, kWaitMs));
  if (!s.ok()) return {};
  const std::string request = http_request(conn.address, envelope);
  socket_send(s.fd(), request.data(), static_cast<int>(request.size()), kWaitMs);
  jux::io::SleepMicroseconds(30000);
  std::vector<char> answer(capacity);
  const int n = socket_recv_unknown(s.fd(), answer.data(), static_cast<int>(capacity), kWaitMs);
  if (n <= 0) return {};
  return std::string(answer.data(), static_cast<size_t>(n));
}

}  // namespace

int DEZ_EZEDER_TriggerByIp(const char *address) {
  if (address == nullptr) return 0;
  Socket s(socket_connect(address, kCommandServicePort, kWaitMs));
  if (!s.ok()) return -1;
  CameraMessageHeader header{};
  header.u32Size = 32;
  header.u32Type = kCmdTrigger;
  uint8_t raw[32];
  camera_header_encode(header, raw);
  return socket_send(s.fd(), raw, 32, kWaitMs) > 0 ? 1 : -2;
}

int DEZ_EZEDER_OpenGate(int handle) {
  return exchange(handle, kCmdOpenGate, nullptr, 0, ReplyTest::kTypeAndSize);
}

int DEZ_EZEDER_OpenGateStaged(int handle, CameraCommandStage *stage) {
  return exchange(handle, kCmdOpenGate, nullptr, 0, ReplyTest::kTypeAndSize, stage);
}

int DEZ_EZEDER_ControlAlarmOut(int handle, int output) {
  if (output > 1) return 0;
  return exchange(handle, output == 1 ? kCmdCloseGate : kCmdOpenGate, nullptr, 0,
                  ReplyTest::kTypeAndSize);
}

int DEZ_EZEDER_TransSerialPort(int handle, const unsigned char *data, int length) {
  if (data == nullptr || length < 0) return 0;
  return exchange(handle, kCmdRs485, data, length, ReplyTest::kTypeOnly);
}

int DEZ_EZEDER_TransSerialPort_RS232(int handle, const unsigned char *data, int length) {
  if (data == nullptr || length < 0) return 0;
  return exchange(handle, kCmdRs232, data, length, ReplyTest::kTypeOnly);
}

int DEZ_EZEDER_SetIPAddr(int handle, const char *address, const char *mask,
                         const char *gateway) {
  // Network byte order, as the camera expects the words.
  uint32_t words[3];
  if (!camera_address_valid(address, &words[0]) || !camera_address_valid(mask, &words[1]) ||
      !camera_address_valid(gateway, &words[2])) {
    return 0;
  }
  uint8_t payload[12];
  memcpy(payload, words, sizeof payload);
  return exchange(handle, kCmdSetIpAddr, payload, sizeof payload, ReplyTest::kTypeAndSize);
}

int DEZ_EZEDER_Reboot(int handle) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  return onvif_exchange(*conn, kRebootEnvelope, 2048).empty() ? 0 : 1;
}

int DEZ_EZEDER_SyncTime(int handle, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                        uint8_t minute, uint8_t second) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  char envelope[sizeof kSetTimeEnvelope + 64];
  snprintf(envelope, sizeof envelope, kSetTimeEnvelope, hour, minute, second, year, month, day);
  const std::string answer = onvif_exchange(*conn, envelope, 1024);
  return answer.find("200 OK") != std::string::npos ? 1 : 0;
}

int DEZ_EZEDER_SyncTimeExt(int handle, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                           uint8_t minute, uint8_t second) {
  struct tm local {};
  local.tm_wday = kTmUntouched;  // mktime sets it only when it succeeds
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = 0;
  const time_t when = camera_mktime.load()(&local);
  // mktime's failure value is also one real second (1969-12-31 23:59:59
  // UTC): only a conversion that gave up, not that second, is refused.
  if (when == static_cast<time_t>(-1) && local.tm_wday == kTmUntouched) return 0;
  struct tm utc {};
  if (gmtime_r(&when, &utc) == nullptr) return 0;
  return DEZ_EZEDER_SyncTime(handle, static_cast<uint16_t>(utc.tm_year + 1900),
                             static_cast<uint8_t>(utc.tm_mon + 1),
                             static_cast<uint8_t>(utc.tm_mday),
                             static_cast<uint8_t>(utc.tm_hour), static_cast<uint8_t>(utc.tm_min),
                             static_cast<uint8_t>(utc.tm_sec));
}
