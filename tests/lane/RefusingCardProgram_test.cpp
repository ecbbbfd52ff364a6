// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller on a card that refuses writes: its working
// directory is a small file system of its own whose root the test makes
// immutable, so that no file can be made there (SQLite's journal among
// them): every insert and delete of a record table is refused while the
// tables stay readable, as on a card gone read-only.
//
// A backlog of stored pass records acknowledged while the card refuses
// every delete goes up whole, each record once, and the vehicles let in
// meanwhile reach the server from memory ahead of it; a kill during the
// refusal loses none of them and costs the backlog a second upload. The
// pre-payment table a full card kept the lane from making at its first
// sign-in is made once there is room, and the next piece fills it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DownloadSim.h"
#include "ProgramFixture.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_RefusingCardProgram_test {

inline namespace local {

using rig::Eventually;

const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色
// 粤B3xxxx in GBK: the vehicles let in while the card refuses.
std::string Plate(int n) { return "\xD4\xC1" "B3" + std::to_string(1000 + n); }
constexpr int kVehicles = 5;
std::string Backlog(int n) { return "S" + std::to_string(10000 + n); }

// The directory's immutable flag: set, no entry can be made in it or
// removed from it (root included); the files in it stay writable.
bool Immutable(const std::filesystem::path &dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// The device clock (the lane's local time, UTC+8) an hour ago.
unsigned long AnHourAgo() { return static_cast<unsigned long>(std::time(nullptr)) + 28800 - 3600; }

class RefusingCardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!small.ok()) GTEST_SKIP() << "no small file system: " << small.error();
    if (!Immutable(dir.path(), true) || !Immutable(dir.path(), false)) GTEST_SKIP() << "no immutable flag here";
  }
  void TearDown() override { (void)Immutable(dir.path(), false); }

  // A lane with both loops whose plates of the vehicles are long-term
  // vehicles of the white list.
  void EntranceLane() {
    std::vector<std::string> plates;
    for (int n = 0; n < kVehicles; ++n) plates.push_back(Plate(n));
    ASSERT_TRUE(rig::SeedWhiteList(dir.path(), plates));
    ASSERT_TRUE(lane.StartServers());
    lane.WriteDeviceId();
    lane.WriteStatic(lane.ServerLines());
    lane.WriteDynamic(
        "ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\nParaBusiness_TempVehicleInMode=0\n"
        "ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n");
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
  }
  size_t Openings() {
    const std::vector<std::string> barrier = lane.Barrier();
    return static_cast<size_t>(std::count(barrier.begin(), barrier.end(), "open"));
  }
  void Io(uint8_t one, uint8_t two) {
    ASSERT_TRUE(lane.Io(one, two));
    // The tick samples every 100 ms and a loop counts after two samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // A listed vehicle drives onto loop one, is read and let in, and passes
  // both loops (its pass is stored, or kept, once it has passed).
  void Vehicle(int n) {
    const size_t before = Openings();
    ASSERT_NO_FATAL_FAILURE(Io(0, 1));
    ASSERT_TRUE(lane.PushPlate(Plate(n), kBlue));
    ASSERT_TRUE(Eventually([&] { return Openings() > before; }, 10000)) << "vehicle " << n;
    for (auto [one, two] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}})
      ASSERT_NO_FATAL_FAILURE(Io(static_cast<uint8_t>(one), static_cast<uint8_t>(two)));
  }
  // Acknowledged pass records by plate, over both servers.
  std::map<std::string, int> Acknowledged() {
    std::map<std::string, int> count;
    for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()})
      for (const auto &r : s->acknowledged_pass_records()) ++count[r.plate];
    return count;
  }
  size_t AcknowledgedOf(const std::string &prefix) {
    size_t n = 0;
    for (const auto &[plate, times] : Acknowledged()) n += plate.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void HoldPassUploads(bool hold) {
    for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()}) {
      s->script([hold](srvsim::Script &script) {
        if (hold) {
          script.withhold.insert(0x38);
        } else {
          script.withhold.erase(0x38);
        }
      });
    }
  }
  // Polled every 200 ms: a reader of the program's table must not keep its
  // writes from their lock.
  template <typename Condition>
  static bool SlowlyEventually(Condition condition, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 200) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
  }
  std::string Log() { return lane.Log(); }

  jux::test::TempWorkDir dir;
  // Mounted on the working directory before anything is written there.
  jux::test::SmallFileSystem small{dir.path(), 16ull << 20};
  rig::LaneStation lane{jux::test::LaneIn(dir.path())};
};

