// Builders of the camera's event payloads, as the stand-in pushes them on
// the event channel: the plate result (fixed part, full picture, trailing
// TLV blocks), IO levels, serial bytes and state words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dez_ezeder.h"

namespace camsim {

struct TlvBlock {
  uint16_t type;  // 0 close-up picture, 1 and 2 camera extensions
  std::vector<uint8_t> data;
};

struct PlateResultFields {
  CameraPlateResult fixed{};       // every field as given, except the picture length
  std::vector<uint8_t> picture;    // full picture at 536
  std::vector<TlvBlock> blocks;    // behind the picture
  size_t tail = 4;                 // bytes behind the blocks (the walk stops 4 short)
  bool keep_picture_length = false;  // send fixed.u32PictureLength as given (a lie)
};

// A real-time result with plate, colour name, codes, box and capture time
// filled in (local time fields); picture and blocks empty.
PlateResultFields sample_plate(const std::string &plate_gbk, const std::string &colour_gbk);
void set_camera_time(uint16_t fields[8], int year, int month, int day, int hour, int minute,
                     int second);

std::vector<uint8_t> plate_result_payload(const PlateResultFields &plate_result);
std::vector<uint8_t> io_levels_payload(uint8_t in1, uint8_t in2, uint8_t in3, uint8_t in4);
std::vector<uint8_t> serial_payload(std::span<const uint8_t> bytes);
std::vector<uint8_t> state_words_payload(std::span<const int32_t> words);

}  // namespace camsim
