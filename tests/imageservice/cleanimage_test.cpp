// Retention cleaner on a settable clock and a temporary picture root: the
// daily pass by store days, the disk-full purge of the oldest day, their
// index rows, other tenants' folders, links that must not be followed, ids
// that are not plain names, and the thread's timing.
#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaUpload.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_cleanimage_test {

using namespace wuva_test;
namespace fs = std::filesystem;

inline namespace local {

// 2026-03-31 10:00:00 at UTC+8.
constexpr std::time_t kMarch31 = 1774922400;
static_assert(kMarch31 % 86400 == 2 * 3600, "10:00 at UTC+8 is 02:00 UTC");

std::atomic<std::time_t> g_now{kMarch31};

void sql(const std::string &text) {
  sqlite3 *db = nullptr;
  sqlite3_open(kWuvaDatabaseFile, &db);
  sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::set<std::string> row_times() {
  std::set<std::string> out;
  sqlite3 *db = nullptr;
  sqlite3_open_v2(kWuvaDatabaseFile, &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT snaptime FROM image", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Entries directly below dir.
std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class CleanTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    g_now = kMarch31;
    wuva_cleanimage_set_clock([] { return g_now.load(); }, std::chrono::milliseconds(10));
  }
  void start(const std::string &conf, const char *root = "pics", bool thread = false) {
    write_file("image.conf", conf);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = root;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    wuva_handleimage_set_upload_autostart(false);
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
    if (thread) {
      ASSERT_EQ(wuva_cleanimage_init(3, argv), 0);
    }
    testing::internal::GetCapturedStdout();
    started_ = true;
    thread_ = thread;
  }
  void TearDown() override {
    if (thread_) wuva_cleanimage_destroy();
    if (started_) {
      wuva_handleimage_destroy();
      wuva_config_destroy();
    }
    wuva_handleimage_set_upload_autostart(true);
    wuva_cleanimage_take_disk_full();
    wuva_cleanimage_set_clock({}, std::chrono::hours(1));
    InTempDir::TearDown();
  }
  // A day folder with one picture and, unless it was uploaded, its row.
  void day(const std::string &tenant, const std::string &name, const char *root = "pics", bool uploaded = false) {
    const std::string dir = std::string(root) + "/" + tenant + "/" + name + "/C1";
    fs::create_directories(dir);
    write_file(dir + "/" + name + "120000.jpg", "jpeg");
    // Only a dated folder has rows: captures are named by their time.
    if (!uploaded && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      sql("INSERT INTO image(snaptime, filename) VALUES ('" + name + "120000000', '" + dir + "/" + name +
          "120000.jpg')");
    }
  }
  void uploaded_day(const std::string &tenant, const std::string &name) { day(tenant, name, "pics", true); }
  std::string run_daily() {
    testing::internal::CaptureStdout();
    wuva_cleanimage_daily_pass(g_now.load());
    return testing::internal::GetCapturedStdout();
  }
  std::string run_disk_full() {
    testing::internal::CaptureStdout();
    wuva_cleanimage_disk_full_purge();
    return testing::internal::GetCapturedStdout();
  }
  bool started_ = false;
  bool thread_ = false;
};

// 30 store days on the 31st of March: February and earlier go, the 1st of
// March on stays. Names are read as up to 4+2+2 digits.
TEST_F(CleanTest, DailyPassByStoreDays) {
  start("44=T1\n42=30\n");
  for (const char *d : {"20260301", "20260331", "2026031", "abc"}) day("T1", d);
  for (const char *d : {"20260228", "202602"}) uploaded_day("T1", d);
  day("T2", "20260331");
  write_file("pics/readme.txt", "kept");
  write_file("pics/T1/stray.txt", "goes");
  const std::string out = run_daily();
  EXPECT_EQ(names("pics/T1"), (std::set<std::string>{"20260301", "20260331", "2026031"}));
  EXPECT_EQ(names("pics"), (std::set<std::string>{"T1", "readme.txt"}));
  // The rows of the days kept stay.
  EXPECT_EQ(row_times(), (std::set<std::string>{"20260301120000000", "20260331120000000", "2026031120000000"}));
  EXPECT_THAT(out, testing::HasSubstr("clean timeout file : storedays, 30\n"));
  EXPECT_THAT(out, testing::HasSubstr("delete timeout dir : pics/T1/20260228\n"));
  EXPECT_THAT(out, testing::HasSubstr("delete timeout dir : pics/T1/abc\n"));
}

// The board's clock 40 days ahead when the service starts (its first daily
// pass runs at once): the day being written and every day with pictures
// not yet uploaded (an index row, or a picture still in its side file)
// stay; old days whose pictures all went up are removed as before (with
// this clock that includes uploaded pictures of 11 days ago: copies of
// what the cloud holds). A full card still removes the oldest day first,
// uploaded or not.
TEST_F(CleanTest, ClockFortyDaysAheadAtStartKeepsPicturesNotUploaded) {
  g_now = kMarch31 + 40 * 86400;
  start("41=3\n44=T1\n45=C1\n42=30\n");
  day("T1", "20260330");           // rows: not uploaded
  uploaded_day("T1", "20260331");  // the day being written
  uploaded_day("T1", "20260320");
  uploaded_day("T1", "20260215");
  fs::create_directories("pics/T1/20260325/C1");
  write_file("pics/T1/20260325/C1/20260325080000.jpg.part", "kept in its side file");
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(wuva_cleanimage_init(3, argv), 0);
  thread_ = true;
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260215") && !exists("pics/T1/20260320"); }));
  EXPECT_EQ(names("pics/T1"), (std::set<std::string>{"20260325", "20260330", "20260331"}));
  EXPECT_EQ(row_times(), (std::set<std::string>{"20260330120000000"}));

  wuva_cleanimage_notify_disk_full();
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260325"); }));
  wuva_cleanimage_notify_disk_full();
  // The folder goes first, then its rows.
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260330") && row_times().empty(); }));
  wuva_cleanimage_destroy();
  thread_ = false;
  const std::string out = testing::internal::GetCapturedStdout();
  if (HasFailure()) std::printf("%s", out.c_str());  // the failures above were captured with it
  EXPECT_THAT(out, testing::HasSubstr("keep timeout dir being written : pics/T1/20260331\n"));
  EXPECT_THAT(out, testing::HasSubstr("keep timeout dir with pictures not uploaded : pics/T1/20260330\n"));
  EXPECT_THAT(out, testing::HasSubstr("keep timeout dir with pictures not uploaded : pics/T1/20260325\n"));
}

// Store days of 0 or less remove nothing at all; text that does not parse
// keeps the last number.
TEST_F(CleanTest, StoreDaysText) {
  struct Case {
    const char *value;
    int days;
    bool removes;
  };
  const Case cases[] = {{"0", 0, false}, {"-5", -5, false}, {"10", 10, true}, {"abc", 10, true}, {"", 30, true}};
  start("44=T1\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    write_file("image.conf", std::string("44=T1\n42=") + c.value + "\n");
    testing::internal::CaptureStdout();
    wuva_config_load();
    testing::internal::GetCapturedStdout();
    uploaded_day("T1", "20260201");
    uploaded_day("T1", "20260331");
    day("T2", "20260331");
    run_daily();
    EXPECT_EQ(wuva_cleanimage_store_days(), c.days);
    EXPECT_EQ(exists("pics/T1/20260201"), !c.removes);
    EXPECT_EQ(exists("pics/T2"), !c.removes);
  }
}

// A full card: the oldest day goes with its rows, one per notice; names that
// read as no date go first; plain files are passed over.
TEST_F(CleanTest, DiskFullRemovesTheOldestDay) {
  start("44=T1\n");
  for (const char *d : {"20260330", "20260228", "20260331", "x1"}) day("T1", d);
  write_file("pics/T1/00000000", "a plain file, not a day");
  day("T0", "20250101");
  std::string out = run_disk_full();
  EXPECT_EQ(names("pics"), (std::set<std::string>{"T1"}));
  EXPECT_FALSE(exists("pics/T1/x1"));
  EXPECT_THAT(out, testing::HasSubstr("delete oldest dir : pics/T1/x1\n"));
  out = run_disk_full();
  EXPECT_EQ(names("pics/T1"), (std::set<std::string>{"00000000", "20260330", "20260331"}));
  EXPECT_EQ(row_times(), (std::set<std::string>{"20260330120000000", "20260331120000000"}));
  EXPECT_THAT(out, testing::HasSubstr("delete oldest dir : pics/T1/20260228\n"));
  run_disk_full();
  run_disk_full();  // only today's folder was left: it goes too
  EXPECT_EQ(names("pics/T1"), (std::set<std::string>{"00000000"}));
  EXPECT_TRUE(row_times().empty());
  EXPECT_EQ(run_disk_full(), "");
}

// Links are never followed: what they point at stays, the link goes.
TEST_F(CleanTest, LinksAreRemovedAsLinks) {
  start("44=T1\n42=30\n");
  fs::create_directories("outside/deep");
  write_file("outside/deep/precious.jpg", "keep me");
  write_file("outside/file.txt", "keep me too");
  day("T1", "20260101");
  fs::create_directory_symlink(fs::absolute("outside"), "pics/T1/20260101/C1/link");
  fs::create_directory_symlink(fs::absolute("outside"), "pics/other-tenant");
  fs::create_directory_symlink(fs::absolute("outside"), "pics/T1/20200101");
  fs::create_symlink(fs::absolute("outside/file.txt"), "pics/T1/file-link");
  run_daily();
  run_disk_full();
  EXPECT_EQ(read_file("outside/deep/precious.jpg"), "keep me");
  EXPECT_EQ(read_file("outside/file.txt"), "keep me too");
  EXPECT_TRUE(names("pics/T1").empty());
  EXPECT_EQ(names("pics"), (std::set<std::string>{"T1"}));

  // The tree removal itself.
  fs::create_directories("tree/a/b");
  write_file("tree/a/b/f", "x");
  fs::create_directory_symlink(fs::absolute("outside"), "tree/a/out");
  fs::create_directory_symlink(fs::absolute("outside"), "top-link");
  write_file("plain", "stays");
  for (const char *path : {"tree", "top-link", "plain", "missing"}) wuva_cleanimage_remove_tree(path);
  EXPECT_FALSE(exists("tree"));
  EXPECT_FALSE(exists("top-link"));
  EXPECT_EQ(read_file("plain"), "stays");
  EXPECT_EQ(read_file("outside/deep/precious.jpg"), "keep me");
}

// A tenant id the picture store refuses stops both passes: nothing in the
// root or beside it is touched.
TEST_F(CleanTest, TenantIdThatIsNotAPlainNameRemovesNothing) {
  for (const char *tenant : {"..", "a/b", ".", "x\x01y"}) {
    SCOPED_TRACE(tenant);
    fs::create_directories("base/pics/T1/20200101");
    fs::create_directories("base/sibling/20200101");
    start(std::string("44=") + tenant + "\n42=30\n", "base/pics");
    run_daily();
    run_disk_full();
    EXPECT_TRUE(exists("base/pics/T1/20200101"));
    EXPECT_TRUE(exists("base/sibling/20200101"));
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
  }
}

// The thread: no daily pass before 03:00, one at the first wake-up from
// 03:00 on, a disk-full notice acted on at once, a prompt stop.
TEST_F(CleanTest, ThreadTiming) {
  g_now = kMarch31 - 27000;  // 02:30
  start("44=T1\n42=30\n", "pics", false);
  uploaded_day("T1", "20260101");
  day("T1", "20260330");
  day("T1", "20260331");
  wuva_cleanimage_set_clock([] { return g_now.load(); }, std::chrono::milliseconds(10));
  std::string a0 = "wuva_image", a1 = "-image_root", a2 = "pics";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(wuva_cleanimage_init(3, argv), 0);
  thread_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // many wake-ups before 03:00
  EXPECT_TRUE(exists("pics/T1/20260101"));
  g_now = kMarch31 - 7 * 3600;  // 03:00
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260101"); }));

  // An hour-long wait, ended by a notice and by the stop.
  wuva_cleanimage_destroy();
  wuva_cleanimage_set_clock([] { return g_now.load(); }, std::chrono::hours(1));
  ASSERT_EQ(wuva_cleanimage_init(3, argv), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wuva_cleanimage_notify_disk_full();
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260330"); }));
  EXPECT_TRUE(exists("pics/T1/20260331"));
  const auto begin = std::chrono::steady_clock::now();
  wuva_cleanimage_destroy();
  thread_ = false;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  testing::internal::GetCapturedStdout();
}

// A full card while captures go on: the oldest day goes and the next
// capture is stored again.
TEST_F(CleanTest, FullCardThenNewCaptures) {
  uploaded_day("T1", "20260101");
  uploaded_day("T1", "20260330");
  start("41=3\n44=T1\n45=C1\n42=30\n", "pics", true);
  // Started at 10:00: the daily pass runs at once.
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260101"); }));
  day("T1", "20260301");
  std::string jpeg(1000, 'j');
  ImageRecord r;
  std::snprintf(r.snaptime, sizeof r.snaptime, "%s", "20260331093000000");
  r.data = reinterpret_cast<const unsigned char *>(jpeg.data());
  r.size = static_cast<std::uint32_t>(jpeg.size());
  testing::internal::CaptureStdout();
  wuva_cleanimage_notify_disk_full();  // as the picture write does on ENOSPC
  // The folder goes first, then the rows of its pictures.
  EXPECT_TRUE(wait_for([] { return !exists("pics/T1/20260301") && row_times().empty(); }));
  wuva_handleimage_process(r);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file("pics/T1/20260331/C1/20260331093000.jpg"), jpeg);
  EXPECT_EQ(row_times(), (std::set<std::string>{"20260331093000000"}));
}

}  // namespace
}  // namespace imageservice_cleanimage_test
