// Picture store: store types, the dated picture tree, the index table, the
// upload queue, path safety and a full disk.
#include "JuxSettings.h"
#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaUpload.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_handleimage_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

struct Row {
  std::string snaptime, plate, filename, md5;
  int vcolor = 0, pcolor = 0, lx = 0, ry = 0, score = 0;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(kWuvaDatabaseFile, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT snaptime,plate,filename,md5,vcolor,pcolor,lx,ry,score FROM image ORDER BY snaptime",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = [stmt](int c) { return std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c))); };
    out.push_back({text(0), text(1), text(2), text(3), sqlite3_column_int(stmt, 4), sqlite3_column_int(stmt, 5),
                   sqlite3_column_int(stmt, 6), sqlite3_column_int(stmt, 7), sqlite3_column_int(stmt, 8)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Every regular file below dir, relative to it.
std::vector<std::string> files_below(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() || it->is_symlink()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

class StoreTest : public InTempDir {
 protected:
  void start(const std::string &conf, const char *root = "pics") {
    write_file("image.conf", conf);
    std::string a0 = "wuva_image", a1 = "-image_root", a2 = root;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    wuva_handleimage_set_upload_autostart(false);  // these tests read the queue themselves
    ASSERT_EQ(wuva_config_init(3, argv), 0);
    ASSERT_EQ(wuva_handleimage_init(3, argv), 0);
    start_log_ = testing::internal::GetCapturedStdout();
    started_ = true;
  }
  // What the last start logged.
  std::string start_log_;
  void reconfigure(const std::string &conf) {
    write_file("image.conf", conf);
    testing::internal::CaptureStdout();
    wuva_config_load();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    if (started_) {
      wuva_handleimage_destroy();
      wuva_config_destroy();
    }
    wuva_cleanimage_take_disk_full();
    InTempDir::TearDown();
  }
  // A capture of the given second with the given bytes.
  ImageRecord capture(const std::string &snaptime, const std::string &bytes, const char *plate = "\xd5\xe3" "A12345") {
    bytes_.push_back(bytes);
    ImageRecord r;
    std::snprintf(r.snaptime, sizeof r.snaptime, "%s", snaptime.c_str());
    std::snprintf(r.plate, sizeof r.plate, "%s", plate);
    r.vcolor = 255;
    r.pcolor = 1;
    r.lx = 100;
    r.ly = 200;
    r.rx = 300;
    r.ry = 400;
    r.score = 97;
    r.size = static_cast<std::uint32_t>(bytes_.back().size());
    r.data = reinterpret_cast<const unsigned char *>(bytes_.back().data());
    return r;
  }
  std::string process(ImageRecord r) {
    testing::internal::CaptureStdout();
    wuva_handleimage_process(r);
    return testing::internal::GetCapturedStdout();
  }
  static std::string front_snaptime() {
    ImageRecord r;
    std::vector<unsigned char> bytes;
    return wuva_handleimage_queue_front(r, bytes) == 0 ? std::string() : std::string(r.snaptime);
  }
  bool started_ = false;
  std::deque<std::string> bytes_;  // stable addresses for the records
};

constexpr char kConf[] = "44=T1\n45=C1\n";
const std::string kPicture = "pics/T1/20261214/C1/20261214103000.jpg";

// Store type by key "41": what lands on the card, in the table and in the queue.
TEST_F(StoreTest, StoreTypes) {
  struct Case {
    const char *line;
    bool file, row;
    std::size_t queued;
    std::uint32_t queued_size;  // size of the queued entry
  };
  const Case cases[] = {
      {"41=1\n", true, false, 0, 0}, {"41=2\n", false, false, 1, 5}, {"41=3\n", true, true, 1, 0},
      {"41=0\n", false, false, 0, 0}, {"41=x\n", false, false, 0, 0}, {"41=\n", false, false, 0, 0},
      {"41=4\n", false, false, 0, 0}, {"41=-3\n", false, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    start(std::string(kConf) + c.line);
    process(capture("20261214103000000", "JPEG!"));
    EXPECT_EQ(exists(kPicture), c.file);
    if (c.file) {
      EXPECT_EQ(read_file(kPicture), "JPEG!");
      EXPECT_EQ(file_mode(kPicture), 0600u);
    }
    const auto table = rows();
    ASSERT_EQ(table.size(), c.row ? 1u : 0u);
    if (c.row) {
      // The index names every plate: other users cannot read it.
      EXPECT_EQ(file_mode("jux.db") & 0007u, 0u);
      EXPECT_EQ(table[0].snaptime, "20261214103000000");
      EXPECT_EQ(table[0].plate, "\xd5\xe3" "A12345");
      EXPECT_EQ(table[0].filename, kPicture);
      EXPECT_EQ(table[0].md5, md5_base64("JPEG!"));
      EXPECT_EQ(table[0].md5.size(), 24u);
      EXPECT_EQ(table[0].vcolor, 255);
      EXPECT_EQ(table[0].lx, 100);
      EXPECT_EQ(table[0].ry, 400);
      EXPECT_EQ(table[0].score, 97);
    }
    ASSERT_EQ(wuva_handleimage_queue_size(), c.queued);
    if (c.queued > 0) {
      ImageRecord r;
      std::vector<unsigned char> bytes;
      ASSERT_NE(wuva_handleimage_queue_front(r, bytes), 0u);
      EXPECT_EQ(r.size, c.queued_size);
      EXPECT_EQ(std::string(r.filename), c.row ? kPicture : "");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.queued_size ? "JPEG!" : "");
    }
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    std::filesystem::remove_all("pics");
    std::filesystem::remove("jux.db");
  }
}

TEST_F(StoreTest, TwoCapturesInOneSecondLeaveOneFileAndOneRow) {
  start(std::string(kConf) + "41=3\n");
  process(capture("20261214103000000", "first picture", "AAA"));
  process(capture("20261214103000000", "second", "BBB"));
  EXPECT_EQ(read_file(kPicture), "second");
  EXPECT_EQ(files_below("pics").size(), 1u);  // no side file left behind
  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].plate, "BBB");
  EXPECT_EQ(table[0].md5, md5_base64("second"));
}

TEST_F(StoreTest, StoreTypeFollowsAReload) {
  start(std::string(kConf) + "41=1\n");
  process(capture("20261214103000000", "one"));
  reconfigure(std::string(kConf) + "41=3\n");
  process(capture("20261214103001000", "two"));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
}

// Tenant and channel ids become directory names: anything but a plain name is
// refused, for both store types that write.
TEST_F(StoreTest, IdsThatAreNotPlainNamesWriteNothing) {
  struct Case {
    std::string tenant, channel;
    const char *message;  // names the refused id, control bytes escaped
  };
  const Case ids[] = {
      {"..", "C1", "tenant id \"..\" is not a plain name"},
      {".", "C1", "tenant id \".\" is not a plain name"},
      {"../../x", "C1", "tenant id \"../../x\" is not a plain name"},
      {"T1", "..", "channel id \"..\" is not a plain name"},
      {"T1", "a/b", "channel id \"a/b\" is not a plain name"},
      {"T\x01", "C1", "tenant id \"T\\x01\" is not a plain name"},
      {"T1", "C\x7f", "channel id \"C\\x7f\" is not a plain name"},
  };
  for (const char *type : {"41=1\n", "41=3\n"}) {
    for (const auto &[tenant, channel, message] : ids) {
      SCOPED_TRACE(std::string(type) + tenant + "|" + channel);
      start("44=" + tenant + "\n45=" + channel + "\n" + type);
      const std::string out = process(capture("20261214103000000", "JPEG!"));
      EXPECT_THAT(out, HasSubstr(message));
      EXPECT_THAT(out, Not(HasSubstr("\x01")));
      EXPECT_FALSE(exists("pics"));
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(wuva_handleimage_queue_size(), 0u);
      wuva_handleimage_destroy();
      wuva_config_destroy();
      started_ = false;
    }
  }
}

TEST_F(StoreTest, PathTooLongIsRefusedWithoutCreatingAnything) {
  // 19-digit tenant and 16-digit channel leave 17 characters for the root.
  start("41=3\n44=1000000000000000001\n45=1000000000000001\n", "r23456789012345678");
  const std::string out = process(capture("20261214103000000", "JPEG!"));
  EXPECT_THAT(out, HasSubstr("fail in create image dir: 36\n"));
  EXPECT_FALSE(exists("r23456789012345678"));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(wuva_handleimage_queue_size(), 0u);

  // One character less fits.
  ImageRecord r = capture("20261214103000000", "JPEG!");
  char dir[64];
  EXPECT_TRUE(wuva_handleimage_build_path(r, "r2345678901234567", "1000000000000000001", "1000000000000001", dir));
  EXPECT_EQ(std::string(dir).size(), 63u);
  EXPECT_STREQ(r.filename, "r2345678901234567/1000000000000000001/20261214/1000000000000001/20261214103000.jpg");
}

// A full card: the write fails with ENOSPC (the side file is a link to
// /dev/full), the retention cleaner is asked to purge, no partial picture
// stays, and the earlier picture of the same second is intact.
TEST_F(StoreTest, FullDiskKeepsNoPartialPicture) {
  start(std::string(kConf) + "41=3\n");
  process(capture("20261214103000000", "complete earlier picture"));
  ASSERT_EQ(rows().size(), 1u);
  ASSERT_EQ(::symlink("/dev/full", (kPicture + ".part").c_str()), 0);
  EXPECT_FALSE(wuva_cleanimage_disk_full_requested());
  const std::string out = process(capture("20261214103000000", std::string(4096, 'x'), "NEW"));
  EXPECT_THAT(out, HasSubstr("fail in write image file: 28\n"));  // ENOSPC
  EXPECT_TRUE(wuva_cleanimage_disk_full_requested());
  EXPECT_EQ(read_file(kPicture), "complete earlier picture");
  EXPECT_FALSE(exists(kPicture + ".part"));
  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE(table[0].plate, "NEW");  // no row and no queue entry for the lost capture
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
}

TEST_F(StoreTest, OtherWriteFailuresDoNotWakeTheCleaner) {
  start(std::string(kConf) + "41=1\n");
  ASSERT_EQ(::mkdir("pics", 0700), 0);
  write_file("pics/T1", "a file where a directory belongs");
  const std::string out = process(capture("20261214103000000", "JPEG!"));
  EXPECT_THAT(out, HasSubstr("fail in create image dir: 20\n"));
  EXPECT_FALSE(wuva_cleanimage_disk_full_requested());
}

TEST_F(StoreTest, QueueKeepsNineNewestFirst) {
  start(kConf);
  for (int i = 0; i < 10; ++i) {
    char snaptime[32];
    std::snprintf(snaptime, sizeof snaptime, "2026121410300%d000", i);
    wuva_handleimage_queue_push(capture(snaptime, std::string(100 + i, static_cast<char>('a' + i))));
  }
  EXPECT_EQ(wuva_handleimage_queue_size(), 9u);
  // Drain in order: newest first, the first push was dropped.
  for (int i = 9; i >= 1; --i) {
    ImageRecord r;
    std::vector<unsigned char> bytes;
    const std::uint64_t slot = wuva_handleimage_queue_front(r, bytes);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(r.snaptime[13], '0' + i);
    EXPECT_EQ(bytes, std::vector<unsigned char>(100 + i, static_cast<unsigned char>('a' + i)));
    wuva_handleimage_queue_take(slot);
  }
  EXPECT_EQ(wuva_handleimage_queue_size(), 0u);
}

TEST_F(StoreTest, TakeKeepsEntriesPushedInFrontAndIgnoresDroppedOnes) {
  start(kConf);
  wuva_handleimage_queue_push(capture("20261214100000000", "A"));
  ImageRecord uploading;
  std::vector<unsigned char> bytes;
  const std::uint64_t sequence = wuva_handleimage_queue_front(uploading, bytes);
  wuva_handleimage_queue_push(capture("20261214100001000", "B"));
  wuva_handleimage_queue_push(capture("20261214100002000", "C"));
  EXPECT_TRUE(wuva_handleimage_queue_take(sequence));
  ASSERT_EQ(wuva_handleimage_queue_size(), 2u);
  EXPECT_EQ(front_snaptime(), "20261214100002000");
  ImageRecord r;
  std::uint64_t s = wuva_handleimage_queue_front(r, bytes);
  wuva_handleimage_queue_take(s);
  EXPECT_EQ(front_snaptime(), "20261214100001000");

  // An entry dropped from the back while it was uploaded is not taken again.
  s = wuva_handleimage_queue_front(r, bytes);
  for (int i = 0; i < 9; ++i) wuva_handleimage_queue_push(capture("2026121411000" + std::to_string(i) + "000", "n"));
  EXPECT_FALSE(wuva_handleimage_queue_take(s));
  EXPECT_EQ(wuva_handleimage_queue_size(), 9u);
}

// The capture thread may reuse the uploaded entry's slot for captures of the
// very same second while the upload runs: the take must still remove only
// the uploaded entry (or nothing, once it was dropped).
TEST_F(StoreTest, TakeFindsTheUploadedEntryAmongCapturesOfTheSameSecond) {
  struct Case {
    int pushes_meanwhile;
    bool still_queued;
  };
  const Case cases[] = {{0, true}, {3, true}, {8, true}, {9, false}, {10, false}, {19, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pushes_meanwhile);
    start(kConf);
    wuva_handleimage_queue_push(capture("20261214100000000", "uploaded"));
    ImageRecord uploading;
    std::vector<unsigned char> bytes;
    const std::uint64_t sequence = wuva_handleimage_queue_front(uploading, bytes);
    ASSERT_NE(sequence, 0u);
    for (int i = 0; i < c.pushes_meanwhile; ++i) {
      wuva_handleimage_queue_push(capture("20261214100000000", "new " + std::to_string(i)));
    }
    const std::size_t before = wuva_handleimage_queue_size();
    EXPECT_EQ(wuva_handleimage_queue_take(sequence), c.still_queued);
    EXPECT_EQ(wuva_handleimage_queue_size(), before - (c.still_queued ? 1 : 0));
    // What stays is exactly the newer captures, newest first.
    std::vector<std::string> left;
    ImageRecord r;
    while (const std::uint64_t s = wuva_handleimage_queue_front(r, bytes)) {
      left.emplace_back(bytes.begin(), bytes.end());
      ASSERT_TRUE(wuva_handleimage_queue_take(s));
    }
    std::vector<std::string> expected;
    for (int i = c.pushes_meanwhile - 1; i >= 0 && expected.size() < 9; --i) expected.push_back("new " + std::to_string(i));
    EXPECT_EQ(left, expected);
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
  }
}

TEST_F(StoreTest, RefillReadsNewestRowsAtTheBackAndStopsWhenFull) {
  start(std::string(kConf) + "41=3\n");
  for (int i = 0; i < 12; ++i) {
    char snaptime[32];
    std::snprintf(snaptime, sizeof snaptime, "202612141030%02d000", i);
    process(capture(snaptime, "p"));
  }
  // Drain the queue as an upload would, keeping the rows.
  while (wuva_handleimage_queue_size() > 0) {
    ImageRecord r;
    std::vector<unsigned char> bytes;
    std::uint64_t s = wuva_handleimage_queue_front(r, bytes);
    wuva_handleimage_queue_take(s);
  }
  wuva_handleimage_queue_refill();
  ASSERT_EQ(wuva_handleimage_queue_size(), 9u);
  for (int i = 11; i >= 3; --i) {
    ImageRecord r;
    std::vector<unsigned char> bytes;
    std::uint64_t s = wuva_handleimage_queue_front(r, bytes);
    EXPECT_EQ(std::string(r.snaptime), "202612141030" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "000");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(std::string(r.filename), "pics/T1/20261214/C1/202612141030" + std::string(i < 10 ? "0" : "") +
                                           std::to_string(i) + ".jpg");
    EXPECT_EQ(std::string(r.md5), md5_base64("p"));
    wuva_handleimage_queue_take(s);
  }
  // A capture already queued: the refill stops when the queue is full and the
  // capture stays at the front.
  wuva_handleimage_queue_push(capture("20261214120000000", "new"));
  wuva_handleimage_queue_refill();
  EXPECT_EQ(wuva_handleimage_queue_size(), 9u);
  EXPECT_EQ(front_snaptime(), "20261214120000000");
}

// A refill that runs while a capture is being stored (its row written, its
// picture not yet under its name) leaves that row alone: the upload would
// find no file and delete the row as if the picture were gone, losing it
// while the picture waits in memory only. A row whose picture is missing
// with no capture under way (a power cut between the two) is still queued,
// so that the upload clears it.
std::size_t g_queued_while_storing = 0;
bool g_picture_named_while_storing = true;

TEST_F(StoreTest, RefillDuringACaptureLeavesItsRowAlone) {
  start(std::string(kConf) + "41=3\n");
  wuva_handleimage_set_row_written_hook([] {
    wuva_handleimage_queue_refill();
    g_queued_while_storing = wuva_handleimage_queue_size();
    g_picture_named_while_storing = exists(kPicture);
  });
  process(capture("20261214103000000", "JPEG!"));
  wuva_handleimage_set_row_written_hook(nullptr);
  EXPECT_FALSE(g_picture_named_while_storing);  // the hook ran inside the window
  EXPECT_EQ(g_queued_while_storing, 0u);
  ASSERT_EQ(rows().size(), 1u);
  ASSERT_EQ(wuva_handleimage_queue_size(), 1u);  // the capture's own entry
  EXPECT_EQ(front_snaptime(), "20261214103000000");

  // Once stored, a refill finds the row again, with its picture or without.
  ImageRecord r;
  std::vector<unsigned char> bytes;
  wuva_handleimage_queue_take(wuva_handleimage_queue_front(r, bytes));
  wuva_handleimage_queue_refill();
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
  wuva_handleimage_queue_take(wuva_handleimage_queue_front(r, bytes));
  std::filesystem::remove(kPicture);
  wuva_handleimage_queue_refill();
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
  EXPECT_EQ(front_snaptime(), "20261214103000000");
}

TEST_F(StoreTest, DeletingRows) {
  start(std::string(kConf) + "41=3\n");
  process(capture("20261213120000000", "a"));
  process(capture("20261214000000000", "b"));
  process(capture("20261214235959000", "c"));
  process(capture("20261215000000000", "d"));
  EXPECT_EQ(wuva_handleimage_delete_before("20261214235959"), SQLITE_DONE);
  auto table = rows();
  ASSERT_EQ(table.size(), 2u);  // the bound's own second (17 digits) sorts after it
  EXPECT_EQ(table[0].snaptime, "20261214235959000");
  wuva_handleimage_delete_row("20261215000000000");
  wuva_handleimage_delete_row("20991215000000000");  // no such row: no error
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(exists("pics/T1/20261213/C1/20261213120000.jpg"));  // files stay
}

TEST_F(StoreTest, WaiterWakesOnPushAndOnStop) {
  start(kConf);
  std::atomic<unsigned> stop{0};
  std::thread waiter([&stop] { wuva_handleimage_queue_wait(stop); });
  wuva_handleimage_queue_push(capture("20261214100000000", "A"));
  waiter.join();

  ImageRecord r;
  std::vector<unsigned char> bytes;
  wuva_handleimage_queue_take(wuva_handleimage_queue_front(r, bytes));
  std::thread stopped([] { wuva_handleimage_queue_wait(wuva_handleimage_upload_stop_flag()); });
  wuva_handleimage_destroy();  // sets the stop flag and wakes the waiter
  stopped.join();
  wuva_config_destroy();
  started_ = false;
}

// The one connection is shared by the capture, upload and retention threads.
TEST_F(StoreTest, ConnectionIsSharedAcrossThreads) {
  start(std::string(kConf) + "41=3\n");
  std::atomic<bool> done{false};
  std::thread uploader([&done] {
    while (!done.load()) {
      wuva_handleimage_queue_refill();
      ImageRecord r;
      std::vector<unsigned char> bytes;
      std::uint64_t s = wuva_handleimage_queue_front(r, bytes);
      if (s != 0) {
        wuva_handleimage_delete_row(r.snaptime);
        wuva_handleimage_queue_take(s);
      }
    }
  });
  std::thread cleaner([&done] {
    while (!done.load()) wuva_handleimage_delete_before("20261214100010");
  });
  testing::internal::CaptureStdout();
  for (int i = 0; i < 60; ++i) {
    ImageRecord r = capture("202612141000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "000", "p");
    wuva_handleimage_process(r);
  }
  done.store(true);
  uploader.join();
  cleaner.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("fail in")));
}

// A capture that came without a picture stores nothing for any store type
// and says so; the next capture with a picture is stored as usual.
TEST_F(StoreTest, CaptureWithoutPictureIsSkipped) {
  const char *types[] = {"41=0\n", "41=1\n", "41=2\n", "41=3\n"};
  for (const char *type : types) {
    for (const bool null_data : {true, false}) {
      SCOPED_TRACE(std::string(type) + (null_data ? "null" : "zero length"));
      start(std::string(kConf) + type);
      ImageRecord r = capture("20261214103000000", "JPEG!");
      r.size = 0;
      if (null_data) r.data = nullptr;
      EXPECT_THAT(process(r), HasSubstr("skip capture without image: 20261214103000000"));
      EXPECT_FALSE(exists("pics"));
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(wuva_handleimage_queue_size(), 0u);

      const bool stores = type[3] != '0';
      EXPECT_THAT(process(capture("20261214103001000", "JPEG!")), Not(HasSubstr("skip capture")));
      EXPECT_EQ(wuva_handleimage_queue_size(), type[3] == '2' || type[3] == '3' ? 1u : 0u);
      EXPECT_EQ(exists("pics/T1/20261214/C1/20261214103001.jpg"), stores && type[3] != '2');
      wuva_handleimage_destroy();
      wuva_config_destroy();
      started_ = false;
      std::filesystem::remove_all("pics");
      std::filesystem::remove("jux.db");
    }
  }
}

std::uintmax_t size_of(const std::string &path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Another program holding jux.db (a reader, or a writer in the middle of a
// transaction) only delays the row. While the row waits, the picture is
// complete in its side file but not yet under its name, so a power cut then
// can never leave a picture without its row.
TEST_F(StoreTest, OutsideConnectionDelaysTheRowAndThePictureWaitsForIt) {
  struct Case {
    const char *name;
    const char *begin;  // what the outside connection holds
    bool blocks_insert;
  };
  const Case cases[] = {
      {"reader", "BEGIN; SELECT count(*) FROM image;", false},
      {"writer", "BEGIN IMMEDIATE; INSERT INTO image(snaptime) VALUES('19990101000000000');", true},
  };
  const std::string picture(64 * 1024, 'j');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(std::string(kConf) + "41=3\n");
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(kWuvaDatabaseFile, &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.begin, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

    testing::internal::CaptureStdout();
    ImageRecord r = capture("20261214103000000", picture);
    std::thread capture_thread([r]() mutable { wuva_handleimage_process(r); });
    if (c.blocks_insert) {
      ASSERT_TRUE(wait_for([&] { return size_of(kPicture + ".part") == picture.size(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the insert is waiting now
      EXPECT_FALSE(exists(kPicture));
      EXPECT_EQ(size_of(kPicture + ".part"), picture.size());
    }
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    capture_thread.join();
    sqlite3_close(other);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("fail in")));
    EXPECT_EQ(read_file(kPicture), picture);
    EXPECT_FALSE(exists(kPicture + ".part"));
    const auto table = rows();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].filename, kPicture);
    EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    std::filesystem::remove_all("pics");
    std::filesystem::remove("jux.db");
  }
}

// The picture cannot take its name (a directory stands there): its row is
// deleted again and nothing is queued, so no row points at a missing
// picture that was never stored. Once the name is free the next capture of
// that second is stored whole.
TEST_F(StoreTest, FailedRenameDeletesTheRow) {
  start(std::string(kConf) + "41=3\n");
  std::filesystem::create_directories(kPicture + "/in-the-way");
  const std::string out = process(capture("20261214103000000", "JPEG!"));
  EXPECT_THAT(out, Not(HasSubstr("fail in insert")));
  EXPECT_THAT(out, ::testing::ContainsRegex("fail in write image file: (21|39)\n"));  // EISDIR or ENOTEMPTY
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(wuva_handleimage_queue_size(), 0u);
  EXPECT_FALSE(exists(kPicture + ".part"));

  std::filesystem::remove_all(kPicture);
  process(capture("20261214103000000", "JPEG!"));
  EXPECT_EQ(read_file(kPicture), "JPEG!");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);
}

// A second capture of the same second whose picture cannot take the name
// (a directory stands there by the time it renames) had replaced the first
// capture's row: the first row comes back, so the picture that stays on the
// card keeps its index row and digest. The case above (no earlier row) still
// deletes the row.
TEST_F(StoreTest, FailedRenameOfASecondCaptureInTheSameSecondKeepsTheFirstRow) {
  start(std::string(kConf) + "41=3\n");
  process(capture("20261214103000000", "first picture", "AAA"));
  ASSERT_EQ(rows().size(), 1u);
  // Once the second row is written, the first picture is set aside and a
  // directory takes its name, so the rename fails.
  wuva_handleimage_set_row_written_hook([] {
    std::filesystem::rename(kPicture, "aside.jpg");
    std::filesystem::create_directories(kPicture + "/in-the-way");
  });
  const std::string out = process(capture("20261214103000000", "second", "BBB"));
  wuva_handleimage_set_row_written_hook(nullptr);
  EXPECT_THAT(out, ::testing::ContainsRegex("fail in write image file: (21|39)\n"));
  std::filesystem::remove_all(kPicture);
  std::filesystem::rename("aside.jpg", kPicture);
  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].plate, "AAA");
  EXPECT_EQ(table[0].md5, md5_base64("first picture"));
  EXPECT_EQ(table[0].score, 97);
  EXPECT_EQ(read_file(kPicture), "first picture");
  EXPECT_EQ(wuva_handleimage_queue_size(), 1u);  // only the first capture
}

// A damaged index is set aside under a dated name with its bytes intact and
// a fresh one takes its place; a sound index keeps its rows.
TEST_F(StoreTest, CorruptIndexIsMovedAsideAndReplaced) {
  // A sound index from an earlier run.
  start(std::string(kConf) + "41=3\n");
  process(capture("20261214090000000", "earlier"));
  wuva_handleimage_destroy();
  wuva_config_destroy();
  started_ = false;
  start(std::string(kConf) + "41=3\n");
  ASSERT_EQ(rows().size(), 1u);
  wuva_handleimage_destroy();
  wuva_config_destroy();
  started_ = false;

  const std::string garbage = "this is not a database\n" + std::string(8192, '\x5a');
  write_file(kWuvaDatabaseFile, garbage);
  start(std::string(kConf) + "41=3\n");
  const std::string out = start_log_;
  EXPECT_THAT(out, ::testing::ContainsRegex("corrupt db jux.db moved to jux.db.corrupt-[0-9]{14}, creating a new one"));
  std::vector<std::string> aside;
  for (const auto &entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("jux.db.corrupt-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), garbage);
  EXPECT_TRUE(rows().empty());
  process(capture("20261214103000000", "JPEG!"));
  EXPECT_EQ(rows().size(), 1u);
}

// Copies of a damaged index are kept only so far: the one just made and
// the newest before it (by the stamp in the name, a second copy of a second
// after the first); older copies go with their side files. Names that are
// not such copies stay. Below the limit nothing is removed.
TEST_F(StoreTest, OnlyTheNewestDamagedIndexCopiesAreKept) {
  static_assert(jux::settings::kDamagedIndexCopiesKept == 3, "the cases are written for three copies");
  const std::vector<std::string> strangers = {"jux.db.corrupted", "jux.db.corrupt-notes", "jux.db.corrupt-2025010100000",
                                              "jux.db.corrupt-20250101000000.txt", "jux.db.corrupt-20250101000000-x"};
  struct Case {
    const char *name;
    std::vector<std::string> kept;     // besides the copy just made
    std::vector<std::string> removed;  // with their side files
  };
  const Case cases[] = {
      {"below the limit", {"jux.db.corrupt-20250101000000"}, {}},
      {"past the limit, one copy stamped ahead of the clock",
       {"jux.db.corrupt-20991231235959", "jux.db.corrupt-20250103000000-10"},
       {"jux.db.corrupt-20250103000000-2", "jux.db.corrupt-20250103000000", "jux.db.corrupt-20250101000000"}},
  };
  const std::string garbage = "this is not a database\n" + std::string(8192, '\x5a');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &names : {c.kept, c.removed, strangers}) {
      for (const std::string &name : names) write_file(name, "old copy " + name);
    }
    for (const std::string &name : c.removed) {
      write_file(name + "-wal", "log");
      write_file(name + "-journal", "journal");
    }
    write_file(kWuvaDatabaseFile, garbage);
    start(std::string(kConf) + "41=3\n");
    const std::string out = start_log_;

    std::vector<std::string> made;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("jux.db.corrupt-", 0) == 0 && read_file(name) == garbage) made.push_back(name);
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_THAT(out, HasSubstr("moved to " + made[0] + ", creating a new one"));
    for (const auto &names : {c.kept, strangers}) {
      for (const std::string &name : names) EXPECT_EQ(read_file(name), "old copy " + name) << name;
    }
    for (const std::string &name : c.removed) {
      EXPECT_THAT(out, HasSubstr("removed old corrupt db " + name + "\n"));
      for (const char *side : {"", "-wal", "-journal"}) EXPECT_FALSE(exists(name + side)) << name + side;
    }
    process(capture("20261214103000000", "JPEG!"));
    EXPECT_EQ(rows().size(), 1u);

    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      if (entry.path().filename().string().rfind("jux.db", 0) == 0) std::filesystem::remove(entry.path());
    }
    std::filesystem::remove_all("pics");
  }
}

