// Pass-record upload figures against the server stand-in on loopback:
// - BM_UploadInProcess/N: a signed-in front link drains N stored records,
//   stepped as fast as it goes (six per frame, a heartbeat between batches):
//   what the protocol, the table and the stand-in cost per record.
// - BM_BacklogThroughProgram: the real WUV80XN (10 ms main-loop step)
//   started with a full table of 17,920 records, as after a long server
//   outage, until its heartbeat reports the table empty. Needs the camera
//   ports of 127.0.0.1 (run it in a network namespace of its own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "CameraSim.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxTestSupport.h"
#include "JuxWhiteList.h"
#include "ServerSim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills the pass-record table of the working directory with n records in
// one transaction (the device's own add commits each row).
bool Seed(int n) {
  sqlite3 *db = nullptr;
  // Opens or creates the table file in the current directory, so the caller must already be inside
  // its temporary working directory; a failed open returns false before anything is written.
  if (sqlite3_open(PassRecord_DatabaseFileName, &db) != SQLITE_OK) return false;
  // Creates the table from the device's own schema string; the result is ignored, so an existing
  // table is simply kept.
  sqlite3_exec(db, PassRecord_Table, nullptr, nullptr, nullptr);
  // All rows go into one transaction, whereas the device's own add commits each row separately.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO Table_PassRecord(ucVehiclePlateNumber, ucRecordType, ucVehiclePlateAuxNumber, "
                     "ucVehicleType, ucVehicleColor, ucVehicleBrand, ulDateTime, ucRemoteOperateFlag, "
                     "ucReliabilityFlag, ucReserved) VALUES (?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  // Single-byte values for the one-byte text columns: record type 2, and zero everywhere else.
  const unsigned char zero = 0;
  const unsigned char two = 2;
  for (int i = 0; i < n; ++i) {
    char plate[16] = {};
    // Plates run "P0000000", "P0000001" and so on, distinct for up to ten million rows; each is
    // bound as 10 bytes, including the zeros of the zeroed buffer.
    snprintf(plate, sizeof plate, "P%07d", i % 10000000);
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, plate, 10, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, reinterpret_cast<const char *>(&two), 1, SQLITE_TRANSIENT);
    // The temporary string lives until the end of this full expression, and SQLITE_TRANSIENT makes
    // SQLite copy the ten zero bytes before then.
    sqlite3_bind_text(st, 3, reinterpret_cast<const char *>(std::string(10, '\0').data()), 10, SQLITE_TRANSIENT);
    for (int c = 4; c <= 6; ++c) sqlite3_bind_text(st, c, reinterpret_cast<const char *>(&zero), 1, SQLITE_TRANSIENT);
    // Times rise by one second per row (row 5 gets 1700000005), so the time order matches the
    // insertion order.
    sqlite3_bind_int(st, 7, 1700000000 + i);
    for (int c = 8; c <= 10; ++c) sqlite3_bind_text(st, c, reinterpret_cast<const char *>(&zero), 1, SQLITE_TRANSIENT);
    // Stops at the first failed insert; the rows before it are still committed.
    if (sqlite3_step(st) != SQLITE_DONE) break;
  }
  sqlite3_finalize(st);
  // The result says only that the commit succeeded, not that all n rows went in.
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Points the parameter blocks at their static instances and sets only what the front link uses:
// the identity, the key, the heartbeat time-out, and the server on loopback at the given port.
void Parameters(uint16_t port) {
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, "12345678");
  Parameter_DebugPrintInformationFlag = 0;
  tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
  strcpy(tDeviceParameterStaticInfo.ParaEthernet_FrontServerIP, "127.0.0.1");
  tDeviceParameterStaticInfo.ParaEthernet_FrontServerPort = port;
}

