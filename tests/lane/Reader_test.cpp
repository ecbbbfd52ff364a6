// exec-charset: GBK — the log texts compared below are GBK on the device
// The card-number readers: the driver installed by the configured device,
// each model's frames found in the RS232 bytes (split, joined, among junk),
// the capture a card asks for, and the number the lane takes as the plate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "JuxReader.h"
#include "SerialPortDouble.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Reader_test {

inline namespace local {

using Bytes = std::vector<unsigned char>;

int g_snaps = 0;
uint8_t CountSnap() {
  ++g_snaps;
  return 0;
}

// A MaiTianCheng frame for a 6-character number, with the check the model
// sends: the XOR of bytes 1..11 as two hex characters (upper case unless
// told otherwise).
Bytes MaiTianChengFrame(const std::string &number, bool lowerCase = false) {
  Bytes f = {0x02, '0', '1', 'x', 'y'};
  f.insert(f.end(), number.begin(), number.end());
  f.push_back('z');
  uint8_t x = 0;
  for (size_t i = 1; i <= 11; ++i) x ^= f[i];
  char check[3];
  std::snprintf(check, sizeof check, lowerCase ? "%02x" : "%02X", x);
  f.push_back(static_cast<unsigned char>(check[0]));
  f.push_back(static_cast<unsigned char>(check[1]));
  f.push_back(0x03);
  return f;
}

Bytes XiRuiFrame(const std::string &number) {
  Bytes f = {0x02};
  f.insert(f.end(), number.begin(), number.end());
  f.insert(f.end(), {0x0D, 0x0A, 0x03});
  return f;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    g_snaps = 0;
    Reader_SetSnapForTest(CountSnap);
    Reader_InitializeRecord();
  }
  void TearDown() override {
    Reader_SetSnapForTest(nullptr);
    Reader_InitializeRecord();
  }
  void Use(uint8_t type) {
    lane_.Dynamic().ExistFlag_ReserveRS485 = type;
    Reader_Init();
  }
  void Step(const Bytes &bytes) {
    port_.Feed(bytes);
    Reader_DealProcess();
  }
  static std::string Card() {
    unsigned char card[10];
    if (Reader_TakeCardNumber(card) == 0) return "(none)";
    return std::string(reinterpret_cast<const char *>(card), strnlen(reinterpret_cast<const char *>(card), 10));
  }

  lanetest::LaneHarness lane_;
  jux::test::SerialPortDouble port_;
};

TEST_F(Reader, FramesOfEachModel) {
  const Bytes mtc = MaiTianChengFrame("123456");
  const Bytes xr = XiRuiFrame("12345678");
  struct Case {
    const char *what;
    uint8_t type;
    Bytes bytes;
    std::string card;
    int snaps;
  } cases[] = {
      {"MaiTianCheng frame", kReaderTypeMaiTianCheng, mtc, "123456", 1},
      {"MaiTianCheng, lower-case check: skipped", kReaderTypeMaiTianCheng, MaiTianChengFrame("123456", true),
       "(none)", 0},
      {"MaiTianCheng, junk around it", kReaderTypeMaiTianCheng, Join({{0x55, 0x02}, mtc, {0x00}}), "123456", 1},
      {"XiRui after a garbage byte", kReaderTypeXiRui, Join({{0x7F}, xr}), "12345678", 1},
      {"XiRui, bad end byte", kReaderTypeXiRui, Join({Bytes(xr.begin(), xr.end() - 1), {0x04}}), "(none)", 0},
      {"XiRui bytes to the MaiTianCheng driver", kReaderTypeMaiTianCheng, xr, "(none)", 0},
      {"two frames in one step: the last number, two captures", kReaderTypeXiRui,
       Join({XiRuiFrame("11111111"), XiRuiFrame("22222222")}), "22222222", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reader_InitializeRecord();
    g_snaps = 0;
    Use(c.type);
    Step(c.bytes);
    EXPECT_EQ(g_snaps, c.snaps);
    EXPECT_EQ(pReaderStatus->ucStatus, c.snaps > 0 ? kReaderStateCard : kReaderStateWaiting);
    EXPECT_EQ(Card(), c.card);
    EXPECT_EQ(pReaderStatus->ucStatus, kReaderStateWaiting);  // taken
  }
  char check[3];
  Xor(mtc.data() + 1, 11, check);
  EXPECT_EQ(std::string(check, 2), std::string(mtc.begin() + 12, mtc.begin() + 14));
}

// A frame whose number is not a card number (NUL bytes, control bytes,
// blanks) is logged and dropped: no capture, no card for the lane, which
// keeps the camera's plate, and the last good number stays the one the
// repeated-card check compares with. A good frame in the same step is read.
TEST_F(Reader, AFrameWhoseNumberIsNoTextIsLoggedAndDropped) {
  struct Case {
    const char *what;
    uint8_t type;
    Bytes frame;
    const char *logged;  // the dropped number in the log line
  } cases[] = {
      {"XiRui, eight NUL bytes", kReaderTypeXiRui, XiRuiFrame(std::string(8, '\0')),
       "  XiRui_DealProcess CardNumber not printable (00 00 00 00 00 00 00 00), frame dropped\n"},
      {"XiRui, a control byte", kReaderTypeXiRui, XiRuiFrame(std::string("1234\x01" "678")),
       "  XiRui_DealProcess CardNumber not printable (31 32 33 34 01 36 37 38), frame dropped\n"},
      {"XiRui, blanks only", kReaderTypeXiRui, XiRuiFrame("        "),
       "  XiRui_DealProcess CardNumber not printable (20 20 20 20 20 20 20 20), frame dropped\n"},
      {"XiRui, bytes above ASCII", kReaderTypeXiRui, XiRuiFrame("\xD4\xC1\x42\x31\x31\x31\x31\x31"),
       "  XiRui_DealProcess CardNumber not printable (d4 c1 42 31 31 31 31 31), frame dropped\n"},
      {"MaiTianCheng, six NUL bytes", kReaderTypeMaiTianCheng, MaiTianChengFrame(std::string(6, '\0')),
       "  MaiTianCheng CardNumber not printable (00 00 00 00 00 00), frame dropped\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reader_InitializeRecord();
    g_snaps = 0;
    Use(c.type);
    const Bytes good = c.type == kReaderTypeXiRui ? XiRuiFrame("24681357") : MaiTianChengFrame("246813");
    const std::string goodNumber = c.type == kReaderTypeXiRui ? "24681357" : "246813";
    // A good card first: it is the last number read.
    Step(good);
    EXPECT_EQ(Card(), goodNumber);
    Step(c.frame);
    EXPECT_EQ(g_snaps, 1) << "no capture for the dropped frame";
    EXPECT_EQ(pReaderStatus->ucStatus, kReaderStateWaiting);
    EXPECT_EQ(Card(), "(none)") << "the lane keeps the camera's plate";
    unsigned char last[10];
    ASSERT_TRUE(Reader_LastCardNumber(last));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(last), strnlen(reinterpret_cast<char *>(last), 10)), goodNumber);
    EXPECT_NE(lane_.Log().find(c.logged), std::string::npos) << lane_.Log();
    EXPECT_EQ(pReaderStatus->usCount, 0) << "the dropped frame is consumed whole";
    // The dropped frame and a good one in one step: the good one is read.
    Step(Join({c.frame, good}));
    EXPECT_EQ(g_snaps, 2);
    EXPECT_EQ(Card(), goodNumber);
  }
}

