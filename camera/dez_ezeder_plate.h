// Decoding of the plate result (event 0x2002) on a buffer, apart from any
// connection, so that tests and the fuzz target reach it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dez_ezeder.h"

struct CameraPlateDecoded {
  CameraPlateResult fixed;            // aligned copy of the first 536 bytes
  const uint8_t *picture = nullptr;   // at 536, picture_length bytes
  uint32_t picture_length = 0;
  const uint8_t *closeup = nullptr;   // data of the last type-0 block
  uint32_t closeup_length = 0;
  const uint8_t *tlv1 = nullptr;      // data of a type-1 block ("slot 132 set")
  const uint8_t *tlv2 = nullptr;      // data of a type-2 block ("slot 168")
  int colour_code = 0;                // 492, or 256 when a type-1 block is present
  bool past = false;                  // the record time at 264 is not all zero
  char plate[17] = {};                // bounded, NUL-terminated copies
  char colour[33] = {};
};

// False when the payload cannot hold the fixed part, the picture and the
// 4 bytes the block walk stops short of (L + 540 > length): the event is
// dropped. The walk reads a block header only when it ends at or before the
// last 4 payload bytes and stops at a block whose data would pass them.
// Every pointer of the result lies inside data[0, length).
bool camera_plate_result_decode(const uint8_t *data, size_t length, CameraPlateDecoded &out);

// The camera's eight u16 time fields (year, month, weekday, day, hour,
// minute, second, ms) read as local time (daylight saving decided by the
// system) in seconds since 1970.
long camera_time_to_seconds(const uint16_t fields[8]);
