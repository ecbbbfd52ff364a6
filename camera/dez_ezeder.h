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
// How far a command on port 8117 got: not sent (no connection, or the
// request did not go out whole: the camera cannot have acted on it), sent
// without a whole reply in time (it may have acted), or answered (the
// result tells what the camera said).
enum class CameraCommandStage { kNotSent, kSentNoReply, kAnswered };
// DEZ_EZEDER_OpenGate, also telling how far the command got (stage may be
// null).
int DEZ_EZEDER_OpenGateStaged(int handle, CameraCommandStage *stage);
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

// --- further commands: configuration blocks ----------------------------------
//
// The camera defines its configuration blocks; the library moves them whole
// (little-endian, as the camera sends them) and knows only the fields its
// field operations touch. Reserved bytes are the camera's.

inline constexpr uint32_t kCmdGetOsdCfg = 0x5055;
inline constexpr uint32_t kCmdSetOsdCfg = 0x5053;
inline constexpr uint32_t kCmdGetVdcParam = 0x4305;
inline constexpr uint32_t kCmdSetVdcParam = 0x4304;  // its reply code is the get request's
inline constexpr uint32_t kCmdGetExpAttr = 0x5011;
inline constexpr uint32_t kCmdSetExpAttr = 0x5009;
inline constexpr uint32_t kCmdGetARegCfg = 0x5087;
inline constexpr uint32_t kCmdSetARegCfg = 0x5085;
inline constexpr uint32_t kCmdGetPhyChnCfg = 0x5069;
inline constexpr uint32_t kCmdSetPhyChnCfg = 0x5067;
inline constexpr uint32_t kCmdGetLightParam = 0x5135;
inline constexpr uint32_t kCmdSetLightParam = 0x5133;
inline constexpr uint32_t kCmdGetWhiteListParam = 0x5097;
inline constexpr uint32_t kCmdSetWhiteListParam = 0x5095;
inline constexpr uint32_t kCmdDefaultParam = 0x5029;
inline constexpr uint32_t kCmdCapture = 0x1033;
inline constexpr uint32_t kCmdBroadcast = 0x1039;
inline constexpr uint32_t kCmdGetDevId = 0x5093;
inline constexpr uint32_t kCmdWriteUserData = 0x5099;
inline constexpr uint32_t kCmdReadUserData = 0x5101;
inline constexpr uint32_t kCmdGetIoState = 0x1045;
inline constexpr uint32_t kCmdOffLineState = 0x1057;  // on the event service's port
inline constexpr uint32_t kCmdListInsert = 0x5111;
inline constexpr uint32_t kCmdListDelete = 0x5113;
inline constexpr uint32_t kCmdListEdit = 0x5115;
inline constexpr uint32_t kCmdListFind = 0x5117;
inline constexpr uint32_t kCmdListDeleteAll = 0x5119;
inline constexpr uint32_t kCmdListGetAll = 0x5105;
static_assert(camera_reply_code(kCmdSetVdcParam) == kCmdGetVdcParam);
static_assert(camera_reply_code(kCmdGetVdcParam) == 0x4306);
static_assert(camera_reply_code(kCmdSetExpAttr) == 0x5010);
static_assert(camera_reply_code(kCmdListDeleteAll) == 0x5120);
static_assert(camera_reply_code(kCmdOffLineState) == 0x1058);
static_assert(camera_reply_code(kCmdTrigger) == 0x1006);

