// The three plate lists the server hands the lane controller: the white list
// (long-term and registered vehicles), the pre-authorisations and the
// pre-payments, each in its own SQLite file, with the lookup that tolerates
// one misread character.
//
// The white list opens its file for each operation and closes it again (the
// connection stays open only from a successful lookup to the next white-list
// operation); the other two stay open from their count on. Results: 0
// success, 255 closed table or failure, 254 where stated.
#pragma once

#include <cstdint>

#include "JuxSqlite.h"

#pragma pack(push, 1)

// The row form used to add a row and to return a lookup result. The last
// three bytes are, by list:
//   white list:        ucLongType,    ucVehicleType,  ucVehicleState
//   pre-authorisation: ucVehicleType, ucVehicleState, ucRecordType
//   pre-payment:       ucVehicleType, ucVehicleState, (not stored; a lookup
//                      leaves the caller's byte as it was)
struct PlateListEntry {
  unsigned char ucVehiclePlateNumber[10];
  std::uint32_t ulStartDateTime;  // device-clock seconds, first valid second
  std::uint32_t ulEndDateTime;    // last valid second
  unsigned char ucLongType;
  unsigned char ucVehicleType;
  unsigned char ucVehicleState;
};
static_assert(sizeof(PlateListEntry) == 21);

// One 28-byte item of a server list. The last item's version is the list's
// version, which the server link keeps; the refreshes do not read it.
struct PlateListItem {
  unsigned char ucVehiclePlateNumber[10];
  union {
    struct {
      std::uint16_t usStartDay;  // days since 2000-01-01
      std::uint16_t usEndDay;
      unsigned char ucLongType;
      unsigned char ucVehicleType;
      unsigned char ucVehicleState;
      unsigned char ucUnused[2];
      unsigned char ucAction;  // 2 remove the plate, else add or replace
    } tWhiteList;
    struct {
      std::uint32_t ulStartDateTime;  // device-clock seconds
      std::uint32_t ulEndDateTime;
      unsigned char ucRecordType;
      unsigned char ucState;  // 0 or 1 add or replace, 2 and above remove
    } tTimed;  // pre-authorisation and pre-payment
  };
  unsigned char ucListVersion[8];
};
static_assert(sizeof(PlateListItem) == 28);

#pragma pack(pop)

inline constexpr unsigned short WhiteList_Capacity = 5120;
inline constexpr unsigned short PreAuthorization_Capacity = 1280;
inline constexpr unsigned short PrePayment_Capacity = 1280;

extern const char WhiteList_DatabaseFileName[];
extern const char PreAuthorization_DatabaseFileName[];
extern const char PrePayment_DatabaseFileName[];
extern const char WhiteList_Table[];
extern const char PreAuthorization_Table[];
extern const char PrePayment_Table[];

extern RecordDatabase WhiteList_DatabaseConnect;
extern RecordDatabase PreAuthorization_DatabaseConnect;
extern RecordDatabase PrePayment_DatabaseConnect;

extern unsigned short usWhiteListUseCount;
extern unsigned short usWhiteListFreeCount;
extern unsigned short usPreAuthorizationUseCount;
extern unsigned short usPreAuthorizationFreeCount;
extern unsigned short usPrePaymentUseCount;
extern unsigned short usPrePaymentFreeCount;

// Re-create the empty table (closed afterwards; count it next).
unsigned char WhiteList_Initialize();
unsigned char PreAuthorization_Initialize();
unsigned char PrePayment_Initialize();

// 0; 255 open failed; 254 the table could not be created.
unsigned char WhiteList_GetCount();
unsigned char PreAuthorization_GetCount();
unsigned char PrePayment_GetCount();

// Apply a server list: usLength bytes of 28-byte PlateListItems; only whole
// items are applied. 0; 255 the table cannot be opened (white list) or is
// closed (the other two); 254 every item was tried but at least one insert
// failed, so the list must not count as applied.
unsigned char WhiteList_Refresh(const unsigned char *pItems, unsigned short usLength);
unsigned char PreAuthorization_Refresh(const unsigned char *pItems, unsigned short usLength);
// The pre-payment table that a failed PrePayment_Initialize left unmade
// (the card refused it) is made anew first, and a closed one opened again.
unsigned char PrePayment_Refresh(const unsigned char *pItems, unsigned short usLength);

unsigned char WhiteList_Add(const PlateListEntry *pEntry);
unsigned char PreAuthorization_AddRecord(const PlateListEntry *pEntry);
unsigned char PrePayment_AddRecord(const PlateListEntry *pEntry);

unsigned char WhiteList_Delete(const unsigned char *pPlate);  // 10 bytes
unsigned char PreAuthorization_DeleteRecord(const unsigned char *pPlate);
unsigned char PrePayment_DeleteRecord(const unsigned char *pPlate);

// Look up the entry's plate, exactly and then, by the configured
// ParaBusiness_MatchPlateChineseFlag, fuzzily (1: any province character,
// 2: one confusable character, 3: one differing character). Fills the entry.
// 0 found and valid now; 254 found by exact plate but not valid now; 255 no
// valid row (an expired fuzzy candidate's data is left in the entry).
unsigned char WhiteList_FindRecordEx(PlateListEntry *pEntry);
unsigned char PreAuthorization_FindRecordEx(PlateListEntry *pEntry);
unsigned char PrePayment_FindRecordEx(PlateListEntry *pEntry);

// Delete rows whose end (an unsigned device-clock time) lies before now;
// an end of 0xFFFFFFFF never expires. Then close and count again.
unsigned char WhiteList_Clear();
unsigned char PreAuthorization_ClearRecord();
unsigned char PrePayment_ClearRecord();

unsigned char PreAuthorization_FindRecord();  // does nothing; 255
unsigned char PrePayment_FindRecord();        // does nothing; 255
