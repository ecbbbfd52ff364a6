// Deductions that must not be lost: the check before money is taken, and a
// row the table refuses kept and stored again until it is.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_DeductionStore_test {

inline namespace local {

using jux::test::Plate;
using jux::test::RecordTest;

PayByCardRecordEntry Deduction(const std::string &plate, std::uint32_t time, std::uint16_t fee = 125) {
  PayByCardRecordEntry e{};
  std::memcpy(e.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  e.ulDateTime = time;
  e.RealFee = fee;
  e.DeductType = 1;
  e.InfoVersion = 1;
  e.UploadCardFlag = 1;
  return e;
}

class DeductionStoreTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  }
  std::string Rows() const {
    return Query(PayByCardRecord_DatabaseFileName, "SELECT COUNT(*) FROM Table_PayByCardRecord;");
  }
  // No further row fits (every insert meets SQLITE_FULL), or room again.
  static void Full() {
    sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::uint32_t i = 0; i < 400; ++i) {
      const PayByCardRecordEntry f = Deduction("FILL", 1000 + i);
      if (PayByCardRecord_AddRecord(&f) != 0) return;
    }
    FAIL() << "the table never filled up";
  }
  static void Room() {
    ASSERT_EQ(sqlite3_exec(PayByCardRecord_DatabaseConnect.get(), "PRAGMA max_page_count = 100000;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
};

// The check tries a row and leaves none behind; a full card, a read-only or
// locked file and a closed table that cannot be opened all answer no.
TEST_F(DeductionStoreTest, TheCheckAnswersWhetherARowCouldBeStoredAndStoresNone) {
  const PayByCardRecordEntry one = Deduction("A1", 1710000000);
  ASSERT_EQ(PayByCardRecord_AddRecord(&one), 0);
  EXPECT_TRUE(PayByCardRecord_CanAddRecord());
  EXPECT_EQ(Rows(), "1\n");
  EXPECT_EQ(usPayByCardRecordUseCount, 1);

  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(PayByCardRecord_CanAddRecord()) << "read-only";
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);

  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open(PayByCardRecord_DatabaseFileName, &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(PayByCardRecord_CanAddRecord()) << "locked by another writer";
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(PayByCardRecord_CanAddRecord());

  ASSERT_NO_FATAL_FAILURE(Full());
  // On a full card the check makes room as the real insert does (the old
  // daily logs go): a deduction the insert would store is not refused.
  const std::string yesterday = LogFileName(jux::test::kLogNow - 86400);
  jux::test::WriteFile(dir_.path() / yesterday, "an old log\n");
  EXPECT_FALSE(PayByCardRecord_CanAddRecord()) << "full";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / yesterday)) << "the old log made room";
  EXPECT_TRUE(Logged("  PayByCardRecord_CanAddRecord: Fail in insert into :./WUV80XN.Database.PayByCardRecord, DeleteLogFile first"))
      << Log();
  ASSERT_NO_FATAL_FAILURE(Room());
  EXPECT_TRUE(PayByCardRecord_CanAddRecord());

  // A closed table is opened again; one whose file cannot be opened is no.
  PayByCardRecord_DatabaseConnect.reset();
  EXPECT_TRUE(PayByCardRecord_CanAddRecord());
  PayByCardRecord_DatabaseConnect.reset();
  std::filesystem::remove(PayByCardRecord_DatabaseFileName);
  std::filesystem::create_directory(PayByCardRecord_DatabaseFileName);
  EXPECT_FALSE(PayByCardRecord_CanAddRecord()) << "no table";
  std::filesystem::remove(PayByCardRecord_DatabaseFileName);
}

