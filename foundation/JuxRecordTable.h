// Shared machinery of the lane controller's record tables (pass records,
// deductions, single-gate plates, white list, pre-authorisations,
// pre-payments). Each table lives in its own SQLite file and shares one way of
// being created, counted and reached: this header holds that part, the table
// modules hold their own statements. Private to foundation/ (checked when
// the build is configured); other subsystems use JuxPassRecord.h and
// JuxWhiteList.h, and JuxSqlite.h for a database of their own.
#pragma once

#include <cstdint>

#include "JuxPassRecord.h"
#include "JuxSqlite.h"

namespace jux::records {

using jux::sqlite::Statement;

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
// The same with two bound times (a window: older than one, newer than the
// other).
unsigned char Table_ClearRecords(const TableInfo &table, const char *sql, std::uint32_t bound,
                                 std::uint32_t secondBound, unsigned char (*count)());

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

// Steps a prepared insert. On a full card the daily logs of the last year
// are deleted and the insert is tried once more (a read-only, locked or
// corrupt file is not helped by that, and keeps its logs). When the file
// system itself is out of room (not only the table at a size limit), the
// room reserve is released and the insert tried again, and then today's log
// is cut and it is tried once more: a record is worth more than the log's
// lines. true when the row is stored; the failures are logged with
// operation and file. An insert made inside a savepoint names it: a failure
// that rolled the transaction back (SQLite may on a full card) then opens
// the savepoint again before the next try, so the row never commits on its
// own.
bool Table_InsertMakingRoom(sqlite3 *db, Statement &insert, const char *operation, const char *file,
                            const char *savepoint = nullptr);

// The room reserve (JuxRecordRoom.cpp). Whether the working directory's
// file system has less room left than the reserve holds (false when it
// cannot be told), and releasing the reserve (true when there was one).
bool Room_FileSystemShort();
bool Room_ReleaseReserve();

// The pass records kept in memory, as the upload sees them
// (JuxPassRecordKeep.cpp). Keep_ReadOldest copies the n oldest with keys
// that carry their number negated in place of a rowid (a table's rowids are
// positive). Keep_Acknowledge settles such a key: the record is forgotten
// while still kept, or, when it was stored after it was read, row is set to
// the row it became.
unsigned char Keep_ReadOldest(PassRecordEntry *pEntries, RecordRowKey *pKeys, unsigned char n);
enum class KeepAcknowledged { kForgotten, kStored, kGone };
KeepAcknowledged Keep_Acknowledge(const RecordRowKey &key, RecordRowKey &row);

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
