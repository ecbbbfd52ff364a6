// Feeds arbitrary bytes to the RTSP client's media receivers as if they had
// come from the camera. The low two bits of the first byte pick the path:
// 0 or 2, the RTSP connection with interleaved "$" frames and answers in
// between; 1, a run of UDP datagrams, each a u16 big-endian length and its
// bytes (longer than 4,096 bytes: cut, as the socket delivers it); 3, the
// same with a u16 big-endian repeat count before each datagram, which is
// then received that many times more with its sequence number counting on,
// so that small inputs reach the 2 MiB unit limit too. Interleaved inputs
// run to the size that fills it (rtsp_fuzz.max_len). No unit may be longer
// than the 2 MiB frame buffer, and every byte handed on must be readable
// (the sanitizer watches). The answer parsers run over the same bytes as
// text.
#include <algorithm>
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

// Bounds the work of one input in the repeating mode: more than enough
// 4 KiB datagrams to pass the 2 MiB unit limit.
constexpr size_t kMaxRepeats = 600;

void datagrams(const uint8_t *data, size_t size, bool repeating) {
  static std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRtspFrameBufferSize]);
  RtpDepacketiser depacketiser(buffer.get(), sink, nullptr);
  depacketiser.set_interleaved(false);
  size_t at = 0;
  size_t repeats_left = kMaxRepeats;
  while (at + (repeating ? 4 : 2) <= size) {
    size_t repeats = 0;
    if (repeating) {
      repeats = std::min((static_cast<size_t>(data[at]) << 8) | data[at + 1], repeats_left);
      repeats_left -= repeats;
      at += 2;
    }
    size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    // A datagram longer than the receive buffer arrives cut, as the client
    // sees it: only its first kRtspMaxPacket bytes, and its unit lost.
    const bool cut = n > static_cast<size_t>(kRtspMaxPacket);
    const size_t kept = cut ? static_cast<size_t>(kRtspMaxPacket) : n;
    // A copy of exactly the bytes received, so reads past them are caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[kept == 0 ? 1 : kept]);
    if (kept > 0) memcpy(datagram.get(), data + at, kept);
    for (size_t i = 0; i <= repeats; ++i) {
      if (i > 0 && kept >= 4) {
        // The next packet of the run: the sequence number counts on.
        const uint16_t sequence = static_cast<uint16_t>(((datagram[2] << 8) | datagram[3]) + 1);
        datagram[2] = static_cast<uint8_t>(sequence >> 8);
        datagram[3] = static_cast<uint8_t>(sequence);
      }
      if (cut) {
        depacketiser.lost(datagram.get(), kept);
      } else {
        depacketiser.packet(datagram.get(), kept);
      }
    }
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    rtsp_parse_interleaved(data + 1, size - 1, sink, nullptr);
  } else {
    datagrams(data + 1, size - 1, (data[0] & 2) != 0);
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  char session[kRtspSessionSize];
  rtsp_session_id(text.c_str(), session);
  if (strlen(session) >= kRtspSessionSize) abort();
  rtsp_track_id(text.c_str());
  const int status = rtsp_answer_status(text.c_str());
  if (status < 0 || status > 999) abort();
  if (rtsp_answer_length(text.data(), text.size()) > text.size()) abort();
  return 0;
}
