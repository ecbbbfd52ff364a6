// exec-charset: GBK — the log texts compared below are GBK on the device
// The payment-code scanner: codes recognised by prefix and length from the
// RS232 characters, the 4 s limit for a whole code, and which codes go to
// the cloud server (link online, a vehicle on loop one, not a repeat).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxGroundSense.h"
#include "JuxPayByScanCode.h"
#include "SerialPortDouble.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PayByScanCode_test {

inline namespace local {

struct SentCode {
  uint8_t second, kind;
  std::string code;
  uint32_t prefixTime;
};
std::vector<SentCode> g_sent;
bool g_online = true;

uint8_t RecordSend(uint8_t second, uint8_t kind, const uint8_t *code, uint8_t n, uint32_t prefixTime) {
  g_sent.push_back({second, kind, std::string(reinterpret_cast<const char *>(code), n), prefixTime});
  return 0;
}

std::vector<unsigned char> Chars(const std::string &s) { return {s.begin(), s.end()}; }

class ScanCode : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_online = true;
    lane_.Dynamic().ExistFlag_ReserveRS485 = '3';
    lane_.Dynamic().ExistFlag_GroundSenseOne = 0;
    PayByScanCode_Initialize();
    PayByScanCode_SetCloudLink({[] { return g_online; }, RecordSend});
  }
  void TearDown() override { PayByScanCode_SetCloudLink({}); }
  // The characters arrive, then one driver step.
  void Scan(const std::string &chars) {
    port_.Feed(Chars(chars));
    PayBySanCode_DealProcess();
  }

  lanetest::LaneHarness lane_;
  jux::test::SerialPortDouble port_;
};

const std::string kCodeA = "134567890123456789";  // kind 1, 18 characters
const std::string kCodeB = "281111222233334444";  // kind 2
const std::string kCodeC = "6212345678901234567";  // kind 3, 19 characters

TEST_F(ScanCode, CodesAreRecognisedByPrefixAndLength) {
  struct Case {
    const char *what;
    std::string chars;
    uint8_t kind;
    std::string code;  // "" : nothing sent
  } cases[] = {
      {"'1','3' and 16 more: kind 1", kCodeA, 1, kCodeA},
      {"kind 2", kCodeB, 2, kCodeB},
      {"a leading stray character is skipped", "9" + kCodeC, 3, kCodeC},
      {"several strays before the prefix", "0977" + kCodeA, 1, kCodeA},
      {"a prefix of no kind starts nothing", "99999999999999999999", 0, ""},
      {"one character short", kCodeA.substr(0, 17), 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PayByScanCode_Initialize();
    g_sent.clear();
    lane_.SetClock(1773561909);
    Scan(c.chars);
    if (c.code.empty()) {
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].second, 2);
    EXPECT_EQ(g_sent[0].kind, c.kind);
    EXPECT_EQ(g_sent[0].code, c.code);
    EXPECT_EQ(g_sent[0].prefixTime, 1773561909u);
  }
}

// A code in pieces: the pieces of one code join across steps; a pause of
// more than 4 s from its first character drops what came, and parsing starts
// again with the next character.
TEST_F(ScanCode, APauseOfMoreThanFourSecondsInsideACodeDropsIt) {
  const uint32_t t0 = 1773561909;
  lane_.SetClock(t0);
  Scan(kCodeA.substr(0, 9));
  lane_.SetClock(t0 + 4);
  Scan("");
  Scan(kCodeA.substr(9));
  ASSERT_EQ(g_sent.size(), 1u) << "4 s is not more than 4 s";
  EXPECT_EQ(g_sent[0].code, kCodeA);

  g_sent.clear();
  lane_.SetClock(t0 + 100);
  Scan(kCodeB.substr(0, 9));
  lane_.SetClock(t0 + 105);
  Scan("");  // the step after the pause drops the part
  Scan(kCodeB.substr(9));
  EXPECT_TRUE(g_sent.empty());
  Scan(kCodeC);  // parsing started again
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].code, kCodeC);
}

// The limit counts from the code's own first character: a code whose first
// characters arrive in one step long after the previous code is kept whole
// (timed from the previous code's prefix it would lose its first character).
TEST_F(ScanCode, FirstCharactersAfterALongIdleAreKept) {
  lane_.SetClock(1773561909);
  Scan(kCodeA);
  ASSERT_EQ(g_sent.size(), 1u);
  lane_.SetClock(1773561909 + 600);
  Scan(kCodeB.substr(0, 1));  // the first character alone, then the ring is empty
  Scan(kCodeB.substr(1));
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1].code, kCodeB);
}

TEST_F(ScanCode, ARepeatOfTheLastCodeSentGoesOnce) {
  Scan(kCodeA);
  Scan(kCodeA);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_NE(lane_.Log().find("不发送重复的数据到云"), std::string::npos);
  Scan(kCodeB);
  Scan(kCodeA);  // another code in between: forwardable again
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2].code, kCodeA);
  // A, A and B in one step's characters: the parser returns one code per
  // step, the rest waits for the next steps.
  g_sent.clear();
  Scan(kCodeC + kCodeA + kCodeB);
  PayBySanCode_DealProcess();
  PayBySanCode_DealProcess();
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[0].code, kCodeC);
  EXPECT_EQ(g_sent[1].code, kCodeA);
  EXPECT_EQ(g_sent[2].code, kCodeB);
}

// Codes that cannot be used now are dropped with their log line and not
// remembered, so the driver may show the same code again.
TEST_F(ScanCode, CodesWithoutCloudLinkOrVehicleAreDroppedAndNotRemembered) {
  g_online = false;
  Scan(kCodeA);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_NE(lane_.Log().find("但是设备没有连接上云"), std::string::npos);

  g_online = true;
  lane_.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane_.Io(1, 1);  // loop one free
  lane_.Ticks(2);
  Scan(kCodeA);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_NE(lane_.Log().find("但是设备地感上没有车"), std::string::npos);
  // The presence flag is read, not the lane's edge detector: the state the
  // lane's detector keeps is untouched.
  const uint8_t edge = GroundSense_GateStatusOne;
  lane_.Io(0, 1);  // a vehicle on loop one
  lane_.Ticks(2);
  Scan(kCodeA);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(GroundSense_GateStatusOne, edge);
}

TEST_F(ScanCode, OnlyTheConfiguredScannerReadsTheRing) {
  lane_.Dynamic().ExistFlag_ReserveRS485 = '1';
  PayByScanCode_Initialize();
  Scan(kCodeA);
  EXPECT_TRUE(g_sent.empty());
  unsigned char left = 0;
  int n = 0;
  while (jux::serial::TakeRs232Byte(left)) ++n;
  EXPECT_EQ(n, 18) << "another device's bytes stay in the ring";
  // Switched to the scanner by the server's parameter list.
  lane_.Dynamic().ExistFlag_ReserveRS485 = '3';
  PayByScanCode_Initialize();
  Scan(kCodeA);
  EXPECT_EQ(g_sent.size(), 1u);
}

}  // namespace
}  // namespace lane_PayByScanCode_test
