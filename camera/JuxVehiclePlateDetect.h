// The plate queue between the camera's callback thread and the lane logic,
// and the classification of the plates taken out of it.
//
// The camera's plate callback (JuxCameraHuaXiaMstar) is the queue's only
// writer; the lane state machine on the main thread is its only reader,
// through VehiclePlateDetect_GetPlate. The queue never blocks and takes no
// lock: a writer that laps the reader loses the waiting plates (at most 15
// can wait), it never waits for the reader.
#pragma once

#include <atomic>
#include <cstdint>

#pragma pack(push, 1)

// One plate result as the lane logic keeps it (the lane's current vehicle and
// the server requests carry this layout byte for byte). Plates are 10-byte
// GBK fields, NUL-padded, without a terminator when all 10 bytes are used.
struct VehiclePlateEntry {
  unsigned char ucVehiclePlateNumber[10];
  unsigned char ucVehiclePlateAuxNumber[10];  // second plate, card number or OBU plate
  unsigned char ucEndFlag;                    // always 0
  unsigned char ucVehicleColor;               // 1 blue, 2 yellow, 3 black, 4 green, 5 white, 0 other
  unsigned char ucVehicleType;                // from the white-list lookup
  unsigned char ucPlateType;                  // plate-type code of the classification
  unsigned char ucVehicleBrand;
  std::uint32_t ulDateTime;  // capture time in the program's calendar
  std::uint16_t usReserved;  // sent unchanged to the server
  std::uint32_t ulValidStart;
  std::uint32_t ulValidEnd;
  unsigned char ucRecordType;    // record type of the list entry found
  unsigned char ucEtcMatch;      // 1 camera plate matched the ETC plate, 2 read from the OBU
  unsigned char ucObuPlateType;
  unsigned char ucObuPlateColor;
  std::uint32_t ulBalance;  // card balance read from the on-board unit
};
static_assert(sizeof(VehiclePlateEntry) == 47, "plate entry layout");

#pragma pack(pop)

static_assert(__builtin_offsetof(VehiclePlateEntry, ulDateTime) == 25, "plate entry layout");
static_assert(__builtin_offsetof(VehiclePlateEntry, ulBalance) == 43, "plate entry layout");

// ---- the queue --------------------------------------------------------------

inline constexpr uint16_t kVehiclePlateQueueSize = 16;

// One slot of the queue. Its bytes are atomics so that a writer lapping the
// reader in the middle of a copy is not a data race; the sequence (odd while
// the writer fills the slot) lets the reader recognise such a torn copy and
// drop it instead of handing half of two plates to the lane logic.
struct VehiclePlateQueueSlot {
  std::atomic<uint32_t> sequence;
  std::atomic<unsigned char> bytes[sizeof(VehiclePlateEntry)];
};

extern VehiclePlateQueueSlot VehiclePlateDetect_QueueBuffer[kVehiclePlateQueueSize];
// Slot of the next entry to write; stored (release) only by the writer after
// the slot is filled.
extern std::atomic<uint16_t> VehiclePlateDetect_QueueWrite;
// Slot of the next entry to read; advanced only by the reader.
extern std::atomic<uint16_t> VehiclePlateDetect_QueueRead;

// Writer side (the plate callback's thread only): fills the slot at the write
// index with entry and only then advances the index. Never looks at the read
// index, never blocks.
void VehiclePlateDetect_QueuePut(const VehiclePlateEntry &entry);

// ---- the reader side (main thread) ------------------------------------------

// Takes the oldest waiting entry and classifies it: 0 queue empty (out is
// untouched), 1 a plate, 2 a no-plate result (plate zeroed, code 41).
uint8_t VehiclePlateDetect_QianYi(VehiclePlateEntry *out);

// Whether an entry waits in the queue (arrived, not yet taken) whose plate,
// as the reader would hand it out, is not `plate` (10 bytes): a no-plate
// result counts as the empty plate, and an entry the writer is filling now
// counts as another plate. Takes nothing: for a decision that must not wait
// until the lane takes the plates up. false when no reader is fitted (the
// lane takes no plate from the queue).
bool VehiclePlateDetect_OtherPlateWaiting(const unsigned char *plate);

// Once per pass of the lane state machine: takes the main entry when
// ExistFlag_CameraRS485 is set and the auxiliary one when ExistFlag_ReserveRS485
// is set, and chooses what the lane gets: 0 nothing, 1 a usable plate in out,
// 255 a vehicle without plate in out.
uint8_t VehiclePlateDetect_GetPlate(VehiclePlateEntry *out);

// Entry points for other plate readers; none is fitted, each reports no plate.
uint8_t VehiclePlateDetect_WenTong();
uint8_t VehiclePlateDetect_XinLuWei();
uint8_t VehiclePlateDetect_ZhenShi();

// GBK name of every plate-type code (row = code, empty rows for codes
// without a name); used by the log lines.
extern const char VehiclePlateType_DictionaryForShenZhen[128][128];
// The name of a code, "" for a code outside the table.
const char *VehiclePlateType_Name(unsigned code);
