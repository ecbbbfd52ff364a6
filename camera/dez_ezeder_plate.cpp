/*
 * Decodes a plate-result payload in place. The fixed part is copied into an aligned struct, the
 * picture is pointed at right after it, and the length-and-type blocks are walked until 4 bytes
 * before the end, keeping pointers to the blocks of types 0, 1 and 2. A type-1 block decides which
 * of the two colour codes is reported. camera_time_to_seconds turns the camera's time fields into
 * seconds through mktime.
 */
#include "dez_ezeder_plate.h"

#include <bit>
#include <cstring>
#include <ctime>

#include "JuxByteOrder.h"

static_assert(std::endian::native == std::endian::little,
              "the camera's payloads are read as little-endian structures");

namespace {
// The blocks after the picture carry little-endian lengths and types.
constexpr auto get_u16 = jux::bytes::GetU16Le;
}  // namespace

bool camera_plate_result_decode(const uint8_t *data, size_t length, CameraPlateDecoded &out) {
  // Resetting out first means a false return never leaves pointers from an earlier decode.
  out = CameraPlateDecoded{};
  if (data == nullptr || length < kPlateResultFixedSize) return false;
  memcpy(&out.fixed, data, sizeof out.fixed);
  const uint64_t picture_length = out.fixed.u32PictureLength;
  // 64-bit sum: a length near 4 GiB must not wrap into "fits".
  if (kPlateResultFixedSize + picture_length + 4 > length) return false;
  out.picture = data + kPlateResultFixedSize;
  out.picture_length = static_cast<uint32_t>(picture_length);

  const size_t end = length - 4;  // the walk stops 4 bytes before the payload end
  size_t pos = kPlateResultFixedSize + static_cast<size_t>(picture_length);
  // With length 1000 and a picture ending at 600, end is 996: a block of length 392 at 600 fills
  // 604 to 996 and is taken, while one of length 393 stops the walk.
  while (pos + 4 <= end) {
    const uint16_t block_length = get_u16(data + pos);
    const uint16_t type = get_u16(data + pos + 2);
    const size_t block_data = pos + 4;
    if (block_data + block_length > end) break;  // would pass the walked region
    switch (type) {
      case 0:
        // A later type-0 block replaces an earlier one, so the last one wins.
        out.closeup = data + block_data;
        out.closeup_length = block_length;
        break;
      case 1:
        out.tlv1 = data + block_data;
        break;
      case 2:
        out.tlv2 = data + block_data;
        break;
      default:
        break;
    }
    pos = block_data + block_length;
  }

  out.colour_code = out.tlv1 != nullptr ? out.fixed.s32ColorCodeExt : out.fixed.s32ColorCode;
  static constexpr uint16_t kZero[8] = {};
  out.past = memcmp(out.fixed.au16RecordTime, kZero, sizeof kZero) != 0;
  memcpy(out.plate, out.fixed.szPlate, strnlen(out.fixed.szPlate, sizeof out.fixed.szPlate));
  memcpy(out.colour, out.fixed.szColorName,
         strnlen(out.fixed.szColorName, sizeof out.fixed.szColorName));
  return true;
}

long camera_time_to_seconds(const uint16_t fields[8]) {
  struct tm t {};
  t.tm_year = fields[0] - 1900;
  t.tm_mon = fields[1] - 1;
  // fields[2], the weekday, is skipped; mktime works out the weekday itself, normalises
  // out-of-range fields and returns -1 when it cannot convert.
  t.tm_mday = fields[3];
  t.tm_hour = fields[4];
  t.tm_min = fields[5];
  t.tm_sec = fields[6];
  t.tm_isdst = -1;
  return static_cast<long>(mktime(&t));
}
