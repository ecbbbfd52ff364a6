// The loops' levels read from the camera where its IO events do not tell
// them (at start-up, after the event channel came back online): which inputs
// are read, when a read is tried again, a read crossed by an IO event, and a
// car on loop one that the lane only learns of by the read, on the lane
// harness. The camera's answer comes from the request seam of the adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxCameraInputs.h"
#include "JuxLoopLevels.h"
#include "JuxParameter.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_LoopLevels_test {

inline namespace local {

using lanetest::LaneHarness;

const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345

// The camera as the request seam answers: its four levels, whether it
// answers at all, the inputs asked in order, and an IO event it sends while
// the next request is under way.
struct Camera {
  uint8_t levels[4] = {1, 1, 1, 1};
  bool answers = true;
  std::vector<int> asked;
  bool eventDuringNextRequest = false;
  uint8_t eventLevels[4] = {1, 1, 1, 1};
};
Camera g_camera;

int Answer(int /*handle*/, int input, int *level, int * /*spare*/) {
  g_camera.asked.push_back(input);
  if (g_camera.eventDuringNextRequest) {
    g_camera.eventDuringNextRequest = false;
    const uint8_t *e = g_camera.eventLevels;
    OnDeviceEvent(nullptr, "127.0.0.1", 2, e[0], e[1], e[2], e[3]);
  }
  if (!g_camera.answers) return 0;
  *level = g_camera.levels[input];
  // The camera's result word says nothing: the level counts.
  return 0;
}

class LoopLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_camera = Camera{};
    Camera_SetIoStateRequest(Answer);
    Camera_TakeOnline();
    LoopLevels_InitializeRecord();
  }
  void TearDown() override { Camera_SetIoStateRequest(nullptr); }
  // The camera's channel drops and comes back (the callbacks as the camera
  // link calls them on its receive thread).
  static void CameraAwayAndBack() {
    OnDeviceEvent(nullptr, "127.0.0.1", 0, 0, 0, 0, 0);
    OnDeviceEvent(nullptr, "127.0.0.1", 1, 0, 0, 0, 0);
  }
  static void SetLevels(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IO_State1 = a;
    IO_State2 = b;
    IO_State3 = c;
    IO_State4 = d;
  }
  static std::vector<uint8_t> Levels() {
    return {IO_State1.load(), IO_State2.load(), IO_State3.load(), IO_State4.load()};
  }
};

// The inputs the lane reads: the loops it uses (loop one also for the
// direction and passage detectors), never the OK button's input, where a
// level read as pressed would be a press nobody made; nothing without loops.
TEST_F(LoopLevelsTest, TheInputsReadAreTheLoopsTheLaneUsesNeverTheButton) {
  LaneHarness lane;
  const struct {
    const char *name;
    uint8_t one, two, meeting, button;
    uint8_t inputs;
  } cases[] = {
      {"no loop", 0, 0, 0, 0, 0b0000},
      {"loop one", 1, 0, 0, 0, 0b0001},
      {"two loops", 1, 1, 0, 0, 0b0011},
      {"the passage machine without loop one", 0, 2, 0, 0, 0b0011},
      {"the gate board's door loop as the second", 1, 3, 0, 0, 0b0001},
      {"the opposite loop on input three", 1, 0, 3, 0, 0b0101},
      {"the opposite loop on input four", 0, 0, 4, 0, 0b1001},
      {"the button on input three", 1, 1, 0, 3, 0b0011},
      {"the button on input two", 1, 1, 0, 2, 0b0001},
      {"the button alone", 0, 0, 0, 4, 0b0000},
  };
  for (const auto &c : cases) {
    tDeviceParameterDynamicInfoType &d = lane.Dynamic();
    d.ExistFlag_GroundSenseOne = c.one;
    d.ExistFlag_GroundSenseTwo = c.two;
    d.ExistFlag_VehicleMeeting = c.meeting;
    d.ExistFlag_ButtonOK = c.button;
    EXPECT_EQ(LoopLevels_Inputs(), c.inputs) << c.name;
  }
}

// The online callback only notes the event; the device step reads, at once.
// A failed read is tried again every three seconds and at once after an
// online event; a good one ends the retries until the next online event.
TEST_F(LoopLevelsTest, AFailedReadIsTriedAgainEveryThreeSecondsAndAtEachOnlineEvent) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  g_camera.answers = false;
  LoopLevels_ReadAtStartUp();
  EXPECT_EQ(g_camera.asked.size(), 1u) << "the start-up read";
  for (uint32_t t = 1; t < kLoopLevelsRetryTicks; ++t) {
    lane.Ticks(1);
    LoopLevels_Step();
  }
  EXPECT_EQ(g_camera.asked.size(), 1u) << "tried again too early";
  lane.Ticks(1);
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked.size(), 2u) << "tried again after three seconds";

  CameraAwayAndBack();
  EXPECT_EQ(g_camera.asked.size(), 2u) << "the callback asked the camera itself";
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked.size(), 3u) << "tried again at the online event";

  g_camera.answers = true;
  g_camera.levels[0] = 0;
  lane.Ticks(static_cast<int>(kLoopLevelsRetryTicks));
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked.size(), 4u);
  EXPECT_EQ(GPIO_ReadGroundSenseOne(), 0) << "the good read's level";
  lane.Ticks(static_cast<int>(kLoopLevelsRetryTicks));
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked.size(), 4u) << "read again after a good read";
  CameraAwayAndBack();
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked, (std::vector<int>{0, 0, 0, 0, 0})) << "input one only, once per read";
}

