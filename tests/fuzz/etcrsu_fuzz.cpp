// Feeds arbitrary bytes to the road-side unit driver's receive path the way
// the link delivers them: in pieces (sizes taken from the input), appended
// to the 768-byte receive buffer (emptied when full), parsed after each
// piece, every complete frame taken off the front and its reply decoded
// from an exact-size copy (so a read past the frame is seen). The buffer
// count never passes the buffer, a frame never passes the count, and a
// decoded reply never claims fields its length does not cover. The device
// clock moves now and then, so the rate limit of the parser's log lines
// both holds lines back and lets them out with their count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BfDateTime.h"
#include "JuxETCMingChuang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  ++data;
  --size;
  uint8_t buffer[kEtcBufferSize];
  uint16_t count = 0;
  size_t at = 0;
  while (at < size) {
    if (count >= kEtcBufferSize) count = 0;
    const size_t n = std::min({piece, size - at, static_cast<size_t>(kEtcBufferSize - count)});
    if (data[at] == 0x5A) ulSystemTimerCount.fetch_add(1);
    memcpy(buffer + count, data + at, n);
    count = static_cast<uint16_t>(count + n);
    at += n;
    for (;;) {
      const uint8_t status = MingChuang_ParsePackage(buffer, &count);
      if (count > kEtcBufferSize) abort();
      if (status != MC_RX_FRAME) break;
      const size_t length = (static_cast<size_t>(buffer[6]) << 8 | buffer[7]) + kMingChuangFrameOverhead;
      if (length > count || buffer[0] != 0xFF || buffer[1] != 0xFF) abort();
      const std::vector<uint8_t> frame(buffer, buffer + length);
      const MingChuangReply reply = MingChuang_DecodeReply(frame.data(), frame.size());
      if (reply.complete) {
        const size_t need = reply.type == 0xB2 ? 54 : reply.type == 0xB5 ? 89
                            : (reply.type == 0xB6 || reply.type == 0xB7) ? 14 : reply.type == 0xB3 ? 2 : 1;
        if (reply.length < need) abort();
      }
      memmove(buffer, buffer + length, count - length);
      count = static_cast<uint16_t>(count - length);
      if (count == 0) break;
    }
  }
  return 0;
}
