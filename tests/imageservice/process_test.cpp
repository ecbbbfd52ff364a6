// The wuva_image program run in a temporary working directory: start-up,
// the pid file, reloads and orders signalled by the lane controller's side,
// signals during start-up, a prompt orderly stop, and captures end to end
// from the camera stand-in on the camera's address 127.0.0.1.
// ctest-resource-lock: camera-127.0.0.1 (the service opens its camera there)
#include "JuxParameter.h"
#include "JuxSynchronizationSignal.h"
#include "JuxTestDir.h"
#include "ProgramFixture.h"
#include "http_fixture_support.h"
#include "wuva_test_support.h"

#include "CameraSim.h"
#include "dez_ezeder_texts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_process_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

using namespace std::chrono_literals;

// The service is started by each test, with the arguments it chooses.
class ProgramTest : public jux::test::ImageProgramFixture {
 protected:
  void spawn(std::vector<std::string> args) { image.StartProgram(std::move(args)); }
  pid_t pid() { return image.program()->pid(); }
  std::string output() { return image.Output(); }
  bool output_has(const std::string &text, int count = 1) {
    return wait_for([&] { return jux::test::CountOf(output(), text) >= static_cast<std::size_t>(count); });
  }
  // Exit status, or -1 when the process did not end within the limit.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    return image.program()->WaitExit(static_cast<int>(limit.count()));
  }
};

const SynchronizationImageParameters kLaneValues{"12345678901234567890", "LaneKey8", "3", "15", "http://h/sts",
                                                 "T1", "C1", "http://h/cb"};

TEST_F(ProgramTest, StartsReloadsOnLaneSignalAndStops) {
  write_file("image.conf", "41=1\n");
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  EXPECT_EQ(read_file("jux.pid"), std::to_string(pid()));
  EXPECT_EQ(file_mode("jux.pid"), 0600u);
  EXPECT_TRUE(exists("jux.db"));

  // The lane controller rewrites the configuration and signals SIGUSR1.
  ASSERT_EQ(SynchronizationSignal_ChangeParameterWith(kLaneValues), 0);
  ASSERT_TRUE(output_has("reload config\n")) << output();
  ASSERT_TRUE(output_has("param name:44,value:T1\n")) << output();
  EXPECT_THAT(output(), HasSubstr("param name:41,value:3\n"));
  EXPECT_THAT(output(), Not(HasSubstr("LaneKey8")));
  EXPECT_EQ(file_mode("image.conf"), 0600u);

  // An upgrade order (SIGUSR2) whose url is too short is refused on a
  // thread of its own: the service stays up and still answers the next
  // reload.
  ASSERT_EQ(SynchronizationSignal_UpgradeWith({"wuva_image", "0123456789abcdef0123456789abcdef", "http://h/p", "42"}),
            0);
  ASSERT_EQ(SynchronizationSignal_ChangeParameterWith(kLaneValues), 0);
  ASSERT_TRUE(output_has("reload config\n", 2)) << output();

  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  // An orderly stop takes the pid file with it: the lane controller must not
  // signal whichever process gets this id next.
  EXPECT_FALSE(exists("jux.pid"));
  const std::string out = output();
  const std::vector<std::string> teardown = {"wuva image destroy!\n", "wuva upgrade destroy!\n",
                                             "receiveimage destroy!\n", "web destroy!\n",
                                             "clean image destroy!\n", "handleimage destroy!\n", "config destroy!\n", "wuva image exit!\n"};
  std::size_t at = 0;
  for (const std::string &line : teardown) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
}

TEST_F(ProgramTest, StartLinesInOrder) {
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  const std::string out = output();
  const char *lines[] = {"ok in config root pool\n", "fail in open image.conf file: 2\n", "wuva_config_init success!\n",
                         "save path : pics\n",       "init db : jux.db\n",               "ok in upload cond\n",
                         "wuva_handleimage_init success!\n", "Starting web server on port 18009\n",
                         "wuva_web_init success!\n", "ok in upgrade mutex\n", "wuva_receiveimage_init success!\n",
                         "wuva image inited!\n"};
  std::size_t at = 0;
  for (const char *line : lines) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  ::kill(pid(), SIGINT);
  EXPECT_EQ(wait_exit(), 0);
}

