// The program rig: two lane controllers side by side, each in a network
// namespace of its own with its camera stand-in at the camera's fixed
// address, the readers of what the programs leave behind, and how a program
// ended, with the signal the rig sent it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace tools_ProgramRig_test {

inline namespace local {

using jux::test::TempDir;

// /bin/sh -c script, in the directory d.
rig::ProcessOptions Shell(const TempDir &d, const std::string &script) {
  rig::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.dir = d.path();
  return o;
}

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

// How a program ended is kept whoever reaped it, with the last signal the
// rig sent before: an end of its own follows none.
TEST(ProgramRig, AProgramsEndIsKeptWithTheSignalTheRigSent) {
  struct Case {
    const char *script;  // for /bin/sh -c
    int signal;          // sent by Stop; 0: the program ends by itself
    int status;
    int lastSignal;
  };
  const Case cases[] = {
      {"exit 3", 0, 3, 0},
      {"kill -SEGV $$", 0, 1000 + SIGSEGV, 0},
      {"exec sleep 30", SIGKILL, 1000 + SIGKILL, SIGKILL},
      {"exec sleep 30", SIGTERM, 1000 + SIGTERM, SIGTERM},
      // Ended, not reaped yet, when the signal was to go: its own end,
      // nothing sent.
      {"exit 4", SIGKILL, 4, 0},
  };
  for (const Case &c : cases) {
    TempDir d;
    rig::Process p(Shell(d, c.script));
    if (c.signal == 0) {
      // Reaped by a look, as the day's counts do, before anything asks.
      ASSERT_TRUE(rig::Eventually([&] { return !p.running(); }, 10000)) << c.script;
    } else if (c.status < 1000) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOWAIT), 0);
    }
    if (c.signal != 0) {
      EXPECT_EQ(p.Stop(c.signal, 10000), c.status) << c.script;
    }
    const rig::Process::End e = p.end();
    EXPECT_TRUE(e.ended) << c.script;
    EXPECT_EQ(e.status, c.status) << c.script;
    EXPECT_EQ(e.lastSignal, c.lastSignal) << c.script;
  }
}

// The day's stop signals every program, looks at each (which reaps one that
// ended at once), then waits for each: a program that ended between the
// signal and the look is ended, not hung (the wait used to find nothing to
// wait for and report it as still running after its grace time).
TEST(ProgramRig, AWaitAfterALookThatReapedTheProgramGivesItsEnd) {
  TempDir d;
  rig::Process p(Shell(d, "exec sleep 30"));
  ASSERT_TRUE(p.Signal(SIGTERM));
  ASSERT_TRUE(rig::Eventually([&] { return p.end().ended; }, 10000));
  EXPECT_EQ(p.WaitExit(1000), 1000 + SIGTERM);
  EXPECT_EQ(p.end().lastSignal, SIGTERM);
}

// So does a stop: a program that ended by itself and was reaped by a look
// gets no signal, and the stop gives its end, not "did not end".
TEST(ProgramRig, AStopAfterALookThatReapedTheProgramGivesItsEnd) {
  TempDir d;
  rig::Process p(Shell(d, "exit 6"));
  ASSERT_TRUE(rig::Eventually([&] { return !p.running(); }, 10000));
  EXPECT_EQ(p.Stop(SIGKILL, 1000), 6);
  EXPECT_EQ(p.end().lastSignal, 0);
}

// A signal the test ignores is not ignored by the program it starts: the
// stop signal ends it.
TEST(ProgramRig, AnIgnoredSignalOfTheTestDoesNotReachTheProgram) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  TempDir d;
  rig::Process p(Shell(d, ": > started; exec sleep 30"));
  ::sigaction(SIGTERM, &old, nullptr);
  // Signalled once it runs: a signal sent before its start could meet the
  // disposition it inherited.
  ASSERT_TRUE(rig::Eventually([&] { return std::filesystem::exists(d.path() / "started"); }, 10000));
  EXPECT_EQ(p.Stop(SIGTERM, 5000), 1000 + SIGTERM);
}

// A station that starts its program again keeps how the one before ended:
// one that ended by itself, one the rig stopped to start another.
TEST(ProgramRig, AStationKeepsTheEndsOfTheProgramsItReplaced) {
  TempDir build, dir;
  std::filesystem::create_directories(build.path() / "imageservice");
  const std::filesystem::path stub = build.path() / "imageservice" / "wuva_image";
  // Ends with status 5 the first time, then runs until stopped.
  jux::test::WriteFile(stub, "#!/bin/sh\nif [ -e ran ]; then exec sleep 30; fi\n: > ran\nexit 5\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  rig::ImageOptions o = jux::test::ImageIn(dir.path());
  o.binaryDir = build.path().string();
  rig::ImageStation image(o);
  image.StartProgram();
  ASSERT_TRUE(rig::Eventually([&] { return !image.program()->running(); }, 10000));
  image.StartProgram();
  ASSERT_TRUE(image.program()->running());
  image.StartProgram();
  ASSERT_EQ(image.earlierEnds().size(), 2u);
  EXPECT_EQ(image.earlierEnds()[0].status, 5);
  EXPECT_EQ(image.earlierEnds()[0].lastSignal, 0);
  EXPECT_EQ(image.earlierEnds()[1].status, 1000 + SIGKILL);
  EXPECT_EQ(image.earlierEnds()[1].lastSignal, SIGKILL);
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
