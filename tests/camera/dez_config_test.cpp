// Configuration blocks against the camera stand-in: each block moves whole
// with its codes and exact size, the field operations touch exactly their
// offsets, and the range, area and loop checks refuse before any
// connection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dez_more_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_config_test {

inline namespace local {

using camtest::le16;
using camtest::le32;
using camtest::put_le16;
using camtest::put_le32;

// open, handle_, sim_, device() and take_requests come from CameraFixture. take_requests hands
// back the recorded requests and clears them, so it is also called just to discard them.
class Config : public camtest::CameraFixture {};

TEST_F(Config, BlocksMoveWholeWithTheirCodesAndSizes) {
  open("127.0.6.10");
  struct Case {
    const char *name;
    uint32_t get, set;
    size_t size;
    std::function<int(int, std::vector<uint8_t> &)> get_call;
    std::function<int(int, const std::vector<uint8_t> &)> set_call;
  };
  // Each getter reads into a block whose bytes are compared with the
  // stand-in's; each setter sends a changed block back.
  auto get = [](auto fn, auto *block) {
    // Both wrappers capture the same block pointer, so a case's getter fills the very object its
    // setter later sends. Sizes come from sizeof *block, so each vector is exactly one block long.
    return [fn, block](int h, std::vector<uint8_t> &out) {
      const int r = fn(h, block);
      out.assign(reinterpret_cast<const uint8_t *>(block), reinterpret_cast<const uint8_t *>(block) + sizeof *block);
      return r;
    };
  };
  auto set = [](auto fn, auto *block) {
    return [fn, block](int h, const std::vector<uint8_t> &in) {
      memcpy(block, in.data(), sizeof *block);
      return fn(h, block);
    };
  };
  CameraOsdBlock osd;
  CameraVdcBlock vdc;
  CameraExposureBlock exposure;
  CameraARegBlock areg;
  CameraPhyChnBlock phy;
  CameraLightBlock light;
  // Each set request carries the whole block after the header: the OSD set is 32 + 1216 = 1248
  // bytes and the light set is 32 + 32 = 64.
  const std::vector<Case> cases = {
      {"osd", 0x5055, 0x5053, 1216, get(DEZ_EZEDER_GetOSDCfg, &osd), set(DEZ_EZEDER_SetOsdCfg_new, &osd)},
      {"vdc", 0x4305, 0x4304, 308, get(DEZ_EZEDER_GetVDCParam, &vdc), set(DEZ_EZEDER_SetVDCParam, &vdc)},
      {"exposure", 0x5011, 0x5009, 120, get(DEZ_EZEDER_GetExpAttr, &exposure), set(DEZ_EZEDER_SetExpAttr, &exposure)},
      {"auxiliary", 0x5087, 0x5085, 100, get(DEZ_EZEDER_GetARegCfg, &areg), set(DEZ_EZEDER_SetARegCfg, &areg)},
      {"channel", 0x5069, 0x5067, 44, get(DEZ_EZEDER_GetPhyChnCfg, &phy), set(DEZ_EZEDER_SetPhyChnCfg, &phy)},
      {"light", 0x5135, 0x5133, 32, get(DEZ_EZEDER_GetLightParam, &light), set(DEZ_EZEDER_SetLightParam, &light)},
  };
  for (const Case &c : cases) {
    sim_->commands().set_default_reply(camsim::ReplyMode::kRight, 5);
    take_requests();
    std::vector<uint8_t> got;
    EXPECT_EQ(c.get_call(handle_, got), 5) << c.name;
    EXPECT_EQ(got, device().block(c.get)) << c.name;
    auto requests = take_requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].header.u32Type, c.get) << c.name;
    EXPECT_EQ(requests[0].header.u32Size, 32u) << c.name;

    std::vector<uint8_t> changed = got;
    changed[c.size - 1] ^= 0xFF;  // the last byte travels too
    EXPECT_EQ(c.set_call(handle_, changed), 5) << c.name;
    requests = take_requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].header.u32Type, c.set) << c.name;
    EXPECT_EQ(requests[0].header.u32Size, 32 + c.size) << c.name;
    EXPECT_EQ(device().block(c.get), changed) << c.name;

    // A reply of the wrong size is no block, and the camera's word is lost.
    sim_->commands().set_reply(c.get, camsim::ReplyMode::kWrongSize);
    EXPECT_EQ(c.get_call(handle_, got), 0) << c.name;
    sim_->commands().set_reply(c.set, camsim::ReplyMode::kWrongType);
    EXPECT_EQ(c.set_call(handle_, changed), 0) << c.name;
  }
}

