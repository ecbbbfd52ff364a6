// Feeds arbitrary bytes to the RTSP client's media receivers as if they had
// come from the camera. The first byte picks the path: even, the RTSP
// connection with interleaved "$" frames and answers in between; odd, a run
// of UDP datagrams, each a u16 big-endian length and its bytes. No unit may
// be longer than the 2 MiB frame buffer, and every byte handed on must be
// readable (the sanitizer watches). The answer parsers run over the same
// bytes as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "rtsp_rtp.h"

namespace {

void sink(void *, uint8_t type, uint32_t, const uint8_t *data, int length) {
  if (length < 0 || static_cast<size_t>(length) > kRtspFrameBufferSize || type > 127) abort();
  if (length > 0 && data == nullptr) abort();
  // Touch every byte so the sanitizer sees any stray range.
  const auto *p = static_cast<const volatile uint8_t *>(data);
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  (void)sum;
}

void datagrams(const uint8_t *data, size_t size) {
  static std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRtspFrameBufferSize]);
  RtpDepacketiser depacketiser(buffer.get(), sink, nullptr);
  depacketiser.set_interleaved(false);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    if (n > static_cast<size_t>(kRtspMaxPacket)) n = kRtspMaxPacket;
    // A copy of exactly the datagram's size, so reads past it are caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0) memcpy(datagram.get(), data + at, n);
    depacketiser.packet(datagram.get(), n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    rtsp_parse_interleaved(data + 1, size - 1, sink, nullptr);
  } else {
    datagrams(data + 1, size - 1);
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  char session[kRtspSessionSize];
  rtsp_session_id(text.c_str(), session);
  if (strlen(session) >= kRtspSessionSize) abort();
  rtsp_track_id(text.c_str());
  if (rtsp_answer_length(text.data(), text.size()) > text.size()) abort();
  return 0;
}
