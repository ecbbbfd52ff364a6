// Pass-record, deduction and single-gate tables.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "JuxParameter.h"
#include "RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_PassRecord_test {

inline namespace local {

using jux::test::Plate;
using jux::test::PlateOf;
using jux::test::RecordTest;

PassRecordEntry MakePass(const std::string &plate, std::uint32_t time, unsigned char type = 1) {
  PassRecordEntry e{};
  std::memcpy(e.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  e.ucRecordType = type;
  std::memcpy(e.ucVehiclePlateAuxNumber, "AUX\0X\0\0\0\0\x7f", 10);
  e.ucVehicleType = 2;
  e.ucVehicleColor = 3;
  e.ucVehicleBrand = 0;  // a NUL one-byte field must come back as 0
  e.ulDateTime = time;
  e.ucRemoteOperateFlag = 5;
  e.ucReliabilityFlag = 6;
  e.ucReserved = 1;
  return e;
}

PayByCardRecordEntry MakeDeduction(const std::string &plate, std::uint32_t time, unsigned char juxFlag = 0,
                                   unsigned char cardFlag = 0) {
  PayByCardRecordEntry e{};
  std::memcpy(e.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  e.ulDateTime = time;
  e.PlateType = 7;
  e.Minutes = 0xFFFFFFF0u;
  e.ParkingFee = 65535;
  e.RealFee = 120;
  e.Discount = 3;
  e.Payed = 4;
  e.DeductType = 2;
  e.InfoVersion = 1;
  e.RecordType = 0x91;
  for (std::size_t i = 0; i < sizeof e.DeductInfo; ++i) e.DeductInfo[i] = static_cast<unsigned char>(i * 7);
  e.UploadJUXFlag = juxFlag;
  e.UploadCardFlag = cardFlag;
  return e;
}

std::vector<std::string> OldestPlates(unsigned char n) {
  std::vector<PassRecordEntry> out(n);
  const unsigned char got = PassRecord_FindRecordEx(out.data(), n);
  std::vector<std::string> plates;
  for (unsigned char i = 0; i < got && got != 255; ++i) plates.push_back(PlateOf(out[i].ucVehiclePlateNumber));
  return plates;
}

// ------------------------------------------------------------ layouts --

TEST(RecordLayout, FieldOffsetsMatchTheWireAndFileImages) {
  struct Case {
    const char *field;
    std::size_t offset, expected;
  };
  const Case cases[] = {
      {"Pass.ucRecordType", offsetof(PassRecordEntry, ucRecordType), 10},
      {"Pass.ucVehiclePlateAuxNumber", offsetof(PassRecordEntry, ucVehiclePlateAuxNumber), 11},
      {"Pass.ucVehicleBrand", offsetof(PassRecordEntry, ucVehicleBrand), 23},
      {"Pass.ulDateTime", offsetof(PassRecordEntry, ulDateTime), 24},
      {"Pass.ucReserved", offsetof(PassRecordEntry, ucReserved), 30},
      {"Pay.ulDateTime", offsetof(PayByCardRecordEntry, ulDateTime), 10},
      {"Pay.Minutes", offsetof(PayByCardRecordEntry, Minutes), 15},
      {"Pay.Payed", offsetof(PayByCardRecordEntry, Payed), 25},
      {"Pay.RecordType", offsetof(PayByCardRecordEntry, RecordType), 29},
      {"Pay.DeductInfo", offsetof(PayByCardRecordEntry, DeductInfo), 30},
      {"Pay.UploadJUXFlag", offsetof(PayByCardRecordEntry, UploadJUXFlag), 180},
      {"Door.ulDateTime", offsetof(SingleDoorEntry, ulDateTime), 11},
      {"Door.ucTail", offsetof(SingleDoorEntry, ucTail), 16},
      {"List.ulEndDateTime", offsetof(PlateListEntry, ulEndDateTime), 14},
      {"List.ucVehicleState", offsetof(PlateListEntry, ucVehicleState), 20},
      {"Item.ucListVersion", offsetof(PlateListItem, ucListVersion), 20},
  };
  for (const Case &c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
  PlateListItem item{};
  const auto *base = reinterpret_cast<const unsigned char *>(&item);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&item.tWhiteList.ucAction) - base, 19);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&item.tWhiteList.ucLongType) - base, 14);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&item.tTimed.ulEndDateTime) - base, 14);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&item.tTimed.ucState) - base, 19);
}

// -------------------------------------------------------- pass records --

class PassRecordTest : public RecordTest {};

TEST_F(PassRecordTest, CountCreatesTheTableInItsOwnFile) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_TRUE(std::filesystem::exists("WUV80XN.Database.PassRecord"));
  EXPECT_EQ(usPassRecordUseCount, 0);
  EXPECT_EQ(usPassRecordFreeCount, 17920);
  EXPECT_NE(PassRecord_DatabaseConnect.get(), nullptr);  // stays open

  const PassRecordEntry a = MakePass("A1", 100);
  ASSERT_EQ(PassRecord_AddRecord(&a), 0);
  ASSERT_EQ(PassRecord_AddRecord(&a), 0);
  EXPECT_EQ(usPassRecordUseCount, 2);
  EXPECT_EQ(usPassRecordFreeCount, 17918);

  // Re-created: empty again, closed until counted.
  ASSERT_EQ(PassRecord_Initialize(), 0);
  EXPECT_TRUE(PassRecord_DatabaseConnect == nullptr);
  EXPECT_TRUE(Logged("  PassRecord_Initialize: init db : ./WUV80XN.Database.PassRecord\n"));
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);

  // A deleted file is counted as a new, empty table.
  PassRecord_DatabaseConnect.reset();
  std::filesystem::remove("WUV80XN.Database.PassRecord");
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(usPassRecordFreeCount, 17920);
}

