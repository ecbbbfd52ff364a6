// The part of the record tables that every table shares: re-creation,
// counting and opening.
#include "JuxRecordTable.h"

#include <unistd.h>

#include <string>

#include "BfPublicForLinux.h"

namespace jux::records {

namespace {

// Removes a file; a missing one is not an error.
void removeFile(const std::string &path) { (void)::unlink(path.c_str()); }

}  // namespace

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
  if (sqlite3_open(table.pFileName, &db) != SQLITE_OK) {
    Debug_PrintInformation(1, "  %s: sqlite3_open %s Failed = %04x\n", operation, table.pFileName,
                           static_cast<unsigned>(sqlite3_errcode(db)));
    sqlite3_close(db);
    return false;
  }
  table.pConnect->reset(db);
  return true;
}

unsigned char Table_OpenAndCreate(const TableInfo &table, const char *operation) {
  if (!Table_Open(table, operation)) {
    return 255;
  }
  const int rc = sqlite3_exec(table.pConnect->get(), table.pCreateSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Debug_PrintInformation(1, "  %s: sqlite3_exec %s Failed = %04x\n", operation, table.pFileName,
                           static_cast<unsigned>(rc));
    table.pConnect->reset();
    return 254;
  }
  return 0;
}

unsigned char Table_GetCount(const TableInfo &table) {
  *table.pUseCount = 0;
  *table.pFreeCount = table.usCapacity;

  const std::string operation = std::string(table.pName) + "_GetCount";
  if (const unsigned char rc = Table_OpenAndCreate(table, operation.c_str()); rc != 0) {
    return rc;
  }
  Statement count(table.pConnect->get(), table.pCountSql);
  if (!count.ok()) {
    Debug_PrintInformation(1, "  %s: sqlite3_prepare_v2 %s Failed\n", operation.c_str(), table.pFileName);
    return 0;
  }
  if (count.step() == SQLITE_ROW) {
    const std::int64_t rows = count.columnInt(0);
    *table.pUseCount = static_cast<unsigned short>(rows);
    *table.pFreeCount = static_cast<unsigned short>(table.usCapacity - rows);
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

unsigned char Table_ClearRecords(const TableInfo &table, const char *sql, std::uint32_t bound,
                                 unsigned char (*count)()) {
  {
    Statement clear(table.pConnect->get(), sql);
    if (!clear.ok()) {
      return 255;
    }
    clear.bindTime(1, bound);
    (void)clear.step();
  }
  table.pConnect->reset();
  (void)count();
  return 0;
}

void Table_AdjustCount(const TableInfo &table, int rows) {
  *table.pUseCount = static_cast<unsigned short>(*table.pUseCount + rows);
  *table.pFreeCount = static_cast<unsigned short>(*table.pFreeCount - rows);
}

}  // namespace jux::records
