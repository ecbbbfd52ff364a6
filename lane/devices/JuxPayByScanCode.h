// The payment-code scanner on the camera's RS232 port (ExistFlag_ReserveRS485
// '3'): the driver shows a wallet's payment code, the scanner types its
// digits as plain characters, and each new code goes at once to the cloud
// server as request 0x3E. The server's answer is shown by the server link.
#pragma once

#include <cstdint>

inline constexpr uint8_t kScanCodeStateFirst = 16;   // waiting for a code's first character
inline constexpr uint8_t kScanCodeStateSecond = 17;  // one character, waiting for the prefix
inline constexpr uint8_t kScanCodeStateRest = 18;    // prefix recognised, reading the rest

struct PayByScanCodeStatusType {
  // The RS232 ring is read through jux::serial::TakeRs232Byte (the camera's
  // ring, or a test's double), not through pointers of its own.
  uint8_t ucParseStatus;         // kScanCodeState...
  uint8_t ucBuffer[512];
  uint16_t usCount;
  uint8_t ucStatus;              // 1 active (ExistFlag_ReserveRS485 '3'), 0 no scanner
  uint8_t ucForwardMode;         // 2: forward only a code that differs from the last one
  // The current code.
  uint8_t ucSecond;              // 2
  uint8_t ucKind;                // 1, 2 or 3
  uint8_t ucLength;              // 18 or 19
  uint8_t ucCode[32];
  uint32_t ulPrefixTime;         // device clock when its prefix was recognised
  // Device clock when the character that now opens the buffer was read: the
  // 4 s limit for a whole code counts from there.
  uint32_t ulFirstCharTime;
  // The last code forwarded.
  uint8_t ucLastCode[32];
  uint8_t ucLastKind;
  uint8_t ucLastLength;
};

extern PayByScanCodeStatusType PayByScanCodeStatus;
extern PayByScanCodeStatusType *pPayByScanCodeStatus;

// Start values: pointer set, record zeroed; driver state 1, count 0 and
// parser state 16 when ExistFlag_ReserveRS485 is '3'. Also called when the
// server's parameter list changes the RS232 device.
void PayByScanCode_Initialize();

// Runs the character parser over the ring (only while ExistFlag_ReserveRS485
// is '3'): the length of a complete code (18 or 19) with its characters in
// out (at least 19 bytes), or 0.
uint8_t PayByScanCode_ReceiveRs232Data(uint8_t *out);

// One main-loop step: a complete new code is sent to the cloud server as
// request 0x3E while the cloud link is online and a vehicle stands on loop
// one (when loop one is configured); a repeat of the last code sent is not.
void PayBySanCode_DealProcess();

// The cloud link as the scanner needs it: whether it is online now, and the
// direct send of request 0x3E (second byte, code kind, code, its length,
// prefix time; 0 sent). The server link installs it at start-up (the one
// dependency that runs upward from this device); while it is not installed
// the link counts as offline and nothing is sent.
struct PayByScanCodeCloudLink {
  bool (*Online)();
  uint8_t (*Send)(uint8_t second, uint8_t kind, const uint8_t *code, uint8_t n, uint32_t prefixTime);
};
void PayByScanCode_SetCloudLink(const PayByScanCodeCloudLink &link);
