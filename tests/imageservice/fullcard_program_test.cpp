// ctest-resource-lock: camera-127.0.0.1 (the service opens its camera there)
// The wuva_image program on a full working directory (a small file system
// of the test's own): a start after a clean stop runs and stores, and every
// capture goes up once as room comes back; an index that cannot be opened
// (a folder in its place) is set aside; the index's log never takes the
// working directory's last bytes.
#include "JuxSettings.h"
#include "JuxTestSupport.h"
#include "ProgramFixture.h"
#include "wuva_test_support.h"

#include "CameraSim.h"
#include "CloudSim.h"
#include "StorageSim.h"
#include "dez_ezeder_texts.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_fullcard_program_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

using namespace std::chrono_literals;

constexpr char kDeviceId[] = "12345678901234567890";

std::string picture(int number, int size = 3000) {
  std::string jpeg = "\xff\xd8\xff\xe0";
  for (int k = 0; k < size; ++k) jpeg += static_cast<char>((k * 13 + number) & 0xff);
  return jpeg + "\xff\xd9";
}

// Capture number n is taken at 10:00:00 plus n seconds.
std::string object_of(int number) {
  char name[64];
  std::snprintf(name, sizeof name, "T1/20261214/C1/2026121410%02d%02d.jpg", number / 60, number % 60);
  return name;
}

std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// The service with its working directory "work" on a small file system of
// its own; the picture root either beside it (on the card) or inside it.
class FullCard : public ::testing::Test {
 protected:
  // false: the test cannot mount a file system here.
  bool start_station(unsigned long long bytes, bool pictures_inside) {
    if (!disk_.Mount(base_.path() / "work", bytes)) return false;
    rig::ImageOptions options = jux::test::ImageIn(base_.path() / "work");
    root_ = pictures_inside ? "pics" : "../pics";
    options.args = {"-image_root", root_};
    options.output = (base_.path() / "out.txt").string();
    image_ = std::make_unique<rig::ImageStation>(options);
    if (!image_->StartCloud()) return false;
    // The camera link notes each handled capture in a log outside the
    // small file system, so that the log takes none of its room.
    if (::mkdir((base_.path() / "log").c_str(), 0700) != 0) return false;
    if (::symlink((base_.path() / "log").c_str(), (base_.path() / "work/dedorid").c_str()) != 0) return false;
    write_file((base_.path() / "log/127.0.0.1").string(), "");
    if (!image_->StartCamera()) return false;
    image_->WriteConf(std::string("7E=") + kDeviceId + "\n7F=Dev1Key8\n41=3\n44=T1\n45=C1\n" + image_->CloudLines());
    return true;
  }
  void TearDown() override {
    if (image_ && image_->program() != nullptr) image_->program()->Stop(SIGTERM, 20000);
    image_.reset();
    disk_.Unmount();
  }
  std::filesystem::path work(const std::string &name) const { return base_.path() / "work" / name; }
  std::filesystem::path picture_path(int number) const {
    return base_.path() / "work" / root_ / object_of(number);
  }
  std::string output() const { return image_->Output(); }
  void push(int number, int size = 3000) {
    camsim::PlateResultFields plate = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
    camsim::set_camera_time(plate.fixed.au16CaptureTime, 2026, 12, 14, 10, number / 60, number % 60);
    const std::string jpeg = picture(number, size);
    plate.picture.assign(jpeg.begin(), jpeg.end());
    const int before = image_->PlatesHandled();
    ASSERT_TRUE(wait_for([&] {
      return image_->camera().events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate));
    })) << output();
    ASSERT_TRUE(wait_for([&] { return image_->PlatesHandled() > before; })) << output();
  }
  // Starts the program and waits until it is ready. Each run's output
  // replaces the last one's once the program starts: the file goes first,
  // so that the last run's lines are never taken for this one's.
  void start() {
    std::filesystem::remove(base_.path() / "out.txt");
    image_->StartProgram();
    ASSERT_TRUE(image_->WaitReady()) << output();
  }
  void start_on_a_full_working_directory(bool inside);
  void stop() { ASSERT_EQ(image_->program()->Stop(SIGTERM, 20000), 0) << output(); }
  // At least as many objects as wanted stored, and no row left.
  bool all_up(const std::vector<int> &wanted) {
    return wait_for(
        [&] { return image_->storage().objects().size() >= wanted.size() && image_->Rows().empty(); }, 30000);
  }
  // Every picture in wanted stored once with its bytes, and no other.
  void expect_each_once(const std::vector<int> &wanted, int size = 3000) {
    const auto objects = image_->storage().objects();
    EXPECT_EQ(objects.size(), wanted.size());
    for (int n : wanted) {
      ASSERT_EQ(objects.count(object_of(n)), 1u) << n;
      EXPECT_EQ(objects.at(object_of(n)), picture(n, size)) << n;
    }
    for (const auto &[name, count] : image_->storage().stored_counts()) EXPECT_EQ(count, 1) << name;
  }

  jux::test::TempWorkDir base_;
  jux::test::SmallFileSystem disk_;
  std::unique_ptr<rig::ImageStation> image_;
  std::string root_;
};

