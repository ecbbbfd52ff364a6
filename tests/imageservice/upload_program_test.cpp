// ctest-resource-lock: camera-127.0.0.1 (the service opens its camera there)
// The wuva_image program end to end: plates from the camera stand-in on the
// camera's address 127.0.0.1 are stored (store type 3), uploaded to the
// object-storage stand-in and announced to the cloud stand-in by the upload
// callback; a storage outage loses nothing and uploads nothing twice; a stop
// while idle or backing off ends the program at once.
#include "JuxSynchronizationSignal.h"
#include "JuxTestDir.h"
#include "ProgramFixture.h"
#include "cloud_support.h"
#include "wuva_test_support.h"

#include "CameraSim.h"
#include "CloudSim.h"
#include "StorageSim.h"
#include "dez_ezeder_texts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_upload_program_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

using namespace std::chrono_literals;

constexpr char kCameraLog[] = "dedorid/127.0.0.1";
constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Dev1Key8";

std::string picture(int number) {
  std::string jpeg = "\xff\xd8\xff\xe0";
  for (int k = 0; k < 5000 + number * 100; ++k) jpeg += static_cast<char>((k * 13 + number) & 0xff);
  return jpeg + "\xff\xd9";
}

std::string object_of(int second) {
  char name[64];
  std::snprintf(name, sizeof name, "T1/20261214/C1/202612141030%02d.jpg", second);
  return name;
}

class UploadProgramTest : public jux::test::ImageProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ImageProgramFixture::SetUp());
    ASSERT_TRUE(image.StartCloud());
    ASSERT_EQ(::mkdir("dedorid", 0700), 0);
    write_file(kCameraLog, "");
    ASSERT_TRUE(image.StartCamera()) << "the camera address 127.0.0.1 is taken";
    write_file("image.conf", cloud_conf(cloud_, kDeviceId, kDeviceKey, "3"));
  }
  void spawn() { image.StartProgram(); }
  std::string output() { return image.Output(); }
  bool output_has(const std::string &text, int count = 1) {
    return wait_for([&] { return jux::test::CountOf(output(), text) >= static_cast<std::size_t>(count); });
  }
  int plates_handled() {
    return static_cast<int>(jux::test::CountOf(read_file(kCameraLog), jux::camera::dez_text::kTextPlate));
  }
  void push(int second) {
    camsim::PlateResultFields plate = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
    camsim::set_camera_time(plate.fixed.au16CaptureTime, 2026, 12, 14, 10, 30, second);
    const std::string jpeg = picture(second);
    plate.picture.assign(jpeg.begin(), jpeg.end());
    const int before = plates_handled();
    // A freshly started service may not have its event channel up yet.
    ASSERT_TRUE(wait_for([&] { return camera_.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate)); }))
        << output();
    ASSERT_TRUE(wait_for([&] { return plates_handled() > before; })) << output();
  }
  // Milliseconds from SIGTERM to the exit, or -1 when it did not end within
  // the limit.
  long stop_ms(std::chrono::milliseconds limit = 20s) {
    rig::Process &program = *image.program();
    const int status = program.Stop(SIGTERM, static_cast<int>(limit.count()));
    if (status == -1) return -1;
    EXPECT_EQ(status, 0);
    return program.stop_ms();
  }

  cloudsim::CloudSim &cloud_ = image.cloud();
  cloudsim::StorageSim &storage_ = image.storage();
  camsim::CameraSim &camera_ = image.camera();
};

