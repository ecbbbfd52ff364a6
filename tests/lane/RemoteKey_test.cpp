// exec-charset: GBK — plate literals and expected log lines are GBK bytes
//
// The gate board's remote-control keys as the lane handles them: the key
// frame goes through the real parser, then one main-loop step's handler.
// An open key never commands the barrier: it reports the opening (0x3C)
// with a link, welcomes the vehicle without one, and records the pass with
// remote flag 1 and the key id; close, stop and double stop are only logged.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessRemote.h"
#include "JuxBusinessWait.h"
#include "JuxDoorGate.h"
#include "JuxParameter.h"
#include "SerialPortDouble.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_RemoteKey_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;
using Bytes = std::vector<unsigned char>;

const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345
const std::string kKey = "RC12345678";

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// A key frame of the board (key 0 open .. 3 double stop), built from its
// framing: AA addr L s0 s1 0x91 D key id[10] sum A5.
Bytes KeyFrame(uint8_t key, const std::string &id) {
  Bytes f{0xAA, 0xA0, 16, 0x00, 0x01, 0x91, 0x00, key};
  f.insert(f.end(), id.begin(), id.end());
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<unsigned char>(sum));
  f.push_back(0xA5);
  return f;
}

class RemoteKey : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    lane.Dynamic().ExistFlag_ReserveRS485 = '1';
    DoorGate_InitializeRecord();
    DoorGate_SetParserState(DOORGATE_PARSER_HUNT);
  }
  // The board sends a key; the parser takes its bytes, one per step.
  void BoardSends(uint8_t key, const std::string &id = kKey) {
    const Bytes f = KeyFrame(key, id);
    port.Feed(f);
    for (size_t i = 0; i < f.size(); ++i) DoorGate_DealProcess();
  }
  // The lane is dealing with kPlate in this state.
  void VehicleIn(uint8_t status) {
    lane.Restart();
    VehiclePlateEntry &v = lane.Lane().tVehicle.tPlate;
    memcpy(v.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
    v.ulDateTime = lane.Clock();
    lane.Lane().ucStatus = status;
    lane.ClearOutputs();
  }
  bool BarrierCommanded() const {
    for (const lanetest::LaneOutput &o : lane.Outputs())
      if (o.kind == lanetest::LaneOutput::kOpenGate || o.kind == lanetest::LaneOutput::kCloseGate) return true;
    return false;
  }

  LaneHarness lane;
  jux::test::SerialPortDouble port;
};

struct OpenCase {
  const char *what;
  uint8_t status;
  bool online;
  uint8_t loopTwo;  // ExistFlag_GroundSenseTwo
  // Expected:
  std::vector<uint8_t> posts;
  uint8_t statusAfter;
  bool recordFilled;             // the pass record with remote flag 1 and the key
  bool generatedPlate;           // the record's plate is "JX..."
  const char8_t *phrase;         // the greeting shown and spoken; nullptr: nothing shown
  bool pending;                  // the vehicle's remote open pending with the key
};