// A deduction the full table refuses is kept, stored before any newer one
// once there is room, at most once a second of the device clock, and never
// dropped meanwhile; while one is kept no further deduction may be taken.
TEST_F(DeductionStoreTest, ARefusedDeductionIsKeptAndStoredOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(Full());
  const std::string before = Rows();
  const PayByCardRecordEntry first = Deduction("B12345", 1710000100);
  EXPECT_EQ(PayByCardRecord_AddRecordOrKeep(&first), 254);
  EXPECT_EQ(PayByCardRecord_KeptCount(), 1u);
  EXPECT_TRUE(Logged("  PayByCardRecord_AddRecordOrKeep: deduction of B12345"));
  EXPECT_FALSE(PayByCardRecord_CanAddRecord()) << "a kept row first";

  for (int second = 1; second <= 3; ++second) {
    ulSystemTimerCount = 1710000000 + static_cast<std::uint32_t>(second);
    EXPECT_EQ(PayByCardRecord_AddKeptRecords(), 0u);
    EXPECT_EQ(PayByCardRecord_KeptCount(), 1u) << "still full: kept";
  }
  EXPECT_EQ(Rows(), before);

  ASSERT_NO_FATAL_FAILURE(Room());
  EXPECT_EQ(PayByCardRecord_AddKeptRecords(), 0u) << "tried already in this second";
  ulSystemTimerCount = 1710000004;
  const unsigned short used = usPayByCardRecordUseCount;
  EXPECT_EQ(PayByCardRecord_AddKeptRecords(), 1u);
  EXPECT_EQ(PayByCardRecord_KeptCount(), 0u);
  EXPECT_EQ(usPayByCardRecordUseCount, used + 1) << "counted as any stored row, to be uploaded";
  EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName,
                  "SELECT COUNT(*) FROM Table_PayByCardRecord WHERE RealFee = 125 AND UploadJUXFlag = 0 AND "
                  "ulDateTime = 1710000100;"),
            "1\n");
  EXPECT_TRUE(PayByCardRecord_CanAddRecord());

  // With room a deduction is stored at once.
  const PayByCardRecordEntry second = Deduction("C54321", 1710000200, 10);
  EXPECT_EQ(PayByCardRecord_AddRecordOrKeep(&second), 0);
  EXPECT_EQ(PayByCardRecord_KeptCount(), 0u);
}

// Deductions acknowledged by the server while the card refuses to mark them
// (the table read-only): the upload's read and the mark of its answer, one
// row at a time as the link does. Every row is read once, the read after
// the last finds none, and once the card takes writes all are marked. 200
// rows stayed inside the old bound of remembered rows; 1,100 go past it.
TEST_F(DeductionStoreTest, ABacklogAcknowledgedWhileTheCardRefusesMarksIsReadOnceAndMarkedLater) {
  for (const int rows : {200, 1100}) {
    SCOPED_TRACE(rows);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
    sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
    ASSERT_EQ(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
      const PayByCardRecordEntry d = Deduction("D" + std::to_string(i), 1710000000 + static_cast<std::uint32_t>(i));
      ASSERT_EQ(PayByCardRecord_AddRecord(&d), 0);
    }
    ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::set<std::string> read;
    for (int upload = 0; upload <= rows; ++upload) {
      unsigned char record[PayByCardRecord_ReadSize];
      RecordRowKey key{};
      const unsigned char n = PayByCardRecord_FindRecordRows(record, &key, 1, 1);
      if (n == 0) break;
      ASSERT_EQ(n, 1) << "upload " << upload;
      const std::string plate(reinterpret_cast<const char *>(record), strnlen(reinterpret_cast<const char *>(record), 10));
      EXPECT_TRUE(read.insert(plate).second) << plate << " read again";
      ASSERT_EQ(PayByCardRecord_MarkRecordRows(&key, 1, 1), 1) << "upload " << upload << " not remembered";
    }
    EXPECT_EQ(read.size(), static_cast<size_t>(rows));
    EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName,
                    "SELECT COUNT(*) FROM Table_PayByCardRecord WHERE UploadJUXFlag = 0;"),
              std::to_string(rows) + "\n");
    // Writes again: the next read marks them all and finds none.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    unsigned char record[PayByCardRecord_ReadSize];
    RecordRowKey key{};
    EXPECT_EQ(PayByCardRecord_FindRecordRows(record, &key, 1, 1), 0);
    EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName,
                    "SELECT COUNT(*) FROM Table_PayByCardRecord WHERE UploadJUXFlag = 0;"),
              "0\n");
    EXPECT_EQ(PayByCardRecord_CountForServer(), 0);
    EXPECT_TRUE(Logged("  PayByCardRecord_Delete: " + std::to_string(rows) + " acknowledged deductions marked at last"));
  }
}

