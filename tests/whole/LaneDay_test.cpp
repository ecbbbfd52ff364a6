// The demo's day with assertions: an entrance and an exit, each with its
// lane controller and image service in network namespaces of their own,
// against the camera, server, cloud and object-storage stand-ins, and the
// devices' stand-ins (transport-card reader, ETC units, scanner, card-number
// reader, gate board, a peer pair). Every step's checks hold; every picture
// stored is the object uploaded, none lost, none twice; every deduction the
// devices made reaches the server once with its fee and type.
#include <gtest/gtest.h>

#include <string>

#include "DaySteps.h"
#include "JuxTestSupport.h"
#include "LaneDay.h"

namespace {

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
  options.whiteList = {day::kWhiteListed, day::kListedCard};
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
  // The money: every deduction the devices made (transport card, both ETC
  // units) is stored, acknowledged once and kept nowhere else.
  EXPECT_EQ(t.deductionsMade, static_cast<int>(d.expectedDeductions().size()));
  EXPECT_GE(t.deductionsMade, 1);
  EXPECT_EQ(t.deductionsStored, t.deductionsMade);
  EXPECT_EQ(t.deductionsUploaded, t.deductionsMade);
  EXPECT_EQ(t.deductionsWaiting, 0);
  EXPECT_EQ(t.deductionsLost, 0);
  EXPECT_EQ(t.deductionsDuplicated, 0);
  // Every device step ran (the single-lane passage needs the ip program to
  // join its two namespaces; without it the step is left out).
  if (rig::CanLinkNamespaces()) {
    EXPECT_TRUE(d.leftOut().empty()) << ::testing::PrintToString(d.leftOut());
  }
  d.Stop();
  if (HasFailure()) ADD_FAILURE() << "timeline:\n" << Timeline(d);
}

}  // namespace