TEST_F(RemoteKey, OpenKeyByLaneState) {
  const char8_t *welcome = u8"欢迎光临";
  const char8_t *seeOff = u8"欢迎再次光临";
  const OpenCase cases[] = {
      // Waiting for the server at the entrance.
      {"0x51 online", 0x51, true, 0, {0x3C}, 0x66, true, false, nullptr, false},
      {"0x50 online", 0x50, true, 1, {0x3C}, 0x66, true, false, nullptr, false},
      {"0x51 no link", 0x51, false, 0, {}, 0x66, true, false, welcome, false},
      {"0x52 online", 0x52, true, 0, {0x3C}, 0x66, true, true, nullptr, false},
      {"0x52 no link", 0x52, false, 0, {}, 0x66, true, true, welcome, false},
      // Waiting at the exit.
      {"0xC1 online", 0xC1, true, 0, {0x3C}, 0xD7, true, false, nullptr, false},
      {"0xC0 no link", 0xC0, false, 0, {}, 0xD7, true, false, seeOff, false},
      {"0xC2 no link", 0xC2, false, 0, {}, 0xD7, true, true, seeOff, false},
      // Closed or idle: only the log line.
      {"0x20 idle", 0x20, true, 0, {}, 0x20, false, false, nullptr, false},
      {"0x10 closed", 0x10, false, 0, {}, 0x10, false, false, nullptr, false},
      {"0x90 idle", 0x90, true, 0, {}, 0x90, false, false, nullptr, false},
      {"0x80 closed", 0x80, false, 0, {}, 0x80, false, false, nullptr, false},
      // Any other state: welcomed without a post, even with a link.
      {"0x48 online", 0x48, true, 0, {}, 0x66, true, false, welcome, false},
      {"0x71 refused", 0x71, false, 0, {}, 0x66, true, false, welcome, false},
      {"0xB0 online", 0xB0, true, 0, {}, 0xD7, true, false, seeOff, false},
      {"0xE1 refused", 0xE1, false, 0, {}, 0xD7, true, false, seeOff, false},
      // The passage machine: the vehicle stores the key when it has passed.
      {"passage machine, online", 0x51, true, 2, {0x3C}, 0x51, false, false, nullptr, true},
      {"passage machine, no link", 0x51, false, 2, {}, 0x51, false, false, nullptr, true},
      {"passage machine, idle", 0x20, true, 2, {0x3C}, 0x20, false, false, nullptr, true},
  };
  for (const OpenCase &c : cases) {
    lane.Dynamic().ExistFlag_GroundSenseTwo = c.loopTwo;
    VehicleIn(c.status);
    lane.CloudLink(c.online ? 48 : 0);
    BoardSends(0);
    Business_DealDoorGateMessage();

    EXPECT_EQ(lane.Posts(), c.posts) << c.what;
    EXPECT_EQ(lane.Status(), c.statusAfter) << c.what;
    EXPECT_FALSE(BarrierCommanded()) << c.what;
    const PassRecordEntry &r = lane.Lane().tPassRecord;
    if (c.recordFilled) {
      EXPECT_EQ(r.ucRemoteOperateFlag, 1) << c.what;
      EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), kKey) << c.what;
      EXPECT_EQ(r.ucRecordType, 2) << c.what;
      if (c.generatedPlate) {
        EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber).substr(0, 2), "JX") << c.what;
      } else {
        EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), kPlate) << c.what;
      }
    } else {
      EXPECT_EQ(r.ucRemoteOperateFlag, 0) << c.what;
      EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "") << c.what;
    }
    const std::vector<std::string> texts = lane.BoardTexts();
    if (c.phrase == nullptr) {
      EXPECT_TRUE(texts.empty()) << c.what;
    } else {
      // The board shows the vehicle (its generated plate when it had none)
      // and the greeting, then speaks the greeting.
      std::string shown;
      for (const std::string &t : texts) shown += t + "|";
      EXPECT_NE(shown.find(U8(u8"临时车")), std::string::npos) << c.what << ": " << shown;
      EXPECT_NE(shown.find(c.generatedPlate ? "JX" : U8(u8"粤B12345")), std::string::npos) << c.what << ": " << shown;
      ASSERT_FALSE(texts.empty()) << c.what;
      EXPECT_EQ(texts.back(), U8(c.phrase)) << c.what;
    }
    EXPECT_EQ(lane.Lane().tVehicle.ucRemoteOpenFlag, c.pending ? 1 : 0) << c.what;
    if (c.pending) {
      EXPECT_EQ(PlateOf(lane.Lane().tVehicle.ucRemoteControlId), kKey) << c.what;
    }
    // Field 26: the key id, its zero right behind it, the type.
    const auto *field = reinterpret_cast<const unsigned char *>(&lane.Lane().tRemoteMessage);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(field), 10), kKey) << c.what;
    EXPECT_EQ(field[10], 0) << c.what;
    EXPECT_EQ(field[16], 1) << c.what;
  }
}

// Every open key is logged with its id; an opening of a waiting vehicle also
// with the pass-record counts.
TEST_F(RemoteKey, OpenKeyIsLogged) {
  VehicleIn(0x51);
  BoardSends(0);
  Business_DealDoorGateMessage();
  const std::string log = lane.Log();
  EXPECT_NE(log.find("  Business_DealDoorGateMessage: 遥控器开闸 遥控器号码=RC12345678\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  Business_DealDoorGateMessage: 遥控器开闸 增加通行记录，使用数量="), std::string::npos) << log;
}

// The passed vehicle of a welcomed remote opening is stored with the key:
// without a second loop at once, by the open state.
TEST_F(RemoteKey, WelcomedVehicleIsStoredWithTheKey) {
  lane.Dynamic().ExistFlag_GroundSenseTwo = 0;
  VehicleIn(0x51);
  BoardSends(0);
  Business_DealDoorGateMessage();
  ASSERT_EQ(lane.Status(), 0x66);
  lane.Step();
  const auto stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), kPlate);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateAuxNumber), kKey);
  EXPECT_EQ(stored[0].ucRemoteOperateFlag, 1);
  EXPECT_FALSE(BarrierCommanded());
}

