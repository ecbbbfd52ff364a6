/*
 * Builds event payloads in the camera's layout for the event service to send. plate_result_payload
 * writes out a PlateResultFields: the fixed struct byte for byte, then the picture, each TLV block
 * and the zero tail bytes. sample_plate and set_camera_time fill the fixed part with recognisable
 * values.
 */
#include "Payloads.h"

#include <cstring>

namespace camsim {

void set_camera_time(uint16_t fields[8], int year, int month, int day, int hour, int minute,
                     int second) {
  fields[0] = static_cast<uint16_t>(year);
  fields[1] = static_cast<uint16_t>(month);
  // The eight fields run year, month, weekday, day, hour, minute, second, then a zero word.
  fields[2] = 1;  // weekday: not read by the library
  fields[3] = static_cast<uint16_t>(day);
  fields[4] = static_cast<uint16_t>(hour);
  fields[5] = static_cast<uint16_t>(minute);
  fields[6] = static_cast<uint16_t>(second);
  fields[7] = 0;
}

PlateResultFields sample_plate(const std::string &plate_gbk, const std::string &colour_gbk) {
  PlateResultFields plate_result;
  CameraPlateResult &r = plate_result.fixed;
  r.s32AlarmType = 2;
  set_camera_time(r.au16CaptureTime, 2024, 5, 1, 8, 0, 0);
  r.s32VehicleType = 1;
  r.s32Direction = 0;
  r.f32Measure = 41.6f;
  // At most the field size minus one is copied, so the value-initialised struct keeps a
  // terminating zero.
  memcpy(r.szColorName, colour_gbk.data(), std::min(colour_gbk.size(), sizeof r.szColorName - 1));
  r.s32PlatePresent = 1;
  memcpy(r.szPlate, plate_gbk.data(), std::min(plate_gbk.size(), sizeof r.szPlate - 1));
  r.as16PlateBox[0] = 100;
  r.as16PlateBox[1] = 200;
  r.as16PlateBox[2] = 300;
  r.as16PlateBox[3] = 260;
  r.f32Confidence = 97.5f;
  r.s32PlateCode = 3;
  r.s32ColorCode = 1;
  r.s32ColorCodeExt = 9;
  return plate_result;
}

std::vector<uint8_t> plate_result_payload(const PlateResultFields &plate_result) {
  CameraPlateResult fixed = plate_result.fixed;
  // By default the length word matches the picture actually appended.
  if (!plate_result.keep_picture_length) fixed.u32PictureLength = static_cast<uint32_t>(plate_result.picture.size());
  std::vector<uint8_t> out(sizeof fixed);
  memcpy(out.data(), &fixed, sizeof fixed);  // the host is little-endian, as the camera
  out.insert(out.end(), plate_result.picture.begin(), plate_result.picture.end());
  for (const TlvBlock &b : plate_result.blocks) {
    // Each block is a little-endian 16-bit length, a 16-bit type, then the data, so a 300-byte
    // type-0 block starts 2C 01 00 00. A length over 65535 wraps.
    const uint16_t length = static_cast<uint16_t>(b.data.size());
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(b.type));
    out.push_back(static_cast<uint8_t>(b.type >> 8));
    out.insert(out.end(), b.data.begin(), b.data.end());
  }
  // tail zero bytes close the payload.
  out.insert(out.end(), plate_result.tail, 0);
  return out;
}

std::vector<uint8_t> io_levels_payload(uint8_t in1, uint8_t in2, uint8_t in3, uint8_t in4) {
  return {in1, in2, in3, in4};
}

std::vector<uint8_t> serial_payload(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> state_words_payload(std::span<const int32_t> words) {
  std::vector<uint8_t> out;
  for (const int32_t w : words) {
    // Negative words go out as two's complement, so -1 becomes FF FF FF FF.
    const auto u = static_cast<uint32_t>(w);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
  }
  return out;
}

}  // namespace camsim
