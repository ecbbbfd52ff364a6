#include "JuxCrc.h"

#include <array>

namespace {

// Entry i is the CRC (poly 0x1021, MSB first) of the byte i shifted through
// the polynomial. Built by the compiler, so no first-call race between
// threads and no start-up work.
constexpr std::array<std::uint16_t, 256> MakeCcittTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : (crc << 1));
    }
    table[i] = crc;
  }
  return table;
}

// Entry i is i shifted right eight times, XORed with the reflected
// polynomial whenever the bit shifted out was 1.
constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> ccitt_table = MakeCcittTable();
constexpr std::array<std::uint32_t, 256> CRC32 = MakeCrc32Table();

static_assert(ccitt_table[1] == 0x1021 && ccitt_table[255] == 0x1EF0);
static_assert(CRC32[1] == 0x77073096u && CRC32[255] == 0x2D02EF8Du);

std::uint16_t CcittUpdate(std::uint16_t crc, const unsigned char *pucData, std::uint16_t usLength) {
  for (std::uint16_t i = 0; i < usLength; ++i) {
    crc = static_cast<std::uint16_t>(ccitt_table[((crc >> 8) ^ pucData[i]) & 0xFFu] ^ (crc << 8));
  }
  return crc;
}

}  // namespace

std::uint16_t JUX_CRC_16(const unsigned char *pucData, std::uint16_t usLength) {
  return static_cast<std::uint16_t>(~CcittUpdate(0x0000, pucData, usLength));
}

std::uint16_t JUX_ITUC_CRC16(const unsigned char *pucData, std::uint16_t usLength) {
  return CcittUpdate(0x0000, pucData, usLength);
}

void InvertUint8(unsigned char *pucDest, const unsigned char *pucSrc) {
  unsigned char src = *pucSrc;
  unsigned char out = 0;
  for (int i = 0; i < 8; ++i) {
    if (src & (1u << i)) out = static_cast<unsigned char>(out | (1u << (7 - i)));
  }
  *pucDest = out;
}

void InvertUint16(std::uint16_t *pusDest, const std::uint16_t *pusSrc) {
  std::uint16_t src = *pusSrc;
  std::uint16_t out = 0;
  for (int i = 0; i < 16; ++i) {
    if (src & (1u << i)) out = static_cast<std::uint16_t>(out | (1u << (15 - i)));
  }
  *pusDest = out;
}

// The road-side-unit frames are short (tens of bytes), so the bitwise form is
// kept: it states the reflected algorithm plainly.
std::uint16_t CRC16_X25(const unsigned char *pucData, std::uint32_t ulLength) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint32_t i = 0; i < ulLength; ++i) {
    unsigned char reflected = 0;
    InvertUint8(&reflected, &pucData[i]);
    crc = static_cast<std::uint16_t>(crc ^ (reflected << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : (crc << 1));
    }
  }
  std::uint16_t result = 0;
  InvertUint16(&result, &crc);
  return static_cast<std::uint16_t>(~result);
}

std::uint32_t JUX_CRC_32(const unsigned char *pucData, std::uint16_t usLength) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint16_t i = 0; i < usLength; ++i) {
    crc = CRC32[(crc ^ pucData[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}