#pragma pack(push, 1)
// On-screen text (OSD).
struct CameraOsdBlock {
  int32_t s32Group1[5];        // 0: position 0..5, 4: 0..6, 8, 12, 16
  uint8_t au8Reserved0[64];
  int32_t s32Group2[4];        // 84: position 0..5, 88: 0..6, 92, 96
  uint8_t au8Reserved1[280];
  int32_t s32Group2Extra;      // 380
  int32_t s32Extension[5];     // 384..400
  uint8_t au8Reserved2[44];
  char szGroup1Text[384];      // 448
  char szGroup2Text[384];      // 832
};
// Recognition parameters (VDC).
struct CameraVdcBlock {
  uint8_t au8Reserved0[4];
  int16_t s16LoopLeft;         // 4
  int16_t s16LoopUpper;        // 6: the larger y
  int16_t s16LoopRight;        // 8
  int16_t s16LoopLower;        // 10
  uint8_t au8Reserved1[156];
  int16_t as16Area[8];         // 168: four corners, x then y, on a 176 x 144 grid
  uint8_t au8Reserved2[24];
  int32_t s32PlateTypes;       // 208
  uint8_t au8Reserved3[4];
  int32_t s32City;             // 216: city code + 3
  uint8_t au8Reserved4[48];
  int32_t s32ImageWidth;       // 268, the camera's pixels
  int32_t s32ImageHeight;      // 272
  uint8_t au8Reserved5[32];
};
// Exposure.
struct CameraExposureBlock {
  int32_t s32Manual[3];        // 0, 4, 8
  int32_t s32Mode;             // 12
  uint8_t au8Reserved0[8];
  int32_t s32Auto[6];          // 24..44
  uint8_t au8Reserved1[48];
  int32_t s32DistanceCode;     // 96
  int32_t s32DistanceFlag;     // 100
  uint8_t au8Reserved2[8];
  int32_t s32PictureWidth;     // 112
  int32_t s32PictureHeight;    // 116
};
// Auxiliary recognition.
struct CameraARegBlock {
  int32_t s32Param;            // 0
  int32_t s32Values[11];       // 4..44
  uint8_t au8Reserved[52];
};
// Physical channel.
struct CameraPhyChnBlock {
  uint8_t au8Reserved0[28];
  uint16_t u16SnapWidth;       // 28
  uint16_t u16SnapHeight;      // 30
  uint8_t au8Reserved1[12];
};
// Lights: nothing the library reads.
struct CameraLightBlock {
  uint8_t au8Data[32];
};
// White-list parameters.
struct CameraWhiteListParamBlock {
  int32_t s32Values[5];        // 0..16
  uint8_t au8Reserved[112];
};
// One item of the camera's own list, zero-filled.
inline constexpr size_t kListPlateSize = 16;
inline constexpr size_t kListAttrSize = 11;
struct CameraWhiteListItem {
  char szPlate[kListPlateSize];         // 0
  char szAttr[5][kListAttrSize];        // 16, 27, 38, 49, 60
  uint8_t au8Reserved[64];
};
#pragma pack(pop)
static_assert(sizeof(CameraOsdBlock) == 1216);
static_assert(offsetof(CameraOsdBlock, s32Group2) == 84);
static_assert(offsetof(CameraOsdBlock, s32Group2Extra) == 380);
static_assert(offsetof(CameraOsdBlock, s32Extension) == 384);
static_assert(offsetof(CameraOsdBlock, szGroup1Text) == 448);
static_assert(offsetof(CameraOsdBlock, szGroup2Text) == 832);
static_assert(sizeof(CameraVdcBlock) == 308);
static_assert(offsetof(CameraVdcBlock, s16LoopLeft) == 4);
static_assert(offsetof(CameraVdcBlock, s16LoopUpper) == 6);
static_assert(offsetof(CameraVdcBlock, s16LoopRight) == 8);
static_assert(offsetof(CameraVdcBlock, s16LoopLower) == 10);
static_assert(offsetof(CameraVdcBlock, as16Area) == 168);
static_assert(offsetof(CameraVdcBlock, s32PlateTypes) == 208);
static_assert(offsetof(CameraVdcBlock, s32City) == 216);
static_assert(offsetof(CameraVdcBlock, s32ImageWidth) == 268);
static_assert(offsetof(CameraVdcBlock, s32ImageHeight) == 272);
static_assert(sizeof(CameraExposureBlock) == 120);
static_assert(offsetof(CameraExposureBlock, s32Mode) == 12);
static_assert(offsetof(CameraExposureBlock, s32Auto) == 24);
static_assert(offsetof(CameraExposureBlock, s32DistanceCode) == 96);
static_assert(offsetof(CameraExposureBlock, s32DistanceFlag) == 100);
static_assert(offsetof(CameraExposureBlock, s32PictureWidth) == 112);
static_assert(offsetof(CameraExposureBlock, s32PictureHeight) == 116);
static_assert(sizeof(CameraARegBlock) == 100);
static_assert(offsetof(CameraARegBlock, s32Values) == 4);
static_assert(sizeof(CameraPhyChnBlock) == 44);
static_assert(offsetof(CameraPhyChnBlock, u16SnapWidth) == 28);
static_assert(offsetof(CameraPhyChnBlock, u16SnapHeight) == 30);
static_assert(sizeof(CameraLightBlock) == 32);
static_assert(sizeof(CameraWhiteListParamBlock) == 132);
static_assert(sizeof(CameraWhiteListItem) == 135);
static_assert(offsetof(CameraWhiteListItem, szAttr) == 16);
static_assert(offsetof(CameraWhiteListItem, szAttr[4]) == 60);

