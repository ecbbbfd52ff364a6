// Deductions that could not be stored are kept and stored again: the money
// has been taken, so the row must reach the table (and from there the
// server) once the card has room again, whatever driver took it.
#include <cstring>
#include <deque>

#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxRecordTable.h"

using jux::records::Statement;

namespace {

// Rows waiting to be stored, oldest first. They live only in memory: while
// the card refuses every write there is no better place for them.
std::deque<PayByCardRecordEntry> g_keptDeductions;
// Device-clock second of the last retry (the retry runs at most once a
// second: every failed insert on a full card also deletes old daily logs).
std::uint32_t g_keptRetrySecond = 0;
bool g_keptRetried = false;

// Stores the kept rows, oldest first, until one fails; the number stored.
unsigned storeKeptDeductions() {
  unsigned stored = 0;
  while (!g_keptDeductions.empty() && PayByCardRecord_AddRecord(&g_keptDeductions.front()) == 0) {
    const PayByCardRecordEntry &e = g_keptDeductions.front();
    Debug_PrintInformation(1, "  PayByCardRecord_AddKeptRecords: kept deduction of %.10s stored\n",
                           reinterpret_cast<const char *>(e.ucVehiclePlateNumber));
    g_keptDeductions.pop_front();
    ++stored;
  }
  return stored;
}

// A trial insert of a row of the real size inside a savepoint, rolled back:
// true when the table would take a deduction now. On a full card it makes
// room as the real insert would (old daily logs go), so a deduction is not
// refused that the insert itself would have stored. The trial row never
// stays: a failure that rolled the savepoint back has it opened again before
// the next try, and the transaction is ended whatever happened.
bool trialInsertSucceeds(sqlite3 *db) {
  if (sqlite3_exec(db, "SAVEPOINT deduction_probe;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  bool stored = false;
  {
    Statement insert(db,
                     "INSERT INTO Table_PayByCardRecord(ucVehiclePlateNumber, ulDateTime, "
                     "PlateType,Minutes,ParkingFee,RealFee,Discount,Payed,DeductType,InfoVersion,RecordType,"
                     "DeductInfo,UploadJUXFlag,UploadCardFlag) VALUES (?,0,0,0,0,0,0,0,0,0,0,?,0,0)");
    if (insert.ok()) {
      const unsigned char plate[10] = {};
      const unsigned char info[150] = {};
      insert.bindBytes(1, plate, sizeof plate);
      insert.bindBytes(2, info, sizeof info);
      stored = jux::records::Table_InsertMakingRoom(db, insert, "PayByCardRecord_CanAddRecord",
                                                    PayByCardRecord_DatabaseFileName, "deduction_probe");
    }
  }
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK TO deduction_probe; RELEASE deduction_probe;", nullptr, nullptr, nullptr);
    // Still inside a transaction (the savepoint could not be rolled back
    // to): the whole of it goes, the trial row with it.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  return stored;
}

}  // namespace

bool PayByCardRecord_CanAddRecord() {
  storeKeptDeductions();
  if (!g_keptDeductions.empty()) {
    Debug_PrintInformation(1, "  PayByCardRecord_CanAddRecord: %u deductions still waiting to be stored\n",
                           static_cast<unsigned>(g_keptDeductions.size()));
    return false;
  }
  // A table closed by a failed count or clear gets one chance to open again.
  if (PayByCardRecord_DatabaseConnect == nullptr) PayByCardRecord_GetCount(1);
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  if (db == nullptr || !trialInsertSucceeds(db)) {
    Debug_PrintInformation(1, "  PayByCardRecord_CanAddRecord: %s cannot take a deduction now\n",
                           PayByCardRecord_DatabaseFileName);
    return false;
  }
  return true;
}

unsigned char PayByCardRecord_AddRecordOrKeep(const PayByCardRecordEntry *pEntry) {
  storeKeptDeductions();
  if (g_keptDeductions.empty() && PayByCardRecord_AddRecord(pEntry) == 0) return 0;
  g_keptDeductions.push_back(*pEntry);
  Debug_PrintInformation(1, "  PayByCardRecord_AddRecordOrKeep: deduction of %.10s kept, %u waiting to be stored\n",
                         reinterpret_cast<const char *>(pEntry->ucVehiclePlateNumber),
                         static_cast<unsigned>(g_keptDeductions.size()));
  return 254;
}

unsigned PayByCardRecord_AddKeptRecords() {
  if (g_keptDeductions.empty()) return 0;
  const std::uint32_t now = jux::records::Record_Now();
  if (g_keptRetried && now == g_keptRetrySecond) return 0;
  g_keptRetried = true;
  g_keptRetrySecond = now;
  return storeKeptDeductions();
}

std::size_t PayByCardRecord_KeptCount() { return g_keptDeductions.size(); }

unsigned char PayByCardRecord_FindDeduction(const PayByCardRecordEntry *pEntry) {
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  if (db == nullptr) return 255;
  Statement find(db,
                 "SELECT COUNT(1) FROM Table_PayByCardRecord WHERE ucVehiclePlateNumber = ? AND ulDateTime = ? "
                 "AND DeductType = ? AND RealFee = ?");
  if (!find.ok()) return 255;
  find.bindBytes(1, pEntry->ucVehiclePlateNumber, 10);
  find.bindTime(2, pEntry->ulDateTime);
  find.bindInt(3, pEntry->DeductType);
  find.bindInt(4, pEntry->RealFee);
  if (find.step() != SQLITE_ROW) return 255;
  return find.columnInt(0) > 0 ? 0 : 255;
}

unsigned char PayByCardRecord_FindDeductInfo(unsigned char type, const unsigned char *bytes, std::size_t offset,
                                             std::size_t length) {
  if (offset + length > sizeof(PayByCardRecordEntry::DeductInfo)) return 1;
  for (const PayByCardRecordEntry &e : g_keptDeductions) {
    if (e.DeductType == type && memcmp(e.DeductInfo + offset, bytes, length) == 0) return 0;
  }
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  if (db == nullptr) return 255;
  // The column holds the field's raw bytes as text: compared as blobs, so
  // substr counts bytes (from 1), never characters. Only the latest rows are
  // looked at: a payment asks this on every success, and a full table would
  // make each one a scan of every row.
  Statement find(db,
                 "SELECT COUNT(1) FROM (SELECT DeductType, DeductInfo FROM Table_PayByCardRecord ORDER BY rowid "
                 "DESC LIMIT 256) WHERE DeductType = ? AND substr(CAST(DeductInfo AS BLOB), ?, ?) = CAST(? AS BLOB)");
  if (!find.ok()) return 255;
  find.bindInt(1, type);
  find.bindInt(2, static_cast<int>(offset + 1));
  find.bindInt(3, static_cast<int>(length));
  find.bindBytes(4, bytes, static_cast<int>(length));
  if (find.step() != SQLITE_ROW) return 255;
  return find.columnInt(0) > 0 ? 0 : 1;
}