TEST_F(UploadProgramTest, PlatesEndAsObjectsWithCallbacks) {
  spawn();
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  ASSERT_TRUE(output_has("DEZ_EZEDER_Open OK!!!!\n")) << output();

  // Uploads while the storage is up.
  for (int second = 1; second <= 3; ++second) push(second);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 3 && row_count() == 0; })) << output();
  ASSERT_TRUE(wait_for([&] { return cloud_.callbacks().size() == 3; }));

  // The storage goes away: the rows wait; once it is back all go up, newest
  // first, none twice.
  storage_.stop();
  for (int second = 4; second <= 8; ++second) push(second);
  ASSERT_TRUE(output_has("put object from file with md5 failed", 2)) << output();
  EXPECT_EQ(row_count(), 5) << output();
  ASSERT_TRUE(storage_.start());
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 8 && row_count() == 0; }, 60000)) << output();
  ASSERT_TRUE(wait_for([&] { return cloud_.callbacks().size() == 8; }));

  // An expired credential: one 403, one new credential request.
  EXPECT_EQ(cloud_.sts_requests().size(), 1u);
  storage_.refuse_next(1);
  push(9);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 9 && row_count() == 0; })) << output();
  EXPECT_EQ(cloud_.sts_requests().size(), 2u);

  const long ms = stop_ms();
  EXPECT_GE(ms, 0);
  const auto objects = storage_.objects();
  for (int second = 1; second <= 9; ++second) {
    ASSERT_EQ(objects.count(object_of(second)), 1u) << second;
    EXPECT_EQ(objects.at(object_of(second)), picture(second)) << second;
  }
  for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
  const std::vector<std::string> order = storage_.order();
  const std::vector<std::string> after_outage(order.begin() + 3, order.begin() + 8);
  EXPECT_EQ(after_outage, (std::vector<std::string>{object_of(8), object_of(7), object_of(6), object_of(5),
                                                    object_of(4)}));
  for (const auto &cb : cloud_.callbacks()) {
    EXPECT_EQ(cb.at("bucket"), "parking-pictures");
    EXPECT_EQ(cb.at("plate"), "D5E3413132333435");
    EXPECT_EQ(cb.at("rx"), "100");  // the left edge, crosswise to its name
  }
  for (const cloudsim::StsRequest &r : cloud_.sts_requests()) EXPECT_TRUE(r.signature_ok) << r.target;

  // No line shows the device key, a credential or the request's signature.
  const std::string out = output();
  const cloudsim::Credentials c = cloud_.credentials();
  std::vector<std::string> secrets = {kDeviceKey, c.key_id, c.key_secret, c.sts_token};
  for (const cloudsim::StsRequest &r : cloud_.sts_requests()) secrets.push_back(r.query.at("Signature"));
  for (const std::string &secret : secrets) EXPECT_THAT(out, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(out, HasSubstr("&Signature=***\n"));
}

// SIGTERM ends the program promptly while it idles on an empty queue and
// while it waits out a back-off.
TEST_F(UploadProgramTest, StopWhileIdleOrBackingOff) {
  spawn();
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  ASSERT_TRUE(output_has("DEZ_EZEDER_Open OK!!!!\n")) << output();
  push(1);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 1 && row_count() == 0; })) << output();
  long ms = stop_ms();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 5000);  // far below any wait of the service

  storage_.stop();
  spawn();
  ASSERT_TRUE(output_has("DEZ_EZEDER_Open OK!!!!\n")) << output();
  push(2);
  // The second failure starts a 10 s wait.
  ASSERT_TRUE(output_has("put object from file with md5 failed", 2)) << output();
  ms = stop_ms();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(row_count(), 1);  // the picture waits for the next start
}

// The cloud hands out a token with a line end in it: the service refuses
// the credentials (the log names the field, not the value) and sends the
// storage nothing; once the cloud answers plainly the picture goes up.
TEST_F(UploadProgramTest, CredentialsWithLineEndsAreRefused) {
  const cloudsim::Credentials good = cloud_.credentials();
  cloudsim::Credentials bad = good;
  bad.sts_token = good.sts_token + "\nX-Injected: 1";
  cloud_.set_credentials(bad);
  spawn();
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  push(1);
  ASSERT_TRUE(output_has("check upload config error : StsToken holds control bytes\n")) << output();
  EXPECT_TRUE(storage_.refusals().empty());
  EXPECT_TRUE(storage_.objects().empty());
  EXPECT_THAT(output(), Not(HasSubstr("X-Injected")));

  cloud_.set_credentials(good);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() == 1 && row_count() == 0; }, 20000)) << output();
  EXPECT_EQ(storage_.objects().at(object_of(1)), picture(1));
  EXPECT_TRUE(storage_.refusals().empty());
  EXPECT_GE(stop_ms(), 0);
}

