// Every program's usage: --help prints it on standard output and exits 0,
// an option the program does not know prints it on standard error and
// exits non-zero, and neither starts anything or writes a file into the
// current directory. The lane controller and the
// image service keep their own command lines (tested with the programs);
// the stand-ins list their options and their standard-input commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JuxTestSupport.h"
#include "child_support.h"

namespace tools_ProgramUsage_test {

inline namespace local {

namespace fs = std::filesystem;

struct Case {
  const char *program;  // below the build directory
  std::vector<std::string> args;
  bool help;            // exit 0; otherwise a non-zero exit
  const char *says;     // a text the output holds
  // Where it stands: standard output for --help, standard error for a
  // usage error (a program's own refusal may say otherwise).
  bool onError = !help;
};

std::vector<std::string> Listing(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(ProgramUsage, HelpAndUnknownOptionsStartNothingAndWriteNothing) {
  const Case cases[] = {
      {"lane/WUV80XN", {"--help"}, true, "usage: WUV80XN [-p|-f|-q] [-p]"},
      {"lane/WUV80XN", {"-h"}, true, "iconv -c -f GBK -t UTF-8"},
      {"lane/WUV80XN", {"-f", "--help"}, true, "second argument  -p"},
      {"lane/WUV80XN", {"--log"}, false, "unknown option --log"},
      {"lane/WUV80XN", {"-q", "--print"}, false, "usage: WUV80XN"},
      {"imageservice/wuva_image", {"--help"}, true, "usage: wuva_image -image_root DIR"},
      // Anywhere among the arguments, as for the lane controller.
      {"imageservice/wuva_image", {"-image_root", "x", "--help"}, true, "usage: wuva_image -image_root DIR"},
      {"imageservice/wuva_image", {"-image_root", "-h"}, true, "usage: wuva_image -image_root DIR"},
      {"lane/WUV80XN", {"-q", "-p", "-h"}, true, "usage: WUV80XN"},
      {"imageservice/wuva_image", {"--image-root"}, false, "unknown option --image-root"},
      // A wrong first argument before a picture root: the service's own
      // refusal, as before.
      {"imageservice/wuva_image", {"--image-root", "pics"}, false, "Arguments error!!!", false},
      {"tools/camera_sim/camera_sim", {"--help"}, true, "plate PLATE [COLOUR] [PICTURE.jpg]"},
      {"tools/camera_sim/camera_sim", {"--port", "1"}, false, "usage: camera_sim"},
      {"tools/server_sim/server_sim", {"--help"}, true, "release PLATE CHANNEL FEE"},
      {"tools/server_sim/server_sim", {"--verbose"}, false, "usage: server_sim"},
      {"tools/cloud_sim/cloud_sim", {"--help"}, true, "No standard-input commands"},
      {"tools/cloud_sim/cloud_sim", {"--bucket", "b"}, false, "usage: cloud_sim"},
      {"tools/board_decode/board_decode", {"--help"}, true, "on standard input"},
      {"tools/board_decode/board_decode", {"--hex"}, false, "usage: board_decode"},
      {"tools/rtsp_sim/rtsp_sim", {"--help"}, true, "--refuse METHOD=STATUS"},
      {"tools/rtsp_sim/rtsp_sim", {"--tcp"}, false, "usage: rtsp_sim"},
      {"tools/etc_rsu_sim/etc_rsu_sim", {"--help"}, true, "deduct RESULT [DELAY_MS]"},
      {"tools/etc_rsu_sim/etc_rsu_sim", {"--port", "7313", "--plate", "x"}, false, "usage: etc_rsu_sim"},
      {"tools/lane_day/lane_day", {"--help"}, true, "--device-fault-every K"},
      {"tools/lane_day/lane_day", {"-h"}, true, "Runs a day of a parking lot"},
      {"tools/lane_day/lane_day", {"--soak"}, false, "usage: lane_day"},
      {"tools/lane_day/lane_day", {"--work", "d", "--days", "2"}, false, "usage: lane_day"},
  };
  int ran = 0;
  for (const Case &c : cases) {
    const fs::path program = fs::path(JUX_BINARY_DIR) / c.program;
    // The stand-ins' programs are left out of some builds (sanitizers).
    if (!fs::exists(program)) continue;
    ++ran;
    jux::test::TempDir dir;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const tools_test::ChildRun run = tools_test::RunChild(argv, dir.path(), 10000, true);
    const std::string what = std::string(c.program) + " " + c.args.front();
    const std::string both = "standard output:\n" + run.output + "standard error:\n" + run.errors;
    if (c.help) {
      EXPECT_EQ(run.status, 0) << what << "\n" << both;
    } else {
      EXPECT_GT(run.status, 0) << what << "\n" << both;
      EXPECT_LT(run.status, 256) << what << " must end by itself\n" << both;
    }
    EXPECT_NE((c.onError ? run.errors : run.output).find(c.says), std::string::npos)
        << what << ": on standard " << (c.onError ? "error" : "output") << "\n" << both;
    EXPECT_TRUE(Listing(dir.path()).empty()) << what << " left " << ::testing::PrintToString(Listing(dir.path()));
  }
  if (ran == 0) GTEST_SKIP() << "no program built under " << JUX_BINARY_DIR;
}

}  // namespace local

}  // namespace tools_ProgramUsage_test
