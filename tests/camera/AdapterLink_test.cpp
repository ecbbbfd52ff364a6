// The camera adapter over real sockets against the camera stand-in on the
// fixed address the adapter always uses.
// ctest-resource-lock: camera-127.0.0.1 (the adapter's camera address is fixed)
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "CameraSim.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCameraInputs.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "JuxVehiclePlateDetect.h"
#include "adapter_support.h"
#include "camera_support.h"
#include "dez_ezeder.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_AdapterLink_test {

inline namespace local {

using camtest::eventually;
using camtest::gbk;
using camtest::plate_of;
using jux::test::AllLogs;
using jux::test::CountOf;

class AdapterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camtest::reset_lane_adapter();
    tDeviceParameterDynamicInfo = {};
    tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 1;
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    tDeviceParameterRunningInfo = {};
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    tDeviceParameterStaticInfo = {};
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  }
  void TearDown() override { Parameter_DebugPrintInformationFlag = 0; }
  std::string Log() const { return AllLogs(dir_.path()); }
  bool Logged(const std::string &line, int ms = 5000) const {
    return eventually([&] { return Log().find(line) != std::string::npos; }, ms);
  }
  // Starts the stand-in and the adapter as main does.
  void Connect() {
    ASSERT_TRUE(sim_.start()) << "127.0.0.1:8200/8117/8080 taken";
    ASSERT_EQ(Camera_PreInitialze(), 0);
    ASSERT_EQ(Camera_Initialze(), 0);
    ASSERT_NE(hSDK.load(), 0);
    ASSERT_TRUE(sim_.events().wait_connections(1, 5000));
    ASSERT_TRUE(Logged(gbk("  OnDeviceEvent: 127.0.0.1当前状态:在线\n")));
  }

  jux::test::TempWorkDir dir_;
  camsim::CameraSim sim_{"127.0.0.1"};
};

TEST_F(AdapterLinkTest, PlatesIoLevelsAndSerialBytesArriveFromTheCamera) {
  Connect();
  EXPECT_TRUE(Logged("  GMTOFF: 0 !\n\n"));
  EXPECT_TRUE(Logged("  Camera_Initialze: Initialize OK !\n\n"));
  // The event channel is kept alive.
  EXPECT_TRUE(sim_.events().wait_heartbeats(2, 5000));

  // A plate result reaches the queue and comes out classified.
  camsim::PlateResultFields plate = camsim::sample_plate(gbk("京A12345"), gbk("蓝色"));
  plate.picture.assign(2000, 0xD8);
  ASSERT_TRUE(sim_.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate)));
  VehiclePlateEntry out{};
  ASSERT_TRUE(eventually([&] { return VehiclePlateDetect_GetPlate(&out) != 0; }, 5000));
  EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), gbk("京A12345"));
  EXPECT_EQ(out.ucVehicleColor, 1);
  EXPECT_EQ(out.ucPlateType, 2);
  // The camera's 2024-05-01 08:00:00 read as local time (UTC here); with
  // usTimeZoneDefault 8 nothing is added.
  EXPECT_EQ(uint32_t{out.ulDateTime}, 1714550400u);
  EXPECT_TRUE(Logged(gbk("  OnPlate: 京A12345,蓝色,蓝色,实时_软触发+临时车辆,车头方向,轿车\n")));

  ASSERT_TRUE(sim_.events().send_plain(kEvtpPlateResult,
                                       camsim::plate_result_payload(camsim::sample_plate(gbk("无牌车"), gbk("蓝色")))));
  uint8_t result = 0;
  ASSERT_TRUE(eventually([&] { return (result = VehiclePlateDetect_GetPlate(&out)) != 0; }, 5000));
  EXPECT_EQ(result, 255);
  EXPECT_EQ(out.ucPlateType, 41);
  EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), "");

  // IO levels: loop one occupied, then free again.
  ASSERT_TRUE(sim_.events().send_plain(kEvtpIoEvent, camsim::io_levels_payload(0, 1, 1, 1)));
  ASSERT_TRUE(eventually([] { return GPIO_ReadGroundSenseOne() == 0; }, 5000));
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseThree(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseFour(), 1);
  ASSERT_TRUE(sim_.events().send_plain(kEvtpIoEvent, camsim::io_levels_payload(1, 0, 1, 0)));
  ASSERT_TRUE(eventually([] { return GPIO_ReadGroundSenseOne() == 1; }, 5000));
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 0);
  EXPECT_EQ(GPIO_ReadGroundSenseFour(), 0);

  // RS232 bytes fill the ring in order; RS485 bytes are dropped.
  const std::vector<uint8_t> bytes = camtest::pattern(300, 9);
  ASSERT_TRUE(sim_.events().send_plain(kEvtpRs485Data, camsim::serial_payload(bytes)));
  ASSERT_TRUE(sim_.events().send_plain(kEvtpRs232Data, camsim::serial_payload(bytes)));
  ASSERT_TRUE(eventually([] { return usUsart1WritePoint.load() == 300; }, 5000));
  std::vector<uint8_t> got;
  unsigned char b = 0;
  while (Usart1_TakeByte(b)) got.push_back(b);
  EXPECT_EQ(got, bytes);

  // State words.
  const int32_t online[] = {1};
  ASSERT_TRUE(sim_.events().send_plain(kEvtpStateEvent, camsim::state_words_payload(online)));
  EXPECT_TRUE(Logged(gbk("  OnStateEvent: offline event _PC_ipc sdk PC连接上板子____\n")));

  // The camera goes away: the levels stay as they were.
  sim_.events().drop_client();
  EXPECT_TRUE(Logged(gbk("  OnDeviceEvent: 127.0.0.1当前状态:离线\n")));
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 0);
}

