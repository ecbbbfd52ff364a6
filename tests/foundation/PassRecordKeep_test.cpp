// Pass records on a card that cannot take them: a record the table refuses
// is kept in memory and stored again once it can be, within a bound; a full
// file system gives up the room reserve and then today's log for a record,
// a table at a limit of its own keeps both.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JuxSettings.h"
#include "RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_PassRecordKeep_test {

inline namespace local {

using jux::test::Plate;
using jux::test::RecordTest;
using jux::test::SmallFileSystem;
namespace fs = std::filesystem;

constexpr std::uint32_t kNow = 1710000000;  // the fixture's device clock

PassRecordEntry Pass(const std::string &plate, std::uint32_t time) {
  PassRecordEntry e{};
  std::memcpy(e.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  e.ucRecordType = 1;
  e.ulDateTime = time;
  return e;
}

class PassRecordKeepTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    PassRecord_ForgetKeptRecords();
    ASSERT_EQ(PassRecord_GetCount(), 0);
  }
  void TearDown() override {
    PassRecord_ForgetKeptRecords();
    RecordTest::TearDown();
  }
  // "plate|time" of every stored pass, oldest first (the rows that fill
  // the table left out).
  static std::string Stored() {
    return Query(PassRecord_DatabaseFileName,
                 "SELECT ucVehiclePlateNumber, ulDateTime FROM Table_PassRecord WHERE ulDateTime >= 2000 "
                 "ORDER BY ulDateTime, rowid;");
  }
  // No further page fits the table (every insert meets SQLITE_FULL), or room
  // again.
  static void TableFull() {
    sqlite3 *db = PassRecord_DatabaseConnect.get();
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::uint32_t i = 0; i < 400; ++i) {
      const PassRecordEntry f = Pass("FILL", 1000 + i);
      if (PassRecord_AddRecord(&f) != 0) return;
    }
    FAIL() << "the table never filled up";
  }
  static void TableRoom() {
    ASSERT_EQ(sqlite3_exec(PassRecord_DatabaseConnect.get(), "PRAGMA max_page_count = 100000;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  static void DeleteFillers() {
    ASSERT_EQ(sqlite3_exec(PassRecord_DatabaseConnect.get(), "DELETE FROM Table_PassRecord WHERE ulDateTime < 2000;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
};

// With room a pass is stored at once and nothing is kept. A pass the table
// refuses is kept, tried again at most once a second of the device clock,
// stored before any newer one once there is room, and counted to be
// uploaded as any other.
TEST_F(PassRecordKeepTest, ARefusedPassIsKeptAndStoredOnceThereIsRoom) {
  const PassRecordEntry first = Pass("A1", kNow - 30);
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&first), 0);
  EXPECT_EQ(PassRecord_KeptCount(), 0u);
  EXPECT_EQ(Stored(), "A1|" + std::to_string(kNow - 30) + "\n");

  ASSERT_NO_FATAL_FAILURE(TableFull());
  const PassRecordEntry b = Pass("B2", kNow - 20);
  const PassRecordEntry c = Pass("C3", kNow - 20);
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&b), 254);
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&c), 254);
  EXPECT_EQ(PassRecord_KeptCount(), 2u);
  EXPECT_TRUE(Logged("  PassRecord_AddRecordOrKeep: pass of B2 kept, 1 waiting to be stored\n")) << Log();
  for (std::uint32_t second = 1; second <= 2; ++second) {
    ulSystemTimerCount = kNow + second;
    EXPECT_EQ(PassRecord_AddKeptRecords(), 0u);
    EXPECT_EQ(PassRecord_KeptCount(), 2u) << "still full: kept";
  }

  ASSERT_NO_FATAL_FAILURE(TableRoom());
  ASSERT_NO_FATAL_FAILURE(DeleteFillers());
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(PassRecord_AddKeptRecords(), 0u) << "tried already in this second";
  ulSystemTimerCount = kNow + 3;
  const unsigned short used = usPassRecordUseCount;
  EXPECT_EQ(PassRecord_AddKeptRecords(), 2u);
  EXPECT_EQ(PassRecord_KeptCount(), 0u);
  EXPECT_EQ(usPassRecordUseCount, used + 2);
  // A closed table (a count that failed) is opened again for the kept ones.
  ASSERT_NO_FATAL_FAILURE(TableFull());
  const PassRecordEntry d = Pass("D4", kNow - 10);
  const PassRecordEntry e = Pass("E5", kNow - 5);
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&d), 254);
  PassRecord_DatabaseConnect.reset();
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&e), 254) << "a kept one goes first";
  ulSystemTimerCount = kNow + 4;
  EXPECT_EQ(PassRecord_AddKeptRecords(), 2u);
  const std::string t = std::to_string(kNow - 20);
  EXPECT_EQ(Stored(), "A1|" + std::to_string(kNow - 30) + "\nB2|" + t + "\nC3|" + t + "\nD4|" +
                          std::to_string(kNow - 10) + "\nE5|" + std::to_string(kNow - 5) + "\n");
}

