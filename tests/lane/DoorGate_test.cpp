// The gate-controller board's frames as the lane controller parses them, one
// RS232 byte per main-loop step: the barrier status into ParaGate_Status,
// remote-control keys into the message ring, the door loop, and every way
// a frame is dropped. Frames are built here from the board's framing
// (AA addr L s0 s1 cmd D data... sum A5), not by the product's code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxDoorGate.h"
#include "JuxGroundSense.h"
#include "JuxLaneSeams.h"
#include "JuxDevices.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxTimer.h"
#include "SerialPortDouble.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_DoorGate_test {

inline namespace local {

using Bytes = std::vector<unsigned char>;

// A frame from the board: L counts everything behind the length byte but
// the sum and the end byte, plus one (frame length L + 4).
Bytes Frame(uint8_t command, const Bytes &data, uint8_t address = 0xA0) {
  Bytes f{0xAA, address, static_cast<unsigned char>(data.size() + 5), 0x12, 0x34, command, 0x00};
  f.insert(f.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<unsigned char>(sum));
  f.push_back(0xA5);
  return f;
}
Bytes Status(uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4 = 0) {
  return Frame(0x90, {d0, d1, d2, d3, d4});
}
Bytes Key(uint8_t key, const std::string &id) {
  Bytes data{key};
  data.insert(data.end(), id.begin(), id.end());
  return Frame(0x91, data);
}
Bytes DoorLoop(uint8_t value) { return Frame(0x92, {value}); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes WithByte(Bytes f, size_t at, unsigned char value) {
  f[at] = value;
  return f;
}
// A frame whose length byte says L but which carries fewer data bytes than
// its command needs (the sum is right).
Bytes Short(uint8_t command, const Bytes &data) { return Frame(command, data); }

constexpr uint8_t kUnchanged = 0xEE;

class DoorGate : public ::testing::Test {
 protected:
  void SetUp() override {
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '1';
    tDeviceParameterRunningInfo.ParaGate_Status = kUnchanged;
    DoorGate_InitializeRecord();
    DoorGate_SetParserState(DOORGATE_PARSER_HUNT);
  }
  // Runs one step per fed byte (plus a few idle ones) and returns the
  // results that were not 0, in order.
  std::vector<int> Run(const Bytes &bytes) {
    port.Feed(bytes);
    std::vector<int> results;
    for (size_t i = 0; i < bytes.size() + 3; ++i) {
      const uint8_t r = DoorGate_DealProcess();
      if (r != 0) results.push_back(r);
    }
    return results;
  }
  std::vector<std::pair<int, std::string>> Messages() {
    std::vector<std::pair<int, std::string>> out;
    DoorGateMessage m;
    while (DoorGate_TakeMessage(m)) out.emplace_back(m.ucKey, std::string(reinterpret_cast<char *>(m.ucKeyId), 10));
    return out;
  }

  jux::test::SerialPortDouble port;
};

struct FrameCase {
  const char *what;
  Bytes bytes;
  std::vector<int> results;  // the results other than 0
  int gateStatus;            // ParaGate_Status afterwards
  std::vector<std::pair<int, std::string>> messages;
  int doorLoop;
};

TEST_F(DoorGate, FramesAndWhatTheyChange) {
  const Bytes good = Status(1, 0, 5, 0);
  const FrameCase cases[] = {
      // The barrier state from data byte 0, flags from bytes 2 and 3.
      {"open, flags from byte 2", Status(1, 0, 5, 0), {}, 0x61, {}, 0},
      {"0 closed", Status(0, 9, 0, 0), {}, 0x02, {}, 0},
      {"3 closed", Status(3, 0, 0, 0), {}, 0x02, {}, 0},
      {"4 closed", Status(4, 0, 0, 0), {}, 0x02, {}, 0},
      {"2 moving", Status(2, 0, 0, 0), {}, 0x03, {}, 0},
      {"from 5 up, byte 3 set", Status(7, 0, 0, 1), {}, 0x13, {}, 0},
      {"all flags", Status(0xFF, 0, 0xFF, 0xFF), {}, 0x73, {}, 0},
      // Remote-control keys 0..3 become messages 1..4 with their number.
      {"key 0 (open)", Key(0, "RC00000001"), {}, kUnchanged, {{1, "RC00000001"}}, 0},
      {"key 2 (stop)", Key(2, "RC00000042"), {}, kUnchanged, {{3, "RC00000042"}}, 0},
      {"key 4 is no key", Key(4, "RC00000042"), {}, kUnchanged, {}, 0},
      {"two keys in order", Cat({Key(1, "AAAAAAAAA1"), Key(3, "BBBBBBBBB2")}), {}, kUnchanged,
       {{2, "AAAAAAAAA1"}, {4, "BBBBBBBBB2"}}, 0},
      // The door loop.
      {"door loop present", DoorLoop(6), {}, kUnchanged, {}, 1},
      {"door loop present then free", Cat({DoorLoop(6), DoorLoop(7)}), {}, kUnchanged, {}, 0},
      {"door loop other value", Cat({DoorLoop(6), DoorLoop(5)}), {}, kUnchanged, {}, 1},
      // Framing.
      {"leading AA AA", Cat({Bytes{0xAA}, good}), {}, 0x61, {}, 0},
      {"noise before the head", Cat({Bytes{0x00, 0x55, 0xA5}, good}), {}, 0x61, {}, 0},
      {"bad sum", WithByte(good, good.size() - 2, 0x00), {254}, kUnchanged, {}, 0},
      {"bad end byte", WithByte(good, good.size() - 1, 0x5A), {255}, kUnchanged, {}, 0},
      {"bad frame, then a good one", Cat({WithByte(good, good.size() - 2, 0x00), Status(0, 0, 0, 0)}), {254}, 0x02, {},
       0},
      {"length 200 dropped, next frame parsed", Cat({Bytes{0xAA, 0xA0, 200, 0x01, 0x02}, good}), {}, 0x61, {}, 0},
      {"length 61 dropped", Cat({Bytes{0xAA, 0xA0, 61}, good}), {}, 0x61, {}, 0},
      {"length 2 dropped, next frame parsed", Cat({Bytes{0xAA, 0xA0, 2, 0x01, 0x03}, good}), {}, 0x61, {}, 0},
      {"length 0 dropped", Cat({Bytes{0xAA, 0xA0, 0}, good}), {}, 0x61, {}, 0},
      {"0x93 accepted", Frame(0x93, {1, 2, 3}), {}, kUnchanged, {}, 0},
      {"unknown command", Frame(0x55, {1, 2, 3, 4, 5}), {}, kUnchanged, {}, 0},
      // A command's fields lie inside its own frame or it is dropped.
      {"status frame too short", Cat({good, Short(0x90, {0, 0, 0})}), {}, 0x61, {}, 0},
      {"key frame too short", Cat({Key(0, "RC00000001"), Short(0x91, {1, 'X', 'Y'})}), {}, kUnchanged,
       {{1, "RC00000001"}}, 0},
      {"door-loop frame without data", Cat({DoorLoop(6), Short(0x92, {})}), {}, kUnchanged, {}, 1},
      {"longest frame", Frame(0x90, Bytes(55, 0x01)), {}, 0x31, {}, 0},
  };
  for (const FrameCase &c : cases) {
    SetUp();
    EXPECT_EQ(Run(c.bytes), c.results) << c.what;
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, c.gateStatus) << c.what;
    EXPECT_EQ(Messages(), c.messages) << c.what;
    EXPECT_EQ(tDoorGateInfo.ucDoorLoop.load(), c.doorLoop) << c.what;
  }
}

TEST_F(DoorGate, StatusFrameKeepsItsFiveDataBytes) {
  Run(Status(1, 2, 3, 4, 5));
  EXPECT_EQ(Bytes(tDoorGateInfo.ucGateData, tDoorGateInfo.ucGateData + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(DoorGate, TakesOneBytePerStep) {
  const Bytes f = Status(1, 0, 0, 0);
  port.Feed(f);
  for (size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(DoorGate_DealProcess(), 0);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, kUnchanged) << "acted before the end byte";
  EXPECT_EQ(DoorGate_DealProcess(), 0);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, 1);
}

TEST_F(DoorGate, OtherDevicesOnThePortKeepTheirBytes) {
  for (uint8_t device : {uint8_t{0}, uint8_t{'2'}, uint8_t{'3'}}) {
    SetUp();
    tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = device;
    EXPECT_TRUE(Run(Status(1, 0, 5, 0)).empty());
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, kUnchanged) << int(device);
    // The bytes are still in the ring: the gate board, once configured,
    // reads them.
    tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '1';
    for (int i = 0; i < 20; ++i) DoorGate_DealProcess();
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, 0x61) << int(device);
  }
}

// The one choice of the RS232 parser (start-up, and the server's parameter
// list) turns the gate board's parser on and off, and only the chosen
// device's step reads the ring.
TEST_F(DoorGate, ParserFollowsTheChosenSerialDevice) {
  Devices_SelectSerialParser(0);
  EXPECT_EQ(tDoorGateInfo.ucParserState, DOORGATE_PARSER_OFF);
  // Off: bytes are consumed and nothing happens.
  EXPECT_TRUE(Run(Status(1, 0, 5, 0)).empty());
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, kUnchanged);

  Devices_SelectSerialParser('2');  // another device leaves the state
  EXPECT_EQ(tDoorGateInfo.ucParserState, DOORGATE_PARSER_OFF);
  port.Feed(Status(1, 0, 5, 0));
  for (int i = 0; i < 20; ++i) StepDevices(DeviceVehicle{});
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, kUnchanged);

  // The program's start-up hook makes the same choice.
  Lane_WireSubsystems();
  jux::startup::SelectSerialParser('1');
  Startup_Seams = StartupSeams{};
  EXPECT_EQ(tDoorGateInfo.ucParserState, DOORGATE_PARSER_HUNT);
  for (int i = 0; i < 20; ++i) StepDevices(DeviceVehicle{});
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, 0x61);
  Devices_SelectSerialParser(0);
}

