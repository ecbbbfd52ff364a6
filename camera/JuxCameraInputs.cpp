// The camera's input levels read on request, and the IO events' side of the
// lock that keeps a read from overwriting a newer event.
#include "JuxCameraInputs.h"

#include <atomic>
#include <mutex>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxLoopWake.h"
#include "dez_ezeder.h"

namespace {

// Guards the stores into the four levels and the count of IO events, so that
// a read's check of the count and its stores are one step against an event.
// Never taken by the tick, which only loads the levels.
std::mutex g_inputsMutex;
uint32_t g_ioEvents = 0;

std::atomic<bool> g_online{false};
std::atomic<CameraIoStateRequest> g_request{nullptr};

std::atomic<uint8_t> *const kLevels[kCameraInputCount] = {&IO_State1, &IO_State2, &IO_State3, &IO_State4};

// Written by the request only when the camera's answer held the input's byte.
constexpr int kNotRead = -1;

}  // namespace

CameraInputRead Camera_ReadInputLevels(uint8_t inputs, uint8_t levels[kCameraInputCount]) {
  const CameraIoStateRequest seam = g_request.load();
  const int handle = hSDK.load();
  if (seam == nullptr && handle == 0) return CameraInputRead::kFailed;
  uint32_t eventsBefore = 0;
  {
    std::lock_guard<std::mutex> lock(g_inputsMutex);
    eventsBefore = g_ioEvents;
  }
  uint8_t read[kCameraInputCount] = {};
  for (int i = 0; i < kCameraInputCount; ++i) {
    if ((inputs & (1u << i)) == 0) continue;
    int level = kNotRead;
    if (seam != nullptr) {
      seam(handle, i, &level, nullptr);
    } else {
      DEZ_EZEDER_GetIOState(handle, i, &level, nullptr);
    }
    if (level == kNotRead) return CameraInputRead::kFailed;
    read[i] = static_cast<uint8_t>(level);
  }
  std::lock_guard<std::mutex> lock(g_inputsMutex);
  if (g_ioEvents != eventsBefore) return CameraInputRead::kSuperseded;
  for (int i = 0; i < kCameraInputCount; ++i) {
    if ((inputs & (1u << i)) == 0) continue;
    kLevels[i]->store(read[i]);
    levels[i] = read[i];
  }
  return CameraInputRead::kApplied;
}

void Camera_StoreIoLevels(uint8_t io1, uint8_t io2, uint8_t io3, uint8_t io4) {
  std::lock_guard<std::mutex> lock(g_inputsMutex);
  IO_State1 = io1;
  IO_State2 = io2;
  IO_State3 = io3;
  IO_State4 = io4;
  ++g_ioEvents;
}

void Camera_NoteOnline() {
  g_online.store(true);
  Loop_Wake();
}

bool Camera_TakeOnline() { return g_online.exchange(false); }

void Camera_SetIoStateRequest(CameraIoStateRequest request) { g_request.store(request); }
