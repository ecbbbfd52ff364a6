// Wire fields in both byte orders, at unaligned offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "JuxByteOrder.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_ByteOrder_test {

inline namespace local {

using namespace jux::bytes;

TEST(ByteOrder, KnownBytesReadAndWriteBothWays) {
  struct Case {
    uint32_t value;
    uint8_t le[4];
    uint8_t be[4];
  };
  const Case cases[] = {
      {0x00000000u, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {0x12345678u, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}},
      {0xFFFFFFFEu, {0xFE, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFE}},
      {0x80000001u, {0x01, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    uint8_t buffer[9] = {};
    uint8_t *odd = buffer + 1;  // unaligned on purpose
    EXPECT_EQ(GetU32Le(c.le), c.value);
    EXPECT_EQ(GetU32Be(c.be), c.value);
    PutU32Le(odd, c.value);
    EXPECT_EQ(memcmp(odd, c.le, 4), 0) << std::hex << c.value;
    PutU32Be(odd + 4, c.value);
    EXPECT_EQ(memcmp(odd + 4, c.be, 4), 0) << std::hex << c.value;
    EXPECT_EQ(buffer[0], 0);  // nothing written before the field
    // The low half as a u16 field.
    const uint16_t low = static_cast<uint16_t>(c.value);
    PutU16Le(odd, low);
    EXPECT_EQ(GetU16Le(odd), low);
    EXPECT_EQ(odd[0], c.le[0]);
    PutU16Be(odd, low);
    EXPECT_EQ(GetU16Be(odd), low);
    EXPECT_EQ(odd[1], c.le[0]);
  }
}

}  // namespace
}  // namespace foundation_ByteOrder_test
