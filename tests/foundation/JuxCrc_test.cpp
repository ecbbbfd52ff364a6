// Checksums against the published catalogue values and against a plain
// bit-at-a-time CRC engine driven by the catalogue's parameters.
#include "JuxCrc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_JuxCrc_test {

inline namespace local {

// A CRC as the catalogue describes it: width, polynomial, initial value,
// input/output reflection and final XOR. Slow on purpose: one bit at a time.
struct CrcModel {
  int width;
  std::uint32_t poly;
  std::uint32_t init;
  bool refin;
  bool refout;
  std::uint32_t xorout;
};

std::uint32_t Reflect(std::uint32_t value, int bits) {
  std::uint32_t out = 0;
  for (int i = 0; i < bits; ++i) {
    if (value & (1u << i)) out |= 1u << (bits - 1 - i);
  }
  return out;
}

std::uint32_t ModelCrc(const CrcModel &m, const unsigned char *data, std::size_t length) {
  const std::uint64_t top = 1ull << (m.width - 1);
  const std::uint64_t mask = (m.width == 32) ? 0xFFFFFFFFull : ((1ull << m.width) - 1);
  std::uint64_t crc = m.init;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t byte = m.refin ? Reflect(data[i], 8) : data[i];
    crc ^= static_cast<std::uint64_t>(byte) << (m.width - 8);
    for (int b = 0; b < 8; ++b) crc = ((crc & top) ? (crc << 1) ^ m.poly : (crc << 1)) & mask;
  }
  if (m.refout) crc = Reflect(static_cast<std::uint32_t>(crc), m.width);
  return static_cast<std::uint32_t>((crc ^ m.xorout) & mask);
}

constexpr CrcModel kGsm{16, 0x1021, 0x0000, false, false, 0xFFFF};
constexpr CrcModel kXmodem{16, 0x1021, 0x0000, false, false, 0x0000};
constexpr CrcModel kX25{16, 0x1021, 0xFFFF, true, true, 0xFFFF};
constexpr CrcModel kCrc32{32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF};

using CrcFunction = std::uint32_t (*)(const unsigned char *, std::size_t);

struct CrcCase {
  const char *name;
  CrcFunction function;
  CrcModel model;
  std::uint32_t check;  // catalogue check value over "123456789"
  std::uint32_t empty;  // value over no bytes
};

const CrcCase kCases[] = {
    {"CRC-16/GSM", [](const unsigned char *d, std::size_t n) -> std::uint32_t {
       return JUX_CRC_16(d, static_cast<std::uint16_t>(n)); }, kGsm, 0xCE3C, 0xFFFF},
    {"CRC-16/XMODEM", [](const unsigned char *d, std::size_t n) -> std::uint32_t {
       return JUX_ITUC_CRC16(d, static_cast<std::uint16_t>(n)); }, kXmodem, 0x31C3, 0x0000},
    {"CRC-16/X-25", [](const unsigned char *d, std::size_t n) -> std::uint32_t {
       return CRC16_X25(d, static_cast<std::uint32_t>(n)); }, kX25, 0x906E, 0x0000},
    {"CRC-32", [](const unsigned char *d, std::size_t n) -> std::uint32_t {
       return JUX_CRC_32(d, static_cast<std::uint16_t>(n)); }, kCrc32, 0xCBF43926, 0x00000000},
};

TEST(JuxCrc, CatalogueCheckValuesAndEmptyBuffers) {
  const auto *check = reinterpret_cast<const unsigned char *>("123456789");
  for (const CrcCase &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.function(check, 9), c.check);
    // The catalogue model itself must agree, or the comparison below means nothing.
    EXPECT_EQ(ModelCrc(c.model, check, 9), c.check);
    EXPECT_EQ(c.function(nullptr, 0), c.empty);
  }
}

// Table-driven and bitwise forms must agree on every byte value in every
// position, including lengths that fill a u16.
TEST(JuxCrc, AgreesWithBitwiseModelOnRandomBuffers) {
  std::mt19937 rng(1105);
  for (std::size_t length : {1u, 2u, 7u, 31u, 256u, 1021u, 65535u}) {
    std::vector<unsigned char> data(length);
    for (auto &b : data) b = static_cast<unsigned char>(rng());
    for (const CrcCase &c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << " length " << length);
      EXPECT_EQ(c.function(data.data(), data.size()), ModelCrc(c.model, data.data(), data.size()));
    }
  }
  // Every single byte value on its own exercises every table entry once.
  for (unsigned v = 0; v < 256; ++v) {
    const unsigned char byte = static_cast<unsigned char>(v);
    for (const CrcCase &c : kCases) {
      ASSERT_EQ(c.function(&byte, 1), ModelCrc(c.model, &byte, 1)) << c.name << " byte " << v;
    }
  }
}

// A receiver checks a server frame by recomputing the CRC over the same
// bytes: a single flipped bit anywhere must change it.
TEST(JuxCrc, SingleBitErrorsAreDetected) {
  std::vector<unsigned char> frame(64);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 37 + 5);
  const std::uint16_t good = JUX_CRC_16(frame.data(), static_cast<std::uint16_t>(frame.size()));
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    frame[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    ASSERT_NE(JUX_CRC_16(frame.data(), static_cast<std::uint16_t>(frame.size())), good) << "bit " << bit;
    frame[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
  }
}

TEST(JuxCrc, InvertReversesBitOrder) {
  struct {
    unsigned char in, out;
  } bytes[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0}, {0x12, 0x48}, {0xA5, 0xA5}, {0xFF, 0xFF}};
  for (const auto &c : bytes) {
    unsigned char out = 0x5A;
    InvertUint8(&out, &c.in);
    EXPECT_EQ(out, c.out) << int(c.in);
  }
  struct {
    std::uint16_t in, out;
  } words[] = {{0x0000, 0x0000}, {0x0001, 0x8000}, {0x8000, 0x0001}, {0x1234, 0x2C48}, {0x00FF, 0xFF00}, {0xFFFF, 0xFFFF}};
  for (const auto &c : words) {
    std::uint16_t out = 0x5A5A;
    InvertUint16(&out, &c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Reversing twice gives the value back, also in place.
  for (unsigned v = 0; v < 0x10000; v += 0x0101) {
    std::uint16_t word = static_cast<std::uint16_t>(v);
    InvertUint16(&word, &word);
    InvertUint16(&word, &word);
    ASSERT_EQ(word, v);
  }
}

}  // namespace
}  // namespace foundation_JuxCrc_test