TEST_F(Config, WhiteListParametersAreTheFirstFiveWords) {
  open("127.0.6.11");
  // The values are written as little-endian 32-bit words at offsets 0, 4, 8, 12 and 16 of the
  // 132-byte block. 40000 fits only because the words are 32 bits, and the other 112 bytes must
  // end up zero.
  EXPECT_EQ(DEZ_EZEDER_SetWhiteListParam(handle_, 1, -2, 3, 40000, 5), 1);
  const std::vector<uint8_t> block = device().block(0x5097);
  ASSERT_EQ(block.size(), 132u);
  EXPECT_EQ(le32(block, 0), 1);
  EXPECT_EQ(le32(block, 4), -2);
  EXPECT_EQ(le32(block, 12), 40000);
  EXPECT_EQ(le32(block, 16), 5);
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 20, block.end()), std::vector<uint8_t>(112, 0));
  int a = 9, b = 9, c = 9, d = 9, e = 9;
  EXPECT_EQ(DEZ_EZEDER_GetWhiteListParam(handle_, &a, &b, &c, &d, &e), 1);
  EXPECT_EQ(std::vector<int>({a, b, c, d, e}), std::vector<int>({1, -2, 3, 40000, 5}));
  // A failed fetch leaves the outputs 0, never stale values.
  sim_->commands().set_reply(0x5097, camsim::ReplyMode::kSilent);
  EXPECT_EQ(DEZ_EZEDER_GetWhiteListParam(handle_, &a, &b, &c, &d, &e), 0);
  EXPECT_EQ(std::vector<int>({a, b, c, d, e}), std::vector<int>({0, 0, 0, 0, 0}));
}

TEST_F(Config, OsdPositionsOutOfRangeAreRefusedBeforeAnyConnection) {
  open("127.0.6.12");
  struct Case {
    size_t word;
    int32_t value;
    int expected;
  };
  // The words at offsets 0 and 84 accept up to 5, and those at 4 and 88 accept up to 6. A value
  // above that, or -1, gives -2 and no request. The rest of the block stays zero.
  const Case cases[] = {
      {0, 5, 1}, {0, 6, -2}, {0, -1, -2}, {84, 5, 1}, {84, 6, -2},
      {4, 6, 1}, {4, 7, -2}, {88, 6, 1},  {88, 7, -2}, {88, -1, -2},
  };
  for (const Case &c : cases) {
    CameraOsdBlock block{};
    std::vector<uint8_t> bytes(sizeof block, 0);
    put_le32(bytes, c.word, c.value);
    memcpy(&block, bytes.data(), sizeof block);
    take_requests();
    EXPECT_EQ(DEZ_EZEDER_SetOsdCfg_new(handle_, &block), c.expected) << c.word << "=" << c.value;
    // An accepted block sends exactly one request; a refused one sends none.
    EXPECT_EQ(take_requests().size(), c.expected == 1 ? 1u : 0u) << c.word << "=" << c.value;
  }
}

TEST_F(Config, RecognitionAreaIsTestedBeforeAnyConnection) {
  open("127.0.6.13");
  // Corners x1 y1, x2 y2, x3 y3, x4 y4 as the camera stores them (y grows
  // down; the test turns each y into 143 - y).
  struct Case {
    const char *name;
    std::vector<int16_t> area;
    int expected;
  };
  // From the cases: x must lie in 1..175 and y in 0..142. x1 must be left of x2, and x4 may equal
  // x3 but not exceed it. The first two corners must be the lower ones in the stored order. A
  // breach gives -1.
  const std::vector<Case> cases = {
      {"proper", {10, 130, 160, 130, 160, 10, 10, 10}, 1},
      {"whole grid", {1, 142, 175, 142, 175, 0, 1, 0}, 1},
      {"x4 equal to x3", {10, 130, 160, 130, 160, 10, 160, 10}, 1},
      {"x1 = 0", {0, 130, 160, 130, 160, 10, 10, 10}, -1},
      {"second corner y = 143", {10, 130, 160, 143, 160, 10, 10, 10}, -1},
      {"x above 175", {10, 130, 176, 130, 176, 10, 10, 10}, -1},
      {"x1 not left of x2", {160, 130, 160, 130, 160, 10, 10, 10}, -1},
      {"x4 right of x3", {10, 130, 160, 130, 150, 10, 151, 10}, -1},
      {"upside down", {10, 10, 160, 10, 160, 130, 10, 130}, -1},
      {"y below the grid", {10, 130, 160, 130, 160, -1, 10, 10}, -1},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = device().block(0x4305);
    for (int i = 0; i < 8; ++i) put_le16(bytes, 168 + 2 * i, c.area[i]);
    CameraVdcBlock block;
    memcpy(&block, bytes.data(), sizeof block);
    // camera_area_valid must agree with the setter's verdict for every case, so neither can drift
    // from the other.
    EXPECT_EQ(camera_area_valid(block.as16Area), c.expected == 1) << c.name;
    take_requests();
    EXPECT_EQ(DEZ_EZEDER_SetVDCParam(handle_, &block), c.expected) << c.name;
    EXPECT_EQ(take_requests().size(), c.expected == 1 ? 1u : 0u) << c.name;
  }
}

