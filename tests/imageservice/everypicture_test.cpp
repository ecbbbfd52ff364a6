// Every picture stored reaches the storage once, against the cloud and
// object-storage stand-ins: through a working directory that is full (a
// small file system of the test's own), an index with a damaged page, and
// a power cut between a picture's row and its name.
#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaUpload.h"
#include "JuxTestSupport.h"
#include "wuva_test_support.h"

#include "cloud_support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_everypicture_test {

using namespace wuva_test;
using ::testing::HasSubstr;

inline namespace local {

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Dk8bytes";

void sql(const char *text) {
  sqlite3 *db = nullptr;
  sqlite3_open(kWuvaDatabaseFile, &db);
  sqlite3_busy_timeout(db, 2000);
  EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << text << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A JPEG-like picture of its own per capture (it ends with FF D9).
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

// Overwrites page `page` (1-based) of the index with bytes that are no page.
void damage_page(int page) {
  const int fd = ::open(kWuvaDatabaseFile, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string garbage(4096, '\x5a');
  ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(page - 1) * 4096),
            static_cast<ssize_t>(garbage.size()));
  ::close(fd);
}

// The table leaves of the index file in page order, each with its row
// count (pages of 4096 bytes; page 1 holds the schema).
std::vector<std::pair<int, int>> table_leaves() {
  const std::string bytes = read_file(kWuvaDatabaseFile);
  std::vector<std::pair<int, int>> out;
  for (std::size_t at = 4096; at + 4096 <= bytes.size(); at += 4096) {
    if (static_cast<unsigned char>(bytes[at]) != 0x0d) continue;
    const int cells = (static_cast<unsigned char>(bytes[at + 3]) << 8) | static_cast<unsigned char>(bytes[at + 4]);
    out.emplace_back(static_cast<int>(at / 4096) + 1, cells);
  }
  return out;
}

int table_root() {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(kWuvaDatabaseFile, &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name='image'", -1, &stmt, nullptr);
  const int root = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return root;
}

std::vector<std::string> set_aside() {
  std::vector<std::string> out;
  for (const auto &entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("jux.db.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos) out.push_back(name);
  }
  return out;
}

class EveryPicture : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(clouds_.start());
    wuva_handleimage_set_backoff_unit(std::chrono::milliseconds(1));
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    stop();
    wuva_handleimage_set_upload_autostart(true);
    clouds_.stop();
    log_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::printf("%s", log_.substr(log_.size() > 6000 ? log_.size() - 6000 : 0).c_str());
    if (::chdir(dir().c_str()) != 0) ADD_FAILURE() << "chdir";
    disk_.Unmount();
    wuva_cleanimage_take_disk_full();
    InTempDir::TearDown();
  }
  // The working directory on a small disk of its own, the picture root
  // beside it (on the card). false: the test cannot make one.
  bool small_working_directory() {
    if (!disk_.Mount(dir() + "/work", 1024 * 1024)) return false;
    if (::chdir("work") != 0) return false;
    root_ = "../pics";
    return true;
  }
  void start(bool upload_thread) {
    write_file("image.conf", cloud_conf(cloud_, kDeviceId, kDeviceKey, "3"));
    ASSERT_NO_FATAL_FAILURE(start_store(root_, upload_thread));
    started_ = true;
  }
  void stop() {
    if (!started_) return;
    stop_store();
    started_ = false;
  }
  void capture(int number) {
    bytes_.push_back(picture(number));
    ImageRecord r;
    std::snprintf(r.snaptime, sizeof r.snaptime, "%s", snaptime(number).c_str());
    std::snprintf(r.plate, sizeof r.plate, "%s", "\xd5\xe3" "A12345");
    r.pcolor = 1;
    r.size = static_cast<std::uint32_t>(bytes_.back().size());
    r.data = reinterpret_cast<const unsigned char *>(bytes_.back().data());
    wuva_handleimage_process(r);
  }
  std::string path_of(int number) const { return root_ + "/" + object_of(number); }
  // Every picture in numbers stored once with its bytes, no other.
  void expect_each_once(const std::vector<int> &numbers) {
    const auto objects = storage_.objects();
    EXPECT_EQ(objects.size(), numbers.size());
    for (int n : numbers) {
      ASSERT_EQ(objects.count(object_of(n)), 1u) << n;
      EXPECT_EQ(objects.at(object_of(n)), picture(n)) << n;
    }
    for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
  }
  bool uploaded(std::size_t count, int limit_ms = 20000) {
    return wait_for([&] { return storage_.objects().size() >= count && wuva_handleimage_queue_size() == 0; },
                    limit_ms);
  }

  CloudStandIns clouds_{kDeviceKey};
  cloudsim::CloudSim &cloud_ = clouds_.cloud;
  cloudsim::StorageSim &storage_ = clouds_.storage;
  jux::test::SmallFileSystem disk_;
  std::string root_ = "pics";
  bool started_ = false;
  std::vector<std::string> bytes_;
  std::string log_;
};

std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// The upload succeeds but the row cannot be deleted (the working directory
// full): the picture is not sent again while the delete waits; once there
// is room the rows go. (A delete that works is the upload tests' case.)
TEST_F(EveryPicture, FailedDeleteAfterAnUploadIsRetriedNotTheUpload) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  storage_.set_failing(true);
  start(true);
  for (int n = 0; n < 3; ++n) capture(n);
  ASSERT_TRUE(wait_for([] { return !wuva_handleimage_backoff_log().empty(); }));
  ASSERT_EQ(row_count(), 3);
  ASSERT_TRUE(disk_.Fill());
  storage_.set_failing(false);
  ASSERT_TRUE(uploaded(3));
  // Time for hundreds of rounds of the upload thread (its waits are
  // milliseconds here).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row_count(), 3);
  expect_each_once(numbers(0, 2));

  disk_.Free();
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_each_once(numbers(0, 2));
  EXPECT_EQ(cloud_.callbacks().size(), 3u);
}

