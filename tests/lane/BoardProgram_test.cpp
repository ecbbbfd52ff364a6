// The real lane controller, provisioned, against the camera stand-in on the
// camera's own address: at start-up it configures the display/voice board
// through the camera's RS485 pass-through.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BoardProgram_test {

inline namespace local {

using jux::test::AllLogs;

class BoardProgram : public jux::test::LaneProgramFixture {};

TEST_F(BoardProgram, StartUpConfiguresTheBoardThroughTheCamera) {
  ASSERT_NO_FATAL_FAILURE(StartCameraAndProgram());

  std::vector<boardsim::BoardMessage> board;
  ASSERT_TRUE(rig::Eventually(
      [&] {
        board = lane.Board();
        return board.size() >= 7;
      },
      20000))
      << "frames seen: " << board.size();

  // The start-up configuration is the first seven frames (the 30 s push
  // may follow on a slow machine).
  board.resize(7);
  std::vector<std::string> told;
  for (const auto &m : board) told.push_back(boardsim::DescribeBoardMessage(m));
  EXPECT_EQ(board[0].name, "SetDateTime");
  // Default parameters, as a fresh dynamic file holds them.
  const std::vector<std::string> rest(told.begin() + 1, told.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"#1 Advertisement \"车牌识别一杆一车电子支付简单便捷\"",
                                            "#2 RS485Address address=160", "#3 DisplayMode type=3",
                                            "#4 VoiceMode mode=2",
                                            "#5 VoiceVolumeEtc volume=50 setting2=0 setting3=0",
                                            "#6 VoiceVolume volume=50"}));
  // The board gets the device clock twice: as calendar fields and as
  // seconds since 1970 of the same calendar.
  const auto &date = board[0];
  EXPECT_EQ(date.serial, 0);
  using namespace std::chrono;
  const year_month_day ymd{year{static_cast<int>(date.field("year"))},
                           month{static_cast<unsigned>(date.field("month"))},
                           day{static_cast<unsigned>(date.field("day"))}};
  ASSERT_TRUE(ymd.ok());
  const long long fromFields = sys_days{ymd}.time_since_epoch().count() * 86400LL + date.field("hour") * 3600 +
                               date.field("minute") * 60 + date.field("second");
  EXPECT_EQ(fromFields, date.field("clock"));
  EXPECT_GE(date.field("clock"), 1487635200);  // never before the clock's preset

  // The line follows the frame: the board may have it before the log does.
  EXPECT_TRUE(Logged("  Parameter_InitializeDeviceVariableParameter: GOX40_SetVoiceVolume(50)\n"))
      << AllLogs(dir.path());
}

}  // namespace
}  // namespace lane_BoardProgram_test
