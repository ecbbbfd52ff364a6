// Feeds arbitrary bytes to the plate-result decoder as the payload of event
// 0x2002: a picture length or trailing blocks that do not fit must be
// dropped or end the walk, never read past the payload, and every pointer
// it hands on must lie inside the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dez_ezeder_plate.h"

namespace {

void check_range(const uint8_t *p, size_t n, const uint8_t *base, size_t size) {
  if (p == nullptr) return;
  if (p < base || p + n > base + size) abort();
  const volatile uint8_t *v = p;
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + v[i]);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so the sanitizer sees the first byte past it.
  std::vector<uint8_t> payload(data, data + size);
  CameraPlateDecoded d;
  if (!camera_plate_result_decode(payload.data(), payload.size(), d)) return 0;
  if (size < 536 + static_cast<uint64_t>(d.picture_length) + 4) abort();
  check_range(d.picture, d.picture_length, payload.data(), size);
  check_range(d.closeup, d.closeup_length, payload.data(), size);
  check_range(d.tlv1, 0, payload.data(), size);
  check_range(d.tlv2, 0, payload.data(), size);
  if (strnlen(d.plate, sizeof d.plate) >= sizeof d.plate) abort();
  if (strnlen(d.colour, sizeof d.colour) >= sizeof d.colour) abort();
  return 0;
}
