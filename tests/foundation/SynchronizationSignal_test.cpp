// Hand-off files and signals to the image service.
#include "JuxSynchronizationSignal.h"
#include "JuxParameter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "BfPublicForLinux.h"
#include "JuxSettings.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_SynchronizationSignal_test {

inline namespace local {

using jux::test::ReadFile;
using jux::test::TempWorkDir;
using jux::test::WriteFile;

class SynchronizationSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signals that must not arrive here are held pending instead of ending
    // the test program, so a stray one can be seen.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &UserSignals(), &old_mask_), 0);
  }
  void TearDown() override {
    // Consume anything pending before unblocking.
    struct timespec zero {};
    while (sigtimedwait(&UserSignals(), nullptr, &zero) > 0) {
    }
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  static const sigset_t &UserSignals() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGUSR1);
      sigaddset(&s, SIGUSR2);
      return s;
    }();
    return set;
  }
  static bool pending(int signo) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signo) == 1;
  }
  // A child process named `name` (its /proc/<pid>/comm) that waits up to
  // 5 s for signo (it inherits the blocked mask) or SIGTERM and exits with
  // the value the signal carried, 2 when it came without one, 15 when SIGTERM
  // came first and 1 when neither came. Returns once the name is set.
  static pid_t ChildAwaiting(int signo, const char *name = jux::settings::kImageServiceName) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signo);
      sigaddset(&set, SIGTERM);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      prctl(PR_SET_NAME, name);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      siginfo_t info{};
      struct timespec limit {5, 0};
      const int got = sigtimedwait(&set, &info, &limit);
      if (got == SIGTERM) _exit(15);
      if (got != signo) _exit(1);
      _exit(info.si_code == SI_QUEUE ? info.si_value.sival_int : 2);
    }
    close(ready[1]);
    char byte = 0;
    while (child > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return child;
  }
  static int ExitStatusOf(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  TempWorkDir dir_;
  sigset_t old_mask_;
};

const SynchronizationImageParameters kValues{"12345678901234567890", "Key12345", "3", "30",
                                             "http://localhost/Zimdex/a/upload/stsToken", "",
                                             "1000000000000001", "http://localhost/Zimdex/a/upload/cb"};

TEST_F(SynchronizationSignalTest, ImageConfigLinesAndPermissions) {
  WriteFile("image.conf", "old content that is much longer than the new one\n41=1\n41=1\n41=1\n41=1\n41=1\n");
  ::chmod("image.conf", 0644);
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);  // no pid file
  const std::string expected =
      "7E=12345678901234567890\n7F=Key12345\n41=3\n42=30\n43=http://localhost/Zimdex/a/upload/stsToken\n44=\n"
      "45=1000000000000001\n46=http://localhost/Zimdex/a/upload/cb\n";
  EXPECT_EQ(ReadFile("image.conf"), expected);
  struct stat st {};
  ASSERT_EQ(::stat("image.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written twice: still exactly the eight lines, and no side file remains.
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);
  EXPECT_EQ(ReadFile("image.conf"), expected);
  EXPECT_FALSE(std::filesystem::exists("image.conf.tmp"));
}

TEST_F(SynchronizationSignalTest, ValuesStayOnTheirLines) {
  SynchronizationImageParameters v = kValues;
  v.ParaCamera_TenantID = "123\n48=evil";
  v.ParaCamera_VehicleChannelID = "456\r\n";
  SynchronizationSignal_ChangeParameterWith(v);
  const std::string text = ReadFile("image.conf");
  EXPECT_NE(text.find("44=123\n45=456\n"), std::string::npos);
  EXPECT_EQ(text.find("48="), std::string::npos);
}

TEST_F(SynchronizationSignalTest, UpgradeFieldsAreCutAtTheirWidth) {
  // Fields filled to full width without a terminator, followed by other data.
  struct {
    char app[32];
    char md5[33];
    char url[150];
    char size[10];
    char after[8];
  } order;
  std::memset(order.app, 'a', sizeof order.app);
  std::memset(order.md5, 'm', sizeof order.md5);
  std::memset(order.url, 'u', sizeof order.url);
  std::memset(order.size, '9', sizeof order.size);
  std::memcpy(order.after, "XXXXXXX", 8);
  EXPECT_EQ(SynchronizationSignal_UpgradeWith({SynchronizationSignal_Field(order.app),
                                               SynchronizationSignal_Field(order.md5),
                                               SynchronizationSignal_Field(order.url),
                                               SynchronizationSignal_Field(order.size)}),
            254);
  EXPECT_EQ(ReadFile("upgrade.conf"), "app=" + std::string(32, 'a') + "\nmd5=" + std::string(33, 'm') +
                                           "\nurl=" + std::string(150, 'u') + "\nsize=" + std::string(10, '9') +
                                           "\n");
}