TEST_F(Reader, AFrameSplitAcrossTwoStepsIsRecognisedOnce) {
  for (uint8_t type : {kReaderTypeMaiTianCheng, kReaderTypeXiRui}) {
    SCOPED_TRACE(int{type});
    Reader_InitializeRecord();
    g_snaps = 0;
    Use(type);
    const Bytes f = type == kReaderTypeXiRui ? XiRuiFrame("87654321") : MaiTianChengFrame("654321");
    const size_t half = f.size() / 2;
    Step(Bytes(f.begin(), f.begin() + half));
    EXPECT_EQ(g_snaps, 0);
    Step(Bytes(f.begin() + half, f.end()));
    EXPECT_EQ(g_snaps, 1);
    Step({});
    Step({0x00});
    EXPECT_EQ(g_snaps, 1);
    EXPECT_EQ(Card(), type == kReaderTypeXiRui ? "87654321" : "654321");
  }
}

// 600 bytes of junk and a frame: the first step fills the buffer (512 bytes,
// logged as an overflow), the rest waits in the ring, and the frame behind
// the junk is still found.
TEST_F(Reader, AFullBufferIsLoggedAndTheRestWaitsInTheRing) {
  Use(kReaderTypeXiRui);
  Step(Join({Bytes(600, 0x41), XiRuiFrame("13572468")}));
  EXPECT_NE(lane_.Log().find("  XiRui_DealProcess: 缓冲区溢出"), std::string::npos);
  EXPECT_EQ(g_snaps, 0);
  Reader_DealProcess();
  EXPECT_EQ(g_snaps, 1);
  EXPECT_EQ(Card(), "13572468");
}

TEST_F(Reader, TheConfiguredDeviceInstallsItsDriver) {
  Use(kReaderTypeMaiTianCheng);
  EXPECT_EQ(pReaderStatus->ucType, kReaderTypeMaiTianCheng);
  EXPECT_EQ(pReaderStatus->Driver.DealProcess, &MaiTianCheng__DealProcess);
  Step(MaiTianChengFrame("123456"));
  unsigned char last[10];
  ASSERT_TRUE(Reader_LastCardNumber(last));
  // The same device again changes nothing.
  Use(kReaderTypeMaiTianCheng);
  EXPECT_EQ(pReaderStatus->ucStatus, kReaderStateCard);
  // 0x22 -> 0x21: destroyed, cleared, the other model installed waiting.
  Use(kReaderTypeXiRui);
  EXPECT_EQ(pReaderStatus->ucType, kReaderTypeXiRui);
  EXPECT_EQ(pReaderStatus->Driver.DealProcess, &XiRui_DealProcess);
  EXPECT_EQ(pReaderStatus->ucStatus, kReaderStateWaiting);
  EXPECT_FALSE(Reader_LastCardNumber(last));
  EXPECT_NE(lane_.Log().find("  Reader_destroy!"), std::string::npos);
  // -> '2' (the transport-card reader): no reader driver, and the ring is
  // left to that device.
  Use('2');
  EXPECT_EQ(pReaderStatus->ucType, 0);
  EXPECT_EQ(pReaderStatus->Driver.DealProcess, nullptr);
  const int snaps = g_snaps;
  Step(XiRuiFrame("12345678"));
  EXPECT_EQ(g_snaps, snaps);
  unsigned char byte = 0;
  EXPECT_TRUE(jux::serial::TakeRs232Byte(byte));
}

}  // namespace
}  // namespace lane_Reader_test