// An upload order handed over by the lane controller's side reads only
// what the service keeps for the cloud: "image.conf" (device key, camera
// password) and the device-id file are refused with 401, a picture under
// the picture root still goes up.
TEST_F(UploadProgramTest, UploadOrderSendsPicturesNeverKeys) {
  write_file("WUV80XN.Parameter.DeviceId", std::string("[DeviceParameterDeviceId]\nucDeviceDesKey=") + kDeviceKey + "\n");
  ::chmod("WUV80XN.Parameter.DeviceId", 0600);
  ASSERT_EQ(::system("mkdir -p pics/T1/20261214/C1"), 0);
  write_file("pics/T1/20261214/C1/20261214103001.jpg", picture(1));
  spawn();
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  auto reports = [&] {
    // An order that met the one before (it holds the lock until its last
    // report has been answered) is answered 400 and sent again below.
    std::vector<std::string> out;
    for (const std::string &report : cloud_.upgrade_reports(kDeviceId)) {
      if (report != "400 InProcess 0") out.push_back(report);
    }
    return out;
  };
  auto in_process = [&] {
    const std::vector<std::string> all = cloud_.upgrade_reports(kDeviceId);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "400 InProcess 0"));
  };
  // Hands the order over and waits for its first report.
  auto send = [&](const SynchronizationUpgradeOrder &order) {
    const std::size_t seen = reports().size();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::size_t refused = in_process();
      if (SynchronizationSignal_UpgradeWith(order) != 0) return false;
      if (!wait_for([&] { return reports().size() > seen || in_process() > refused; })) return false;
      if (reports().size() > seen) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  std::size_t seen = 1;  // "201 Started"
  ASSERT_TRUE(wait_for([&] { return reports().size() == seen; })) << output();
  for (const char *file : {"image.conf", "WUV80XN.Parameter.DeviceId", "pics/../image.conf"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(send({"GET", "leak.bin", file, "1"})) << output();
    EXPECT_EQ(reports().back(), "401 ParamError 0");
    seen = reports().size();
  }
  EXPECT_TRUE(storage_.objects().empty());

  ASSERT_TRUE(send({"GET", "again.jpg", "pics/T1/20261214/C1/20261214103001.jpg", "1"})) << output();
  ASSERT_TRUE(wait_for([&] { return reports().size() >= seen + 2; })) << output();
  const auto objects = storage_.objects();
  ASSERT_EQ(objects.size(), 1u) << output();
  EXPECT_EQ(objects.begin()->second, picture(1));
  EXPECT_EQ(reports()[seen], "300 BeginUpload 0");
  EXPECT_EQ(reports()[seen + 1], "202 http://parking-pictures." + storage_.host() + "/" + objects.begin()->first + " 100");
  EXPECT_THAT(objects.begin()->first, ::testing::EndsWith("/C1/again.jpg"));
  EXPECT_GE(stop_ms(), 0);
  EXPECT_THAT(output(), Not(HasSubstr(kDeviceKey)));
}

// The working directory (which also holds the lane controller's logs) full
// while captures come and the storage is away; the service is killed, room
// comes back and it starts again: every picture goes up once. The working
// directory is a small file system of the test's own, the picture root
// beside it.
TEST(FullWorkingDirectoryProgram, EveryPictureGoesUpOnceAfterAKillAndRoomAgain) {
  jux::test::TempWorkDir base;
  jux::test::SmallFileSystem disk;
  if (!disk.Mount(base.path() / "work", 1024 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own";
  rig::ImageOptions options = jux::test::ImageIn(base.path() / "work");
  options.args = {"-image_root", "../pics"};
  options.output = (base.path() / "out.txt").string();
  rig::ImageStation image(options);
  ASSERT_TRUE(image.StartCloud());
  // The camera link notes each handled capture in a log beside the full disk.
  ASSERT_EQ(::mkdir("log", 0700), 0);
  ASSERT_EQ(::symlink((base.path() / "log").c_str(), "work/dedorid"), 0);
  write_file("log/127.0.0.1", "");
  ASSERT_TRUE(image.StartCamera()) << "the camera address 127.0.0.1 is taken";
  image.WriteConf(std::string("7E=") + kDeviceId + "\n7F=Dev1Key8\n41=3\n44=T1\n45=C1\n" + image.CloudLines());
  image.StartProgram();
  ASSERT_TRUE(image.WaitReady()) << image.Output();
  image.storage().stop();
  ASSERT_TRUE(disk.Fill());
  for (int second = 1; second <= 12; ++second) {
    camsim::PlateResultFields plate = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
    camsim::set_camera_time(plate.fixed.au16CaptureTime, 2026, 12, 14, 10, 30, second);
    const std::string jpeg = picture(second);
    plate.picture.assign(jpeg.begin(), jpeg.end());
    const int before = image.PlatesHandled();
    ASSERT_TRUE(image.camera().events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate)));
    ASSERT_TRUE(wait_for([&] { return image.PlatesHandled() > before; })) << image.Output();
  }
  EXPECT_NE(image.program()->Stop(SIGKILL, 10000), -1);
  disk.Free();
  ASSERT_TRUE(image.storage().start());
  image.StartProgram();
  ASSERT_TRUE(wait_for([&] { return image.storage().objects().size() == 12 && image.Rows().empty(); }, 30000))
      << image.Output();
  std::this_thread::sleep_for(200ms);
  const auto objects = image.storage().objects();
  for (int second = 1; second <= 12; ++second) {
    ASSERT_EQ(objects.count(object_of(second)), 1u) << second;
    EXPECT_EQ(objects.at(object_of(second)), picture(second)) << second;
  }
  for (const auto &[name, count] : image.storage().stored_counts()) EXPECT_EQ(count, 1) << name;
  EXPECT_GE(image.program()->Stop(SIGTERM, 20000), 0);
  disk.Unmount();
}

}  // namespace
}  // namespace imageservice_upload_program_test