// Damages a page of a table of its own in the index: the quick check finds
// the index damaged while every row of the picture table stays readable.
void damage_beside_the_rows() {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(kWuvaDatabaseFile, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE pad(x); INSERT INTO pad VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
  auto number = [db](const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return value;
  };
  const int root = number("SELECT rootpage FROM sqlite_master WHERE name='pad'");
  const int page_size = number("PRAGMA page_size");
  sqlite3_close(db);  // the last connection: its log goes into the file
  ASSERT_GT(root, 1);
  ASSERT_FALSE(exists(std::string(kWuvaDatabaseFile) + "-wal"));
  std::string bytes = read_file(kWuvaDatabaseFile);
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(root) * page_size);
  bytes.replace(static_cast<std::size_t>(root - 1) * page_size, page_size, page_size, '\x5a');
  write_file(kWuvaDatabaseFile, bytes);
}

// A repair of a damaged index cut off by a kill or a power cut, as the files
// it leaves show at the next start. The fresh index is filled beside the
// damaged one and takes its place only whole: cut off while it was filled,
// the damaged index is still in place and is repaired again (the unfinished
// fresh file goes); cut off after the damaged index went aside, the filled
// fresh one takes its place (a log left under the index's name belongs to
// the damaged one and goes). Either way every readable row is kept.
TEST_F(StoreTest, RepairCutOffKeepsTheRowsForTheNextStart) {
  const std::string conf = std::string(kConf) + "41=3\n";
  start(conf);
  process(capture("20261214090000000", "first"));
  process(capture("20261214090100000", "second"));
  wuva_handleimage_destroy();
  wuva_config_destroy();
  started_ = false;
  const std::string sound = read_file(kWuvaDatabaseFile);
  ASSERT_NO_FATAL_FAILURE(damage_beside_the_rows());
  const std::string damaged = read_file(kWuvaDatabaseFile);
  const std::string earlier_copy = "jux.db.corrupt-20261214100000";

  struct Case {
    const char *name;
    bool damaged_in_place;
  };
  for (const Case &c : {Case{"cut off while the fresh index was filled", true},
                        Case{"cut off after the damaged index went aside", false}}) {
    SCOPED_TRACE(c.name);
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      if (entry.path().filename().string().rfind("jux.db", 0) == 0) std::filesystem::remove(entry.path());
    }
    if (c.damaged_in_place) {
      write_file(kWuvaDatabaseFile, damaged);
      write_file("jux.db.fresh", sound.substr(0, 4096));
      write_file("jux.db.fresh-journal", "unfinished");
    } else {
      write_file(earlier_copy, damaged);
      write_file("jux.db.fresh", sound);
      write_file(std::string(kWuvaDatabaseFile) + "-wal", "the damaged index's log");
    }
    start(conf);
    const auto table = rows();
    ASSERT_EQ(table.size(), 2u) << start_log_;
    EXPECT_EQ(table[0].md5, md5_base64("first"));
    EXPECT_EQ(table[1].md5, md5_base64("second"));
    for (const char *side : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(exists(std::string("jux.db.fresh") + side)) << side;
    }
    std::vector<std::string> copies;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("jux.db.corrupt-", 0) == 0 && name.find_first_of("-", 15) == std::string::npos) {
        copies.push_back(name);
      }
    }
    ASSERT_EQ(copies.size(), 1u);
    if (c.damaged_in_place) {
      EXPECT_THAT(start_log_, HasSubstr("moved to " + copies[0] + ", creating a new one"));
      EXPECT_THAT(start_log_, HasSubstr("copied 2 rows of " + copies[0] + " into the new jux.db"));
    } else {
      EXPECT_EQ(copies[0], earlier_copy);
      EXPECT_EQ(read_file(earlier_copy), damaged);
      EXPECT_THAT(start_log_, Not(HasSubstr("moved to")));
    }
    process(capture("20261214103000000", "JPEG!"));
    EXPECT_EQ(rows().size(), 3u);

    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    std::filesystem::remove_all("pics");
  }
}