// Kept rows go in the order they came, before a newer deduction.
TEST_F(DeductionStoreTest, KeptRowsAreStoredInTheirOrderBeforeANewOne) {
  ASSERT_NO_FATAL_FAILURE(Full());
  const PayByCardRecordEntry a = Deduction("K1", 1710000300);
  const PayByCardRecordEntry b = Deduction("K2", 1710000300);
  EXPECT_EQ(PayByCardRecord_AddRecordOrKeep(&a), 254);
  EXPECT_EQ(PayByCardRecord_AddRecordOrKeep(&b), 254);
  ASSERT_NO_FATAL_FAILURE(Room());
  const PayByCardRecordEntry c = Deduction("K3", 1710000300);
  EXPECT_EQ(PayByCardRecord_AddRecordOrKeep(&c), 0);
  EXPECT_EQ(Query(PayByCardRecord_DatabaseFileName,
                  "SELECT trim(ucVehiclePlateNumber, char(0)) FROM Table_PayByCardRecord WHERE ulDateTime = "
                  "1710000300 ORDER BY rowid;"),
            "K1\nK2\nK3\n");
}

// On a file system out of room the check gives up the room reserve to see
// whether a row fits, as the insert would; the failed first try may roll the
// whole transaction back, and the trial row must not then be committed on
// its own: no row is left behind, full or not, reserve or not.
TEST_F(DeductionStoreTest, TheCheckOnAFullFileSystemLeavesNoRowBehind) {
  jux::test::SmallFileSystem small(dir_.path(), 1ull << 20);
  if (!small.ok()) GTEST_SKIP() << small.error();
  ASSERT_EQ(PayByCardRecord_GetCount(1), 0);
  const PayByCardRecordEntry one = Deduction("A1", 1710000000);
  ASSERT_EQ(PayByCardRecord_AddRecord(&one), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(RecordRoom_KeepReserve());
    small.Fill();
    (void)PayByCardRecord_CanAddRecord();
    small.Free();
    EXPECT_EQ(Rows(), "1\n") << Log();
    EXPECT_EQ(PayByCardRecord_GetCount(1), 1);
    EXPECT_TRUE(PayByCardRecord_CanAddRecord());
    EXPECT_EQ(Rows(), "1\n");
  }
}

// The start-up's look-up of an order already recorded: plate, time, type
// and fee.
TEST_F(DeductionStoreTest, FindsADeductionOfTheSameOrder) {
  const PayByCardRecordEntry stored = Deduction("B12345", 1710000100);
  ASSERT_EQ(PayByCardRecord_AddRecord(&stored), 0);
  EXPECT_EQ(PayByCardRecord_FindDeduction(&stored), 0);
  PayByCardRecordEntry other = stored;
  other.RealFee = 10;
  EXPECT_EQ(PayByCardRecord_FindDeduction(&other), 255);
  other = stored;
  other.ulDateTime += 1;
  EXPECT_EQ(PayByCardRecord_FindDeduction(&other), 255);
  other = stored;
  other.DeductType = 2;
  EXPECT_EQ(PayByCardRecord_FindDeduction(&other), 255);
  PayByCardRecord_DatabaseConnect.reset();
  EXPECT_EQ(PayByCardRecord_FindDeduction(&stored), 255) << "table closed";
}

}  // namespace
}  // namespace foundation_DeductionStore_test
