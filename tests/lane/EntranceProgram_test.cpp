// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller at an entrance, against the camera stand-in: a
// white-listed plate opens the barrier (the stand-in records the camera's
// barrier command), the board greets it as "月租车" and its pass is in the
// pass-record table, also for a car that drove onto loop one while the
// camera's event channel was away; an unknown plate while temporary
// vehicles are not let in (mode 0) is refused with the refusal text and
// nothing opens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "JuxWhiteList.h"
#include "Payloads.h"
#include "ProgramFixture.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EntranceProgram_test {

inline namespace local {

using jux::test::CountOf;
using rig::Eventually;

// GBK bytes of the plates and colour used below.
const std::string kListedPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";   // 粤B12345
const std::string kUnknownPlate = "\xD4\xC1\x43\x39\x39\x39\x39\x39";  // 粤C99999
const std::string kBlue = "\xC0\xB6\xC9\xAB";                         // 蓝色

class EntranceProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    // The white list as the server would have sent it: the listed plate, a
    // long-term vehicle valid from 2000 to 2082.
    ASSERT_EQ(WhiteList_Initialize(), 0);
    PlateListItem item{};
    memcpy(item.ucVehiclePlateNumber, kListedPlate.data(), kListedPlate.size());
    item.tWhiteList.usStartDay = 0;
    item.tWhiteList.usEndDay = 30000;
    item.tWhiteList.ucLongType = 1;
    ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
  }
  void Start(const std::string &dynamic) {
    lane.WriteDynamic(dynamic);
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  }
  std::string BoardTexts() { return lane.BoardTexts(); }
  bool PushPlate(const std::string &plate) {
    return lane.PushPlate(plate, kBlue);
  }
  std::string Log() { return lane.Log(); }
};

TEST_F(EntranceProgram, WhiteListedPlateOpensTheBarrierAndIsStored) {
  ASSERT_NO_FATAL_FAILURE(Start("ParaBusiness_TempVehicleInMode=0\n"));
  ASSERT_EQ(Openings(), 0u);
  ASSERT_TRUE(PushPlate(kListedPlate));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << Log();
  EXPECT_NE(BoardTexts().find("月租车"), std::string::npos) << BoardTexts();
  // Read the table once the program has stored into it: a reader polling the
  // file meanwhile could keep the program's insert from its lock.
  ASSERT_TRUE(Eventually([&] { return Log().find("增加通行记录 16") != std::string::npos; }, 10000)) << Log();
  // The plate in GBK, record type 1, decided by the lane.
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kListedPlate + " 1 0"}));
}

// The camera's event channel goes away for a moment and a car drives onto
// loop one meanwhile: the camera's event of it reaches nobody. Back online,
// the lane reads the loops from the camera, so the car's plate is decided
// and let in (the lane took loop one as free, and the plate waited for the
// loop until it timed out).
TEST_F(EntranceProgram, ACarOnLoopOneWhenTheCameraComesBackIsLetIn) {
  ASSERT_NO_FATAL_FAILURE(Start("ParaBusiness_TempVehicleInMode=0\nExistFlag_GroundSenseOne=1\n"));
  const std::string online = "  OnDeviceEvent: 127.0.0.1当前状态:在线\n";
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), online) == 1; }, 10000)) << Log();
  camsim::EventService &events = lane.camera().events();
  events.stop();
  // At least one: a reconnect can slip in while the service closes.
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), "当前状态:离线") >= 1; }, 10000)) << Log();
  EXPECT_FALSE(events.send_plain(kEvtpIoEvent, camsim::io_levels_payload(0, 1, 1, 1))) << "nobody to take it";
  const size_t onlineBefore = CountOf(Log(), online);
  ASSERT_TRUE(events.start());
  ASSERT_TRUE(Eventually([&] { return CountOf(Log(), online) > onlineBefore; }, 10000)) << Log();

  ASSERT_TRUE(PushPlate(kListedPlate));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 8000)) << "the plate waited for loop one\n" << Log();
  EXPECT_NE(BoardTexts().find("月租车"), std::string::npos) << BoardTexts();
}

TEST_F(EntranceProgram, UnknownPlateIsRefusedWhenTemporaryVehiclesAreNotLetIn) {
  ASSERT_NO_FATAL_FAILURE(Start("ParaBusiness_TempVehicleInMode=0\n"));
  ASSERT_TRUE(PushPlate(kUnknownPlate));
  ASSERT_TRUE(Eventually([&] { return CountOf(BoardTexts(), "临时车禁止入场，如识别错请倒车") >= 1; }, 10000))
      << BoardTexts();
  // Give the lane a few more steps: still nothing opens, nothing is stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Openings(), 0u);
  EXPECT_TRUE(StoredPasses().empty());
}

}  // namespace
}  // namespace lane_EntranceProgram_test
