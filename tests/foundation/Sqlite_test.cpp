// The shared SQLite layer: fixed-width byte fields and device-clock times
// survive a round trip exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "JuxSqlite.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_Sqlite_test {

inline namespace local {

TEST(Sqlite, BytesAndTimesRoundTrip) {
  jux::sqlite::Connection db;
  EXPECT_TRUE(db == nullptr);
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  db.reset(raw);
  ASSERT_TRUE(db);
  {
    jux::sqlite::Statement create(db.get(), "CREATE TABLE t(plate TEXT, flag TEXT, at INT, n INT);");
    ASSERT_TRUE(create.ok());
    ASSERT_EQ(create.step(), SQLITE_DONE);
  }
  struct Case {
    const char plate[10];
    std::size_t length;
    uint32_t at;
  };
  // A plate field without terminator, one with NULs inside, a time past 2038
  // (stored in its signed form) and the largest time.
  const Case cases[] = {{{'A', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, 10, 1709990000u},
                        {{'B', 0, 'C'}, 3, 0x80000001u},
                        {{'D'}, 1, 0xFFFFFFFFu}};
  for (const Case &c : cases) {
    jux::sqlite::Statement insert(db.get(), "INSERT INTO t VALUES(?, ?, ?, ?);");
    ASSERT_TRUE(insert.ok());
    insert.bindBytes(1, c.plate, static_cast<int>(c.length));
    insert.bindByte(2, 0);
    insert.bindTime(3, c.at);
    insert.bindInt(4, -5);
    ASSERT_EQ(insert.step(), SQLITE_DONE);
  }
  jux::sqlite::Statement select(db.get(), "SELECT plate, flag, at, n FROM t ORDER BY rowid;");
  ASSERT_TRUE(select.ok());
  for (const Case &c : cases) {
    ASSERT_EQ(select.step(), SQLITE_ROW);
    char plate[10];
    select.columnBytes(0, plate, sizeof plate);
    EXPECT_EQ(memcmp(plate, c.plate, sizeof plate), 0);  // padded with NULs when shorter
    EXPECT_EQ(select.columnByte(1), 0);
    EXPECT_EQ(select.columnTime(2), c.at);
    EXPECT_EQ(select.columnInt(3), -5);
  }
  EXPECT_EQ(select.step(), SQLITE_DONE);
}

TEST(Sqlite, BadStatementIsReportedNotRun) {
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  jux::sqlite::Connection db;
  db.reset(raw);
  jux::sqlite::Statement bad(db.get(), "SELECT FROM nowhere;");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.step(), SQLITE_ROW);
}

}  // namespace
}  // namespace foundation_Sqlite_test
