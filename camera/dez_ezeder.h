// The camera client library: connections to the camera (event channel,
// callbacks, dispatch of plate, serial, IO and state events) and the camera
// commands the programs use (command service TCP 8117, ONVIF TCP 8080).
//
// Handles are 1..64; 0 means "no connection". Every operation refuses (with
// its failure result) a handle outside 1..64 or one that is not open.
//
// The library initialises itself when the program loads (DEZ_EZEDER_Init as
// a load-time constructor) and starts its time-zone thread, which keeps the
// process's TZ in step with the camera's zone file (see kCameraZoneFile).
// It tears down at process exit (DEZ_EZEDER_Fini).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dez_ezeder_callback.h"

// --- platform paths and the one setting that moves them --------------------

// The camera's zone file: its fourth line is the zone index 0..33. The ONE
// setting that moves it: when the environment variable JUX_CAMERA_TIME_FILE
// is set and not empty when the program loads, its value is used instead
// (tests point it at a temporary file; it is read once, before the entry
// point, because the time-zone thread starts then).
inline constexpr char kCameraZoneFile[] = "/root/time.txt";
inline constexpr char kCameraZoneFileEnv[] = "JUX_CAMERA_TIME_FILE";
// The per-camera log folder is log_folder() of log.h ("/var/log" unless
// JUX_CAMERA_LOG_DIR is set).

// The 34 TZ values of the camera's zone indices, applied literally (POSIX:
// "GMT+08:00" is eight hours west of UTC).
inline constexpr int kCameraZoneCount = 34;
extern const char *const g_szTimeZone[kCameraZoneCount];

// --- ports and command codes -------------------------------------------------

inline constexpr unsigned short kCommandServicePort = 8117;
inline constexpr unsigned short kOnvifServicePort = 8080;
inline constexpr int kCameraMaxConnections = 64;

// Every reply code is the request code's hexadecimal digits read as a decimal
// number plus one (0x5065 -> 0x5066, 0x5029 -> 0x5030).
constexpr uint32_t camera_reply_code(uint32_t request) {
  uint32_t decimal = 0;
  for (uint32_t scale = 1, v = request; v != 0; v >>= 4, scale *= 10) decimal += (v & 0xF) * scale;
  ++decimal;
  uint32_t reply = 0;
  for (uint32_t shift = 0; decimal != 0; decimal /= 10, shift += 4) reply |= (decimal % 10) << shift;
  return reply;
}

inline constexpr uint32_t kCmdTrigger = 0x1005;          // capture now; no reply read
inline constexpr uint32_t kCmdOpenGate = 0x5065;         // barrier opening output
inline constexpr uint32_t kCmdCloseGate = 0x5137;        // second alarm output
inline constexpr uint32_t kCmdRs485 = 0x1037;            // RS485 pass-through
inline constexpr uint32_t kCmdRs232 = 0x1043;            // RS232 pass-through
inline constexpr uint32_t kCmdSetIpAddr = 0x5001;        // address, mask, gateway
static_assert(camera_reply_code(kCmdOpenGate) == 0x5066);
static_assert(camera_reply_code(kCmdCloseGate) == 0x5138);
static_assert(camera_reply_code(kCmdRs485) == 0x1038);
static_assert(camera_reply_code(kCmdRs232) == 0x1044);
static_assert(camera_reply_code(kCmdSetIpAddr) == 0x5002);
static_assert(camera_reply_code(0x5029) == 0x5030);

// --- the plate result (payload of event 0x2002) ------------------------------

// The fixed part of the payload as the camera sends it (little-endian); the
// full picture follows at 536, then TLV blocks (u16 data length, u16 type,
// data): type 0 the close-up picture, types 1 and 2 camera extensions. The
// two slots at 132 and 168 are left as the camera sent them: nothing is ever
// written into a payload.
#pragma pack(push, 1)
struct CameraPlateResult {
  uint8_t au8Reserved0[132];
  uint32_t u32Tlv1Slot;          // 132
  int32_t s32AlarmType;          // 136, 0..23
  uint16_t au16CaptureTime[8];   // 140: year, month, weekday, day, hour, minute, second, ms
  uint8_t au8Reserved1[12];
  uint32_t u32Tlv2Slot;          // 168
  uint8_t au8Reserved2[84];
  int32_t s32ColorCodeExt;       // 256, used when a type-1 block is present
  int32_t s32VehicleType;        // 260, 0..12
  uint16_t au16RecordTime[8];    // 264, all zero in a real-time result
  uint8_t au8Reserved3[12];
  int32_t s32Direction;          // 292, 0..2
  float f32Measure;              // 296
  uint8_t au8Reserved4[32];
  char szColorName[32];          // 332, GBK
  int32_t s32PlatePresent;       // 364
  char szPlate[16];              // 368, GBK
  int16_t as16PlateBox[4];       // 384: left, top, right, bottom
  uint8_t au8Reserved5[84];
  float f32Confidence;           // 476
  uint8_t au8Reserved6[8];
  int32_t s32PlateCode;          // 488
  int32_t s32ColorCode;          // 492, -1..9
  uint8_t au8Reserved7[36];
  uint32_t u32PictureLength;     // 532
};
#pragma pack(pop)
static_assert(sizeof(CameraPlateResult) == 536, "wire layout");
static_assert(offsetof(CameraPlateResult, u32Tlv1Slot) == 132);
static_assert(offsetof(CameraPlateResult, s32AlarmType) == 136);
static_assert(offsetof(CameraPlateResult, au16CaptureTime) == 140);
static_assert(offsetof(CameraPlateResult, u32Tlv2Slot) == 168);
static_assert(offsetof(CameraPlateResult, s32ColorCodeExt) == 256);
static_assert(offsetof(CameraPlateResult, s32VehicleType) == 260);
static_assert(offsetof(CameraPlateResult, au16RecordTime) == 264);
static_assert(offsetof(CameraPlateResult, s32Direction) == 292);
static_assert(offsetof(CameraPlateResult, f32Measure) == 296);
static_assert(offsetof(CameraPlateResult, szColorName) == 332);
static_assert(offsetof(CameraPlateResult, s32PlatePresent) == 364);
static_assert(offsetof(CameraPlateResult, szPlate) == 368);
static_assert(offsetof(CameraPlateResult, as16PlateBox) == 384);
static_assert(offsetof(CameraPlateResult, f32Confidence) == 476);
static_assert(offsetof(CameraPlateResult, s32PlateCode) == 488);
static_assert(offsetof(CameraPlateResult, s32ColorCode) == 492);
static_assert(offsetof(CameraPlateResult, u32PictureLength) == 532);

