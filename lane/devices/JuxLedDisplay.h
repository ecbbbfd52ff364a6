// LED display layouts: every text the lane shows goes through
// Display_DisplayAll, which turns an event, a template and up to four GBK
// texts into frames for the configured display type (ExistFlag_LedDisplay):
// fixed light and money frames for a KOV04 four-digit board (1), LED text
// frames of the board's command 0x03 for the 64x64 panels (2, 3, 4, 6, 7,
// 19). Main thread only.
#pragma once

#include <cstdint>

// One line of a 64x64 layout: a zero-terminated GBK text (null counts as
// "") and its three style bytes (style 1 is always 36).
struct DisplayLine {
  const char *text;
  uint8_t style1;
  uint8_t style2;
  uint8_t style3;
};

struct DisplayLayout {
  uint8_t lineCount;  // 1 .. 4; anything else shows nothing
  DisplayLine lines[4];
  uint8_t holdTime;  // seconds
  uint8_t qrFlag;    // 1: the second frame of a 3- or 4-line layout carries the QR code
};

// The KOV04 board's fixed frames (the money frame's 15-byte head).
extern const uint8_t KOV04_DataRedLight[15];
extern const uint8_t KOV04_DataGreenLight[15];
extern const uint8_t KOV04_DataYellowLight[15];
extern const uint8_t KOV04_DataMoney[15];

// An LED frame never exceeds this: texts are shortened from the last line.
inline constexpr unsigned kLedMaxFrame = 255;

// Shows one message. Texts a template does not use may be null.
void Display_DisplayAll(uint8_t event, uint8_t templateNo, const char *text1, const char *text2,
                        const char *text3, const char *text4);
// Builds and sends the LED text frame or frames of a layout under one
// serial number, then advances the serial number once.
void Display_DisplayMode64x64(const DisplayLayout *layout);
// The remote-key opening on display type 6 shows nothing.
void Display_DisplayXinLuWei(uint8_t event, uint8_t templateNo, const char *text1, const char *text2,
                             const char *text3, const char *text4);

// Time stamp of the lane's current plate entry, appended to the QR text.
// nullptr (until the lane record is wired) counts as 0.
using DisplayPlateTimeFunction = uint32_t (*)();
void Display_SetPlateTimeFunction(DisplayPlateTimeFunction function);
// The QR text the next QR frame carries (without its 0x1F lead byte).
// out: at least 160 bytes. Returns its length.
unsigned Display_BuildQrText(char *out);
