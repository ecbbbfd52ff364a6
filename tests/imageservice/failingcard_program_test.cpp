// ctest-resource-lock: camera-127.0.0.1 (the service opens its camera there)
// The wuva_image program on a failing card, against the camera,
// cloud and object-storage stand-ins: a picture card that fills (a small
// file system of the test's own) while the upload target is away, and read
// errors of the index "jux.db" at start (a library loaded into the program
// makes its reads fail with EIO).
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
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_failingcard_program_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

inline namespace local {

using namespace std::chrono_literals;

constexpr char kDeviceId[] = "12345678901234567890";

std::string picture(int number, int size) {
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

class FailingCardProgram : public ::testing::Test {
 protected:
  // The working directory "work"; the picture root "pics" beside it, on a
  // small file system of its own when card_bytes is not 0. false: the test
  // cannot run here.
  bool start_station(unsigned long long card_bytes) {
    if (card_bytes != 0 && !card_.Mount(base_.path() / "pics", card_bytes)) return false;
    fs::create_directories(base_.path() / "work");
    rig::ImageOptions options = jux::test::ImageIn(base_.path() / "work");
    options.args = {"-image_root", "../pics"};
    options.output = (base_.path() / "out.txt").string();
    image_ = std::make_unique<rig::ImageStation>(options);
    if (!image_->StartCloud()) return false;
    image_->CreateCameraLog();
    if (!image_->StartCamera()) return false;
    image_->WriteConf(std::string("7E=") + kDeviceId + "\n7F=Dev1Key8\n41=3\n44=T1\n45=C1\n" + image_->CloudLines());
    return true;
  }
  void TearDown() override {
    if (image_ && image_->program() != nullptr) image_->program()->Stop(SIGTERM, 20000);
    image_.reset();
    card_.Unmount();
  }
  fs::path work(const std::string &name) const { return base_.path() / "work" / name; }
  fs::path picture_path(int number) const { return base_.path() / "pics" / object_of(number); }
  std::string output() const { return image_->Output(); }
  void push(int number) {
    camsim::PlateResultFields plate = camsim::sample_plate("\xd5\xe3" "A12345", "\xc0\xb6\xc9\xab");
    camsim::set_camera_time(plate.fixed.au16CaptureTime, 2026, 12, 14, 10, number / 60, number % 60);
    const std::string jpeg = picture(number, size_);
    plate.picture.assign(jpeg.begin(), jpeg.end());
    const int before = image_->PlatesHandled();
    ASSERT_TRUE(wait_for([&] {
      return image_->camera().events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate));
    })) << output();
    ASSERT_TRUE(wait_for([&] { return image_->PlatesHandled() > before; }, 60000)) << output();
  }
  void start() {
    fs::remove(base_.path() / "out.txt");
    image_->StartProgram();
    ASSERT_TRUE(image_->WaitReady()) << output();
  }
  void stop() { ASSERT_EQ(image_->program()->Stop(SIGTERM, 20000), 0) << output(); }
  bool all_up(std::size_t count) {
    return wait_for([&] { return image_->storage().objects().size() >= count && image_->Rows().empty(); }, 30000);
  }
  void expect_each_once(const std::vector<int> &wanted) {
    const auto objects = image_->storage().objects();
    EXPECT_EQ(objects.size(), wanted.size());
    for (int n : wanted) {
      ASSERT_EQ(objects.count(object_of(n)), 1u) << n;
      EXPECT_EQ(objects.at(object_of(n)), picture(n, size_)) << n;
    }
    for (const auto &[name, count] : image_->storage().stored_counts()) EXPECT_EQ(count, 1) << name;
  }
  // The captures whose pictures are on the card (under their names).
  std::vector<int> on_card(int last) const {
    std::vector<int> out;
    for (int n = 0; n <= last; ++n) {
      if (fs::exists(picture_path(n))) out.push_back(n);
    }
    return out;
  }
  // The next starts read "jux.db" through the fault library.
  void read_faults(const std::string &first, const std::string &while_file) {
    image_->SetEnv("LD_PRELOAD", JUX_READ_FAULT_PRELOAD);
    image_->SetEnv("JUX_READ_FAULT_NAME", "jux.db");
    image_->SetEnv("JUX_READ_FAULT_FIRST", first);
    image_->SetEnv("JUX_READ_FAULT_WHILE", while_file);
    // A sanitizer build's runtime need not come first then.
    const char *asan = std::getenv("ASAN_OPTIONS");
    image_->SetEnv("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  }
  std::vector<std::string> set_aside() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(base_.path() / "work")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("jux.db.corrupt-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  jux::test::TempWorkDir base_;
  jux::test::SmallFileSystem card_;
  std::unique_ptr<rig::ImageStation> image_;
  int size_ = 3000;
};

std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

}  // namespace local

// A card holding one day fills while the upload target is away: the
// capture that meets it wakes the purge, which removes the day, and is
// written again; the captures after it are stored. Every picture left on
// the card keeps its row and goes up once when the target is back, the
// one that met the full card among them; the rows of the pictures the
// purge removed are gone, none of them is sent.
TEST_F(FailingCardProgram, PicturesLeftAfterADiskFullPurgeGoUpOnce) {
  if (!start_station(512 * 1024)) GTEST_SKIP() << "needs a mount namespace and the camera address";
  size_ = 24 * 1024;
  image_->storage().stop();
  ASSERT_NO_FATAL_FAILURE(start());
  int last = -1;
  for (int n = 0; n < 60 && output().find("after the disk-full purge") == std::string::npos; ++n) {
    ASSERT_NO_FATAL_FAILURE(push(n));
    last = n;
  }
  ASSERT_THAT(output(), HasSubstr("delete oldest dir : ../pics/T1/20261214\n"));
  ASSERT_THAT(output(), HasSubstr(" again after the disk-full purge\n"));
  const int met_full = last;
  EXPECT_TRUE(fs::exists(picture_path(met_full))) << output();
  for (int n = last + 1; n <= last + 3; ++n) ASSERT_NO_FATAL_FAILURE(push(n));
  last += 3;
  const std::vector<int> left = on_card(last);
  ASSERT_GE(left.size(), 4u);
  EXPECT_EQ(image_->Rows().size(), left.size());
  ASSERT_TRUE(image_->storage().start());
  ASSERT_TRUE(all_up(left.size())) << output();
  std::this_thread::sleep_for(300ms);
  expect_each_once(left);
  EXPECT_EQ(image_->storage().objects().count(object_of(met_full)), 1u);
}

// Five pictures pending, then a start whose reads of "jux.db" fail with
// EIO: the first two, and every read for a while (until the test lifts
// it, a capture taken meanwhile). The service stays up, the index is not
// set aside, and every pending and every new picture goes up once.
TEST_F(FailingCardProgram, ReadErrorsOfTheIndexAtStart) {
  struct Case {
    const char *name;
    const char *first;
    bool for_a_while;
  };
  for (const Case &c : {Case{"the first two reads", "2", false}, Case{"for a while", "0", true}}) {
    SCOPED_TRACE(c.name);
    if (!start_station(0)) GTEST_SKIP() << "needs the camera address";
    image_->storage().stop();
    ASSERT_NO_FATAL_FAILURE(start());
    for (int n = 0; n < 5; ++n) ASSERT_NO_FATAL_FAILURE(push(n));
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_EQ(image_->Rows().size(), 5u);

    const fs::path failing = base_.path() / "reads-fail";
    if (c.for_a_while) write_file(failing.string(), "");
    read_faults(c.first, failing.string());
    ASSERT_TRUE(image_->storage().start());
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_THAT(output(), HasSubstr("cannot open db jux.db yet: "));
    std::vector<int> wanted = numbers(0, 5);
    if (c.for_a_while) {
      // Tried again while the reads fail, the service up all the while.
      ASSERT_TRUE(wait_for([&] {
        const std::string out = output();
        const auto first = out.find("cannot open db jux.db yet: ");
        return first != std::string::npos && out.find("cannot open db jux.db yet: ", first + 1) != std::string::npos;
      })) << output();
      ASSERT_NO_FATAL_FAILURE(push(5));
      EXPECT_TRUE(image_->program()->running());
      fs::remove(failing);
      ASSERT_NO_FATAL_FAILURE(push(6));
      wanted.push_back(6);
    } else {
      ASSERT_NO_FATAL_FAILURE(push(5));
    }
    ASSERT_TRUE(all_up(wanted.size())) << output();
    std::this_thread::sleep_for(300ms);
    expect_each_once(wanted);
    EXPECT_THAT(output(), Not(HasSubstr("setting it aside")));
    EXPECT_THAT(output(), Not(HasSubstr("moved to jux.db.corrupt-")));
    EXPECT_TRUE(set_aside().empty());
    EXPECT_TRUE(image_->program()->running());
    ASSERT_NO_FATAL_FAILURE(stop());
    image_.reset();
    fs::remove_all(base_.path() / "work");
    fs::remove_all(base_.path() / "pics");
  }
}

// A file the database itself reports as damaged is still set aside at
// start, and the service goes on and uploads.
TEST_F(FailingCardProgram, DamagedIndexIsStillSetAside) {
  if (!start_station(0)) GTEST_SKIP() << "needs the camera address";
  write_file(work("jux.db").string(), std::string(8192, 'Z'));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_THAT(output(), ::testing::ContainsRegex("moved to jux.db.corrupt-[0-9]{14}, creating a new one"));
  EXPECT_EQ(set_aside().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(push(1));
  ASSERT_TRUE(all_up(1)) << output();
  expect_each_once({1});
}

}  // namespace imageservice_failingcard_program_test
