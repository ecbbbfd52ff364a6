// The library's load-time start: the time-zone thread following the zone
// file, and start and stop that never hold up a program (also a forked
// child) at exit.
//
// The zone file's location is read once when the program loads, so the
// thread is tested in a child copy of this program started with
// JUX_CAMERA_TIME_FILE pointing at a temporary file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "camera_support.h"
#include "dez_ezeder.h"

extern char **environ;

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_zone_test {

inline namespace local {

using Clock = std::chrono::steady_clock;

std::string current_tz() {
  const char *t = getenv("TZ");
  return t != nullptr ? t : "";
}

void write_zone_file(const std::string &path, const std::string &content) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::trunc) << content;
  std::filesystem::rename(tmp, path);  // the thread never sees half a file
}

// Waits until the child exits (at most ms); -1 when it had to be killed.
int wait_child(pid_t pid, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs only in the child started by FollowsTheZoneFile.
TEST(ZoneChild, DISABLED_FollowsTheZoneFile) {
  const char *path = getenv(kCameraZoneFileEnv);
  ASSERT_NE(path, nullptr);
  write_zone_file(path, "zone\nnet\nntp\n4\n");
  ASSERT_TRUE(camtest::eventually([] { return current_tz() == "GMT+08:00"; }, 3000));
  // Local time follows it: POSIX "GMT+08:00" is eight hours west of UTC.
  const time_t epoch = 0;
  struct tm local {};
  localtime_r(&epoch, &local);
  EXPECT_EQ(local.tm_hour, 16);

  // Rewriting the same index, an index outside 0..33, a file of fewer than
  // four lines or a fourth line that is not a number (it would read as 0,
  // GMT+12) changes nothing.
  setenv("TZ", "UTC0", 1);
  for (const char *content : {"zone\nnet\nntp\n4\n", "zone\nnet\nntp\n34\n",
                              "zone\nnet\nntp\n-1\n", "zone\nnet\n5\n", "zone\nnet\nntp\nabc\n",
                              "zone\nnet\nntp\n\n", "zone\nnet\nntp\n0x\n"}) {
    write_zone_file(path, content);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(current_tz(), "UTC0") << content;
  }
  write_zone_file(path, "zone\nnet\nntp\n 5 \r\n");
  EXPECT_TRUE(camtest::eventually([] { return current_tz() == "GMT+07:00"; }, 3000));
  // Index 0 written as a number is still GMT+12.
  write_zone_file(path, "zone\nnet\nntp\n0\n");
  EXPECT_TRUE(camtest::eventually([] { return current_tz() == "GMT+12:00"; }, 3000));
}

TEST(ZoneThread, FollowsTheZoneFile) {
  camtest::TempDir dir;
  const std::string file = (dir.path() / "time.txt").string();
  std::vector<std::string> env_text = {std::string(kCameraZoneFileEnv) + "=" + file, "TZ=UTC0"};
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("TZ=") && !v.starts_with(std::string(kCameraZoneFileEnv) + "=")) {
      env_text.push_back(v);
    }
  }
  std::vector<char *> envp;
  for (auto &v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ZoneChild.DISABLED_FollowsTheZoneFile";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  EXPECT_EQ(wait_child(pid, 30000), 0);
}

TEST(ZoneThread, InitIsOnceAndFiniStopsPromptly) {
  EXPECT_EQ(DEZ_EZEDER_Init(), 0);  // the load-time constructor ran already
  const auto start = Clock::now();
  DEZ_EZEDER_Fini();
  DEZ_EZEDER_Fini();  // a second stop does nothing
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(DEZ_EZEDER_Init(), 1);
  EXPECT_EQ(DEZ_EZEDER_Init(), 0);
}

TEST(ZoneThread, AForkedChildExitsWithoutWaitingForTheThread) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What the load-time destructor does at the child's exit. (_exit then:
    // leak checking in a forked copy of a threaded process is unreliable.)
    DEZ_EZEDER_Fini();
    _exit(0);
  }
  EXPECT_EQ(wait_child(pid, 5000), 0);
}

}  // namespace
}  // namespace camera_dez_zone_test