// Stopped cleanly (the pid file and the index's log go with the stop), the
// working directory filled to its last byte, started again: the service
// runs. With the picture tree beside it (on the card), captures while it is
// full are kept in their side files and go up, as with the service
// running; with the picture tree inside it, the start makes room as a
// picture write on a full card does (the oldest day goes). Once there is
// room the pid file is written and the index opened, and every capture is
// stored and uploaded once, also across a restart.
void FullCard::start_on_a_full_working_directory(bool inside) {
  if (!start_station(1024 * 1024, inside)) GTEST_SKIP() << "needs a mount namespace and the camera address";
  // An earlier day whose pictures went up: the oldest on the card.
  const std::filesystem::path old_day = base_.path() / "work" / root_ / "T1/20261201";
  std::filesystem::create_directories(old_day / "C1");
  write_file((old_day / "C1/20261201080000.jpg").string(), std::string(128 * 1024, 'x'));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(push(0));
  ASSERT_TRUE(all_up({0})) << output();
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_FALSE(std::filesystem::exists(work("jux.pid")));

  if (!inside) {
    // As an earlier version's stop left it: the index without its log and
    // "-shm" index, which cannot be made again without room.
    std::filesystem::remove(work("jux.db-wal"));
    std::filesystem::remove(work("jux.db-shm"));
  }
  ASSERT_TRUE(disk_.Fill());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_THAT(output(), Not(HasSubstr("failed!")));
  const auto pid_written = [this] {
    return read_file(work("jux.pid").string()) == std::to_string(image_->program()->pid());
  };
  if (inside) {
    // The oldest day went, and with that room the service is whole again.
    ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(old_day); })) << output();
    ASSERT_TRUE(wait_for(pid_written)) << output();
  } else {
    EXPECT_THAT(output(), HasSubstr("no room for ./jux.pid"));
    EXPECT_THAT(output(), HasSubstr("db jux.db not opened yet (13)"));
    EXPECT_FALSE(std::filesystem::exists(work("jux.pid")));
    EXPECT_TRUE(std::filesystem::exists(old_day));  // its purge would free no room here
    // Captures while full: kept in their side files and uploaded from there.
    for (int n = 1; n <= 3; ++n) ASSERT_NO_FATAL_FAILURE(push(n));
    ASSERT_TRUE(wait_for([&] { return image_->storage().objects().size() == 4; })) << output();
    disk_.Free();
    ASSERT_TRUE(wait_for(pid_written)) << output();
    ASSERT_TRUE(wait_for([this] { return output().find("opened db jux.db\n") != std::string::npos; })) << output();
  }
  const std::vector<int> taken = inside ? std::vector<int>{0, 4, 5} : numbers(0, 5);
  for (int n = 4; n <= 5; ++n) ASSERT_NO_FATAL_FAILURE(push(n));
  ASSERT_TRUE(all_up(taken)) << output();
  ASSERT_TRUE(wait_for([&] {
    for (int n : taken) {
      if (!std::filesystem::exists(picture_path(n)) || std::filesystem::exists(picture_path(n).string() + ".part")) {
        return false;
      }
    }
    return true;
  })) << output();
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(500ms);
  expect_each_once(taken);
  EXPECT_EQ(image_->cloud().callbacks().size(), taken.size());
}

TEST_F(FullCard, StartAfterACleanStopWithThePicturesBeside) { start_on_a_full_working_directory(false); }

TEST_F(FullCard, StartAfterACleanStopWithThePicturesInside) { start_on_a_full_working_directory(true); }

// A folder where the index belongs cannot be opened as one: it is set
// aside like a damaged index, a fresh index takes its place and the
// service runs and uploads.
TEST_F(FullCard, FolderInPlaceOfTheIndexIsSetAside) {
  if (!start_station(8 * 1024 * 1024, false)) GTEST_SKIP() << "needs a mount namespace and the camera address";
  std::filesystem::create_directories(work("jux.db/inside"));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_THAT(output(), HasSubstr("cannot open db jux.db"));
  EXPECT_THAT(output(), ::testing::ContainsRegex("moved to jux.db.corrupt-[0-9]{14}, creating a new one"));
  EXPECT_TRUE(std::filesystem::is_regular_file(work("jux.db")));
  EXPECT_EQ(read_file(work("jux.pid").string()), std::to_string(image_->program()->pid()));
  ASSERT_NO_FATAL_FAILURE(push(1));
  ASSERT_TRUE(all_up({1})) << output();
  expect_each_once({1});
}

// The index's own log on a small working directory: every row write goes
// in (the log is checkpointed every few pages and cut back, never left to
// grow to 4 MB), no picture waits in a side file for its row, and after a
// restart nothing goes up again. (With SQLite's default the log took the
// 2 MiB by about the 120th capture and most later rows failed.)
TEST_F(FullCard, IndexLogStaysSmall) {
  if (!start_station(2 * 1024 * 1024, false)) GTEST_SKIP() << "needs a mount namespace and the camera address";
  constexpr int kCaptures = 200;
  ASSERT_NO_FATAL_FAILURE(start());
  std::uintmax_t largest_log = 0;
  for (int n = 0; n < kCaptures; ++n) {
    ASSERT_NO_FATAL_FAILURE(push(n, 500));
    std::error_code ec;
    const std::uintmax_t log = std::filesystem::file_size(work("jux.db-wal"), ec);
    if (!ec && log > largest_log) largest_log = log;
  }
  ASSERT_TRUE(all_up(numbers(0, kCaptures - 1))) << output();
  EXPECT_THAT(output(), Not(HasSubstr("fail in insert image")));
  EXPECT_THAT(output(), Not(HasSubstr("in its side file")));
  EXPECT_THAT(output(), Not(HasSubstr("fail in delete image")));
  // A few checkpoint intervals at most, whatever the captures.
  EXPECT_LT(largest_log, 4u * 4120u * jux::settings::kIndexLogCheckpointPages) << largest_log;
  ASSERT_NO_FATAL_FAILURE(stop());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(work("jux.db-wal"), ec), 0u);  // emptied by the stop
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(500ms);
  expect_each_once(numbers(0, kCaptures - 1), 500);
}

}  // namespace
}  // namespace imageservice_fullcard_program_test
