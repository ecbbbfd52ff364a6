// The service's frame in-process with a stand-in camera link that delivers
// captures on a thread of its own, as the camera connection's callback thread
// does: SIGTERM in the middle of a stream of captures stops the service
// promptly and leaves only complete pictures, each with its row.
// ctest-resource-lock: camera-127.0.0.1 (also held by every test whose service listens on web port 18009)
#include "WuvaMain.h"
#include "WuvaReceiveImage.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_main_test {

using namespace wuva_test;

inline namespace local {

class StandInCamera {
 public:
  WuvaCameraLink link() {
    WuvaCameraLink l;
    l.open = [this](const char *, const char *) {
      thread_ = std::thread([this] { run(); });
      return 1;
    };
    l.close = [this](int) {
      stop_.store(true);
      thread_.join();
    };
    return l;
  }
  int delivered() const { return delivered_.load(); }

 private:
  void run() {
    const std::string jpeg(200 * 1024, '\x5a');
    WuvaCaptureFields f;
    f.plate = "A12345";
    f.colour = "";
    f.image = reinterpret_cast<const unsigned char *>(jpeg.data());
    f.image_length = static_cast<std::uint32_t>(jpeg.size());
    f.capture_time = 1797244205;
    while (!stop_.load()) {
      wuva_receiveimage_capture(f);
      ++f.capture_time;
      if (++delivered_ == 20) ::kill(::getpid(), SIGTERM);  // the stop request comes mid-stream
    }
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> delivered_{0};
};

class MainTest : public InTempDir {};

TEST_F(MainTest, StopDuringCapturesLeavesOnlyCompletePictures) {
  write_file("image.conf", "41=3\n44=T\n45=C\n");
  StandInCamera camera;
  wuva_receiveimage_set_camera_link(camera.link());
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  testing::internal::CaptureStdout();
  const int result = wuva_main(3, argv);
  const std::string out = testing::internal::GetCapturedStdout();
  wuva_receiveimage_set_camera_link({});
  EXPECT_EQ(result, 0);
  EXPECT_THAT(out, ::testing::HasSubstr("wuva image exit!\n"));
  ASSERT_GE(camera.delivered(), 20);

  int pictures = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator("pics")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    EXPECT_EQ(entry.file_size(), 200u * 1024u) << entry.path();
    ++pictures;
  }
  EXPECT_EQ(pictures, camera.delivered());
  EXPECT_EQ(row_count(), camera.delivered());
}

}  // namespace
}  // namespace imageservice_main_test