TEST_F(Config, FieldOperationsTouchExactlyTheirOffsets) {
  open("127.0.6.14");
  struct Case {
    const char *name;
    uint32_t get;
    std::function<int(int)> call;
    std::vector<std::pair<size_t, int32_t>> words;   // offset, expected i32
    std::vector<std::pair<size_t, int16_t>> halves;  // offset, expected i16
  };
  // From the expectations: SetCity(17) stores 20 at 216, and the flag adds the two low bits to a
  // non-zero type mask (0x40 becomes 0x43) but leaves 0 at 0. Distances 2 and 4 with the flag also
  // write 1280 x 720 and 1920 x 1080 at 112 and 116. The auxiliary setter writes 33 plus eleven
  // fixed words, and the snap size is two 16-bit halves at 28 and 30.
  const std::vector<Case> cases = {
      {"city", 0x4305, [](int h) { return DEZ_EZEDER_SetCity(h, 17); }, {{216, 20}}, {}},
      {"plate types with flag", 0x4305, [](int h) { return DEZ_EZEDER_SetSupportPlateType(h, 0x40, 1); }, {{208, 0x43}}, {}},
      {"plate types without flag", 0x4305, [](int h) { return DEZ_EZEDER_SetSupportPlateType(h, 0x40, 0); }, {{208, 0x40}}, {}},
      {"no plate types with flag", 0x4305, [](int h) { return DEZ_EZEDER_SetSupportPlateType(h, 0, 1); }, {{208, 0}}, {}},
      {"exposure mode", 0x5011, [](int h) { return DEZ_EZEDER_SetExposureMode(h, 2); }, {{12, 2}}, {}},
      {"automatic exposure", 0x5011, [](int h) { return DEZ_EZEDER_SetAutoExpParam(h, 1, 2, 3, 4, 5, 6); },
       {{24, 1}, {28, 2}, {32, 3}, {36, 4}, {40, 5}, {44, 6}}, {}},
      {"manual exposure", 0x5011, [](int h) { return DEZ_EZEDER_SetManualExpParam(h, 7, 8, 9); }, {{0, 7}, {4, 8}, {8, 9}}, {}},
      {"distance 2 with size", 0x5011, [](int h) { return DEZ_EZEDER_SetDistance(h, 2, 1); },
       {{96, 2}, {100, 1}, {112, 1280}, {116, 720}}, {}},
      {"distance 4 with size", 0x5011, [](int h) { return DEZ_EZEDER_SetDistance(h, 4, 1); },
       {{96, 4}, {100, 1}, {112, 1920}, {116, 1080}}, {}},
      {"auxiliary", 0x5087, [](int h) { return DEZ_EZEDER_SetARegParam(h, 33); },
       {{0, 33}, {4, 10}, {8, 75}, {12, 65}, {16, 120}, {20, 80}, {24, 110}, {28, 90}, {32, 160}, {36, 30}, {40, 70}, {44, 5}}, {}},
      {"snap size", 0x5069, [](int h) { return DEZ_EZEDER_SetSnapSize(h, 1600, 900); }, {}, {{28, 1600}, {30, 900}}},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> before = device().block(c.get);
    EXPECT_EQ(c.call(handle_), 1) << c.name;
    const std::vector<uint8_t> after = device().block(c.get);
    ASSERT_EQ(after.size(), before.size()) << c.name;
    // The expected block is the old one with only the listed offsets rewritten, so a stray write
    // anywhere else fails the comparison.
    std::vector<uint8_t> expected = before;
    for (auto [at, v] : c.words) put_le32(expected, at, v);
    for (auto [at, v] : c.halves) put_le16(expected, at, v);
    EXPECT_EQ(after, expected) << c.name;  // nothing else changed
  }
  // A distance code without a picture size (or without the flag) leaves the
  // size as it was.
  const std::vector<uint8_t> before = device().block(0x5011);
  // Code 7 with the flag, and code 0 without it, both succeed but leave the picture size at 112
  // and 116 as it was.
  EXPECT_EQ(DEZ_EZEDER_SetDistance(handle_, 7, 1), 1);
  EXPECT_EQ(DEZ_EZEDER_SetDistance(handle_, 0, 0), 1);
  const std::vector<uint8_t> after = device().block(0x5011);
  EXPECT_EQ(le32(after, 112), le32(before, 112));
  EXPECT_EQ(le32(after, 116), le32(before, 116));
}

