#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Md5.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_md5_test {

inline namespace local {

std::string hex(const unsigned char *d) {
  std::string s;
  char b[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string md5_in_chunks(const std::string &text, size_t chunk) {
  MD5Context ctx;
  MD5Init(&ctx);
  for (size_t pos = 0; pos < text.size(); pos += chunk) {
    const size_t n = std::min(chunk, text.size() - pos);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data() + pos),
              static_cast<unsigned int>(n));
  }
  MD5Final(&ctx);
  return hex(ctx.digest);
}

// The test suite of RFC 1321, appendix A.5; each input is also fed in
// pieces of every size that straddles the 64-byte blocks differently.
TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char *input;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{55}, size_t{64}, size_t{1000}}) {
      EXPECT_EQ(md5_in_chunks(c.input, chunk), c.digest) << '"' << c.input << "\" chunk " << chunk;
    }
  }
}

// Lengths around the padding boundary (55, 56, 63, 64 bytes) take the paths
// where the length goes into the same or into an extra block.
TEST(Md5, PaddingBoundaries) {
  const struct {
    size_t length;
    const char *digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(md5_in_chunks(std::string(c.length, 'a'), 7), c.digest) << c.length;
  }
}

}  // namespace
}  // namespace camera_md5_test
