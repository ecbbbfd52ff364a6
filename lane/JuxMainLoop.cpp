// exec-charset: GBK — the reboot log text below is GBK on the device
//
// The lane controller's start-up order and its main-loop step. Everything
// of the lane runs from here, on the main thread; parts of other subsystems
// are reached through the hooks of JuxLaneSeams.h.
#include "JuxMainLoop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxLaneSeams.h"
#include "JuxSettings.h"

const char JUX_RunningInformation[] = "  WUV80XN is running ... ...\n\n";

namespace {

std::atomic<MainLoopSleepFunction> g_sleep{nullptr};

void SleepSeconds(uint32_t seconds) { MainLoop_Sleep(seconds * 1000000u); }

// A failed camera step asks for a camera reboot after 2 s and start-up goes
// on; the reboot, when it comes, ends the process with the camera.
void RebootCamera() {
  SleepSeconds(2);
  jux::lane::CameraReboot();
}

void RunHourlyJobs(uint32_t clock) {
  const uint32_t hour = (clock / 3600) % 24;
  switch (hour) {
    case 0:
      pDeviceParameterRunningInfo->Parameter_TodayWeekNo = BF_TranslateDateToWeek(clock);
      break;
    case 1:
      Bussines_DeleteLogFile(2);
      break;
    case 2:
      jux::lane::ClearPreAuthorization();
      Bussines_DeleteLogFile(2);
      break;
    case 3:
      jux::lane::ClearExpiredRecords();
      break;
    default:
      break;
  }
  const uint8_t restart = pDeviceParameterDynamicInfo->ParaTerminal_ReStartTime;
  if (restart != 0 && restart == hour) {
    Debug_PrintInformation(3, "  Business_DealProcessFlow: 设备因设置自动重新启动而退出\n");
    RebootCamera();
  }
}

}  // namespace

void MainLoop_SetSleepFunction(MainLoopSleepFunction function) { g_sleep.store(function); }

void MainLoop_Sleep(uint32_t microseconds) {
  MainLoopSleepFunction replaced = g_sleep.load();
  if (replaced != nullptr) {
    replaced(microseconds);
    return;
  }
  jux::io::SleepMicroseconds(microseconds);
}

void Business_StartUp(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  puts("\n");
  printf("%s", JUX_RunningInformation);
  fflush(stdout);

  uint8_t mode = 0;
  if (argc > 1 && argv[1] != nullptr) {
    if (strcmp(argv[1], "-p") == 0) {
      mode = 1;
    } else if (strcmp(argv[1], "-f") == 0) {
      mode = 2;
    } else if (strcmp(argv[1], "-q") == 0) {
      mode = 3;
    }
  }
  Parameter_DebugPrintInformationFlag = mode;

  Debug_PrintInformation(4, "  main: %s%s is running ... ...\n\n", DeviceHardwareSoftwareVersonNumber,
                         DeviceHardwareSoftwareVersonNumberSuffix);
  Bussines_DeleteLogFile(2);

  if (jux::lane::CameraPreInitialize() != 0) {
    Debug_PrintInformation(3, "  main: Camera_PreInitialze: Error Return\n");
    RebootCamera();
  }

  Parameter_InitializeDeviceGlobalParameter();

  if (jux::lane::CameraInitialize() != 0) {
    Debug_PrintInformation(3, "  main: Camera_Initialze: Error Return\n");
    jux::lane::CameraClose();
    Debug_PrintInformation(3, "  main: Camera_Initialze: Reboot\n");
    RebootCamera();
  }

  jux::lane::TimerInitialize();

  Parameter_InitializeDeviceVariableParameter();

  if (argc > 2 && argv[2] != nullptr && strcmp(argv[2], "-p") == 0) Parameter_PrintInformation();
}

void Business_DealProcessFlow() {
  // Not provisioned: the factory device number serves nothing at all.
  if (strncmp(pDeviceParameterDeviceIdInfo->ucDeviceName, Device_IdNumber,
              sizeof pDeviceParameterDeviceIdInfo->ucDeviceName) == 0) {
    SleepSeconds(100);
    return;
  }

  jux::lane::PollOkButton();

  if (pDeviceParameterDynamicInfo->ExistFlag_Ethernet == 1) jux::lane::StepServerLinks();

  for (int pass = 0; pass < kLaneStepMaxPasses && jux::lane::LaneStep() != 0; ++pass) {
  }

  jux::lane::StepDevices();

  // One reading of the clock for the rest of the step: the tick advances it.
  const uint32_t clock = ulSystemTimerCount.load();
  const uint32_t since = clock >= ulSendDisplayDateTime ? clock - ulSendDisplayDateTime : ulSendDisplayDateTime - clock;
  if (since >= 30) {
    ulSendDisplayDateTime = clock;
    jux::lane::SendDisplayDateTime();
  }

  // Every step of the first second of an hour runs that hour's jobs; they
  // are idempotent.
  if (clock % 3600 == 0) RunHourlyJobs(clock);
}
