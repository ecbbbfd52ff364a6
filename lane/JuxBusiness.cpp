// exec-charset: GBK — the reboot log text below is GBK on the device
//
// The lane controller's start-up order, its main-loop step and the lane
// state table. Everything of the lane runs from here, on the main thread;
// parts of other subsystems are reached through the hooks of JuxLaneSeams.h.
#include "JuxBusiness.h"

#include "JuxBusinessEntrance.h"
#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessExit.h"
#include "JuxBusinessPassage.h"
#include "JuxBusinessWait.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessFlow.h"
#include "JuxBusinessRemote.h"
#include "JuxDevices.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxLaneSeams.h"
#include "JuxLoopLevels.h"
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

DeviceVehicle Business_DeviceVehicle() {
  DeviceVehicle v{};
  if (pBusinessFlowInfo == nullptr) return v;
  v.pPlate = &pBusinessFlowInfo->tVehicle.tPlate;
  v.ucLaneStatus = pBusinessFlowInfo->ucStatus;
  v.ucLaneSubStatus = pBusinessFlowInfo->ucSubStatus;
  v.bEntrance = Business_IsEntrance();
  v.tPayment = Business_NoticeOrder();
  return v;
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

// Every lane state with its handler, in code order.
#define LANE_STATE(code, handler) {BUSINESS_FLOW_STATUS_##code, #code, handler, #handler}
constexpr BusinessStateEntry kStateTable[] = {
    LANE_STATE(INITIALIZE, Business_StateWithoutWork),
    LANE_STATE(IN_CLOSE, Business_HandleClose),
    LANE_STATE(IN_IDLE, Business_HandleIdle),
    LANE_STATE(IN_GET_PLATE, Business_HandleInGetPlate),
    LANE_STATE(IN_NONE_PLATE, Business_HandleInNonePlate),
    LANE_STATE(IN_ETC_PLATE, Business_HandleEtcWait),
    LANE_STATE(IN_ETC_NONE_PLATE, Business_HandleEtcWait),
    LANE_STATE(IN_FULL_LONG, Business_HandleParkFull),
    LANE_STATE(IN_FULL_LONG_CONFIRM, Business_HandleParkFull),
    LANE_STATE(IN_FULL_TEMP, Business_HandleParkFull),
    LANE_STATE(IN_FULL_NONE_PLATE, Business_HandleParkFull),
    LANE_STATE(IN_WAIT_SENSE, Business_HandleWaitSense),
    LANE_STATE(IN_WAIT_SENSE_NONE_PLATE, Business_HandleWaitSenseNone),
    LANE_STATE(IN_CONFIRM_LONG, Business_HandleConfirm),
    LANE_STATE(IN_CONFIRM, Business_HandleConfirm),
    LANE_STATE(IN_CONFIRM_NONE_PLATE, Business_HandleConfirm),
    LANE_STATE(IN_CONFIRM_CARD, Business_HandleConfirm),
    LANE_STATE(IN_MEET_WAIT, Business_HandleMeetWait),
    LANE_STATE(IN_MEET_WAIT_NONE_PLATE, Business_HandleMeetWait),
    LANE_STATE(IN_MEET_BACK, Business_HandleMeetBack),
    LANE_STATE(IN_MEET_BACK_NONE_PLATE, Business_HandleMeetBack),
    LANE_STATE(IN_OPEN_SPECIAL, Business_HandleOpen),
    LANE_STATE(IN_OPEN_LONG_FREE, Business_HandleOpen),
    LANE_STATE(IN_OPEN_LONG, Business_HandleOpen),
    LANE_STATE(IN_OPEN_LONG_CONFIRM, Business_HandleOpen),
    LANE_STATE(IN_OPEN_TEMP, Business_HandleOpen),
    LANE_STATE(IN_OPEN_PRE_AUTHORIZATION, Business_HandleOpen),
    LANE_STATE(IN_OPEN_OTHER, Business_HandleOpen),
    LANE_STATE(IN_OPEN_NONE_PLATE, Business_HandleOpen),
    LANE_STATE(IN_OPEN_SPARE, Business_HandleOpen),
    LANE_STATE(IN_REFUSE_SPARE, Business_HandleAuthException),
    LANE_STATE(IN_REFUSE, Business_HandleAuthException),
    LANE_STATE(IN_REFUSE_NONE_PLATE, Business_HandleAuthException),
    LANE_STATE(OUT_CLOSE, Business_HandleClose),
    LANE_STATE(OUT_IDLE, Business_HandleIdle),
    LANE_STATE(OUT_GET_PLATE, Business_HandleOutGetPlate),
    LANE_STATE(OUT_NONE_PLATE, Business_HandleOutNonePlate),
    LANE_STATE(OUT_ETC_PLATE, Business_HandleEtcWait),
    LANE_STATE(OUT_ETC_NONE_PLATE, Business_HandleEtcWait),
    LANE_STATE(OUT_WAIT_SENSE, Business_HandleWaitSense),
    LANE_STATE(OUT_WAIT_SENSE_NONE_PLATE, Business_HandleWaitSenseNone),
    LANE_STATE(OUT_CONFIRM_LONG, Business_HandleConfirm),
    LANE_STATE(OUT_CONFIRM, Business_HandleConfirm),
    LANE_STATE(OUT_CONFIRM_NONE_PLATE, Business_HandleConfirm),
    LANE_STATE(OUT_PAY_LONG, Business_HandleExitPay),
    LANE_STATE(OUT_PAY, Business_HandleExitPay),
    LANE_STATE(OUT_PAY_NONE_PLATE, Business_HandleExitPay),
    LANE_STATE(OUT_OPEN_SPECIAL, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_LONG, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_SPARE2, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_LONG_CONFIRM, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_TEMP, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_PRE_AUTHORIZATION, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_PRE_PAYMENT, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_OTHER, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_NONE_PLATE, Business_HandleOpen),
    LANE_STATE(OUT_OPEN_SPARE, Business_HandleOpen),
    LANE_STATE(OUT_REFUSE_SPARE, Business_HandleAuthException),
    LANE_STATE(OUT_REFUSE, Business_HandleAuthException),
    LANE_STATE(OUT_REFUSE_NONE_PLATE, Business_HandleAuthException),
    LANE_STATE(OUT_MEET_WAIT, Business_HandleMeetWait),
    LANE_STATE(OUT_MEET_WAIT_NONE_PLATE, Business_HandleMeetWait),
    LANE_STATE(OUT_MEET_BACK, Business_HandleMeetBack),
    LANE_STATE(OUT_MEET_BACK_NONE_PLATE, Business_HandleMeetBack),
    LANE_STATE(OUT_REFUSE_LOCKED, Business_HandleAuthException),
    LANE_STATE(VIRTUAL_CONFIRM, Business_HandleConfirm),
    LANE_STATE(VIRTUAL_PAY, Business_HandleVirtualPay),
    LANE_STATE(VIRTUAL_MEET_WAIT, Business_HandleMeetWait),
    LANE_STATE(VIRTUAL_OPEN, Business_HandleVirtualOpen),
};
#undef LANE_STATE

// The map in JuxBusiness.h describes exactly these states, in the same
// order, with the same handlers, and moves only to states of the table.
constexpr bool MapMatchesStateTable() {
  if (std::size(kLaneStateMap) != std::size(kStateTable)) return false;
  for (size_t i = 0; i < std::size(kStateTable); ++i) {
    if (kLaneStateMap[i].status != kStateTable[i].status) return false;
    if (kLaneStateMap[i].handler != kStateTable[i].handlerName) return false;
  }
  return true;
}
constexpr bool MapMovesToKnownStates() {
  for (const LaneStateMove &row : kLaneStateMap) {
    bool ended = false;
    for (const uint8_t next : row.next) {
      if (next == 0) {
        ended = true;
        continue;
      }
      if (ended || next == row.status) return false;  // a gap, or a move to itself
      bool known = false;
      for (const BusinessStateEntry &entry : kStateTable) known = known || entry.status == next;
      if (!known) return false;
    }
  }
  return true;
}
static_assert(MapMatchesStateTable(), "kLaneStateMap (JuxBusiness.h) and kStateTable list different states or handlers");
static_assert(MapMovesToKnownStates(), "kLaneStateMap moves to a byte that is no lane state");

}  // namespace