// The backlog's length: 200 stored records stayed inside the old bound of
// rows remembered as acknowledged, 1,100 go past it.
class RefusedBacklog : public RefusingCardProgram, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedBacklog, EveryVehicleReachesTheServerOnceWhileTheCardRefusesAndAKillLosesNone) {
  const int stored = GetParam();
  ASSERT_NO_FATAL_FAILURE(EntranceLane());
  std::vector<std::string> backlog;
  for (int n = 0; n < stored; ++n) backlog.push_back(Backlog(n));
  ASSERT_TRUE(rig::SeedPassRecords(dir.path(), backlog, AnHourAgo()));
  // The servers take the uploads but answer none until the card refuses.
  HoldPassUploads(true);
  lane.StartProgram();
  ASSERT_TRUE(lane.WaitBoardReady(20000));
  ASSERT_TRUE(Eventually([&] { return !lane.cloud().frames(0x38).empty() || !lane.front().frames(0x38).empty(); },
                         30000))
      << Log();
  ASSERT_TRUE(Immutable(dir.path(), true));
  HoldPassUploads(false);

  // Half the backlog is up (none of it deleted) when the vehicles come
  // (the servers answering nothing meanwhile): their passes are refused,
  // kept in memory, and go up in the next upload, ahead of the rest.
  const int waitMs = 60000 + stored * 400;
  ASSERT_TRUE(Eventually([&] { return AcknowledgedOf("S") >= static_cast<size_t>(stored / 2); }, waitMs))
      << AcknowledgedOf("S") << " acknowledged\n"
      << Log();
  HoldPassUploads(true);
  for (int n = 0; n < kVehicles; ++n) ASSERT_NO_FATAL_FAILURE(Vehicle(n));
  ASSERT_TRUE(Eventually([&] { return Log().find("pass of " + rig::Utf8(Plate(kVehicles - 1)) + " kept") != std::string::npos; },
                         10000))
      << Log();
  const size_t backlogBefore = AcknowledgedOf("S");
  HoldPassUploads(false);
  ASSERT_TRUE(Eventually([&] { return AcknowledgedOf("\xD4\xC1") == static_cast<size_t>(kVehicles); }, 60000))
      << Log();
  // The first upload after the answers came back carried them, ahead of
  // the backlog's rest.
  for (srvsim::ServerSim *server : {&lane.cloud(), &lane.front()}) {
    for (const srvsim::PassRecordUpload &upload : server->request_log().passUploads) {
      const auto vehicle = std::find_if(upload.records.begin(), upload.records.end(),
                                        [](const auto &r) { return r.plate.rfind("\xD4\xC1", 0) == 0; });
      if (vehicle == upload.records.end()) continue;
      ASSERT_GE(upload.records.size(), static_cast<size_t>(kVehicles));
      for (int n = 0; n < kVehicles; ++n) EXPECT_EQ(upload.records[n].plate, Plate(n)) << n;
      break;
    }
  }
  EXPECT_LT(backlogBefore, static_cast<size_t>(stored)) << "the backlog was up before the vehicles came";
  ASSERT_TRUE(Eventually([&] { return AcknowledgedOf("S") == static_cast<size_t>(stored); }, waitMs))
      << AcknowledgedOf("S") << " acknowledged\n"
      << Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::map<std::string, int> acknowledged = Acknowledged();
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(stored + kVehicles));
  for (const auto &[plate, times] : acknowledged) EXPECT_EQ(times, 1) << rig::Utf8(plate);
  for (int n = 0; n < kVehicles; ++n) EXPECT_EQ(acknowledged.count(Plate(n)), 1u) << n;
  EXPECT_EQ(Log().find("acknowledged pass records not deleted yet"), std::string::npos);
  EXPECT_NE(Log().find("PassRecord_AddRecordOrKeep: pass of "), std::string::npos) << "no pass was refused";
  // The card refused every delete and every insert: the backlog is still
  // on it, the vehicles' passes are not.
  EXPECT_EQ(lane.Passes().size(), static_cast<size_t>(stored));

  // Killed while the card still refuses, started again once it takes
  // writes: what the kill costs is the backlog's second upload (the lane's
  // memory of which rows the server had is gone); no vehicle is lost or
  // sent again, and the table ends empty.
  ASSERT_EQ(lane.program()->Stop(SIGKILL, 5000), 1000 + SIGKILL);
  ASSERT_TRUE(Immutable(dir.path(), false));
  lane.StartProgram();
  ASSERT_TRUE(SlowlyEventually([&] { return lane.Passes().empty(); }, waitMs)) << Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  acknowledged = Acknowledged();
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(stored + kVehicles));
  for (int n = 0; n < stored; ++n) EXPECT_EQ(acknowledged[Backlog(n)], 2) << Backlog(n);
  for (int n = 0; n < kVehicles; ++n) EXPECT_EQ(acknowledged[Plate(n)], 1) << n;
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedBacklog, ::testing::Values(200, 1100));