// Records, lists and the daily log hold plates, times and payments: they
// are created readable by the owner and group only, whatever the table
// operation that creates them, also with a permissive umask. Files that
// already exist keep their mode.
TEST_F(PassRecordTest, RecordListAndLogFilesAreCreatedOwnerAndGroupOnly) {
  const mode_t old_umask = ::umask(0);
  auto mode_of = [](const char *path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st.st_mode & 07777;
  };
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(mode_of("WUV80XN.Database.PassRecord"), 0640u);
  const PassRecordEntry a = MakePass("A1", 100);
  ASSERT_EQ(PassRecord_AddRecord(&a), 0);
  EXPECT_EQ(mode_of("WUV80XN.Database.PassRecord"), 0640u);
  ASSERT_EQ(PassRecord_Initialize(), 0);  // removed and made anew
  EXPECT_EQ(mode_of("WUV80XN.Database.PassRecord"), 0640u);
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  EXPECT_EQ(mode_of("WUV80XN.Database.PayByCardRecord"), 0640u);
  ASSERT_EQ(WhiteList_GetCount(), 0);
  EXPECT_EQ(mode_of("WUV80XN.Database.WhiteList"), 0640u);
  Debug_PrintInformation(4, "  Test: a line\n");
  EXPECT_EQ(mode_of("WUV80XN.Log.20240306.txt"), 0640u);

  // An existing file is not touched.
  CloseAll();
  ASSERT_EQ(::chmod("WUV80XN.Database.WhiteList", 0600), 0);
  ASSERT_EQ(WhiteList_GetCount(), 0);
  EXPECT_EQ(mode_of("WUV80XN.Database.WhiteList"), 0600u);
  ::umask(old_umask);
}

TEST_F(PassRecordTest, RecordsComeBackByteForByteOldestFirst) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  // Quotes, SQL and NULs in a plate are plain data.
  const std::string plates[] = {"'); DROP", std::string("A\0B\"C'", 6), "x' OR '1'=", "\xd4\xc1" "B12345"};
  const std::uint32_t times[] = {300, 100, 0x90000000u, 200};  // one past 2038 in the signed column
  for (int i = 0; i < 4; ++i) {
    const PassRecordEntry e = MakePass(plates[i], times[i], static_cast<unsigned char>(i));
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }
  PassRecordEntry out[6];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(PassRecord_FindRecordEx(out, 6), 4);
  // Ordered by the stored signed form, as the table has always sorted.
  const int order[] = {2, 1, 3, 0};
  for (int i = 0; i < 4; ++i) {
    const PassRecordEntry want = MakePass(plates[order[i]], times[order[i]], static_cast<unsigned char>(order[i]));
    EXPECT_EQ(std::memcmp(&out[i], &want, sizeof want), 0) << "row " << i;
  }
  EXPECT_EQ(std::memcmp(&out[4], std::string(31, '\xEE').data(), 31), 0);  // untouched
  EXPECT_EQ(Query(PassRecord_DatabaseFileName, "SELECT COUNT(*) FROM Table_PassRecord;"), "4\n");
}

// The server reads six, uploads them and deletes "the six oldest": several
// records of one second must neither vanish unread nor be skipped.
TEST_F(PassRecordTest, DeleteRemovesExactlyTheRowsAFindReturned) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const std::pair<const char *, std::uint32_t> rows[] = {{"P1", 10}, {"P2", 10}, {"P3", 10}, {"P4", 5},
                                                         {"P5", 10}, {"P6", 20}, {"P7", 10}, {"P8", 5}};
  for (const auto &[plate, time] : rows) {
    const PassRecordEntry e = MakePass(plate, time);
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }
  EXPECT_EQ(OldestPlates(1), std::vector<std::string>{Plate("P4").str()});
  ASSERT_EQ(PassRecord_DeleteRecordEx(1), 0);
  EXPECT_EQ(usPassRecordUseCount, 7);

  const auto six = OldestPlates(6);
  std::vector<std::string> expected;
  for (const char *p : {"P8", "P1", "P2", "P3", "P5", "P7"}) expected.push_back(Plate(p).str());
  EXPECT_EQ(six, expected);
  ASSERT_EQ(PassRecord_DeleteRecordEx(6), 0);
  EXPECT_EQ(OldestPlates(6), std::vector<std::string>{Plate("P6").str()});
  EXPECT_EQ(usPassRecordUseCount, 1);

  // Asking for more than there is neither wraps the counter nor fails.
  ASSERT_EQ(PassRecord_DeleteRecordEx(6), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);
  EXPECT_EQ(usPassRecordFreeCount, 17920);
}

