// Record tables of the lane controller: pass records, deduction records and
// the plates reported by the peer controller of a shared single gate.
//
// Each table is one SQLite file in the working directory, reached through a
// connection that its count opens and keeps open. Results: 0 success, 255
// table closed or failure, 254 a second kind of failure where stated.
// All operations run on the main thread, except the single-gate table, which
// the peer receiver thread and the main loop share under Socket_ThreadMutex.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "JuxSqlite.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian byte images");

#pragma pack(push, 1)

// One vehicle that entered or left; uploaded to the server six at a time.
struct PassRecordEntry {
  unsigned char ucVehiclePlateNumber[10];
  unsigned char ucRecordType;
  unsigned char ucVehiclePlateAuxNumber[10];
  unsigned char ucVehicleType;
  unsigned char ucVehicleColor;
  unsigned char ucVehicleBrand;
  std::uint32_t ulDateTime;
  unsigned char ucRemoteOperateFlag;
  unsigned char ucReliabilityFlag;
  unsigned char ucReserved;
};
static_assert(sizeof(PassRecordEntry) == 31);

// One deduction of an ETC unit or the transport-card reader. Reads return the
// first 180 bytes (PayByCardRecord_ReadSize); the two flags stay in the table.
struct PayByCardRecordEntry {
  unsigned char ucVehiclePlateNumber[10];
  std::uint32_t ulDateTime;
  unsigned char PlateType;
  std::uint32_t Minutes;
  std::uint16_t ParkingFee;
  std::uint16_t RealFee;
  std::uint16_t Discount;
  std::uint16_t Payed;
  unsigned char DeductType;   // 1 card reader, 2 MingChuang unit, 3 WanJi unit
  unsigned char InfoVersion;
  unsigned char RecordType;
  unsigned char DeductInfo[150];
  unsigned char UploadJUXFlag;   // 1 once the server acknowledged it
  unsigned char UploadCardFlag;  // 1 once confirmed to the ETC unit
};
static_assert(sizeof(PayByCardRecordEntry) == 182);
inline constexpr unsigned PayByCardRecord_ReadSize = 180;

// A plate seen at the peer lane; also the 17-byte datagram of that exchange.
// The reserved byte is sent as 0 and not examined on receipt.
struct SingleDoorEntry {
  unsigned char ucHead;  // 0xAA
  unsigned char ucVehiclePlateNumber[10];
  std::uint32_t ulDateTime;
  unsigned char ucReserved;
  unsigned char ucTail;  // 0x55
};
static_assert(sizeof(SingleDoorEntry) == 17);

#pragma pack(pop)

inline constexpr unsigned short PassRecord_Capacity = 17920;
inline constexpr unsigned short PayByCardRecord_Capacity = 17920;
inline constexpr unsigned short SingleDoorRecord_Capacity = 17920;

extern const char PassRecord_DatabaseFileName[];
extern const char PayByCardRecord_DatabaseFileName[];
extern const char SingleDoorRecord_DatabaseFileName[];
extern const char PassRecord_Table[];
extern const char PayByCardRecord_Table[];
extern const char SingleDoorRecord_Table[];
extern const char Update_JUX_UploadFlag[];
extern const char Update_Card_UploadFlag[];

extern RecordDatabase PassRecord_DatabaseConnect;
extern RecordDatabase PayByCardRecord_DatabaseConnect;
extern RecordDatabase SingleDoorRecord_DatabaseConnect;

extern unsigned short usPassRecordUseCount;
extern unsigned short usPassRecordFreeCount;
extern unsigned short usPayByCardRecordUseCount;  // rows the server has not acknowledged
extern unsigned short usPayByCardRecordFreeCount;
extern unsigned short usSingleDoorRecordUseCount;
extern unsigned short usSingleDoorRecordFreeCount;

// The lane state and its phase, shown when a pass without time and plate is
// discarded. The lane logic installs its reader at start-up; without one
// both show as 0.
using PassRecordLaneStatusReader = void (*)(unsigned char *pStatus, unsigned char *pSubStatus);
void PassRecord_SetLaneStatusReader(PassRecordLaneStatusReader reader);

