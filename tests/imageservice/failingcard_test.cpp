// Pictures on a card that fails, against the cloud and object-storage
// stand-ins: the disk-full purge keeps the rows of the pictures it did not
// remove, a capture that met the full card is written again once the purge
// has made room, and read errors of the index at start pass (the index is
// tried again, not set aside).
#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaImageIndex.h"
#include "WuvaUpload.h"
#include "JuxTestSupport.h"
#include "read_fault_support.h"
#include "wuva_test_support.h"

#include "cloud_support.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_failingcard_test {

using namespace wuva_test;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

inline namespace local {

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Dk8bytes";

// 2026-12-14 10:00:00 at UTC+8, the day of the captures.
constexpr std::time_t kDayOfCaptures = 1797213600;

std::string picture(int number) {
  std::string jpeg = "\xff\xd8\xff\xe0";
  for (int k = 0; k < 1500 + number * 7; ++k) jpeg += static_cast<char>((k * 11 + number) & 0xff);
  return jpeg + "\xff\xd9";
}

std::string snaptime(int number) {
  char text[32];
  std::snprintf(text, sizeof text, "2026121410%02d%02d000", number / 60, number % 60);
  return text;
}

std::string object_of(int number) {
  const std::string t = snaptime(number);
  return "T1/" + t.substr(0, 8) + "/C1/" + t.substr(0, 14) + ".jpg";
}

std::set<std::string> row_files() {
  std::set<std::string> out;
  sqlite3 *db = nullptr;
  sqlite3_open_v2(kWuvaDatabaseFile, &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT filename FROM image", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> set_aside() {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("jux.db.corrupt-", 0) == 0) out.push_back(name);
  }
  return out;
}

class FailingCard : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(clouds_.start());
    wuva_handleimage_set_backoff_unit(std::chrono::milliseconds(1));
    wuva_cleanimage_set_clock([] { return kDayOfCaptures; }, std::chrono::hours(1));
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    stop();
    wuva_handleimage_set_upload_autostart(true);
    clouds_.stop();
    log_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::printf("%s", log_.substr(log_.size() > 6000 ? log_.size() - 6000 : 0).c_str());
    card_.Unmount();
    wuva_cleanimage_take_disk_full();
    wuva_cleanimage_set_clock({}, std::chrono::hours(1));
    InTempDir::TearDown();
  }
  void start(bool upload_thread, bool cleaner = false) {
    write_file("image.conf", cloud_conf(cloud_, kDeviceId, kDeviceKey, "3"));
    ASSERT_NO_FATAL_FAILURE(start_store("pics", upload_thread));
    started_ = true;
    if (cleaner) {
      std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
      char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
      ASSERT_EQ(wuva_cleanimage_init(3, argv), 0);
      cleaner_ = true;
    }
  }
  void stop() {
    if (cleaner_) wuva_cleanimage_destroy();
    cleaner_ = false;
    if (!started_) return;
    stop_store();
    started_ = false;
  }
  void capture(int number) {
    const std::string *bytes = nullptr;
    {
      std::lock_guard lock(bytes_mutex_);
      bytes_.push_back(picture(number));
      bytes = &bytes_.back();
    }
    ImageRecord r;
    std::snprintf(r.snaptime, sizeof r.snaptime, "%s", snaptime(number).c_str());
    std::snprintf(r.plate, sizeof r.plate, "%s", "A12345");
    r.pcolor = 1;
    r.size = static_cast<std::uint32_t>(bytes->size());
    r.data = reinterpret_cast<const unsigned char *>(bytes->data());
    wuva_handleimage_process(r);
  }
  std::string path_of(int number) const { return "pics/" + object_of(number); }
  // The pictures under the picture root (.jpg only), as paths.
  std::set<std::string> pictures() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("pics", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".jpg") out.insert(it->path().string());
    }
    return out;
  }
  void expect_each_once(const std::vector<int> &numbers) {
    const auto objects = storage_.objects();
    EXPECT_EQ(objects.size(), numbers.size());
    for (int n : numbers) {
      ASSERT_EQ(objects.count(object_of(n)), 1u) << n;
      EXPECT_EQ(objects.at(object_of(n)), picture(n)) << n;
    }
    for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
  }
  bool uploaded(std::size_t count, int limit_ms = 30000) {
    return wait_for([&] { return storage_.objects().size() >= count && wuva_handleimage_queue_size() == 0; },
                    limit_ms);
  }

  CloudStandIns clouds_{kDeviceKey};
  cloudsim::CloudSim &cloud_ = clouds_.cloud;
  cloudsim::StorageSim &storage_ = clouds_.storage;
  jux::test::SmallFileSystem card_;
  bool started_ = false;
  bool cleaner_ = false;
  std::mutex bytes_mutex_;
  std::deque<std::string> bytes_;  // stable addresses
  std::string log_;
};

