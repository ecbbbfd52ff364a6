// The real lane controller, provisioned, with its 100 ms tick and the camera
// stand-in on the camera's own address: IO events move the loop records (the
// OK button on its input is seen once per press), and a busy camera link
// under the tick loses nothing and times nothing out.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_TickProgram_test {

inline namespace local {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::WriteFile;
using rig::Eventually;
namespace fs = std::filesystem;

// GBK texts of the log lines looked for.
constexpr char kTimerStarted[] = "  Timer_Initialize: \xB3\xF5\xCA\xBC\xBB\xAF\xB6\xA8\xCA\xB1\xC6\xF7\xCD\xEA\xB3\xC9 !\n";
constexpr char kCameraOffline[] = "\xB5\xB1\xC7\xB0\xD7\xB4\xCC\xAC:\xC0\xEB\xCF\xDF";  // "...当前状态:离线"
constexpr char kPressed[] = "  Business_DealProcessFlow: OK button pressed\n";
constexpr char kReleased[] = "  Business_DealProcessFlow: OK button released\n";

class TickProgram : public jux::test::LaneProgramFixture {
 protected:
  // Provisioned, so the main loop runs; the OK button sits on input three.
  void Start(const std::string &dynamicKeys = "", const std::string &tz = "UTC0") {
    lane.WriteDynamic("ExistFlag_ButtonOK=3\n" + dynamicKeys);
    fs::create_directories(dir_.path() / "camlog" / "dedorid");
    WriteFile(dir_.path() / "camlog" / "dedorid" / "127.0.0.1", "");
    lane.SetEnv("TZ", tz);
    ASSERT_NO_FATAL_FAILURE(StartCameraAndProgram());
    program_ = lane.program();
    ASSERT_TRUE(sim_.events().wait_connections(1, 20000));
    ASSERT_TRUE(Logged(kTimerStarted, 1));
  }

  bool Logged(const std::string &text, size_t times) {
    return Eventually([&] { return CountOf(AllLogs(dir_.path()), text) >= times; }, 20000);
  }
  bool Io(uint8_t in1, uint8_t in2, uint8_t in3, uint8_t in4) {
    return sim_.events().send_plain(kEvtpIoEvent, camsim::io_levels_payload(in1, in2, in3, in4));
  }

  const jux::test::TempWorkDir &dir_ = dir;
  camsim::CameraSim &sim_ = lane.camera();
  rig::Process *program_ = nullptr;
};

TEST_F(TickProgram, OkButtonOnItsInputIsSeenOncePerPress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (size_t press = 1; press <= 3; ++press) {
    ASSERT_TRUE(Io(1, 1, 0, 1));  // level 0: pressed
    ASSERT_TRUE(Logged(kPressed, press)) << press;
    ASSERT_TRUE(Io(1, 1, 1, 1));
    ASSERT_TRUE(Logged(kReleased, press)) << press;
  }
  // A vehicle on the other inputs is no press.
  ASSERT_TRUE(Io(0, 0, 1, 0));
  ASSERT_TRUE(Io(1, 1, 1, 1));
  ASSERT_TRUE(Io(1, 1, 0, 1));
  ASSERT_TRUE(Logged(kPressed, 4));
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, kPressed), 4u);
  EXPECT_EQ(CountOf(log, kReleased), 3u);
  EXPECT_TRUE(program_->running());
}

