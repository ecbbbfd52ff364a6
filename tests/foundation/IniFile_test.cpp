#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_IniFile_test {

inline namespace local {

using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;

class IniTest : public ::testing::Test {
 protected:
  std::string Read(const char *section, const char *key, const char *def = "DEF", size_t size = 64) {
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    buf[size] = '\0';
    BF_IniReadProfileString(section, key, buf, size, def, "t.ini");
    return std::string(buf);
  }
  TempWorkDir dir_;
};

TEST_F(IniTest, ReaderFindsValuesByTheFileRules) {
  WriteFile("t.ini",
            "[Other]\nKey=other\n"
            "[Sec]\n\n  \nA=1\n;B=comment\nC=x=y\r\n\n\rD= spaced \n E=lead\n"
            "[Sec]\nF=second section\n"
            "[Se]\nG=prefix section\n"
            "[Last]\nEMPTY=\nH=\xff" "after ff\nI=gone\n");
  struct Case {
    const char *section, *key, *expect;
    int found;
  } cases[] = {
      {"Sec", "A", "1", 1},
      {"Sec", "B", "DEF", 0},           // a comment never supplies a key
      {"Sec", "C", "x=y", 1},           // the key ends at the first "="
      {"Sec", "D", " spaced ", 1},      // values are not trimmed
      {"Sec", " E", "lead", 1},         // leading blanks belong to the key
      {"Sec", "E", "DEF", 0},
      {"Sec", "F", "second section", 1},  // later sections of the same name
      {"Sec", "G", "prefix section", 1},  // "[Se]" is a prefix of "Sec"
      {"Other", "Key", "other", 1},
      {"Last", "EMPTY", "", 1},
      {"Last", "H", "", 1},   // reading stops at a 0xFF byte
      {"Last", "I", "DEF", 0},
      {"None", "A", "DEF", 0},
  };
  for (const Case &c : cases) {
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(BF_IniReadProfileString(c.section, c.key, buf, sizeof buf, "DEF", "t.ini"), c.found)
        << c.section << "/" << c.key;
    EXPECT_STREQ(buf, c.expect) << c.section << "/" << c.key;
  }
}

TEST_F(IniTest, LinesEndingInNewlineCarriageReturn) {
  WriteFile("t.ini", "[DeviceParameterDeviceId]\n\rucDeviceName=12345678901234567890\n\rucDeviceDesKey=abcdefgh\n\r");
  EXPECT_EQ(Read("DeviceParameterDeviceId", "ucDeviceName"), "12345678901234567890");
  EXPECT_EQ(Read("DeviceParameterDeviceId", "ucDeviceDesKey"), "abcdefgh");
}

TEST_F(IniTest, ReadCutsAndDefaults) {
  WriteFile("t.ini", "[S]\nK=0123456789\nN=70000\nX=12abc\nBig=99999999999\n");
  EXPECT_EQ(Read("S", "K", "DEF", 5), "0123");
  char buf[8] = "keep";
  EXPECT_EQ(BF_IniReadProfileString("S", "missing", buf, sizeof buf, nullptr, "t.ini"), 0);
  EXPECT_STREQ(buf, "keep");  // no default: untouched
  EXPECT_EQ(BF_IniReadProfileString("S", "K", buf, sizeof buf, nullptr, "missing.ini"), 0);
  EXPECT_EQ(Read("S", "missing", "0xFFFFFFFF", 32), "0xFFFFFFFF");
  EXPECT_EQ(BF_IniReadProfileInt("S", "N", 5, "t.ini"), 70000);
  EXPECT_EQ(static_cast<uint16_t>(BF_IniReadProfileInt("S", "N", 5, "t.ini")), 4464);
  EXPECT_EQ(BF_IniReadProfileInt("S", "X", 5, "t.ini"), 12);
  EXPECT_EQ(BF_IniReadProfileInt("S", "missing", 5, "t.ini"), 5);
  EXPECT_EQ(BF_IniReadProfileInt("S", "K", 5, "missing.ini"), 5);
  EXPECT_EQ(static_cast<uint32_t>(BF_IniReadProfileInt("S", "Big", 5, "t.ini")),
            static_cast<uint32_t>(99999999999ULL));
}

TEST_F(IniTest, WriterRewriteRulesAreByteExact) {
  // New file: exactly the header and the key line.
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "1", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nA=1\n");
  // A missing key goes directly under the header; the rest stays as it was.
  WriteFile("t.ini", "; head %s %d\n[S]\nA=1\r\nB=%n 100%\n[T]\nC=3");
  ASSERT_EQ(BF_IniWriteProfileString("S", "New", "v", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "; head %s %d\n[S]\nNew=v\nA=1\r\nB=%n 100%\n[T]\nC=3");
  // Replacing a value keeps its own line end and everything after it.
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "longer value", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "; head %s %d\n[S]\nNew=v\nA=longer value\r\nB=%n 100%\n[T]\nC=3");
  ASSERT_EQ(BF_IniWriteProfileString("T", "C", "", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "; head %s %d\n[S]\nNew=v\nA=longer value\r\nB=%n 100%\n[T]\nC=");
  // A new section is appended after a line break.
  ASSERT_EQ(BF_IniWriteProfileString("U", "D", "4", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "; head %s %d\n[S]\nNew=v\nA=longer value\r\nB=%n 100%\n[T]\nC=\n[U]\nD=4\n");
}

TEST_F(IniTest, KeysWrittenOneByOneAppearInReverse) {
  for (const char *k : {"First", "Second", "Third"}) ASSERT_EQ(BF_IniWriteProfileString("S", k, k, "t.ini"), 1);
  ASSERT_EQ(BF_IniWriteProfileString("Other", "X", "1", "t.ini"), 1);
  ASSERT_EQ(BF_IniWriteProfileString("S", "Fourth", "4", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nFourth=4\nThird=Third\nSecond=Second\nFirst=First\n\n[Other]\nX=1\n");
}

TEST_F(IniTest, ValuesAreCutAtTheirFirstLineBreak) {
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "safe\n[S]\nA=evil", "t.ini"), 1);
  ASSERT_EQ(BF_IniWriteProfileString("S", "B", "x\ry", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nB=x\nA=safe\n");
}

TEST_F(IniTest, SectionHeaderAtEndOfFileGetsALineBreak) {
  WriteFile("t.ini", "[S]");
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "1", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nA=1\n");
  EXPECT_EQ(Read("S", "A"), "1");
}

TEST_F(IniTest, GarbageLinesNeverStandInForKeys) {
  WriteFile("t.ini", "[S]\n=hijack\nno equals sign\n\x01\x02=\x03\nA=1\n");
  EXPECT_EQ(Read("S", "A"), "1");
  EXPECT_EQ(Read("S", "B"), "DEF");
  ASSERT_EQ(BF_IniWriteProfileString("S", "B", "2", "t.ini"), 1);
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nB=2\n=hijack\nno equals sign\n\x01\x02=\x03\nA=1\n");
}

TEST_F(IniTest, OversizedFilesAndRewrites) {
  // 70,000 bytes: only the first 65,535 are read.
  std::string body = "[S]\nA=1\n";
  body += std::string(65535 - body.size() - 4, ';') + "\nB=2\nC=3\n";
  WriteFile("t.ini", body);
  EXPECT_EQ(Read("S", "A"), "1");
  EXPECT_EQ(Read("S", "C"), "DEF");  // past the 65,535th byte
  // A rewrite that does not fit writes nothing and reports it.
  std::string full = "[S]\nA=1\n" + std::string(65535 - 12, ';') + "\n";
  full.resize(65535, ';');
  WriteFile("t.ini", full);
  EXPECT_EQ(BF_IniWriteProfileString("S", "A", "12", "t.ini"), 0);
  EXPECT_EQ(BF_IniWriteProfileString("S", "New", "x", "t.ini"), 0);
  EXPECT_EQ(ReadFile("t.ini"), full);
  EXPECT_EQ(BF_IniWriteProfileString("S", "A", "2", "t.ini"), 1);  // same size fits
}

// A file the reader could not take whole is never rewritten from the part it
// did take: everything after that point would be cut off. Next to each, the
// file the reader does take whole is rewritten as before.
TEST_F(IniTest, FileNotReadToItsEndIsNeverRewritten) {
  Parameter_DebugPrintInformationFlag = 2;
  const std::string head = "[S]\nA=1\n";
  std::string longest = head + std::string(kBfIniFileMaxSize - head.size() - 4, ';') + "\nB=\n";
  struct Case {
    const char *what;
    std::string text;
    bool rewritten;
  } cases[] = {
      {"one byte over the buffer", longest + "C", false},
      {"70,000 bytes", head + std::string(70000, ';') + "\nB=2\n", false},
      {"a 0xFF byte", head + "\xff" + "B=2\nC=3\n", false},
      {"a NUL byte", head + std::string(1, '\0') + "B=2\nC=3\n", false},
      {"exactly the buffer", longest, true},
      {"plain text", head + "B=2\nC=3\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    jux::test::RemoveLogs(dir_.path());
    WriteFile("t.ini", c.text);
    EXPECT_EQ(BF_IniWriteProfileString("S", "A", "9", "t.ini"), c.rewritten ? 1 : 0);
    BfIniBatch batch;
    batch.Set("S", "A", "8");
    EXPECT_EQ(batch.Commit("t.ini"), c.rewritten ? 1 : 0);
    if (c.rewritten) {
      std::string expected = c.text;
      expected[head.size() - 2] = '8';
      EXPECT_EQ(ReadFile("t.ini"), expected);
    } else {
      EXPECT_EQ(ReadFile("t.ini"), c.text);  // byte for byte
      EXPECT_EQ(jux::test::CountOf(jux::test::AllLogs(dir_.path()),
                                   "  BF_IniWriteProfileString: t.ini was not read to its end, not rewritten !\n"),
                2u);
    }
  }
  Parameter_DebugPrintInformationFlag = 0;
}

// A batch gives byte for byte the text of the same writes one by one, and
// writes the file once.
TEST_F(IniTest, BatchEqualsWritesOneByOne) {
  const char *writes[][3] = {{"S", "A", "1"}, {"S", "B", "2"}, {"T", "X", "3"}, {"S", "A", "4"},
                             {"S", "C", "5\nD=6"}, {"T", "Y", ""}};
  WriteFile("one.ini", ";head\n[S]\nZ=0\n");
  WriteFile("batch.ini", ";head\n[S]\nZ=0\n");
  BfIniBatch batch;
  for (const auto &w : writes) {
    ASSERT_EQ(BF_IniWriteProfileString(w[0], w[1], w[2], "one.ini"), 1);
    batch.Set(w[0], w[1], w[2]);
  }
  ASSERT_EQ(batch.Commit("batch.ini"), 1);
  EXPECT_EQ(ReadFile("batch.ini"), ReadFile("one.ini"));
  // A new file gets the create mode; a batch that would not fit writes nothing.
  BfIniBatch fresh;
  fresh.Set("S", "K", "v");
  ASSERT_EQ(fresh.Commit("new.ini", 0600), 1);
  EXPECT_EQ(std::filesystem::status("new.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  BfIniBatch huge;
  for (int i = 0; i < 2000; ++i) {
    char key[16];
    snprintf(key, sizeof key, "N%04d", i);  // no key a prefix of another
    huge.Set("S", key, std::string(40, 'v').c_str());
  }
  EXPECT_EQ(huge.Commit("new.ini"), 0);
  EXPECT_EQ(ReadFile("new.ini"), "[S]\nK=v\n");
}

TEST_F(IniTest, UnwritableTargetLeavesOldFile) {
  std::filesystem::create_directory("dir.ini");
  EXPECT_EQ(BF_IniWriteProfileString("S", "A", "1", "dir.ini"), 0);
  EXPECT_EQ(BF_IniWriteProfileString("S", "A", "1", "no/such/dir.ini"), 0);
  EXPECT_FALSE(std::filesystem::exists("no"));
}

TEST_F(IniTest, CreateModeAppliesToNewFilesOnly) {
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "1", "p.ini", 0600), 1);
  EXPECT_EQ(std::filesystem::status("p.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IniTest, RewriteKeepsPermissionsLinksAndLeavesNoTemporaryFiles) {
  namespace fs = std::filesystem;
  WriteFile("t.ini", "[S]\nA=1\n");
  fs::permissions("t.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(BF_IniWriteProfileString("S", "A", "2", "t.ini"), 1);
  EXPECT_EQ(fs::status("t.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A link stays a link; its target receives the new text.
  fs::create_symlink("t.ini", "link.ini");
  ASSERT_EQ(BF_IniWriteProfileString("S", "B", "3", "link.ini"), 1);
  EXPECT_TRUE(fs::is_symlink("link.ini"));
  EXPECT_EQ(ReadFile("t.ini"), "[S]\nB=3\nA=2\n");
  size_t files = 0;
  for (const auto &e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace foundation_IniFile_test