// The records kept are bounded: past the bound the oldest goes, each with a
// level-2 line; the rest are stored in their order once the table opens.
// (On a small file system of its own: its writes need not reach a disk.)
TEST_F(PassRecordKeepTest, KeptPassesAreBoundedAndTheOldestGoesFirst) {
  SmallFileSystem small(dir_.path(), 16ull << 20);
  if (!small.ok()) GTEST_SKIP() << small.error();
  ASSERT_EQ(PassRecord_GetCount(), 0);
  constexpr unsigned kCapacity = jux::settings::kPassRecordKeepCapacity;
  // A closed table refuses every row at once.
  PassRecord_DatabaseConnect.reset();
  for (unsigned i = 0; i < kCapacity + 2; ++i) {
    const PassRecordEntry p = Pass("K" + std::to_string(i), kNow - 5000 + i);
    ASSERT_EQ(PassRecord_AddRecordOrKeep(&p), 254);
  }
  EXPECT_EQ(PassRecord_KeptCount(), kCapacity);
  EXPECT_TRUE(Logged("  PassRecord_AddRecordOrKeep: " + std::to_string(kCapacity) +
                     " pass records waiting, the oldest (K0 at " + std::to_string(kNow - 5000) + ") dropped\n"))
      << Log().substr(0, 2000);
  EXPECT_TRUE(Logged("the oldest (K1 at "));
  EXPECT_FALSE(Logged("the oldest (K2 at "));

  ulSystemTimerCount = kNow + 1;
  EXPECT_EQ(PassRecord_AddKeptRecords(), kCapacity);
  EXPECT_EQ(Query(PassRecord_DatabaseFileName, "SELECT COUNT(*) FROM Table_PassRecord;"),
            std::to_string(kCapacity) + "\n");
  EXPECT_EQ(Query(PassRecord_DatabaseFileName,
                  "SELECT ucVehiclePlateNumber FROM Table_PassRecord ORDER BY rowid LIMIT 1;"),
            "K2\n");
}

// What a full card gives up for a pass record, step by step: first the old
// logs (as before), then, on a file system that is itself out of room, the
// room reserve, then today's log. A table at a limit of its own on a file
// system with room keeps both; with nothing left to give up the record is
// kept and stored once there is room again.
TEST_F(PassRecordKeepTest, AFullFileSystemGivesUpTheReserveThenTodaysLogForAPass) {
  SmallFileSystem small(dir_.path(), 1ull << 20);
  if (!small.ok()) GTEST_SKIP() << small.error();
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const fs::path reserve = jux::settings::kRecordReserveFileName;
  const std::string today = LogFileName();

  // Room for the reserve: it is put in place, of its full size.
  ASSERT_TRUE(RecordRoom_KeepReserve());
  EXPECT_EQ(fs::file_size(reserve), jux::settings::kRecordReserveBytes);
  const std::string todaysLines(48 * 1024, 'x');
  jux::test::WriteFile(today, todaysLines + "\n");

  // The table at a limit of its own, the file system with room: neither the
  // reserve nor today's log helps, and both stay.
  ASSERT_NO_FATAL_FAILURE(TableFull());
  const PassRecordEntry limited = Pass("L0", kNow - 50);
  EXPECT_EQ(PassRecord_AddRecord(&limited), 254);
  EXPECT_TRUE(fs::exists(reserve));
  EXPECT_NE(Log().find(todaysLines), std::string::npos) << "today's log kept";
  ASSERT_NO_FATAL_FAILURE(TableRoom());
  ASSERT_NO_FATAL_FAILURE(DeleteFillers());

  // The file system full: the reserve goes for the record.
  small.Fill();
  ASSERT_LT(small.FreeBytes(), 4096u);
  EXPECT_TRUE(RecordRoom_KeepReserve()) << "in place already";
  const PassRecordEntry first = Pass("F1", kNow - 40);
  EXPECT_EQ(PassRecord_AddRecord(&first), 0);
  EXPECT_FALSE(fs::exists(reserve));
  EXPECT_NE(Log().find(todaysLines), std::string::npos) << "today's log kept while the reserve did";
  EXPECT_TRUE(Logged("  PassRecord_Add: room reserve released for the row in ./WUV80XN.Database.PassRecord\n"));

  // Full again, no reserve: today's log goes for the next one.
  small.Fill();
  const PassRecordEntry second = Pass("S2", kNow - 30);
  EXPECT_EQ(PassRecord_AddRecord(&second), 0);
  EXPECT_EQ(Log().find(todaysLines), std::string::npos) << "today's log cut";
  EXPECT_TRUE(Logged(" cut for the row in ./WUV80XN.Database.PassRecord\n")) << Log();

  // Nothing left to give up: kept, and stored once there is room.
  fs::remove(today);
  small.Fill();
  const PassRecordEntry third = Pass("T3", kNow - 20);
  EXPECT_EQ(PassRecord_AddRecordOrKeep(&third), 254);
  EXPECT_FALSE(RecordRoom_KeepReserve()) << "no room for a reserve";
  small.Free();
  ulSystemTimerCount = kNow + 61;
  EXPECT_EQ(PassRecord_AddKeptRecords(), 1u);
  EXPECT_TRUE(fs::exists(reserve)) << "room again: the reserve is back";
  EXPECT_EQ(Stored(), "F1|" + std::to_string(kNow - 40) + "\nS2|" + std::to_string(kNow - 30) + "\nT3|" +
                          std::to_string(kNow - 20) + "\n");
}

}  // namespace
}  // namespace foundation_PassRecordKeep_test