// An IO event that comes while a read is under way is newer than what the
// read got: its levels stand, and the read is made again at once. Without
// an event the read's levels are taken; only the inputs read change.
TEST_F(LoopLevelsTest, AReadCrossedByAnIoEventLeavesTheEventsLevels) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  SetLevels(1, 1, 0, 1);
  g_camera.levels[0] = 0;  // a car on loop one when the read goes out
  LoopLevels_ReadAtStartUp();
  EXPECT_EQ(Levels(), (std::vector<uint8_t>{0, 1, 0, 1})) << "inputs three and four were not read";

  // The car leaves while the next read is under way.
  CameraAwayAndBack();
  g_camera.eventDuringNextRequest = true;
  LoopLevels_Step();
  EXPECT_EQ(Levels(), (std::vector<uint8_t>{1, 1, 1, 1})) << "the event's levels";
  g_camera.levels[0] = 1;
  LoopLevels_Step();
  EXPECT_EQ(g_camera.asked, (std::vector<int>{0, 1, 0, 1, 0, 1})) << "read again at once";
  EXPECT_EQ(Levels(), (std::vector<uint8_t>{1, 1, 1, 1}));
}

// A vehicle leaving an input is counted as the camera reports it, by an IO
// event or by a read of the levels; an arrival, an input that stays free or
// one that stays taken is not a departure.
TEST_F(LoopLevelsTest, TheCameraReportsOfAVehicleLeavingAnInputAreCounted) {
  LaneHarness lane;
  lane.Dynamic().ExistFlag_GroundSenseOne = 1;
  lane.Dynamic().ExistFlag_GroundSenseTwo = 1;
  const auto left = [] {
    std::vector<uint32_t> n;
    for (int input = 1; input <= 4; ++input) n.push_back(Camera_InputDepartures(input));
    return n;
  };
  OnDeviceEvent(nullptr, "127.0.0.1", 2, 1, 1, 1, 1);
  const std::vector<uint32_t> before = left();
  OnDeviceEvent(nullptr, "127.0.0.1", 2, 0, 0, 1, 1);  // onto loops one and two
  OnDeviceEvent(nullptr, "127.0.0.1", 2, 1, 0, 1, 1);  // off loop one
  std::vector<uint32_t> expected = before;
  ++expected[0];
  EXPECT_EQ(left(), expected);
  g_camera.levels[1] = 1;  // off input two, told only by the read
  LoopLevels_ReadAtStartUp();
  ++expected[1];
  EXPECT_EQ(left(), expected);
  LoopLevels_ReadAtStartUp();
  EXPECT_EQ(left(), expected) << "nothing new";
  EXPECT_EQ(Camera_InputDepartures(0), 0u);
  EXPECT_EQ(Camera_InputDepartures(5), 0u);
}

// A car on loop one is let in whether the camera told its arrival by an IO
// event, or the lane read it from the camera after the event channel came
// back online (the event was lost while the channel was away: the lane took
// loop one as free, and the plate waited for the loop in vain).
TEST_F(LoopLevelsTest, ACarOnLoopOneIsLetInAlsoWhenTheCameraCameBackWithIt) {
  for (const bool readAfterOnline : {false, true}) {
    SCOPED_TRACE(readAfterOnline ? "read after the camera came back" : "an IO event");
    LaneHarness harness;
    tDeviceParameterDynamicInfoType &d = harness.Dynamic();
    d.ExistFlag_GroundSenseOne = 1;
    d.ParaBusiness_TempVehicleInMode = 2;
    pDeviceParameterRunningInfo->Parameter_TodayWeekNo = 6;
    pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
    pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
    LoopLevels_InitializeRecord();
    g_camera.levels[0] = 0;
    if (readAfterOnline) {
      CameraAwayAndBack();
      LoopLevels_Step();
    } else {
      OnDeviceEvent(nullptr, "127.0.0.1", 2, 0, 1, 1, 1);
    }
    harness.Ticks(2);
    harness.PushPlate(kPlate);
    harness.Step();
    EXPECT_TRUE(harness.Opened());
  }
}

}  // namespace
}  // namespace lane_LoopLevels_test