TEST_F(Config, GettersReadTheFieldsBack) {
  open("127.0.6.15");
  // SetCity(17) stores 20, and GetCity must still return 17, so the getter reverses the setter's
  // mapping. The auxiliary value -4 shows the sign survives. Manual exposure, mode and plate types
  // are checked against the raw words at 0, 12 and 208.
  ASSERT_EQ(DEZ_EZEDER_SetCity(handle_, 17), 1);
  ASSERT_EQ(DEZ_EZEDER_SetDistance(handle_, 3, 1), 1);
  ASSERT_EQ(DEZ_EZEDER_SetSnapSize(handle_, 1280, 720), 1);
  ASSERT_EQ(DEZ_EZEDER_SetARegParam(handle_, -4), 1);
  ASSERT_EQ(DEZ_EZEDER_SetAutoExpParam(handle_, 1, 2, 3, 4, 5, 6), 1);
  int city = 0, code = 0, flag = 0, w = 0, h = 0, aux = 0, mode = 0;
  int v[6] = {};
  int m[3] = {};
  EXPECT_EQ(DEZ_EZEDER_GetCity(handle_, &city), 1);
  EXPECT_EQ(city, 17);
  EXPECT_EQ(DEZ_EZEDER_GetDistance(handle_, &code, &flag), 1);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(DEZ_EZEDER_GetSnapSize(handle_, &w, &h), 1);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(DEZ_EZEDER_GetARegParam(handle_, &aux), 1);
  EXPECT_EQ(aux, -4);
  EXPECT_EQ(DEZ_EZEDER_GetAutoExpParam(handle_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
  EXPECT_EQ(std::vector<int>(v, v + 6), std::vector<int>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(DEZ_EZEDER_GetManualExpParam(handle_, &m[0], &m[1], &m[2]), 1);
  EXPECT_EQ(m[0], le32(device().block(0x5011), 0));
  EXPECT_EQ(DEZ_EZEDER_GetExposureMode(handle_, &mode), 1);
  EXPECT_EQ(mode, le32(device().block(0x5011), 12));
  int types = 0;
  EXPECT_EQ(DEZ_EZEDER_GetSupportPlateType(handle_, &types), 1);
  EXPECT_EQ(types, le32(device().block(0x4305), 208));

  // A failed fetch changes nothing and sends nothing.
  sim_->commands().set_reply(0x4305, camsim::ReplyMode::kSilent);
  take_requests();
  EXPECT_EQ(DEZ_EZEDER_SetCity(handle_, 1), 0);
  EXPECT_EQ(DEZ_EZEDER_GetCity(handle_, &city), 0);
  // The setter first fetches 0x4305; when the fetch is silent it must not send the 0x4304 set at
  // all.
  for (const auto &r : take_requests()) EXPECT_NE(r.header.u32Type, 0x4304u);
}

TEST_F(Config, FieldSettersOfTheRecognitionBlockKeepItsAreaTest) {
  open("127.0.6.16");
  std::vector<uint8_t> bytes = device().block(0x4305);
  // x1 = 0 is refused by the area test, so SetCity, which fetches and resends the whole block,
  // must refuse with -1 and leave the city word at 216 unchanged.
  put_le16(bytes, 168, 0);  // the camera holds an area the test refuses
  device().set_block(0x4305, bytes);
  EXPECT_EQ(DEZ_EZEDER_SetCity(handle_, 5), -1);
  EXPECT_EQ(le32(device().block(0x4305), 216), le32(bytes, 216));
}

TEST_F(Config, OsdSettersWriteTheirFieldsAndSkipTheRangeTest) {
  open("127.0.6.17");
  const std::vector<uint8_t> before = device().block(0x5055);
  const std::string long_text(500, 'x');
  // The 9s at offsets 0 and 4 are out of the range SetOsdCfg_new enforces, and are still written
  // here. The first text fills 448..831 with zeros first; the second field runs from 832 to 1215,
  // so 500 x's are cut to 383 plus a NUL.
  EXPECT_EQ(DEZ_EZEDER_SetOsdCfg(handle_, 9, 9, 3, 4, 5, "Gate 1", 6, 7, 8, 10, 11, long_text.c_str()), 1);
  std::vector<uint8_t> after = device().block(0x5055);
  std::vector<uint8_t> expected = before;
  const int32_t words[][2] = {{0, 9}, {4, 9}, {8, 3}, {12, 4}, {16, 5}, {84, 6}, {88, 7}, {92, 8}, {96, 10}, {380, 11}};
  for (auto [at, v] : words) put_le32(expected, static_cast<size_t>(at), v);
  std::fill(expected.begin() + 448, expected.begin() + 832, 0);
  memcpy(expected.data() + 448, "Gate 1", 6);
  // The second text is cut to its field and terminated.
  std::fill(expected.begin() + 832, expected.end(), 'x');
  expected.back() = 0;
  EXPECT_EQ(after, expected);

  EXPECT_EQ(DEZ_EZEDER_SetOsdExtCfg(handle_, 21, 22, 23, 24, 25), 1);
  expected = after;
  // SetOsdExtCfg writes its five words at 384, 388, 392, 396 and 400 of the block just written.
  for (int i = 0; i < 5; ++i) put_le32(expected, 384 + 4 * i, 21 + i);
  EXPECT_EQ(device().block(0x5055), expected);

  // The answer's size decides.
  sim_->commands().set_reply(0x5053, camsim::ReplyMode::kWrongSize);
  // The set request is sent, but its reply has the wrong size, so the setter reports 0.
  EXPECT_EQ(DEZ_EZEDER_SetOsdExtCfg(handle_, 1, 2, 3, 4, 5), 0);
}

// Without the camera's block (its answer late or wrong) neither OSD setter
// sends anything: a zeroed block would wipe both texts and every group
// setting. Both report the failure.
TEST_F(Config, OsdSettersSendNothingWithoutTheCamerasBlock) {
  open("127.0.6.29");
  const std::vector<uint8_t> before = device().block(0x5055);
  for (const camsim::ReplyMode mode : {camsim::ReplyMode::kSilent, camsim::ReplyMode::kWrongType}) {
    sim_->commands().set_reply(0x5055, mode);
    take_requests();
    EXPECT_EQ(DEZ_EZEDER_SetOsdCfg(handle_, 1, 2, 3, 4, 5, "Gate 1", 1, 2, 3, 4, 5, "Exit"), 0);
    EXPECT_EQ(DEZ_EZEDER_SetOsdExtCfg(handle_, 1, 2, 3, 4, 5), 0);
    // For each reply mode, each setter sends only its fetch of 0x5055 and then stops, so exactly
    // two requests arrive and the stored block stays as before.
    const auto requests = take_requests();
    ASSERT_EQ(requests.size(), 2u);  // the two fetches, nothing else
    for (const auto &r : requests) EXPECT_EQ(r.header.u32Type, 0x5055u);
    EXPECT_EQ(device().block(0x5055), before);
  }
}

TEST_F(Config, LoopRectangleIsScaledToTheCameraAndChecked) {
  open("127.0.6.18");
  // The stand-in's image is 1920 x 1080.
  struct Case {
    const char *name;
    int left, top, right, bottom, width, height;
    int expected;
    int16_t l, upper, r, lower;  // what the camera then holds
  };
  // Each coordinate is scaled by the camera size over the given size and truncated: 50 x 1920 /
  // 960 = 100. For thirds, 1 x 3 = 3, 101 x 3 = 303 and 200 x 1080 / 360 = 600. The larger y is
  // stored at offset 6 whichever order it came in. A span under 20 camera pixels, a zero size, a
  // top of 0, a left of -1, or a result too large for int16 is refused.
  const Case cases[] = {
      {"same size", 100, 900, 500, 300, 1920, 1080, 1, 100, 900, 500, 300},
      {"half size", 50, 450, 250, 150, 960, 540, 1, 100, 900, 500, 300},
      {"y given upside down", 50, 150, 250, 450, 960, 540, 1, 100, 900, 500, 300},
      {"thirds truncate", 1, 200, 101, 100, 640, 360, 1, 3, 600, 303, 300},
      {"19 pixels wide", 100, 900, 119, 300, 1920, 1080, 0, 0, 0, 0, 0},
      {"20 pixels wide", 100, 900, 120, 300, 1920, 1080, 1, 100, 900, 120, 300},
      {"19 pixels high", 100, 319, 500, 300, 1920, 1080, 0, 0, 0, 0, 0},
      {"width 0", 1, 2, 3, 4, 0, 10, 0, 0, 0, 0, 0},
      {"top 0", 1, 0, 300, 4, 100, 100, 0, 0, 0, 0, 0},
      {"left -1", -1, 200, 300, 4, 100, 100, 0, 0, 0, 0, 0},
      {"too far out for the camera", 0, 100000, 30000, 0, 10, 10, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> before = device().block(0x4305);
    EXPECT_EQ(ICE_ICPSDK_SetLoop(handle_, c.left, c.top, c.right, c.bottom, c.width, c.height),
              c.expected)
        << c.name;
    const std::vector<uint8_t> after = device().block(0x4305);
    if (c.expected == 1) {
      EXPECT_EQ(le16(after, 4), c.l) << c.name;
      EXPECT_EQ(le16(after, 6), c.upper) << c.name;
      EXPECT_EQ(le16(after, 8), c.r) << c.name;
      EXPECT_EQ(le16(after, 10), c.lower) << c.name;
    } else {
      // A refused rectangle leaves the whole stored block untouched.
      EXPECT_EQ(after, before) << c.name;
    }
  }
  ASSERT_EQ(ICE_ICPSDK_SetLoop(handle_, 100, 900, 500, 300, 1920, 1080), 1);
  int l = 0, t = 0, r = 0, b = 0;
  // GetLoop scales the stored 100, 900, 500, 300 back to the 960 x 540 frame: 100 x 960 / 1920 =
  // 50 and 900 x 540 / 1080 = 450. A null output or a zero frame width gives 0.
  EXPECT_EQ(ICE_ICPSDK_GetLoop(handle_, &l, &t, &r, &b, 960, 540), 1);
  EXPECT_EQ(std::vector<int>({l, t, r, b}), std::vector<int>({50, 450, 250, 150}));
  EXPECT_EQ(ICE_ICPSDK_GetLoop(handle_, &l, &t, &r, nullptr, 960, 540), 0);
  EXPECT_EQ(ICE_ICPSDK_GetLoop(handle_, &l, &t, &r, &b, 0, 540), 0);
  // A camera that reports no image size gives no rectangle.
  std::vector<uint8_t> bytes = device().block(0x4305);
  // With the word at 268 set to 0, GetLoop must fail rather than scale.
  put_le32(bytes, 268, 0);
  device().set_block(0x4305, bytes);
  EXPECT_EQ(ICE_ICPSDK_GetLoop(handle_, &l, &t, &r, &b, 960, 540), 0);
}

TEST_F(Config, NoHandleNoBlockNoConnection) {
  open("127.0.6.19");
  CameraOsdBlock osd{};
  CameraVdcBlock vdc{};
  int v = 0;
  EXPECT_EQ(DEZ_EZEDER_GetOSDCfg(0, &osd), 0);
  EXPECT_EQ(DEZ_EZEDER_GetOSDCfg(handle_, nullptr), 0);
  EXPECT_EQ(DEZ_EZEDER_SetOsdCfg_new(0, &osd), 0);
  EXPECT_EQ(DEZ_EZEDER_SetVDCParam(0, &vdc), 0);
  EXPECT_EQ(DEZ_EZEDER_SetVDCParam(handle_, nullptr), 0);
  EXPECT_EQ(DEZ_EZEDER_GetCity(handle_, nullptr), 0);
  EXPECT_EQ(DEZ_EZEDER_GetCity(65, &v), 0);
  EXPECT_EQ(DEZ_EZEDER_SetOsdCfg(0, 1, 1, 1, 1, 1, "a", 1, 1, 1, 1, 1, "b"), 0);
  EXPECT_EQ(DEZ_EZEDER_DefaultParam(0), 0);
  EXPECT_TRUE(take_requests().empty());
  sim_->commands().set_default_reply(camsim::ReplyMode::kRight, 3);
  EXPECT_EQ(DEZ_EZEDER_DefaultParam(handle_), 3);
  EXPECT_EQ(device().defaults_count(), 1);
}

}  // namespace
}  // namespace camera_dez_config_test