std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

}  // namespace local

// The rows a purge deletes: only those of pictures gone from the card. A
// picture under its name or in its side file keeps its row, a newer
// capture of a second whose picture went keeps its own; rows of earlier
// days whose pictures are gone go with it.
TEST_F(FailingCard, PurgeDeletesOnlyTheRowsOfPicturesGone) {
  start(false);
  for (int n = 0; n < 5; ++n) capture(n);
  ASSERT_EQ(row_count(), 5);
  fs::remove(path_of(0));                                      // gone
  fs::rename(path_of(1), path_of(1) + ".part");                // being stored
  fs::remove(path_of(3));                                      // gone, but
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(kWuvaDatabaseFile, &db), SQLITE_OK);  // an earlier day, its picture gone
  sqlite3_busy_timeout(db, 2000);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO image(snaptime,filename,md5) VALUES "
                         "('20261213090000000','pics/T1/20261213/C1/20261213090000.jpg','x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  capture(3);  // a newer capture of the second whose picture went
  ASSERT_EQ(row_count(), 6);
  EXPECT_EQ(wuva_handleimage_delete_gone_before("20261214235959"), SQLITE_DONE);
  EXPECT_EQ(row_files(), (std::set<std::string>{path_of(1), path_of(2), path_of(3), path_of(4)}));
  // An earlier bound leaves the later rows alone, as it did.
  fs::remove(path_of(4));
  EXPECT_EQ(wuva_handleimage_delete_gone_before("20261213235959"), SQLITE_DONE);
  EXPECT_EQ(row_files().count(path_of(4)), 1u);
}

// The card holds one day (many pictures already uploaded) and the upload
// target is away; the disk-full purge removes the day's tree while
// captures go on, round after round. Pictures stored while the tree was
// removed stay on the card: each keeps its row and, once the target is
// back, goes up once; no row is left without its picture. (The purge
// deleted every row of the day: those pictures stayed on the card, never
// uploaded.)
TEST_F(FailingCard, PicturesLeftAfterADiskFullPurgeGoUp) {
  storage_.stop();
  start(true);
  constexpr int kRounds = 4;
  constexpr int kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The day's pictures that went up earlier: their removal takes a while.
    fs::create_directories("pics/T1/20261214/C1");
    for (int k = 0; k < 3000; ++k) write_file("pics/T1/20261214/C1/up" + std::to_string(k) + ".jpg", "x");
    const int first = round * kPerRound;
    std::thread camera([&] {
      for (int n = first; n < first + kPerRound; ++n) capture(n);
    });
    ASSERT_TRUE(wait_for([&] { return exists(path_of(first)); }));
    wuva_cleanimage_disk_full_purge();
    camera.join();
  }
  const std::set<std::string> left = pictures();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(row_files(), left);
  ASSERT_TRUE(storage_.start());
  ASSERT_TRUE(uploaded(left.size()));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> on_card;
  for (int n = 0; n < kRounds * kPerRound; ++n) {
    if (left.count(path_of(n)) != 0) on_card.push_back(n);
  }
  expect_each_once(on_card);
}