// Pass records. The "n oldest" are ordered by time and then by insertion, so
// a find of n and the delete of n that follows act on exactly the same rows.
unsigned char PassRecord_Initialize();
unsigned char PassRecord_GetCount();
// 0 stored (or discarded: no time and no real plate), 255 table closed,
// 254 not stored. Only when the insert met a full card (SQLITE_FULL or an
// I/O error on write) are the daily logs of the last year deleted and the
// insert tried once more.
unsigned char PassRecord_AddRecord(const PassRecordEntry *pEntry);
unsigned char PassRecord_DeleteRecordEx(unsigned char n);
// Number of entries copied, oldest first; 255 table closed or query failed.
unsigned char PassRecord_FindRecordEx(PassRecordEntry *pEntries, unsigned char n);
unsigned char PassRecord_ClearRecord();  // drops records older than 30 days
unsigned char PassRecord_DeleteRecord();
unsigned char PassRecord_FindRecord();

// Pass records that must not be lost: each is the only trace of a vehicle
// that was let in. One that cannot be stored (a full card the insert could
// make no room on, a read-only or locked file, a closed table) is kept in
// memory and stored again, oldest first, once the table takes it. Meanwhile
// it goes to the server from memory in the ordinary upload, ahead of the
// stored ones (PassRecord_FindRecordRows); once acknowledged it is forgotten, never
// stored nor sent again. At most jux::settings::kPassRecordKeepCapacity are
// kept: past that the oldest is dropped with a level-2 line. Memory only: a
// record still kept when the program stops is lost unless its upload went
// out before. A pass without time and real plate is discarded, not kept.
// Main thread only.
//
// Stores the record after any kept ones: 0 stored now (or discarded as
// PassRecord_AddRecord discards), 254 kept (and logged) to be stored again.
unsigned char PassRecord_AddRecordOrKeep(const PassRecordEntry *pEntry);
// Stores the kept records again, oldest first, at most once per second of
// the device clock (the main loop calls it every step); with none left it
// puts the room reserve back when there is room. The number stored now.
unsigned PassRecord_AddKeptRecords();
// Records kept in memory, waiting to be stored.
std::size_t PassRecord_KeptCount();
// Forgets the kept records (tests: a process starting afresh).
void PassRecord_ForgetKeptRecords();

// Room kept for records on a full card: a reserve file
// (jux::settings::kRecordReserveFileName, kRecordReserveBytes) that an
// insert meeting a full file system releases. Creates it when it is missing
// and the file system has room for it four times over; true when it is in
// place. Start-up and PassRecord_AddKeptRecords call it.
bool RecordRoom_KeepReserve();
// For a small file of the lane's own that must reach the disk (the passage
// claim): on a file system out of room, releases the reserve; true when it
// did, and the write is worth trying once more.
bool RecordRoom_GiveUpReserve();

// Deductions. kind 1: the server (UploadJUXFlag); any other kind: the ETC
// unit (UploadCardFlag). A row with neither a time nor a plate is no
// deduction: counts, reads and marks leave it out for both destinations.
unsigned char PayByCardRecord_Initialize();
// Rows not yet sent to that destination, saturated at 253 so that a count is
// never read as a failure; 255 open or create failed. Kind 1 also sets the
// counters.
unsigned char PayByCardRecord_GetCount(unsigned char kind);
// Counts again, on the open table, the rows the server has not
// acknowledged, and sets the counters from it: the upload asks this rather
// than the counter, which a row stored or marked outside the counted paths
// would leave behind (a backlog that then waited for the next deduction).
// The counter as it was when the table cannot be read.
unsigned short PayByCardRecord_CountForServer();
// 0 stored, 255 table closed, 254 not stored; a full card is met as for a
// pass record (old logs deleted, one more try).
unsigned char PayByCardRecord_AddRecord(const PayByCardRecordEntry *pEntry);
// Marks the n oldest rows not yet sent to that destination as sent.
unsigned char PayByCardRecord_DeleteRecordEx(unsigned char n, unsigned char kind);
// Copies the n oldest unsent rows, PayByCardRecord_ReadSize bytes each, into
// pRecords; number copied, 255 table closed or query failed.
unsigned char PayByCardRecord_FindRecordEx(unsigned char *pRecords, unsigned char n, unsigned char kind);
unsigned char PayByCardRecord_ClearRecord();  // 30 days, or sent both ways