TEST_F(SynchronizationSignalTest, UnwritableFileIsReported) {
  ASSERT_EQ(::mkdir("image.conf", 0700), 0);
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 255);
  ASSERT_EQ(::mkdir("upgrade.conf", 0700), 0);
  EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 255);
}

// Pid files that must signal nothing: the result is 0 all the same.
TEST_F(SynchronizationSignalTest, ImplausiblePidsSignalNothing) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string cases[] = {
      "",        "abc\n", "0",  "1\n", "-1",  "-1234", std::to_string(getpid()), "99999999999999",
      "2147483648", std::to_string(gone),
  };
  for (const std::string &content : cases) {
    SCOPED_TRACE(content);
    WriteFile("jux.pid", content);
    EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 0);
    EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 0);
    EXPECT_FALSE(pending(SIGUSR1));
    EXPECT_FALSE(pending(SIGUSR2));
  }
}

// A real process named in the pid file receives each signal with its value.
TEST_F(SynchronizationSignalTest, SignalsCarryTheirValues) {
  for (int signo : {SIGUSR1, SIGUSR2}) {
    const pid_t child = ChildAwaiting(signo);
    ASSERT_GT(child, 0);
    WriteFile("jux.pid", std::to_string(child) + "\n");
    if (signo == SIGUSR1) {
      EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 0);
    } else {
      EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 0);
    }
    EXPECT_EQ(ExitStatusOf(child), signo == SIGUSR1 ? 10 : 12);
  }
}

// The lane controller's entry points take their values from the running and
// dynamic blocks; a field filled to its full width is cut there and never
// runs into the next field.
TEST_F(SynchronizationSignalTest, EntryPointsWriteTheBlocks) {
  tDeviceParameterRunningInfoType &run = tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfoType &dyn = tDeviceParameterDynamicInfo;
  const tDeviceParameterRunningInfoType saved_run = run;
  const tDeviceParameterDynamicInfoType saved_dyn = dyn;
  pDeviceParameterRunningInfo = &run;
  pDeviceParameterDynamicInfo = &dyn;
  std::memset(run.ucDeviceNameCopy, 0, sizeof run.ucDeviceNameCopy);
  std::memcpy(run.ucDeviceNameCopy, "12345678901234567890", 20);
  std::memset(run.ucDeviceDesKeyCopy, 'K', sizeof run.ucDeviceDesKeyCopy);  // no terminator
  std::strcpy(dyn.ParaCamera_PictureStoreType, "3");
  std::strcpy(dyn.ParaCamera_PictureStoreDays, "15");
  std::strcpy(dyn.ParaCamera_PictureCloudHttp, "http://h/sts");
  dyn.ParaCamera_TenantID[0] = '\0';
  std::strcpy(dyn.ParaCamera_VehicleChannelID, "C1\n48=x");
  std::memset(dyn.ParaCamera_JuxCallBackAddress, 'c', sizeof dyn.ParaCamera_JuxCallBackAddress);
  std::strcpy(run.ucUpgradeApp, "wuva_image");
  std::memset(run.ucUpgradeMd5, 'm', sizeof run.ucUpgradeMd5);
  std::strcpy(run.ucUpgradeUrl, "http://h/p.tar");
  std::memset(run.ucUpgradeSize, '9', sizeof run.ucUpgradeSize);  // runs into the next field

  EXPECT_EQ(SynchronizationSignal_ChangeParameter(), 254);
  EXPECT_EQ(ReadFile("image.conf"), "7E=12345678901234567890\n7F=" + std::string(32, 'K') +
                                         "\n41=3\n42=15\n43=http://h/sts\n44=\n45=C1\n46=" + std::string(64, 'c') +
                                         "\n");
  EXPECT_EQ(SynchronizationSignal_Upgrade(), 254);
  EXPECT_EQ(ReadFile("upgrade.conf"), "app=wuva_image\nmd5=" + std::string(33, 'm') +
                                           "\nurl=http://h/p.tar\nsize=" + std::string(10, '9') + "\n");

  // With a running image service named in the pid file, each entry point
  // reaches it with its own signal.
  for (int signo : {SIGUSR1, SIGUSR2}) {
    const pid_t child = ChildAwaiting(signo);
    ASSERT_GT(child, 0);
    WriteFile("jux.pid", std::to_string(child));
    EXPECT_EQ(signo == SIGUSR1 ? SynchronizationSignal_ChangeParameter() : SynchronizationSignal_Upgrade(), 0);
    EXPECT_EQ(ExitStatusOf(child), signo == SIGUSR1 ? 10 : 12);
  }
  run = saved_run;
  dyn = saved_dyn;
}

