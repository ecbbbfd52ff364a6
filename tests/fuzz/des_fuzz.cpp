// Feeds arbitrary ciphertexts to the ECB decryption that reads server frame
// bodies, and arbitrary plaintexts to the encrypting wrappers. Buffers are
// exactly as long as the length says, so any over-read is caught.
#include "JuxCrc.h"
#include "JuxDES.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) return 0;
  const unsigned char *key = data;
  const bool decrypt = data[8] & 1;
  const std::size_t length = (size - 9) > 255 ? 255 : size - 9;
  auto in = std::make_unique<unsigned char[]>(length ? length : 1);
  if (length) std::memcpy(in.get(), data + 9, length);
  unsigned char out[256];
  unsigned char back[256];

  if (decrypt) {
    const unsigned char plain = ebc_des(in.get(), key, 1, out, static_cast<unsigned char>(length));
    if (plain == 0) return 0;
    // Accepted: whole blocks, 1..8 bytes of padding, and it re-encrypts to the input.
    if (length % 8 != 0 || plain >= length || plain + 8 < length) std::abort();
    if (ebc_des(out, key, 0, back, plain) != length || std::memcmp(back, in.get(), length) != 0) std::abort();
    return 0;
  }
  const unsigned char cipher = ebc_des(in.get(), key, 0, out, static_cast<unsigned char>(length));
  if (length > kDesMaxPlainLength) {
    if (cipher != 0) std::abort();
    return 0;
  }
  if (cipher != (length / 8) * 8 + 8) std::abort();
  if (ebc_des(out, key, 1, back, cipher) != length || std::memcmp(back, in.get(), length) != 0) std::abort();
  if (cbc_des(in.get(), key, 0, out, static_cast<unsigned char>(length)) != cipher) std::abort();
  (void)JUX_CRC_16(in.get(), static_cast<std::uint16_t>(length));
  (void)CRC16_X25(in.get(), static_cast<std::uint32_t>(length));
  return 0;
}
