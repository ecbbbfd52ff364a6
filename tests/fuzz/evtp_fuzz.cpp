// Feeds arbitrary bytes to the event channel's receive logic as if they had
// come from the camera: both wire forms, reassembly, resynchronisation and
// the drain must never read or write out of bounds, and every event handed
// to the sink must lie inside the 2 MiB buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "evtp.h"

namespace {

void sink(void *, uint32_t type, const void *data, int length) {
  if (length < 0 || static_cast<uint32_t>(length) > kEvtpBufferSize || type > kEvtpMaxType) {
    abort();
  }
  // Touch every byte so the sanitizer sees any stray range.
  const auto *p = static_cast<const volatile uint8_t *>(data);
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  evtp_parse_buffer(data, size, &sink, nullptr);
  return 0;
}