TEST_F(PassRecordTest, PassWithoutTimeAndPlateIsDiscarded) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  PassRecord_SetLaneStatusReader([](unsigned char *s, unsigned char *sub) {
    *s = 0x22;
    *sub = 3;
  });
  const PassRecordEntry empty = MakePass("", 0);
  const PassRecordEntry generated = MakePass("JX9123456", 0);
  const PassRecordEntry real = MakePass("B12345", 0);
  EXPECT_EQ(PassRecord_AddRecord(&empty), 0);
  EXPECT_EQ(PassRecord_AddRecord(&generated), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);
  EXPECT_TRUE(Logged("  PassRecord_Add: ulDateTime==0,NoPlate, Discard, Status=34, SubStatus=3\n"));
  EXPECT_EQ(PassRecord_AddRecord(&real), 0);
  EXPECT_EQ(usPassRecordUseCount, 1);
  EXPECT_TRUE(Logged("  PassRecord_Add: ulDateTime==0,ucVehiclePlateNumber=B12345, Status=34, SubStatus=3\n"));
  PassRecord_SetLaneStatusReader(nullptr);
}

TEST_F(PassRecordTest, FindTrustsAZeroCounterWithoutQuerying) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const PassRecordEntry e = MakePass("B1", 1);
  ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  usPassRecordUseCount = 0;
  PassRecordEntry out[1];
  EXPECT_EQ(PassRecord_FindRecordEx(out, 1), 0);
  EXPECT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(PassRecord_FindRecordEx(out, 1), 1);
}

TEST_F(PassRecordTest, ClearKeepsThirtyDaysAndCountsAgain) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const std::uint32_t now = 1710000000;
  ulSystemTimerCount = now;
  for (std::uint32_t t : {now - 2592001, now - 2592000, now - 5, now}) {
    const PassRecordEntry e = MakePass("C" + std::to_string(t % 100), t);
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }
  usPassRecordUseCount = 99;  // drift, corrected by the count of the clear
  ASSERT_EQ(PassRecord_ClearRecord(), 0);
  EXPECT_EQ(usPassRecordUseCount, 3);
  EXPECT_NE(PassRecord_DatabaseConnect.get(), nullptr);

  // A clock still near zero (board clock unset) must not wipe the table.
  ulSystemTimerCount = 10800;
  ASSERT_EQ(PassRecord_ClearRecord(), 0);
  EXPECT_EQ(usPassRecordUseCount, 3);
}

TEST_F(PassRecordTest, ClosedTableRefusesEveryOperation) {
  PassRecordEntry e = MakePass("Z1", 5);
  PayByCardRecordEntry d = MakeDeduction("Z1", 5);
  SingleDoorEntry s{0xAA, {'Z', '1'}, 5, 0, 0x55};
  unsigned char buffer[180];
  struct Case {
    const char *log;
    unsigned char result;
  };
  const Case cases[] = {
      {"  PassRecord_Add: PassRecord_DatabaseConnect=NULL ./WUV80XN.Database.PassRecord Failed\n",
       PassRecord_AddRecord(&e)},
      {"  PassRecord_Delete: PassRecord_DatabaseConnect=NULL ./WUV80XN.Database.PassRecord Failed\n",
       PassRecord_DeleteRecordEx(1)},
      {"  PassRecord_FindRecordEx: PassRecord_DatabaseConnect=NULL ./WUV80XN.Database.PassRecord Failed\n",
       PassRecord_FindRecordEx(&e, 1)},
      {"  PassRecord_ClearRecord: PassRecord_DatabaseConnect=NULL ./WUV80XN.Database.PassRecord Failed\n",
       PassRecord_ClearRecord()},
      {"  PayByCardRecord_Add: PayByCardRecord_DatabaseConnect=NULL ./WUV80XN.Database.PayByCardRecord Failed\n",
       PayByCardRecord_AddRecord(&d)},
      {"  PayByCardRecord_Delete: PayByCardRecord_DatabaseConnect=NULL ./WUV80XN.Database.PayByCardRecord Failed\n",
       PayByCardRecord_DeleteRecordEx(1, 1)},
      {"  PayByCardRecord_FindRecordEx: PayByCardRecord_DatabaseConnect=NULL ./WUV80XN.Database.PayByCardRecord "
       "Failed\n",
       PayByCardRecord_FindRecordEx(buffer, 1, 1)},
      {"  PayByCardRecord_ClearRecord: PayByCardRecord_DatabaseConnect=NULL ./WUV80XN.Database.PayByCardRecord "
       "Failed\n",
       PayByCardRecord_ClearRecord()},
      {"  SingleDoorRecord_Add: SingleDoorRecord_DatabaseConnect=NULL ./WUV80XN.Database.SingleDoorRecord Failed\n",
       SingleDoorRecord_AddRecord(&s)},
      {"  SingleDoorRecord_DeleteRecord: SingleDoorRecord_DatabaseConnect=NULL ./WUV80XN.Database.SingleDoorRecord "
       "Failed\n",
       SingleDoorRecord_DeleteRecord(&s)},
      {"  * SingleDoorRecord_FindRecordEx: SingleDoorRecord_DatabaseConnect=NULL "
       "./WUV80XN.Database.SingleDoorRecord Failed\n",
       SingleDoorRecord_FindRecordEx(&s)},
      {"  SingleDoorRecord_ClearRecord: SingleDoorRecord_DatabaseConnect=NULL ./WUV80XN.Database.SingleDoorRecord "
       "Failed\n",
       SingleDoorRecord_ClearRecord()},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, 255) << c.log;
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  EXPECT_EQ(PassRecord_DeleteRecord(), 255);
  EXPECT_EQ(PassRecord_FindRecord(), 255);
  EXPECT_FALSE(std::filesystem::exists("WUV80XN.Database.PassRecord"));
}

