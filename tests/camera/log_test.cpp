/*
 * Tests the camera log library against a temporary folder. log_init builds a handle whose path is
 * <folder>/dedorid/<name>, and Logf appends a time-stamped line only when that file already
 * exists; it returns -1 when the file is missing or the handle is null. The tests cover the name
 * cut to 15 characters, local-time stamps, whole lines from concurrent threads, the folder taken
 * from an environment variable, and CreateDir. Each test owns its TempDir and a Handle, which
 * calls log_unInit when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "JuxTestDir.h"
#include "camera_support.h"
#include "log.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_log_test {

inline namespace local {

using camtest::TempDir;
using jux::test::ReadFile;

// Lets unique_ptr free the handle through log_unInit, so it is released even when an ASSERT leaves
// the test early.
struct HandleDeleter {
  void operator()(LogHandle *h) const { log_unInit(h); }
};
using Handle = std::unique_ptr<LogHandle, HandleDeleter>;

// "YYYY-MM-DD hh:mm:ss  " (21 characters) at the start of line.
bool has_stamp(const std::string &line) {
  // A 'd' stands for any digit and every other character must match exactly; the two trailing
  // spaces make the stamp 21 characters long, which is why the tests read the text from offset 21.
  const std::string shape = "dddd-dd-dd dd:dd:dd  ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// getline drops each '\n' and adds no empty element after a final newline, so a file holding two
// complete lines gives exactly two entries.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(CameraLog, WritesOnlyWhenTheFileExists) {
  TempDir dir;
  Handle log(log_init("127.0.0.2", dir.path().c_str(), 1));
  ASSERT_TRUE(log);
  const auto file = dir.path() / "dedorid" / "127.0.0.2";
  EXPECT_EQ(std::string(log->path), file.string());

  // The file has not been touched yet, so nothing is written and the call reports -1.
  EXPECT_EQ(Logf(log.get(), "nothing %d", 1), -1);
  EXPECT_FALSE(std::filesystem::exists(file));  // never created by the library

  camtest::touch(file);
  EXPECT_GT(Logf(log.get(), "%s:%s %s", "evtp.c", "127.0.0.2", "hello"), 0);
  EXPECT_GT(Logf(log.get(), "second %d", 2), 0);
  const std::string text = ReadFile(file);
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(has_stamp(lines[0]) && has_stamp(lines[1])) << text;
  EXPECT_EQ(lines[0].substr(21), "evtp.c:127.0.0.2 hello");
  EXPECT_EQ(lines[1].substr(21), "second 2");

  EXPECT_EQ(Logf(nullptr, "x"), -1);
  log_unInit(nullptr);
}

TEST(CameraLog, FieldsAreCutAndTheStampIsLocalTime) {
  TempDir dir;
  Handle log(log_init("127.000.000.002-extra", dir.path().c_str(), 0));
  ASSERT_TRUE(log);
  EXPECT_STREQ(log->name, "127.000.000.002");  // 15 characters and the terminator

  // With TZ set to UTC, local time equals gmtime, so the stamp can be checked against gmtime_r.
  // Only the first 16 characters (through the minutes) are compared, which leaves room for seconds
  // that pass between time() and Logf.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto file = dir.path() / "dedorid" / "127.000.000.002";
  camtest::touch(file);
  const time_t before = time(nullptr);
  ASSERT_GT(Logf(log.get(), "x"), 0);
  struct tm tm_now {};
  gmtime_r(&before, &tm_now);
  char expect[32];
  strftime(expect, sizeof expect, "%Y-%m-%d %H:%M", &tm_now);
  EXPECT_EQ(ReadFile(file).substr(0, 16), expect);
  unsetenv("TZ");
  tzset();
}

// Lines of several threads never mix.
TEST(CameraLog, ConcurrentLinesStayWhole) {
  TempDir dir;
  Handle log(log_init("127.0.0.3", dir.path().c_str(), 1));
  const auto file = dir.path() / "dedorid" / "127.0.0.3";
  camtest::touch(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Logf(log.get(), "thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
    });
  }
  for (auto &th : threads) th.join();
  const auto lines = lines_of(ReadFile(file));
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string &line : lines) {
    ASSERT_TRUE(has_stamp(line)) << line;
    int t = -1, i = -1, used = 0;
    // %n records how many characters the scan consumed, including the space after the line number.
    // The rest of the line must then be exactly 300 copies of that thread's letter, so a line
    // mixed with another thread's output fails either the scan or this comparison.
    ASSERT_EQ(sscanf(line.c_str() + 21, "thread %d line %d %n", &t, &i, &used), 2) << line;
    EXPECT_EQ(line.substr(21 + static_cast<size_t>(used)), std::string(300, static_cast<char>('a' + t)));
  }
}

TEST(CameraLog, FolderSettingAndCreateDir) {
  // When the variable is unset or empty, the folder falls back to /var/log.
  unsetenv(kCameraLogFolderEnv);
  EXPECT_STREQ(log_folder(), "/var/log");
  setenv(kCameraLogFolderEnv, "/tmp/elsewhere", 1);
  EXPECT_STREQ(log_folder(), "/tmp/elsewhere");
  setenv(kCameraLogFolderEnv, "", 1);
  EXPECT_STREQ(log_folder(), "/var/log");
  unsetenv(kCameraLogFolderEnv);

  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  EXPECT_EQ(CreateDir(deep.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // umask(022) returns the previous mask, which applied when CreateDir ran, and also leaves the
  // process mask at 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(022)));
  EXPECT_EQ(CreateDir((deep.string() + "/").c_str()), 0);  // already there
  const auto blocked = dir.path() / "file";
  camtest::touch(blocked);
  // A path that passes through a regular file cannot be created, so CreateDir returns -1.
  EXPECT_EQ(CreateDir((blocked / "sub").c_str()), -1);
}

}  // namespace
}  // namespace camera_log_test
