#include "JuxDES.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// FIPS 46 tables. They are written as the standard prints them (bits counted
// from 1) so they can be checked against it line by line; the tables the code
// uses count bits from 0, most significant bit of the first byte first.

template <std::size_t N>
constexpr std::array<unsigned char, N> ZeroBased(const unsigned char (&fips)[N]) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(fips[i] - 1);
  return out;
}

constexpr unsigned char kFipsIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr unsigned char kFipsIPInverse[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr unsigned char kFipsPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char kFipsPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr unsigned char kFipsE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
    8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
    24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr unsigned char kFipsP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S-boxes as printed: 4 rows of 16, the row chosen by the outer input bits
// (first and sixth), the column by the middle four.
constexpr unsigned char kFipsS[8][64] = {
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The S-boxes indexed by the 6-bit input as a plain number.
constexpr std::array<std::array<unsigned char, 64>, 8> MakeSBoxes() {
  std::array<std::array<unsigned char, 64>, 8> out{};
  for (int box = 0; box < 8; ++box) {
    for (int in = 0; in < 64; ++in) {
      int row = ((in >> 4) & 2) | (in & 1);
      int col = (in >> 1) & 15;
      out[box][in] = kFipsS[box][row * 16 + col];
    }
  }
  return out;
}

constexpr auto initial_tr = ZeroBased(kFipsIP);
constexpr auto final_tr = ZeroBased(kFipsIPInverse);
constexpr auto key_tr1 = ZeroBased(kFipsPC1);
constexpr auto key_tr2 = ZeroBased(kFipsPC2);  // 8 groups of 6 bits
constexpr auto etr = ZeroBased(kFipsE);        // 8 groups of 6 bits
constexpr auto ptr = ZeroBased(kFipsP);
constexpr auto s = MakeSBoxes();
constexpr unsigned char rots[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr unsigned char bit_msk[8] = {128, 64, 32, 16, 8, 4, 2, 1};

// ---------------------------------------------------------------------------
// Key schedule, cached per thread: the image service calls DES from several
// threads, and a shared unlocked cache could hand one thread the sub-keys of
// another's key.

struct KeySchedule {
  bool valid = false;  // an all-zero key must not match the empty cache
  unsigned char main_key[8] = {};
  unsigned char sub_keys[16][8] = {};  // one 6-bit group per byte
  std::uint64_t derivations = 0;
};

thread_local KeySchedule tKeySchedule;

inline int GetBit(const unsigned char *data, int bit) { return (data[bit >> 3] & bit_msk[bit & 7]) != 0; }

inline void SetBit(unsigned char *data, int bit, int value) {
  if (value) {
    data[bit >> 3] = static_cast<unsigned char>(data[bit >> 3] | bit_msk[bit & 7]);
  } else {
    data[bit >> 3] = static_cast<unsigned char>(data[bit >> 3] & ~bit_msk[bit & 7]);
  }
}

// Output bit i = input bit table[i], for the table's count of bits.
void transpose(const unsigned char *in, unsigned char *out, const unsigned char *table, int bits) {
  std::memset(out, 0, static_cast<std::size_t>((bits + 7) / 8));
  for (int i = 0; i < bits; ++i) SetBit(out, i, GetBit(in, table[i]));
}

// Rotates both 28-bit halves of the 56-bit key (7 bytes) left by one bit.
void rotate_l(unsigned char key[7]) {
  const int c_top = key[0] & 0x80;  // first bit of C (bit 0)
  const int d_top = key[3] & 0x08;  // first bit of D (bit 28)
  for (int i = 0; i < 6; ++i) key[i] = static_cast<unsigned char>((key[i] << 1) | (key[i + 1] >> 7));
  key[6] = static_cast<unsigned char>(key[6] << 1);
  key[3] = static_cast<unsigned char>((key[3] & ~0x10) | (c_top ? 0x10 : 0));
  key[6] = static_cast<unsigned char>((key[6] & ~0x01) | (d_top ? 0x01 : 0));
}

void compute_subkeys(KeySchedule &ks, const unsigned char *key) {
  std::memcpy(ks.main_key, key, 8);
  unsigned char cd[7];
  transpose(key, cd, key_tr1.data(), 56);
  for (int round = 0; round < 16; ++round) {
    for (int r = 0; r < rots[round]; ++r) rotate_l(cd);
    for (int group = 0; group < 8; ++group) {
      unsigned char value = 0;
      for (int b = 0; b < 6; ++b) value = static_cast<unsigned char>((value << 1) | GetBit(cd, key_tr2[group * 6 + b]));
      ks.sub_keys[round][group] = value;
    }
  }
  ks.valid = true;
  ++ks.derivations;
}

const KeySchedule &ScheduleFor(const unsigned char *key) {
  KeySchedule &ks = tKeySchedule;
  if (!ks.valid || std::memcmp(ks.main_key, key, 8) != 0) compute_subkeys(ks, key);
  return ks;
}

// ---------------------------------------------------------------------------
// The block function works on whole words with tables the compiler derives
// from the FIPS tables above, so it gives the same results as a bit-by-bit
// reading of the standard at a small fraction of the cost:
//   - the initial and final permutations look up one 64-bit word per input
//     nibble (16 lookups each);
//   - f() looks up one 32-bit word per S-box that already holds the S-box
//     output moved to where permutation P puts it (combined S-box/P table);
//   - expansion E is a rotation: group k is bits 4k-1 .. 4k+4 of R (mod 32).

using NibbleTable = std::array<std::array<std::uint64_t, 16>, 16>;

// Entry [p][v]: the output word of the permutation when nibble p of the input
// (p = 0 holds bits 0..3) is v and every other input bit is 0.
constexpr NibbleTable MakeNibbleTable(const std::array<unsigned char, 64> &table) {
  NibbleTable out{};
  for (int p = 0; p < 16; ++p) {
    for (int v = 0; v < 16; ++v) {
      std::uint64_t word = 0;
      for (int i = 0; i < 64; ++i) {
        const int src = table[i];
        if (src / 4 == p && ((v >> (3 - src % 4)) & 1)) word |= 1ull << (63 - i);
      }
      out[p][v] = word;
    }
  }
  return out;
}

// Entry [k][g]: P applied to the 32-bit word holding s[k][g] in bits 4k..4k+3.
constexpr std::array<std::array<std::uint32_t, 64>, 8> MakeSpTable() {
  std::array<std::array<std::uint32_t, 64>, 8> out{};
  for (int k = 0; k < 8; ++k) {
    for (int g = 0; g < 64; ++g) {
      const std::uint32_t before = static_cast<std::uint32_t>(s[k][g]) << (28 - 4 * k);
      std::uint32_t after = 0;
      for (int i = 0; i < 32; ++i) {
        if ((before >> (31 - ptr[i])) & 1u) after |= 1u << (31 - i);
      }
      out[k][g] = after;
    }
  }
  return out;
}

constexpr bool ExpansionIsRotation() {
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 6; ++j) {
      if (etr[k * 6 + j] != (4 * k + 31 + j) % 32) return false;
    }
  }
  return true;
}
static_assert(ExpansionIsRotation(), "f() takes the E groups by rotating R");

constexpr NibbleTable kInitialNibbles = MakeNibbleTable(initial_tr);
constexpr NibbleTable kFinalNibbles = MakeNibbleTable(final_tr);
constexpr auto kSp = MakeSpTable();

inline std::uint64_t Permute(std::uint64_t in, const NibbleTable &table) {
  std::uint64_t out = 0;
  for (int p = 0; p < 16; ++p) out |= table[p][(in >> (60 - 4 * p)) & 15u];
  return out;
}

// f(R, K): expand R to eight 6-bit groups, mix in the sub-key, substitute and
// permute, all through kSp. Group k starts at bit 4k-1: rotate it to the top.
inline std::uint32_t f(std::uint32_t r, const unsigned char sub_key[8]) {
  return kSp[0][(std::rotl(r, 31) >> 26) ^ sub_key[0]] | kSp[1][(std::rotl(r, 3) >> 26) ^ sub_key[1]] |
         kSp[2][(std::rotl(r, 7) >> 26) ^ sub_key[2]] | kSp[3][(std::rotl(r, 11) >> 26) ^ sub_key[3]] |
         kSp[4][(std::rotl(r, 15) >> 26) ^ sub_key[4]] | kSp[5][(std::rotl(r, 19) >> 26) ^ sub_key[5]] |
         kSp[6][(std::rotl(r, 23) >> 26) ^ sub_key[6]] | kSp[7][(std::rotl(r, 27) >> 26) ^ sub_key[7]];
}

}  // namespace

