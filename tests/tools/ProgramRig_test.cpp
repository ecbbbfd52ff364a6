// The program rig: two lane controllers side by side, each in a network
// namespace of its own with its camera stand-in at the camera's fixed
// address, and the readers of what the programs leave behind.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace tools_ProgramRig_test {

inline namespace local {

using jux::test::TempDir;

TEST(ProgramRig, TwoLanesRunSideBySideInNamespacesOfTheirOwn) {
  std::string why;
  if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
  TempDir a, b;
  rig::LaneStation entrance(jux::test::LaneIn(a.path(), true));
  rig::LaneStation exit(jux::test::LaneIn(b.path(), true));
  ASSERT_TRUE(entrance.ok()) << entrance.error();
  ASSERT_TRUE(exit.ok()) << exit.error();
  for (rig::LaneStation *lane : {&entrance, &exit}) {
    lane->WriteDeviceId();
    ASSERT_TRUE(lane->StartCamera(2000)) << "127.0.0.1 in a fresh namespace is free";
    lane->StartProgram();
  }
  ASSERT_TRUE(entrance.WaitBoardReady(20000)) << entrance.Log();
  ASSERT_TRUE(exit.WaitBoardReady(20000)) << exit.Log();

  // A plate at one lane reaches that lane's program only.
  const std::string plate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345
  ASSERT_TRUE(entrance.PushPlate(plate, "\xC0\xB6\xC9\xAB"));
  const std::string seen = "识别到车牌";
  ASSERT_TRUE(rig::Eventually([&] { return entrance.Log().find(seen) != std::string::npos; }, 10000))
      << entrance.Log();
  EXPECT_EQ(exit.Log().find(seen), std::string::npos);

  // A stop reports how the program ended.
  EXPECT_EQ(entrance.program()->Stop(SIGKILL, 10000), 1000 + SIGKILL);
  EXPECT_FALSE(entrance.program()->running());
  EXPECT_TRUE(exit.program()->running());
  EXPECT_GT(exit.program()->RssKiB(), 0);
  EXPECT_GE(exit.program()->CpuSeconds(), 0.0);
}

TEST(ProgramRig, TextsAndTablesOfAnEmptyDirectory) {
  TempDir d;
  EXPECT_TRUE(rig::PassRecords(d.path()).empty());
  EXPECT_TRUE(rig::ImageRows(d.path()).empty());
  EXPECT_EQ(rig::LaneLogGbk(d.path()), "");
  // GBK as UTF-8; a byte that is no GBK is shown, and the rest still read.
  EXPECT_EQ(rig::Utf8("\xBB\xB6\xD3\xAD"), "欢迎");
  EXPECT_EQ(rig::Utf8("A\xFF" "B"), "A<FF>B");
}

}  // namespace
}  // namespace tools_ProgramRig_test
