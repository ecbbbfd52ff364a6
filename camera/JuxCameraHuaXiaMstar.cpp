// exec-charset: GBK — log texts and camera vocabularies below are GBK on the device
//
// The lane controller's camera adapter: callbacks of the camera link and the
// hand-over of their data to the main thread.
#include "JuxCameraHuaXiaMstar.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxCameraInputs.h"
#include "JuxLoopWake.h"
#include "JuxParameter.h"
#include "JuxSettings.h"
#include "JuxVehiclePlateDetect.h"
#include "dez_ezeder.h"

std::atomic<int> hSDK{0};

std::atomic<uint8_t> IO_State1{0};
std::atomic<uint8_t> IO_State2{0};
std::atomic<uint8_t> IO_State3{0};
std::atomic<uint8_t> IO_State4{0};

std::atomic<unsigned char> cUsart1RxBuffer[kUsart1RxBufferSize];
std::atomic<uint16_t> usUsart1WritePoint{0};
uint16_t usUsart1ReadPoint = 0;

std::atomic<uint32_t> ulTimeZoneTimeBySecond{28800};

static_assert(sizeof(cUsart1RxBuffer) == kUsart1RxBufferSize, "one byte per ring slot");
static_assert(std::atomic<unsigned char>::is_always_lock_free, "the ring is written from a callback thread");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the tick reads the IO levels in a signal handler");

const char *const g_szVehicleColor[11] = {"未知", "黑色", "蓝色",     "灰色", "棕色", "绿色",
                                          "夜间深色", "紫色", "红色", "白色", "黄色"};
const char *const g_szAlarmType[24] = {
    "实时_硬触发+临时车辆",   "实时_视频触发+临时车辆", "实时_软触发+临时车辆",   "实时_硬触发+白名单",
    "实时_视频触发+白名单",   "实时_软触发+白名单",     "实时_硬触发+黑名单",     "实时_视频触发+黑名单",
    "实时_软触发+黑名单",     "脱机_硬触发+临时车辆",   "脱机_视频触发+临时车辆", "脱机_软触发+临时车辆",
    "脱机_硬触发+白名单",     "脱机_视频触发+白名单",   "脱机_软触发+白名单",     "脱机_硬触发+黑名单",
    "脱机_视频触发+黑名单",   "脱机_软触发+黑名单",     "实时_硬触发+过期白名单", "实时_视频触发+过期白名单",
    "实时_软触发+过期白名单", "脱机_硬触发+过期白名单", "脱机_视频触发+过期白名单", "脱机_软触发+过期白名单"};
const char *const g_szVehicleDir[3] = {"车头方向", "车尾方向", "车头和车尾方向"};
const char *const g_szVehicleType[13] = {"未知", "轿车",  "面包车",   "大型客车", "中型客车", "皮卡",    "非机动车",
                                         "SUV",  "MPV",   "微型货车", "轻型货车", "中型货车", "重型货车"};

