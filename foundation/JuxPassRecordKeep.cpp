// Pass records that could not be stored are kept and stored again: the
// vehicle has been let in, and its record is the only trace of it that
// reaches the server. While kept they go to the server from memory (the
// upload reads them ahead of the stored ones), and an acknowledged one is
// forgotten: a card that refuses writes for long, or a kill before room
// comes back, then costs none that went out.
#include <array>
#include <cstdint>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxRecordTable.h"
#include "JuxSettings.h"

namespace {

using jux::settings::kPassRecordKeepCapacity;

// One record waiting to be stored, with the number that names it to an
// upload (its key carries the number negated in place of a rowid).
struct KeptPass {
  PassRecordEntry entry;
  std::int64_t seq;
  bool read;  // read for an upload: its acknowledgement may still come
};

// A ring of the records waiting to be stored, oldest at g_keptPassFirst.
// Fixed in size: the bound is the capacity, and nothing is allocated on the
// way.
std::array<KeptPass, kPassRecordKeepCapacity> g_keptPasses{};
std::size_t g_keptPassFirst = 0;
std::size_t g_keptPassCount = 0;
std::int64_t g_keptPassNextSeq = 1;
// Device-clock second of the last retry: every failed insert on a full card
// also deletes old daily logs, so it is not tried on every step (nor is the
// room reserve looked at).
std::uint32_t g_keptPassRetrySecond = 0;
bool g_keptPassRetried = false;

// Kept records that were read for an upload and stored since: the upload's
// acknowledgement then names the row they became. More than the uploads
// that can await an answer at once ever carry.
struct StoredKept {
  std::int64_t seq;
  RecordRowKey row;
};
std::array<StoredKept, 64> g_storedKept{};
std::size_t g_storedKeptNext = 0;

KeptPass &KeptAt(std::size_t i) { return g_keptPasses[(g_keptPassFirst + i) % g_keptPasses.size()]; }
KeptPass &KeptPassOldest() { return KeptAt(0); }

void KeptPassDropOldest() {
  g_keptPassFirst = (g_keptPassFirst + 1) % g_keptPasses.size();
  --g_keptPassCount;
}

// Drops the i-th oldest, the younger ones moving up.
void KeptPassDropAt(std::size_t i) {
  for (; i + 1 < g_keptPassCount; ++i) KeptAt(i) = KeptAt(i + 1);
  --g_keptPassCount;
}

// No time and no real plate: the table discards such a pass, and it is
// neither kept nor uploaded.
bool PassDiscarded(const PassRecordEntry &e) {
  return e.ulDateTime == 0 &&
         (e.ucVehiclePlateNumber[0] == 0 || (e.ucVehiclePlateNumber[0] == 'J' && e.ucVehiclePlateNumber[1] == 'X'));
}

void KeptPassKeep(const PassRecordEntry &entry) {
  if (g_keptPassCount == g_keptPasses.size()) {
    const PassRecordEntry &gone = KeptPassOldest().entry;
    Debug_PrintInformation(2,
                           "  PassRecord_AddRecordOrKeep: %u pass records waiting, the oldest (%.10s at %u) dropped\n",
                           static_cast<unsigned>(g_keptPassCount),
                           reinterpret_cast<const char *>(gone.ucVehiclePlateNumber),
                           static_cast<unsigned>(gone.ulDateTime));
    KeptPassDropOldest();
  }
  KeptAt(g_keptPassCount) = KeptPass{entry, g_keptPassNextSeq++, false};
  ++g_keptPassCount;
}

// Stores the kept records, oldest first, until one fails; the number stored.
unsigned KeptPassStore() {
  unsigned stored = 0;
  while (g_keptPassCount > 0 && PassRecord_AddRecord(&KeptPassOldest().entry) == 0) {
    const KeptPass &kept = KeptPassOldest();
    Debug_PrintInformation(1, "  PassRecord_AddKeptRecords: kept pass of %.10s stored\n",
                           reinterpret_cast<const char *>(kept.entry.ucVehiclePlateNumber));
    if (kept.read && PassRecord_DatabaseConnect != nullptr) {
      StoredKept &s = g_storedKept[g_storedKeptNext];
      g_storedKeptNext = (g_storedKeptNext + 1) % g_storedKept.size();
      s.seq = kept.seq;
      s.row.llRowid = sqlite3_last_insert_rowid(PassRecord_DatabaseConnect.get());
      s.row.ulDateTime = kept.entry.ulDateTime;
      std::memcpy(s.row.ucVehiclePlateNumber, kept.entry.ucVehiclePlateNumber, 10);
    }
    KeptPassDropOldest();
    ++stored;
  }
  return stored;
}

}  // namespace

namespace jux::records {

unsigned char Keep_ReadOldest(PassRecordEntry *pEntries, RecordRowKey *pKeys, unsigned char n) {
  unsigned char found = 0;
  for (; found < n && found < g_keptPassCount; ++found) {
    KeptPass &kept = KeptAt(found);
    kept.read = true;
    pEntries[found] = kept.entry;
    pKeys[found].llRowid = -kept.seq;
    pKeys[found].ulDateTime = kept.entry.ulDateTime;
    std::memcpy(pKeys[found].ucVehiclePlateNumber, kept.entry.ucVehiclePlateNumber, 10);
  }
  return found;
}

KeepAcknowledged Keep_Acknowledge(const RecordRowKey &key, RecordRowKey &row) {
  const std::int64_t seq = -key.llRowid;
  for (std::size_t i = 0; i < g_keptPassCount; ++i) {
    if (KeptAt(i).seq == seq) {
      KeptPassDropAt(i);
      return KeepAcknowledged::kForgotten;
    }
  }
  for (StoredKept &s : g_storedKept) {
    if (s.seq == seq) {
      row = s.row;
      s.seq = 0;
      return KeepAcknowledged::kStored;
    }
  }
  return KeepAcknowledged::kGone;
}

}  // namespace jux::records

unsigned char PassRecord_AddRecordOrKeep(const PassRecordEntry *pEntry) {
  if (PassDiscarded(*pEntry)) {
    (void)PassRecord_AddRecord(pEntry);  // logs the discard
    return 0;
  }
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
  g_storedKept = {};
}
