// Pass-record, deduction and single-gate tables.
#include "JuxPassRecord.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxRecordTable.h"
#include "JuxSettings.h"

using jux::records::Statement;
using jux::records::TableInfo;

const char PassRecord_DatabaseFileName[] = "./WUV80XN.Database.PassRecord";
const char PayByCardRecord_DatabaseFileName[] = "./WUV80XN.Database.PayByCardRecord";
const char SingleDoorRecord_DatabaseFileName[] = "./WUV80XN.Database.SingleDoorRecord";

const char PassRecord_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_PassRecord(ucVehiclePlateNumber TEXT, ucRecordType TEXT, "
    "ucVehiclePlateAuxNumber TEXT, ucVehicleType TEXT, ucVehicleColor TEXT, ucVehicleBrand TEXT, "
    "ulDateTime INT, ucRemoteOperateFlag TEXT, ucReliabilityFlag TEXT, ucReserved TEXT);";
const char PayByCardRecord_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_PayByCardRecord(ucVehiclePlateNumber TEXT, ulDateTime INT, "
    "PlateType INT, Minutes INT, ParkingFee INT, RealFee INT, Discount INT, Payed INT, DeductType INT, "
    "InfoVersion INT, RecordType INT, DeductInfo TEXT, UploadJUXFlag INT, UploadCardFlag INT);";
const char SingleDoorRecord_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_SingleDoor(ucVehiclePlateNumber TEXT PRIMARY KEY, ulDateTime INT);";

// The "n oldest" are taken by time and then by insertion order and acted on by
// rowid: several records of one second must neither go together nor be
// skipped, or a record is lost or marked sent without having been read.
// A row with neither a time nor a plate is no deduction (an older version
// could leave an empty one behind on a full card): it is never read, sent,
// marked or counted as waiting; it stays, logged by the count, until the
// retention clear takes it (time 0 is older than any cut-off).
#define JUX_DEDUCTION_SENDABLE \
  " AND NOT (ulDateTime = 0 AND substr(CAST(ucVehiclePlateNumber AS BLOB), 1, 1) IN (x'00', x''))"
const char Update_JUX_UploadFlag[] =
    "UPDATE Table_PayByCardRecord SET UploadJUXFlag = 1 WHERE rowid in (select rowid from "
    "Table_PayByCardRecord WHERE UploadJUXFlag = 0" JUX_DEDUCTION_SENDABLE " ORDER BY ulDateTime ASC, rowid ASC LIMIT ? );";
const char Update_Card_UploadFlag[] =
    "UPDATE Table_PayByCardRecord SET UploadCardFlag = 1 WHERE rowid in (select rowid from "
    "Table_PayByCardRecord WHERE UploadCardFlag = 0" JUX_DEDUCTION_SENDABLE " ORDER BY ulDateTime ASC, rowid ASC LIMIT ? );";

RecordDatabase PassRecord_DatabaseConnect;
RecordDatabase PayByCardRecord_DatabaseConnect;
RecordDatabase SingleDoorRecord_DatabaseConnect;

unsigned short usPassRecordUseCount;
unsigned short usPassRecordFreeCount;
unsigned short usPayByCardRecordUseCount;
unsigned short usPayByCardRecordFreeCount;
unsigned short usSingleDoorRecordUseCount;
unsigned short usSingleDoorRecordFreeCount;

namespace {

constexpr std::uint32_t kRetentionSeconds = 2592000;  // 30 days

const TableInfo kPassTable{"PassRecord",
                           PassRecord_DatabaseFileName,
                           PassRecord_Table,
                           "SELECT COUNT(1) from Table_PassRecord",
                           PassRecord_Capacity,
                           &PassRecord_DatabaseConnect,
                           &usPassRecordUseCount,
                           &usPassRecordFreeCount};
const TableInfo kPayTable{"PayByCardRecord",
                          PayByCardRecord_DatabaseFileName,
                          PayByCardRecord_Table,
                          "SELECT COUNT(1) from Table_PayByCardRecord WHERE UploadJUXFlag=0" JUX_DEDUCTION_SENDABLE,
                          PayByCardRecord_Capacity,
                          &PayByCardRecord_DatabaseConnect,
                          &usPayByCardRecordUseCount,
                          &usPayByCardRecordFreeCount};
const TableInfo kSingleTable{"SingleDoorRecord",
                             SingleDoorRecord_DatabaseFileName,
                             SingleDoorRecord_Table,
                             "SELECT COUNT(1) from Table_SingleDoor",
                             SingleDoorRecord_Capacity,
                             &SingleDoorRecord_DatabaseConnect,
                             &usSingleDoorRecordUseCount,
                             &usSingleDoorRecordFreeCount};

PassRecordLaneStatusReader g_laneStatusReader = nullptr;

}  // namespace

void PassRecord_SetLaneStatusReader(PassRecordLaneStatusReader reader) { g_laneStatusReader = reader; }

// ---------------------------------------------------------------- passes --

unsigned char PassRecord_Initialize() { return jux::records::Table_Initialize(kPassTable); }

unsigned char PassRecord_GetCount() { return jux::records::Table_GetCount(kPassTable); }

unsigned char PassRecord_AddRecord(const PassRecordEntry *pEntry) {
  sqlite3 *db = jux::records::Table_Connection(kPassTable, "PassRecord_Add");
  if (db == nullptr) {
    return 255;
  }
  const PassRecordEntry &entry = *pEntry;

  if (entry.ulDateTime == 0) {
    unsigned char status = 0;
    unsigned char subStatus = 0;
    if (g_laneStatusReader != nullptr) {
      g_laneStatusReader(&status, &subStatus);
    }
    const bool noPlate = entry.ucVehiclePlateNumber[0] == 0 ||
                         (entry.ucVehiclePlateNumber[0] == 'J' && entry.ucVehiclePlateNumber[1] == 'X');
    if (noPlate) {
      Debug_PrintInformation(1, "  PassRecord_Add: ulDateTime==0,NoPlate, Discard, Status=%d, SubStatus=%d\n", status,
                             subStatus);
      return 0;
    }
    Debug_PrintInformation(1, "  PassRecord_Add: ulDateTime==0,ucVehiclePlateNumber=%.10s, Status=%d, SubStatus=%d\n",
                           reinterpret_cast<const char *>(entry.ucVehiclePlateNumber), status, subStatus);
  }

  Statement insert(db,
                   "INSERT INTO Table_PassRecord(ucVehiclePlateNumber, ucRecordType, ucVehiclePlateAuxNumber, "
                   "ucVehicleType, ucVehicleColor, ucVehicleBrand, ulDateTime, ucRemoteOperateFlag, "
                   "ucReliabilityFlag, ucReserved) VALUES (?,?,?,?,?,?,?,?,?,?)");
  if (!insert.ok()) {
    Debug_PrintInformation(1, "  PassRecord_Add: Fail in insert into :%s\n", PassRecord_DatabaseFileName);
    return 254;
  }
  insert.bindBytes(1, entry.ucVehiclePlateNumber, 10);
  insert.bindByte(2, entry.ucRecordType);
  insert.bindBytes(3, entry.ucVehiclePlateAuxNumber, 10);
  insert.bindByte(4, entry.ucVehicleType);
  insert.bindByte(5, entry.ucVehicleColor);
  insert.bindByte(6, entry.ucVehicleBrand);
  insert.bindTime(7, entry.ulDateTime);
  insert.bindByte(8, entry.ucRemoteOperateFlag);
  insert.bindByte(9, entry.ucReliabilityFlag);
  insert.bindByte(10, entry.ucReserved);

  if (!jux::records::Table_InsertMakingRoom(db, insert, "PassRecord_Add", PassRecord_DatabaseFileName)) {
    return 254;
  }
  if (sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(kPassTable, 1);
  }
  return 0;
}

unsigned char PassRecord_DeleteRecordEx(unsigned char n) {
  sqlite3 *db = jux::records::Table_Connection(kPassTable, "PassRecord_Delete");
  if (db == nullptr) {
    return 255;
  }
  Statement del(db,
                "DELETE FROM Table_PassRecord where rowid in (select rowid from Table_PassRecord "
                "ORDER BY ulDateTime ASC, rowid ASC LIMIT ?)");
  if (!del.ok()) {
    return 0;
  }
  del.bindInt(1, n);
  if (del.step() != SQLITE_DONE) {
    Debug_PrintInformation(1, "  PassRecord_Delete: Fail in delete :%s\n", PassRecord_DatabaseFileName);
    return 0;
  }
  // By the rows that went (at most n): a drifting counter must not wrap.
  const int removed = sqlite3_changes(db);
  if (removed > 0) {
    jux::records::Table_AdjustCount(kPassTable, -removed);
  }
  return 0;
}

namespace {

// One row of "SELECT *, rowid FROM Table_PassRecord".
void readPassRow(const Statement &find, PassRecordEntry &entry, RecordRowKey &key) {
  find.columnBytes(0, entry.ucVehiclePlateNumber, 10);
  entry.ucRecordType = find.columnByte(1);
  find.columnBytes(2, entry.ucVehiclePlateAuxNumber, 10);
  entry.ucVehicleType = find.columnByte(3);
  entry.ucVehicleColor = find.columnByte(4);
  entry.ucVehicleBrand = find.columnByte(5);
  entry.ulDateTime = find.columnTime(6);
  entry.ucRemoteOperateFlag = find.columnByte(7);
  entry.ucReliabilityFlag = find.columnByte(8);
  entry.ucReserved = find.columnByte(9);
  key.llRowid = find.columnInt(10);
  key.ulDateTime = entry.ulDateTime;
  std::memcpy(key.ucVehiclePlateNumber, entry.ucVehiclePlateNumber, 10);
}

// The n oldest pass records, oldest first, with their keys when asked for.
unsigned char findPassRows(PassRecordEntry *pEntries, RecordRowKey *pKeys, unsigned char n) {
  sqlite3 *db = jux::records::Table_Connection(kPassTable, "PassRecord_FindRecordEx");
  if (db == nullptr) {
    return 255;
  }
  if (usPassRecordUseCount == 0) {
    return 0;
  }
  Statement find(db, "SELECT *, rowid FROM Table_PassRecord ORDER BY ulDateTime ASC, rowid ASC LIMIT ?");
  if (!find.ok()) {
    Debug_PrintInformation(1, "  PassRecord_FindRecordEx: SELECT * FROM Table_PassRecord %s Failed\n",
                           PassRecord_DatabaseFileName);
    return 255;
  }
  find.bindInt(1, n);
  unsigned char found = 0;
  while (found < n && find.step() == SQLITE_ROW) {
    PassRecordEntry entry{};
    RecordRowKey key{};
    readPassRow(find, entry, key);
    std::memcpy(&pEntries[found], &entry, sizeof entry);
    if (pKeys != nullptr) pKeys[found] = key;
    ++found;
  }
  return found;
}

// Runs sql (rowid, time, plate bound as 1, 2, 3) once per key inside one
// transaction; number of rows changed, 254 when a step failed.
unsigned char actOnRows(sqlite3 *db, const char *sql, const RecordRowKey *pKeys, unsigned char n) {
  Statement statement(db, sql);
  if (!statement.ok()) {
    return 254;
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int changed = 0;
  bool failed = false;
  for (unsigned char i = 0; i < n; ++i) {
    statement.reset();
    statement.bindInt(1, pKeys[i].llRowid);
    statement.bindTime(2, pKeys[i].ulDateTime);
    statement.bindBytes(3, pKeys[i].ucVehiclePlateNumber, 10);
    if (statement.step() != SQLITE_DONE) {
      failed = true;
      break;
    }
    changed += sqlite3_changes(db);
  }
  // All or nothing: a half-applied acknowledgement would be sent again and
  // find the rows it did remove gone, which is harmless, but a rollback keeps
  // the counters simple.
  if (failed) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 254;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 254;
  }
  return static_cast<unsigned char>(changed);
}

}  // namespace

unsigned char PassRecord_FindRecordEx(PassRecordEntry *pEntries, unsigned char n) {
  return findPassRows(pEntries, nullptr, n);
}

namespace {

struct RowKeyLess {
  bool operator()(const RecordRowKey &a, const RecordRowKey &b) const {
    if (a.llRowid != b.llRowid) return a.llRowid < b.llRowid;
    if (a.ulDateTime != b.ulDateTime) return a.ulDateTime < b.ulDateTime;
    return std::memcmp(a.ucVehiclePlateNumber, b.ucVehiclePlateNumber, 10) < 0;
  }
};

// Rows the server acknowledged whose delete (or mark) the table refused (a
// full or read-only card, a lock): no upload reads them again, and each
// upload's read tries the delete once more. Memory only: after a restart
// such a row goes up again.
//
// Each one names a row the table still holds, so the list is never longer
// than the table: it is bounded by what the table can hold (its capacity,
// or the rows it counts when more were stored, as no insert is refused
// there), not by a number of its own. A backlog of any length acknowledged
// while the card refuses is thus remembered whole, and the uploads go on to
// the next rows and to the records kept in memory.
class AcknowledgedRows {
 public:
  bool Listed(const RecordRowKey &key) const { return keys_.count(key) != 0; }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  std::vector<RecordRowKey> All() const { return {keys_.begin(), keys_.end()}; }
  void Forget(const RecordRowKey &key) { keys_.erase(key); }
  void Clear() { keys_.clear(); }
  // Adds the keys not listed yet; false (none added) when the list would
  // grow past the table's bound.
  bool Add(const RecordRowKey *pKeys, std::size_t n, const TableInfo &table) {
    std::size_t added = 0;
    for (std::size_t i = 0; i < n; ++i) added += Listed(pKeys[i]) ? 0 : 1;
    const std::size_t bound = std::max<std::size_t>(table.usCapacity, *table.pUseCount);
    if (keys_.size() + added > bound) return false;
    keys_.insert(pKeys, pKeys + n);
    return true;
  }

 private:
  std::set<RecordRowKey, RowKeyLess> keys_;
};

AcknowledgedRows g_acknowledgedPassRows;

bool AcknowledgedPassRow(const RecordRowKey &key) { return g_acknowledgedPassRows.Listed(key); }

constexpr const char kDeletePassRow[] =
    "DELETE FROM Table_PassRecord WHERE rowid = ? AND ulDateTime = ? AND ucVehiclePlateNumber = ?";

// What ActMakingRoom did: the rows changed and the keys settled (a prefix
// of them: each 255 keys commit on their own), and whether a part failed.
struct Acted {
  long changed = 0;
  std::size_t settled = 0;
  bool failed = false;
};

// Runs actOnRows over all the keys, 255 at a time; on a file system out of
// room it gives up the room reserve, then today's log, for a part once (the
// journal of a delete or an update needs a little room). Stops at the first
// part that fails.
Acted ActMakingRoom(sqlite3 *db, const char *sql, const RecordRowKey *pKeys, std::size_t n) {
  Acted acted;
  for (std::size_t at = 0; at < n; at += 255) {
    const unsigned char part = static_cast<unsigned char>(n - at < 255 ? n - at : 255);
    unsigned char done = actOnRows(db, sql, pKeys + at, part);
    if (done == 254 && jux::records::Room_FileSystemShort() &&
        (jux::records::Room_ReleaseReserve() || jux::log::CutTodaysFile() > 0)) {
      done = actOnRows(db, sql, pKeys + at, part);
    }
    if (done == 254) {
      acted.failed = true;
      return acted;
    }
    acted.changed += done;
    acted.settled = at + part;
  }
  return acted;
}

// Deletes the rows of the keys, adjusting the counters by the rows that
// went; the keys settled.
Acted DeletePassRows(sqlite3 *db, const RecordRowKey *pKeys, std::size_t n) {
  const Acted acted = ActMakingRoom(db, kDeletePassRow, pKeys, n);
  if (acted.changed > 0) jux::records::Table_AdjustCount(kPassTable, -static_cast<int>(acted.changed));
  return acted;
}

void DeleteAcknowledgedPassRows(sqlite3 *db) {
  if (g_acknowledgedPassRows.empty()) return;
  const std::vector<RecordRowKey> rows = g_acknowledgedPassRows.All();
  const Acted acted = DeletePassRows(db, rows.data(), rows.size());
  if (!acted.failed) {
    Debug_PrintInformation(1, "  PassRecord_Delete: %u acknowledged pass records deleted at last\n",
                           static_cast<unsigned>(rows.size()));
    g_acknowledgedPassRows.Clear();
    return;
  }
  for (std::size_t i = 0; i < acted.settled; ++i) g_acknowledgedPassRows.Forget(rows[i]);
}

}  // namespace

unsigned char PassRecord_FindRecordRows(PassRecordEntry *pEntries, RecordRowKey *pKeys, unsigned char n) {
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  const bool kept = PassRecord_KeptCount() > 0;
  if (db == nullptr && !kept) return findPassRows(pEntries, pKeys, n);  // logs the closed table
  // The records the table refused come first, oldest first: they are in
  // memory only, and a kill loses every one the server does not have yet.
  // The stored ones, safe on the card, fill the places left, however long
  // their backlog.
  unsigned char found = jux::records::Keep_ReadOldest(pEntries, pKeys, n);
  if (db != nullptr) {
    DeleteAcknowledgedPassRows(db);
    if (usPassRecordUseCount != 0 && found < n) {
      Statement find(db, "SELECT *, rowid FROM Table_PassRecord ORDER BY ulDateTime ASC, rowid ASC LIMIT ?");
      if (!find.ok()) {
        Debug_PrintInformation(1, "  PassRecord_FindRecordEx: SELECT * FROM Table_PassRecord %s Failed\n",
                               PassRecord_DatabaseFileName);
        if (!kept) return 255;
      } else {
        find.bindInt(1, static_cast<std::int64_t>(n) + static_cast<std::int64_t>(g_acknowledgedPassRows.size()));
        while (found < n && find.step() == SQLITE_ROW) {
          PassRecordEntry entry{};
          RecordRowKey key{};
          readPassRow(find, entry, key);
          if (AcknowledgedPassRow(key)) continue;
          pEntries[found] = entry;
          pKeys[found] = key;
          ++found;
        }
      }
    }
  }
  return found;
}

unsigned char PassRecord_DeleteRecordRows(const RecordRowKey *pKeys, unsigned char n) {
  std::vector<RecordRowKey> rows;
  unsigned settled = 0;
  for (unsigned char i = 0; i < n; ++i) {
    if (pKeys[i].llRowid >= 0) {
      rows.push_back(pKeys[i]);
      continue;
    }
    // A record kept in memory: acknowledged, it is never stored nor sent
    // again; stored since it was read, its row goes.
    RecordRowKey row{};
    switch (jux::records::Keep_Acknowledge(pKeys[i], row)) {
      case jux::records::KeepAcknowledged::kForgotten:
        ++settled;
        break;
      case jux::records::KeepAcknowledged::kStored:
        rows.push_back(row);
        break;
      case jux::records::KeepAcknowledged::kGone:
        break;
    }
  }
  if (rows.empty()) return static_cast<unsigned char>(settled);
  sqlite3 *db = jux::records::Table_Connection(kPassTable, "PassRecord_Delete");
  Acted acted;
  acted.failed = true;
  if (db != nullptr) acted = DeletePassRows(db, rows.data(), rows.size());
  if (!acted.failed) return static_cast<unsigned char>(std::min<long>(static_cast<long>(settled) + acted.changed, 253));
  Debug_PrintInformation(1, "  PassRecord_Delete: Fail in delete :%s\n", PassRecord_DatabaseFileName);
  // Remembered, so that the uploads go on without sending them again; past
  // what the table can hold (only keys of rows gone some other way can take
  // it there) the link waits for the delete instead.
  if (!g_acknowledgedPassRows.Add(rows.data() + acted.settled, rows.size() - acted.settled, kPassTable)) return 254;
  return static_cast<unsigned char>(settled + rows.size());
}

unsigned char PassRecord_ClearRecord() {
  if (jux::records::Table_Connection(kPassTable, "PassRecord_ClearRecord") == nullptr) {
    return 255;
  }
  // Bound in the signed form: a clock still near 0 (board clock unset) gives
  // a negative cut-off, which deletes nothing.
  const unsigned char rc = jux::records::Table_ClearRecords(
      kPassTable, "DELETE FROM Table_PassRecord WHERE ulDateTime < ?",
      jux::records::Table_CutOff(jux::records::Record_Now(), kRetentionSeconds), PassRecord_GetCount);
  if (rc != 0) {
    Debug_PrintInformation(1, "  PassRecord_ClearRecord: sqlite3_prepare_v2 %s Failed\n", PassRecord_DatabaseFileName);
  }
  return rc;
}

unsigned char PassRecord_DeleteRecord() { return 255; }
unsigned char PassRecord_FindRecord() { return 255; }

// ------------------------------------------------------------ deductions --

unsigned char PayByCardRecord_Initialize() { return jux::records::Table_Initialize(kPayTable); }

unsigned char PayByCardRecord_GetCount(unsigned char kind) {
  if (kind == 1) {
    usPayByCardRecordUseCount = 0;
    usPayByCardRecordFreeCount = PayByCardRecord_Capacity;
  }
  // Open and create failures both report 255 here.
  if (jux::records::Table_OpenAndCreate(kPayTable, "PayByCardRecord_GetCount") != 0) {
    return 255;
  }
  const char *sql = kind == 1 ? "SELECT COUNT(1) from Table_PayByCardRecord WHERE UploadJUXFlag=0" JUX_DEDUCTION_SENDABLE
                              : "SELECT COUNT(1) from Table_PayByCardRecord WHERE UploadCardFlag=0" JUX_DEDUCTION_SENDABLE;
  std::int64_t rows = 0;
  int rc = jux::records::Table_CountRows(kPayTable, sql, rows);
  // Damaged pages show only when the rows are walked: set the file aside and
  // count the new, empty table.
  if (jux::records::Table_IsUnusable(rc) &&
      jux::records::Table_SetAside(kPayTable, "PayByCardRecord_GetCount", rc)) {
    if (jux::records::Table_OpenAndCreate(kPayTable, "PayByCardRecord_GetCount") != 0) {
      return 255;
    }
    rc = jux::records::Table_CountRows(kPayTable, sql, rows);
  }
  if (rc == -1) {
    Debug_PrintInformation(1, "  PayByCardRecord_GetCount: sqlite3_prepare_v2 %s Failed\n",
                           PayByCardRecord_DatabaseFileName);
    return 0;
  }
  if (rc != SQLITE_ROW) {
    Debug_PrintInformation(1, "  PayByCardRecord_GetCount: sqlite3_step %s Failed\n", PayByCardRecord_DatabaseFileName);
    return 0;
  }
  if (kind == 1) {
    usPayByCardRecordUseCount = static_cast<unsigned short>(rows);
    usPayByCardRecordFreeCount = static_cast<unsigned short>(PayByCardRecord_Capacity - rows);
    std::int64_t empty = 0;
    if (jux::records::Table_CountRows(kPayTable,
                                      "SELECT COUNT(1) from Table_PayByCardRecord WHERE UploadJUXFlag=0 AND NOT (1"
                                      JUX_DEDUCTION_SENDABLE ")",
                                      empty) == SQLITE_ROW &&
        empty > 0) {
      Debug_PrintInformation(1, "  PayByCardRecord_GetCount: %lld rows without time and plate in %s not uploaded\n",
                             static_cast<long long>(empty), PayByCardRecord_DatabaseFileName);
    }
  }
  // 254 and 255 are failure codes: a large count must not read as one (nor
  // wrap to a small number).
  return static_cast<unsigned char>(rows > 253 ? 253 : rows);
}

unsigned short PayByCardRecord_CountForServer() {
  if (PayByCardRecord_DatabaseConnect == nullptr) return usPayByCardRecordUseCount;
  std::int64_t rows = 0;
  if (jux::records::Table_CountRows(kPayTable, kPayTable.pCountSql, rows) != SQLITE_ROW) {
    return usPayByCardRecordUseCount;
  }
  if (rows > PayByCardRecord_Capacity) rows = PayByCardRecord_Capacity;
  if (rows != usPayByCardRecordUseCount) {
    Debug_PrintInformation(3, "  PayByCardRecord_CountForServer: %lld rows wait for the server, counted %u\n",
                           static_cast<long long>(rows), static_cast<unsigned>(usPayByCardRecordUseCount));
  }
  usPayByCardRecordUseCount = static_cast<unsigned short>(rows);
  usPayByCardRecordFreeCount = static_cast<unsigned short>(PayByCardRecord_Capacity - rows);
  return usPayByCardRecordUseCount;
}

unsigned char PayByCardRecord_AddRecord(const PayByCardRecordEntry *pEntry) {
  sqlite3 *db = jux::records::Table_Connection(kPayTable, "PayByCardRecord_Add");
  if (db == nullptr) {
    return 255;
  }
  const PayByCardRecordEntry &entry = *pEntry;
  Statement insert(db,
                   "INSERT INTO Table_PayByCardRecord(ucVehiclePlateNumber, ulDateTime, "
                   "PlateType,Minutes,ParkingFee,RealFee,Discount,Payed,DeductType,InfoVersion,RecordType,"
                   "DeductInfo,UploadJUXFlag,UploadCardFlag) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!insert.ok()) {
    Debug_PrintInformation(1, "  PayByCardRecord_Add: Fail in insert into :%s\n", PayByCardRecord_DatabaseFileName);
    return 254;
  }
  insert.bindBytes(1, entry.ucVehiclePlateNumber, 10);
  insert.bindTime(2, entry.ulDateTime);
  insert.bindInt(3, entry.PlateType);
  insert.bindInt(4, entry.Minutes);
  insert.bindInt(5, entry.ParkingFee);
  insert.bindInt(6, entry.RealFee);
  insert.bindInt(7, entry.Discount);
  insert.bindInt(8, entry.Payed);
  insert.bindInt(9, entry.DeductType);
  insert.bindInt(10, entry.InfoVersion);
  insert.bindInt(11, entry.RecordType);
  insert.bindBytes(12, entry.DeductInfo, sizeof entry.DeductInfo);
  insert.bindInt(13, entry.UploadJUXFlag);
  insert.bindInt(14, entry.UploadCardFlag);
  // The money has been taken: a deduction that cannot be stored is
  // reported (254), after the same attempt to make room as a pass record.
  if (!jux::records::Table_InsertMakingRoom(db, insert, "PayByCardRecord_Add", PayByCardRecord_DatabaseFileName)) {
    return 254;
  }
  if (sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(kPayTable, 1);
  }
  return 0;
}

unsigned char PayByCardRecord_DeleteRecordEx(unsigned char n, unsigned char kind) {
  sqlite3 *db = jux::records::Table_Connection(kPayTable, "PayByCardRecord_Delete");
  if (db == nullptr) {
    return 255;
  }
  Statement mark(db, kind == 1 ? Update_JUX_UploadFlag : Update_Card_UploadFlag);
  if (!mark.ok()) {
    Debug_PrintInformation(1, "  PayByCardRecord_Delete: Fail in delete :%s\n", PayByCardRecord_DatabaseFileName);
    return 0;
  }
  mark.bindInt(1, n);
  if (mark.step() != SQLITE_DONE) {
    Debug_PrintInformation(1, "  PayByCardRecord_Delete: Fail in delete :%s\n", PayByCardRecord_DatabaseFileName);
    return 0;
  }
  const int marked = sqlite3_changes(db);
  if (kind == 1 && marked > 0) {
    jux::records::Table_AdjustCount(kPayTable, -marked);
  }
  return 0;
}

namespace {

constexpr const char kMarkServerRow[] =
    "UPDATE Table_PayByCardRecord SET UploadJUXFlag = 1 WHERE rowid = ? AND ulDateTime = ? AND "
    "ucVehiclePlateNumber = ? AND UploadJUXFlag = 0";
constexpr const char kMarkCardRow[] =
    "UPDATE Table_PayByCardRecord SET UploadCardFlag = 1 WHERE rowid = ? AND ulDateTime = ? AND "
    "ucVehiclePlateNumber = ? AND UploadCardFlag = 0";

// Deductions the server acknowledged whose mark the table refused: read
// for no later upload, marked before the next upload's read. Memory only;
// bounded as the pass records' list is.
AcknowledgedRows g_acknowledgedPayRows;

void MarkAcknowledgedPayRows(sqlite3 *db) {
  if (g_acknowledgedPayRows.empty()) return;
  const std::vector<RecordRowKey> rows = g_acknowledgedPayRows.All();
  const Acted acted = ActMakingRoom(db, kMarkServerRow, rows.data(), rows.size());
  if (acted.changed > 0) jux::records::Table_AdjustCount(kPayTable, -static_cast<int>(acted.changed));
  if (acted.failed) {
    for (std::size_t i = 0; i < acted.settled; ++i) g_acknowledgedPayRows.Forget(rows[i]);
    return;
  }
  Debug_PrintInformation(1, "  PayByCardRecord_Delete: %u acknowledged deductions marked at last\n",
                         static_cast<unsigned>(rows.size()));
  g_acknowledgedPayRows.Clear();
}

unsigned char findPayRows(unsigned char *pRecords, RecordRowKey *pKeys, unsigned char n, unsigned char kind) {
  sqlite3 *db = jux::records::Table_Connection(kPayTable, "PayByCardRecord_FindRecordEx");
  if (db == nullptr) {
    return 255;
  }
  // The upload's read for the server leaves the acknowledged rows out.
  const bool upload = kind == 1 && pKeys != nullptr;
  if (upload) MarkAcknowledgedPayRows(db);
  const std::size_t skip = upload ? g_acknowledgedPayRows.size() : 0;
  Statement find(db, kind == 1 ? "SELECT *, rowid FROM Table_PayByCardRecord WHERE UploadJUXFlag=0" JUX_DEDUCTION_SENDABLE
                                 " ORDER BY ulDateTime ASC, rowid ASC LIMIT ?"
                               : "SELECT *, rowid FROM Table_PayByCardRecord WHERE UploadCardFlag=0" JUX_DEDUCTION_SENDABLE
                                 " ORDER BY ulDateTime ASC, rowid ASC LIMIT ?");
  if (!find.ok()) {
    Debug_PrintInformation(1, "  PayByCardRecord_FindRecordEx: SELECT * FROM Table_PayByCardRecord %s Failed\n",
                           PayByCardRecord_DatabaseFileName);
    return 255;
  }
  find.bindInt(1, static_cast<std::int64_t>(n) + static_cast<std::int64_t>(skip));
  unsigned char found = 0;
  while (found < n && find.step() == SQLITE_ROW) {
    if (skip != 0) {
      RecordRowKey key{};
      key.llRowid = find.columnInt(14);
      key.ulDateTime = find.columnTime(1);
      find.columnBytes(0, key.ucVehiclePlateNumber, 10);
      if (g_acknowledgedPayRows.Listed(key)) continue;
    }
    PayByCardRecordEntry entry{};
    find.columnBytes(0, entry.ucVehiclePlateNumber, 10);
    entry.ulDateTime = find.columnTime(1);
    entry.PlateType = static_cast<unsigned char>(find.columnInt(2));
    entry.Minutes = static_cast<std::uint32_t>(find.columnInt(3));
    entry.ParkingFee = static_cast<std::uint16_t>(find.columnInt(4));
    entry.RealFee = static_cast<std::uint16_t>(find.columnInt(5));
    entry.Discount = static_cast<std::uint16_t>(find.columnInt(6));
    entry.Payed = static_cast<std::uint16_t>(find.columnInt(7));
    entry.DeductType = static_cast<unsigned char>(find.columnInt(8));
    entry.InfoVersion = static_cast<unsigned char>(find.columnInt(9));
    entry.RecordType = static_cast<unsigned char>(find.columnInt(10));
    find.columnBytes(11, entry.DeductInfo, sizeof entry.DeductInfo);
    std::memcpy(pRecords + static_cast<std::size_t>(found) * PayByCardRecord_ReadSize, &entry,
                PayByCardRecord_ReadSize);
    if (pKeys != nullptr) {
      RecordRowKey &key = pKeys[found];
      key.llRowid = find.columnInt(14);
      key.ulDateTime = entry.ulDateTime;
      std::memcpy(key.ucVehiclePlateNumber, entry.ucVehiclePlateNumber, 10);
    }
    ++found;
  }
  return found;
}

}  // namespace

unsigned char PayByCardRecord_FindRecordEx(unsigned char *pRecords, unsigned char n, unsigned char kind) {
  return findPayRows(pRecords, nullptr, n, kind);
}

unsigned char PayByCardRecord_FindRecordRows(unsigned char *pRecords, RecordRowKey *pKeys, unsigned char n,
                                             unsigned char kind) {
  return findPayRows(pRecords, pKeys, n, kind);
}

unsigned char PayByCardRecord_MarkRecordRows(const RecordRowKey *pKeys, unsigned char n, unsigned char kind) {
  sqlite3 *db = jux::records::Table_Connection(kPayTable, "PayByCardRecord_Delete");
  if (db == nullptr) {
    return 255;
  }
  const Acted acted = ActMakingRoom(db, kind == 1 ? kMarkServerRow : kMarkCardRow, pKeys, n);
  if (kind == 1 && acted.changed > 0) {
    jux::records::Table_AdjustCount(kPayTable, -static_cast<int>(acted.changed));
  }
  if (acted.failed) {
    Debug_PrintInformation(1, "  PayByCardRecord_Delete: Fail in delete :%s\n", PayByCardRecord_DatabaseFileName);
    // Remembered: the uploads go on without sending them again.
    if (kind != 1 || !g_acknowledgedPayRows.Add(pKeys + acted.settled, n - acted.settled, kPayTable)) return 254;
    return n;
  }
  return static_cast<unsigned char>(acted.changed);
}

unsigned char PayByCardRecord_ClearRecord() {
  if (jux::records::Table_Connection(kPayTable, "PayByCardRecord_ClearRecord") == nullptr) {
    return 255;
  }
  const unsigned char rc = jux::records::Table_ClearRecords(
      kPayTable, "DELETE FROM Table_PayByCardRecord WHERE ulDateTime < ? OR (UploadJUXFlag=1 and UploadCardFlag=1)",
      jux::records::Table_CutOff(jux::records::Record_Now(), kRetentionSeconds),
      [] { return PayByCardRecord_GetCount(1); });
  if (rc != 0) {
    Debug_PrintInformation(1, "  PayByCardRecord_ClearRecord: sqlite3_prepare_v2 %s Failed\n",
                           PayByCardRecord_DatabaseFileName);
  }
  return rc;
}

// ----------------------------------------------------------- single gate --

unsigned char SingleDoorRecord_Initialize() { return jux::records::Table_Initialize(kSingleTable); }

unsigned char SingleDoorRecord_GetCount() { return jux::records::Table_GetCount(kSingleTable); }

bool SingleDoorRecord_DatedAhead(std::uint32_t ulDateTime) {
  // Signed: a time before the clock is not ahead of it.
  const std::int64_t ahead = std::int64_t{ulDateTime} - std::int64_t{jux::records::Record_Now()};
  return ahead > std::int64_t{jux::records::Record_SingleGateTimeRange()};
}

namespace {

// Room for one more row: the oldest rows (by the peer's time, then by
// arrival) go while the table holds its capacity or more.
void SingleDoorMakeRoom(sqlite3 *db) {
  if (usSingleDoorRecordUseCount < SingleDoorRecord_Capacity) return;
  const int excess = usSingleDoorRecordUseCount - SingleDoorRecord_Capacity + 1;
  Statement trim(db,
                 "DELETE FROM Table_SingleDoor WHERE rowid IN "
                 "(SELECT rowid FROM Table_SingleDoor ORDER BY ulDateTime ASC, rowid ASC LIMIT ?)");
  if (!trim.ok()) return;
  trim.bindInt(1, excess);
  if (trim.step() == SQLITE_DONE) {
    const int gone = sqlite3_changes(db);
    jux::records::Table_AdjustCount(kSingleTable, -gone);
    Debug_PrintInformation(1, "  SingleDoorRecord_Add: table full (%d rows), oldest %d dropped\n",
                           SingleDoorRecord_Capacity, gone);
  }
}

}  // namespace

unsigned char SingleDoorRecord_AddRecord(const SingleDoorEntry *pEntry) {
  sqlite3 *db = jux::records::Table_Connection(kSingleTable, "SingleDoorRecord_Add");
  if (db == nullptr) {
    return 255;
  }
  const SingleDoorEntry &entry = *pEntry;
  // A row dated ahead of our clock by more than the window would never be
  // cleared (the clear drops rows older than the window) and would hold the
  // plate back for as long as the clocks differ.
  if (SingleDoorRecord_DatedAhead(entry.ulDateTime)) {
    Debug_PrintInformation(1, "  SingleDoorRecord_Add: %.10s dated %u, ahead of the clock %u by more than %u s, refused\n",
                           reinterpret_cast<const char *>(entry.ucVehiclePlateNumber),
                           static_cast<unsigned>(entry.ulDateTime), static_cast<unsigned>(jux::records::Record_Now()),
                           static_cast<unsigned>(jux::records::Record_SingleGateTimeRange()));
    return 254;
  }
  SingleDoorMakeRoom(db);
  Statement insert(db, "INSERT INTO Table_SingleDoor(ucVehiclePlateNumber, ulDateTime) VALUES (?,?)");
  // A failed insert is told to the caller: the plate it held back is lost.
  if (!insert.ok()) {
    Debug_PrintInformation(1, "  SingleDoorRecord_Add: Fail in insert into :%s\n", SingleDoorRecord_DatabaseFileName);
    return 255;
  }
  insert.bindBytes(1, entry.ucVehiclePlateNumber, 10);
  insert.bindTime(2, entry.ulDateTime);
  if (insert.step() != SQLITE_DONE) {
    Debug_PrintInformation(1, "  SingleDoorRecord_Add: Fail in insert into :%s\n", SingleDoorRecord_DatabaseFileName);
    return 255;
  }
  if (sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(kSingleTable, 1);
  }
  return 0;
}

unsigned char SingleDoorRecord_DeleteRecord(const SingleDoorEntry *pEntry) {
  sqlite3 *db = jux::records::Table_Connection(kSingleTable, "SingleDoorRecord_DeleteRecord");
  if (db == nullptr) {
    return 255;
  }
  const SingleDoorEntry &entry = *pEntry;
  Statement del(db, "DELETE FROM Table_SingleDoor WHERE ucVehiclePlateNumber=?");
  if (!del.ok()) {
    return 0;
  }
  del.bindBytes(1, entry.ucVehiclePlateNumber, 10);
  if (del.step() == SQLITE_DONE && sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(kSingleTable, -1);
  }
  return 0;
}

unsigned char SingleDoorRecord_FindRecordEx(SingleDoorEntry *pEntry) {
  sqlite3 *db = jux::records::Table_Connection(kSingleTable, "SingleDoorRecord_FindRecordEx", "  * ");
  if (db == nullptr) {
    return 255;
  }
  Statement find(db, "SELECT * FROM Table_SingleDoor WHERE ucVehiclePlateNumber=?");
  if (!find.ok()) {
    Debug_PrintInformation(1, "  ** SingleDoorRecord_FindRecordEx: sqlite3_prepare_v2 Error %s Failed\n",
                           SingleDoorRecord_DatabaseFileName);
    return 255;
  }
  find.bindBytes(1, pEntry->ucVehiclePlateNumber, 10);
  if (find.step() != SQLITE_ROW) {
    return 255;
  }
  find.columnBytes(0, pEntry->ucVehiclePlateNumber, 10);
  pEntry->ulDateTime = find.columnTime(1);
  return 0;
}

unsigned char SingleDoorRecord_ClearRecord() {
  if (jux::records::Table_Connection(kSingleTable, "SingleDoorRecord_ClearRecord") == nullptr) {
    return 255;
  }
  // Older than the window, or ahead of the clock by more than it (rows
  // stored before the clock was set back).
  const std::uint32_t now = jux::records::Record_Now();
  const std::uint32_t range = jux::records::Record_SingleGateTimeRange();
  const unsigned char rc = jux::records::Table_ClearRecords(
      kSingleTable, "DELETE FROM Table_SingleDoor WHERE ulDateTime < ? OR ulDateTime > ?",
      jux::records::Table_CutOff(now, range), now + range, SingleDoorRecord_GetCount);
  if (rc != 0) {
    Debug_PrintInformation(1, "  SingleDoorRecord_ClearRecord: DELETE FROM Table_SingleDoor WHERE ulDateTime Error = %s Failed\n",
                           SingleDoorRecord_DatabaseFileName);
  }
  return rc;
}