// Block commands: the getters read the reply block into *block; every one
// returns the camera's result word, 0 on any failure.
int DEZ_EZEDER_GetOSDCfg(int handle, CameraOsdBlock *block);
// -2 without a connection when a position word is out of range (words 0 and
// 84 above 5, words 4 and 88 above 6, compared unsigned).
int DEZ_EZEDER_SetOsdCfg_new(int handle, const CameraOsdBlock *block);
int DEZ_EZEDER_GetVDCParam(int handle, CameraVdcBlock *block);
// -1 without a connection when the recognition area is not a proper
// quadrilateral inside the 176 x 144 grid (camera_area_valid).
int DEZ_EZEDER_SetVDCParam(int handle, const CameraVdcBlock *block);
int DEZ_EZEDER_GetExpAttr(int handle, CameraExposureBlock *block);
int DEZ_EZEDER_SetExpAttr(int handle, const CameraExposureBlock *block);
int DEZ_EZEDER_GetARegCfg(int handle, CameraARegBlock *block);
int DEZ_EZEDER_SetARegCfg(int handle, const CameraARegBlock *block);
int DEZ_EZEDER_GetPhyChnCfg(int handle, CameraPhyChnBlock *block);
int DEZ_EZEDER_SetPhyChnCfg(int handle, const CameraPhyChnBlock *block);
int DEZ_EZEDER_GetLightParam(int handle, CameraLightBlock *block);
int DEZ_EZEDER_SetLightParam(int handle, const CameraLightBlock *block);
// The five words of the white-list parameter block (outputs 0 first).
int DEZ_EZEDER_GetWhiteListParam(int handle, int *a, int *b, int *c, int *d, int *e);
int DEZ_EZEDER_SetWhiteListParam(int handle, int a, int b, int c, int d, int e);

// The recognition-area test of SetVDCParam: x1 < x2, x4 <= x3, and with every
// y turned into 143 - y, y1 < y4 and y2 < y3; every x in 1..175, every turned
// y in 1..143.
bool camera_area_valid(const int16_t area[8]);

// Field operations: fetch the block, change or read the named fields and
// send it back; a failed fetch gives 0. Getters return 1 after a fetch.
// Texts are cut to their field (384 bytes, terminated). Both OSD setters,
// too, send nothing and return 0 when the fetch fails; they send without
// the range test and return 1 when the camera answers with the reply code
// and size 32.
int DEZ_EZEDER_SetOsdCfg(int handle, int a1, int a2, int a3, int a4, int a5, const char *text1,
                         int a7, int a8, int a9, int a10, int a11, const char *text2);