namespace {

// The program runs on the camera's own board.
using jux::settings::kCameraAddress;

// Shown for a code the camera sent outside a vocabulary's range.
constexpr char kUnknownName[] = "未知";

// Widths of the camera's text fields: plate 16 bytes, colour name 32 bytes.
constexpr size_t kPlateTextField = 16;
constexpr size_t kColourTextField = 32;

template <size_t N>
const char *Lookup(const char *const (&table)[N], long index) {
  return index >= 0 && static_cast<size_t>(index) < N ? table[index] : kUnknownName;
}

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

// The process zone's offset from UTC in seconds at time t; 0 when the
// system cannot convert t.
long ZoneOffsetAt(time_t t) {
  struct tm local {};
  return localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

// Seconds to add to a camera time so that it counts in the program's
// calendar: the system's own offset while the program counts in local time
// (usTimeZoneDefault 0), nothing otherwise.
uint32_t ProgramTime(long cameraTime) {
  const long offset = usTimeZoneDefault.load() == 0 ? ZoneOffsetAt(static_cast<time_t>(cameraTime)) : 0;
  return static_cast<uint32_t>(cameraTime + offset);
}

}  // namespace

const char *Camera_ColorName(int code) { return Lookup(g_szVehicleColor, static_cast<long>(code) + 1); }
const char *Camera_AlarmTypeName(int code) { return Lookup(g_szAlarmType, code); }
const char *Camera_DirectionName(int code) { return Lookup(g_szVehicleDir, code); }
const char *Camera_VehicleTypeName(int code) { return Lookup(g_szVehicleType, code); }

unsigned char Camera_ColorCodeOfText(const char *colourText) {
  static const char *const kColours[] = {"蓝色", "黄色", "黑色", "绿色", "白色"};
  if (colourText == nullptr) return 0;
  for (unsigned char i = 0; i < 5; ++i) {
    if (std::strncmp(colourText, kColours[i], kColourTextField) == 0) return static_cast<unsigned char>(i + 1);
  }
  return 0;
}

uint8_t Camera_PreInitialze() {
  IO_State1 = 1;
  IO_State2 = 1;
  IO_State3 = 1;
  IO_State4 = 1;
  return 0;
}

void Camera_ResetSerialRing() {
  usUsart1ReadPoint = 0;
  usUsart1WritePoint.store(0, std::memory_order_release);
}

uint8_t Camera_Close() { return 0; }

long Camera_ApplyTimeZoneRule() {
  // The zone may have been changed by the camera link's time-zone thread
  // since the last conversion: read it afresh.
  tzset();
  const long offset = ZoneOffsetAt(0);
  if (offset > 0) {
    // East of UTC: the program counts in the system's local time.
    usTimeZoneDefault = 0;
    ulTimeZoneTimeBySecond = 0;
  }
  return offset;
}

uint8_t GPIO_ReadGroundSenseOne() { return IO_State1.load(std::memory_order_relaxed); }
uint8_t GPIO_ReadGroundSenseTwo() { return IO_State2.load(std::memory_order_relaxed); }
uint8_t GPIO_ReadGroundSenseThree() { return IO_State3.load(std::memory_order_relaxed); }
uint8_t GPIO_ReadGroundSenseFour() { return IO_State4.load(std::memory_order_relaxed); }

// ---- callbacks ----------------------------------------------------------------

static_assert(std::is_same_v<decltype(&OnPlate), PlateCallback>);
static_assert(std::is_same_v<decltype(&OnPastPlate), PastPlateCallback>);
static_assert(std::is_same_v<decltype(&OnSerialPort), SerialPortCallback>);
static_assert(std::is_same_v<decltype(&OnSerialPort_rs232), SerialPortCallback>);
static_assert(std::is_same_v<decltype(&OnDeviceEvent), DeviceEventCallback>);
static_assert(std::is_same_v<decltype(&OnStateEvent), StateEventCallback>);

void Camera_PutPlate(const char *plate, const char *colour, int colour_code, int direction, int alarm_type,
                     long capture_time, int vehicle_type) {
  plate = OrEmpty(plate);
  colour = OrEmpty(colour);

  VehiclePlateEntry entry{};
  size_t length = strnlen(plate, kPlateTextField);
  if (length > sizeof entry.ucVehiclePlateNumber) {
    // Keep a trailing "急" whole: cutting at 10 bytes would leave half of it.
    const auto *bytes = reinterpret_cast<const unsigned char *>(plate);
    const bool urgentAtCut = bytes[9] == 0xBC && bytes[10] == 0xB1;
    length = urgentAtCut ? 9 : sizeof entry.ucVehiclePlateNumber;
  }
  std::memcpy(entry.ucVehiclePlateNumber, plate, length);
  entry.ucEndFlag = 0;
  entry.ucVehicleColor = Camera_ColorCodeOfText(colour);
  entry.ulDateTime = ProgramTime(capture_time);
  VehiclePlateDetect_QueuePut(entry);

  Debug_PrintInformation(2, "  OnPlate: %.*s,%.*s,%s,%s,%s,%s\n", static_cast<int>(kPlateTextField), plate,
                         static_cast<int>(kColourTextField), colour, Camera_ColorName(colour_code),
                         Camera_AlarmTypeName(alarm_type), Camera_DirectionName(direction),
                         Camera_VehicleTypeName(vehicle_type));
}

void OnPlate(void * /*user*/, const char * /*address*/, const char *plate, const char *colour, float /*confidence*/,
             const unsigned char * /*picture*/, int /*picture_length*/, const unsigned char * /*closeup*/,
             int /*closeup_length*/, int /*left*/, int /*top*/, int /*right*/, int /*bottom*/, int colour_code,
             int /*plate_code*/, int direction, int alarm_type, int /*measure*/, long capture_time,
             int vehicle_type, int64_t /*result_high*/, const void * /*result*/) {
  Camera_PutPlate(plate, colour, colour_code, direction, alarm_type, capture_time, vehicle_type);
}

void OnPastPlate(void * /*user*/, const char * /*address*/, long record_time, const char *plate,
                 float /*confidence*/, const char *colour, const unsigned char * /*picture*/,
                 int /*picture_length*/, const unsigned char * /*closeup*/, int /*closeup_length*/, int /*left*/,
                 int /*top*/, int /*right*/, int /*bottom*/, int colour_code, int /*plate_code*/, int direction,
                 int alarm_type, int /*reserved1*/, int /*reserved2*/, int /*reserved3*/, int /*reserved4*/) {
  plate = OrEmpty(plate);
  colour = OrEmpty(colour);
  VehiclePlateEntry entry{};
  const size_t length = strnlen(plate, sizeof entry.ucVehiclePlateNumber);
  std::memcpy(entry.ucVehiclePlateNumber, plate, length);
  entry.ulDateTime = ProgramTime(record_time);
  VehiclePlateDetect_QueuePut(entry);
  Debug_PrintInformation(2, "  OnPastPlate: %.*s,%.*s,%s,%s,%s\n", static_cast<int>(kPlateTextField), plate,
                         static_cast<int>(kColourTextField), colour, Camera_ColorName(colour_code),
                         Camera_AlarmTypeName(alarm_type), Camera_DirectionName(direction));
}

void OnSerialPort(void * /*user*/, const char * /*address*/, const unsigned char * /*data*/, int /*length*/) {}

void OnSerialPort_rs232(void * /*user*/, const char * /*address*/, const unsigned char *data, int length) {
  if (data == nullptr) return;
  uint16_t write = usUsart1WritePoint.load(std::memory_order_relaxed);
  for (int i = 0; i < length; ++i) {
    cUsart1RxBuffer[write].store(data[i], std::memory_order_relaxed);
    write = static_cast<uint16_t>((write + 1) % kUsart1RxBufferSize);
    // The byte is stored before the reader can see the index move past it.
    usUsart1WritePoint.store(write, std::memory_order_release);
  }
  // Whichever RS232 parser is chosen reads the ring in the step this wakes.
  if (length > 0) Loop_Wake();
}

void OnDeviceEvent(void * /*user*/, const char *address, int kind, int io1, int io2, int io3, int io4) {
  address = OrEmpty(address);
  switch (kind) {
    case 2:
      Debug_PrintInformation(2, "  OnDeviceEvent: IO状态改变，值为：%ld%ld%ld%ld\n", static_cast<long>(io1),
                             static_cast<long>(io2), static_cast<long>(io3), static_cast<long>(io4));
      Camera_StoreIoLevels(static_cast<uint8_t>(io1), static_cast<uint8_t>(io2), static_cast<uint8_t>(io3),
                           static_cast<uint8_t>(io4));
      Loop_Wake();
      break;
    case 1:
      Debug_PrintInformation(2, "  OnDeviceEvent: %.31s当前状态:在线\n", address);
      // Changes while the channel was away were never sent: the main loop
      // reads the levels the camera has now.
      Camera_NoteOnline();
      break;
    case 0:
      // The IO levels keep their last values while the camera is away.
      Debug_PrintInformation(2, "  OnDeviceEvent: %.31s当前状态:离线\n", address);
      break;
    default:
      break;
  }
}

void OnStateEvent(void * /*user*/, const char * /*address*/, const int32_t *payload, int length) {
  if (payload == nullptr || length < static_cast<int>(sizeof(int32_t))) return;
  switch (payload[0]) {
    case 1:
      Debug_PrintInformation(2, "  OnStateEvent: offline event _PC_ipc sdk PC连接上板子____\n");
      break;
    case 0:
      Debug_PrintInformation(2, "  OnStateEvent: offline event _PC_ipc sdk PC端脱机事件发生____\n");
      break;
    default:
      break;
  }
}

// ---- network settings -----------------------------------------------------------

CameraNetworkSettings Camera_ReadNetworkSettings(bool auxiliaryGateway) {
  static constexpr char kSection[] = "DeviceParameterStatic";
  const char *file = Parameter_DeviceParameterStaticFileName;
  CameraNetworkSettings s{};
  char unused[17];
  // Read like the other keys of the file; the DNS keys and the auxiliary
  // address are not used here.
  BF_IniReadProfileString(kSection, "ParaEthernet_DeviceAuxIP", unused, sizeof unused, "192.168.1.99", file);
  BF_IniReadProfileString(kSection, "ParaEthernet_DnsServerIP", unused, sizeof unused, "192.168.1.1", file);
  BF_IniReadProfileString(kSection, "ParaEthernet_DnsServerAux", unused, sizeof unused,
                          jux::settings::kDnsServerAux, file);
  BF_IniReadProfileString(kSection, "ParaEthernet_DeviceIP", s.address, sizeof s.address, "192.168.1.221", file);
  BF_IniReadProfileString(kSection, "ParaEthernet_DeviceNetMask", s.mask, sizeof s.mask, "255.255.255.0", file);
  BF_IniReadProfileString(kSection, auxiliaryGateway ? "ParaEthernet_DeviceGateAux" : "ParaEthernet_DeviceGateway",
                          s.gateway, sizeof s.gateway, "192.168.1.1", file);
  return s;
}

// ---- start-up and run-time operations ----------------------------------------------

uint8_t Camera_Initialze() {
  // Process-wide registrations, valid before any connection exists.
  DEZ_EZEDER_SetDeviceEventCallBack(OnDeviceEvent, nullptr);
  DEZ_EZEDER_SetStateEventCallBack(OnStateEvent, nullptr);
  const int handle = DEZ_EZEDER_Open(kCameraAddress, OnPlate, nullptr);
  if (handle == 0) {
    Debug_PrintInformation(2, "  Camera_Initialze: connect failed!\n");
    return 255;
  }
  hSDK = handle;
  // The plate callback receives the full picture.
  ICE_ICPSDK_SetSnapCfg(handle, 1, 1);
  DEZ_EZEDER_SetSerialPortCallBack(handle, OnSerialPort, nullptr);
  DEZ_EZEDER_SetSerialPortCallBack_RS232(handle, OnSerialPort_rs232, nullptr);
  const long offset = Camera_ApplyTimeZoneRule();
  Debug_PrintInformation(2, "  GMTOFF: %d !\n\n", static_cast<int>(offset));
  Debug_PrintInformation(2, "  Camera_Initialze: Initialize OK !\n\n");
  return 0;
}

uint8_t Camera_StartSnap() {
  if (hSDK.load() == 0) return 255;
  // The trigger reports 1 when the request went out; anything else (no
  // camera service, nothing sent) is a capture that will never come.
  return DEZ_EZEDER_TriggerByIp(kCameraAddress) > 0 ? 0 : 255;
}

uint8_t Camera_OpenGate() {
  const int handle = hSDK.load();
  if (handle == 0) return 255;
  CameraCommandStage stage = CameraCommandStage::kNotSent;
  if (DEZ_EZEDER_OpenGateStaged(handle, &stage) != 0) {
    Debug_PrintInformation(2, "  Camera_OpenGate: Write device OK.\n");
    return 0;
  }
  if (stage == CameraCommandStage::kSentNoReply) {
    Debug_PrintInformation(2, "  Camera_OpenGate: Write device sent, no answer.\n");
    return kCameraGateUnanswered;
  }
  Debug_PrintInformation(2, "  Camera_OpenGate: Write device Error.\n");
  return 255;
}

uint8_t Camera_CloseGate() {
  const int handle = hSDK.load();
  if (handle == 0) return 255;
  // The second alarm output closes the barrier.
  if (DEZ_EZEDER_ControlAlarmOut(handle, 1) != 0) {
    Debug_PrintInformation(2, "  Camera_CloseGate: Write device OK.\n");
    return 0;
  }
  Debug_PrintInformation(2, "  Camera_CloseGate: Write device Error.\n");
  return 255;
}

uint8_t Camera_RS485SendData(uint8_t port, const unsigned char *data, uint16_t length) {
  const int handle = hSDK.load();
  if (handle == 0) return 255;
  int sent = 0;
  if (port == 0) {
    sent = DEZ_EZEDER_TransSerialPort(handle, data, length);
  } else if (port == 1) {
    sent = DEZ_EZEDER_TransSerialPort_RS232(handle, data, length);
  } else {
    return port;
  }
  if (sent != 0) return 0;
  Debug_PrintInformation(2, "  Camera_RS485SendData: RS485 port send Failed\n");
  return 255;
}

uint8_t Camera_SetDateTime() {
  const int handle = hSDK.load();
  if (handle == 0) return 255;
  // Back from the program's calendar to the system's local time, which the
  // clock command expects.
  const uint32_t local = ulSystemTimerCount.load() - static_cast<uint32_t>(usTimeZoneDefault.load()) * 3600u;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  BF_SecondToYearMonthDayHourMinuteSecond(local, &year, &month, &day, &hour, &minute, &second);
  DEZ_EZEDER_SyncTimeExt(handle, year, static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                         static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(second));
  return 0;
}

namespace {

uint8_t SetCameraNetwork(bool auxiliaryGateway) {
  const int handle = hSDK.load();
  if (handle == 0) return 255;
  const CameraNetworkSettings s = Camera_ReadNetworkSettings(auxiliaryGateway);
  DEZ_EZEDER_SetIPAddr(handle, s.address, s.mask, s.gateway);
  return 0;
}

}  // namespace

uint8_t Camera_SetIpAddress() { return SetCameraNetwork(false); }

uint8_t Camera_SetChangeGetway() {
  const bool aux = pDeviceParameterStaticInfo != nullptr && pDeviceParameterStaticInfo->DeviceGatewayUsedFlag != 0;
  return SetCameraNetwork(aux);
}

int Camera_Reboot() {
  const int handle = hSDK.load();
  if (handle == 0) {
    Debug_PrintInformation(2, "  CameraHuaXia_Reboot: hSDK == NULL failed !\n");
    return 0;
  }
  Debug_PrintInformation(2, "  CameraHuaXia_Reboot: Reboot !\n");
  return DEZ_EZEDER_Reboot(handle);
}