// The card full of an old day's uploaded pictures: the capture that meets
// it wakes the purge, waits for it and is written again, stored and
// uploaded once. With nothing the purge can remove, the capture is tried
// once more only and lost, as before, and the service goes on.
TEST_F(FailingCard, CaptureThatMetTheFullCardIsStoredOnceThePurgeMadeRoom) {
  struct Case {
    const char *name;
    bool old_day;
  };
  for (const Case &c : {Case{"an old day to remove", true}, Case{"nothing to remove", false}}) {
    SCOPED_TRACE(c.name);
    if (!card_.Mount(dir() + "/pics", 512 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own";
    if (c.old_day) {
      fs::create_directories("pics/T1/20261201/C1");
      const std::string filler(16 * 1024, 'o');
      for (int k = 0; k < 1000; ++k) {
        const std::string name = "pics/T1/20261201/C1/" + std::to_string(k) + ".jpg";
        FILE *f = std::fopen(name.c_str(), "wb");
        if (f == nullptr) break;
        const bool whole = std::fwrite(filler.data(), 1, filler.size(), f) == filler.size();
        if (std::fclose(f) != 0 || !whole) break;
      }
    }
    card_.Fill();
    start(true, true);
    capture(0);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    if (HasFailure()) std::printf("%s", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    EXPECT_THAT(out, HasSubstr("fail in "));
    if (c.old_day) {
      EXPECT_THAT(out, HasSubstr("write image " + path_of(0) + " again after the disk-full purge\n"));
      EXPECT_FALSE(exists("pics/T1/20261201"));
      EXPECT_EQ(read_file(path_of(0)), picture(0));
      ASSERT_TRUE(uploaded(1));
      ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      expect_each_once({0});
    } else {
      // The retry once, then the capture is lost.
      const auto again = out.find("again after the disk-full purge");
      ASSERT_NE(again, std::string::npos);
      EXPECT_EQ(out.find("again after the disk-full purge", again + 1), std::string::npos);
      EXPECT_FALSE(exists(path_of(0)));
      EXPECT_EQ(row_count(), 0);
    }
    stop();
    storage_.clear();
    card_.Unmount();
    std::error_code ec;
    fs::remove_all("pics", ec);
    fs::remove(kWuvaDatabaseFile, ec);
  }
}

// Read errors of "jux.db" at start, with five pictures pending: for the
// first reads only, and for a while (reads fail until the test lifts them,
// the index tried again meanwhile). The index is not set aside; the
// service goes on, captures made meanwhile wait in their side files, and
// every pending and every new picture goes up once.
TEST_F(FailingCard, ReadErrorsOfTheIndexAtStartPass) {
  struct Case {
    const char *name;
    int first_reads;  // 0: failing until lifted
  };
  for (const Case &c : {Case{"the first two reads", 2}, Case{"until lifted", 0}}) {
    SCOPED_TRACE(c.name);
    storage_.set_failing(true);
    start(false);
    for (int n = 0; n < 5; ++n) capture(n);
    stop();
    ASSERT_EQ(row_count(), 5);
    storage_.set_failing(false);
    {
      IndexReadFaults faults;
      if (c.first_reads > 0) {
        faults.fail_next(c.first_reads);
      } else {
        faults.set_failing(true);
      }
      start(true);
      EXPECT_GT(faults.failed(), 0);
      if (c.first_reads == 0) {
        EXPECT_TRUE(wuva_imageindex_waiting());
        capture(5);  // while the index cannot be read
        ASSERT_TRUE(wait_for([&] { return faults.failed() > 3; }));  // tried again
        faults.set_failing(false);
      }
      const std::size_t pending = c.first_reads > 0 ? 5 : 6;
      ASSERT_TRUE(uploaded(pending));
      ASSERT_TRUE(wait_for([] { return row_count() == 0 && !wuva_imageindex_waiting(); }));
      capture(6);
      ASSERT_TRUE(uploaded(pending + 1));
      ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      expect_each_once(c.first_reads > 0 ? std::vector<int>{0, 1, 2, 3, 4, 6} : numbers(0, 6));
      EXPECT_TRUE(set_aside().empty());
      stop();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    if (HasFailure()) std::printf("%s", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    EXPECT_THAT(out, HasSubstr("cannot open db jux.db yet: "));
    if (c.first_reads == 0) {
      EXPECT_THAT(out, HasSubstr("keep image " + path_of(5) + " in its side file"));
    }
    EXPECT_THAT(out, ::testing::Not(HasSubstr("setting it aside")));
    storage_.clear();
    std::error_code ec;
    fs::remove_all("pics", ec);
    for (const char *name : {"jux.db", "jux.db-wal", "jux.db-shm"}) fs::remove(name, ec);
  }
}

// A file the database itself reports as damaged (no index header) is still
// set aside at start, read errors or not, and the service goes on.
TEST_F(FailingCard, DamagedIndexIsStillSetAside) {
  write_file(kWuvaDatabaseFile, std::string(8192, 'Z'));
  start(true);
  EXPECT_EQ(set_aside().size(), 1u);
  EXPECT_FALSE(wuva_imageindex_waiting());
  capture(0);
  ASSERT_TRUE(uploaded(1));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  expect_each_once({0});
}

}  // namespace imageservice_failingcard_test
