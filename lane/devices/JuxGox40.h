// The display and voice board on the camera's RS485 port: its frame, the
// frame serial number and every board command.
//
// The board never answers: each operation builds one or two frames and hands
// them to the send path (by default Camera_RS485SendData on port 0). Every
// operation returns the send's result, which no caller needs. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

// One board frame as it goes on the wire (N = total length, at most 256):
// start 0xAA, address 0xA0, N - 4, serial (u16 little-endian), command, data
// length D, the data, then the checksum (sum of bytes 1 .. N-3, modulo 256)
// and the end byte 0xA5 directly behind the data.
#pragma pack(push, 1)
struct Gox40Frame {
  uint8_t ucStart;
  uint8_t ucAddress;
  uint8_t ucLength;
  uint8_t ucSerialNo[2];
  uint8_t ucCommand;
  uint8_t ucDataLength;
  uint8_t ucData[249];  // data, checksum and end byte
};
#pragma pack(pop)
static_assert(sizeof(Gox40Frame) == 256);

inline constexpr uint8_t kGox40Start = 0xAA;
inline constexpr uint8_t kGox40Address = 0xA0;
inline constexpr uint8_t kGox40End = 0xA5;
// A frame carries no more than this many bytes; the LED frames keep to 255
// because their length byte must hold N - 4 and their layouts are sized so.
inline constexpr size_t kGox40MaxFrame = 256;
// Longest speech text (the frame adds 10 bytes: header, zero, sum, end) and
// longest clip list (9 bytes around it) one frame carries.
inline constexpr size_t kGox40MaxSpeech = 246;
inline constexpr size_t kGox40MaxClips = 247;

// The frame serial number: put into every frame, advanced after each send
// (wrapping to 0 after 65535).
extern uint16_t GOX40_CommunicationSerialNo;

// The send path of every board frame: (port, bytes, length) -> 0 sent,
// 255 failed. Tests and other transports redirect it; nullptr restores
// Camera_RS485SendData.
using Gox40SendFunction = uint8_t (*)(uint8_t port, const unsigned char *data, uint16_t length);
void GOX40_SetSendFunction(Gox40SendFunction function);

// Whether loop 1 or 2 holds a vehicle now, for the status frame: the loop
// records (GroundSense_LoopPresent), read directly. Test seam: a function
// set here answers instead; nullptr restores the loop records.
using Gox40LoopPresentFunction = uint8_t (*)(int loop);
void GOX40_SetLoopPresentFunction(Gox40LoopPresentFunction function);

// Sends a complete frame built by the caller; touches no serial number.
uint8_t GOX40_DisplayData(const unsigned char *frame, uint16_t length);

// 0x01: the device clock as calendar fields and as raw seconds.
uint8_t GOX40_SetDateTime();
// 0x02: ParaLedDisplay_Advertisement (measured within its 128 bytes).
uint8_t GOX40_SendAdvertisement();
// 0x04 then 0xA4: the free-space counts by road-way type and display flag.
uint8_t GOX40_SendVehicleFreeCount();
// 0x05 ExistFlag_LedDisplay, 0x06 ExistFlag_Voice, 0x07 ParaGOX40_RS485Address.
uint8_t GOX40_SetDisplayMode();
uint8_t GOX40_SetVoiceMode();
uint8_t GOX40_SetRS485Address();
// 0x08: offered only; nothing reads an answer.
uint8_t GOX40_GetGOX40VersionNumber();
// 0x09: one volume byte.
uint8_t GOX40_SetVoiceVolume(uint8_t volume);
// 0x09: volume and the two voice settings behind it.
uint8_t GOX40_SetVoiceVolumeEtc();
// 0x0A: the 16 function switches; offered only.
uint8_t GOX40_SetFunctionOnOff();
// 0x0C: gate status, loop flags, communication status.
uint8_t GOX40_SendGOX27Status();
// 0x0D: switches the green light.
uint8_t GOX40_SendGreenLightStatus();
// 0x30: speaks a GBK text (a null text is ""); a text longer than
// kGox40MaxSpeech bytes is cut at a character boundary.
uint8_t VoiceKdxfTTS_Play(const char *text);
// 0xA1: plays clips; lists longer than kGox40MaxClips are cut.
uint8_t VoiceBase_Play(uint16_t count, const uint8_t *clips);

// Builds one frame in a zeroed 256-byte buffer: header at construction,
// data appended, Finish() writes length, data length, checksum and end.
class Gox40FrameWriter {
 public:
  Gox40FrameWriter(uint8_t command, uint16_t serialNo);
  // Appends as much as fits before the checksum and end byte.
  void Byte(uint8_t value);
  void U16(uint16_t value);
  void U32(uint32_t value);
  void Bytes(const void *data, size_t length);
  // Data bytes written so far.
  size_t DataLength() const { return length_ - 7; }
  // Closes the frame with D = dataLength and returns N.
  uint16_t Finish(uint8_t dataLength);
  uint16_t Finish() { return Finish(static_cast<uint8_t>(DataLength())); }
  const unsigned char *Data() const { return reinterpret_cast<const unsigned char *>(&frame_); }

 private:
  Gox40Frame frame_{};
  size_t length_ = 7;  // bytes written, header included
};

// Start-up configuration of the board, each call followed by its log line.
void GOX40_SetUpDisplayBoard();
// The main loop's 30 s push: date and time, then gate and loop status.
void GOX40_SendDisplayDateTime();

// ---- GBK text helpers shared by the layouts and the voice ----------------

// Length of the longest prefix of text[0..length) that is at most limit
// bytes and does not split a two-byte GBK character.
size_t Gbk_CutLength(const char *text, size_t length, size_t limit);
// Writes a, sep and b into out (capacity bytes with the terminator), each
// cut at a GBK character boundary when space runs out; null texts count as
// "". Returns the length written.
size_t Gbk_BoundedJoin(char *out, size_t capacity, const char *a, const char *sep, const char *b);