int DEZ_EZEDER_SetOsdExtCfg(int handle, int a1, int a2, int a3, int a4, int a5);
int DEZ_EZEDER_SetCity(int handle, int city);
int DEZ_EZEDER_GetCity(int handle, int *city);
// With flag 1 and types non-zero the camera gets types with bits 0 and 1 set.
int DEZ_EZEDER_SetSupportPlateType(int handle, int types, int flag);
int DEZ_EZEDER_GetSupportPlateType(int handle, int *types);
// The loop rectangle in a picture of width x height, scaled to the camera's
// image size; sent only when at least 20 camera pixels wide and high.
int ICE_ICPSDK_SetLoop(int handle, int left, int top, int right, int bottom, int width,
                       int height);
int ICE_ICPSDK_GetLoop(int handle, int *left, int *top, int *right, int *bottom, int width,
                       int height);
int DEZ_EZEDER_SetExposureMode(int handle, int mode);
int DEZ_EZEDER_GetExposureMode(int handle, int *mode);
int DEZ_EZEDER_SetAutoExpParam(int handle, int v1, int v2, int v3, int v4, int v5, int v6);
int DEZ_EZEDER_GetAutoExpParam(int handle, int *v1, int *v2, int *v3, int *v4, int *v5,
                               int *v6);
int DEZ_EZEDER_SetManualExpParam(int handle, int v1, int v2, int v3);
int DEZ_EZEDER_GetManualExpParam(int handle, int *v1, int *v2, int *v3);
// Distance codes 0..4 with a non-zero flag also set the picture size
// (704 x 396, 960 x 540, 1280 x 720, 1600 x 900, 1920 x 1080).
int DEZ_EZEDER_SetDistance(int handle, int code, int flag);
int DEZ_EZEDER_GetDistance(int handle, int *code, int *flag);
// The setter also writes the camera's fixed companion values at 4..44.
int DEZ_EZEDER_SetARegParam(int handle, int value);
int DEZ_EZEDER_GetARegParam(int handle, int *value);
int DEZ_EZEDER_SetSnapSize(int handle, int width, int height);
int DEZ_EZEDER_GetSnapSize(int handle, int *width, int *height);

// --- further commands: device ---------------------------------------------------

// Factory defaults: the camera's result word.
int DEZ_EZEDER_DefaultParam(int handle);
// A picture now: 1 with at most capacity bytes in buffer and their count in
// *length; 0 when the reply or fewer than those bytes arrive.
int DEZ_EZEDER_Capture(int handle, unsigned char *buffer, int capacity, int *length);
// Plays clip index 0..75 of the camera's clip table (0 at once outside it).
inline constexpr int kVoiceClipCount = 76;
extern const char *const filelist[kVoiceClipCount];
int DEZ_EZEDER_Broadcast(int handle, int16_t index);
// Plays a clip by file name (cut at 127 characters): 1 answered, else 0.
int DEZ_EZEDER_Broadcast_ByName(int handle, const char *name);
// Plays each name of a list separated by ';', ',', newline, tab or blank,
// numbering them 1, 2, 3, ...; 1 unless the text is null.
int DEZ_EZEDER_BroadcastGroup_ByName(int handle, const char *names);
// The camera's 64-byte id text into out (64 bytes, always terminated), or the
// camera's address when the camera cannot be reached or answers otherwise.
inline constexpr size_t kDevIdSize = 64;
int DEZ_EZEDER_GetDevID(int handle, char *out);
int DEZ_EZEDER_WriteUserData(int handle, const char *text);
// The user data as text into out (capacity bytes, cut and terminated).
int DEZ_EZEDER_ReadUserData(int handle, char *out, int capacity);
// The level of input 0..3 into *level; the camera's result word. The reply
// body is read to at most 16 bytes.
int DEZ_EZEDER_GetIOState(int handle, int input, int *level, int *spare);
// Asked on the event service's port: the camera's offline-state word, 0 on
// failure.
int DEZ_EZEDER_OffLineState(int handle);
// Triggers a capture and waits up to 9 s for its plate result: plate (16
// bytes) and colour (32 bytes) texts, GBK "无牌车" for a result without a
// plate, and at most capacity picture bytes with their count in *length.
int DEZ_EZEDER_Trigger(int handle, char *plate, char *colour, unsigned char *picture,
                       int capacity, int *length);

