// White list, pre-authorisations and pre-payments, with the fuzzy plate match.
#include "JuxWhiteList.h"

#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublic.h"
#include "BfPublicForLinux.h"
#include "JuxRecordTable.h"

using jux::records::Statement;
using jux::records::TableInfo;

const char WhiteList_DatabaseFileName[] = "./WUV80XN.Database.WhiteList";
const char PreAuthorization_DatabaseFileName[] = "./WUV80XN.Database.PreAuthorization";
const char PrePayment_DatabaseFileName[] = "./WUV80XN.Database.PrePayment";

const char WhiteList_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_WhiteList(ucVehiclePlateNumber TEXT PRIMARY KEY, ulStartDateTime INT, "
    "ulEndDateTime INT, ucLongType TEXT, ucVehicleType TEXT, ucVehicleState TEXT, ucReserved1 TEXT, "
    "ucReserved2 TEXT, ucRecordType TEXT);";
const char PreAuthorization_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_PreAuthorization(ucVehiclePlateNumber TEXT PRIMARY KEY, "
    "ulStartDateTime INT, ulEndDateTime INT, ucVehicleType TEXT, ucVehicleState TEXT, ucRecordType TEXT);";
const char PrePayment_Table[] =
    "CREATE TABLE IF NOT EXISTS Table_PrePayment(ucVehiclePlateNumber TEXT PRIMARY KEY, ulStartDateTime INT, "
    "ulEndDateTime INT, ucVehicleType TEXT, ucVehicleState TEXT, ucRecordType TEXT);";

RecordDatabase WhiteList_DatabaseConnect;
RecordDatabase PreAuthorization_DatabaseConnect;
RecordDatabase PrePayment_DatabaseConnect;

unsigned short usWhiteListUseCount;
unsigned short usWhiteListFreeCount;
unsigned short usPreAuthorizationUseCount;
unsigned short usPreAuthorizationFreeCount;
unsigned short usPrePaymentUseCount;
unsigned short usPrePaymentFreeCount;

namespace {

enum class ListKind { WhiteList, PreAuthorization, PrePayment };

struct ListInfo {
  ListKind kind;
  TableInfo table;
  const char *pAddName;     // operation name of the add in log lines
  const char *pDeleteName;  // and of the delete
  const char *pInsertSql;
  const char *pDeleteSql;
  const char *pExactSql;
  const char *pAllSql;
  const char *pClearSql;          // while the clock is not negative as a signed value
  const char *pClearNegativeSql;  // once it is
};

const ListInfo kWhite{ListKind::WhiteList,
                      {"WhiteList", WhiteList_DatabaseFileName, WhiteList_Table, "SELECT COUNT(1) from Table_WhiteList",
                       WhiteList_Capacity, &WhiteList_DatabaseConnect, &usWhiteListUseCount, &usWhiteListFreeCount},
                      "WhiteList_Add",
                      "WhiteList_Delete",
                      "INSERT INTO Table_WhiteList(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, ucLongType, "
                      "ucVehicleType, ucVehicleState) VALUES (?,?,?,?,?,?)",
                      "DELETE FROM Table_WhiteList WHERE ucVehiclePlateNumber=?",
                      "SELECT * FROM Table_WhiteList WHERE ucVehiclePlateNumber=?",
                      "SELECT * FROM Table_WhiteList",
                      "DELETE FROM Table_WhiteList WHERE ulEndDateTime>=0 AND ulEndDateTime<?",
                      "DELETE FROM Table_WhiteList WHERE ulEndDateTime>=0 OR ulEndDateTime<?"};

const ListInfo kPreAuth{ListKind::PreAuthorization,
                        {"PreAuthorization", PreAuthorization_DatabaseFileName, PreAuthorization_Table,
                         "SELECT COUNT(1) from Table_PreAuthorization", PreAuthorization_Capacity,
                         &PreAuthorization_DatabaseConnect, &usPreAuthorizationUseCount,
                         &usPreAuthorizationFreeCount},
                        "PreAuthorization_AddRecord",
                        "PreAuthorization_DeleteRecord",
                        "INSERT INTO Table_PreAuthorization(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, "
                        "ucVehicleType, ucVehicleState, ucRecordType) VALUES (?,?,?,?,?,?)",
                        "DELETE FROM Table_PreAuthorization WHERE ucVehiclePlateNumber=?",
                        "SELECT * FROM Table_PreAuthorization WHERE ucVehiclePlateNumber=?",
                        "SELECT * FROM Table_PreAuthorization",
                        "DELETE FROM Table_PreAuthorization WHERE ulEndDateTime>=0 AND ulEndDateTime<?",
                        "DELETE FROM Table_PreAuthorization WHERE ulEndDateTime>=0 OR ulEndDateTime<?"};

const ListInfo kPrePay{ListKind::PrePayment,
                       {"PrePayment", PrePayment_DatabaseFileName, PrePayment_Table,
                        "SELECT COUNT(1) from Table_PrePayment", PrePayment_Capacity, &PrePayment_DatabaseConnect,
                        &usPrePaymentUseCount, &usPrePaymentFreeCount},
                       "PrePayment_AddRecord",
                       "PrePayment_DeleteRecord",
                       "INSERT INTO Table_PrePayment(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, "
                       "ucVehicleType, ucVehicleState) VALUES (?,?,?,?,?)",
                       "DELETE FROM Table_PrePayment WHERE ucVehiclePlateNumber=?",
                       "SELECT * FROM Table_PrePayment WHERE ucVehiclePlateNumber=?",
                       "SELECT * FROM Table_PrePayment",
                       "DELETE FROM Table_PrePayment WHERE ulEndDateTime>=0 AND ulEndDateTime<?",
                       "DELETE FROM Table_PrePayment WHERE ulEndDateTime>=0 OR ulEndDateTime<?"};

constexpr std::size_t kItemSize = sizeof(PlateListItem);
constexpr std::uint32_t kDay = 86400;

// The add: 0 stored, 255 table closed, 254 the insert failed (logged).
unsigned char insertRow(const ListInfo &list, const PlateListEntry &entry) {
  sqlite3 *db = jux::records::Table_Connection(list.table, list.pAddName);
  if (db == nullptr) {
    return 255;
  }
  const char *failure = list.kind == ListKind::WhiteList ? "  %s: sqlite3_step Fail in insert into :%s\n"
                                                         : "  %s: Fail in insert into :%s\n";
  Statement insert(db, list.pInsertSql);
  if (!insert.ok()) {
    Debug_PrintInformation(1, failure, list.pAddName, list.table.pFileName);
    return 254;
  }
  insert.bindBytes(1, entry.ucVehiclePlateNumber, 10);
  insert.bindTime(2, entry.ulStartDateTime);
  insert.bindTime(3, entry.ulEndDateTime);
  insert.bindByte(4, entry.ucLongType);
  insert.bindByte(5, entry.ucVehicleType);
  if (list.kind != ListKind::PrePayment) {
    insert.bindByte(6, entry.ucVehicleState);
  }
  if (insert.step() != SQLITE_DONE) {
    Debug_PrintInformation(1, failure, list.pAddName, list.table.pFileName);
    return 254;
  }
  if (sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(list.table, 1);
  }
  return 0;
}

// The public add keeps its result: 0 also when the insert failed.
unsigned char addRow(const ListInfo &list, const PlateListEntry &entry) {
  const unsigned char rc = insertRow(list, entry);
  return rc == 254 ? 0 : rc;
}

unsigned char deleteRow(const ListInfo &list, const unsigned char *pPlate) {
  sqlite3 *db = jux::records::Table_Connection(list.table, list.pDeleteName);
  if (db == nullptr) {
    return 255;
  }
  Statement del(db, list.pDeleteSql);
  if (!del.ok()) {
    return 0;
  }
  del.bindBytes(1, pPlate, 10);
  if (del.step() == SQLITE_DONE && sqlite3_changes(db) > 0) {
    jux::records::Table_AdjustCount(list.table, -1);
  }
  return 0;
}

// Items are applied only while a whole one lies inside the length: a short
// tail is never read past the end of the body.
template <typename Apply>
void forEachItem(const unsigned char *pItems, unsigned short usLength, Apply apply) {
  for (std::size_t offset = 0; pItems != nullptr && offset + kItemSize <= usLength; offset += kItemSize) {
    PlateListItem item;
    std::memcpy(&item, pItems + offset, kItemSize);
    apply(item);
  }
}

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The counters from the rows themselves, after a change was rolled back.
void recount(const ListInfo &list) {
  std::int64_t rows = 0;
  if (jux::records::Table_CountRows(list.table, list.table.pCountSql, rows) == SQLITE_ROW) {
    *list.table.pUseCount = static_cast<unsigned short>(rows);
    *list.table.pFreeCount = static_cast<unsigned short>(list.table.usCapacity - rows);
  }
}

// One piece of a server list in one transaction: a power cut leaves the
// table with the whole piece or none of it, never a plate deleted whose
// replacement was not stored yet (a monthly car taken for a temporary one
// until the server sends the list again), and the piece costs one synced
// commit instead of two per plate. Each item (the plate's delete and its
// insert) has a savepoint of its own: an insert the table refuses rolls
// its item back, so the plate keeps its old row, and the rest of the piece
// is still stored. When the transaction cannot begin, each item's
// savepoint is a transaction of its own. 0; 254 when an insert was refused
// or the piece could not be committed (the download then keeps its version
// and asks again).
template <typename Entry>
unsigned char applyPiece(const ListInfo &list, const unsigned char *pItems, unsigned short usLength, Entry entryOf) {
  sqlite3 *db = list.table.pConnect->get();
  const std::string operation = std::string(list.table.pName) + "_Refresh";
  const bool whole = exec(db, "BEGIN IMMEDIATE");
  if (!whole) {
    Debug_PrintInformation(1, "  %s: BEGIN %s Failed = %04x, item by item\n", operation.c_str(),
                           list.table.pFileName, static_cast<unsigned>(sqlite3_errcode(db)));
  }
  bool failed = false;
  forEachItem(pItems, usLength, [&](const PlateListItem &item) {
    PlateListEntry entry{};
    const bool add = entryOf(item, entry);
    const bool savepoint = exec(db, "SAVEPOINT item");
    (void)deleteRow(list, entry.ucVehiclePlateNumber);
    if (add && insertRow(list, entry) != 0) {
      failed = true;
      if (savepoint) (void)exec(db, "ROLLBACK TO item");
    }
    if (savepoint) (void)exec(db, "RELEASE item");
  });
  if (whole && !exec(db, "COMMIT")) {
    Debug_PrintInformation(1, "  %s: COMMIT %s Failed = %04x\n", operation.c_str(), list.table.pFileName,
                           static_cast<unsigned>(sqlite3_errcode(db)));
    (void)exec(db, "ROLLBACK");
    recount(list);
    return 254;
  }
  if (failed) recount(list);
  return failed ? 254 : 0;
}

unsigned char refreshTimed(const ListInfo &list, const unsigned char *pItems, unsigned short usLength) {
  const std::string operation = std::string(list.table.pName) + "_Refresh";
  if (jux::records::Table_Connection(list.table, operation.c_str()) == nullptr) {
    return 255;
  }
  // A refresh with a lost item must not count as applied: the downloads then
  // keep their stored version and fetch the list again.
  return applyPiece(list, pItems, usLength, [](const PlateListItem &item, PlateListEntry &entry) {
    std::memcpy(entry.ucVehiclePlateNumber, item.ucVehiclePlateNumber, 10);
    entry.ulStartDateTime = item.tTimed.ulStartDateTime;
    entry.ulEndDateTime = item.tTimed.ulEndDateTime;
    entry.ucLongType = 0;
    entry.ucVehicleType = 0;
    entry.ucVehicleState = item.tTimed.ucRecordType;
    return item.tTimed.ucState <= 1;
  });
}

// Pairs the camera confuses: (recognised, stored).
bool confusable(unsigned char recognised, unsigned char stored) {
  static constexpr unsigned char kPairs[][2] = {{'0', 'Q'}, {'0', 'D'}, {'0', 'O'}, {'Q', '0'}, {'D', '0'},
                                                {'O', '0'}, {'1', 'T'}, {'T', '1'}, {'7', 'Z'}, {'Z', '7'},
                                                {'8', 'B'}, {'B', '8'}, {'E', 'F'}, {'F', 'E'}};
  for (const auto &pair : kPairs) {
    if (pair[0] == recognised && pair[1] == stored) {
      return true;
    }
  }
  return false;
}

// Whether a stored plate is a fuzzy candidate for the recognised one.
bool isCandidate(ListKind kind, unsigned char mode, const unsigned char *recognised, const unsigned char *stored) {
  switch (mode) {
    case 1:  // any province: the two bytes of the leading GBK character are not compared
      return recognised[0] >= 0x80 && std::memcmp(recognised + 2, stored + 2, 8) == 0;
    case 2: {  // exactly one difference, and a confusable one
      int differences = 0;
      int position = -1;
      for (int i = 9; i >= 0 && differences < 2; --i) {
        if (recognised[i] != stored[i]) {
          if (differences == 0) {
            position = i;
          }
          ++differences;
        }
      }
      return differences == 1 && confusable(recognised[position], stored[position]);
    }
    case 3: {  // at most one differing character
      int differences = 0;
      if (kind != ListKind::WhiteList) {
        for (int i = 9; i >= 0; --i) {
          differences += recognised[i] != stored[i] ? 1 : 0;
        }
        return differences <= 1;
      }
      // The white list counts a two-byte GBK character once.
      char text[11] = {};
      std::memcpy(text, recognised, 10);
      for (int i = 0; i < 10;) {
        if (recognised[i] == stored[i]) {
          ++i;
          continue;
        }
        ++differences;
        i += BF_CurrentCharIsFirstChenise(text, static_cast<unsigned char>(i)) == 1 ? 2 : 1;
      }
      return differences <= 1;
    }
    default:
      return false;
  }
}

// The pre-payment table has no sixth column: the caller's byte stays.
void fillEntry(ListKind kind, const Statement &row, PlateListEntry *pEntry) {
  row.columnBytes(0, pEntry->ucVehiclePlateNumber, 10);
  pEntry->ulStartDateTime = row.columnTime(1);
  pEntry->ulEndDateTime = row.columnTime(2);
  pEntry->ucLongType = row.columnByte(3);
  pEntry->ucVehicleType = row.columnByte(4);
  if (kind != ListKind::PrePayment) {
    pEntry->ucVehicleState = row.columnByte(5);
  }
}

bool validNow(const PlateListEntry *pEntry, std::uint32_t now) {
  return pEntry->ulStartDateTime <= now && now <= pEntry->ulEndDateTime;
}

unsigned char findRecord(const ListInfo &list, PlateListEntry *pEntry) {
  unsigned char plate[10];
  std::memcpy(plate, pEntry->ucVehiclePlateNumber, 10);
  const bool white = list.kind == ListKind::WhiteList;
  const std::string operation = std::string(list.table.pName) + "_FindRecordEx";

  sqlite3 *db = nullptr;
  if (white) {
    if (!jux::records::Table_Open(list.table, operation.c_str())) {
      return 255;
    }
    db = list.table.pConnect->get();
  } else if ((db = jux::records::Table_Connection(list.table, operation.c_str())) == nullptr) {
    return 255;
  }
  // The white list keeps its file closed between operations, also after a miss.
  auto miss = [&list, white]() -> unsigned char {
    if (white) {
      list.table.pConnect->reset();
    }
    return 255;
  };
  const std::uint32_t now = jux::records::Record_Now();
  {
    Statement exact(db, list.pExactSql);
    if (!exact.ok()) {
      return miss();
    }
    exact.bindBytes(1, plate, 10);
    if (exact.step() == SQLITE_ROW) {
      fillEntry(list.kind, exact, pEntry);
      return validNow(pEntry, now) ? 0 : 254;
    }
  }
  const unsigned char mode = jux::records::Record_MatchPlateMode();
  if (mode < 1 || mode > 3) {
    return miss();  // no fuzzy matching
  }
  Statement all(db, list.pAllSql);
  if (!all.ok()) {
    return miss();
  }
  while (all.step() == SQLITE_ROW) {
    unsigned char stored[10];
    all.columnBytes(0, stored, sizeof stored);
    if (!isCandidate(list.kind, mode, plate, stored)) {
      continue;
    }
    fillEntry(list.kind, all, pEntry);
    if (validNow(pEntry, now)) {
      return 0;
    }
  }
  return miss();
}

// The delete of the rows whose end, read as an unsigned time, lies before
// now. The column holds the signed form, so the statement depends on the
// clock's sign.
const char *expiredSql(const ListInfo &list, std::uint32_t now) {
  return static_cast<std::int32_t>(now) >= 0 ? list.pClearSql : list.pClearNegativeSql;
}

unsigned char clearTimed(const ListInfo &list, unsigned char (*count)()) {
  const std::string operation = std::string(list.table.pName) + "_ClearRecord";
  if (jux::records::Table_Connection(list.table, operation.c_str()) == nullptr) {
    return 255;
  }
  const std::uint32_t now = jux::records::Record_Now();
  if (jux::records::Table_ClearRecords(list.table, expiredSql(list, now), now, count) != 0) {
    Debug_PrintInformation(1, "  %s: sqlite3_prepare_v2 %s Failed\n", operation.c_str(), list.table.pFileName);
    return 255;
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ white list --

unsigned char WhiteList_Initialize() { return jux::records::Table_Initialize(kWhite.table); }

unsigned char WhiteList_GetCount() {
  const unsigned char rc = jux::records::Table_GetCount(kWhite.table);
  WhiteList_DatabaseConnect.reset();
  return rc;
}

unsigned char WhiteList_Refresh(const unsigned char *pItems, unsigned short usLength) {
  if (!jux::records::Table_Open(kWhite.table, "WhiteList_Refresh")) {
    return 255;
  }
  const unsigned char rc =
      applyPiece(kWhite, pItems, usLength, [](const PlateListItem &item, PlateListEntry &entry) {
        std::memcpy(entry.ucVehiclePlateNumber, item.ucVehiclePlateNumber, 10);
        entry.ulStartDateTime = BF_DaysSince2000ToSecond(item.tWhiteList.usStartDay, 0);
        entry.ulEndDateTime = BF_DaysSince2000ToSecond(item.tWhiteList.usEndDay, kDay - 1);
        entry.ucLongType = item.tWhiteList.ucLongType;
        entry.ucVehicleType = item.tWhiteList.ucVehicleType;
        entry.ucVehicleState = item.tWhiteList.ucVehicleState;
        return item.tWhiteList.ucAction != 2;
      });
  WhiteList_DatabaseConnect.reset();
  return rc;
}

unsigned char WhiteList_Add(const PlateListEntry *pEntry) { return addRow(kWhite, *pEntry); }

unsigned char WhiteList_Delete(const unsigned char *pPlate) { return deleteRow(kWhite, pPlate); }

unsigned char WhiteList_FindRecordEx(PlateListEntry *pEntry) { return findRecord(kWhite, pEntry); }

unsigned char WhiteList_Clear() {
  if (!jux::records::Table_Open(kWhite.table, "WhiteList_Clear")) {
    return 255;
  }
  const std::uint32_t now = jux::records::Record_Now();
  if (jux::records::Table_ClearRecords(kWhite.table, expiredSql(kWhite, now), now, WhiteList_GetCount) != 0) {
    WhiteList_DatabaseConnect.reset();
    Debug_PrintInformation(1, "  WhiteList_Clear: sqlite3_prepare_v2 %s Failed\n", WhiteList_DatabaseFileName);
    return 255;
  }
  return 0;
}

// ----------------------------------------------------- pre-authorisation --

unsigned char PreAuthorization_Initialize() { return jux::records::Table_Initialize(kPreAuth.table); }
unsigned char PreAuthorization_GetCount() { return jux::records::Table_GetCount(kPreAuth.table); }
unsigned char PreAuthorization_Refresh(const unsigned char *pItems, unsigned short usLength) {
  return refreshTimed(kPreAuth, pItems, usLength);
}
unsigned char PreAuthorization_AddRecord(const PlateListEntry *pEntry) { return addRow(kPreAuth, *pEntry); }
unsigned char PreAuthorization_DeleteRecord(const unsigned char *pPlate) { return deleteRow(kPreAuth, pPlate); }
unsigned char PreAuthorization_FindRecordEx(PlateListEntry *pEntry) { return findRecord(kPreAuth, pEntry); }
unsigned char PreAuthorization_ClearRecord() { return clearTimed(kPreAuth, PreAuthorization_GetCount); }
unsigned char PreAuthorization_FindRecord() { return 255; }

// ----------------------------------------------------------- pre-payment --

namespace {

// The table was to be made anew (the first sign-in starts the list afresh)
// and the card kept the lane from making it: a full or read-only card, a
// lock. Until it is made, no piece can be stored and no plate is found.
bool g_prePaymentToMake = false;

// Before a piece is stored: a table the card kept from being made is made
// anew now, and one left closed is opened again, so that the piece the
// server sends once there is room fills it (it asks for the same piece
// again while this fails).
void PrePaymentMakeAgain() {
  if (g_prePaymentToMake) {
    if (PrePayment_Initialize() != 0) {
      // Old rows may still be readable: they stay in use until a piece
      // is stored.
      if (PrePayment_DatabaseConnect == nullptr) (void)PrePayment_GetCount();
      return;
    }
    if (PrePayment_GetCount() == 0) {
      Debug_PrintInformation(1, "  PrePayment_Refresh: %s made anew\n", PrePayment_DatabaseFileName);
    }
    return;
  }
  // A file SQLite could open only for reading (the card was read-only)
  // stays so on that connection: it is opened again as well.
  sqlite3 *db = PrePayment_DatabaseConnect.get();
  if (db == nullptr || sqlite3_db_readonly(db, "main") == 1) (void)PrePayment_GetCount();
}

}  // namespace

unsigned char PrePayment_Initialize() {
  const unsigned char rc = jux::records::Table_Initialize(kPrePay.table);
  g_prePaymentToMake = rc != 0;
  return rc;
}
unsigned char PrePayment_GetCount() { return jux::records::Table_GetCount(kPrePay.table); }
unsigned char PrePayment_Refresh(const unsigned char *pItems, unsigned short usLength) {
  PrePaymentMakeAgain();
  const unsigned char rc = refreshTimed(kPrePay, pItems, usLength);
  // A piece stored in the table there is: the list goes on from it.
  if (rc == 0) g_prePaymentToMake = false;
  return rc;
}
unsigned char PrePayment_AddRecord(const PlateListEntry *pEntry) { return addRow(kPrePay, *pEntry); }
unsigned char PrePayment_DeleteRecord(const unsigned char *pPlate) { return deleteRow(kPrePay, pPlate); }
unsigned char PrePayment_FindRecordEx(PlateListEntry *pEntry) { return findRecord(kPrePay, pEntry); }
unsigned char PrePayment_ClearRecord() { return clearTimed(kPrePay, PrePayment_GetCount); }
unsigned char PrePayment_FindRecord() { return 255; }
