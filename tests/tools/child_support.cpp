/*
 * Runs a command line as a child process in a chosen directory and collects its exit status and
 * output. Standard input comes from /dev/null, and standard output and error go to temporary files
 * under /tmp, either merged or kept apart. The child gets a process group of its own. The parent
 * polls for the child's end until limit_ms runs out, kills the whole group, then reads the files
 * back into a ChildRun and deletes them.
 */
#include "child_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tools_test {

ChildRun RunChild(const std::vector<std::string> &argv, const std::filesystem::path &dir, int limit_ms,
                  bool errorsApart) {
  ChildRun run;
  char outName[] = "/tmp/jux-child-output-XXXXXX";
  char errName[] = "/tmp/jux-child-errors-XXXXXX";
  const int out = ::mkstemp(outName);
  if (out < 0) return run;
  // When errors are not kept apart, one descriptor serves both streams, so their writes interleave
  // in order.
  const int err = errorsApart ? ::mkstemp(errName) : out;
  if (err < 0) {
    ::close(out);
    ::unlink(outName);
    return run;
  }
  // The copy gives execv the non-const char pointers it needs, and it outlives the fork.
  std::vector<std::string> args = argv;
  std::vector<char *> cargs;
  for (auto &a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string where = dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    // Exit 126 marks a setup failure here, apart from 127 for a failed exec.
    if (in < 0 || ::chdir(where.c_str()) != 0) _exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The child inherits the parent's signal mask, and exec keeps it, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(cargs[0], cargs.data());
    _exit(127);
  }
  ::close(out);
  if (errorsApart) ::close(err);
  auto removeFiles = [&] {
    ::unlink(outName);
    if (errorsApart) ::unlink(errName);
  };
  if (pid < 0) {
    removeFiles();
    return run;
  }
  // Also set here: the kill below must reach the group even when the child
  // has not run its own setpgid yet.
  ::setpgid(pid, pid);
  int status = 0;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // Polls every 10 ms; a limit of 10000 gives about 1000 polls.
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  if (!ended) {
    ::waitpid(pid, &status, 0);
    run.status = -1;
  } else {
    // For example, a child killed by SIGKILL reports 1009.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::ifstream in(outName, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (errorsApart) {
    std::ifstream errors(errName, std::ios::binary);
    run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  }
  removeFiles();
  return run;
}

}  // namespace tools_test
