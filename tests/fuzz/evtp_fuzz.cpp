// Feeds arbitrary bytes to the event channel's receive logic as if they had
// come from the camera: both wire forms, reassembly, resynchronisation and
// the drain must never read or write out of bounds, and every event handed
// to the sink must lie inside the 2 MiB buffer. Plate results (0x2002) go on
// through the plate-result decoder, whose pointers must stay inside the event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dez_ezeder_plate.h"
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
  if (type == kEvtpPlateResult) {
    const auto *base = static_cast<const uint8_t *>(data);
    CameraPlateDecoded d;
    if (camera_plate_result_decode(base, static_cast<size_t>(length), d)) {
      if (d.picture < base || d.picture + d.picture_length > base + length) abort();
      if (d.closeup != nullptr &&
          (d.closeup < base || d.closeup + d.closeup_length > base + length)) {
        abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  evtp_parse_buffer(data, size, &sink, nullptr);
  return 0;
}