// The barrier opening: a command the camera took (0), one that went out
// and was not answered (254: the barrier may be open), one it refused or
// that never reached it (255), each logged as such.
TEST_F(AdapterLinkTest, OpeningTellsACommandNotAnsweredFromOneNotDelivered) {
  Connect();
  camsim::CommandService &cmd = sim_.commands();
  EXPECT_EQ(Camera_OpenGate(), 0);
  cmd.set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  EXPECT_EQ(Camera_OpenGate(), kCameraGateUnanswered);
  EXPECT_EQ(CountOf(Log(), "  Camera_OpenGate: Write device sent, no answer.\n"), 1u);
  cmd.set_reply(kCmdOpenGate, camsim::ReplyMode::kRight, 0);  // the camera said 0
  EXPECT_EQ(Camera_OpenGate(), 255);
  cmd.stop();
  EXPECT_EQ(Camera_OpenGate(), 255);
  EXPECT_EQ(CountOf(Log(), "  Camera_OpenGate: Write device Error.\n"), 2u);
  EXPECT_EQ(CountOf(Log(), "  Camera_OpenGate: Write device OK.\n"), 1u);
}

TEST_F(AdapterLinkTest, CommandsReachTheCameraAndReportItsAnswer) {
  Connect();
  camsim::CommandService &cmd = sim_.commands();

  EXPECT_EQ(Camera_OpenGate(), 0);
  EXPECT_EQ(Camera_CloseGate(), 0);
  cmd.set_reply(kCmdOpenGate, camsim::ReplyMode::kWrongType);
  cmd.set_reply(kCmdCloseGate, camsim::ReplyMode::kRight, 0);  // the camera said 0
  EXPECT_EQ(Camera_OpenGate(), 255);
  EXPECT_EQ(Camera_CloseGate(), 255);
  EXPECT_EQ(CountOf(Log(), "  Camera_OpenGate: Write device OK.\n"), 1u);
  EXPECT_EQ(CountOf(Log(), "  Camera_OpenGate: Write device Error.\n"), 1u);
  EXPECT_EQ(CountOf(Log(), "  Camera_CloseGate: Write device OK.\n"), 1u);
  EXPECT_EQ(CountOf(Log(), "  Camera_CloseGate: Write device Error.\n"), 1u);

  const unsigned char frame[] = {0x02, 0x31, 0x00, 0xFF, 0x03};
  EXPECT_EQ(Camera_RS485SendData(0, frame, sizeof frame), 0);
  EXPECT_EQ(Camera_RS485SendData(1, frame, 3), 0);
  EXPECT_EQ(Camera_RS485SendData(2, frame, sizeof frame), 2);  // no such port: nothing sent
  cmd.set_reply(kCmdRs232, camsim::ReplyMode::kWrongType);
  EXPECT_EQ(Camera_RS485SendData(1, frame, 3), 255);
  EXPECT_EQ(CountOf(Log(), "  Camera_RS485SendData: RS485 port send Failed\n"), 1u);

  EXPECT_EQ(Camera_StartSnap(), 0);

  jux::test::WriteFile("WUV80XN.Parameter.Static",
                       "[DeviceParameterStatic]\n"
                       "ParaEthernet_DeviceIP=10.1.2.3\n"
                       "ParaEthernet_DeviceNetMask=255.255.0.0\n"
                       "ParaEthernet_DeviceGateway=10.1.0.1\n"
                       "ParaEthernet_DeviceGateAux=10.1.0.2\n");
  EXPECT_EQ(Camera_SetIpAddress(), 0);
  tDeviceParameterStaticInfo.DeviceGatewayUsedFlag = 1;
  EXPECT_EQ(Camera_SetChangeGetway(), 0);

  ASSERT_TRUE(cmd.wait_requests(10, 5000));
  const std::vector<camsim::CommandRequest> requests = cmd.requests();
  std::vector<uint32_t> types;
  for (const auto &r : requests) types.push_back(r.header.u32Type);
  const std::vector<uint32_t> expected = {kCmdOpenGate, kCmdCloseGate, kCmdOpenGate, kCmdCloseGate, kCmdRs485,
                                          kCmdRs232,    kCmdRs232,     kCmdTrigger,  kCmdSetIpAddr, kCmdSetIpAddr};
  ASSERT_EQ(types, expected);
  EXPECT_EQ(requests[4].payload, std::vector<uint8_t>(frame, frame + sizeof frame));
  EXPECT_EQ(requests[5].payload, std::vector<uint8_t>(frame, frame + 3));
  auto ip = [](const char *text) {
    const uint32_t a = inet_addr(text);
    const auto *p = reinterpret_cast<const uint8_t *>(&a);
    return std::vector<uint8_t>(p, p + 4);
  };
  std::vector<uint8_t> network = ip("10.1.2.3");
  for (const char *t : {"255.255.0.0", "10.1.0.1"}) {
    const auto v = ip(t);
    network.insert(network.end(), v.begin(), v.end());
  }
  EXPECT_EQ(requests[8].payload, network);
  std::vector<uint8_t> changed(network.begin(), network.end() - 4);
  const auto aux = ip("10.1.0.2");
  changed.insert(changed.end(), aux.begin(), aux.end());
  EXPECT_EQ(requests[9].payload, changed);
}