// The ring holds 15 waiting messages; the writer never looks at the reader,
// so a 16th makes the ring look empty.
TEST_F(DoorGate, MessageRingHoldsFifteen) {
  Bytes keys;
  for (int i = 0; i < 15; ++i) {
    const Bytes k = Key(0, "KEY0000" + std::to_string(100 + i));
    keys.insert(keys.end(), k.begin(), k.end());
  }
  Run(keys);
  const auto fifteen = Messages();
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_EQ(fifteen.front().second, "KEY0000100");
  EXPECT_EQ(fifteen.back().second, "KEY0000114");
  Run(Cat({keys, Key(0, "KEY0000999")}));
  EXPECT_TRUE(Messages().empty());
}

// Pauses on the line, in ticks of 100 ms. A frame whose bytes stop for half
// a second is not coming whole: the next byte starts afresh, so a key that
// follows a cut-off frame is taken (it used to be swallowed as the rest of
// the cut-off frame). A frame split by a shorter pause is completed, as
// before, and a frame behind a broken head is found when the line goes
// quiet.
TEST_F(DoorGate, AFrameCutOffByAPauseIsDroppedAndWhatFollowsIsTaken) {
  const Bytes key = Key(0, "RC00000007");
  const Bytes cut(key.begin(), key.begin() + 10);
  const Bytes rest(key.begin() + 10, key.end());
  const Bytes status = Status(1, 0, 5, 0);
  const Bytes statusCut(status.begin(), status.begin() + 6);
  struct Step {
    Bytes bytes;
    int ticksAfter;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    std::vector<std::pair<int, std::string>> messages;
    int gateStatus;
  } cases[] = {
      {"10 bytes, 5 s, a whole key", {{cut, 50}, {key, 0}}, {{1, "RC00000007"}}, kUnchanged},
      {"10 bytes, half a second, a whole key", {{cut, 5}, {key, 0}}, {{1, "RC00000007"}}, kUnchanged},
      {"a status frame cut off, then a whole one", {{statusCut, 10}, {Status(0, 0, 0, 1), 0}}, {}, 0x12},
      {"a key split by 0.3 s: completed", {{cut, 3}, {rest, 0}}, {{1, "RC00000007"}}, kUnchanged},
      {"two keys behind a broken head that wants 60 bytes, then quiet",
       {{Cat({Bytes{0xAA, 0xA0, 60}, key, Key(2, "RC00000008")}), 5}, {{}, 0}},
       {{1, "RC00000007"}, {3, "RC00000008"}}, kUnchanged},
      {"a key behind a broken frame of 14 bytes", {{Cat({Bytes{0xAA, 0xA0, 10}, key}), 0}}, {{1, "RC00000007"}},
       kUnchanged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const Step &st : c.steps) {
      port.Feed(st.bytes);
      for (size_t i = 0; i < st.bytes.size() + 1; ++i) DoorGate_DealProcess();
      for (int t = 0; t < st.ticksAfter; ++t) Timer_Tick();
    }
    DoorGate_DealProcess();  // a step with nothing waiting
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaGate_Status, c.gateStatus);
  }
}

