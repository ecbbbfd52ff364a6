// The device modules' serial port: the camera by default, a double in tests.
#include <gtest/gtest.h>

#include <vector>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxSerialPort.h"
#include "SerialPortDouble.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_SerialPort_test {

inline namespace local {

using jux::test::SerialPortDouble;

TEST(SerialPort, DoubleRecordsSendsByPortAndFeedsBytes) {
  SerialPortDouble port;
  const unsigned char frame[] = {0xAA, 0x01, 0x55};
  EXPECT_EQ(jux::serial::SendRs485(frame, 3), 0);
  port.set_send_result(255);
  EXPECT_EQ(jux::serial::SendRs232(frame, 2), 255);
  ASSERT_EQ(port.sent().size(), 2u);
  EXPECT_EQ(port.sent()[0].port, jux::serial::kRs485Port);
  EXPECT_EQ(port.sent()[0].bytes, (std::vector<unsigned char>{0xAA, 0x01, 0x55}));
  EXPECT_EQ(port.sent()[1].port, jux::serial::kRs232Port);
  EXPECT_EQ(port.sent()[1].bytes.size(), 2u);

  port.Feed({0x02, 0x03});
  unsigned char b = 0;
  ASSERT_TRUE(jux::serial::TakeRs232Byte(b));
  EXPECT_EQ(b, 0x02);
  ASSERT_TRUE(jux::serial::TakeRs232Byte(b));
  EXPECT_EQ(b, 0x03);
  EXPECT_FALSE(jux::serial::TakeRs232Byte(b));
}

TEST(SerialPort, CameraPortReadsTheRingAndFailsSendsWithoutConnection) {
  Serial_UsePort(Serial_CameraPort());
  Camera_ResetSerialRing();
  // The RS232 callback is the ring's writer.
  const unsigned char bytes[] = {0x10, 0x20};
  OnSerialPort_rs232(nullptr, "127.0.0.1", bytes, 2);
  unsigned char b = 0;
  ASSERT_TRUE(jux::serial::TakeRs232Byte(b));
  EXPECT_EQ(b, 0x10);
  ASSERT_TRUE(jux::serial::TakeRs232Byte(b));
  EXPECT_EQ(b, 0x20);
  EXPECT_FALSE(jux::serial::TakeRs232Byte(b));
  // No camera connection is open here: the adapter reports a failed send.
  ASSERT_EQ(hSDK.load(), 0);
  EXPECT_EQ(jux::serial::SendRs485(bytes, 2), 255);
}

TEST(SerialPort, EmptyPortTakesNothingAndFailsSends) {
  Serial_UsePort(SerialPortEntries{});
  unsigned char b = 0;
  EXPECT_FALSE(jux::serial::TakeRs232Byte(b));
  EXPECT_EQ(jux::serial::SendRs485(&b, 1), 255);
  Serial_UsePort(Serial_CameraPort());
}

}  // namespace
}  // namespace lane_SerialPort_test
