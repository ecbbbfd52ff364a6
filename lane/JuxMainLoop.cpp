// exec-charset: GBK — the reboot log text below is GBK on the device
//
// The lane controller's start-up order and its main-loop step. Everything
// of the lane runs from here, on the main thread; parts of other subsystems
// are reached through Lane_Seams until they are wired.
#include "JuxMainLoop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxSettings.h"

const char JUX_RunningInformation[] = "  WUV80XN is running ... ...\n\n";

namespace {

std::atomic<MainLoopSleepFunction> g_sleep{nullptr};

void SleepSeconds(uint32_t seconds) { MainLoop_Sleep(seconds * 1000000u); }

// A failed camera step asks for a camera reboot after 2 s and start-up goes
// on; the reboot, when it comes, ends the process with the camera.
void RebootCamera() {
  SleepSeconds(2);
  if (Lane_Seams.CameraReboot != nullptr) Lane_Seams.CameraReboot();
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
      if (Lane_Seams.ClearPreAuthorization != nullptr) Lane_Seams.ClearPreAuthorization();
      Bussines_DeleteLogFile(2);
      break;
    case 3:
      if (Lane_Seams.ClearExpiredRecords != nullptr) Lane_Seams.ClearExpiredRecords();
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

// The hour jobs run once per hour, in the first minute of the hour: a step
// held up a few seconds (a server send, a device exchange) must not skip the
// nightly clears and the daily reboot for a day. The hour is counted on the
// device clock (hours since 1970).
constexpr uint32_t kHourJobWindow = 60;
constexpr uint32_t kNoHour = UINT32_MAX;
uint32_t g_hourJobsRan = kNoHour;
bool g_firstStep = true;

void ResetHourJobs() {
  g_hourJobsRan = kNoHour;
  g_firstStep = true;
}

// True when the hour of `clock` has been reached and its jobs have not run.
bool HourJobsDue(uint32_t clock) {
  const uint32_t hour = clock / 3600;
  if (g_firstStep) {
    g_firstStep = false;
    // Started inside the hour's first minute: that hour was reached before
    // the program ran (right after the scheduled reboot, say), so its jobs
    // do not run now. Only a start on the hour's very first second runs them.
    if (clock % 3600 != 0) g_hourJobsRan = hour;
  }
  // A clock set back before the hour whose jobs ran: when it reaches that
  // hour again, the jobs run again.
  if (g_hourJobsRan != kNoHour && uint64_t{clock} < uint64_t{g_hourJobsRan} * 3600) g_hourJobsRan = kNoHour;
  if (clock % 3600 >= kHourJobWindow || hour == g_hourJobsRan) return false;
  g_hourJobsRan = hour;
  return true;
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
  ResetHourJobs();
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

  if (Lane_Seams.CameraPreInitialize != nullptr && Lane_Seams.CameraPreInitialize() != 0) {
    Debug_PrintInformation(3, "  main: Camera_PreInitialze: Error Return\n");
    RebootCamera();
  }

  Parameter_InitializeDeviceGlobalParameter();

  if (Lane_Seams.CameraInitialize != nullptr && Lane_Seams.CameraInitialize() != 0) {
    Debug_PrintInformation(3, "  main: Camera_Initialze: Error Return\n");
    if (Lane_Seams.CameraClose != nullptr) Lane_Seams.CameraClose();
    Debug_PrintInformation(3, "  main: Camera_Initialze: Reboot\n");
    RebootCamera();
  }

  if (Lane_Seams.TimerInitialize != nullptr) Lane_Seams.TimerInitialize();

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

  if (Lane_Seams.PollOkButton != nullptr) Lane_Seams.PollOkButton();

  if (pDeviceParameterDynamicInfo->ExistFlag_Ethernet == 1 && Lane_Seams.StepServerLinks != nullptr)
    Lane_Seams.StepServerLinks();

  if (Lane_Seams.LaneStep != nullptr) {
    for (int pass = 0; pass < kLaneStepMaxPasses && Lane_Seams.LaneStep() != 0; ++pass) {
    }
  }

  if (Lane_Seams.StepDevices != nullptr) Lane_Seams.StepDevices();

  // One reading of the clock for the rest of the step: the tick advances it.
  const uint32_t clock = ulSystemTimerCount.load();
  const uint32_t since = clock >= ulSendDisplayDateTime ? clock - ulSendDisplayDateTime : ulSendDisplayDateTime - clock;
  if (since >= 30) {
    ulSendDisplayDateTime = clock;
    if (Lane_Seams.SendDisplayDateTime != nullptr) Lane_Seams.SendDisplayDateTime();
  }

  if (HourJobsDue(clock)) RunHourlyJobs(clock);
}
