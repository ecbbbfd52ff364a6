// ctest-resource-lock: camera-127.0.0.1 (the adapter's camera address is fixed)
// The serial-device support of the stand-ins: camera_sim's hex commands and
// the program rig's RS232/RS485 pushes and RS232 read-back, with the real
// camera adapter on the camera's fixed address (as the program has it):
// bytes pushed through the camera stand-in arrive in the adapter's RS232
// ring, and a send on the RS232 port comes back decoded, one entry a send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"
#include "ProgramFixture.h"
#include "StdinCommands.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace tools_SerialStandIn_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;

TEST(CameraSimHex, ParsesHexBytesAndRefusesAnythingElse) {
  struct Case {
    const char *text;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"AA 0b 3D", true, {0xAA, 0x0B, 0x3D}},
      {"aa0b3d", true, {0xAA, 0x0B, 0x3D}},
      {"  01\t02 ", true, {0x01, 0x02}},
      {"", false, {}},
      {"   ", false, {}},
      {"A", false, {}},         // odd digit count
      {"AA B", false, {}},      // odd digit count
      {"A A", false, {}},       // a byte split by a space
      {"GG", false, {}},        // no hex digit
      {"0x41", false, {}},      // no prefixes
  };
  for (const Case &c : cases) {
    Bytes out{0x99};
    EXPECT_EQ(camsim::parse_hex_bytes(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.bytes : Bytes{0x99}) << c.text << ": refused input leaves the output";
  }
}

class SerialRigTest : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    LaneProgramFixture::SetUp();
    tDeviceParameterDynamicInfo = {};
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    tDeviceParameterRunningInfo = {};
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    tDeviceParameterStaticInfo = {};
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  }
};

TEST_F(SerialRigTest, Rs232BytesGoInThroughTheStandInAndSendsComeBackDecoded) {
  ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
  Camera_ResetSerialRing();
  ASSERT_EQ(Camera_PreInitialze(), 0);
  ASSERT_EQ(Camera_Initialze(), 0);
  ASSERT_TRUE(lane.camera().events().wait_connections(1, 10000));

  // In: a device's bytes on the RS232 port reach the adapter's ring whole
  // and in order; bytes on the RS485 port are not the RS232 parser's.
  const Bytes frame{0xAA, 0x0B, 0x3D, 0x00, 0x55};
  ASSERT_TRUE(lane.PushRs485({0x01, 0x02}));
  ASSERT_TRUE(lane.PushRs232(frame));
  Bytes received;
  EXPECT_TRUE(rig::Eventually(
      [&] {
        unsigned char b;
        while (Usart1_TakeByte(b)) received.push_back(b);
        return received.size() >= frame.size();
      },
      10000));
  EXPECT_EQ(received, frame);

  // Out: two sends on the RS232 port, read back one entry a send; the
  // display board's RS485 send is not among them.
  const Bytes reply{0x55, 0x01, 0x02};
  const Bytes second{0x7E};
  const unsigned char board[] = {0xAA, 0xA0, 0x00};
  EXPECT_EQ(Camera_RS485SendData(1, reply.data(), static_cast<uint16_t>(reply.size())), 0);
  EXPECT_EQ(Camera_RS485SendData(0, board, sizeof board), 0);
  EXPECT_EQ(Camera_RS485SendData(1, second.data(), static_cast<uint16_t>(second.size())), 0);
  EXPECT_TRUE(rig::Eventually([&] { return lane.Rs232Sent().size() >= 2; }, 10000));
  EXPECT_EQ(lane.Rs232Sent(), (std::vector<Bytes>{reply, second}));
}

}  // namespace
}  // namespace tools_SerialStandIn_test
