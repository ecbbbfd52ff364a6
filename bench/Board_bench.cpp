// exec-charset: GBK
// The display/voice board's work on the main thread: building a message's
// frames and turning prompt texts into clip lists. Frames go to a send path
// that only counts them, so only the lane controller's own work is timed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxGox40.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"
#include "JuxVoice.h"

namespace {

size_t g_bytes = 0;
uint8_t CountOnly(uint8_t, const unsigned char *, uint16_t length) {
  g_bytes += length;
  return 0;
}

void Prepare() {
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 3;
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 1;
  tDeviceParameterDynamicInfo.ParaBusiness_VoicePlayTimeEnd = 1440;
  strcpy(tDeviceParameterDynamicInfo.ParaQRCode_Text, "https://pay.example/qr?lane=1&t=");
  GOX40_SetSendFunction(&CountOnly);
}

// A payment message: four lines, a second frame with the QR code.
void BM_PaymentMessageFrames(benchmark::State &state) {
  Prepare();
  for (auto _ : state) {
    Display_DisplayAll(1, 65, "临时车", "京A12345", "停车2小时15分钟", "请交费12.5元");
  }
  benchmark::DoNotOptimize(g_bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaymentMessageFrames);

// The longest usual prompt text matched against the clip table, with the
// fee read out behind it, then played.
void BM_PromptToClips(benchmark::State &state) {
  Prepare();
  const char *text = "京A12345未匹配到进场记录，如果扫码进场，请扫码出场，请支付停车费，";
  uint8_t clips[kVoiceClipListSize];
  for (auto _ : state) {
    uint16_t count = 0;
    Voice_PreparePlayIndex(text, clips, &count, kVoiceClipListSize);
    uint16_t more = 0;
    Voice_ChangeNumberToVoiceMoney(1255, clips + count, &more, static_cast<uint16_t>(kVoiceClipListSize - count));
    Voice_StartPlay(static_cast<uint16_t>(count + more), clips);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromptToClips);

}  // namespace

BENCHMARK_MAIN();
