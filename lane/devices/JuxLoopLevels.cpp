// When the lane reads the loops' levels from the camera, and what it does
// with the first good read.
#include "JuxLoopLevels.h"

#include "BfPublicForLinux.h"
#include "JuxCameraInputs.h"
#include "JuxMeetVehicle.h"
#include "JuxParameter.h"
#include "JuxTimer.h"

namespace {

bool g_levelsWanted = false;   // a read is due (start-up, online, a failure)
bool g_levelsAtOnce = false;   // without waiting for the retry period
uint32_t g_levelsTriedTick = 0;
bool g_levelsFailureLogged = false;

constexpr uint8_t Input(int number) { return static_cast<uint8_t>(1u << (number - 1)); }

char LevelText(uint8_t inputs, const uint8_t levels[kCameraInputCount], int i) {
  if ((inputs & (1u << i)) == 0) return '-';
  return levels[i] == 0 ? '0' : levels[i] == 1 ? '1' : '?';
}

void LoopLevels_Read(uint8_t inputs) {
  uint8_t levels[kCameraInputCount] = {1, 1, 1, 1};
  g_levelsTriedTick = Timer_TickCount();
  switch (Camera_ReadInputLevels(inputs, levels)) {
    case CameraInputRead::kApplied:
      g_levelsWanted = false;
      g_levelsFailureLogged = false;
      Debug_PrintInformation(2, "  LoopLevels_Read: %c%c%c%c (input one first, 0 a vehicle, - not read)\n",
                             LevelText(inputs, levels, 0), LevelText(inputs, levels, 1),
                             LevelText(inputs, levels, 2), LevelText(inputs, levels, 3));
      MeetVehicle_LoopsRead((inputs & Input(2)) != 0 && levels[1] == 0);
      return;
    case CameraInputRead::kSuperseded:
      // The event's levels are newer and stand; the read is made again at
      // once, so that a good read still comes (the first decides what a
      // restarted passage end holds).
      Debug_PrintInformation(3, "  LoopLevels_Read: an IO event came meanwhile, read again\n");
      g_levelsAtOnce = true;
      return;
    case CameraInputRead::kFailed:
      if (!g_levelsFailureLogged) {
        g_levelsFailureLogged = true;
        Debug_PrintInformation(2, "  LoopLevels_Read: no answer from the camera, tried again every %u s\n",
                               static_cast<unsigned>(kLoopLevelsRetryTicks / 10));
      }
      return;
  }
}

}  // namespace

uint8_t LoopLevels_Inputs() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const bool secondOnInputTwo = d.ExistFlag_GroundSenseTwo == 1 || d.ExistFlag_GroundSenseTwo == 2;
  const bool oppositeLoop = d.ExistFlag_VehicleMeeting == 3 || d.ExistFlag_VehicleMeeting == 4;
  uint8_t inputs = 0;
  if (d.ExistFlag_GroundSenseOne != 0 || (d.ExistFlag_GroundSenseTwo >= 1 && d.ExistFlag_GroundSenseTwo <= 3) ||
      oppositeLoop)
    inputs |= Input(1);
  if (secondOnInputTwo) inputs |= Input(2);
  if (oppositeLoop) inputs |= Input(d.ExistFlag_VehicleMeeting);
  if (d.ExistFlag_ButtonOK >= 1 && d.ExistFlag_ButtonOK <= 4)
    inputs &= static_cast<uint8_t>(~Input(d.ExistFlag_ButtonOK));
  return inputs;
}

void LoopLevels_ReadAtStartUp() {
  const uint8_t inputs = LoopLevels_Inputs();
  if (inputs == 0) {
    // No loop: nothing of ours can stand on one.
    MeetVehicle_LoopsRead(false);
    return;
  }
  g_levelsWanted = true;
  LoopLevels_Read(inputs);
}

void LoopLevels_Step() {
  if (Camera_TakeOnline()) {
    g_levelsWanted = true;
    g_levelsAtOnce = true;
  }
  const uint8_t inputs = LoopLevels_Inputs();
  if (!g_levelsWanted || inputs == 0) return;
  if (!g_levelsAtOnce && Timer_TickCount() - g_levelsTriedTick < kLoopLevelsRetryTicks) return;
  g_levelsAtOnce = false;
  LoopLevels_Read(inputs);
}

void LoopLevels_InitializeRecord() {
  g_levelsWanted = false;
  g_levelsAtOnce = false;
  g_levelsTriedTick = 0;
  g_levelsFailureLogged = false;
}