TEST_F(AdapterLinkTest, ClockAndRebootGoToTheOnvifService) {
  Connect();
  // 2024-01-01 16:00:00 in the program's calendar (UTC + 8) is 08:00 local
  // system time here (UTC), which the camera gets as UTC.
  ulSystemTimerCount = BF_YearMonthDayHourMinueSecondToSecond(2024, 1, 1, 16, 0, 0);
  EXPECT_EQ(Camera_SetDateTime(), 0);
  sim_.onvif().set_mode(camsim::OnvifMode::kError);  // the answer does not matter
  EXPECT_EQ(Camera_SetDateTime(), 0);
  sim_.onvif().set_mode(camsim::OnvifMode::kOk);
  EXPECT_EQ(Camera_Reboot(), 1);
  ASSERT_TRUE(sim_.onvif().wait_requests(3, 5000));
  const auto requests = sim_.onvif().requests();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(requests[i].body.find("<Hour>8</Hour><Minute>0</Minute><Second>0</Second>"), std::string::npos)
        << requests[i].body;
    EXPECT_NE(requests[i].body.find("<Year>2024</Year><Month>1</Month><Day>1</Day>"), std::string::npos);
  }
  EXPECT_NE(requests[2].body.find("SystemReboot"), std::string::npos);
  EXPECT_EQ(CountOf(Log(), "  CameraHuaXia_Reboot: Reboot !\n"), 1u);
}

// The inputs' levels read on request, one IO-state request per input asked,
// as the camera has them: all idle before it reported any, then the levels
// it pushed last (also while nobody took them). A level counts when it came,
// whatever the camera's result word (it may say 0); a wrong or missing
// answer stores nothing and stops at the first input.
TEST_F(AdapterLinkTest, InputLevelsAreReadOnRequestWhateverTheResultWord) {
  Connect();
  camsim::CommandService &cmd = sim_.commands();
  const struct {
    const char *name;
    std::vector<uint8_t> pushed;  // an IO event before the read (empty: none)
    camsim::ReplyMode mode;
    uint32_t result;
    CameraInputRead read;
    std::vector<uint8_t> levels;  // IO_State1..4 after the read
    size_t requests;
  } cases[] = {
      {"before any event", {}, camsim::ReplyMode::kRight, 1, CameraInputRead::kApplied, {1, 1, 1, 1}, 4},
      {"the levels pushed last", {0, 1, 1, 0}, camsim::ReplyMode::kRight, 1, CameraInputRead::kApplied,
       {0, 1, 1, 0}, 4},
      {"result word 0", {1, 0, 0, 1}, camsim::ReplyMode::kRight, 0, CameraInputRead::kApplied, {1, 0, 0, 1}, 4},
      {"a wrong answer", {0, 0, 0, 0}, camsim::ReplyMode::kWrongType, 1, CameraInputRead::kFailed,
       {7, 7, 7, 7}, 1},
  };
  for (const auto &c : cases) {
    if (!c.pushed.empty()) {
      ASSERT_TRUE(sim_.events().send_plain(kEvtpIoEvent, c.pushed));
      ASSERT_TRUE(eventually([&] { return GPIO_ReadGroundSenseOne() == c.pushed[0] &&
                                          GPIO_ReadGroundSenseFour() == c.pushed[3]; }, 5000));
    }
    // What the adapter held before the read.
    IO_State1 = IO_State2 = IO_State3 = IO_State4 = 7;
    cmd.set_reply(0x1045, c.mode, c.result);
    cmd.clear_requests();
    uint8_t levels[kCameraInputCount] = {9, 9, 9, 9};
    EXPECT_EQ(Camera_ReadInputLevels(0b1111, levels), c.read) << c.name;
    EXPECT_EQ((std::vector<uint8_t>{GPIO_ReadGroundSenseOne(), GPIO_ReadGroundSenseTwo(),
                                    GPIO_ReadGroundSenseThree(), GPIO_ReadGroundSenseFour()}),
              c.levels)
        << c.name;
    EXPECT_EQ(cmd.requests().size(), c.requests) << c.name;
    for (const auto &r : cmd.requests()) EXPECT_EQ(r.header.u32Type, 0x1045u) << c.name;
  }
  // Only the inputs asked are read and stored.
  cmd.set_reply(0x1045, camsim::ReplyMode::kRight, 1);
  cmd.clear_requests();
  IO_State1 = IO_State2 = IO_State3 = IO_State4 = 7;
  uint8_t levels[kCameraInputCount] = {9, 9, 9, 9};
  EXPECT_EQ(Camera_ReadInputLevels(0b0101, levels), CameraInputRead::kApplied);
  EXPECT_EQ((std::vector<uint8_t>(levels, levels + 4)), (std::vector<uint8_t>{0, 9, 0, 9}));
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 7);
  EXPECT_EQ(cmd.requests().size(), 2u);
}