// Rows of the pre-payment table, as a reader of the file sees them; -1
// when the file holds no such table.
long long PrePaymentRows(const std::filesystem::path &dir) {
  sqlite3 *db = nullptr;
  long long rows = -1;
  const std::string file = (dir / "WUV80XN.Database.PrePayment").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *count = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Table_PrePayment;", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  }
  sqlite3_close(db);
  return rows;
}

// 粤B12345 in GBK: on the server's pre-payment list.
const std::string kPrePaid = "\xD4\xC1\x42\x31\x32\x33\x34\x35";

// An exit lane whose cloud server lists one pre-paid plate; the card full
// from the start (the table cannot be made at the first sign-in) or with
// room, as before. Either way the plate ends in the table and its vehicle
// leaves as a pre-paid one.
class PrePaymentAtFirstSignIn : public RefusingCardProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(PrePaymentAtFirstSignIn, TheListIsStoredOnceThereIsRoomAndAPlateOnItIsPrePaid) {
  const bool fullAtStart = GetParam();
  ASSERT_TRUE(lane.StartServers());
  lane.cloud().downloads().add_timed(srvsim::DownloadSim::kPrePayment, kPrePaid, 0, 0xFFFFFFFFu);
  lane.WriteDeviceId();
  lane.WriteStatic(lane.ServerLines());
  lane.WriteDynamic("ExistFlag_Ethernet=1\nParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=1\n");
  ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
  if (fullAtStart) {
    ASSERT_TRUE(small.Fill());
  }
  lane.StartProgram();
  ASSERT_TRUE(lane.WaitBoardReady(20000)) << "no start-up frames";

  if (fullAtStart) {
    // The first sign-in could not make the table: the piece is refused (the
    // log lines of a full card are lost: the file tells) and asked for
    // again.
    srvsim::DownloadSim &downloads = lane.cloud().downloads();
    ASSERT_TRUE(Eventually([&] { return downloads.pieces(srvsim::DownloadSim::kPrePayment) >= 1; }, 30000)) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(PrePaymentRows(dir.path()), -1);
    ASSERT_TRUE(Eventually([&] { return downloads.asked(srvsim::DownloadSim::kPrePayment).size() >= 2; }, 30000))
        << "the refused piece is asked for again";
    EXPECT_EQ(PrePaymentRows(dir.path()), -1);
    small.Free();
  }
  // The piece asked for next (16 s after the refused one) fills the table.
  ASSERT_TRUE(SlowlyEventually([&] { return PrePaymentRows(dir.path()) == 1; }, 60000)) << Log();
  EXPECT_EQ(Log().find("PrePayment_Refresh: ./WUV80XN.Database.PrePayment made anew") != std::string::npos,
            fullAtStart)
      << Log();

  // The pre-paid vehicle leaves: "已付费" with the see-off phrase, and the
  // barrier opens.
  ASSERT_TRUE(lane.PushPlate(kPrePaid, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << lane.BoardTexts() << Log();
  EXPECT_NE(lane.BoardTexts().find("已付费，欢迎再次光临"), std::string::npos) << lane.BoardTexts();
  EXPECT_NE(Log().find("Vehicle plate detect PrePayment Plate="), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Card, PrePaymentAtFirstSignIn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("FullAtStart") : std::string("Room");
                         });

}  // namespace
}  // namespace lane_RefusingCardProgram_test
