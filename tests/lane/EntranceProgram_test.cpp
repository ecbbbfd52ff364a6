// The real lane controller at an entrance, against the camera stand-in: a
// white-listed plate opens the barrier (the stand-in records the camera's
// barrier command), the board greets it as "月租车" and its pass is in the
// pass-record table; an unknown plate while temporary vehicles are not let in
// (mode 0) is refused with the refusal text and nothing opens.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "BoardRecording.h"
#include "CameraSim.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"
#include "Payloads.h"
#include "evtp.h"

namespace {

using jux::test::AllLogs;
using jux::test::CountOf;
using jux::test::TempWorkDir;
namespace fs = std::filesystem;

// The camera's barrier-opening command (its message type on the command
// service).
constexpr uint32_t kCameraOpenGateCommand = 0x5065;

// GBK bytes of the plates and colour used below.
const std::string kListedPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";   // 粤B12345
const std::string kUnknownPlate = "\xD4\xC1\x43\x39\x39\x39\x39\x39";  // 粤C99999
const std::string kBlue = "\xC0\xB6\xC9\xAB";                         // 蓝色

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
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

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

class EntranceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
    jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                         "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
    chmod("WUV80XN.Parameter.DeviceId", 0600);
    // The white list as the server would have sent it: the listed plate, a
    // long-term vehicle valid from 2000 to 2170.
    ASSERT_EQ(WhiteList_Initialize(), 0);
    PlateListItem item{};
    memcpy(item.ucVehiclePlateNumber, kListedPlate.data(), kListedPlate.size());
    item.tWhiteList.usStartDay = 0;
    item.tWhiteList.usEndDay = 62000;
    item.tWhiteList.ucLongType = 1;
    ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
  }
  void Start(const std::string &dynamic) {
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic", "[DeviceParameterDynamic]\n" + dynamic);
    ASSERT_TRUE(sim.start()) << "127.0.0.1:8200/8117/8080 taken";
    program = std::make_unique<Program>();
    ASSERT_TRUE(Eventually([&] { return Board().size() >= 7; }, 20000)) << "no start-up frames";
  }
  std::vector<boardsim::BoardMessage> Board() { return boardsim::DecodeRs485Requests(sim.commands().requests()); }
  std::string BoardTexts() {
    std::string all;
    for (const auto &m : Board()) all += boardsim::DescribeBoardMessage(m) + "\n";
    return all;
  }
  size_t Openings() {
    size_t n = 0;
    for (const auto &r : sim.commands().requests()) n += r.header.u32Type == kCameraOpenGateCommand ? 1 : 0;
    return n;
  }
  bool PushPlate(const std::string &plate) {
    return sim.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(plate, kBlue)));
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
  std::string Log() {
    const std::string gbk = AllLogs(dir.path());
    return boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbk.data()), gbk.size());
  }

  TempWorkDir dir;
  camsim::CameraSim sim{"127.0.0.1"};
  std::unique_ptr<Program> program;
};

TEST_F(EntranceProgram, WhiteListedPlateOpensTheBarrierAndIsStored) {
  Start("ParaBusiness_TempVehicleInMode=0\n");
  ASSERT_EQ(Openings(), 0u);
  ASSERT_TRUE(PushPlate(kListedPlate));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << Log();
  EXPECT_NE(BoardTexts().find("月租车"), std::string::npos) << BoardTexts();
  ASSERT_TRUE(Eventually([&] { return !StoredPasses().empty(); }, 10000)) << Log();
  // The plate in GBK, record type 1, decided by the lane.
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kListedPlate + " 1 0"}));
  EXPECT_NE(Log().find("增加通行记录 16"), std::string::npos) << Log();
}

TEST_F(EntranceProgram, UnknownPlateIsRefusedWhenTemporaryVehiclesAreNotLetIn) {
  Start("ParaBusiness_TempVehicleInMode=0\n");
  ASSERT_TRUE(PushPlate(kUnknownPlate));
  ASSERT_TRUE(Eventually([&] { return CountOf(BoardTexts(), "临时车禁止入场，如识别错请倒车") >= 1; }, 10000))
      << BoardTexts();
  // Give the lane a few more steps: still nothing opens, nothing is stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Openings(), 0u);
  EXPECT_TRUE(StoredPasses().empty());
}

}  // namespace
