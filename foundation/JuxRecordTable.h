// Shared machinery of the lane controller's record tables (pass records,
// deductions, single-gate plates, white list, pre-authorisations,
// pre-payments). Each table lives in its own SQLite file and shares one way of
// being created, counted and reached: this header holds that part, the table
// modules hold their own statements. Internal to foundation/; other
// subsystems use JuxPassRecord.h and JuxWhiteList.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>

// Owner of one open SQLite connection. A table's global connection is one of
// these; it is empty (null) while the table is closed.
class RecordDatabase {
 public:
  sqlite3 *get() const { return m_db.get(); }
  explicit operator bool() const { return m_db != nullptr; }
  friend bool operator==(const RecordDatabase &d, std::nullptr_t) { return d.m_db == nullptr; }
  // Takes ownership of db (which may be null); closes the previous one.
  void reset(sqlite3 *db = nullptr) { m_db.reset(db); }

 private:
  struct Closer {
    // close_v2: a statement still alive in the caller's scope cannot keep the
    // connection (and its memory) open for ever.
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> m_db;
};

namespace jux::records {

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3 *db, const char *sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  bool ok() const { return m_rc == SQLITE_OK && m_stmt != nullptr; }
  sqlite3_stmt *get() const { return m_stmt; }

  // Raw bytes (NULs included) as TEXT; the table keeps the field as it is.
  void bindBytes(int index, const void *data, int length) {
    sqlite3_bind_text(m_stmt, index, static_cast<const char *>(data), length, SQLITE_TRANSIENT);
  }
  void bindByte(int index, unsigned char value) { bindBytes(index, &value, 1); }
  // Device-clock times are kept in their signed 32-bit form.
  void bindTime(int index, std::uint32_t value) {
    sqlite3_bind_int(m_stmt, index, static_cast<std::int32_t>(value));
  }
  void bindInt(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }

  int step() { return sqlite3_step(m_stmt); }
  void reset() { sqlite3_reset(m_stmt); }

  // The first `width` bytes of a TEXT column, NUL-padded when shorter.
  void columnBytes(int column, void *out, std::size_t width) const {
    std::memset(out, 0, width);
    const void *text = sqlite3_column_blob(m_stmt, column);
    const int length = sqlite3_column_bytes(m_stmt, column);
    if (text != nullptr && length > 0) {
      std::memcpy(out, text, static_cast<std::size_t>(length) < width ? static_cast<std::size_t>(length) : width);
    }
  }
  unsigned char columnByte(int column) const {
    unsigned char value = 0;
    columnBytes(column, &value, 1);
    return value;
  }
  // Times come back as their unsigned 32-bit value whatever form was stored.
  std::uint32_t columnTime(int column) const {
    return static_cast<std::uint32_t>(sqlite3_column_int64(m_stmt, column));
  }
  std::int64_t columnInt(int column) const { return sqlite3_column_int64(m_stmt, column); }

 private:
  sqlite3_stmt *m_stmt = nullptr;
  int m_rc = SQLITE_ERROR;
};

// What the family needs to know of one table.
struct TableInfo {
  const char *pName;        // operation prefix in log lines, e.g. "PassRecord"
  const char *pFileName;    // e.g. "./WUV80XN.Database.PassRecord"
  const char *pCreateSql;   // CREATE TABLE IF NOT EXISTS ...
  const char *pCountSql;    // SELECT COUNT(1) ...
  unsigned short usCapacity;
  RecordDatabase *pConnect;
  unsigned short *pUseCount;
  unsigned short *pFreeCount;
};

// Deletes the file (and a journal left by a crash, which SQLite would
// otherwise try to roll into the new, empty file), creates the empty table
// and leaves it closed. 0, or 255 when open or create failed.
unsigned char Table_Initialize(const TableInfo &table);

// Opens the file into the table's connection, creates the table if needed
// and sets the counters from the count statement. 0; 255 open failed; 254
// create failed (the connection is then closed). The connection stays open.
// A file that SQLite finds to be no database or corrupt (at the create or
// the count) is set aside and the table created anew.
unsigned char Table_GetCount(const TableInfo &table);

// Opens the file into the connection (closing an open one first). Logs a
// failed open at level 1 with the operation's name and clears the handle.
bool Table_Open(const TableInfo &table, const char *operation);

// Table_Open, then creates the table if needed. 0; 255 open failed; 254
// create failed (logged with the operation's name; the connection is then
// closed). A file that is no database or corrupt is set aside first and the
// table created in a new file.
unsigned char Table_OpenAndCreate(const TableInfo &table, const char *operation);

// The table's open connection, or null after logging at level 1
// "<prefix><operation>: <pName>_DatabaseConnect=NULL <file> Failed".
sqlite3 *Table_Connection(const TableInfo &table, const char *operation, const char *prefix = "  ");

// The retention clear every table shares: runs the delete with one bound
// device-clock time, closes the connection and counts again, so that the
// counters are exact afterwards. 0; 255 when the delete cannot be prepared
// (the connection is then left as it was and nothing is counted). A file
// found to be no database or corrupt is set aside and counted anew (0).
unsigned char Table_ClearRecords(const TableInfo &table, const char *sql, std::uint32_t bound,
                                 unsigned char (*count)());

// Whether SQLite reports the file as not a database or corrupt
// (SQLITE_NOTADB, SQLITE_CORRUPT, extended codes included).
bool Table_IsUnusable(int rc);

// Closes the table and renames its file aside (bytes kept) to
// "<file>.YYYYMMDDhhmmss" (device clock; ".1", ".2" ... when taken), with any
// journal; logs it at level 1. false when the file could not be moved.
bool Table_SetAside(const TableInfo &table, const char *operation, int rc);

// Runs a COUNT statement on the open connection: SQLITE_ROW with rows set,
// the step's error code, the code of an unusable file when the prepare
// failed on one, or -1 for any other prepare failure.
int Table_CountRows(const TableInfo &table, const char *sql, std::int64_t &rows);

// Adjusts the used/free counters by a change in rows (positive: rows added).
void Table_AdjustCount(const TableInfo &table, int rows);

// Cut-off of the retention rules: "now minus age", in u32 arithmetic.
inline std::uint32_t Table_CutOff(std::uint32_t now, std::uint32_t age) { return now - age; }

}  // namespace jux::records

// What the tables read from the rest of the controller, gathered in one place
// (JuxRecordEnvironment.cpp) so that the tables do not reach into the
// parameter blocks and the clock all over.
namespace jux::records {
std::uint32_t Record_Now();                    // the device clock
std::uint16_t Record_SingleGateTimeRange();    // ParaSingleGate_TimeRange
unsigned char Record_MatchPlateMode();         // ParaBusiness_MatchPlateChineseFlag
}  // namespace jux::records
