// Download figures: a whole white list fetched in pieces by an online link
// from the server stand-in on loopback (each piece applied to the table,
// rows synced as the table writes them), and one parameter piece of eight
// one-byte items applied to the blocks and the dynamic file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationDownload.h"
#include "JuxCommunicationRequest.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxTestSupport.h"
#include "JuxWhiteList.h"
#include "ServerSim.h"

namespace {

// Hands every frame meant for the board to nothing and returns 0, so code that sends display
// frames runs without a device.
uint8_t NoBoard(uint8_t, const unsigned char *, uint16_t) { return 0; }

// Parameter files with their defaults in a fresh working directory.
void Provision() {
  Parameter_DebugPrintInformationFlag = 0;
  memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  // Reads the parameter files from the current directory, so Provision must run after TempWorkDir
  // has moved into a fresh one; the cleared refresh flag and the fixed name and DES key are set
  // after the read so the read does not overwrite them.
  Parameter_ReadDeviceParameter();
  tDeviceParameterRunningInfo.ParameterRefreshFlag = 0;
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, "12345678");
  GOX40_SetSendFunction(NoBoard);
  GroundSense_InitializeRecords();
  Business_InitializeRecord();
}

// Drives the link by hand: one process-flow step, then the check, then a 200 µs pause. It gives up
// with false once ms has passed. Because the check comes after the step, even a condition that
// already holds costs one step.
bool StepUntil(DeviceCommServer *link, bool (*done)(DeviceCommServer *), int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    Ethernet_ServerProcessFlow(link);
    if (done(link)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void BM_WhiteListDownload(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  Provision();
  tDeviceParameterDynamicInfo.ExistFlag_Ethernet = 1;
  tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
  tDeviceParameterStaticInfo.ParaEthernet_DnsUseFlag = 0;
  strcpy(tDeviceParameterStaticInfo.ParaEthernet_CloudServerIP, "127.0.0.1");
  ulSystemTimerCount = 1700000000u;
  Communication_ResetLinkRecords();
  Communication_ResetFirstSignInFlag();
  Communication_SetDownloadHandler(nullptr);  // the production download handler
  WhiteList_GetCount();
  PrePayment_GetCount();
  srvsim::ServerSim sim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  const int plates = static_cast<int>(state.range(0));
  for (int i = 0; i < plates; ++i) {
    char plate[16];
    // Plates run BM000000, BM000001, …; with 500 the last is BM000499. Eight characters plus the
    // terminator fit in the 16-byte buffer.
    snprintf(plate, sizeof plate, "BM%06d", i);
    sim.downloads().add_white_list(plate, 0, 20000);
  }
  if (!sim.start()) {
    state.SkipWithError("stand-in");
    return;
  }
  tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort = sim.port();
  DeviceCommServer *link = pDeviceCommCloudServer;
  // Setting the link to idle lets the flow start connecting. Sign-in counts as done when the link
  // is online and its request word is 0x1300, the same value the timed loop waits for.
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  if (!StepUntil(link, [](DeviceCommServer *l) { return l->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE &&
                                                        l->usRequestWord == 0x1300; }, 10000)) {
    state.SkipWithError("sign-in");
    return;
  }
  for (auto _ : state) {
    // Untimed set-up: it empties the table and zeroes the 8-byte version, so each iteration
    // fetches the whole list again. Only the stretch from the refresh request until the request
    // word returns to 0x1300 is measured.
    state.PauseTiming();
    WhiteList_Initialize();
    WhiteList_GetCount();
    memset(tDeviceParameterRunningInfo.WhiteListVersion, 0, 8);
    link->usRequestWord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST;
    state.ResumeTiming();
    if (!StepUntil(link, [](DeviceCommServer *l) { return l->usRequestWord == 0x1300; }, 600000)) {
      state.SkipWithError("download");
      break;
    }
    if (usWhiteListUseCount != plates) state.SkipWithError("rows");
  }
  // With Arg(500) and three iterations, this reports 1500 rows.
  state.SetItemsProcessed(state.iterations() * plates);
  close(link->iSocketNo);
  link->iSocketNo = -1;
  sim.stop();
  GOX40_SetSendFunction(nullptr);
}
BENCHMARK(BM_WhiteListDownload)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ParameterPiece(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  Provision();
  // Eight one-byte dynamic items, as one piece of a parameter download.
  uint8_t piece[8 * 11] = {};
  // Each 11-byte slot holds its code in the first byte and 1 in the next two; the rest stays zero.
  // Slot i starts at byte 11*i, so slot 3 starts at 33 and holds code 23.
  const uint8_t codes[8] = {17, 21, 22, 23, 24, 26, 27, 28};
  for (int i = 0; i < 8; ++i) {
    piece[11 * i] = codes[i];
    piece[11 * i + 1] = 1;
    piece[11 * i + 2] = 1;
  }
  // The same piece is applied on every iteration, so each run writes the same eight values again.
  for (auto _ : state) Parameter_Setting(piece, sizeof piece);
  state.SetItemsProcessed(state.iterations() * 8);
  GOX40_SetSendFunction(nullptr);
}
BENCHMARK(BM_ParameterPiece)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