uint8_t Business_StateWithoutWork() { return 0; }

std::span<const BusinessStateEntry> Business_StateTable() { return kStateTable; }

const BusinessStateEntry *Business_FindState(uint8_t status) {
  for (const BusinessStateEntry &entry : kStateTable) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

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
  // The loops as the camera has them now: it reports a level only when it
  // changes, and a vehicle may stand on a loop since before the start.
  LoopLevels_ReadAtStartUp();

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
  // Pass records a full card refused, once it takes them.
  Business_StoreKeptPassRecords();

  // The devices, with the current vehicle passed down; then the server
  // requests they posted, in posting order, on the online link.
  StepDevices(Business_DeviceVehicle());
  for (uint8_t code = 0; Device_TakeServerRequest(code);) Business_PostUpload(code);
  // The gate board's remote-control keys, one per step.
  Business_DealDoorGateMessage();

  // One reading of the clock for the rest of the step: the tick advances it.
  const uint32_t clock = ulSystemTimerCount.load();
  const uint32_t since = clock >= ulSendDisplayDateTime ? clock - ulSendDisplayDateTime : ulSendDisplayDateTime - clock;
  if (since >= 30) {
    ulSendDisplayDateTime = clock;
    jux::lane::SendDisplayDateTime();
  }

  if (HourJobsDue(clock)) RunHourlyJobs(clock);
}
