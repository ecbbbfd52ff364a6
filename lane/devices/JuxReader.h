// Card-number readers on the camera's RS232 port: a card held to the reader
// identifies the vehicle instead of (or besides) its plate. Two models:
// MaiTianCheng (ExistFlag_ReserveRS485 0x22, '"'), 15-byte frames with an
// XOR check, 6-character numbers; XiRui (0x21, '!'), 12-byte frames,
// 8-character numbers. A card read asks the camera for a capture, and the
// lane takes the number as the plate of the vehicle that capture brings.
// A frame whose number is not printable ASCII, or only blanks (a reader
// sending NUL bytes), is no card: it is logged and passed over, and the
// camera's plate stays.
#pragma once

#include <cstdint>

inline constexpr uint8_t kReaderTypeXiRui = 0x21;
inline constexpr uint8_t kReaderTypeMaiTianCheng = 0x22;
inline constexpr uint8_t kReaderStateWaiting = 1;  // waiting for a card
inline constexpr uint8_t kReaderStateCard = 18;    // a card number is ready

struct ReaderDriverTable {
  void (*Init)();         // right after installation; does nothing for both models
  void (*DealProcess)();  // once per main-loop step while installed
  void (*Destroy)();      // before the driver is replaced; does nothing for both models
};

struct ReaderStatusType {
  ReaderDriverTable Driver;
  uint8_t ucType;           // ExistFlag_ReserveRS485 of the installed driver, 0 none
  uint8_t ucBuffer[512];    // bytes taken from the ring, not yet scanned away
  uint16_t usCount;
  uint8_t ucStatus;         // kReaderState...
  uint8_t ucCardNumber[10]; // zero-padded
};

extern ReaderStatusType ReaderStatus;
extern ReaderStatusType *pReaderStatus;

// Start values: pointer set, record zeroed (no driver).
void Reader_InitializeRecord();
// Installs the driver of the configured ExistFlag_ReserveRS485 when it is not
// the installed one: the old one is destroyed and the record cleared; 0x22
// and 0x21 install their model with state 1, anything else leaves none.
void Reader_Init();
// The installed driver's step, if any.
void Reader_DealProcess();

void MaiTianCheng_Reader_Init();
void MaiTianCheng__DealProcess();
void MaiTianCheng_Destroy();
void XiRui_Reader_Init();
void XiRui_DealProcess();
void XiRui_Destroy();

// XOR of length bytes as two uppercase hex characters and a terminator in out.
void Xor(const uint8_t *data, uint16_t length, char out[3]);

// For the lane: the number of a card read since the last take (state 18):
// 1 and the 10 bytes, the state back to 1; 0 when none is ready.
uint8_t Reader_TakeCardNumber(unsigned char card[10]);
// The number last read, taken or not: false when no card has been read.
bool Reader_LastCardNumber(unsigned char card[10]);

// The capture trigger a card read pulls (Camera_StartSnap; nullptr restores
// it). Tests count captures with it.
void Reader_SetSnapForTest(uint8_t (*snap)());