// A file that SQLite finds to be no database is set aside with its bytes
// (dated by the device clock) and the table starts afresh, so passes and
// payments are stored again. Other failures keep their error results.
TEST_F(PassRecordTest, CorruptOrUnreadableFileIsAnErrorNotACrash) {
  const std::string garbage(4096, 'G');
  jux::test::WriteFile("WUV80XN.Database.PassRecord", garbage);
  EXPECT_EQ(PassRecord_GetCount(), 0);
  EXPECT_TRUE(Logged("  PassRecord_GetCount: ./WUV80XN.Database.PassRecord is not a usable database (26), moved "
                     "aside to ./WUV80XN.Database.PassRecord.20240309160000\n"));
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.PassRecord.20240309160000"), garbage);
  const PassRecordEntry e = MakePass("K1", 1);
  EXPECT_EQ(PassRecord_AddRecord(&e), 0);
  EXPECT_EQ(usPassRecordUseCount, 1);

  const std::string header = "SQLite format 3" + std::string(200, '\x01');
  jux::test::WriteFile("WUV80XN.Database.PayByCardRecord", header);
  EXPECT_EQ(PayByCardRecord_GetCount(1), 0);
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.PayByCardRecord.20240309160000"), header);
  const PayByCardRecordEntry d = MakeDeduction("K2", 1);
  EXPECT_EQ(PayByCardRecord_AddRecord(&d), 0);

  // A sound file that another writer holds locked is no damaged file: the
  // count reports the failed creation as before and the file stays.
  ASSERT_EQ(SingleDoorRecord_GetCount(), 0);
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open(SingleDoorRecord_DatabaseFileName, &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(SingleDoorRecord_GetCount(), 254);
  EXPECT_TRUE(Logged("  SingleDoorRecord_GetCount: sqlite3_exec ./WUV80XN.Database.SingleDoorRecord Failed = 0005\n"));
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(SingleDoorRecord_DatabaseConnect == nullptr);
  EXPECT_EQ(SingleDoorRecord_GetCount(), 0);
  EXPECT_FALSE(std::filesystem::exists("WUV80XN.Database.SingleDoorRecord.20240309160000"));

  // A path that cannot be opened as a file at all.
  std::filesystem::remove("WUV80XN.Database.SingleDoorRecord");
  std::filesystem::create_directory("WUV80XN.Database.SingleDoorRecord");
  EXPECT_EQ(SingleDoorRecord_GetCount(), 255);
  EXPECT_TRUE(Logged("  SingleDoorRecord_GetCount: sqlite3_open ./WUV80XN.Database.SingleDoorRecord Failed"));
  EXPECT_TRUE(SingleDoorRecord_DatabaseConnect == nullptr);
  EXPECT_EQ(SingleDoorRecord_Initialize(), 255);
  EXPECT_TRUE(Logged("  SingleDoorRecord_Initialize: sqlite3_open ./WUV80XN.Database.SingleDoorRecord Failed\n"));
  EXPECT_TRUE(std::filesystem::is_directory("WUV80XN.Database.SingleDoorRecord"));
}

// Damage found by the count at start-up (pages that only a walk of the rows
// reaches) or by the nightly clear: the file is set aside and the table
// starts afresh; a second one in the same second gets its own name.
TEST_F(PassRecordTest, DamageFoundByCountOrNightlyClearIsSetAside) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  sqlite3_exec(PassRecord_DatabaseConnect.get(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 400; ++i) {
    const PassRecordEntry e = MakePass("D" + std::to_string(i), 1710000000 - i);
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }
  sqlite3_exec(PassRecord_DatabaseConnect.get(), "COMMIT", nullptr, nullptr, nullptr);
  CloseAll();
  std::string damaged = jux::test::ReadFile("WUV80XN.Database.PassRecord");
  ASSERT_GT(damaged.size(), 3u * 4096);
  std::fill(damaged.begin() + 4096, damaged.end(), 'Z');  // every page but the schema
  jux::test::WriteFile("WUV80XN.Database.PassRecord", damaged);
  EXPECT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);
  EXPECT_EQ(usPassRecordFreeCount, PassRecord_Capacity);
  EXPECT_TRUE(Logged("  PassRecord_GetCount: ./WUV80XN.Database.PassRecord is not a usable database (11), moved "
                     "aside to ./WUV80XN.Database.PassRecord.20240309160000\n"));
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.PassRecord.20240309160000"), damaged);

  // The nightly clear meets a file that is no database any more.
  const PassRecordEntry e = MakePass("N1", 1710000000);
  ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  const std::string garbage(8192, 'G');
  jux::test::WriteFile("WUV80XN.Database.PassRecord", garbage);
  EXPECT_EQ(PassRecord_ClearRecord(), 0);
  EXPECT_TRUE(Logged("  PassRecord_ClearRecord: ./WUV80XN.Database.PassRecord is not a usable database (26), moved "
                     "aside to ./WUV80XN.Database.PassRecord.20240309160000.1\n"));
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.PassRecord.20240309160000.1"), garbage);
  EXPECT_EQ(PassRecord_AddRecord(&e), 0);
  EXPECT_EQ(usPassRecordUseCount, 1);

  // The deduction table's clear alike.
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  jux::test::WriteFile("WUV80XN.Database.PayByCardRecord", garbage);
  EXPECT_EQ(PayByCardRecord_ClearRecord(), 0);
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.PayByCardRecord.20240309160000"), garbage);
  const PayByCardRecordEntry d = MakeDeduction("N2", 1710000000);
  EXPECT_EQ(PayByCardRecord_AddRecord(&d), 0);
  EXPECT_EQ(usPayByCardRecordUseCount, 1);
}