// The lane controller may signal as soon as the pid file exists, while the
// service is still starting: the signals are only recorded.
TEST_F(ProgramTest, SignalsDuringStartUpDoNotEndTheService) {
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(wait_for([] { return exists("jux.pid") && !read_file("jux.pid").empty(); }));
  for (int i = 0; i < 20; ++i) {
    for (int signo : {SIGUSR1, SIGUSR2, SIGHUP}) ::kill(pid(), signo);
  }
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  EXPECT_TRUE(output_has("reload config\n"));
  EXPECT_EQ(::waitpid(pid(), nullptr, WNOHANG), 0);  // still running
  ::kill(pid(), SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ProgramTest, FailedStartEndsWithMinusOne) {
  spawn({"-root", "pics"});
  EXPECT_EQ(wait_exit(), 255);
  EXPECT_THAT(output(), HasSubstr("Arguments error!!! Use ./wuva_image -image_root /mnt/mcard"));
  EXPECT_THAT(output(), HasSubstr("wuva_config_init failed!"));

  // The command line was refused before the pid file: one the lane
  // controller's side left stays.
  write_file("jux.pid", "1");
  spawn({"-root", "pics"});
  EXPECT_EQ(wait_exit(), 255);
  EXPECT_EQ(read_file("jux.pid"), "1");

  // A start that fails after writing the pid file removes it. (An index
  // that cannot be opened no longer fails the start: it is set aside.)
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18009);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);  // the web server's port cannot be bound
  spawn({"-image_root", "pics"});
  EXPECT_EQ(wait_exit(), 255);
  ::close(taken);
  EXPECT_THAT(output(), HasSubstr("wuva_web_init failed!"));
  EXPECT_FALSE(exists("jux.pid"));
}