void insert_row(const std::string &snaptime, const std::string &filename, const std::string &md5) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(kWuvaDatabaseFile, &db), SQLITE_OK);
  const std::string text = "INSERT INTO image(snaptime, plate, filename, md5) VALUES ('" + snaptime + "', 'P', '" +
                           filename + "', '" + md5 + "')";
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Side files found at start (a power cut, or a run that could not write
// their rows): one whose digest matches its row takes its name (its rename
// was cut off); one without a row takes its name with a row made from it
// when its JPEG is whole (with store type 3; with type 1 only its name);
// an unfinished one is removed. The refill then queues what has a row.
// Names that are not the store's own are left alone.
TEST_F(StoreTest, SideFilesFoundAtStart) {
  const std::string whole = std::string("\xff\xd8") + "whole picture" + "\xff\xd9";
  const std::string cut = std::string("\xff\xd8") + "whole pic";
  struct Case {
    const char *name;
    const char *type;
    std::string row_md5;  // empty: no row
    std::string bytes;
    bool named;
    std::size_t rows;
  };
  const Case cases[] = {
      {"row, digest matches", "41=3\n", md5_base64(whole), whole, true, 1},
      {"row, digest differs", "41=3\n", md5_base64(whole), cut, false, 1},
      {"no row, whole JPEG", "41=3\n", "", whole, true, 1},
      {"no row, cut JPEG", "41=3\n", "", cut, false, 0},
      {"no row, whole JPEG, store type 1", "41=1\n", "", whole, true, 0},
  };
  const std::string part = kPicture + ".part";
  const std::vector<std::string> strangers = {"pics/T1/20261214/C1/x.jpg.part",
                                              "pics/T1/20261215/C1/20261214103000.jpg.part"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(std::string(kConf) + c.type);
    std::filesystem::create_directories("pics/T1/20261214/C1");
    std::filesystem::create_directories("pics/T1/20261215/C1");
    write_file(part, c.bytes);
    for (const std::string &stranger : strangers) write_file(stranger, whole);
    if (!c.row_md5.empty()) insert_row("20261214103000000", kPicture, c.row_md5);
    testing::internal::CaptureStdout();
    wuva_handleimage_recover_parts();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(part));
    EXPECT_EQ(exists(kPicture), c.named);
    if (c.named) {
      EXPECT_EQ(read_file(kPicture), c.bytes);
    } else {
      EXPECT_THAT(out, HasSubstr("removed unfinished image " + part + "\n"));
    }
    const auto table = rows();
    ASSERT_EQ(table.size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(table[0].snaptime, "20261214103000000");
      EXPECT_EQ(table[0].filename, kPicture);
      EXPECT_EQ(table[0].md5, c.row_md5.empty() ? md5_base64(whole) : c.row_md5);
    }
    for (const std::string &stranger : strangers) EXPECT_EQ(read_file(stranger), whole) << stranger;
    wuva_handleimage_queue_refill();
    EXPECT_EQ(wuva_handleimage_queue_size(), c.rows);
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    std::filesystem::remove_all("pics");
    std::filesystem::remove(kWuvaDatabaseFile);
  }
}