// The sign-type display (6) takes the remote welcome as its own blank
// block and shows nothing; the greeting is still spoken.
TEST_F(RemoteKey, SignDisplayGetsABlankBlockAndTheVoice) {
  lane.Dynamic().ExistFlag_LedDisplay = 6;
  VehicleIn(0x51);
  memset(&lane.Lane().tDisplayXinLuWei, 'x', sizeof lane.Lane().tDisplayXinLuWei);
  BoardSends(0);
  Business_DealDoorGateMessage();
  EXPECT_EQ(lane.Status(), 0x66);
  EXPECT_EQ(lane.BoardTexts(), (std::vector<std::string>{U8(u8"欢迎光临")}));
  const BusinessDisplayXinLuWei &x = lane.Lane().tDisplayXinLuWei;
  EXPECT_EQ(x.ucEvent, 0);
  EXPECT_EQ(x.ucTemplate, 0);
  for (const char *t : {x.cText[0], x.cText[1], x.cText[2], x.cText[3], x.cText[4], x.cText6})
    EXPECT_STREQ(t, " ");
  EXPECT_EQ(x.ulValue, 0u);
  EXPECT_EQ(x.ulParkingMinutes, 0u);
  EXPECT_FALSE(BarrierCommanded());
}

TEST_F(RemoteKey, CloseStopAndDoubleStopAreOnlyLogged) {
  struct Case {
    uint8_t boardKey;
    const char *logged;
  };
  const Case cases[] = {
      {1, "  Business_DealDoorGateMessage: 遥控器关闸 遥控器号码=RC12345678\n"},
      {2, "  Business_DealDoorGateMessage: 遥控器停闸 遥控器号码=RC12345678\n"},
      {3, "  Business_DealDoorGateMessage: 遥控器双停 遥控器号码=RC12345678\n"},
  };
  for (const Case &c : cases) {
    VehicleIn(0x51);
    lane.CloudLink(48);
    BoardSends(c.boardKey);
    Business_DealDoorGateMessage();
    EXPECT_NE(lane.Log().find(c.logged), std::string::npos) << int(c.boardKey);
    EXPECT_EQ(lane.Status(), 0x51);
    EXPECT_TRUE(lane.Posts().empty());
    EXPECT_TRUE(lane.Outputs().empty());
    EXPECT_EQ(lane.Lane().tPassRecord.ucRemoteOperateFlag, 0);
    EXPECT_EQ(lane.Lane().tRemoteMessage.ucMessageType, c.boardKey + 1);
  }
}

TEST_F(RemoteKey, OneMessagePerStepInOrder) {
  lane.Restart();
  BoardSends(1, "KEYAAAAAA1");
  BoardSends(2, "KEYBBBBBB2");
  BoardSends(3, "KEYCCCCCC3");
  std::vector<std::string> seen;
  for (int step = 0; step < 4; ++step) {
    Business_DealDoorGateMessage();
    seen.push_back(PlateOf(lane.Lane().tRemoteMessage.ucKeyId) + " " +
                   std::to_string(lane.Lane().tRemoteMessage.ucMessageType));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"KEYAAAAAA1 2", "KEYBBBBBB2 3", "KEYCCCCCC3 4", "KEYCCCCCC3 4"}));
}

// An opening whose barrier command the camera did not take, given up when
// its vehicle backed out, is not made later: when the key opens for the
// next vehicle the lane still does not command the barrier, and the key's
// pass is stored when that vehicle has passed.
TEST_F(RemoteKey, AnOpeningGivenUpWithItsVehicleIsNotMadeForTheNext) {
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  VehicleIn(0x51);
  lane.OpenGateFails(true);
  char buffer[32];
  openDoorGate(BUSINESS_REMOTE_OK_BUTTON, 0, buffer);
  ASSERT_EQ(lane.Status(), 0x66);
  lane.Direction(2);  // it backs out: the barrier closes
  lane.Step();
  ASSERT_EQ(lane.Status(), 0x20);
  lane.OpenGateFails(false);
  lane.ClearOutputs();

  lane.Lane().ucStatus = 0x51;  // the next vehicle waits for the server
  BoardSends(0);
  Business_DealDoorGateMessage();
  ASSERT_EQ(lane.Status(), 0x66);
  lane.Seconds(1);
  lane.Step();
  lane.Direction(1);  // it passes
  lane.Step();
  EXPECT_FALSE(BarrierCommanded());
  const std::vector<PassRecordEntry> stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ucRemoteOperateFlag, 1);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateAuxNumber), kKey);
}

}  // namespace
}  // namespace lane_RemoteKey_test
