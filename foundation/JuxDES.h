// DES (FIPS 46) for the server protocol and the image service's cloud
// credential request.
//
// Keys and blocks are 8 bytes; the parity bit of every key byte is ignored.
// Buffers are at most 248 bytes: lengths are one byte wide, so a plaintext
// is at most 247 bytes and a ciphertext at most 248 (31 blocks).
//
// Padding is PKCS#5: 1 to 8 bytes, each holding the pad count, so a plaintext
// that is already a multiple of 8 gains a whole block of eight 8s.
//
// The sub-keys of the last key used are cached per thread: a run of blocks
// under one key derives them once, and threads never share the cache.
#pragma once

#include <cstdint>

// Largest plaintext the padded wrappers take, and the ciphertext it gives.
inline constexpr unsigned kDesMaxPlainLength = 247;
inline constexpr unsigned kDesMaxCipherLength = 248;

// One 8-byte block: encrypts when ucDecrypt is 0, decrypts otherwise.
// pucIn and pucOut may be the same block.
void des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char ucDecrypt,
         unsigned char *pucOut);

// DES-ECB with padding.
// Encrypt (ucMode 0): ucLength 0..247 plaintext bytes; returns the padded
//   length (ucLength rounded down to a multiple of 8, plus 8). Lengths of 248
//   and more return 0 and write nothing.
// Decrypt (any other ucMode): ucLength must be a multiple of 8 from 8 to 248
//   and the padding 1..8 equal bytes of its own count; returns the plaintext
//   length, and pucOut holds all ucLength decrypted bytes (padding included).
//   Anything else returns 0 and writes nothing: callers treat 0 as failure.
// pucIn and pucOut may be the same buffer; pucOut must hold the result's
// padded length. Only ucLength bytes of pucIn are read.
unsigned char ebc_des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char ucMode,
                      unsigned char *pucOut, unsigned char ucLength);

// DES-CBC encryption with padding; the initialisation vector is the key
// itself. Lengths and result as for ebc_des encryption. ucMode is not
// examined: there is no CBC decryption.
unsigned char cbc_des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char ucMode,
                      unsigned char *pucOut, unsigned char ucLength);

namespace jux::des_detail {
// How many times the calling thread has derived sub-keys. Lets tests see that
// an unchanged key reuses its schedule.
std::uint64_t SubkeyDerivationCount();
}  // namespace jux::des_detail