// Deductions that must not be lost. A deduction is money already taken from
// a card or an on-board unit: a row that cannot be stored (a full card, a
// read-only or locked file, a closed table) is kept in memory and stored
// again until it is, never dropped; once stored it is uploaded as any other.
// The drivers ask whether a row can be stored before they take money, and
// store through PayByCardRecord_AddRecordOrKeep. Main thread only.
//
// Whether a row could be stored now: any kept rows are stored first (false
// while one remains), then a row is inserted inside a savepoint and rolled
// back, so a full card, a read-only or locked file and a closed table all
// answer false.
bool PayByCardRecord_CanAddRecord();
// Stores the row after any kept ones: 0 stored now, 254 kept in memory (and
// logged) to be stored again.
unsigned char PayByCardRecord_AddRecordOrKeep(const PayByCardRecordEntry *pEntry);
// Stores the kept rows again, oldest first, at most once per second of the
// device clock (the main loop calls it every step); the number stored now.
unsigned PayByCardRecord_AddKeptRecords();
// Rows kept in memory, waiting to be stored.
std::size_t PayByCardRecord_KeptCount();
// 0 when the table holds a deduction of the same order (plate, time,
// DeductType and RealFee), 255 when not or the table cannot be read.
unsigned char PayByCardRecord_FindDeduction(const PayByCardRecordEntry *pEntry);
// 0 when a deduction of DeductType type, kept or among the latest 256
// stored, holds `bytes` (length of them) in its DeductInfo from `offset` on;
// 1 when none does; 255 when the table cannot be read (the kept rows were
// looked at).
unsigned char PayByCardRecord_FindDeductInfo(unsigned char type, const unsigned char *bytes, std::size_t offset,
                                             std::size_t length);

// Rowid-carrying reads and their acknowledgement. An upload keeps the key of
// every row it sent; the server's answer then removes or marks exactly those
// rows, whatever was added, cleared or re-created between the send and the
// answer. A row is only acted on while its time and plate still match the key,
// so a table re-created meanwhile (rowids start again at 1) loses nothing.
struct RecordRowKey {
  std::int64_t llRowid;
  std::uint32_t ulDateTime;
  unsigned char ucVehiclePlateNumber[10];
};
// The upload's read: the records kept in memory, oldest first (their keys
// carry a negative number in place of the rowid), then, in the places left,
// the stored ones as PassRecord_FindRecordEx reads them, also filling
// pKeys[i] for pEntries[i]. Rows acknowledged but not yet deleted are left
// out; their delete is tried again first. 255 only when the table cannot be
// read and none is kept.
unsigned char PassRecord_FindRecordRows(PassRecordEntry *pEntries, RecordRowKey *pKeys, unsigned char n);
// Settles an acknowledgement: deletes the rows of the keys and forgets the
// kept records among them (or deletes the row one became since it was read).
// A delete the table refuses is remembered (as many rows as the table can
// hold: its capacity, or its rows when it holds more): those rows are read
// for no later upload, and the records kept in memory still go up. The
// number settled; 254 when the delete failed and could not be remembered.
unsigned char PassRecord_DeleteRecordRows(const RecordRowKey *pKeys, unsigned char n);
// As PayByCardRecord_FindRecordEx, also filling the keys.
unsigned char PayByCardRecord_FindRecordRows(unsigned char *pRecords, RecordRowKey *pKeys, unsigned char n,
                                             unsigned char kind);
// Marks the rows of the keys sent to that destination; number marked, 255
// table closed, 254 failed. A mark for the server that the table refuses
// is remembered as a refused pass-record delete is.
unsigned char PayByCardRecord_MarkRecordRows(const RecordRowKey *pKeys, unsigned char n, unsigned char kind);

// Single-gate plates. The table holds at most SingleDoorRecord_Capacity
// rows: an add to a full table first drops the oldest.
unsigned char SingleDoorRecord_Initialize();
unsigned char SingleDoorRecord_GetCount();
// 0 stored, 255 table closed or the insert failed (logged), 254 refused:
// the entry is dated ahead of the device clock by more than
// ParaSingleGate_TimeRange (SingleDoorRecord_DatedAhead).
unsigned char SingleDoorRecord_AddRecord(const SingleDoorEntry *pEntry);
bool SingleDoorRecord_DatedAhead(std::uint32_t ulDateTime);
unsigned char SingleDoorRecord_DeleteRecord(const SingleDoorEntry *pEntry);
// 0 found (stored plate and time written into the entry), else 255.
unsigned char SingleDoorRecord_FindRecordEx(SingleDoorEntry *pEntry);
// Drops plates older than ParaSingleGate_TimeRange seconds, and plates dated
// ahead of the clock by more than that.
unsigned char SingleDoorRecord_ClearRecord();