// A full card: the insert fails, the old daily logs go, one retry; still
// full, the failure is reported and nothing is counted.
TEST_F(PassRecordTest, FullDiskPurgesOldLogsRetriesOnceAndReportsFailure) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const PassRecordEntry e = MakePass("F1", 77);
  ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  const std::string yesterday = LogFileName(jux::test::kLogNow - 86400);
  jux::test::WriteFile(yesterday, "old\n");
  // No page may be added any more: every further insert meets SQLITE_FULL.
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 400; ++i) {
    const PassRecordEntry f = MakePass("F" + std::to_string(i), 78 + i);
    const unsigned char rc = PassRecord_AddRecord(&f);
    if (rc != 0) {
      EXPECT_EQ(rc, 254);
      break;
    }
    ASSERT_LT(i, 399) << "the table never filled up";
  }
  const unsigned short used = usPassRecordUseCount;
  EXPECT_EQ(PassRecord_AddRecord(&e), 254);
  EXPECT_EQ(usPassRecordUseCount, used);
  EXPECT_TRUE(Logged("  PassRecord_Add: Fail in insert into :./WUV80XN.Database.PassRecord, DeleteLogFile first\n"));
  EXPECT_TRUE(Logged("  PassRecord_Add: Fail in insert into :./WUV80XN.Database.PassRecord\n"));
  EXPECT_FALSE(std::filesystem::exists(yesterday));
  EXPECT_TRUE(std::filesystem::exists(LogFileName()));

  // Nothing that was reported stored is lost.
  EXPECT_EQ(Query(PassRecord_DatabaseFileName, "SELECT COUNT(*) FROM Table_PassRecord;"),
            std::to_string(used) + "\n");
  // Room again (another connection has no page limit): stored once more.
  ASSERT_EQ(PassRecord_GetCount(), 0);
  EXPECT_EQ(PassRecord_AddRecord(&e), 0);
  EXPECT_EQ(usPassRecordUseCount, used + 1);
}

// A power cut or kill in the middle of a stream of inserts loses nothing
// that was reported stored and leaves a sound file.
TEST_F(PassRecordTest, KillDuringInsertStreamLosesNothingReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    Parameter_DebugPrintInformationFlag = 0;
    if (PassRecord_GetCount() != 0) _exit(2);
    for (std::uint32_t i = 1;; ++i) {
      const PassRecordEntry e = MakePass("K" + std::to_string(i), 1000 + i);
      if (PassRecord_AddRecord(&e) != 0) _exit(3);
      if (write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
    }
  }
  close(fds[1]);
  std::set<std::uint32_t> reported;
  std::uint32_t value = 0;
  while (reported.size() < 150 && read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    reported.insert(value);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
  while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) reported.insert(value);
  close(fds[0]);
  ASSERT_GE(reported.size(), 150u);

  EXPECT_EQ(Query(PassRecord_DatabaseFileName, "PRAGMA integrity_check;"), "ok\n");
  ASSERT_EQ(PassRecord_GetCount(), 0);
  ASSERT_GE(usPassRecordUseCount, reported.size());
  std::set<std::uint32_t> stored;
  std::vector<PassRecordEntry> rows(255);
  const unsigned char got = PassRecord_FindRecordEx(rows.data(), 255);
  ASSERT_NE(got, 255);
  for (unsigned char i = 0; i < got; ++i) stored.insert(rows[i].ulDateTime - 1000);
  for (std::uint32_t i : reported) {
    if (i <= 255) {
      EXPECT_TRUE(stored.count(i)) << "insert " << i << " was reported but is missing";
    }
  }
  // Beyond the first 255, check by count: the rest are all there too.
  EXPECT_EQ(Query(PassRecord_DatabaseFileName,
                  "SELECT COUNT(*) FROM Table_PassRecord WHERE ulDateTime BETWEEN 1001 AND " +
                      std::to_string(1000 + *reported.rbegin()) + ";"),
            std::to_string(*reported.rbegin()) + "\n");
}

// --------------------------------------------------------- deductions --

class PayByCardRecordTest : public RecordTest {
 protected:
  void AddMany(int count, std::uint32_t time, unsigned char juxFlag, unsigned char cardFlag) {
    sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < count; ++i) {
      const PayByCardRecordEntry e = MakeDeduction("M" + std::to_string(i), time, juxFlag, cardFlag);
      ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
    }
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::vector<std::string> Oldest(unsigned char n, unsigned char kind) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(n) * 180 + 1, 0xEE);
    const unsigned char got = PayByCardRecord_FindRecordEx(buffer.data(), n, kind);
    EXPECT_EQ(buffer.back(), 0xEE);
    std::vector<std::string> plates;
    for (unsigned char i = 0; i < got && got != 255; ++i)
      plates.push_back(std::string(reinterpret_cast<const char *>(buffer.data() + i * 180), 10));
    return plates;
  }
};

