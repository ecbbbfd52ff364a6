// scripts/demo as it stands, on stand-ins for its steps (the install, cmake,
// the day, unshare): every way out ends with a verdict line that names the
// step that failed, and the exit status goes with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "JuxTestSupport.h"
#include "child_support.h"

namespace tools_DemoScript_test {

inline namespace local {

namespace fs = std::filesystem;

void Executable(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  jux::test::WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// A copy of the repository's root holding the script and stand-ins that do
// what DEMO_STUB asks of them.
void StandIns(const fs::path &root) {
  Executable(root / "scripts" / "demo", jux::test::ReadFile(fs::path(JUX_SOURCE_DIR) / "scripts" / "demo"));
  Executable(root / "scripts" / "deps", "#!/bin/sh\n[ \"$DEMO_STUB\" = deps ] && { echo 'E: no network' >&2; exit 100; }\nexit 0\n");
  Executable(root / "stubs" / "cmake",
             "#!/bin/sh\n"
             "if [ \"$1\" = --build ]; then [ \"$DEMO_STUB\" = build ] && exit 1; exit 0; fi\n"
             "case \"$DEMO_STUB\" in configure|moved) echo 'CMake Error: not the same source' >&2; exit 1 ;; esac\n"
             "exit 0\n");
  // As root the script runs the day directly, else inside `unshare -rn`.
  Executable(root / "stubs" / "unshare", "#!/bin/sh\nshift\nexec \"$@\"\n");
  Executable(root / "build" / "release" / "tools" / "lane_day" / "lane_day",
             "#!/bin/sh\n"
             "echo '   0.00s  day       started'\n"
             "case \"$DEMO_STUB\" in\n"
             "  crash) kill -SEGV $$ ;;\n"
             "  failed) echo 'verdict: FAILED: 94 of 95 checks held (1 failed)'; exit 1 ;;\n"
             "esac\n"
             "echo 'verdict: passed: 95 of 95 checks held'\n");
  // A build tree made for a clone at another path.
  jux::test::WriteFile(root / "build" / "release" / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/old/clone\n");
}

TEST(DemoScript, EveryWayOutEndsWithAVerdictNamingTheStep) {
  struct Case {
    const char *stub;
    std::vector<std::string> args;
    int status;
    const char *lastLine;
  };
  const Case cases[] = {
      {"deps", {}, 1, "verdict: FAILED: the day did not run: the install step failed (scripts/deps)"},
      {"configure", {}, 1, "verdict: FAILED: the day did not run: the configure step failed (cmake -S . -B build/release)"},
      {"moved", {}, 1,
       "verdict: FAILED: the day did not run: the configure step failed (build/release was made for /old/clone: remove "
       "it and run again)"},
      {"build", {}, 1, "verdict: FAILED: the day did not run: the build failed"},
      {"crash", {}, 1, "verdict: FAILED: the day (lane_day) ended without its verdict: killed by signal 11 (see above)"},
      {"none", {"--fast"}, 2, "verdict: FAILED: the day did not run: unknown argument --fast"},
      // The day's own verdict, and its status.
      {"failed", {}, 1, "verdict: FAILED: 94 of 95 checks held (1 failed)"},
      {"none", {"--verbose"}, 0, "verdict: passed: 95 of 95 checks held"},
  };
  for (const Case &c : cases) {
    jux::test::TempDir root;
    StandIns(root.path());
    if (std::string(c.stub) != "moved") fs::remove(root.path() / "build" / "release" / "CMakeCache.txt");
    const char *path = std::getenv("PATH");
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "PATH=" + (root.path() / "stubs").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                     std::string("DEMO_STUB=") + c.stub, "/bin/bash", "scripts/demo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const tools_test::ChildRun run = tools_test::RunChild(argv, root.path(), 30000, true);
    std::string last = run.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.lastLine) << c.stub << "\n" << run.output << run.errors;
    EXPECT_EQ(run.status, c.status) << c.stub << "\n" << run.output << run.errors;
  }
}

}  // namespace local

}  // namespace tools_DemoScript_test
