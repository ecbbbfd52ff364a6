// Hand-over costs between the camera's callback thread and the main thread:
// one plate through the queue (callback's work without its log line, then
// the reader's classification), the reader on an empty queue (every pass of
// the lane state machine), and RS232 bytes through the ring.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"
#include "JuxVehiclePlateDetect.h"

namespace {

void SetUpBlocks() {
  Parameter_DebugPrintInformationFlag = 0;  // no log output: the hand-over alone
  tDeviceParameterDynamicInfo = {};
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 1;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  tDeviceParameterRunningInfo = {};
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
}

// "京A12345" and "蓝色" in GBK.
const char kPlate[] = "\xBE\xA9" "A12345";
const char kBlue[] = "\xC0\xB6\xC9\xAB";

void BM_PlatePutAndGet(benchmark::State &state) {
  SetUpBlocks();
  VehiclePlateEntry out{};
  for (auto _ : state) {
    Camera_PutPlate(kPlate, kBlue, 1, 0, 0, 1700000000, 1);
    benchmark::DoNotOptimize(VehiclePlateDetect_GetPlate(&out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlatePutAndGet);

void BM_GetPlateEmptyQueue(benchmark::State &state) {
  SetUpBlocks();
  VehiclePlateDetect_QueueRead.store(VehiclePlateDetect_QueueWrite.load());
  VehiclePlateEntry out{};
  for (auto _ : state) benchmark::DoNotOptimize(VehiclePlateDetect_GetPlate(&out));
}
BENCHMARK(BM_GetPlateEmptyQueue);

void BM_Rs232RingBytes(benchmark::State &state) {
  SetUpBlocks();
  Camera_ResetSerialRing();
  unsigned char chunk[256];
  std::memset(chunk, 0x55, sizeof chunk);
  for (auto _ : state) {
    OnSerialPort_rs232(nullptr, "127.0.0.1", chunk, sizeof chunk);
    unsigned char b = 0;
    while (Usart1_TakeByte(b)) benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof chunk));
}
BENCHMARK(BM_Rs232RingBytes);

}  // namespace

BENCHMARK_MAIN();