inline constexpr size_t kPlateResultFixedSize = sizeof(CameraPlateResult);
// The trigger result area: the fixed part and a 1 MiB picture.
inline constexpr size_t kTriggerResultSize = 536 + 1048576;

// --- library, connections and callbacks ------------------------------------

// Load-time constructor and destructor; callable again (Init returns 0 when
// already initialised, 1 when it started the library).
int DEZ_EZEDER_Init();
void DEZ_EZEDER_Fini();

// Opens a connection to the camera at address (dotted quad; 0.0.0.0 and
// 255.255.255.255 are refused): starts its event channel (port 8200, which
// reconnects by itself) and returns the handle 1..64, or 0. The plate
// callback and its user pointer are registered at once.
int DEZ_EZEDER_Open(const char *address, PlateCallback callback, void *user);
int DEZ_EZEDER_Open_Passwd(const char *address, const char *password, PlateCallback callback,
                           void *user);
// Stops the event channel (waits for its threads: no callback of this
// connection runs after the return) and frees the handle for the next open.
// Not from one of the connection's own callbacks (it would wait for itself).
void DEZ_EZEDER_Close(int handle);

void DEZ_EZEDER_SetPastPlateCallBack(int handle, PastPlateCallback callback, void *user);
void DEZ_EZEDER_SetSerialPortCallBack(int handle, SerialPortCallback callback, void *user);
void DEZ_EZEDER_SetSerialPortCallBack_RS232(int handle, SerialPortCallback callback, void *user);
// Process-wide (every connection); may be called before any open. Both write
// the one shared user pointer: each callback receives the pointer of
// whichever of the two registrations ran last.
void DEZ_EZEDER_SetDeviceEventCallBack(DeviceEventCallback callback, void *user);
void DEZ_EZEDER_SetStateEventCallBack(StateEventCallback callback, void *user);
// full_image 0: the plate callback receives no full picture.
void ICE_ICPSDK_SetSnapCfg(int handle, int full_image, int second_flag);
// 1 while the connection's event channel is connected, else 0.
int DEZ_EZEDER_GetStatus(int handle);

// --- commands (any thread; each opens its own TCP connection) ---------------

// Capture now, by address: 1 sent, -1 no connection, -2 nothing sent, 0 null.
int DEZ_EZEDER_TriggerByIp(const char *address);
// The camera's result word (0 on any failure).
int DEZ_EZEDER_OpenGate(int handle);
// output 0 (or negative): the opening output, as OpenGate; 1: the closing
// output; above 1: 0 without a connection.
int DEZ_EZEDER_ControlAlarmOut(int handle, int output);
// Serial pass-through: 1 when the camera answered with the reply code, else 0.
int DEZ_EZEDER_TransSerialPort(int handle, const unsigned char *data, int length);
int DEZ_EZEDER_TransSerialPort_RS232(int handle, const unsigned char *data, int length);
// Dotted quads, none 0.0.0.0 or 255.255.255.255 (else 0 without a connection).
int DEZ_EZEDER_SetIPAddr(int handle, const char *address, const char *mask, const char *gateway);
// ONVIF: reboot (1 when the camera answered anything) and clock setting in
// UTC (1 when the answer holds "200 OK"); SyncTimeExt takes local time.
int DEZ_EZEDER_Reboot(int handle);
int DEZ_EZEDER_SyncTime(int handle, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                        uint8_t minute, uint8_t second);
int DEZ_EZEDER_SyncTimeExt(int handle, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                           uint8_t minute, uint8_t second);
