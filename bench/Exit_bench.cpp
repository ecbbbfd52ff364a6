// Cost of one exit decision with the three plate lists full (5,120
// white-list rows, 1,280 pre-authorisations, 1,280 pre-payments). The exit
// looks a temporary vehicle up in all three lists, so this is the longest a
// decision holds the 10 ms main-loop step: a pre-paid plate found exactly,
// and an unknown plate that every fuzzy lookup compares with every row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessExit.h"
#include "JuxBusinessFlow.h"
#include "JuxGox40.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"

namespace {

constexpr uint32_t kNow = 1710000000;

// A GBK-looking plate: province bytes, a letter and five digits.
void MakePlate(unsigned char *out, unsigned n) {
  memset(out, 0, 10);
  out[0] = 0xD4;
  out[1] = 0xC1;
  out[2] = static_cast<unsigned char>('A' + n % 26);
  snprintf(reinterpret_cast<char *>(out) + 3, 7, "%05u", n % 100000);
}

// Fills one list table with `rows` valid plates in one transaction.
void Fill(const char *file, const char *create, const char *insert, unsigned rows, unsigned first) {
  sqlite3 *db = nullptr;
  sqlite3_open(file, &db);
  sqlite3_exec(db, create, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, insert, -1, &stmt, nullptr);
  for (unsigned i = 0; i < rows; ++i) {
    unsigned char plate[10];
    MakePlate(plate, first + i);
    sqlite3_bind_text(stmt, 1, reinterpret_cast<const char *>(plate), 10, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, static_cast<int>(kNow - 1000));
    sqlite3_bind_int(stmt, 3, static_cast<int>(kNow + 1000));
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

uint8_t NoSend(uint8_t, const unsigned char *, uint16_t) { return 0; }
uint8_t NoCamera() { return 0; }

struct ExitLane {
  ExitLane() {
    Parameter_DebugPrintInformationFlag = 0;  // no log output
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Parameter_InitializeDeviceGlobalParameter();
    pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType = 2;
    pDeviceParameterDynamicInfo->ParaBusiness_TempVehicleOutMode = 1;
    Business_InitializeRecord();
    Business_SetIdleState(Business_IdleStatus());
    ulSystemTimerCount = kNow;
    GOX40_SetSendFunction(NoSend);
    static const BusinessCameraOutputs camera{NoCamera, NoCamera, NoCamera};
    Business_SetCameraOutputs(&camera);
    // The white list holds other plates than the two timed lists.
    Fill(WhiteList_DatabaseFileName, WhiteList_Table,
         "INSERT INTO Table_WhiteList(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, ucLongType, "
         "ucVehicleType, ucVehicleState) VALUES (?,?,?,'\x01','\x02',CAST(X'00' AS TEXT))",
         WhiteList_Capacity, 0);
    Fill(PreAuthorization_DatabaseFileName, PreAuthorization_Table,
         "INSERT INTO Table_PreAuthorization(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, ucVehicleType, "
         "ucVehicleState, ucRecordType) VALUES (?,?,?,CAST(X'00' AS TEXT),CAST(X'00' AS TEXT),CAST(X'00' AS TEXT))",
         PreAuthorization_Capacity, 10000);
    Fill(PrePayment_DatabaseFileName, PrePayment_Table,
         "INSERT INTO Table_PrePayment(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, ucVehicleType, "
         "ucVehicleState) VALUES (?,?,?,CAST(X'00' AS TEXT),CAST(X'00' AS TEXT))",
         PrePayment_Capacity, 20000);
    WhiteList_GetCount();
    PreAuthorization_GetCount();
    PrePayment_GetCount();
  }
  ~ExitLane() {
    GOX40_SetSendFunction(nullptr);
    Business_SetCameraOutputs(nullptr);
    WhiteList_DatabaseConnect.reset();
    PreAuthorization_DatabaseConnect.reset();
    PrePayment_DatabaseConnect.reset();
  }
  // The vehicle stands at the exit; the decision runs.
  uint8_t Decide(const unsigned char *plate) {
    BusinessFlowInfoType &b = *pBusinessFlowInfo;
    b.tVehicle.tPlate = VehiclePlateEntry{};
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, plate, 10);
    b.tVehicle.tPlate.ucPlateType = 2;
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_GET_PLATE;
    b.ucSubStatus = 0;
    Business_HandleOutGetPlate();
    return b.ucStatus;
  }
  jux::test::TempWorkDir dir;
};

// A pre-paid plate stored exactly: three indexed lookups, then the opening
// (message, voice, green light, barrier).
void BM_ExitDecisionPrePaid(benchmark::State &state) {
  ExitLane lane;
  pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = static_cast<uint8_t>(state.range(0));
  unsigned char plate[10];
  MakePlate(plate, 20000 + PrePayment_Capacity - 1);
  for (auto _ : state) {
    if (lane.Decide(plate) != BUSINESS_FLOW_STATUS_OUT_OPEN_PRE_PAYMENT) state.SkipWithError("not opened");
  }
}
BENCHMARK(BM_ExitDecisionPrePaid)->Arg(0)->Unit(benchmark::kMicrosecond);

// An unknown plate: with fuzzy matching every row of the three lists is
// compared before the vehicle is refused.
void BM_ExitDecisionUnknownPlate(benchmark::State &state) {
  ExitLane lane;
  pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = static_cast<uint8_t>(state.range(0));
  const unsigned char plate[10] = {0xCF, 0xE6, 'Z', '9', '9', 'X', '9', '9'};
  for (auto _ : state) {
    if (lane.Decide(plate) != BUSINESS_FLOW_STATUS_OUT_REFUSE) state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_ExitDecisionUnknownPlate)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