// A pid file left by a crash may name a process that is not the image
// service (the pid was reused): it is never signalled, the call logs it and
// still succeeds. Next to it, the image service itself is signalled.
TEST_F(SynchronizationSignalTest, OnlyTheImageServiceIsSignalled) {
  Parameter_DebugPrintInformationFlag = 2;
  struct Case {
    const char *name;
    bool signalled;
  } cases[] = {{"bash", false}, {"wuva_image_old", false}, {"wuva", false}, {jux::settings::kImageServiceName, true}};
  for (const Case &c : cases) {
    for (int signo : {SIGUSR1, SIGUSR2}) {
      SCOPED_TRACE(std::string(c.name) + (signo == SIGUSR1 ? " SIGUSR1" : " SIGUSR2"));
      jux::test::RemoveLogs(dir_.path());
      const pid_t child = ChildAwaiting(signo, c.name);
      ASSERT_GT(child, 0);
      WriteFile("jux.pid", std::to_string(child) + "\n");
      EXPECT_EQ(signo == SIGUSR1 ? SynchronizationSignal_ChangeParameterWith(kValues)
                                 : SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}),
                0);
      ::kill(child, SIGTERM);  // queued after any signal the call sent
      EXPECT_EQ(ExitStatusOf(child), c.signalled ? (signo == SIGUSR1 ? 10 : 12) : 15);
      const std::string function =
          signo == SIGUSR1 ? "SynchronizationSignal_ChangeParameter" : "SynchronizationSignal_Upgrade";
      EXPECT_EQ(jux::test::CountOf(jux::test::AllLogs(dir_.path()),
                                   "  " + function + ": Process " + std::to_string(child) +
                                       " in ./jux.pid is not wuva_image, no signal\n"),
                c.signalled ? 0u : 1u);
    }
  }
  Parameter_DebugPrintInformationFlag = 0;
}

// The lane controller does not hold keys 47 and 48 (48 is the camera
// password): their lines of the existing file are carried over, the last of
// each as the image service takes it, and the file stays owner-only.
TEST_F(SynchronizationSignalTest, ImageConfigKeepsKeys47And48) {
  const std::string eight =
      "7E=12345678901234567890\n7F=Key12345\n41=3\n42=30\n43=http://localhost/Zimdex/a/upload/stsToken\n44=\n"
      "45=1000000000000001\n46=http://localhost/Zimdex/a/upload/cb\n";
  struct Case {
    const char *what;
    std::string old;
    std::string kept;
  } cases[] = {
      {"no file", "", ""},
      {"neither key", "7E=1\n41=2\n", ""},
      {"both", "7E=1\n47=onvif\n41=2\n48=Cam#Pass=1\n", "47=onvif\n48=Cam#Pass=1\n"},
      {"the last of each, spaced keys, CR", "48=old\n 4 8 =new\r\n47=a\n=47=b\n480=x\n", "=47=b\n 4 8 =new\n"},
      {"only 48, no line end", "41=1\n48=pw", "48=pw\n"},
      // The image service's own line ends: each line after the first starts
      // with the "\r" of the one before.
      {"image service's \\n\\r line ends", "7E=1\n\r47=onvif\n\r48=Cam#Pass=1\n\r41=2\n\r", "47=onvif\n48=Cam#Pass=1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("image.conf");
    if (std::string(c.what) != "no file") WriteFile("image.conf", c.old);
    EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);
    EXPECT_EQ(ReadFile("image.conf"), eight + c.kept);
    struct stat st {};
    ASSERT_EQ(::stat("image.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second write keeps them again.
    EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);
    EXPECT_EQ(ReadFile("image.conf"), eight + c.kept);
  }
  // A file that exists but cannot be read is not rewritten (its keys would
  // be lost): reported as a file that cannot be opened.
  std::filesystem::remove("image.conf");
  std::filesystem::create_symlink("image.conf", "image.conf");  // a loop: ELOOP
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 255);
  EXPECT_TRUE(std::filesystem::is_symlink("image.conf"));
}

// The temporary file has a unique name, created exclusively and never
// through a link: a planted "image.conf.tmp" or "upgrade.conf.tmp" link
// redirects nothing and is left as it is.
TEST_F(SynchronizationSignalTest, PlantedTemporaryLinksRedirectNothing) {
  WriteFile("victim", "keep me\n");
  std::filesystem::create_symlink("victim", "image.conf.tmp");
  std::filesystem::create_symlink("victim", "upgrade.conf.tmp");
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);
  EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 254);
  EXPECT_EQ(ReadFile("victim"), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink("image.conf.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink("upgrade.conf.tmp"));
  EXPECT_FALSE(std::filesystem::is_symlink("image.conf"));
  EXPECT_EQ(ReadFile("image.conf").rfind("7E=12345678901234567890\n", 0), 0u);
  EXPECT_EQ(ReadFile("upgrade.conf"), "app=a\nmd5=b\nurl=c\nsize=1\n");
  // Nothing else is left behind.
  std::size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 5u);
}

}  // namespace
}  // namespace foundation_SynchronizationSignal_test
