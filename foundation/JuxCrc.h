// Frame checksums of the lane devices and the server protocol.
//
// Every function is a published CRC (names after the CRC catalogue):
//   JUX_CRC_16      CRC-16/GSM     server frames
//   JUX_ITUC_CRC16  CRC-16/XMODEM  transport-card reader frames
//   CRC16_X25       CRC-16/X-25    MingChuang road-side-unit frames
//   JUX_CRC_32      CRC-32         offered for completeness
// They keep no state besides constant tables and may be called from any
// thread. A null buffer is allowed only with a length of 0.
#pragma once

#include <cstdint>

// CRC-16/GSM: poly 0x1021, init 0x0000, not reflected, xorout 0xFFFF.
std::uint16_t JUX_CRC_16(const unsigned char *pucData, std::uint16_t usLength);

// CRC-16/XMODEM: poly 0x1021, init 0x0000, not reflected, xorout 0x0000.
std::uint16_t JUX_ITUC_CRC16(const unsigned char *pucData, std::uint16_t usLength);

// CRC-16/X-25 (IBM-SDLC): poly 0x1021, init 0xFFFF, reflected, xorout 0xFFFF.
std::uint16_t CRC16_X25(const unsigned char *pucData, std::uint32_t ulLength);

// CRC-32/ISO-HDLC: reflected poly 0xEDB88320, init and xorout 0xFFFFFFFF.
std::uint32_t JUX_CRC_32(const unsigned char *pucData, std::uint16_t usLength);

// *pucDest = *pucSrc with its 8 bits in reverse order (bit 0 <-> bit 7).
void InvertUint8(unsigned char *pucDest, const unsigned char *pucSrc);

// *pusDest = *pusSrc with its 16 bits in reverse order (bit 0 <-> bit 15).
void InvertUint16(std::uint16_t *pusDest, const std::uint16_t *pusSrc);
