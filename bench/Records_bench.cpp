// Record tables at full capacity: 5,120 white-list rows and 17,920 pass
// records. A lookup runs inside one 10 ms main-loop step, so it must stay
// well below that; the pass-record operations run there as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"

namespace {

constexpr std::uint32_t kNow = 1710000000;

// A GBK-looking plate: province bytes, a letter and five digits.
void MakePlate(unsigned char *out, unsigned n) {
  std::memset(out, 0, 10);
  out[0] = 0xD4;
  out[1] = 0xC1;
  out[2] = static_cast<unsigned char>('A' + n % 26);
  std::snprintf(reinterpret_cast<char *>(out) + 3, 7, "%05u", n % 100000);
}

// Fills the white list to its capacity in one transaction.
void FillWhiteList() {
  WhiteList_Initialize();
  sqlite3 *db = nullptr;
  sqlite3_open(WhiteList_DatabaseFileName, &db);
  sqlite3_exec(db, WhiteList_Table, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO Table_WhiteList(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, ucLongType, "
                     "ucVehicleType, ucVehicleState) VALUES (?,?,?,'\x01','\x02','\x03')",
                     -1, &stmt, nullptr);
  for (unsigned i = 0; i < WhiteList_Capacity; ++i) {
    unsigned char plate[10];
    MakePlate(plate, i);
    sqlite3_bind_text(stmt, 1, reinterpret_cast<const char *>(plate), 10, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, static_cast<int>(kNow - 1000));
    sqlite3_bind_int(stmt, 3, static_cast<int>(kNow + 1000));
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  WhiteList_GetCount();
}

void FillPassRecords(unsigned count, std::uint32_t firstTime) {
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (unsigned i = 0; i < count; ++i) {
    PassRecordEntry e{};
    MakePlate(e.ucVehiclePlateNumber, i);
    e.ulDateTime = firstTime + i / 2;  // pairs share a second
    PassRecord_AddRecord(&e);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void Setup() {
  Parameter_DebugPrintInformationFlag = 0;
  ulSystemTimerCount = kNow;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
}

void BM_WhiteListExactLookup(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;  // every benchmark works in a fresh directory of its own
  FillWhiteList();
  pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = 3;
  unsigned n = 0;
  for (auto _ : state) {
    PlateListEntry e{};
    MakePlate(e.ucVehiclePlateNumber, n++ % WhiteList_Capacity);
    if (WhiteList_FindRecordEx(&e) != 0) state.SkipWithError("exact plate not found");
  }
  WhiteList_DatabaseConnect.reset();
}
BENCHMARK(BM_WhiteListExactLookup)->Unit(benchmark::kMicrosecond);

// The worst case of a fuzzy lookup: no row matches, every row is compared.
void BM_WhiteListFuzzyLookupMiss(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;
  FillWhiteList();
  pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = static_cast<unsigned char>(state.range(0));
  for (auto _ : state) {
    PlateListEntry e{};
    std::memcpy(e.ucVehiclePlateNumber, "\xCF\xE6Z99X99", 8);
    if (WhiteList_FindRecordEx(&e) != 255) state.SkipWithError("unexpected match");
  }
  WhiteList_DatabaseConnect.reset();
}
BENCHMARK(BM_WhiteListFuzzyLookupMiss)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

// A fuzzy hit on the last-inserted row (a province misread, mode 3).
void BM_WhiteListFuzzyLookupHit(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;
  FillWhiteList();
  pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = 3;
  for (auto _ : state) {
    PlateListEntry e{};
    MakePlate(e.ucVehiclePlateNumber, WhiteList_Capacity - 1);
    e.ucVehiclePlateNumber[0] = 0xCF;
    e.ucVehiclePlateNumber[1] = 0xE6;
    if (WhiteList_FindRecordEx(&e) != 0) state.SkipWithError("fuzzy plate not found");
  }
  WhiteList_DatabaseConnect.reset();
}
BENCHMARK(BM_WhiteListFuzzyLookupHit)->Unit(benchmark::kMicrosecond);

// One durable insert into a full table (each insert is its own transaction,
// synced to the card).
void BM_PassRecordInsert(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;
  PassRecord_GetCount();
  FillPassRecords(PassRecord_Capacity, kNow - 100000);
  PassRecord_GetCount();
  unsigned n = 0;
  for (auto _ : state) {
    PassRecordEntry e{};
    MakePlate(e.ucVehiclePlateNumber, n);
    e.ulDateTime = kNow + n++;
    if (PassRecord_AddRecord(&e) != 0) state.SkipWithError("insert failed");
  }
  PassRecord_DatabaseConnect.reset();
}
BENCHMARK(BM_PassRecordInsert)->Unit(benchmark::kMicrosecond);

void BM_PassRecordReadOldestSix(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;
  PassRecord_GetCount();
  FillPassRecords(PassRecord_Capacity, kNow - 100000);
  PassRecord_GetCount();
  for (auto _ : state) {
    PassRecordEntry out[6];
    if (PassRecord_FindRecordEx(out, 6) != 6) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  PassRecord_DatabaseConnect.reset();
}
BENCHMARK(BM_PassRecordReadOldestSix)->Unit(benchmark::kMicrosecond);

// Deleting the six oldest of a full table; six new rows are put back outside
// the timing so that the table stays full.
void BM_PassRecordDeleteOldestSix(benchmark::State &state) {
  Setup();
  jux::test::TempWorkDir dir;
  PassRecord_GetCount();
  FillPassRecords(PassRecord_Capacity, kNow - 100000);
  PassRecord_GetCount();
  std::uint32_t next = kNow;
  for (auto _ : state) {
    if (PassRecord_DeleteRecordEx(6) != 0) state.SkipWithError("delete failed");
    state.PauseTiming();
    FillPassRecords(6, next);
    next += 3;
    state.ResumeTiming();
  }
  PassRecord_DatabaseConnect.reset();
}
BENCHMARK(BM_PassRecordDeleteOldestSix)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