TEST_F(PayByCardRecordTest, RecordReadsBackAsItsFirst180Bytes) {
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  const PayByCardRecordEntry e = MakeDeduction("'; --\"", 123456, 0, 1);
  ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
  EXPECT_EQ(usPayByCardRecordUseCount, 1);
  unsigned char out[181];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(PayByCardRecord_FindRecordEx(out, 6, 1), 1);
  EXPECT_EQ(std::memcmp(out, &e, 180), 0);
  EXPECT_EQ(out[180], 0xEE);
  EXPECT_EQ(PayByCardRecord_FindRecordEx(out, 6, 2), 0);  // already confirmed to the unit
}

TEST_F(PayByCardRecordTest, CountsByDestinationSaturateBelowTheFailureCodes) {
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  AddMany(300, 50, 0, 0);
  AddMany(2, 60, 1, 0);
  EXPECT_EQ(PayByCardRecord_GetCount(2), 253);  // 302 unconfirmed
  EXPECT_EQ(PayByCardRecord_GetCount(1), 253);  // 300 unsent
  EXPECT_EQ(usPayByCardRecordUseCount, 300);
  EXPECT_EQ(usPayByCardRecordFreeCount, 17620);

  // Kind 2 neither reads nor moves the server counters.
  usPayByCardRecordUseCount = 7;
  EXPECT_EQ(PayByCardRecord_GetCount(2), 253);
  ASSERT_EQ(PayByCardRecord_DeleteRecordEx(200, 2), 0);
  EXPECT_EQ(usPayByCardRecordUseCount, 7);
  EXPECT_EQ(PayByCardRecord_GetCount(2), 102);
  ASSERT_EQ(PayByCardRecord_DeleteRecordEx(255, 2), 0);
  EXPECT_EQ(PayByCardRecord_GetCount(2), 0);
  EXPECT_EQ(PayByCardRecord_GetCount(1), 253);
}

TEST_F(PayByCardRecordTest, MarkActsOnExactlyTheRowsRead) {
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  for (const char *p : {"D1", "D2", "D3"}) {
    const PayByCardRecordEntry e = MakeDeduction(p, 500);  // one second
    ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
  }
  const PayByCardRecordEntry early = MakeDeduction("D0", 400);
  ASSERT_EQ(PayByCardRecord_AddRecord(&early), 0);

  EXPECT_EQ(Oldest(2, 1), (std::vector<std::string>{Plate("D0").str(), Plate("D1").str()}));
  ASSERT_EQ(PayByCardRecord_DeleteRecordEx(2, 1), 0);
  EXPECT_EQ(usPayByCardRecordUseCount, 2);
  EXPECT_EQ(Oldest(6, 1), (std::vector<std::string>{Plate("D2").str(), Plate("D3").str()}));
  // The unit's side is independent of the server's.
  EXPECT_EQ(Oldest(1, 2), std::vector<std::string>{Plate("D0").str()});
  ASSERT_EQ(PayByCardRecord_DeleteRecordEx(1, 2), 0);
  EXPECT_EQ(Oldest(1, 2), std::vector<std::string>{Plate("D1").str()});
  EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName,
                  "SELECT UploadJUXFlag, UploadCardFlag FROM Table_PayByCardRecord ORDER BY rowid;"),
            "1|0\n0|0\n0|0\n1|1\n");  // D1, D2, D3, D0
}

TEST_F(PayByCardRecordTest, ClearDropsOldOrFullySentRecords) {
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  const std::uint32_t now = 1710000000;
  ulSystemTimerCount = now;
  const PayByCardRecordEntry rows[] = {
      MakeDeduction("OLD_SERVER", now - 2592001, 1, 0),  // sent to the server only, 30 days old
      MakeDeduction("BOTH", now - 10, 1, 1),             // sent both ways
      MakeDeduction("NEW", now - 10, 0, 1),
      MakeDeduction("OLD_UNSENT", now - 2592001, 0, 0),
      MakeDeduction("RECENT", now - 2592000, 1, 0),
  };
  for (std::uint16_t i = 0; i < 5; ++i) {
    PayByCardRecordEntry r = rows[i];
    r.Payed = i;
    ASSERT_EQ(PayByCardRecord_AddRecord(&r), 0);
  }
  ASSERT_EQ(PayByCardRecord_ClearRecord(), 0);
  EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName, "SELECT Payed FROM Table_PayByCardRecord ORDER BY rowid;"),
            "2\n4\n");
  EXPECT_EQ(usPayByCardRecordUseCount, 1);
}

// -------------------------------------------------------- single gate --

class SingleDoorRecordTest : public RecordTest {};

