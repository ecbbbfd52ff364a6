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

// Departures per input (a vehicle's level 0 followed by any other); written
// under g_inputsMutex, read by the main loop without it.
std::atomic<uint32_t> g_departures[kCameraInputCount];

// Stores one input's level and counts a departure (caller holds the mutex).
void StoreLevel(int i, uint8_t level) {
  if (kLevels[i]->exchange(level) == 0 && level != 0) g_departures[i].fetch_add(1);
}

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
    StoreLevel(i, read[i]);
    levels[i] = read[i];
  }
  return CameraInputRead::kApplied;
}

void Camera_StoreIoLevels(uint8_t io1, uint8_t io2, uint8_t io3, uint8_t io4) {
  std::lock_guard<std::mutex> lock(g_inputsMutex);
  const uint8_t levels[kCameraInputCount] = {io1, io2, io3, io4};
  for (int i = 0; i < kCameraInputCount; ++i) StoreLevel(i, levels[i]);
  ++g_ioEvents;
}

uint32_t Camera_InputDepartures(int input) {
  if (input < 1 || input > kCameraInputCount) return 0;
  return g_departures[input - 1].load();
}

void Camera_NoteOnline() {
  g_online.store(true);
  Loop_Wake();
}

bool Camera_TakeOnline() { return g_online.exchange(false); }

void Camera_SetIoStateRequest(CameraIoStateRequest request) { g_request.store(request); }
