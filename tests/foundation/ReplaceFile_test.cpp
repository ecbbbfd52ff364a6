// Whole-file replacement through side files, as every writer of the
// parameter and hand-off files uses it, and the clean-up of the side files
// that interrupted replacements leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BfIniFile.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxSynchronizationSignal.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_ReplaceFile_test {

inline namespace local {

namespace fs = std::filesystem;
using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;

std::string Own(const std::string &file, unsigned n) {
  return file + "." + std::to_string(getpid()) + "." + std::to_string(n) + ".tmp";
}

// A process id that is not running: a child that has ended and been
// reaped (the kernel hands its id out again only after the whole range).
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  TempWorkDir dir_;
};

// A board that restarts after a power cut may give the program the process
// id it had before, and with it the names of the side files the cut left
// behind: each writer still writes (and the leftover of its own name goes).
TEST_F(ReplaceFileTest, LeftoverSideFilesOfAnEarlierProcessWithThisIdNeverFailAWrite) {
  struct Writer {
    const char *name;
    const char *file;
    std::function<bool()> write;
    std::string expect;
  };
  const std::vector<Writer> writers = {
      {"ini key", "t.ini", [] { return BF_IniWriteProfileString("S", "A", "2", "t.ini") == 1; }, "[S]\nA=2\n"},
      {"ini batch", "b.ini",
       [] {
         BfIniBatch batch;
         batch.Set("S", "A", "1");
         batch.Set("S", "B", "2");
         return batch.Commit("b.ini") == 1;
       },
       "[S]\nB=2\nA=1\n"},
      {"image.conf", "image.conf",
       [] {
         return SynchronizationSignal_ChangeParameterWith({"12345678901234567890", "Key12345", "1", "30", "", "",
                                                           "", ""}) != 255;
       },
       "7E=12345678901234567890\n7F=Key12345\n41=1\n42=30\n43=\n44=\n45=\n46=\n"},
      {"upgrade.conf", "upgrade.conf",
       [] { return SynchronizationSignal_UpgradeWith({"app", "md5", "url", "1"}) != 255; },
       "app=app\nmd5=md5\nurl=url\nsize=1\n"},
  };
  for (const Writer &w : writers) {
    SCOPED_TRACE(w.name);
    // Without leftovers, and then with the names of the next writes taken.
    ASSERT_TRUE(w.write());
    EXPECT_EQ(ReadFile(w.file), w.expect);
    fs::remove(w.file);
    for (unsigned n = 0; n < 256; ++n) WriteFile(Own(w.file, n), "left by a power cut");
    EXPECT_TRUE(w.write());
    EXPECT_EQ(ReadFile(w.file), w.expect);
  }
}

TEST_F(ReplaceFileTest, ReplacesWholeWithTheModeAskedForAndLeavesNoSideFile) {
  WriteFile("f", "old");
  ASSERT_EQ(jux::io::ReplaceFile("f", "new text", 8, 0600), 0);
  EXPECT_EQ(ReadFile("f"), "new text");
  EXPECT_EQ(jux::test::FileMode("f") & 0777, 0600u);
  ASSERT_EQ(jux::io::ReplaceFile("g", "", 0, 0640), 0);
  EXPECT_EQ(jux::test::FileMode("g") & 0777, 0640u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"f", "g"}));
  // A directory in the way: nothing written, the error said.
  fs::create_directory("d");
  EXPECT_NE(jux::io::ReplaceFile("d", "x", 1, 0600), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"d", "f", "g"}));
}

// Start-up removes the side files of processes that are gone (this one's
// own id included: it has replaced nothing yet) and keeps those of running
// processes (the other program of the board may be replacing "image.conf"
// right now) and everything that is no side file.
TEST_F(ReplaceFileTest, OnlySideFilesOfProcessesThatAreGoneAreRemoved) {
  const std::string gone = std::to_string(GonePid());
  const std::string running = std::to_string(getppid());
  const std::string own = std::to_string(getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"image.conf." + gone + ".0.tmp", true},
      {"WUV80XN.Parameter.Static." + gone + ".17.tmp", true},
      {"WUV80XN.Parameter.DeviceId." + own + ".3.tmp", true},
      {"image.conf." + running + ".0.tmp", false},
      {"image.conf." + gone + ".0.tmp.keep", false},
      {"image.conf." + gone + ".x.tmp", false},
      {"image.conf.0.0.tmp", false},
      {"." + gone + ".0.tmp", false},
      {gone + ".0.tmp", false},
      {"notes.tmp", false},
      {"WUV80XN.Parameter.Static", false},
  };
  for (const Case &c : cases) WriteFile(c.name, "x");
  fs::create_directory("dir." + gone + ".1.tmp");
  fs::create_symlink("image.conf." + running + ".0.tmp", "link." + gone + ".2.tmp");

  std::vector<std::string> removed = jux::io::RemoveStaleSideFiles(".");
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    if (c.removed) expected.push_back(c.name);
    EXPECT_EQ(fs::exists(c.name), !c.removed) << c.name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::is_directory("dir." + gone + ".1.tmp"));
  EXPECT_TRUE(fs::is_symlink("link." + gone + ".2.tmp"));
}

}  // namespace
}  // namespace foundation_ReplaceFile_test
