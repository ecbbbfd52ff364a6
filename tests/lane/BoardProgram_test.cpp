// The real lane controller, provisioned, against the camera stand-in on the
// camera's own address: at start-up it configures the display/voice board
// through the camera's RS485 pass-through.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "BoardRecording.h"
#include "CameraSim.h"
#include "JuxTestDir.h"

namespace {

using jux::test::AllLogs;
using jux::test::TempWorkDir;
namespace fs = std::filesystem;

class Program {
 public:
  explicit Program(const fs::path &dir) {
    const std::string program = std::string(JUX_BINARY_DIR) + "/lane/WUV80XN";
    const std::string cameraLogs = (dir / "camlog").string();
    pid_ = fork();
    if (pid_ == 0) {
      int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("JUX_CAMERA_LOG_DIR", cameraLogs.c_str(), 1);
      setenv("TZ", "UTC", 1);
      execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(BoardProgram, StartUpConfiguresTheBoardThroughTheCamera) {
  TempWorkDir dir;
  ASSERT_TRUE(fs::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
  jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                       "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
  chmod("WUV80XN.Parameter.DeviceId", 0600);

  camsim::CameraSim sim("127.0.0.1");
  ASSERT_TRUE(sim.start()) << "127.0.0.1:8200/8117/8080 taken";
  Program program(dir.path());

  std::vector<boardsim::BoardMessage> board;
  ASSERT_TRUE(Eventually(
      [&] {
        board = boardsim::DecodeRs485Requests(sim.commands().requests());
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

  const std::string log = AllLogs(dir.path());
  EXPECT_NE(log.find("  Parameter_InitializeDeviceVariableParameter: GOX40_SetVoiceVolume(50)\n"), std::string::npos);
}

}  // namespace
