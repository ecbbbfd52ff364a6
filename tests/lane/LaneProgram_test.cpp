// The real lane controller, provisioned, against the camera stand-in on the
// camera's own address: plates arrive as plate events, the loops as IO
// events; the board's frames and the barrier come back as the commands the
// stand-in records, the stored passes are in the pass-record table.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_LaneProgram_test {

inline namespace local {

using jux::test::CountOf;
using rig::Eventually;

// GBK bytes of a few plate texts used below.
const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345
const std::string kBlue = "\xC0\xB6\xC9\xAB";                  // 蓝色

class LaneProgram : public jux::test::LaneProgramFixture {
 protected:
  // Starts the stand-in and the program and waits until the board's start-up
  // configuration went out (the program's main loop then runs).
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
    ASSERT_TRUE(Eventually([&] { return lane.camera().events().heartbeat_count() > 0 || Board().size() >= 7; }, 5000));
  }
  std::vector<boardsim::BoardMessage> Board() { return lane.Board(); }
  // Every LED and speech text the board was told, one string.
  std::string BoardTexts() { return lane.BoardTexts(); }
  bool PushPlate(const std::string &plate) { return lane.PushPlate(plate, kBlue); }
  // Loop levels as the camera reports them: 0 = a vehicle on the input.
  bool Io(uint8_t one, uint8_t two) {
    const bool sent = lane.Io(one, two, 1, 1);
    // The tick samples every 100 ms and a loop counts after two samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return sent;
  }
  // Plate, record type and remote flag of every stored pass.
  std::vector<std::string> StoredPasses() {
    std::vector<std::string> rows;
    for (const rig::PassRow &r : lane.Passes())
      rows.push_back(r.plate + " " + std::to_string(r.recordType) + " " + std::to_string(r.remote));
    return rows;
  }
  // The log is GBK; read as UTF-8.
  std::string Log() { return lane.Log(); }
};

TEST_F(LaneProgram, PlateAtAClosedEntranceShowsLaneClosed) {
  lane.WriteDynamic("ParaBusiness_RunningMode=0\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Each announcement shows "车道关闭" and speaks this once.
  const std::string spoken = "请注意：车道关闭，请绕行";
  // The idle lane notices the closed lane once by itself...
  ASSERT_TRUE(Eventually([&] { return CountOf(BoardTexts(), spoken) >= 1; }, 10000)) << BoardTexts();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountOf(BoardTexts(), spoken), 1u) << "silent while closed";
  // ...and turns every plate away with the announcement.
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return CountOf(BoardTexts(), spoken) >= 2; }, 10000)) << BoardTexts();
  bool shown = false;
  for (const auto &m : Board()) {
    if (m.name != "LedText") continue;
    for (const auto &line : m.lines) shown = shown || line.text == "车道关闭";
  }
  EXPECT_TRUE(shown) << BoardTexts();
}

TEST_F(LaneProgram, RepeatedPlateWithinTenSecondsIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return Log().find("识别到车牌，有触发地感") != std::string::npos; }, 10000)) << Log();
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return Log().find("10 秒钟内与上一个车牌相同") != std::string::npos; }, 10000))
      << Log();
}

}  // namespace

inline namespace local {

// A temporary vehicle waits for the server's decision (mode 3, the default),
// so one that drives through anyway is a forced passage: stored with record
// type 2 and remote flag 3.
TEST_F(LaneProgram, VehicleThatDrivesThroughIsStoredAsAForcedPassage) {
  lane.WriteDynamic("ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return Log().find("等待触发地感中") != std::string::npos; }, 10000)) << Log();
  for (auto [one, two] : {std::pair{0, 1}, std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}})
    ASSERT_TRUE(Io(static_cast<uint8_t>(one), static_cast<uint8_t>(two)));
  ASSERT_TRUE(Eventually([&] { return !StoredPasses().empty(); }, 10000)) << Log();
  // Each value of a record is stored as its byte: the plate in GBK, type 2,
  // remote flag 3.
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kPlate + " 2 3"}));
  const std::string log = Log();
  EXPECT_NE(log.find("等待到了触发地感触发"), std::string::npos) << log;
  EXPECT_NE(log.find("保存冲卡记录4"), std::string::npos) << log;
  EXPECT_NE(log.find("增加通行记录 6"), std::string::npos) << log;
}

}  // namespace
}  // namespace lane_LaneProgram_test
