// Small text helpers: dotted IPv4 texts, the GBK lead-byte test,
// hexadecimal texts, the program's own directory and a sibling-program test.
#pragma once

#include <cstdint>

// 0: the byte at index is 0xA0 or below; 1: it starts a two-byte GBK
// character; 2: otherwise. Only the first 256 bytes can be examined.
uint8_t BF_CurrentCharIsFirstChenise(const char *text, uint8_t index);
// Value of a "0x"/"0X" text (leading blanks and commas skipped), else 0.
uint32_t BF_ChangeHexStringToInt(const char *text);
// Value of the first min(length, 8) characters; non-hex characters add 0.
uint32_t BF_TranslateHexStrongToValue(const char *text, int length);
// 1 for a valid dotted IPv4 text; a last number of 0 or 255 only with allowEdge.
uint8_t BF_IpIsValid(const char *text, uint8_t allowEdge);
// The address with its first number in the highest byte; 0 when invalid.
uint32_t BF_TranslateIpAddressToInt(const char *text);
// Directory of the program's own command name ending in "/" (128 bytes).
int BF_GetCurrentPath(char *path);
int BF_GetCurrentPathAndName(char *path, const char *name);
// 0 when the sibling program counts as running, else 255.
uint8_t Parameter_DetectProgramIsRunning();
