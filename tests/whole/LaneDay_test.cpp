// The demo's day with assertions: an entrance and an exit, each with its
// lane controller and image service in network namespaces of their own,
// against the camera, server, cloud and object-storage stand-ins. Every
// step's checks hold; every picture stored is the object uploaded, none
// lost, none twice.
#include <gtest/gtest.h>

#include <string>

#include "DaySteps.h"
#include "JuxTestSupport.h"
#include "LaneDay.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_LaneDay_test {

inline namespace local {

std::string Timeline(day::Day &d) {
  std::string out;
  char at[32];
  for (const auto &l : d.timeline().Lines()) {
    std::snprintf(at, sizeof at, "%7.2fs  ", l.at);
    out += at + l.where + "  " + l.what + "\n";
  }
  return out;
}

TEST(LaneDay, TheWholeDayHoldsTogether) {
  std::string why;
  if (!rig::NetNamespace::Create(&why)) GTEST_SKIP() << "no network namespace here: " << why;
  jux::test::TempDir work;
  day::DayOptions options;
  options.work = work.path();
  options.binaryDir = JUX_BINARY_DIR;
  options.echo = false;
  options.whiteList = {day::kWhiteListed};
  day::Day d(options);
  std::string error;
  ASSERT_TRUE(d.Start(&error)) << error << "\n" << Timeline(d);

  std::vector<day::Check> checks = day::RunDay(d);
  for (const auto &c : day::CloseDay(d, 60000)) checks.push_back(c);
  for (const auto &c : checks) EXPECT_TRUE(c.ok) << c.step << ": " << c.what;

  const day::Totals t = d.Count();
  EXPECT_GT(t.vehicles, 0);
  EXPECT_EQ(t.picturesStored, static_cast<int>(d.captures().size()));
  EXPECT_EQ(t.picturesUploaded, static_cast<int>(d.captures().size()));
  EXPECT_EQ(t.picturesLost, 0);
  EXPECT_EQ(t.picturesDuplicated, 0);
  d.Stop();
  if (HasFailure()) ADD_FAILURE() << "timeline:\n" << Timeline(d);
}

}  // namespace
}  // namespace whole_LaneDay_test