// The running service's initialisation page: a post that reaches the
// camera under a name (DNS rebinding: Host and Origin both a foreign
// site's name pointed at the camera) changes nothing; the installer's post
// by the camera's address initialises the factory device and reboots the
// camera.
TEST_F(ProgramTest, InitialisationOnlyByTheCamerasAddress) {
  ASSERT_TRUE(image.StartCamera()) << "the camera address 127.0.0.1 is taken";
  const std::string factory =
      "[DeviceParameterDeviceId]\n\rucDeviceName=47042056781515994650\n\rucDeviceDesKey=JuxK3y08\n\r";
  write_file("WUV80XN.Parameter.DeviceId", factory);
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  const std::string body = "id=12345678901234567890&key=NewKey16NewKey16";
  auto post = [&body](const std::string &host) {
    return http_exchange(18009, "POST /init HTTP/1.0\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(post("evil.example:18009").status, 501);
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), factory);
  EXPECT_FALSE(exists("image.conf"));
  EXPECT_TRUE(image.camera().onvif().requests().empty());

  EXPECT_EQ(post("127.0.0.1:18009").status, 200);
  EXPECT_THAT(read_file("WUV80XN.Parameter.DeviceId"), HasSubstr("ucDeviceName=12345678901234567890"));
  ASSERT_TRUE(image.camera().onvif().wait_requests(1, 10000));
  ::kill(pid(), SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_THAT(output(), Not(HasSubstr("NewKey16")));
}

// --- captures end to end ------------------------------------------------------

// One row of the index, as text (integers in decimal).
using Row = std::vector<std::string>;

std::vector<Row> index_rows() {
  std::vector<Row> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2("jux.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,"
                       "score,filename,md5 FROM image ORDER BY snaptime",
                       -1, &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
        row.emplace_back(text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                                         : "(null)");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// A JPEG-like picture that differs per capture.
std::string picture(int number) {
  std::string jpeg = "\xff\xd8\xff\xe0";
  for (int k = 0; k < 3000 + number * 100; ++k) jpeg += static_cast<char>((k * 7 + number) & 0xff);
  return jpeg + "\xff\xd9";
}

// A plate result with its picture, captured at 2026-12-14 10:30:<second>
// (camera fields, read as local time on both sides).
std::vector<uint8_t> plate_event(int second, const std::string &jpeg) {
  camsim::PlateResultFields plate_result = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
  camsim::set_camera_time(plate_result.fixed.au16CaptureTime, 2026, 12, 14, 10, 30, second);
  plate_result.picture.assign(jpeg.begin(), jpeg.end());
  return camsim::plate_result_payload(plate_result);
}

class EndToEndTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The camera link logs each plate result after its callback returned,
    // once its log file exists: the test sees when a capture was handled.
    ASSERT_EQ(::mkdir("dedorid", 0700), 0);
    write_file(kCameraLog, "");
    ASSERT_TRUE(image.StartCamera()) << "the camera address 127.0.0.1 is taken";
  }
  int plates_handled() {
    return static_cast<int>(jux::test::CountOf(read_file(kCameraLog), jux::camera::dez_text::kTextPlate));
  }
  // Pushes one plate result and waits until the service has handled it, so
  // a store type set afterwards cannot apply to it.
  void push(int second, const std::string &jpeg) {
    const int before = plates_handled();
    ASSERT_TRUE(camera_.events().send_plain(kEvtpPlateResult, plate_event(second, jpeg)));
    ASSERT_TRUE(wait_for([&] { return plates_handled() > before; })) << output();
  }
  static constexpr char kCameraLog[] = "dedorid/127.0.0.1";
  // The lane controller's side sets the store type in its dynamic block and
  // hands the settings over (file and SIGUSR1); returns once the service has
  // loaded them.
  void lane_sets_store_type(const char *type, int reloads) {
    tDeviceParameterRunningInfoType &run = tDeviceParameterRunningInfo;
    tDeviceParameterDynamicInfoType &dyn = tDeviceParameterDynamicInfo;
    std::snprintf(run.ucDeviceNameCopy, sizeof run.ucDeviceNameCopy, "%s", "12345678901234567890");
    std::snprintf(run.ucDeviceDesKeyCopy, sizeof run.ucDeviceDesKeyCopy, "%s", "LaneKey8");
    std::snprintf(dyn.ParaCamera_PictureStoreType, sizeof dyn.ParaCamera_PictureStoreType, "%s", type);
    std::snprintf(dyn.ParaCamera_PictureStoreDays, sizeof dyn.ParaCamera_PictureStoreDays, "%s", "15");
    std::snprintf(dyn.ParaCamera_PictureCloudHttp, sizeof dyn.ParaCamera_PictureCloudHttp, "%s", "http://h/sts");
    std::snprintf(dyn.ParaCamera_TenantID, sizeof dyn.ParaCamera_TenantID, "%s", "T1");
    std::snprintf(dyn.ParaCamera_VehicleChannelID, sizeof dyn.ParaCamera_VehicleChannelID, "%s", "C1");
    std::snprintf(dyn.ParaCamera_JuxCallBackAddress, sizeof dyn.ParaCamera_JuxCallBackAddress, "%s", "http://h/cb");
    ASSERT_EQ(SynchronizationSignal_ChangeParameter(), 0);
    ASSERT_TRUE(output_has("reload config\n", reloads)) << output();
    ASSERT_TRUE(output_has(std::string("param name:41,value:") + type + "\n")) << output();
    // The load ends with the last key; once it is printed the new type holds.
    ASSERT_TRUE(output_has("param name:46,value:http://h/cb\n", reloads)) << output();
  }
  std::string path_of(int second) {
    char name[64];
    std::snprintf(name, sizeof name, "pics/T1/20261214/C1/202612141030%02d.jpg", second);
    return name;
  }
  camsim::CameraSim &camera_ = image.camera();
};

// Store types 2 and 0 leave nothing on the card; after the lane controller
// switches to 1 the picture alone is written, after 3 the picture and its
// index row.
TEST_F(EndToEndTest, EachStoreTypeAfterTheLaneControllerSignals) {
  write_file("image.conf", "41=2\n44=T1\n45=C1\n48=campw\n");
  camera_.events().set_password("campw");
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  ASSERT_TRUE(output_has("DEZ_EZEDER_Open OK!!!!\n")) << output();
  ASSERT_TRUE(wait_for([&] { return password_heartbeat_seen(camera_, "campw"); }));
  EXPECT_THAT(output(), Not(HasSubstr("campw")));

  push(1, picture(1));  // type 2
  lane_sets_store_type("0", 1);
  push(2, picture(2));  // type 0
  lane_sets_store_type("1", 2);
  push(3, picture(3));  // type 1
  EXPECT_EQ(read_file(path_of(3)), picture(3));
  EXPECT_FALSE(exists(path_of(1)));
  EXPECT_FALSE(exists(path_of(2)));
  EXPECT_TRUE(index_rows().empty());
  EXPECT_EQ(file_mode(path_of(3)), 0600u);

  lane_sets_store_type("3", 3);
  push(4, picture(4));  // type 3
  ASSERT_EQ(index_rows().size(), 1u) << output();
  EXPECT_EQ(read_file(path_of(4)), picture(4));
  // The row of the stand-in's sample plate: colour code 1, plate type 3,
  // vehicle type 1, box 100,200-300,260, confidence 97.5, blue plate.
  const Row expected = {"20261214103004000", "0", "0", "1", "0", "1", "1", "\xd5\xe3" "A12345", "100", "200",
                        "300", "260", "3", "0", "97", path_of(4), md5_base64(picture(4))};
  EXPECT_EQ(index_rows().front(), expected);

  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  // The connection was closed at teardown.
  EXPECT_TRUE(wait_for([&] { return !camera_.events().connected(); }));
}

}  // namespace
}  // namespace imageservice_process_test