// --- further commands: the camera's own white and black list -------------------

// Items: the plate (at most 15 bytes) and five attributes (at most 10 bytes
// each, in the camera's order; null means empty). Longer texts are refused
// with 0 before any connection. 1 when the camera answers with result 1.
int DEZ_EZEDER_WhiteListInsertItem_ByNumber(int handle, const char *number, const char *t1,
                                            const char *t2, const char *t3, const char *t4,
                                            const char *t5);
int DEZ_EZEDER_WhiteListEditItem_ByNumber(int handle, const char *number, const char *t1,
                                          const char *t2, const char *t3, const char *t4,
                                          const char *t5);
int DEZ_EZEDER_WhiteListDeleteItem_ByNumber(int handle, const char *number);
// The five attributes of the camera's item into t1..t5 (11 bytes each).
int DEZ_EZEDER_WhiteListFindItem_ByNumber(int handle, const char *number, char *t1, char *t2,
                                          char *t3, char *t4, char *t5);
int DEZ_EZEDER_WhiteListDelAllItems_ByNumber(int handle);

// The list cache: the camera's whole list, one entry per line, six fields
// of 16 bytes (plate first, kind "W", "B" or empty last).
inline constexpr int kListCacheEntries = 8192;
inline constexpr size_t kListFieldSize = 16;
inline constexpr size_t kListTextMax = 1048576 - 1;  // longer list texts are cut
// Refreshes the cache: 1 with the entry count in *count, 0 on failure (the
// cache then stays as it was).
int DEZ_EZEDER_WhiteListGetCount(int handle, int *count);
int DEZ_EZEDER_GetWhiteCount(int handle, int *count);
int DEZ_EZEDER_GetBlackCount(int handle, int *count);
// Entry numbers count from 0. Outputs are 16 bytes each.
int DEZ_EZEDER_WhiteListGetItem(int handle, int entry, char *f1, char *f2, char *f3, char *f4,
                                char *f5, char *f6);
int DEZ_EZEDER_GetWhiteItem(int handle, int n, char *f1, char *f2, char *f3, char *f4, char *f5,
                            char *f6);
int DEZ_EZEDER_GetBlackItem(int handle, int n, char *f1, char *f2, char *f3, char *f4, char *f5,
                            char *f6);
// Deletes every white (or black) entry by its plate: 1 when the list was
// read and every delete was answered with 1 (also when there is none). The
// first delete that fails (refused, unanswered, no connection) ends it with
// 0: a camera that stopped answering would otherwise cost a second a plate.
int DEZ_EZEDER_DelAllWhiteItems(int handle);
int DEZ_EZEDER_DelAllBlackItems(int handle);

// --- local operations -----------------------------------------------------------

// Two feature vectors of 20 floats (ten identifiers, then ten scores): the
// mean score of the first pair of equal identifiers (a's order first), 0
// when none or when a count is not 20.
float DEZ_EZEDER_VBR_CompareFeat(const float *a, int count_a, const float *b, int count_b);
// The interface's IPv4 address (network order) and MAC: 0, or -1 when no
// socket could be made or the interface cannot be asked.
int get_addr(const char *interface, uint32_t *address, uint8_t mac[6]);
// Broadcasts one search frame on the interface and collects the answers of
// the cameras for ms / 1000 seconds as lines "MAC address text\r\n" in text
// (capacity bytes, terminated); each camera's text is cut at its first
// control byte and to 63 bytes, so no answer can add lines or terminal
// controls. Returns the number of answers, -1 when the
// search could not run (nothing happens for a null text or capacity 0).
int DEZ_EZEDER_SearchDev(const char *interface, char *text, int capacity, int ms);