// The system hands the process's SIGALRM to a thread that does not block it,
// mostly the main thread. To make sure every thread's waits meet it, the test
// also sends the tick's signal to each thread of the program in turn.
class ThreadSignaller {
 public:
  explicit ThreadSignaller(pid_t pid)
      : thread_([this, pid] {
          const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
          while (!stop_) {
            std::error_code ec;
            for (const auto &task : fs::directory_iterator(tasks, ec)) {
              const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
              if (syscall(SYS_tgkill, pid, tid, SIGALRM) == 0) ++sent_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        }) {}
  ~ThreadSignaller() {
    stop_ = true;
    thread_.join();
  }
  long sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

TEST_F(TickProgram, BusyCameraLinkUnderTheTickTimesNothingOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Plates with a 64 KiB picture and IO changes, one every few milliseconds
  // for a few seconds, while the tick's signal keeps hitting every thread.
  camsim::PlateResultFields plate = camsim::sample_plate("\xBE\xA9" "A12345", "\xC0\xB6\xC9\xAB");  // 京A12345 蓝色
  plate.picture.assign(64 * 1024, 0x5A);
  const std::vector<uint8_t> payload = camsim::plate_result_payload(plate);
  const size_t heartbeatsBefore = sim_.events().heartbeat_count();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t plates = 0;
  {
    ThreadSignaller signaller(program_->pid());
    for (uint8_t level = 0; std::chrono::steady_clock::now() < end; level ^= 1) {
      ASSERT_TRUE(sim_.events().send_plain(kEvtpPlateResult, payload));
      ++plates;
      ASSERT_TRUE(Io(1, 1, 1, level));
      // Paced well below what the link carries: the event queue drops its
      // oldest events past 16 MiB by design, and a loaded CI machine must
      // not turn this into a test of that cap.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(signaller.sent(), 100);
  }
  ASSERT_GT(plates, 10u);
  // Every plate arrived, the heartbeats went on, the connection never broke.
  EXPECT_TRUE(Logged("  OnPlate: \xBE\xA9" "A12345", plates));
  EXPECT_TRUE(Eventually([&] { return sim_.events().heartbeat_count() >= heartbeatsBefore + 3; }, 20000));
  EXPECT_EQ(sim_.events().connection_count(), 1);
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, kCameraOffline), 0u);
  EXPECT_EQ(CountOf(log, "  OnPlate: \xBE\xA9" "A12345"), plates);
  EXPECT_TRUE(program_->running());
}

// A zone east of UTC in which it is now `local` seconds after midnight: the
// program's calendar is then the zone's local time.
std::string ZoneWhereItIs(long local) {
  const long now = static_cast<long>(time(nullptr)) % 86400;
  long offset = ((local - now) % 86400 + 86400) % 86400;
  if (offset == 0) offset = 86400 - 1;  // UTC itself would add the 8 h default
  char tz[32];
  snprintf(tz, sizeof tz, "JUX-%02ld:%02ld:%02ld", offset / 3600, offset / 60 % 60, offset % 60);
  return tz;
}

TEST_F(TickProgram, TheClockRunsIntoTheRebootHourAndTheRebootComesOnce) {
  // Started at 02:59:50 program time with the reboot at 3 o'clock: only a
  // running clock gets there. The margin covers a slow start-up.
  ASSERT_NO_FATAL_FAILURE(Start("ParaTerminal_ReStartTime=3\n", ZoneWhereItIs(2 * 3600 + 59 * 60 + 50)));
  ASSERT_TRUE(Eventually([&] { return !sim_.onvif().requests().empty(); }, 60000));
  EXPECT_NE(sim_.onvif().requests()[0].body.find("SystemReboot"), std::string::npos);
  // The notice, then the request (2 s later, the pause before a reboot).
  const std::string notice =
      "  Business_DealProcessFlow: "
      "\xC9\xE8\xB1\xB8\xD2\xF2\xC9\xE8\xD6\xC3\xD7\xD4\xB6\xAF\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xB6\xF8\xCD\xCB\xB3\xF6\n";
  ASSERT_TRUE(Logged("  CameraHuaXia_Reboot: Reboot !\n", 1));
  // The stand-in does not reboot: the program goes on into the hour, and the
  // hour's jobs do not come again.
  const size_t heartbeats = sim_.events().heartbeat_count();
  ASSERT_TRUE(Eventually([&] { return sim_.events().heartbeat_count() >= heartbeats + 3; }, 20000));
  const std::string log = AllLogs(dir_.path());
  EXPECT_EQ(CountOf(log, notice), 1u);
  EXPECT_EQ(CountOf(log, "  CameraHuaXia_Reboot: Reboot !\n"), 1u);
  EXPECT_EQ(sim_.onvif().requests().size(), 1u);
  EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace lane_TickProgram_test
