// The camera module on the real camera connection, against the camera
// stand-in on the camera's address 127.0.0.1.
// ctest-resource-lock: camera-127.0.0.1 (the service's camera address is fixed)
// The open with the password from "image.conf", a plate result with its
// picture reaching the store through UserGetImageCB, the reboot over ONVIF,
// and the close at teardown after which no capture is stored.
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaReceiveImage.h"
#include "wuva_test_support.h"

#include "CameraSim.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_camera_test {

using namespace wuva_test;
using namespace std::chrono_literals;

inline namespace local {

// A plate result with a JPEG-like picture captured at 2026-12-14 10:30:<second>
// (camera fields, local time).
std::vector<uint8_t> plate_event(int second, const std::string &picture) {
  camsim::PlateResultFields plate_result = camsim::sample_plate("\xd5\xe3" "B7654", "\xbb\xc6\xc9\xab");
  camsim::set_camera_time(plate_result.fixed.au16CaptureTime, 2026, 12, 14, 10, 30, second);
  plate_result.picture.assign(picture.begin(), picture.end());
  return camsim::plate_result_payload(plate_result);
}

class CameraLinkTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ::setenv("JUX_CAMERA_LOG_DIR", dir().c_str(), 1);
  }
  void TearDown() override {
    wuva_receiveimage_destroy();
    wuva_handleimage_destroy();
    wuva_config_destroy();
    InTempDir::TearDown();
  }
  void start(const std::string &conf) {
    write_file("image.conf", conf);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
    ASSERT_EQ(wuva_receiveimage_init(), 0);
    out_ = testing::internal::GetCapturedStdout();
  }
  std::string out_;
};

TEST_F(CameraLinkTest, OpensWithPasswordStoresCapturesRebootsAndCloses) {
  camsim::CameraSim camera("127.0.0.1");
  camera.events().set_password("campw");
  ASSERT_TRUE(start_camera(camera));
  start("41=1\n44=T\n45=C\n48=campw\n");
  EXPECT_THAT(out_, ::testing::HasSubstr("DEZ_EZEDER_Open OK!!!!\n"));
  EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr("campw")));
  ASSERT_NE(wuva_receiveimage_handle(), 0);

  // The heartbeat carries the digest of the configured password.
  EXPECT_TRUE(wait_for([&] { return password_heartbeat_seen(camera, "campw"); }));

  // A plate result with its picture is stored under the capture's local time.
  const std::string jpeg = "\xff\xd8\xff\xe0 first picture \xff\xd9";
  ASSERT_TRUE(camera.events().send_plain(kEvtpPlateResult, plate_event(5, jpeg)));
  const std::string path = "pics/T/20261214/C/20261214103005.jpg";
  ASSERT_TRUE(wait_for([&] { return read_file(path) == jpeg; })) << read_file(path).size();

  // The reboot goes to the camera's ONVIF service.
  EXPECT_EQ(wuva_receiveimage_reboot_camera(), 1);
  ASSERT_TRUE(camera.onvif().wait_requests(1, 5000));
  EXPECT_THAT(camera.onvif().requests().front().body, ::testing::HasSubstr("SystemReboot"));

  // After the close no capture reaches the store any more.
  wuva_receiveimage_destroy();
  EXPECT_EQ(wuva_receiveimage_handle(), 0);
  EXPECT_EQ(wuva_receiveimage_reboot_camera(), 0);
  ASSERT_TRUE(wait_for([&] { return !camera.events().connected(); }));
  camera.events().send_plain(kEvtpPlateResult, plate_event(6, jpeg));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(exists("pics/T/20261214/C/20261214103006.jpg"));
}

}  // namespace
}  // namespace imageservice_camera_test
