/*
 * Carries out one CommandCall exchange. The constructor opens the socket; send_request writes the
 * 32-byte encoded header and then the payload; read_reply decodes the reply header and matches its
 * type to the request's reply code; read_body takes the rest. Each step checks fd_ first, so after
 * a failed connect sends do nothing and reads return false. The destructor closes the socket.
 */
#include "dez_ezeder_transport.h"

#include <cstring>
#include <unistd.h>

#include "socket.h"

namespace jux::camera {

CommandCall::CommandCall(const CameraConnection &conn, unsigned short port, int connect_ms)
    : fd_(socket_connect(conn.address, port, connect_ms)) {}

CommandCall::~CommandCall() {
  if (fd_ >= 0) close(fd_);
}

void CommandCall::send_request(uint32_t type, const void *payload, size_t n, int ms) {
  CameraMessageHeader header{};
  // The size counts the 32 header bytes, so a 10-byte payload gives 42.
  header.u32Size = static_cast<uint32_t>(32 + n);
  header.u32Type = type;
  uint8_t raw[32];
  camera_header_encode(header, raw);
  send_bytes(raw, sizeof raw, ms);
  if (n > 0) send_bytes(payload, n, ms);
}

void CommandCall::send_bytes(const void *data, size_t n, int ms) {
  if (fd_ >= 0) socket_send(fd_, data, static_cast<int>(n), ms);
}

bool CommandCall::read_reply(uint32_t request, int ms) {
  if (fd_ < 0) return false;
  uint8_t raw[32];
  if (!camera_recv_within(fd_, raw, sizeof raw, ms)) return false;
  reply_ = camera_header_decode(raw);
  return reply_.u32Type == camera_reply_code(request);
}

bool CommandCall::read_body(void *buffer, size_t n, int ms) {
  if (fd_ < 0) return false;
  return camera_recv_within(fd_, buffer, n, ms);
}

void copy_field(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  if (text != nullptr && size > 0) memcpy(field, text, strnlen(text, size - 1));
}

}  // namespace jux::camera
