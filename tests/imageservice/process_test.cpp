// The wuva_image program run in a temporary working directory: start-up,
// the pid file, reloads and orders signalled by the lane controller's side,
// signals during start-up, and a prompt orderly stop.
#include "JuxSynchronizationSignal.h"
#include "wuva_test_support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;

constexpr char kProgram[] = JUX_BINARY_DIR "/imageservice/wuva_image";

class ProgramTest : public InTempDir {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    InTempDir::TearDown();
  }
  void spawn(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kProgram, argv.data());
      _exit(127);
    }
  }
  std::string output() { return read_file("out.txt"); }
  // Waits (bounded, generously) for a condition; false when it never held.
  static bool wait_for(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
  bool output_has(const std::string &text, int count = 1) {
    return wait_for([&] {
      const std::string out = output();
      int seen = 0;
      for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
      return seen >= count;
    });
  }
  // Exit status, or -1 when the process did not end within the limit.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
};

const SynchronizationImageParameters kLaneValues{"12345678901234567890", "LaneKey8", "3", "15", "http://h/sts",
                                                 "T1", "C1", "http://h/cb"};

TEST_F(ProgramTest, StartsReloadsOnLaneSignalAndStops) {
  write_file("image.conf", "41=1\n");
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  EXPECT_EQ(read_file("jux.pid"), std::to_string(pid_));
  EXPECT_EQ(file_mode("jux.pid"), 0600u);
  EXPECT_TRUE(exists("jux.db"));

  // The lane controller rewrites the configuration and signals SIGUSR1.
  ASSERT_EQ(SynchronizationSignal_ChangeParameterWith(kLaneValues), 0);
  ASSERT_TRUE(output_has("reload config\n")) << output();
  ASSERT_TRUE(output_has("param name:44,value:T1\n")) << output();
  EXPECT_THAT(output(), HasSubstr("param name:41,value:3\n"));
  EXPECT_THAT(output(), Not(HasSubstr("LaneKey8")));
  EXPECT_EQ(file_mode("image.conf"), 0600u);

  // An upgrade order (SIGUSR2) is only recorded: the service stays up and
  // still answers the next reload.
  ASSERT_EQ(SynchronizationSignal_UpgradeWith({"wuva_image", "0123456789abcdef0123456789abcdef", "http://h/p", "42"}),
            0);
  ASSERT_EQ(SynchronizationSignal_ChangeParameterWith(kLaneValues), 0);
  ASSERT_TRUE(output_has("reload config\n", 2)) << output();

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  const std::string out = output();
  const std::vector<std::string> teardown = {"wuva image destroy!\n", "receiveimage destroy!\n",
                                             "handleimage destroy!\n", "config destroy!\n", "wuva image exit!\n"};
  std::size_t at = 0;
  for (const std::string &line : teardown) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
}

TEST_F(ProgramTest, StartLinesInOrder) {
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  const std::string out = output();
  const char *lines[] = {"ok in config root pool\n", "fail in open image.conf file: 2\n", "wuva_config_init success!\n",
                         "save path : pics\n",       "init db : jux.db\n",               "ok in upload cond\n",
                         "wuva_handleimage_init success!\n", "wuva_receiveimage_init success!\n",
                         "wuva image inited!\n"};
  std::size_t at = 0;
  for (const char *line : lines) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
}

// The lane controller may signal as soon as the pid file exists, while the
// service is still starting: the signals are only recorded.
TEST_F(ProgramTest, SignalsDuringStartUpDoNotEndTheService) {
  spawn({"-image_root", "pics"});
  ASSERT_TRUE(wait_for([] { return exists("jux.pid") && !read_file("jux.pid").empty(); }));
  for (int i = 0; i < 20; ++i) {
    for (int signo : {SIGUSR1, SIGUSR2, SIGHUP}) ::kill(pid_, signo);
  }
  ASSERT_TRUE(output_has("wuva image inited!\n")) << output();
  EXPECT_TRUE(output_has("reload config\n"));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);  // still running
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ProgramTest, FailedStartEndsWithMinusOne) {
  spawn({"-root", "pics"});
  EXPECT_EQ(wait_exit(), 255);
  EXPECT_THAT(output(), HasSubstr("Arguments error!!! Use ./wuva_image -image_root /mnt/mcard"));
  EXPECT_THAT(output(), HasSubstr("wuva_config_init failed!"));

  ASSERT_EQ(::mkdir("jux.db", 0700), 0);  // the index cannot be opened
  spawn({"-image_root", "pics"});
  EXPECT_EQ(wait_exit(), 255);
  EXPECT_THAT(output(), HasSubstr("error in initdb"));
  EXPECT_THAT(output(), HasSubstr("wuva_handleimage_init failed!"));
}

}  // namespace
