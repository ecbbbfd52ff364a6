// A lane decision opens while the camera does not take the barrier command:
// the command goes again once a second until the camera takes it, and the
// pass is stored only then. Beside the plain case (the barrier opens at
// once, the pass is stored on the next step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxWhiteList.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_FailedOpening_test {

inline namespace local {

using lanetest::LaneHarness;

// "京B12345" in GBK.
const std::string kPlate = "\xBE\xA9"
                           "B12345";

// An entrance that decides at once (no loops) with the plate on its white
// list (type 1, valid for a month).
void ListedEntrance(LaneHarness &lane) {
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  pDeviceParameterRunningInfo->TempVehicleFreeCount = 100;
  pDeviceParameterRunningInfo->TotalVehicleFreeCount = 100;
  ASSERT_EQ(WhiteList_Initialize(), 0);
  const int today = static_cast<int>((lane.Clock() - 946684800u) / 86400u);
  PlateListItem item{};
  memcpy(item.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
  item.tWhiteList.usStartDay = static_cast<uint16_t>(today - 1);
  item.tWhiteList.usEndDay = static_cast<uint16_t>(today + 30);
  item.tWhiteList.ucLongType = 1;
  item.tWhiteList.ucVehicleType = 1;
  ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
}

TEST(FailedOpening, ThePassIsStoredOnceTheBarrierCommandWentOut) {
  for (const bool cameraAway : {false, true}) {
    SCOPED_TRACE(cameraAway ? "camera away" : "camera there");
    LaneHarness lane;
    ListedEntrance(lane);
    lane.OpenGateFails(cameraAway);
    lane.PushPlate(kPlate);
    lane.Step();
    EXPECT_EQ(lane.Status(), 0x62);
    lane.Step();
    if (!cameraAway) {
      EXPECT_EQ(lane.Openings(), 1);
      EXPECT_EQ(lane.StoredPasses().size(), 1u);
      EXPECT_EQ(lane.Status(), 0x20);
      continue;
    }
    // Away: nothing opened, nothing stored, the lane holds the vehicle.
    for (int i = 0; i < 5; ++i) lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    EXPECT_TRUE(lane.StoredPasses().empty());
    EXPECT_EQ(lane.Status(), 0x62);
    EXPECT_NE(lane.Log().find("open gate failed"), std::string::npos);
    // Back within the same second: the next try waits for the next second.
    lane.OpenGateFails(false);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 0);
    lane.Seconds(1);
    lane.Step();
    EXPECT_EQ(lane.Openings(), 1);
    const std::vector<PassRecordEntry> stored = lane.StoredPasses();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(lanetest::PlateOf(stored[0].ucVehiclePlateNumber), kPlate);
    EXPECT_EQ(lane.Status(), 0x20);
  }
}

}  // namespace
}  // namespace lane_FailedOpening_test