// The camera's ring, written faster than one byte per step (as the camera
// hands bytes over after a burst): every step takes all that waits, so keys
// among the noise are not overwritten before they are read. The lane takes
// one key per step, as the main loop does.
class DoorGateRing : public DoorGate {
 protected:
  void SetUp() override {
    DoorGate::SetUp();
    Serial_UsePort(Serial_CameraPort());
    Camera_ResetSerialRing();
    Devices_SelectSerialParser('1');
  }
  void TearDown() override { Devices_SelectSerialParser(0); }
  static void CameraHands(const Bytes &bytes) {
    OnSerialPort_rs232(nullptr, "127.0.0.1", bytes.data(), static_cast<int>(bytes.size()));
  }
  // One main-loop step: the device step, then the lane takes one key.
  void MainLoopStep() {
    StepDevices(DeviceVehicle{});
    DoorGateMessage m;
    if (DoorGate_TakeMessage(m)) taken.emplace_back(m.ucKey, std::string(reinterpret_cast<char *>(m.ucKeyId), 10));
  }
  // Main-loop steps for as long as they take bytes (a step that took one
  // runs the next at once), then n more.
  void StepsUntilDrained(int n = 0) {
    for (int guard = 0; guard < 4000; ++guard) {
      const uint16_t before = usUsart1ReadPoint;
      MainLoopStep();
      if (usUsart1ReadPoint == before) break;
    }
    for (int i = 0; i < n; ++i) MainLoopStep();
  }
  std::vector<std::pair<int, std::string>> taken;
};

