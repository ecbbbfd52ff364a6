// Feeds arbitrary texts to the display/voice board's message, speech and
// clip builders: every frame they send must stay within its size, read the
// board decoder's way without error, and no clip list may grow past the
// room it was given. The raw bytes also go to the decoder, which must
// refuse or read them without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BfPublicForLinux.h"
#include "BoardDecode.h"
#include "JuxGox40.h"
#include "JuxLedDisplay.h"
#include "JuxParameter.h"
#include "JuxVoice.h"

namespace {

bool g_kov04 = false;

uint8_t CheckFrame(uint8_t, const unsigned char *data, uint16_t length) {
  // An exact-size copy, so the sanitizer sees the first byte past it.
  std::vector<uint8_t> frame(data, data + length);
  if (!g_kov04 && length > 256) abort();
  boardsim::BoardMessage message;
  std::string error;
  if (!boardsim::DecodeBoardFrame(frame.data(), frame.size(), &message, &error)) abort();
  if (message.name == "LedText" && length > 255) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::vector<uint8_t> raw(data, data + size);
    boardsim::BoardMessage message;
    std::string error;
    boardsim::DecodeBoardFrame(raw.data(), raw.size(), &message, &error);
  }
  if (size < 4) return 0;
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfo.ExistFlag_Voice = 2;
  tDeviceParameterDynamicInfo.ParaBusiness_VoicePlayTimeEnd = 1440;
  tDeviceParameterDynamicInfo.ParaQRCode_UseFlag = data[3] & 3;
  memcpy(tDeviceParameterDynamicInfo.ParaQRCode_Text, data, size < 128 ? size : 128);
  const uint8_t types[] = {1, 3, 19};
  tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = types[data[2] % 3];
  g_kov04 = tDeviceParameterDynamicInfo.ExistFlag_LedDisplay == 1;
  GOX40_SetSendFunction(&CheckFrame);

  // Up to four zero-terminated texts; a missing one is null.
  std::string all(reinterpret_cast<const char *>(data + 4), size - 4);
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 4 && at <= all.size()) {
    const size_t end = all.find('\0', at);
    parts.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const char *texts[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < parts.size(); ++i) texts[i] = parts[i].c_str();
  Display_DisplayAll(data[0], data[1], texts[0], texts[1], texts[2], texts[3]);

  g_kov04 = false;
  VoiceKdxfTTS_Play(texts[0]);
  const uint16_t room = static_cast<uint16_t>(data[1] % 64);
  std::vector<uint8_t> clips(room);
  uint16_t count = 0;
  Voice_PreparePlayIndex(texts[0], clips.data(), &count, room);
  if (count > room) abort();
  Voice_ChangeNumberToVoiceMoney(static_cast<uint16_t>(data[0] | data[1] << 8), clips.data(), &count, room);
  if (count > room) abort();
  Voice_ChangeNumberToVoiceDay(static_cast<uint16_t>(data[2] | data[3] << 8), clips.data(), &count, room);
  if (count > room) abort();
  VoiceBase_Play(count, clips.data());
  GOX40_SetSendFunction(nullptr);
  return 0;
}