// The start-up scan runs on the upload thread while captures are stored:
// a side file a capture is still writing is not taken for one a power cut
// cut off (removed, or named half written), whatever the store type.
TEST_F(StoreTest, SideFileScanLeavesCapturesBeingWritten) {
  for (const char *type : {"41=1\n", "41=3\n"}) {
    SCOPED_TRACE(type);
    start(std::string(kConf) + type);
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread scan([&done] {
      while (!done.load()) wuva_handleimage_recover_parts();
    });
    std::vector<std::pair<std::string, std::string>> stored;  // file, bytes
    for (int n = 0; n < 4; ++n) {
      // Large enough that the scan meets the side file while it is written.
      const std::string bytes = "\xff\xd8" + std::string(256u << 10, static_cast<char>('a' + n)) + "\xff\xd9";
      ImageRecord r = capture("2026121410300" + std::to_string(n) + "000", bytes);
      wuva_handleimage_process(r);
      stored.emplace_back(r.filename, bytes);
    }
    done.store(true);
    scan.join();
    testing::internal::GetCapturedStdout();
    for (const auto &[file, bytes] : stored) {
      EXPECT_TRUE(read_file(file) == bytes) << file;
      EXPECT_FALSE(exists(file + ".part")) << file;
    }
    wuva_handleimage_destroy();
    wuva_config_destroy();
    started_ = false;
    bytes_.clear();
    std::filesystem::remove_all("pics");
    std::filesystem::remove(kWuvaDatabaseFile);
  }
}

}  // namespace
}  // namespace imageservice_handleimage_test
