// exec-charset: GBK — the colour names below are compared as GBK bytes
// Camera module: decoding a capture into the capture record, the capture
// path into the store, and the camera connection with its retries (through
// a stand-in link that fails on demand).
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaReceiveImage.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_receiveimage_test {

using namespace wuva_test;
using ::testing::HasSubstr;

inline namespace local {

// Sets TZ to UTC, and tzset applies it, so a capture_time converts to the same wall-clock date and
// time on every machine.
class UtcZone : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Fails if the literals are not compiled as GBK bytes, which the colour comparisons in the other
// tests rely on.
TEST(CaptureRecord, ColourNamesAreGbk) {
  EXPECT_EQ(std::string("蓝色"), "\xc0\xb6\xc9\xab");
  EXPECT_EQ(std::string("黑色"), "\xba\xda\xc9\xab");
}

TEST(CaptureRecord, PlateColourFromColourText) {
  const std::pair<const char *, int> cases[] = {
      {"蓝色", 1}, {"黄色", 9}, {"白色", 8}, {"黑色", 4}, {"绿色", 0},
      {"蓝色车", 1},  // only the first two characters count
      {"蓝", 0},     {"", 0},   {nullptr, 0},
  };
  // A single colour character, empty text, null and green all give 0; "蓝色车" gives 1, the same as
  // "蓝色".
  for (const auto &[colour, code] : cases) {
    // SCOPED_TRACE needs text, so a null colour is shown as "(null)".
    SCOPED_TRACE(colour ? colour : "(null)");
    WuvaCaptureFields f;
    f.colour = colour;
    ImageRecord r;
    wuva_receiveimage_fill_record(f, r);
    EXPECT_EQ(r.pcolor, code);
  }
}

TEST_F(UtcZone, FieldsOfTheRecord) {
  const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  WuvaCaptureFields f;
  f.plate = "ABCDEFGHIJKLMNOPQRST";
  f.colour = "黄色";
  f.confidence = 95.9f;
  f.image = jpeg;
  f.image_length = sizeof jpeg;
  f.left = 10;
  f.top = 20;
  f.right = 70000;  // widened ints: the low 16 bits are kept
  f.bottom = 40;
  f.vehicle_colour = -1;
  f.plate_type = 258;
  f.capture_time = 1797244205;  // 2026-12-14 10:30:05 UTC
  f.vehicle_type = 7;
  ImageRecord r;
  wuva_receiveimage_fill_record(f, r);
  // The capture time has whole seconds, so the last three digits are "000".
  EXPECT_STREQ(r.snaptime, "20261214103005000");
  // Of the 20 characters given, the first 15 are kept.
  EXPECT_STREQ(r.plate, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(r.pcolor, 9);
  EXPECT_EQ(r.score, 95);
  // vehicle_colour -1 is kept as its low byte, 255; plate_type 258 (0x102) becomes 2, and
  // confidence 95.9 is cut to 95.
  EXPECT_EQ(r.vcolor, 255);
  EXPECT_EQ(r.ptype, 2);
  EXPECT_EQ(r.vsize, 7);
  EXPECT_EQ(r.lx, 10);
  EXPECT_EQ(r.ly, 20);
  EXPECT_EQ(r.rx, 70000 & 0xffff);
  EXPECT_EQ(r.ry, 40);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.vbrand, 0);
  EXPECT_EQ(r.snaptype, 0);
  EXPECT_EQ(r.size, 4u);
  // Compares pointers: the record refers to the caller's buffer.
  EXPECT_EQ(r.data, jpeg);
}

TEST(CaptureRecord, ScoreNeverOverflows) {
  // 99.99 is cut to 99, 300 comes out as 44 (300 mod 256), 1e20 gives 255, and negative values and
  // NaN give 0.
  const std::pair<float, int> cases[] = {{0.0f, 0}, {99.99f, 99}, {300.0f, 44}, {-5.0f, 0}, {NAN, 0}, {1e20f, 255}};
  for (const auto &[confidence, score] : cases) {
    WuvaCaptureFields f;
    f.confidence = confidence;
    ImageRecord r;
    wuva_receiveimage_fill_record(f, r);
    EXPECT_EQ(r.score, score) << confidence;
  }
}

// Configuration and the store must both be set up before a capture. The path is built from keys 44
// and 45 and the capture time: pics/T/20261214/C/20261214103005.jpg. Teardown runs in reverse
// order.
TEST_F(UtcZone, CaptureIsStoredUnderItsLocalTime) {
  write_file("image.conf", "41=1\n44=T\n45=C\n");
  // argv in main's shape needs writable char buffers and a null pointer at the end.
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(wuva_config_init(3, argv), 0);
  ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
  const std::string jpeg = "\xff\xd8 picture \xff\xd9";
  WuvaCaptureFields f;
  f.plate = "\xd5\xe3" "A12345";
  f.colour = "蓝色";
  f.image = reinterpret_cast<const unsigned char *>(jpeg.data());
  f.image_length = static_cast<std::uint32_t>(jpeg.size());
  f.capture_time = 1797244205;
  wuva_receiveimage_capture(f);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file("pics/T/20261214/C/20261214103005.jpg"), jpeg);
  wuva_handleimage_destroy();
  wuva_config_destroy();
}

class CameraTest : public InTempDir {
 protected:
  void start(const std::string &conf) {
    write_file("image.conf", conf);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    wuva_receiveimage_destroy();
    // The stub's lambdas hold a reference to a test's local Calls, so an empty link replaces them
    // before that object is gone.
    wuva_receiveimage_set_camera_link({});
    wuva_config_destroy();
    InTempDir::TearDown();
  }
  struct Calls {
    std::vector<std::string> passwords;  // "(none)" for an open without password
    int fail_first = 0;
    std::vector<int> closed;
  };
  // The first fail_first opens return 0, meaning failure, and later ones return handle 7. Every
  // open records its password, or "(none)" for a null one.
  WuvaCameraLink link(Calls &calls) {
    WuvaCameraLink l;
    l.open = [&calls](const char *address, const char *password) {
      EXPECT_STREQ(address, "127.0.0.1");
      calls.passwords.push_back(password ? password : "(none)");
      return static_cast<int>(calls.passwords.size()) > calls.fail_first ? 7 : 0;
    };
    l.close = [&calls](int handle) { calls.closed.push_back(handle); };
    return l;
  }
};

// Three failures and one success make four opens, each with key 48's password. The log never shows
// the password, and destroy closes handle 7 once and resets the handle to 0.
TEST_F(CameraTest, OpensWithPasswordAfterRetries) {
  start("48=campw\n");
  Calls calls;
  calls.fail_first = 3;
  wuva_receiveimage_set_camera_link(link(calls));
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_receiveimage_init(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls.passwords, (std::vector<std::string>{"campw", "campw", "campw", "campw"}));
  EXPECT_THAT(out, HasSubstr("DEZ_EZEDER_Open failed!!!\n"));
  EXPECT_THAT(out, HasSubstr("DEZ_EZEDER_Open OK!!!!\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("campw")));
  EXPECT_EQ(wuva_receiveimage_handle(), 7);
  wuva_receiveimage_destroy();
  EXPECT_EQ(calls.closed, std::vector<int>{7});
  EXPECT_EQ(wuva_receiveimage_handle(), 0);
}

// Without key 48 the open gets no password. Init gives up after exactly 100 tries, returns 1 and
// leaves the handle at 0.
TEST_F(CameraTest, OpensWithoutPasswordAndGivesUpAfterHundredTries) {
  start("41=1\n");
  Calls calls;
  calls.fail_first = 1000;
  wuva_receiveimage_set_camera_link(link(calls));
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_receiveimage_init(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls.passwords.size(), 100u);
  EXPECT_EQ(calls.passwords.front(), "(none)");
  EXPECT_EQ(wuva_receiveimage_handle(), 0);
}

}  // namespace
}  // namespace imageservice_receiveimage_test