TEST_F(DoorGateRing, KeysAmongNoiseWrittenFasterThanOneBytePerStepAreAllTaken) {
  std::vector<std::pair<int, std::string>> sent;
  for (int step = 0; step < 60; ++step) {
    Bytes chunk(100, 0x5A);  // noise that starts no frame
    if (step % 10 == 3) {
      const std::string id = "RCNOISE0" + std::to_string(10 + step / 10);
      const Bytes k = Key(0, id);
      chunk.insert(chunk.begin() + 40, k.begin(), k.end());
      sent.emplace_back(1, id);
    }
    CameraHands(chunk);
    MainLoopStep();
  }
  for (int step = 0; step < 10; ++step) MainLoopStep();
  EXPECT_EQ(taken, sent);
}

// After a flood of random bytes (some of which start frames that never end
// right), two keys sent when it is over are both taken.
TEST_F(DoorGateRing, AfterAFloodOfRandomBytesTwoKeysAreTaken) {
  std::mt19937 random(20260315);
  for (int step = 0; step < 200; ++step) {
    Bytes chunk(300);
    for (unsigned char &b : chunk) b = static_cast<unsigned char>(random() & 0xFF);
    CameraHands(chunk);
    MainLoopStep();
  }
  taken.clear();  // whatever the noise happened to make
  CameraHands(Key(0, "RCFLOOD001"));
  StepsUntilDrained();
  CameraHands(Key(0, "RCFLOOD002"));
  StepsUntilDrained();
  for (int tick = 0; tick < 5; ++tick) {
    Timer_Tick();
    StepsUntilDrained(1);
  }
  EXPECT_EQ(taken, (std::vector<std::pair<int, std::string>>{{1, "RCFLOOD001"}, {1, "RCFLOOD002"}}));
}

// The tick samples the board's door loop into its record.
TEST_F(DoorGate, TickSeesTheDoorLoop) {
  GroundSense_InitializeRecords();
  Run(DoorLoop(6));
  Timer_Tick();
  EXPECT_EQ(GroundSenseDoorGate.ucPresent.load(), 1);
  Run(DoorLoop(7));
  Timer_Tick();
  EXPECT_EQ(GroundSenseDoorGate.ucPresent.load(), 0);
}

}  // namespace
}  // namespace lane_DoorGate_test