// Captures while the working directory is full: more than the queue holds,
// taken while the storage is away. Their pictures wait in their side files
// and go up once the storage is back, whether room comes back before or
// after; in the end every picture has its name and no row is left.
TEST_F(EveryPicture, CapturesWhileTheWorkingDirectoryIsFull) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  for (const bool room_first : {true, false}) {
    SCOPED_TRACE(room_first ? "room back first" : "storage back first");
    storage_.stop();
    start(true);
    ASSERT_TRUE(disk_.Fill());
    const int first = room_first ? 0 : 20;
    for (int n = first; n < first + 12; ++n) capture(n);
    EXPECT_EQ(row_count(), 0);
    for (int n = first; n < first + 12; ++n) {
      EXPECT_FALSE(exists(path_of(n))) << n;
      EXPECT_TRUE(exists(path_of(n) + ".part")) << n;
    }
    if (room_first) disk_.Free();
    ASSERT_TRUE(storage_.start());
    ASSERT_TRUE(uploaded(12));
    if (!room_first) disk_.Free();
    ASSERT_TRUE(wait_for([&] {
      for (int n = first; n < first + 12; ++n) {
        if (!exists(path_of(n)) || exists(path_of(n) + ".part")) return false;
      }
      return row_count() == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_each_once(numbers(first, first + 11));
    for (int n = first; n < first + 12; ++n) EXPECT_EQ(read_file(path_of(n)), picture(n)) << n;
    stop();
    storage_.clear();
  }
}

// The same captures, then a restart before room comes back (what was kept
// in memory is gone): the side files are indexed at the next start and
// every picture goes up once.
TEST_F(EveryPicture, CapturesWhileTheWorkingDirectoryIsFullGoAfterARestart) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  storage_.stop();
  start(true);
  ASSERT_TRUE(disk_.Fill());
  for (int n = 0; n < 12; ++n) capture(n);
  stop();
  disk_.Free();
  ASSERT_TRUE(storage_.start());
  start(true);
  ASSERT_TRUE(uploaded(12));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_each_once(numbers(0, 11));
  for (int n = 0; n < 12; ++n) EXPECT_FALSE(exists(path_of(n) + ".part")) << n;
}

std::uintmax_t size_of(const std::string &name) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  return ec ? static_cast<std::uintmax_t>(-1) : size;
}