TEST_F(SingleDoorRecordTest, PlatesAreFoundExactlyAndForgottenAfterTheWindow) {
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterStaticInfo->ParaSingleGate_TimeRange = 120;
  ASSERT_EQ(SingleDoorRecord_GetCount(), 0);
  ulSystemTimerCount = 10000;
  SingleDoorEntry a{0xAA, {}, 9000, 0, 0x55};
  std::memcpy(a.ucVehiclePlateNumber, "\xd4\xc1" "B1'--", 7);
  SingleDoorEntry b{0xAA, {'B', '2'}, 9950, 0, 0x55};
  ASSERT_EQ(SingleDoorRecord_AddRecord(&a), 0);
  ASSERT_EQ(SingleDoorRecord_AddRecord(&b), 0);
  EXPECT_EQ(SingleDoorRecord_AddRecord(&b), 255);  // primary key: not stored, logged and told, not counted
  EXPECT_TRUE(Logged("  SingleDoorRecord_Add: Fail in insert into :./WUV80XN.Database.SingleDoorRecord\n"));
  EXPECT_EQ(usSingleDoorRecordUseCount, 2);

  SingleDoorEntry probe{0, {}, 0, 0x77, 0};
  std::memcpy(probe.ucVehiclePlateNumber, a.ucVehiclePlateNumber, 10);
  ASSERT_EQ(SingleDoorRecord_FindRecordEx(&probe), 0);
  EXPECT_EQ(std::uint32_t{probe.ulDateTime}, 9000u);
  EXPECT_EQ(probe.ucReserved, 0x77);  // only plate and time are written
  SingleDoorEntry other{0, {'B', '2', 'X'}, 0, 0, 0};
  EXPECT_EQ(SingleDoorRecord_FindRecordEx(&other), 255);

  ASSERT_EQ(SingleDoorRecord_ClearRecord(), 0);  // 9000 < 10000 - 120
  EXPECT_EQ(SingleDoorRecord_FindRecordEx(&probe), 255);
  EXPECT_EQ(usSingleDoorRecordUseCount, 1);
  ASSERT_EQ(SingleDoorRecord_DeleteRecord(&b), 0);
  EXPECT_EQ(usSingleDoorRecordUseCount, 0);
  EXPECT_EQ(SingleDoorRecord_FindRecordEx(&b), 255);
}

// A plate dated ahead of our clock by more than the window is refused (it
// would never be cleared); up to the window's edge ahead, and any time
// behind, it is stored as before. The clear also drops rows that ended up
// ahead (the clock was set back after they were stored).
TEST_F(SingleDoorRecordTest, PlatesDatedAheadOfTheClockByMoreThanTheWindowAreRefused) {
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterStaticInfo->ParaSingleGate_TimeRange = 120;
  ASSERT_EQ(SingleDoorRecord_GetCount(), 0);
  ulSystemTimerCount = 10000;
  struct Case {
    const char *plate;
    std::uint32_t time;
    unsigned char result;
  } cases[] = {
      {"NOW", 10000, 0},
      {"BEHIND", 9000, 0},
      {"EDGE", 10120, 0},  // ahead by the window: kept
      {"AHEAD", 10121, 254},
      {"FAR", 4000000000u, 254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plate);
    SingleDoorEntry e{0xAA, {}, c.time, 0, 0x55};
    std::memcpy(e.ucVehiclePlateNumber, c.plate, std::strlen(c.plate));
    EXPECT_EQ(SingleDoorRecord_AddRecord(&e), c.result);
    SingleDoorEntry probe{0, {}, 0, 0, 0};
    std::memcpy(probe.ucVehiclePlateNumber, c.plate, std::strlen(c.plate));
    EXPECT_EQ(SingleDoorRecord_FindRecordEx(&probe), c.result == 0 ? 0 : 255);
  }
  EXPECT_EQ(usSingleDoorRecordUseCount, 3);
  EXPECT_TRUE(Logged("  SingleDoorRecord_Add: AHEAD dated 10121, ahead of the clock 10000 by more than 120 s, refused\n"));

  // The server sets the clock back: EDGE is now far ahead, and the clear
  // drops it with the old BEHIND; NOW stays.
  ulSystemTimerCount = 9950;
  ASSERT_EQ(SingleDoorRecord_ClearRecord(), 0);
  EXPECT_EQ(Query(SingleDoorRecord_DatabaseFileName, "SELECT ulDateTime FROM Table_SingleDoor ORDER BY rowid;"),
            "10000\n");
  EXPECT_EQ(usSingleDoorRecordUseCount, 1);
}