void BM_UploadInProcess(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  jux::test::TempWorkDir dir;
  srvsim::ServerSim sim(srvsim::Options{"127.0.0.1", 0, "12345678"});
  if (!sim.start()) {
    state.SkipWithError("stand-in cannot listen");
    return;
  }
  Parameters(sim.port());
  // Board frames go nowhere, so no board is needed for the upload.
  GOX40_SetSendFunction([](uint8_t, const unsigned char *, uint16_t) -> uint8_t { return 0; });
  Business_InitializeRecord();
  for (auto _ : state) {
    // Reseeding the table and resetting the link are left out of the timing; each iteration starts
    // with n records and an idle link that must connect and sign in again.
    state.PauseTiming();
    PassRecord_Initialize();
    if (!Seed(n)) state.SkipWithError("seed failed");
    // Loads usPassRecordUseCount from the seeded table; the loop below runs until it is zero.
    PassRecord_GetCount();
    Communication_ResetLinkRecords();
    DeviceCommServer *link = pDeviceCommFrontServer;
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    state.ResumeTiming();
    while (usPassRecordUseCount != 0) {
      Ethernet_ServerProcessFlow(link);
      // An idle link whose timer is still running has fallen back after a failure, so the run is
      // ended instead of waiting out the back-off.
      if (link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE && link->usLinkTimer.load() != 0) {
        state.SkipWithError("link dropped");
        break;
      }
    }
    state.PauseTiming();
    // Closing both ends makes the next iteration's link open a new connection.
    close(link->iSocketNo);
    link->iSocketNo = -1;
    sim.close_client();
    state.ResumeTiming();
  }
  // Counting items as records makes the report give records per second.
  state.SetItemsProcessed(state.iterations() * n);
  sim.stop();
  GOX40_SetSendFunction(nullptr);
}
BENCHMARK(BM_UploadInProcess)->Arg(600)->Arg(PassRecord_Capacity)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the built lane program as a child process for as long as the object exists; copying is
// deleted so that exactly one owner kills and reaps it.
class Program {
 public:
  Program() {
    const std::string program = std::string(JUX_BENCH_BINARY_DIR) + "/lane/WUV80XN";
    pid_ = fork();
    if (pid_ == 0) {
      // The child's console output goes to console.txt in the working directory.
      int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("JUX_CAMERA_LOG_DIR", "camlog", 1);
      setenv("TZ", "UTC", 1);
      execl(program.c_str(), "WUV80XN", "-f", static_cast<char *>(nullptr));
      // Reached only if execl fails; _exit keeps the child from running the parent's exit
      // handlers.
      _exit(127);
    }
  }
  ~Program() {
    // pid_ is negative when fork failed, and then there is nothing to kill.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

 private:
  pid_t pid_ = -1;
};

void BM_BacklogThroughProgram(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    jux::test::TempWorkDir dir;
    // The server key matches ucDeviceDesKey in the identity file written below.
    srvsim::ServerSim server(srvsim::Options{"127.0.0.1", 0, "Ab3dEf7h"});
    server.script([](srvsim::Script &s) { s.runningMode = 1; });
    camsim::CameraSim camera{"127.0.0.1"};
    if (!server.start() || !camera.start()) {
      state.SkipWithError("stand-ins cannot listen (camera ports of 127.0.0.1 taken?)");
      return;
    }
    jux::test::WriteFile("WUV80XN.Parameter.DeviceId",
                         "[DeviceParameterDeviceId]\nucDeviceName=12345678901234567890\nucDeviceDesKey=Ab3dEf7h\n");
    chmod("WUV80XN.Parameter.DeviceId", 0600);
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=0\n"
                         "ParaEthernet_FrontServerUseFlag=1\nParaEthernet_FrontServerIP=127.0.0.1\n"
                         "ParaEthernet_FrontServerPort=" +
                             std::to_string(server.port()) + "\n");
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n");
    // The full table exists before the program starts, so the program finds the backlog at
    // start-up.
    if (!Seed(PassRecord_Capacity)) state.SkipWithError("seed failed");
    auto program = std::make_unique<Program>();
    // Timed from the sign-in, the moment the server is back.
    while (server.frames(0x11).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    const auto limit = Clock::now() + std::chrono::minutes(10);
    for (;;) {
      const auto heartbeats = server.frames(0x13);
      // The heartbeat field at body offset 5 reads zero once the table is empty; only the latest
      // heartbeat is checked.
      if (!heartbeats.empty() && srvsim::GetU16(heartbeats.back().frame.body.data() + 5) == 0) break;
      if (Clock::now() > limit) {
        state.SkipWithError("not drained in 10 min");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    size_t acknowledged = server.acknowledged_pass_records().size();
    state.counters["acknowledged"] = static_cast<double>(acknowledged);
    program.reset();
    server.stop();
    camera.stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * PassRecord_Capacity);
}
// A single iteration in real time, since the work is done in another process.
BENCHMARK(BM_BacklogThroughProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
