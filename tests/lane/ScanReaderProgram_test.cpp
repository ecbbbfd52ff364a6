// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller with a device on the camera's RS232 port, bytes
// pushed through the camera stand-in: a payment code typed by the scanner
// reaches the cloud stand-in as request 0x3E and the server's result is
// shown and spoken; a card number read by a card-number reader at an
// entrance becomes the plate of the vehicle the camera then captures, and a
// listed card opens the barrier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JuxWhiteList.h"
#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_ScanReaderProgram_test {

inline namespace local {

using rig::Eventually;

const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

class ScanReaderProgram : public jux::test::LaneProgramFixture {
 protected:
  // Servers up, the program started with these dynamic lines, the cloud
  // link signed in.
  void StartOnline(const std::string &dynamic) {
    ASSERT_NO_FATAL_FAILURE(StartServers());
    lane.WriteDynamic("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n" + dynamic);
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
    ASSERT_TRUE(Eventually([&] { return lane.cloud().frames(0x13).size() >= 1; }, 30000)) << lane.Log();
  }
};

TEST_F(ScanReaderProgram, AScannedPaymentCodeReachesTheCloudAndItsResultIsShown) {
  ASSERT_NO_FATAL_FAILURE(StartOnline("ExistFlag_ReserveRS485=51\nExistFlag_GroundSenseOne=0\nExistFlag_LedDisplay=2\n"));
  lane.cloud().requests([](srvsim::RequestScript &s) {
    s.payCodeResult = 1;
    s.payCodePlate = "";
    s.payCodeFee = 125;
  });
  const std::string code = "134567890123456789";
  // A stray character first: it is skipped.
  ASSERT_TRUE(lane.PushRs232(Bytes("9" + code)));
  ASSERT_TRUE(Eventually([&] { return lane.cloud().request_log().payCodes.size() == 1; }, 10000)) << lane.Log();
  const srvsim::Frame pay = lane.cloud().request_log().payCodes[0];
  ASSERT_EQ(pay.body.size(), 46u);
  EXPECT_EQ(pay.body[0], 0x3E);
  EXPECT_EQ(pay.body[1], 2);
  EXPECT_EQ(pay.body[2], 1);   // kind 1
  EXPECT_EQ(pay.body[3], 18);  // its length
  EXPECT_EQ(std::string(pay.body.begin() + 4, pay.body.begin() + 22), code);
  EXPECT_EQ(std::string(pay.body.begin() + 26, pay.body.end()), std::string(rig::kRigDeviceId).substr(0, 20));
  // The server's answer is shown and spoken: an invalid code, no plate, 12.5 yuan.
  ASSERT_TRUE(Eventually([&] { return lane.BoardTexts().find("无效授权码") != std::string::npos; }, 10000))
      << lane.BoardTexts();
  EXPECT_NE(lane.BoardTexts().find("12.5元"), std::string::npos) << lane.BoardTexts();
  // The same code shown again is not sent again.
  ASSERT_TRUE(lane.PushRs232(Bytes(code)));
  ASSERT_TRUE(Logged("不发送重复的数据到云")) << lane.Log();
  EXPECT_EQ(lane.cloud().request_log().payCodes.size(), 1u);
}

TEST_F(ScanReaderProgram, AListedCardReadAtTheEntranceOpensTheBarrierWithTheCardAsPlate) {
  const std::string card = "12345678";
  ASSERT_EQ(WhiteList_Initialize(), 0);
  PlateListItem item{};
  memcpy(item.ucVehiclePlateNumber, card.data(), card.size());
  item.tWhiteList.usEndDay = 30000;
  item.tWhiteList.ucLongType = 1;
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
  // A XiRui reader ('!'), no servers: the lane decides by its white list.
  lane.WriteDynamic("ExistFlag_ReserveRS485=33\nParaBusiness_TempVehicleInMode=0\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  const size_t triggers = lane.camera().commands().requests().size();
  std::vector<uint8_t> frame = {0x55, 0x02};  // a garbage byte, then the frame
  frame.insert(frame.end(), card.begin(), card.end());
  frame.insert(frame.end(), {0x0D, 0x0A, 0x03});
  ASSERT_TRUE(lane.PushRs232(frame));
  // The card asks the camera for a capture.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto &r : lane.camera().commands().requests())
          if (r.header.u32Type == 0x1005) return true;
        return false;
      },
      10000))
      << lane.Log();
  EXPECT_GT(lane.camera().commands().requests().size(), triggers);
  ASSERT_TRUE(Logged("XiRui_DealProcess CardNumber: 12345678")) << lane.Log();
  // The capture the trigger brings: an unlisted plate, which the card replaces.
  const std::string unlisted = "\xD4\xC1\x43\x39\x39\x39\x39\x39";  // 粤C99999
  ASSERT_TRUE(lane.PushPlate(unlisted, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << lane.Log();
  EXPECT_NE(lane.BoardTexts().find("月租车"), std::string::npos) << lane.BoardTexts();
  ASSERT_TRUE(Logged("增加通行记录")) << lane.Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{card + " 1 0"}));
}

}  // namespace
}  // namespace lane_ScanReaderProgram_test
