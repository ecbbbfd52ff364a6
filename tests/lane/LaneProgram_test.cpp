// The real lane controller, provisioned, against the camera stand-in on the
// camera's own address: plates arrive as plate events, the loops as IO
// events; the board's frames and the barrier come back as the commands the
// stand-in records, the stored passes are in the pass-record table.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "BoardRecording.h"
#include "CameraSim.h"
#include "JuxTestDir.h"
#include "Payloads.h"
#include "evtp.h"

namespace {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::TempWorkDir;
namespace fs = std::filesystem;

class Program {
 public:
  Program() {
    const std::string program = std::string(JUX_BINARY_DIR) + "/lane/WUV80XN";
    pid_ = fork();
    if (pid_ == 0) {
      int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("JUX_CAMERA_LOG_DIR", "camlog", 1);
      setenv("TZ", "UTC", 1);
      execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// GBK bytes of a few plate texts used below.
const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";  // 粤B12345
const std::string kBlue = "\xC0\xB6\xC9\xAB";                  // 蓝色

class LaneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
    jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                         "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
    chmod("WUV80XN.Parameter.DeviceId", 0600);
  }
  // Starts the stand-in and the program and waits until the board's start-up
  // configuration went out (the program's main loop then runs).
  void Start() {
    ASSERT_TRUE(sim.start()) << "127.0.0.1:8200/8117/8080 taken";
    program = std::make_unique<Program>();
    ASSERT_TRUE(Eventually([&] { return Board().size() >= 7; }, 20000)) << "no start-up frames";
    ASSERT_TRUE(Eventually([&] { return sim.events().heartbeat_count() > 0 || Board().size() >= 7; }, 5000));
  }
  std::vector<boardsim::BoardMessage> Board() { return boardsim::DecodeRs485Requests(sim.commands().requests()); }
  // Every LED and speech text the board was told, one string.
  std::string BoardTexts() {
    std::string all;
    for (const auto &m : Board()) all += boardsim::DescribeBoardMessage(m) + "\n";
    return all;
  }
  bool PushPlate(const std::string &plate) {
    return sim.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(plate, kBlue)));
  }
  // Loop levels as the camera reports them: 0 = a vehicle on the input.
  bool Io(uint8_t one, uint8_t two) {
    const bool sent = sim.events().send_plain(kEvtpIoEvent, camsim::io_levels_payload(one, two, 1, 1));
    // The tick samples every 100 ms and a loop counts after two samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return sent;
  }
  // Plate, record type and remote flag of every stored pass.
  std::vector<std::string> StoredPasses() {
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2("WUV80XN.Database.PassRecord", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT ucVehiclePlateNumber, ucRecordType, ucRemoteOperateFlag FROM Table_PassRecord",
                             -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::string row(reinterpret_cast<const char *>(sqlite3_column_blob(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0)));
          row = row.substr(0, row.find('\0'));
          for (int c = 1; c <= 2; ++c) {
            const unsigned char *v = static_cast<const unsigned char *>(sqlite3_column_blob(st, c));
            row += " " + std::to_string(sqlite3_column_bytes(st, c) > 0 ? v[0] : -1);
          }
          rows.push_back(row);
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
  }
  // The log is GBK; read as UTF-8.
  std::string Log() {
    const std::string gbk = AllLogs(dir.path());
    return boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbk.data()), gbk.size());
  }

  TempWorkDir dir;
  camsim::CameraSim sim{"127.0.0.1"};
  std::unique_ptr<Program> program;
};

TEST_F(LaneProgram, PlateAtAClosedEntranceShowsLaneClosed) {
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic", "[DeviceParameterDynamic]\nParaBusiness_RunningMode=0\n");
  Start();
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
  Start();
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return Log().find("识别到车牌，有触发地感") != std::string::npos; }, 10000)) << Log();
  ASSERT_TRUE(PushPlate(kPlate));
  ASSERT_TRUE(Eventually([&] { return Log().find("10 秒钟内与上一个车牌相同") != std::string::npos; }, 10000))
      << Log();
}

}  // namespace

namespace {

// A temporary vehicle waits for the server's decision (mode 3, the default),
// so one that drives through anyway is a forced passage: stored with record
// type 2 and remote flag 3.
TEST_F(LaneProgram, VehicleThatDrivesThroughIsStoredAsAForcedPassage) {
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                       "[DeviceParameterDynamic]\nExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n");
  Start();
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
