// The camera adapter's hand-overs and rules that need no camera: the RS232
// ring, the IO levels, the device and state events, the time-zone rule and
// the network settings read for the address operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "adapter_support.h"
#include "camera_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_CameraAdapter_test {

inline namespace local {

using camtest::gbk;
using jux::test::AllLogs;
using jux::test::CountOf;

class CameraAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camtest::reset_lane_adapter();
    pDeviceParameterDynamicInfo = nullptr;
  }
  void TearDown() override {
    camtest::reset_lane_adapter();
    Parameter_DebugPrintInformationFlag = 0;
  }
  std::string Log() const { return AllLogs(dir_.path()); }
  static std::vector<unsigned char> Drain() {
    std::vector<unsigned char> out;
    unsigned char b = 0;
    while (Usart1_TakeByte(b)) out.push_back(b);
    return out;
  }

  jux::test::TempWorkDir dir_;
};

TEST_F(CameraAdapterTest, Rs232BytesArriveInOrderAndTheRingWrapsWhenNobodyReads) {
  const std::vector<unsigned char> first = camtest::pattern(100, 1);
  OnSerialPort_rs232(nullptr, "127.0.0.1", first.data(), static_cast<int>(first.size()));
  EXPECT_EQ(usUsart1WritePoint.load(), 100);
  EXPECT_EQ(Drain(), first);
  EXPECT_EQ(usUsart1ReadPoint, 100);

  // 600 bytes with no parser reading: the write index ends at 600 mod 512
  // and the oldest 88 bytes were overwritten by the last 88.
  Camera_ResetSerialRing();
  std::vector<unsigned char> many(600);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<unsigned char>(i * 7 + 3);
  OnSerialPort_rs232(nullptr, "127.0.0.1", many.data(), static_cast<int>(many.size()));
  EXPECT_EQ(usUsart1WritePoint.load(), 88);
  for (size_t i = 0; i < 88; ++i) EXPECT_EQ(cUsart1RxBuffer[i].load(), many[512 + i]) << i;
  for (size_t i = 88; i < 512; ++i) EXPECT_EQ(cUsart1RxBuffer[i].load(), many[i]) << i;
  // The apparent fill level wraps: the reader at 0 sees 88 bytes.
  EXPECT_EQ(Drain().size(), 88u);

  // Bad input from the link changes nothing.
  OnSerialPort_rs232(nullptr, "127.0.0.1", nullptr, 10);
  OnSerialPort_rs232(nullptr, "127.0.0.1", many.data(), -5);
  EXPECT_EQ(usUsart1WritePoint.load(), 88);
  // RS485 bytes are dropped.
  OnSerialPort(nullptr, "127.0.0.1", many.data(), 10);
  EXPECT_EQ(usUsart1WritePoint.load(), 88);
}

// One writer thread, one reader: every byte arrives once and in order as
// long as the reader keeps up within the ring.
TEST_F(CameraAdapterTest, Rs232RingHandsBytesAcrossThreads) {
  Parameter_DebugPrintInformationFlag = 0;
  constexpr int kChunks = 4000;
  constexpr int kChunk = 37;
  std::atomic<int> consumed{0};
  std::thread writer([&] {
    unsigned char chunk[kChunk];
    uint32_t n = 0;
    for (int c = 0; c < kChunks; ++c) {
      // Stay within the ring: the reader must not be lapped.
      while (c * kChunk - consumed.load() > 400) std::this_thread::yield();
      for (unsigned char &b : chunk) b = static_cast<unsigned char>(n++ % 251);
      OnSerialPort_rs232(nullptr, "127.0.0.1", chunk, kChunk);
    }
  });
  uint32_t expect = 0;
  while (expect < static_cast<uint32_t>(kChunks * kChunk)) {
    unsigned char b = 0;
    if (!Usart1_TakeByte(b)) continue;
    ASSERT_EQ(b, expect % 251) << expect;
    ++expect;
    consumed.store(static_cast<int>(expect));
  }
  writer.join();
  EXPECT_EQ(Drain().size(), 0u);
}

