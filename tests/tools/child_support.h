// Runs a command line as a child in a directory of the test's choosing,
// with standard input empty and its output kept outside that directory,
// in a process group of its own: whatever it leaves running when it ends
// or runs out of time is killed with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tools_test {

struct ChildRun {
  int status = -1;     // exit status; 1000 + signal when killed; -1 when it outlived the limit
  std::string output;  // standard output and error, in order (standard output alone when kept apart)
  std::string errors;  // standard error, when kept apart
};

// argv[0] is the program's path. The child's group is killed once the run
// is over, at the latest after limit_ms. errorsApart: standard error goes
// to `errors`, not into `output`.
ChildRun RunChild(const std::vector<std::string> &argv, const std::filesystem::path &dir, int limit_ms,
                  bool errorsApart = false);

}  // namespace tools_test
