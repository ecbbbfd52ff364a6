// One request/reply exchange with the camera, for the commands that read a
// reply body or need other waits than the plain commands: connect, send the
// header and the payload, read the reply header, then read the body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dez_ezeder_internal.h"
#include "evtp.h"

namespace jux::camera {

inline constexpr int kCommandWaitMs = 1000;

class CommandCall {
 public:
  // Connects to the port at the connection's camera address.
  explicit CommandCall(const CameraConnection &conn, unsigned short port = kCommandServicePort,
                       int connect_ms = kCommandWaitMs);
  ~CommandCall();
  CommandCall(const CommandCall &) = delete;
  CommandCall &operator=(const CommandCall &) = delete;

  bool connected() const { return fd_ >= 0; }
  // The header (u32Size 32 + n, the type, all else 0), then the payload as a
  // second send; send results are not looked at (a lost request shows as a
  // missing reply).
  void send_request(uint32_t type, const void *payload, size_t n, int ms = kCommandWaitMs);
  void send_bytes(const void *data, size_t n, int ms);
  // Reads the reply header within ms; true when it came whole with the reply
  // code of request.
  bool read_reply(uint32_t request, int ms = kCommandWaitMs);
  const CameraMessageHeader &reply() const { return reply_; }
  // u32Size - 32 of the reply, 0 when the size is not above 32.
  size_t body_size() const { return reply_.u32Size > 32 ? reply_.u32Size - 32 : 0; }
  // Reads exactly n body bytes within one deadline of ms for all of them;
  // false when fewer arrive.
  bool read_body(void *buffer, size_t n, int ms = kCommandWaitMs);

 private:
  int fd_ = -1;
  CameraMessageHeader reply_{};
};

// Copies text into a field of size bytes, cut to size - 1 and terminated;
// the rest of the field zero. Null copies as empty.
void copy_field(char *field, size_t size, const char *text);

}  // namespace jux::camera
