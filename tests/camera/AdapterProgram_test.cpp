// The real lane controller, provisioned, in a fresh working directory with
// the camera stand-in on the camera's own address: it keeps the event
// channel alive and takes plates, IO levels and RS232 bytes from it.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "CameraSim.h"
#include "JuxTestDir.h"
#include "camera_support.h"

namespace {

using camtest::eventually;
using camtest::gbk;
using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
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
  bool running() const {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(AdapterProgram, ProvisionedControllerTakesPlatesIoAndSerialBytesFromTheCamera) {
  TempWorkDir dir;
  ASSERT_TRUE(fs::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
  // A provisioned device (not the factory number): the main loop runs.
  jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                       "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
  chmod("WUV80XN.Parameter.DeviceId", 0600);
  // The camera link's own log records what its dispatcher handed on.
  fs::create_directories(dir.path() / "camlog" / "dedorid");
  camtest::touch(dir.path() / "camlog" / "dedorid" / "127.0.0.1");

  camsim::CameraSim sim("127.0.0.1");
  ASSERT_TRUE(sim.start()) << "127.0.0.1:8200/8117/8080 taken";
  Program program(dir.path());

  ASSERT_TRUE(sim.events().wait_connections(1, 10000));
  // Kept alive: heartbeats keep coming.
  EXPECT_TRUE(sim.events().wait_heartbeats(2, 10000));
  auto logged = [&](const std::string &text) {
    return eventually([&] { return AllLogs(dir.path()).find(text) != std::string::npos; }, 10000);
  };
  EXPECT_TRUE(logged("  Camera_Initialze: Initialize OK !\n\n"));
  EXPECT_TRUE(logged(gbk("  OnDeviceEvent: 127.0.0.1当前状态:在线\n")));

  for (const char *plate : {"京B54321", "粤AD12345"}) {
    ASSERT_TRUE(sim.events().send_plain(
        kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(gbk(plate), gbk("黄色")))));
    EXPECT_TRUE(logged(gbk(std::string("  OnPlate: ") + plate + ",黄色,蓝色,实时_软触发+临时车辆,车头方向,轿车\n")));
  }
  ASSERT_TRUE(sim.events().send_plain(kEvtpIoEvent, camsim::io_levels_payload(0, 1, 1, 1)));
  EXPECT_TRUE(logged(gbk("  OnDeviceEvent: IO状态改变，值为：0111\n")));

  const std::vector<uint8_t> bytes = camtest::pattern(64, 3);
  ASSERT_TRUE(sim.events().send_plain(kEvtpRs232Data, camsim::serial_payload(bytes)));
  // The RS232 callback is registered: the dispatcher brackets its call.
  EXPECT_TRUE(eventually(
      [&] {
        return ReadFile(dir.path() / "camlog" / "dedorid" / "127.0.0.1").find(gbk("end,收到相机发送的rs232串口数据")) !=
               std::string::npos;
      },
      10000));

  EXPECT_TRUE(program.running());
  const std::string log = AllLogs(dir.path());
  EXPECT_EQ(CountOf(log, "Ab3dEf7h"), 0u);
  EXPECT_EQ(CountOf(log, "Camera_Initialze: connect failed"), 0u);
}

}  // namespace
