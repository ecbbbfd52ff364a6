// Pass records that could not be stored are kept and stored again: the
// vehicle has been let in, and its record is the only trace of it that
// reaches the server.
#include <array>
#include <cstdint>

#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxRecordTable.h"
#include "JuxSettings.h"

namespace {

using jux::settings::kPassRecordKeepCapacity;

// A ring of the records waiting to be stored, oldest at g_keptPassFirst.
// Fixed in size: the bound is the capacity, and nothing is allocated on the
// way.
std::array<PassRecordEntry, kPassRecordKeepCapacity> g_keptPasses{};
std::size_t g_keptPassFirst = 0;
std::size_t g_keptPassCount = 0;
// Device-clock second of the last retry: every failed insert on a full card
// also deletes old daily logs, so it is not tried on every step (nor is the
// room reserve looked at).
std::uint32_t g_keptPassRetrySecond = 0;
bool g_keptPassRetried = false;

PassRecordEntry &KeptPassOldest() { return g_keptPasses[g_keptPassFirst]; }

void KeptPassDropOldest() {
  g_keptPassFirst = (g_keptPassFirst + 1) % g_keptPasses.size();
  --g_keptPassCount;
}

void KeptPassKeep(const PassRecordEntry &entry) {
  if (g_keptPassCount == g_keptPasses.size()) {
    const PassRecordEntry &gone = KeptPassOldest();
    Debug_PrintInformation(2,
                           "  PassRecord_AddRecordOrKeep: %u pass records waiting, the oldest (%.10s at %u) dropped\n",
                           static_cast<unsigned>(g_keptPassCount),
                           reinterpret_cast<const char *>(gone.ucVehiclePlateNumber),
                           static_cast<unsigned>(gone.ulDateTime));
    KeptPassDropOldest();
  }
  g_keptPasses[(g_keptPassFirst + g_keptPassCount) % g_keptPasses.size()] = entry;
  ++g_keptPassCount;
}

// Stores the kept records, oldest first, until one fails; the number stored.
unsigned KeptPassStore() {
  unsigned stored = 0;
  while (g_keptPassCount > 0 && PassRecord_AddRecord(&KeptPassOldest()) == 0) {
    Debug_PrintInformation(1, "  PassRecord_AddKeptRecords: kept pass of %.10s stored\n",
                           reinterpret_cast<const char *>(KeptPassOldest().ucVehiclePlateNumber));
    KeptPassDropOldest();
    ++stored;
  }
  return stored;
}

}  // namespace

unsigned char PassRecord_AddRecordOrKeep(const PassRecordEntry *pEntry) {
  KeptPassStore();
  if (g_keptPassCount == 0 && PassRecord_AddRecord(pEntry) == 0) return 0;
  KeptPassKeep(*pEntry);
  Debug_PrintInformation(1, "  PassRecord_AddRecordOrKeep: pass of %.10s kept, %u waiting to be stored\n",
                         reinterpret_cast<const char *>(pEntry->ucVehiclePlateNumber),
                         static_cast<unsigned>(g_keptPassCount));
  return 254;
}

unsigned PassRecord_AddKeptRecords() {
  const std::uint32_t now = jux::records::Record_Now();
  if (g_keptPassRetried && now == g_keptPassRetrySecond) return 0;
  g_keptPassRetried = true;
  g_keptPassRetrySecond = now;
  unsigned stored = 0;
  if (g_keptPassCount > 0) {
    // A table closed by a failed count or clear gets a chance to open again.
    if (PassRecord_DatabaseConnect == nullptr) (void)PassRecord_GetCount();
    stored = KeptPassStore();
  }
  // Every record in: room is held back again for the next full card, as
  // soon as there is room for it (one look at the file a second).
  if (g_keptPassCount == 0) (void)RecordRoom_KeepReserve();
  return stored;
}

std::size_t PassRecord_KeptCount() { return g_keptPassCount; }

void PassRecord_ForgetKeptRecords() {
  g_keptPassFirst = 0;
  g_keptPassCount = 0;
  g_keptPassRetried = false;
}
