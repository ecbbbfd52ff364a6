// Plate-result decoding on buffers: the fixed fields, the picture, the block
// walk and its bounds. Every case must keep each pointer inside the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Payloads.h"
#include "camera_support.h"
#include "dez_ezeder_plate.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_plate_test {

inline namespace local {

using camsim::PlateResultFields;
using camsim::TlvBlock;

bool inside(const uint8_t *p, size_t n, const std::vector<uint8_t> &buf) {
  return p == nullptr || (p >= buf.data() && p + n <= buf.data() + buf.size());
}

TEST(PlateDecode, FieldsPictureAndBlocks) {
  PlateResultFields plate_result = camsim::sample_plate("A12345", "blue");
  plate_result.picture = camtest::pattern(1000, 3);
  const auto closeup = camtest::pattern(77, 9);
  plate_result.blocks = {{5, {1, 2, 3}}, {0, closeup}, {2, {4, 4}}};
  const auto payload = camsim::plate_result_payload(plate_result);

  CameraPlateDecoded d;
  ASSERT_TRUE(camera_plate_result_decode(payload.data(), payload.size(), d));
  EXPECT_STREQ(d.plate, "A12345");
  EXPECT_STREQ(d.colour, "blue");
  EXPECT_EQ(d.picture, payload.data() + 536);
  EXPECT_EQ(d.picture_length, 1000u);
  ASSERT_NE(d.closeup, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(d.closeup, d.closeup + d.closeup_length), closeup);
  EXPECT_EQ(d.tlv1, nullptr);
  ASSERT_NE(d.tlv2, nullptr);
  EXPECT_EQ(d.colour_code, 1);  // no type-1 block: the code at 492
  EXPECT_FALSE(d.past);
  EXPECT_EQ(d.fixed.s32AlarmType, 2);
  // Nothing is written into the payload: the slots keep the camera's bytes.
  EXPECT_EQ(memcmp(payload.data(), &plate_result.fixed, 532), 0);
}

TEST(PlateDecode, TypeOneBlockSwitchesTheColourCodeAndRecordTimeMarksAPastRecord) {
  PlateResultFields plate_result = camsim::sample_plate("B1", "x");
  plate_result.blocks = {{1, {7, 7, 7, 7}}};
  camsim::set_camera_time(plate_result.fixed.au16RecordTime, 2024, 4, 30, 23, 59, 58);
  const auto payload = camsim::plate_result_payload(plate_result);
  CameraPlateDecoded d;
  ASSERT_TRUE(camera_plate_result_decode(payload.data(), payload.size(), d));
  EXPECT_NE(d.tlv1, nullptr);
  EXPECT_EQ(d.colour_code, 9);  // the code at 256
  EXPECT_TRUE(d.past);
}

TEST(PlateDecode, UnterminatedTextsAreBounded) {
  PlateResultFields plate_result;
  memset(plate_result.fixed.szPlate, 'P', sizeof plate_result.fixed.szPlate);
  memset(plate_result.fixed.szColorName, 'C', sizeof plate_result.fixed.szColorName);
  const auto payload = camsim::plate_result_payload(plate_result);
  CameraPlateDecoded d;
  ASSERT_TRUE(camera_plate_result_decode(payload.data(), payload.size(), d));
  EXPECT_EQ(strlen(d.plate), 16u);
  EXPECT_EQ(strlen(d.colour), 32u);
}

// Lengths that do not fit are dropped or end the walk; never read past.
TEST(PlateDecode, SizesThatDoNotFit) {
  struct Case {
    const char *name;
    size_t picture;
    uint32_t claimed_picture;  // 0: the true length
    std::vector<TlvBlock> blocks;
    size_t tail;
    bool accepted;
    bool closeup;
  };
  const std::vector<Case> cases = {
      {"exactly L + 540", 10, 0, {}, 4, true, false},
      {"one byte short of L + 540", 10, 0, {}, 3, false, false},
      {"picture length past the payload", 10, 11, {}, 4, false, false},
      {"picture length near 4 GiB (no wrap)", 10, 0xFFFFFFF0u, {}, 4, false, false},
      {"block ending exactly 4 bytes before the end", 0, 0, {{0, {1, 2}}}, 4, true, true},
      {"block data passing the walked region", 0, 0, {{0, {1, 2}}}, 3, true, false},
      {"header inside the last 4 bytes is not read", 0, 0, {}, 7, true, false},
  };
  for (const Case &c : cases) {
    PlateResultFields plate_result;
    plate_result.picture = camtest::pattern(c.picture);
    plate_result.blocks = c.blocks;
    plate_result.tail = c.tail;
    if (c.claimed_picture != 0) {
      plate_result.fixed.u32PictureLength = c.claimed_picture;
      plate_result.keep_picture_length = true;
    }
    auto payload = camsim::plate_result_payload(plate_result);
    if (std::string(c.name).starts_with("header inside")) {
      // A block header of type 0 claiming 0 bytes, lying in the last 4 bytes.
      payload[payload.size() - 4] = 0;
      payload[payload.size() - 2] = 0;
    }
    CameraPlateDecoded d;
    EXPECT_EQ(camera_plate_result_decode(payload.data(), payload.size(), d), c.accepted) << c.name;
    EXPECT_EQ(d.closeup != nullptr, c.closeup) << c.name;
    EXPECT_TRUE(inside(d.picture, d.picture_length, payload)) << c.name;
    EXPECT_TRUE(inside(d.closeup, d.closeup_length, payload)) << c.name;
  }
  CameraPlateDecoded d;
  const std::vector<uint8_t> short_payload(535);
  EXPECT_FALSE(camera_plate_result_decode(short_payload.data(), short_payload.size(), d));
}

TEST(PlateDecode, CameraTimeIsReadAsLocalTime) {
  setenv("TZ", "CST-8", 1);
  tzset();
  uint16_t fields[8];
  camsim::set_camera_time(fields, 2024, 5, 1, 8, 0, 0);
  EXPECT_EQ(camera_time_to_seconds(fields), 1714521600L);  // 2024-05-01 00:00:00 UTC
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(camera_time_to_seconds(fields), 1714550400L);
}

}  // namespace
}  // namespace camera_dez_plate_test