void des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char ucDecrypt, unsigned char *pucOut) {
  const KeySchedule &ks = ScheduleFor(pucKey);
  std::uint64_t block = 0;
  for (int i = 0; i < 8; ++i) block = (block << 8) | pucIn[i];
  block = Permute(block, kInitialNibbles);
  std::uint32_t left = static_cast<std::uint32_t>(block >> 32);
  std::uint32_t right = static_cast<std::uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t next = left ^ f(right, ks.sub_keys[ucDecrypt ? 15 - round : round]);
    left = right;
    right = next;
  }
  // The halves are swapped before the final permutation.
  block = Permute((static_cast<std::uint64_t>(right) << 32) | left, kFinalNibbles);
  for (int i = 7; i >= 0; --i) {
    pucOut[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
}

namespace {

// Copies the plaintext and pads it to whole blocks. Returns the padded
// length, or 0 when the plaintext is too long for a one-byte length.
unsigned PadPlaintext(const unsigned char *in, unsigned length, unsigned char *work) {
  if (length > kDesMaxPlainLength) return 0;
  const unsigned padded = (length & ~7u) + 8;
  if (length > 0) std::memcpy(work, in, length);
  std::memset(work + length, static_cast<int>(padded - length), padded - length);
  return padded;
}

}  // namespace

unsigned char ebc_des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char ucMode,
                      unsigned char *pucOut, unsigned char ucLength) {
  unsigned char work[kDesMaxCipherLength];
  if (ucMode == 0) {
    const unsigned padded = PadPlaintext(pucIn, ucLength, work);
    for (unsigned off = 0; off < padded; off += 8) des(work + off, pucKey, 0, pucOut + off);
    return static_cast<unsigned char>(padded);
  }
  // A ciphertext is whole blocks that end in valid padding; anything else is
  // refused before a byte of the caller's output is touched.
  if (ucLength == 0 || ucLength % 8 != 0 || ucLength > kDesMaxCipherLength) return 0;
  for (unsigned off = 0; off < ucLength; off += 8) des(pucIn + off, pucKey, 1, work + off);
  const unsigned pad = work[ucLength - 1];
  if (pad < 1 || pad > 8) return 0;
  for (unsigned i = ucLength - pad; i < ucLength; ++i) {
    if (work[i] != pad) return 0;
  }
  std::memcpy(pucOut, work, ucLength);
  return static_cast<unsigned char>(ucLength - pad);
}

unsigned char cbc_des(const unsigned char *pucIn, const unsigned char *pucKey, unsigned char /*ucMode*/,
                      unsigned char *pucOut, unsigned char ucLength) {
  unsigned char work[kDesMaxCipherLength];
  const unsigned padded = PadPlaintext(pucIn, ucLength, work);
  const unsigned char *chain = pucKey;  // the key doubles as the initialisation vector
  for (unsigned off = 0; off < padded; off += 8) {
    unsigned char block[8];
    for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(work[off + i] ^ chain[i]);
    des(block, pucKey, 0, pucOut + off);
    chain = pucOut + off;
  }
  return static_cast<unsigned char>(padded);
}

std::uint64_t jux::des_detail::SubkeyDerivationCount() { return tKeySchedule.derivations; }