// The capture trigger that cannot reach the camera reports a failure, so the
// lane sees that no capture will come.
TEST_F(AdapterLinkTest, StartSnapReportsAFailedTrigger) {
  Connect();
  EXPECT_EQ(Camera_StartSnap(), 0);
  ASSERT_TRUE(sim_.commands().wait_requests(1, 5000));
  sim_.commands().stop();
  EXPECT_EQ(Camera_StartSnap(), 255);
}

// The library has no connection left to give: the start-up reports it, the
// time-zone rule is not applied and the adapter stays without a camera.
TEST_F(AdapterLinkTest, FailedOpenIsReportedAndLeavesTheClockRuleAlone) {
  std::vector<int> taken;
  for (int handle = DEZ_EZEDER_Open("127.0.0.1", nullptr, nullptr); handle != 0;
       handle = DEZ_EZEDER_Open("127.0.0.1", nullptr, nullptr)) {
    taken.push_back(handle);
  }
  ASSERT_EQ(taken.size(), static_cast<size_t>(kCameraMaxConnections));
  setenv("TZ", "CST-8", 1);  // east of UTC: a successful start would switch to local time
  EXPECT_EQ(Camera_Initialze(), 255);
  EXPECT_EQ(hSDK.load(), 0);
  EXPECT_EQ(usTimeZoneDefault.load(), 8);
  EXPECT_EQ(ulTimeZoneTimeBySecond.load(), 28800u);
  for (int handle : taken) DEZ_EZEDER_Close(handle);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "  Camera_Initialze: connect failed!\n"), 1u);
  EXPECT_EQ(CountOf(log, "GMTOFF"), 0u);
  EXPECT_EQ(CountOf(log, "Initialize OK"), 0u);
}

TEST_F(AdapterLinkTest, WithoutAConnectionNothingIsSent) {
  ASSERT_TRUE(sim_.start());
  ASSERT_EQ(hSDK.load(), 0);
  const unsigned char frame[] = {1, 2, 3};
  EXPECT_EQ(Camera_StartSnap(), 255);
  EXPECT_EQ(Camera_OpenGate(), 255);
  EXPECT_EQ(Camera_CloseGate(), 255);
  EXPECT_EQ(Camera_RS485SendData(0, frame, 3), 255);
  EXPECT_EQ(Camera_RS485SendData(2, frame, 3), 255);
  EXPECT_EQ(Camera_SetDateTime(), 255);
  EXPECT_EQ(Camera_SetIpAddress(), 255);
  EXPECT_EQ(Camera_SetChangeGetway(), 255);
  EXPECT_EQ(Camera_Reboot(), 0);
  uint8_t levels[kCameraInputCount] = {};
  EXPECT_EQ(Camera_ReadInputLevels(0b1111, levels), CameraInputRead::kFailed);
  EXPECT_EQ(Camera_Close(), 0);
  EXPECT_EQ(CountOf(Log(), "  CameraHuaXia_Reboot: hSDK == NULL failed !\n"), 1u);
  EXPECT_EQ(CountOf(Log(), "Reboot !"), 0u);
  EXPECT_TRUE(sim_.commands().requests().empty());
  EXPECT_TRUE(sim_.onvif().requests().empty());
}

}  // namespace
}  // namespace camera_AdapterLink_test
