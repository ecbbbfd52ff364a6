// Hand-off files and signals to the image service.
#include "JuxSynchronizationSignal.h"
#include "JuxParameter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const char *path, const std::string &content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class SynchronizationSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    char tmpl[] = "/tmp/syncXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Signals that must not arrive here are held pending instead of ending
    // the test program, so a stray one can be seen.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old_mask_), 0);
  }
  void TearDown() override {
    // Consume anything pending before unblocking.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    struct timespec zero {};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    (void)::chdir(old_.c_str());
    std::filesystem::remove_all(dir_);
  }
  static bool pending(int signo) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signo) == 1;
  }
  std::string dir_, old_;
  sigset_t old_mask_;
};

const SynchronizationImageParameters kValues{"12345678901234567890", "Key12345", "3", "30",
                                             "http://localhost/Zimdex/a/upload/stsToken", "",
                                             "1000000000000001", "http://localhost/Zimdex/a/upload/cb"};

TEST_F(SynchronizationSignalTest, ImageConfigLinesAndPermissions) {
  write_file("image.conf", "old content that is much longer than the new one\n41=1\n41=1\n41=1\n41=1\n41=1\n");
  ::chmod("image.conf", 0644);
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);  // no pid file
  const std::string expected =
      "7E=12345678901234567890\n7F=Key12345\n41=3\n42=30\n43=http://localhost/Zimdex/a/upload/stsToken\n44=\n"
      "45=1000000000000001\n46=http://localhost/Zimdex/a/upload/cb\n";
  EXPECT_EQ(read_file("image.conf"), expected);
  struct stat st {};
  ASSERT_EQ(::stat("image.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written twice: still exactly the eight lines, and no side file remains.
  EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 254);
  EXPECT_EQ(read_file("image.conf"), expected);
  EXPECT_FALSE(std::filesystem::exists("image.conf.tmp"));
}

TEST_F(SynchronizationSignalTest, ValuesStayOnTheirLines) {
  SynchronizationImageParameters v = kValues;
  v.ParaCamera_TenantID = "123\n48=evil";
  v.ParaCamera_VehicleChannelID = "456\r\n";
  SynchronizationSignal_ChangeParameterWith(v);
  const std::string text = read_file("image.conf");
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
  EXPECT_EQ(read_file("upgrade.conf"), "app=" + std::string(32, 'a') + "\nmd5=" + std::string(33, 'm') +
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
    write_file("jux.pid", content);
    EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 0);
    EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 0);
    EXPECT_FALSE(pending(SIGUSR1));
    EXPECT_FALSE(pending(SIGUSR2));
  }
}

// A real process named in the pid file receives each signal with its value.
TEST_F(SynchronizationSignalTest, SignalsCarryTheirValues) {
  for (int signo : {SIGUSR1, SIGUSR2}) {
    pid_t child = fork();  // inherits the blocked mask
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signo);
      siginfo_t info{};
      struct timespec limit {5, 0};
      if (sigtimedwait(&set, &info, &limit) != signo) _exit(1);
      _exit(info.si_code == SI_QUEUE ? info.si_value.sival_int : 2);
    }
    ASSERT_GT(child, 0);
    write_file("jux.pid", std::to_string(child) + "\n");
    if (signo == SIGUSR1) {
      EXPECT_EQ(SynchronizationSignal_ChangeParameterWith(kValues), 0);
    } else {
      EXPECT_EQ(SynchronizationSignal_UpgradeWith({"a", "b", "c", "1"}), 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), signo == SIGUSR1 ? 10 : 12);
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
  EXPECT_EQ(read_file("image.conf"), "7E=12345678901234567890\n7F=" + std::string(32, 'K') +
                                         "\n41=3\n42=15\n43=http://h/sts\n44=\n45=C1\n46=" + std::string(64, 'c') +
                                         "\n");
  EXPECT_EQ(SynchronizationSignal_Upgrade(), 254);
  EXPECT_EQ(read_file("upgrade.conf"), "app=wuva_image\nmd5=" + std::string(33, 'm') +
                                           "\nurl=http://h/p.tar\nsize=" + std::string(10, '9') + "\n");

  // With a running image service named in the pid file, each entry point
  // reaches it with its own signal.
  for (int signo : {SIGUSR1, SIGUSR2}) {
    pid_t child = fork();  // inherits the blocked mask
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signo);
      struct timespec limit {5, 0};
      _exit(sigtimedwait(&set, nullptr, &limit) == signo ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    write_file("jux.pid", std::to_string(child));
    EXPECT_EQ(signo == SIGUSR1 ? SynchronizationSignal_ChangeParameter() : SynchronizationSignal_Upgrade(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signo;
  }
  run = saved_run;
  dyn = saved_dyn;
}

}  // namespace
