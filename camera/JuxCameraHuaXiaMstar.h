// The lane controller's camera adapter: the one camera connection of the
// program, its callbacks, and small camera operations with the program's u8
// results (0 success, 255 failure).
//
// The camera's callbacks run on the camera link's threads and hand their data
// to the main thread without a lock: plates into the plate queue
// (JuxVehiclePlateDetect.h), RS232 bytes into cUsart1RxBuffer, IO changes into
// the four input levels the 100 ms tick samples.
#pragma once

#include <atomic>
#include <cstdint>

// ---- start-up (main) --------------------------------------------------------

// Presets the four IO levels to idle (1). 0.
uint8_t Camera_PreInitialze();
// Registers the callbacks, opens the camera at "127.0.0.1", configures
// snapshots and applies the time-zone rule. 0, or 255 when the connection
// cannot be opened (the time-zone pair then keeps 8 h / 28800 s).
uint8_t Camera_Initialze();
// The connection stays open for the life of the process: nothing to do. 0.
uint8_t Camera_Close();
// Start values of the RS232 ring: both indices 0.
void Camera_ResetSerialRing();

// ---- run-time operations (main thread) --------------------------------------
// Each returns 255 while no connection is open.

// Asks the camera for a capture now. 0 when the request was sent, 255 when
// the trigger did not report success (so a missing capture is seen).
uint8_t Camera_StartSnap();
// Barrier outputs: 0 when the camera confirmed, else 255 (logged). The
// opening also answers 254 when the command went out whole and no answer
// came: the camera may have opened, and a caller must not take it as a
// command that never reached it.
inline constexpr uint8_t kCameraGateUnanswered = 254;
uint8_t Camera_OpenGate();
uint8_t Camera_CloseGate();
// Port 0: the camera's RS485 port (display/voice board); port 1: its RS232
// port (transport-card reader); any other port: returned unchanged, nothing
// sent. 0 sent, 255 failed (logged).
uint8_t Camera_RS485SendData(uint8_t port, const unsigned char *data, uint16_t length);
// Sets the camera's clock from the device clock. 0 whatever the camera says.
uint8_t Camera_SetDateTime();
// Sets the camera's address, mask and main gateway from the static file. 0
// whatever the camera says.
uint8_t Camera_SetIpAddress();
// As Camera_SetIpAddress, with the auxiliary gateway while the live static
// block's DeviceGatewayUsedFlag is set.
uint8_t Camera_SetChangeGetway();
// Reboots the camera (and with it this program): 1 sent, 0 failed or no
// connection.
int Camera_Reboot();

// The four loop/button inputs as the camera last reported them: 1 idle,
// 0 active. Safe to call from the tick's signal handler.
uint8_t GPIO_ReadGroundSenseOne();
uint8_t GPIO_ReadGroundSenseTwo();
uint8_t GPIO_ReadGroundSenseThree();
uint8_t GPIO_ReadGroundSenseFour();

// ---- shared state -----------------------------------------------------------

// Handle of the open camera connection; 0 = not open (set once at start-up).
extern std::atomic<int> hSDK;

// Last IO levels reported by the camera (1 idle, 0 active); written only by
// the device-event callback.
extern std::atomic<uint8_t> IO_State1;
extern std::atomic<uint8_t> IO_State2;
extern std::atomic<uint8_t> IO_State3;
extern std::atomic<uint8_t> IO_State4;

// Receive ring of the camera's RS232 port. One writer (the RS232 callback),
// one reader at a time (the active serial parser, main thread). The writer
// stores the byte, then advances usUsart1WritePoint (release); it never looks
// at the read index, so a reader 512 bytes behind loses the oldest bytes.
// Readers load the write index with acquire order before reading slots
// (Usart1_TakeByte does exactly that).
inline constexpr uint16_t kUsart1RxBufferSize = 512;
extern std::atomic<unsigned char> cUsart1RxBuffer[kUsart1RxBufferSize];
extern std::atomic<uint16_t> usUsart1WritePoint;
// The one read index, shared by whichever RS232 parser is active.
extern uint16_t usUsart1ReadPoint;