TEST_F(CameraAdapterTest, IoEventsSetTheFourInputsAndOfflineKeepsThem) {
  EXPECT_EQ(Camera_PreInitialze(), 0);
  EXPECT_EQ(GPIO_ReadGroundSenseOne(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseThree(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseFour(), 1);

  OnDeviceEvent(nullptr, "127.0.0.1", 2, 0, 1, 1, 1);
  EXPECT_EQ(GPIO_ReadGroundSenseOne(), 0);
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseThree(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseFour(), 1);
  OnDeviceEvent(nullptr, "127.0.0.1", 0, 0, 0, 0, 0);  // offline
  OnDeviceEvent(nullptr, "127.0.0.1", 1, 0, 0, 0, 0);  // online again
  OnDeviceEvent(nullptr, "127.0.0.1", 7, 0, 0, 0, 0);  // unknown kind
  EXPECT_EQ(GPIO_ReadGroundSenseOne(), 0);
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 1);
  OnDeviceEvent(nullptr, "127.0.0.1", 2, 1, 0, 1, 0x100);  // each level cut to a byte
  EXPECT_EQ(GPIO_ReadGroundSenseOne(), 1);
  EXPECT_EQ(GPIO_ReadGroundSenseTwo(), 0);
  EXPECT_EQ(GPIO_ReadGroundSenseFour(), 0);

  const std::string log = Log();
  EXPECT_EQ(CountOf(log, gbk("  OnDeviceEvent: IO状态改变，值为：0111\n")), 1u) << log;
  EXPECT_EQ(CountOf(log, gbk("  OnDeviceEvent: 127.0.0.1当前状态:离线\n")), 1u);
  EXPECT_EQ(CountOf(log, gbk("  OnDeviceEvent: 127.0.0.1当前状态:在线\n")), 1u);
  EXPECT_EQ(CountOf(log, "OnDeviceEvent"), 4u);
}

TEST_F(CameraAdapterTest, StateEventsLogOnlyTheirTwoWords) {
  const int32_t words[] = {1, 0, 2};
  OnStateEvent(nullptr, "127.0.0.1", &words[0], 4);
  OnStateEvent(nullptr, "127.0.0.1", &words[1], 8);
  OnStateEvent(nullptr, "127.0.0.1", &words[2], 4);
  OnStateEvent(nullptr, "127.0.0.1", &words[0], 2);        // shorter than a word
  OnStateEvent(nullptr, "127.0.0.1", nullptr, 4);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, gbk("  OnStateEvent: offline event _PC_ipc sdk PC连接上板子____\n")), 1u) << log;
  EXPECT_EQ(CountOf(log, gbk("  OnStateEvent: offline event _PC_ipc sdk PC端脱机事件发生____\n")), 1u);
  EXPECT_EQ(CountOf(log, "OnStateEvent"), 2u);
}

TEST_F(CameraAdapterTest, TimeZoneRuleFollowsTheSystemZoneAtStartUp) {
  struct Case {
    const char *tz;
    long offset;
    uint16_t hours;
    uint32_t seconds;
  };
  // POSIX TZ values: the sign is west-positive.
  const Case cases[] = {
      {"CST-8", 28800, 0, 0},        // UTC+8: the program counts in local time
      {"IST-5:30", 19800, 0, 0},     // any zone east of UTC
      {"UTC", 0, 8, 28800},          // UTC: UTC + 8 hours
      {"EST5", -18000, 8, 28800},    // west of UTC
  };
  for (const Case &c : cases) {
    usTimeZoneDefault = 8;
    ulTimeZoneTimeBySecond = 28800;
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(Camera_ApplyTimeZoneRule(), c.offset) << c.tz;
    EXPECT_EQ(usTimeZoneDefault.load(), c.hours) << c.tz;
    EXPECT_EQ(ulTimeZoneTimeBySecond.load(), c.seconds) << c.tz;
  }
}

TEST_F(CameraAdapterTest, AddressOperationsReadTheStaticFileAfresh) {
  // No file: the documented defaults.
  CameraNetworkSettings s = Camera_ReadNetworkSettings(false);
  EXPECT_STREQ(s.address, "192.168.1.221");
  EXPECT_STREQ(s.mask, "255.255.255.0");
  EXPECT_STREQ(s.gateway, "192.168.1.1");

  jux::test::WriteFile("WUV80XN.Parameter.Static",
                       "[DeviceParameterStatic]\n"
                       "ParaEthernet_DeviceIP=10.1.2.3\n"
                       "ParaEthernet_DeviceNetMask=255.255.0.0\n"
                       "ParaEthernet_DeviceGateway=10.1.0.1\n");
  s = Camera_ReadNetworkSettings(false);
  EXPECT_STREQ(s.address, "10.1.2.3");
  EXPECT_STREQ(s.mask, "255.255.0.0");
  EXPECT_STREQ(s.gateway, "10.1.0.1");
  // The auxiliary gateway is missing from the file: its default.
  s = Camera_ReadNetworkSettings(true);
  EXPECT_STREQ(s.address, "10.1.2.3");
  EXPECT_STREQ(s.gateway, "192.168.1.1");

  jux::test::WriteFile("WUV80XN.Parameter.Static",
                       "[DeviceParameterStatic]\n"
                       "ParaEthernet_DeviceGateAux=10.9.0.1\n"
                       "ParaEthernet_DeviceIP=10.1.2.3456789012345\n");
  s = Camera_ReadNetworkSettings(true);
  EXPECT_STREQ(s.gateway, "10.9.0.1");
  EXPECT_EQ(std::string(s.address), "10.1.2.345678901");  // at most 16 characters
}

}  // namespace
}  // namespace camera_CameraAdapter_test