// A start on a full working directory without the index's side files (the
// first start after a version that removed them at its stop): the start
// goes on with the index closed, captures wait in their side files and go
// up, and once there is room the index opens, the rows in it are read back
// and the waiting pictures are indexed; every picture goes up once.
TEST_F(EveryPicture, IndexWithoutRoomAtStartOpensOnceThereIsRoom) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  storage_.set_failing(true);
  start(true);
  capture(0);
  ASSERT_EQ(row_count(), 1);
  stop();
  // The stop empties the log and keeps it and its "-shm" index in place.
  EXPECT_EQ(size_of(std::string(kWuvaDatabaseFile) + "-wal"), 0u);
  EXPECT_TRUE(exists(std::string(kWuvaDatabaseFile) + "-shm"));
  std::filesystem::remove(std::string(kWuvaDatabaseFile) + "-wal");
  std::filesystem::remove(std::string(kWuvaDatabaseFile) + "-shm");
  storage_.set_failing(false);
  ASSERT_TRUE(disk_.Fill());
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  start(true);
  EXPECT_TRUE(wuva_imageindex_waiting());
  for (int n = 1; n <= 3; ++n) capture(n);
  ASSERT_TRUE(wait_for([&] { return storage_.objects().size() >= 3; }));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(wait_for([&] { return exists(path_of(n)); })) << n;
  disk_.Free();
  ASSERT_TRUE(uploaded(4));
  ASSERT_TRUE(wait_for([] { return !wuva_imageindex_waiting() && row_count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_each_once(numbers(0, 3));
  for (int n = 0; n <= 3; ++n) EXPECT_FALSE(exists(path_of(n) + ".part")) << n;
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_THAT(out, HasSubstr("db jux.db not opened yet (13)"));
  EXPECT_THAT(out, HasSubstr("opened db jux.db\n"));
}

// A power cut between a picture's row and its name, then a start whose
// index cannot be opened yet: the side file is uploaded from there and
// named; its row, read back once the index opens, does not send it again.
TEST_F(EveryPicture, SideFileWhoseRowWaitsInAnIndexNotYetOpened) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  storage_.set_failing(true);
  start(true);
  capture(0);
  stop();
  ASSERT_EQ(::rename(path_of(0).c_str(), (path_of(0) + ".part").c_str()), 0);
  std::filesystem::remove(std::string(kWuvaDatabaseFile) + "-wal");
  std::filesystem::remove(std::string(kWuvaDatabaseFile) + "-shm");
  storage_.set_failing(false);
  ASSERT_TRUE(disk_.Fill());
  start(true);
  EXPECT_TRUE(wuva_imageindex_waiting());
  ASSERT_TRUE(uploaded(1));
  ASSERT_TRUE(wait_for([&] { return exists(path_of(0)); }));
  disk_.Free();
  ASSERT_TRUE(wait_for([] { return !wuva_imageindex_waiting() && row_count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expect_each_once({0});
  EXPECT_FALSE(exists(path_of(0) + ".part"));
}

// A row write refused because the log needs room the working directory no
// longer has: a checkpoint writes the log back into the index and empties
// it, and the row goes in after all (no side file).
TEST_F(EveryPicture, WriteRefusedForRoomGivesTheLogBack) {
  if (!small_working_directory()) GTEST_SKIP() << "needs a mount namespace of its own";
  storage_.set_failing(true);
  start(true);
  capture(0);
  stop();
  start(true);  // a log emptied by the stop, so the next rows must grow it
  for (int n = 1; n <= 3; ++n) capture(n);
  const std::uintmax_t log = size_of(std::string(kWuvaDatabaseFile) + "-wal");
  ASSERT_GT(log, 0u);
  ASSERT_TRUE(disk_.Fill());
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  capture(4);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_THAT(out, HasSubstr("index log checkpoint after a write refused for room: 0\n"));
  EXPECT_THAT(out, Not(HasSubstr("in its side file")));
  EXPECT_TRUE(exists(path_of(4)));
  EXPECT_FALSE(exists(path_of(4) + ".part"));
  EXPECT_EQ(row_count(), 5);
  EXPECT_LT(size_of(std::string(kWuvaDatabaseFile) + "-wal"), log);
  disk_.Free();
  storage_.set_failing(false);
  ASSERT_TRUE(uploaded(5));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  expect_each_once(numbers(0, 4));
}

// What cannot be opened as the index for any reason but room is set aside
// like a damaged index, and a fresh one takes its place: a folder (an old
// folder copy beyond those kept goes with what is in it).
TEST_F(EveryPicture, FolderInPlaceOfTheIndexIsSetAside) {
  std::filesystem::create_directories("jux.db.corrupt-20250101000000/x");
  std::filesystem::create_directories("jux.db.corrupt-20250102000000");
  std::filesystem::create_directories("jux.db.corrupt-20250103000000");
  std::filesystem::create_directories(std::string(kWuvaDatabaseFile) + "/inside");
  write_file(std::string(kWuvaDatabaseFile) + "/inside/note", "not an index");
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  start(true);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_THAT(out, HasSubstr("cannot open db jux.db: "));
  EXPECT_THAT(out, HasSubstr("removed old corrupt db jux.db.corrupt-20250101000000\n"));
  EXPECT_FALSE(exists("jux.db.corrupt-20250101000000"));
  std::vector<std::string> copies = set_aside();
  ASSERT_EQ(copies.size(), 3u);
  bool found = false;
  for (const std::string &name : copies) found = found || read_file(name + "/inside/note") == "not an index";
  EXPECT_TRUE(found);
  EXPECT_FALSE(wuva_imageindex_waiting());
  capture(0);
  ASSERT_TRUE(uploaded(1));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  expect_each_once({0});
}

// A damaged page inside the index, found at start: the index is set aside
// and a fresh one made with the rows still readable, whose pictures go up
// (those of the damaged page's rows are lost for upload). A damaged root
// leaves no row readable; the service still goes on and the next capture
// goes up. (A damaged header: the store tests.)
TEST_F(EveryPicture, DamagedPageFoundAtStart) {
  struct Case {
    const char *name;
    bool root;
  };
  for (const Case &c : {Case{"a leaf in the middle", false}, Case{"the table's root", true}}) {
    SCOPED_TRACE(c.name);
    start(false);
    for (int n = 0; n < 100; ++n) capture(n);
    stop();
    const std::vector<std::pair<int, int>> leaves = table_leaves();
    ASSERT_GE(leaves.size(), 3u);
    const int page = c.root ? table_root() : leaves[leaves.size() / 2].first;
    const int lost = c.root ? 100 : leaves[leaves.size() / 2].second;
    ASSERT_GT(lost, 0);
    damage_page(page);

    start(true);
    ASSERT_EQ(set_aside().size(), 1u);
    ASSERT_TRUE(uploaded(static_cast<std::size_t>(100 - lost)));
    ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
    capture(100);
    ASSERT_TRUE(uploaded(static_cast<std::size_t>(100 - lost + 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(storage_.objects().size(), static_cast<std::size_t>(100 - lost + 1));
    for (const auto &[name, count] : storage_.stored_counts()) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(storage_.objects().count(object_of(100)), 1u);
    stop();
    storage_.clear();
    std::filesystem::remove_all("pics");
    for (const std::string &name : set_aside()) std::filesystem::remove(name);
    std::filesystem::remove(kWuvaDatabaseFile);
  }
}

// The index damaged while the service runs (its table's root overwritten):
// the next capture finds it, the index is set aside and made again, and
// the capture's row is in it, so the picture still goes up after a restart.
TEST_F(EveryPicture, DamagedIndexFoundByALaterStatement) {
  storage_.set_failing(true);
  start(true);
  for (int n = 0; n < 3; ++n) capture(n);
  ASSERT_EQ(row_count(), 3);
  sql("PRAGMA wal_checkpoint(TRUNCATE);");
  damage_page(table_root());
  // Another program's write: the service's connection reads the file again.
  sql("PRAGMA user_version=7;");
  capture(3);
  EXPECT_EQ(set_aside().size(), 1u);
  EXPECT_EQ(row_count(), 1);
  stop();
  storage_.set_failing(false);
  start(true);
  ASSERT_TRUE(uploaded(1));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  EXPECT_EQ(storage_.objects().count(object_of(3)), 1u);
}

// A power cut after a picture's row was synced and before its rename: the
// next start finds the whole picture in its side file (its digest matches
// the row), gives it its name and uploads it, once.
TEST_F(EveryPicture, SideFileLeftBetweenRowAndRenameGoesUp) {
  start(false);
  capture(0);
  capture(1);
  stop();
  ASSERT_EQ(::rename(path_of(0).c_str(), (path_of(0) + ".part").c_str()), 0);
  start(true);
  ASSERT_TRUE(uploaded(2));
  ASSERT_TRUE(wait_for([] { return row_count() == 0; }));
  expect_each_once({0, 1});
  EXPECT_EQ(read_file(path_of(0)), picture(0));
  EXPECT_FALSE(exists(path_of(0) + ".part"));
}

}  // namespace
}  // namespace imageservice_everypicture_test