// The table never holds more than its capacity: an add to a full table
// drops the oldest row first (by the peer's time), also when more rows were
// found at the count; below the capacity nothing is dropped.
TEST_F(SingleDoorRecordTest, TheTableHoldsItsCapacityOldestFirst) {
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterStaticInfo->ParaSingleGate_TimeRange = 120;
  ulSystemTimerCount = 1000000;
  // Rows written in one transaction of the test's own, times counting up
  // from 500000 (the newest last), in a shuffled order of insertion.
  auto fill = [](int rows) {
    std::string sql = "BEGIN; DELETE FROM Table_SingleDoor;";
    for (int i = 0; i < rows; ++i) {
      const int at = (i * 7919) % rows;
      sql += "INSERT INTO Table_SingleDoor VALUES ('F" + std::to_string(at) + "', " + std::to_string(500000 + at) + ");";
    }
    sql += "COMMIT;";
    return sql;
  };
  struct Case {
    const char *what;
    int rows;
    std::string oldestLeft;  // the smallest time left after the add
  } cases[] = {
      {"one below the capacity", SingleDoorRecord_Capacity - 1, "500000"},
      {"full", SingleDoorRecord_Capacity, "500001"},
      {"five over (rows stored before the limit)", SingleDoorRecord_Capacity + 5, "500006"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    ASSERT_EQ(SingleDoorRecord_Initialize(), 0);
    Query(SingleDoorRecord_DatabaseFileName, fill(c.rows));
    ASSERT_EQ(SingleDoorRecord_GetCount(), 0);
    ASSERT_EQ(usSingleDoorRecordUseCount, c.rows);
    SingleDoorEntry e{0xAA, {'N', 'E', 'W'}, 1000000, 0, 0x55};
    ASSERT_EQ(SingleDoorRecord_AddRecord(&e), 0);
    const int expected = std::min<int>(c.rows + 1, SingleDoorRecord_Capacity);
    EXPECT_EQ(usSingleDoorRecordUseCount, expected);
    EXPECT_EQ(usSingleDoorRecordFreeCount, SingleDoorRecord_Capacity - expected);
    EXPECT_EQ(Query(SingleDoorRecord_DatabaseFileName, "SELECT COUNT(1) FROM Table_SingleDoor;"),
              std::to_string(expected) + "\n");
    EXPECT_EQ(Query(SingleDoorRecord_DatabaseFileName, "SELECT MIN(ulDateTime) FROM Table_SingleDoor;"),
              c.oldestLeft + "\n");
    SingleDoorEntry probe{0, {'N', 'E', 'W'}, 0, 0, 0};
    EXPECT_EQ(SingleDoorRecord_FindRecordEx(&probe), 0);
  }
}

// The daily logs are deleted only when an insert meets a full card; a
// read-only, locked or refusing database keeps them, and the record is
// reported not stored (254), pass records and deductions alike. The full
// card itself is the case next to them.
TEST_F(PassRecordTest, OnlyAFullCardCostsTheOldLogs) {
  enum class Fault { ReadOnly, Locked, Refused, Full };
  struct Case {
    const char *what;
    Fault fault;
    bool purged;
  } cases[] = {
      {"read-only", Fault::ReadOnly, false},
      {"locked by another writer", Fault::Locked, false},
      {"refused by the table", Fault::Refused, false},
      {"full", Fault::Full, true},
  };
  const std::string yesterday = LogFileName(jux::test::kLogNow - 86400);
  for (bool deduction : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (deduction ? " deduction" : " pass"));
      CloseAll();
      ASSERT_EQ(PassRecord_Initialize(), 0);
      ASSERT_EQ(PayByCardRecord_Initialize(), 0);
      ASSERT_EQ(PassRecord_GetCount(), 0);
      ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
      const char *file = deduction ? PayByCardRecord_DatabaseFileName : PassRecord_DatabaseFileName;
      const char *table = deduction ? "Table_PayByCardRecord" : "Table_PassRecord";
      sqlite3 *db = deduction ? PayByCardRecord_DatabaseConnect.get() : PassRecord_DatabaseConnect.get();
      int serial = 0;
      auto add = [&] {
        ++serial;
        if (deduction) {
          const PayByCardRecordEntry d = MakeDeduction("P" + std::to_string(serial), 1710000000);
          return PayByCardRecord_AddRecord(&d);
        }
        const PassRecordEntry p = MakePass("P" + std::to_string(serial), 1710000000);
        return PassRecord_AddRecord(&p);
      };
      ASSERT_EQ(add(), 0);
      sqlite3 *other = nullptr;
      switch (c.fault) {
        case Fault::ReadOnly:
          ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
          break;
        case Fault::Locked:
          ASSERT_EQ(sqlite3_open(file, &other), SQLITE_OK);
          ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
          break;
        case Fault::Refused:
          Query(file, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
                          " BEGIN SELECT RAISE(ABORT, 'no'); END;");
          break;
        case Fault::Full:
          ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
          for (int i = 0; i < 400 && add() == 0; ++i) {
          }
          break;
      }
      jux::test::RemoveLogs(dir_.path());  // only what follows is looked at
      jux::test::WriteFile(yesterday, "old\n");
      const unsigned short used = deduction ? usPayByCardRecordUseCount : usPassRecordUseCount;
      EXPECT_EQ(add(), 254);
      EXPECT_EQ(deduction ? usPayByCardRecordUseCount : usPassRecordUseCount, used);
      EXPECT_EQ(std::filesystem::exists(yesterday), !c.purged);
      const std::string op = deduction ? "PayByCardRecord_Add" : "PassRecord_Add";
      EXPECT_EQ(Logged("  " + op + ": Fail in insert into :" + file + ", DeleteLogFile first\n"), c.purged);
      EXPECT_TRUE(Logged("  " + op + ": Fail in insert into :" + file + "\n"));
      if (other != nullptr) {
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(other);
      }
    }
  }
}

}  // namespace

// An operator's shell or a backup reading the table holds a shared lock for a
// moment: the pass stored meanwhile waits for it instead of being lost, also
// while the tick's signal keeps cutting the waits short.
TEST_F(PassRecordTest, AReaderHoldingTheFileDelaysAPassInsteadOfLosingIt) {
  ASSERT_EQ(PassRecord_GetCount(), 0);
  const PassRecordEntry first = MakePass("R1", 1710000000);
  ASSERT_EQ(PassRecord_AddRecord(&first), 0);

  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &previous), 0);  // no SA_RESTART, like the tick
  itimerval tick{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);

  sqlite3 *reader = nullptr;
  ASSERT_EQ(sqlite3_open(PassRecord_DatabaseFileName, &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM Table_PassRecord;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  });
  const PassRecordEntry second = MakePass("R2", 1710000001);
  const unsigned char rc = PassRecord_AddRecord(&second);
  release.join();
  sqlite3_close(reader);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Query(PassRecord_DatabaseFileName, "SELECT COUNT(*) FROM Table_PassRecord;"), "2\n");
}
}  // namespace foundation_PassRecord_test
