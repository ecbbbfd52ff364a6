// The recipe of docs/running.md, run as it stands: every "sh" block of the
// document, in order, in one shell, in a network namespace of its own and
// from a stand-in for the repository's root whose build/release is this
// build. So a command the document shows that no longer works fails here.
// Then what a person at the lane would have seen, from the files the recipe
// left: the provisioning page's answer, the board's welcome with the plate,
// the barrier opening, the pass record uploaded, the picture kept and
// stored. And the commands the README and the document give for reading
// the logs read them whole.
#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JuxSettings.h"
#include "JuxTestSupport.h"
#include "Loopback.h"
#include "child_support.h"

namespace tools_RunningRecipe_test {

inline namespace local {

namespace fs = std::filesystem;
using jux::test::ReadFile;

// The lines of every block fenced with "```sh", in document order.
std::string RecipeOf(const std::string &markdown) {
  std::string script;
  bool inside = false;
  size_t at = 0;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(at, end - at);
    at = end + 1;
    if (!inside) {
      inside = line == "```sh";
    } else if (line == "```") {
      inside = false;
    } else {
      script += line + "\n";
    }
  }
  return script;
}

TEST(RunningRecipe, ExtractsTheShellBlocksOnly) {
  const std::string doc =
      "# t\n\n    indented stays out\n\n```sh\na=1\necho $a\n```\ntext\n```text\nnot this\n```\n"
      "```sh\nb=2\n```\n";
  EXPECT_EQ(RecipeOf(doc), "a=1\necho $a\nb=2\n");
}

// The commands the README and this document give for reading the lane's
// output and logs (GBK), run as written (a pager replaced by cat) on a log
// whose middle line is an ETC HTTP unit's JSON in UTF-8: they read on to
// the end of the file.
TEST(RunningRecipe, TheLogReadingCommandsReadPastTheUtf8JsonLines) {
  const std::string gbkStart = "20261215 15:41:16 =  \xBE\xA9" "A12345 start\n";  // 京A12345
  const std::string json = "[DATA_IN]{\"plateNo\":\"粤B70007\",\"rCode\":\"0000\"}\n";
  const std::string gbkEnd = "20261215 15:41:17 =  \xBE\xA9" "A12345 end\n";
  jux::test::TempDir dir;
  for (const char *name : {"WUV80XN.Log.20261215.txt", "lane.out"})
    jux::test::WriteFile(dir.path() / name, gbkStart + json + gbkEnd);
  std::vector<std::string> commands;
  for (const char *doc : {"README.md", "docs/running.md"}) {
    std::string text = ReadFile(fs::path(JUX_SOURCE_DIR) / doc);
    for (char &c : text) c = c == '\n' ? ' ' : c;
    for (size_t at = text.find("`iconv "); at != std::string::npos; at = text.find("`iconv ", at + 1)) {
      const std::string command = text.substr(at + 1, text.find('`', at + 1) - at - 1);
      if (command.find("WUV80XN.Log") != std::string::npos || command.find("lane.out") != std::string::npos)
        commands.push_back(command);
    }
    const std::string recipe = RecipeOf(ReadFile(fs::path(JUX_SOURCE_DIR) / doc));
    for (size_t at = 0, end; (end = recipe.find('\n', at)) != std::string::npos; at = end + 1)
      if (recipe.compare(at, 6, "iconv ") == 0 && recipe.find("WUV80XN.Log", at) < end)
        commands.push_back(recipe.substr(at, end - at));
  }
  ASSERT_FALSE(commands.empty()) << "no iconv command for the logs in the README or docs/running.md";
  for (std::string command : commands) {
    if (const size_t pager = command.find("| less"); pager != std::string::npos) command.replace(pager, 6, "| cat");
    const tools_test::ChildRun run = tools_test::RunChild({"/bin/sh", "-c", command}, dir.path(), 10000, true);
    EXPECT_NE(run.output.find("京A12345 start"), std::string::npos) << command << "\n" << run.output << run.errors;
    // The recipe's grep keeps the plate's lines only; every command reads
    // on to the last line.
    EXPECT_NE(run.output.find("京A12345 end"), std::string::npos) << command << "\n" << run.output << run.errors;
  }
}

TEST(RunningRecipe, RunsAsWrittenAndTheCarGoesThrough) {
  const fs::path build = JUX_BINARY_DIR;
  // Builds without the stand-ins' programs (the sanitizer build) cannot run
  // it; anything else the recipe names must be there.
  if (!fs::exists(build / "tools/camera_sim/camera_sim")) GTEST_SKIP() << "the stand-ins' programs are not built here";
  const std::string recipe = RecipeOf(ReadFile(fs::path(JUX_SOURCE_DIR) / "docs" / "running.md"));
  ASSERT_NE(recipe.find("WUV80XN"), std::string::npos) << "no sh blocks in docs/running.md";
  // The stand-ins take the camera's ports, 10080 and 80: a namespace of this
  // test's own, whatever launched it.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  ASSERT_TRUE(standin::LoopbackUp());

  jux::test::TempDir root;
  fs::create_directories(root.path() / "build");
  fs::create_directory_symlink(build, root.path() / "build" / "release");
  // Whatever the recipe leaves running when it fails is stopped with it.
  jux::test::WriteFile(root.path() / "recipe.sh", "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + recipe);
  const tools_test::ChildRun run = tools_test::RunChild({"/bin/bash", "-e", "recipe.sh"}, root.path(), 100000);
  const fs::path work = root.path() / "build" / "by-hand";
  EXPECT_EQ(run.status, 0) << run.output << "\n---- camera.out\n"
                           << ReadFile(work / "camera.out") << "\n---- server.out\n"
                           << ReadFile(work / "server.out") << "\n---- cloud.out\n"
                           << ReadFile(work / "cloud.out");

  EXPECT_NE(run.output.find("初始化成功,相机将重启"), std::string::npos) << run.output;
  const std::string camera = ReadFile(work / "camera.out");
  const size_t welcome = camera.find("LedText");
  EXPECT_NE(camera.find("京A12345", welcome), std::string::npos) << camera;
  EXPECT_LT(welcome, camera.find("(barrier open)")) << camera;
  const std::string server = ReadFile(work / "server.out");
  EXPECT_NE(server.find("proof=ok"), std::string::npos);
  EXPECT_LT(server.find("command=33"), server.find("command=38")) << server;
  EXPECT_NE(run.output.find("Server 上传通行记录"), std::string::npos) << run.output;
  const std::string cloud = ReadFile(work / "cloud.out");
  EXPECT_NE(cloud.find(std::string("stored ") + jux::settings::kTenantId + "/"), std::string::npos) << cloud;
  bool kept = false;
  for (const auto &entry : fs::recursive_directory_iterator(work / "pics"))
    kept = kept || entry.path().extension() == ".jpg";
  EXPECT_TRUE(kept) << "no picture under " << (work / "pics");
}

}  // namespace local

}  // namespace tools_RunningRecipe_test
