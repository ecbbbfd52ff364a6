// MD5 message digest (RFC 1321). Used for the password digest that the
// event channel's heartbeat carries.
#pragma once

#include <cstdint>

struct MD5Context {
  uint32_t i[2];          // number of bits processed, low word first
  uint32_t buf[4];        // state A, B, C, D
  unsigned char in[64];   // input block being filled
  unsigned char digest[16];  // result of MD5Final
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const unsigned char *input, unsigned int length);
// Pads, appends the length and leaves the 16-byte digest in context->digest.
void MD5Final(MD5Context *context);
