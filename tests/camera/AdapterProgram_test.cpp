// The real lane controller, provisioned, in a fresh working directory with
// the camera stand-in on the camera's own address: it keeps the event
// channel alive and takes plates, IO levels and RS232 bytes from it.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ProgramFixture.h"
#include "camera_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_AdapterProgram_test {

inline namespace local {

using camtest::eventually;
using camtest::gbk;
using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::ReadFile;
namespace fs = std::filesystem;

class AdapterProgram : public jux::test::LaneProgramFixture {};

// The fixture provisions the device (not the factory number): the main
// loop runs.
TEST_F(AdapterProgram, ProvisionedControllerTakesPlatesIoAndSerialBytesFromTheCamera) {
  // The camera link's own log records what its dispatcher handed on.
  fs::create_directories(dir.path() / "camlog" / "dedorid");
  camtest::touch(dir.path() / "camlog" / "dedorid" / "127.0.0.1");

  camsim::CameraSim &sim = lane.camera();
  // Start-up (the parameter files written and synced, the camera link
  // opened, the board configured) is given the time every program test
  // gives it; the event channel is open by then.
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard()) << AllLogs(dir.path());
  rig::Process &program = *lane.program();

  ASSERT_TRUE(sim.events().wait_connections(1, 10000)) << AllLogs(dir.path());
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
}  // namespace camera_AdapterProgram_test
