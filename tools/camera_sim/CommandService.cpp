#include "CommandService.h"

#include <cstring>
#include <strings.h>
#include <thread>

#include "socket.h"

namespace camsim {

namespace {
constexpr int kReadMs = 2000;
// A payload larger than this drops the client instead of being allocated.
constexpr size_t kMaxRequest = 1 << 20;  // more than any client command sends
}  // namespace

CommandService::CommandService(std::string address, uint16_t port)
    : TcpService(std::move(address), port, Clients::kMany) {}

CommandService::~CommandService() { stop(); }

void CommandService::set_reply(uint32_t request, ReplyMode mode, uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[request] = Reply{mode, result};
}

void CommandService::set_serial_sink(SerialSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  serial_sink_ = std::move(sink);
}

void CommandService::set_default_reply(ReplyMode mode, uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = Reply{mode, result};
}

std::vector<CommandRequest> CommandService::requests() const { return requests_.all(); }

bool CommandService::wait_requests(size_t count, int ms) const { return requests_.wait_for(count, ms); }

void CommandService::clear_requests() { requests_.clear(); }

bool CommandService::on_readable(int client) {
  uint8_t raw[32];
  // Returning false ends this client.
  if (!read_exact(client, raw, sizeof raw, kReadMs)) return false;  // closed
  CommandRequest request{camera_header_decode(raw), {}, std::chrono::steady_clock::now()};
  const uint32_t size = request.header.u32Size;
  // The size counts the header itself, so anything below 32 is malformed; a size of 40 means 8
  // payload bytes.
  if (size < 32 || size - 32 > kMaxRequest) return false;
  request.payload.resize(size - 32);
  if (!request.payload.empty() &&
      !read_exact(client, request.payload.data(), request.payload.size(), kReadMs)) {
    return false;
  }
  const uint32_t type = request.header.u32Type;
  // Copied because the request is moved into the log before the sink and the device state use the
  // bytes.
  const std::vector<uint8_t> payload = request.payload;
  Reply reply;
  SerialSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = replies_.find(type);
    reply = it != replies_.end() ? it->second : default_;
    if (type == kCmdRs485 || type == kCmdRs232) sink = serial_sink_;
  }
  requests_.add(std::move(request));
  if (sink) sink(type == kCmdRs232 ? 1 : 0, payload);
  if (reply.mode == ReplyMode::kRight) {
    // When the device state yields an answer, it is sent unless empty and no generic header
    // follows; otherwise the header-only reply below is used.
    if (auto answer = device_.answer(type, payload, reply.result)) {
      if (!answer->empty()) send_to(client, *answer);
      return true;
    }
  }
  // The capture trigger is never answered, whatever its mode.
  if (type == kCmdTrigger || reply.mode == ReplyMode::kSilent) return true;

  CameraMessageHeader h{};
  h.u32Size = 32;
  h.u32Type = camera_reply_code(type);
  h.u32Result = reply.result;
  std::vector<uint8_t> out(32);
  // kWrongType echoes the request code; kWrongSize announces 36 bytes and appends four zero bytes.
  if (reply.mode == ReplyMode::kWrongType) h.u32Type = type;
  if (reply.mode == ReplyMode::kWrongSize) {
    h.u32Size = 36;
    out.resize(36, 0);
  }
  camera_header_encode(h, out.data());
  // Each byte is sent alone with 100 ms between sends, stopping as soon as a send fails.
  if (reply.mode == ReplyMode::kDrip) {
    for (const uint8_t byte : out) {
      if (!send_to(client, std::span<const uint8_t>(&byte, 1))) break;  // the client gave up
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  send_to(client, out);
  return true;  // the client closes once it has the reply
}

OnvifService::OnvifService(std::string address, uint16_t port)
    : TcpService(std::move(address), port, Clients::kMany) {}

OnvifService::~OnvifService() { stop(); }

void OnvifService::set_mode(OnvifMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

std::vector<OnvifRequest> OnvifService::requests() const { return requests_.all(); }

bool OnvifService::wait_requests(size_t count, int ms) const { return requests_.wait_for(count, ms); }

bool OnvifService::on_readable(int client) {
  std::string data;
  char chunk[4096];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  // Reads until the blank line ending the head is found and all of the announced body has arrived.
  for (;;) {
    const int n = socket_recv_unknown(client, chunk, sizeof chunk, kReadMs);
    if (n <= 0) return false;  // closed, failed or silent: drop the client
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > kMaxRequest) return false;
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const std::string head = data.substr(0, head_end);
      for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        // Header names are matched case-insensitively; without Content-Length the body is taken to
        // be empty.
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
          body_length = strtoul(line.c_str() + 15, nullptr, 10);
        }
        pos = eol + 2;
      }
    }
    // Stops once the head, the 4-byte blank line and the body are all in; any bytes beyond them
    // are ignored.
    if (data.size() >= head_end + 4 + body_length) break;
  }
  OnvifRequest request{data.substr(0, head_end), data.substr(head_end + 4, body_length)};
  // A reboot request is recognised only by this substring in the body; every other request gets
  // the date-and-time response.
  const bool reboot = request.body.find("SystemReboot") != std::string::npos;
  OnvifMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = mode_;
  }
  requests_.add(std::move(request));
  // A silent service still records the request but sends nothing.
  if (mode == OnvifMode::kSilent) return true;

  const std::string body =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                  "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><SOAP-ENV:Body>") +
      (mode == OnvifMode::kError
           ? "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
             "</SOAP-ENV:Code></SOAP-ENV:Fault>"
           : (reboot ? "<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message>"
                       "</tds:SystemRebootResponse>"
                     : "<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>")) +
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
  const std::string status =
      mode == OnvifMode::kError ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK";
  const std::string answer = status +
                             "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  send_to(client, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(answer.data()),
                                           answer.size()));
  return true;
}

}  // namespace camsim
