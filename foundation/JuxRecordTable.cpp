// The part of the record tables that every table shares: re-creation,
// counting and opening.
#include "JuxRecordTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"

namespace jux::records {

namespace {

// Removes a file; a missing one is not an error.
void removeFile(const std::string &path) { (void)::unlink(path.c_str()); }

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How long an operation waits for a lock someone else holds on the file,
// in 5 ms naps: SQLite's own busy wait sleeps with usleep, which the 100 ms
// tick cuts short, so the wait would end well before its time.
constexpr int kRecordBusyNapMs = 5;
constexpr int kRecordBusyWaitMs = 500;

int waitForLock(void * /*unused*/, int tries) {
  if (tries * kRecordBusyNapMs >= kRecordBusyWaitMs) return 0;
  jux::io::SleepMicroseconds(kRecordBusyNapMs * 1000u);
  return 1;
}

}  // namespace

bool Table_IsUnusable(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool Table_SetAside(const TableInfo &table, const char *operation, int rc) {
  table.pConnect->reset();
  // The bytes are kept under a dated name for a later look; the table's own
  // name is free for a new, empty table, so that passes and payments are
  // stored again instead of being dropped for good.
  char stamp[16] = {};
  BF_SecondToDateTimeNoSeparator(Record_Now(), stamp);
  const std::string file = table.pFileName;
  std::string aside = file + "." + stamp;
  for (int n = 1; exists(aside) && n < 1000; ++n) aside = file + "." + stamp + "." + std::to_string(n);
  if (exists(aside) || ::rename(table.pFileName, aside.c_str()) != 0) {
    Debug_PrintInformation(1, "  %s: %s is not a usable database (%d), cannot move it aside\n", operation,
                           table.pFileName, rc);
    return false;
  }
  // A journal belongs to the old file: played back into the new one it
  // would damage it.
  for (const char *suffix : {"-journal", "-wal"}) {
    if (exists(file + suffix)) (void)::rename((file + suffix).c_str(), (aside + suffix).c_str());
  }
  removeFile(file + "-shm");
  Debug_PrintInformation(1, "  %s: %s is not a usable database (%d), moved aside to %s\n", operation,
                         table.pFileName, rc, aside.c_str());
  return true;
}

unsigned char Table_Initialize(const TableInfo &table) {
  Debug_PrintInformation(1, "  %s_Initialize: init db : %s\n", table.pName, table.pFileName);
  table.pConnect->reset();

  // Removed directly rather than through a shell: same effect, no command
  // line built from a name. The journal goes too: left behind by a power cut
  // it would be played back into the new file.
  const std::string file = table.pFileName;
  removeFile(file);
  removeFile(file + "-journal");
  removeFile(file + "-wal");
  removeFile(file + "-shm");

  sqlite3 *db = nullptr;
  (void)jux::io::CreateIfMissing(table.pFileName, jux::io::kRecordFileMode);
  if (sqlite3_open(table.pFileName, &db) != SQLITE_OK) {
    sqlite3_close(db);
    Debug_PrintInformation(1, "  %s_Initialize: sqlite3_open %s Failed\n", table.pName, table.pFileName);
    return 255;
  }
  table.pConnect->reset(db);
  const int rc = sqlite3_exec(db, table.pCreateSql, nullptr, nullptr, nullptr);
  table.pConnect->reset();
  if (rc != SQLITE_OK) {
    Debug_PrintInformation(1, "  %s_Initialize: sqlite3_exec %s Failed\n", table.pName, table.pFileName);
    return 255;
  }
  return 0;
}

bool Table_Open(const TableInfo &table, const char *operation) {
  table.pConnect->reset();
  sqlite3 *db = nullptr;
  (void)jux::io::CreateIfMissing(table.pFileName, jux::io::kRecordFileMode);
  if (sqlite3_open(table.pFileName, &db) != SQLITE_OK) {
    Debug_PrintInformation(1, "  %s: sqlite3_open %s Failed = %04x\n", operation, table.pFileName,
                           static_cast<unsigned>(sqlite3_errcode(db)));
    sqlite3_close(db);
    return false;
  }
  // Someone reading the file (an operator's sqlite3 shell, a backup copy)
  // holds a shared lock for a moment; without a wait the insert of a pass
  // record would fail at once and the pass would be lost.
  sqlite3_busy_handler(db, waitForLock, nullptr);
  table.pConnect->reset(db);
  return true;
}

unsigned char Table_OpenAndCreate(const TableInfo &table, const char *operation) {
  if (!Table_Open(table, operation)) {
    return 255;
  }
  int rc = sqlite3_exec(table.pConnect->get(), table.pCreateSql, nullptr, nullptr, nullptr);
  if (Table_IsUnusable(rc) && Table_SetAside(table, operation, rc)) {
    if (!Table_Open(table, operation)) {
      return 255;
    }
    rc = sqlite3_exec(table.pConnect->get(), table.pCreateSql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    Debug_PrintInformation(1, "  %s: sqlite3_exec %s Failed = %04x\n", operation, table.pFileName,
                           static_cast<unsigned>(rc));
    table.pConnect->reset();
    return 254;
  }
  return 0;
}

int Table_CountRows(const TableInfo &table, const char *sql, std::int64_t &rows) {
  Statement count(table.pConnect->get(), sql);
  if (!count.ok()) {
    const int rc = sqlite3_errcode(table.pConnect->get());
    return Table_IsUnusable(rc) ? rc : -1;
  }
  const int rc = count.step();
  if (rc == SQLITE_ROW) {
    rows = count.columnInt(0);
  }
  return rc;
}

unsigned char Table_GetCount(const TableInfo &table) {
  *table.pUseCount = 0;
  *table.pFreeCount = table.usCapacity;

  const std::string operation = std::string(table.pName) + "_GetCount";
  if (const unsigned char rc = Table_OpenAndCreate(table, operation.c_str()); rc != 0) {
    return rc;
  }
  std::int64_t rows = 0;
  int rc = Table_CountRows(table, table.pCountSql, rows);
  // Damaged pages show only when the rows are walked.
  if (Table_IsUnusable(rc) && Table_SetAside(table, operation.c_str(), rc)) {
    if (const unsigned char created = Table_OpenAndCreate(table, operation.c_str()); created != 0) {
      return created;
    }
    rc = Table_CountRows(table, table.pCountSql, rows);
  }
  if (rc == SQLITE_ROW) {
    *table.pUseCount = static_cast<unsigned short>(rows);
    *table.pFreeCount = static_cast<unsigned short>(table.usCapacity - rows);
  } else if (rc == -1) {
    Debug_PrintInformation(1, "  %s: sqlite3_prepare_v2 %s Failed\n", operation.c_str(), table.pFileName);
  } else {
    Debug_PrintInformation(1, "  %s: sqlite3_step %s Failed\n", operation.c_str(), table.pFileName);
  }
  return 0;
}

sqlite3 *Table_Connection(const TableInfo &table, const char *operation, const char *prefix) {
  sqlite3 *db = table.pConnect->get();
  if (db == nullptr) {
    Debug_PrintInformation(1, "%s%s: %s_DatabaseConnect=NULL %s Failed\n", prefix, operation, table.pName,
                           table.pFileName);
  }
  return db;
}

namespace {

unsigned char TableClearWithBounds(const TableInfo &table, const char *sql, const std::uint32_t *bounds, int n,
                              unsigned char (*count)()) {
  const std::string operation = std::string(table.pName) + "_ClearRecord";
  {
    Statement clear(table.pConnect->get(), sql);
    if (!clear.ok()) {
      // A file that is no database (any more) is set aside; the count
      // below creates the table anew.
      const int rc = sqlite3_errcode(table.pConnect->get());
      if (!Table_IsUnusable(rc) || !Table_SetAside(table, operation.c_str(), rc)) {
        return 255;
      }
    } else {
      for (int i = 0; i < n; ++i) clear.bindTime(i + 1, bounds[i]);
      const int rc = clear.step();
      if (Table_IsUnusable(rc)) {
        (void)Table_SetAside(table, operation.c_str(), rc);
      }
    }
  }
  table.pConnect->reset();
  // The clear itself is done; a count that cannot open the file again
  // leaves the table closed, which costs more than the clear saved.
  const unsigned char counted = count();
  if (counted == 254 || counted == 255) {
    Debug_PrintInformation(2, "  %s: %s not counted again (%d), the table is closed: its rows cannot be read or added to\n",
                           operation.c_str(), table.pFileName, counted);
  }
  return 0;
}

}  // namespace

unsigned char Table_ClearRecords(const TableInfo &table, const char *sql, std::uint32_t bound,
                                 unsigned char (*count)()) {
  return TableClearWithBounds(table, sql, &bound, 1, count);
}

unsigned char Table_ClearRecords(const TableInfo &table, const char *sql, std::uint32_t bound,
                                 std::uint32_t secondBound, unsigned char (*count)()) {
  const std::uint32_t bounds[] = {bound, secondBound};
  return TableClearWithBounds(table, sql, bounds, 2, count);
}

void Table_AdjustCount(const TableInfo &table, int rows) {
  *table.pUseCount = static_cast<unsigned short>(*table.pUseCount + rows);
  *table.pFreeCount = static_cast<unsigned short>(*table.pFreeCount - rows);
}

namespace {

// Whether a failed insert met a full card (SQLITE_FULL, or an I/O error on
// write): only then can deleting old daily logs make room. A read-only,
// locked or corrupt database is not helped by it, and the logs would be lost
// for nothing.
bool IsFullDisk(sqlite3 *db, int rc) {
  const int extended = sqlite3_extended_errcode(db);
  return (rc & 0xFF) == SQLITE_FULL || extended == SQLITE_FULL || extended == SQLITE_IOERR_WRITE;
}

}  // namespace

bool Table_InsertMakingRoom(sqlite3 *db, Statement &insert, const char *operation, const char *file,
                            const char *savepoint) {
  int rc = insert.step();
  if (rc == SQLITE_DONE) {
    return true;
  }
  const auto again = [db, &insert, savepoint] {
    insert.reset();
    // A full card or an I/O error may roll the whole transaction back, the
    // caller's savepoint with it: tried again now, the row would be
    // committed on its own, out of the caller's reach (a trial row left in
    // the table for good). The savepoint is opened again first.
    if (savepoint != nullptr && sqlite3_get_autocommit(db) != 0) {
      const std::string open = std::string("SAVEPOINT ") + savepoint + ";";
      if (sqlite3_exec(db, open.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return insert.step() == SQLITE_DONE;
  };
  if (IsFullDisk(db, rc)) {
    Debug_PrintInformation(1, "  %s: Fail in insert into :%s, DeleteLogFile first\n", operation, file);
    Bussines_DeleteLogFile(1);
    if (again()) return true;
    // Today's own log is what usually fills the card, and the purge spares
    // it. Only a file system that is really out of room is helped by what
    // follows; a table at a size limit of its own keeps reserve and log.
    // The lines are written once the row is in: written before, they would
    // take the room just made.
    if (Room_FileSystemShort()) {
      if (Room_ReleaseReserve() && again()) {
        Debug_PrintInformation(1, "  %s: room reserve released for the row in %s\n", operation, file);
        return true;
      }
      const long long cut = jux::log::CutTodaysFile();
      if (cut > 0 && again()) {
        Debug_PrintInformation(1, "  %s: today's log (%lld bytes) cut for the row in %s\n", operation, cut, file);
        return true;
      }
    }
  }
  Debug_PrintInformation(1, "  %s: Fail in insert into :%s\n", operation, file);
  return false;
}

}  // namespace jux::records