// Takes the next unread byte of the ring: true and the byte, or false when
// the ring is empty. Advances usUsart1ReadPoint.
inline bool Usart1_TakeByte(unsigned char &out) {
  if (usUsart1ReadPoint == usUsart1WritePoint.load(std::memory_order_acquire)) return false;
  out = cUsart1RxBuffer[usUsart1ReadPoint].load(std::memory_order_relaxed);
  usUsart1ReadPoint = static_cast<uint16_t>((usUsart1ReadPoint + 1) % kUsart1RxBufferSize);
  return true;
}

// The program's calendar offset from the system's time in seconds: 28800
// (with usTimeZoneDefault 8, BfPublicForLinux.h) unless the time-zone rule
// finds the system zone east of UTC and sets both to 0.
extern std::atomic<uint32_t> ulTimeZoneTimeBySecond;

// The time-zone rule of the start-up, on its own for tests: the offset of
// the process's zone at the epoch decides. Returns that offset in seconds.
long Camera_ApplyTimeZoneRule();

// ---- callbacks (registered with the camera link; the argument lists are
// the link's callback types) ---------------------------------------------------

void OnPlate(void *user, const char *address, const char *plate, const char *colour, float confidence,
             const unsigned char *picture, int picture_length, const unsigned char *closeup, int closeup_length,
             int left, int top, int right, int bottom, int colour_code, int plate_code, int direction,
             int alarm_type, int measure, long capture_time, int vehicle_type, int64_t result_high,
             const void *result);
// Offered only: offline plate records are not taken (never registered).
void OnPastPlate(void *user, const char *address, long record_time, const char *plate, float confidence,
                 const char *colour, const unsigned char *picture, int picture_length,
                 const unsigned char *closeup, int closeup_length, int left, int top, int right, int bottom,
                 int colour_code, int plate_code, int direction, int alarm_type, int reserved1, int reserved2,
                 int reserved3, int reserved4);
// RS485 bytes are dropped; RS232 bytes go into cUsart1RxBuffer.
void OnSerialPort(void *user, const char *address, const unsigned char *data, int length);
void OnSerialPort_rs232(void *user, const char *address, const unsigned char *data, int length);
// kind 0 offline, 1 online (log lines), 2 IO change (the four levels).
void OnDeviceEvent(void *user, const char *address, int kind, int io1, int io2, int io3, int io4);
// Log lines for the state words 1 and 0.
void OnStateEvent(void *user, const char *address, const int32_t *payload, int length);

// The plate callback's work on the fields it uses: builds the plate entry,
// puts it into the plate queue and logs the result.
void Camera_PutPlate(const char *plate, const char *colour, int colour_code, int direction, int alarm_type,
                     long capture_time, int vehicle_type);

// ---- camera vocabularies (GBK) ------------------------------------------------
// Read them only through the look-ups, which give "未知" for a code outside
// the table.
extern const char *const g_szVehicleColor[11];  // colour code + 1, codes -1..9
extern const char *const g_szAlarmType[24];
extern const char *const g_szVehicleDir[3];
extern const char *const g_szVehicleType[13];
const char *Camera_ColorName(int code);
const char *Camera_AlarmTypeName(int code);
const char *Camera_DirectionName(int code);
const char *Camera_VehicleTypeName(int code);
// Colour code of the plate entry from the camera's colour text: "蓝色" 1,
// "黄色" 2, "黑色" 3, "绿色" 4, "白色" 5, anything else 0.
unsigned char Camera_ColorCodeOfText(const char *colourText);

// Network settings the two address operations read afresh from the static
// file (the live static block is not changed). Exposed for tests.
struct CameraNetworkSettings {
  char address[17];
  char mask[17];
  char gateway[17];
};
// auxiliaryGateway: take "ParaEthernet_DeviceGateAux" as gateway.
CameraNetworkSettings Camera_ReadNetworkSettings(bool auxiliaryGateway);
