// DES against the NBS/NIST validation vectors (SP 500-20 / SP 800-17 known
// answers) and the padded ECB/CBC wrappers' length and padding rules.
#include "JuxDES.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_JuxDES_test {

inline namespace local {

using Block = std::array<unsigned char, 8>;

Block FromHex(const char *hex) {
  Block out{};
  // Each pair of hex digits goes through stoul with base 16, e.g. "0C" gives 12; exactly the first
  // 16 characters are read, so every table entry must have at least that many.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// Upper-case digits match the spelling of the vector tables, so failures print the same text as
// the table entry.
std::string ToHex(const unsigned char *data, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct Vector {
  const char *key;
  const char *plain;
  const char *cipher;
};

// Variable plaintext: key 0101010101010101, one plaintext bit set.
const char *const kVariablePlaintext[64] = {
    "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F", "20B9E767B2FB1456",
    "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260", "D9031B0271BD5A0A", "424250B37C3DD951",
    "B8061B7ECD9A21E5", "F15D0F286B65BD28", "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E",
    "F356834379D165CD", "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
    "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72", "750D079407521363",
    "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852", "D106FF0BED5255D7", "E1652C6B138C64A5",
    "E428581186EC8F46", "AEB5F5EDE22D1A36", "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F",
    "FA0752B07D9C4AB8", "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
    "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E", "8B54536F2F3E64A8",
    "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C", "1029D55E880EC2D0", "5D86CB23639DBEA9",
    "1D1CA853AE7C0C5F", "CE332329248F3228", "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23",
    "DD7C0BBD61FAFD54", "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
    "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6"};

// Variable key: plaintext 0, one non-parity key bit set (parity bits 01).
const char *const kVariableKey[56] = {
    "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3", "809F5F873C1FD761",
    "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858", "DF3B99D6577397C8", "31FE17369B5288C9",
    "DFDD3CC64DAE1642", "178C83CE2B399D94", "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92",
    "CAC09F797D031287", "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
    "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA", "A81FBD448F9E522F",
    "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8", "19D032E64AB0BD8B", "3CFAA7A7DC8720DC",
    "B7265F7F447AC6F3", "9DB73B3C0D163F54", "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592",
    "8638809E878787A0", "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
    "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E", "1DE5279DAE3BED6F",
    "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9", "AE8E5CAA3CA04E85", "9CC62DF43B6EED74",
    "D863DBB5C59A91A0", "A1AB2190545B91D7", "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0",
    "869EFD7F9F265A09"};

// Permutation operation (plaintext 0) and substitution table tests, plus
// the FIPS 81 ECB example and two long-standing textbook checks.
const Vector kKeyedVectors[] = {
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"1046103489988020", "0000000000000000", "DF725DCAD94EA2E9"},
    {"1086911519190101", "0000000000000000", "E652B53B550BE8B0"},
    {"1086911519580101", "0000000000000000", "AF527120C485CBB0"},
    {"5107B01519580101", "0000000000000000", "0F04CE393DB926D5"},
    {"1007B01519190101", "0000000000000000", "C9F00FFC74079067"},
    {"3107915498080101", "0000000000000000", "7CFD82A593252B4E"},
    {"3107919498080101", "0000000000000000", "CB49A2F9E91363E3"},
    {"10079115B9080140", "0000000000000000", "00B588BE70D23F56"},
    {"3107911598080140", "0000000000000000", "406A9A6AB43399AE"},
    {"1007D01589980101", "0000000000000000", "6CB773611DCA9ADA"},
    {"9107911589980101", "0000000000000000", "67FD21C17DBB5D70"},
    {"9107D01589190101", "0000000000000000", "9592CB4110430787"},
    {"1007D01598980120", "0000000000000000", "A6B7FF68A318DDD3"},
    {"1007940498190101", "0000000000000000", "4D102196C914CA16"},
    {"0107910491190401", "0000000000000000", "2DFA9F4573594965"},
    {"0107910491190101", "0000000000000000", "B46604816C0E0774"},
    {"0107940491190401", "0000000000000000", "6E7E6221A4F34E87"},
    {"19079210981A0101", "0000000000000000", "AA85E74643233199"},
    {"1007911998190801", "0000000000000000", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "0000000000000000", "23A866A809D30894"},
    {"1007921098190101", "0000000000000000", "D812D961F017D320"},
    {"100791159819010B", "0000000000000000", "055605816E58608F"},
    {"1004801598190101", "0000000000000000", "ABD88E8B1B7716F1"},
    {"1004801598190102", "0000000000000000", "537AC95BE69DA1E1"},
    {"1004801598190108", "0000000000000000", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "0000000000000000", "B3E35A5EE53E7B8D"},
    {"1002911598190104", "0000000000000000", "61C79C71921A2EF8"},
    {"1002911598100201", "0000000000000000", "E2F5728F0995013C"},
    {"1002911698100101", "0000000000000000", "1AEAC39A61F0A464"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
};

// des takes input, key, mode and output in that order; mode 0 encrypts and 1 decrypts. Each vector
// is checked both ways and once in place.
void ExpectVector(const Block &key, const Block &plain, const Block &cipher) {
  Block out{};
  des(plain.data(), key.data(), 0, out.data());
  EXPECT_EQ(ToHex(out.data(), 8), ToHex(cipher.data(), 8)) << "encrypt, key " << ToHex(key.data(), 8);
  // Decrypts the expected ciphertext rather than the computed one, so a wrong encryption cannot
  // hide a wrong decryption.
  des(cipher.data(), key.data(), 1, out.data());
  EXPECT_EQ(ToHex(out.data(), 8), ToHex(plain.data(), 8)) << "decrypt, key " << ToHex(key.data(), 8);
  // In place, as the frame code does with its own buffers.
  Block inplace = plain;
  // Input and output are the same buffer, so des must finish reading the block before it writes
  // any output byte.
  des(inplace.data(), key.data(), 0, inplace.data());
  EXPECT_EQ(inplace, cipher) << "in place, key " << ToHex(key.data(), 8);
}

TEST(JuxDES, ValidationVectors) {
  const Block odd_zero_key = FromHex("0101010101010101");
  for (int bit = 0; bit < 64; ++bit) {
    Block plain{};
    // Bits are numbered from the most significant bit of byte 0: bit 0 sets 0x80 of byte 0, bit 9
    // sets 0x40 of byte 1.
    plain[bit / 8] = static_cast<unsigned char>(0x80 >> (bit % 8));
    ExpectVector(odd_zero_key, plain, FromHex(kVariablePlaintext[bit]));
  }
  // A separate index is needed because the parity bits are skipped: 64 bits minus 8 parity bits
  // leave the 56 entries of kVariableKey.
  int vk = 0;
  for (int bit = 0; bit < 64; ++bit) {
    // Bit 7 of each byte in this numbering is the least significant bit, which DES uses only for
    // parity.
    if (bit % 8 == 7) continue;  // parity bit
    Block key = odd_zero_key;
    // ORs onto the 01 base so each parity bit stays set; bit 0, for example, makes the first byte
    // 0x81 and leaves the rest 0x01.
    key[bit / 8] = static_cast<unsigned char>(key[bit / 8] | (0x80 >> (bit % 8)));
    ExpectVector(key, Block{}, FromHex(kVariableKey[vk++]));
  }
  // The keyed table runs through the same three checks as the generated vectors.
  for (const Vector &v : kKeyedVectors) ExpectVector(FromHex(v.key), FromHex(v.plain), FromHex(v.cipher));
}

// The all-zero key is a real key. It must not be mistaken for the still
// empty sub-key cache of a thread that has not used DES yet.
TEST(JuxDES, AllZeroKeyOnAFreshThread) {
  // Captured by reference and read only after join, so the thread's write is complete before the
  // check.
  Block out{};
  std::thread([&] {
    const Block zero{};
    des(zero.data(), zero.data(), 0, out.data());
  }).join();
  // The known answer for all-zero key and plaintext; a cache that took the zero key for "no key
  // yet" would encrypt with an empty schedule and miss it.
  EXPECT_EQ(ToHex(out.data(), 8), "8CA64DE9C1B123A7");
}

TEST(JuxDES, ParityBitsAreIgnored) {
  const Block plain = FromHex("0123456789ABCDEF");
  Block key = FromHex("133457799BBCDFF1");
  Block expected{}, out{};
  des(plain.data(), key.data(), 0, expected.data());
  // Flipping the lowest bit of every byte touches only parity bits, so the ciphertext must not
  // change.
  for (auto &b : key) b ^= 0x01;
  des(plain.data(), key.data(), 0, out.data());
  EXPECT_EQ(out, expected);
}

TEST(JuxDES, SubkeysDerivedOnlyWhenTheKeyChanges) {
  const Block k1 = FromHex("0123456789ABCDEF");
  const Block k2 = FromHex("FEDCBA9876543210");
  const Block plain = FromHex("4E6F772069732074");
  Block c1{}, c2{}, out{};
  des(plain.data(), k1.data(), 0, c1.data());
  des(plain.data(), k2.data(), 0, c2.data());
  // The two keys must give different ciphertexts, or a stale schedule could pass the loop below
  // unnoticed.
  ASSERT_NE(c1, c2);

  // SubkeyDerivationCount counts schedule derivations on the calling thread; only differences
  // between two readings are compared.
  auto before = jux::des_detail::SubkeyDerivationCount();
  // The keys alternate k1, k2, k1, k2, and the call before the loop used k2, so every one of the
  // four calls changes the key and must derive once.
  for (int i = 0; i < 4; ++i) {
    des(plain.data(), (i % 2 ? k2 : k1).data(), 0, out.data());
    EXPECT_EQ(out, i % 2 ? c2 : c1) << "a changed key must take effect, call " << i;
  }
  EXPECT_EQ(jux::des_detail::SubkeyDerivationCount() - before, 4u);

  before = jux::des_detail::SubkeyDerivationCount();
  // k2 is still cached from the last loop call, and decrypting in place with it reuses the same
  // schedule, so neither call derives.
  des(plain.data(), k2.data(), 0, out.data());
  des(out.data(), k2.data(), 1, out.data());
  EXPECT_EQ(out, plain);
  EXPECT_EQ(jux::des_detail::SubkeyDerivationCount() - before, 0u);  // k2 was the last key
}

// The image service encrypts on several threads at once, each under its own
// key. With a shared schedule one thread would encrypt under another's key.
TEST(JuxDES, ThreadsWithDifferentKeysDoNotDisturbEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<Block> keys, expected;
  const Block plain = FromHex("0123456789ABCDEF");
  for (int t = 0; t < kThreads; ++t) {
    Block key{};
    // Gives each thread distinct key bytes, e.g. thread 1, byte 0 is 1*53+0*11+1 = 54.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(t * 53 + i * 11 + 1);
    Block c{};
    // Expected ciphertexts are computed on this thread before any worker starts, so the workers
    // only compare.
    des(plain.data(), key.data(), 0, c.data());
    keys.push_back(key);
    expected.push_back(c);
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, and each thread writes only its own slot of mismatches, so the
    // counters need no lock.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Block out{};
        des(plain.data(), keys[t].data(), 0, out.data());
        if (out != expected[t]) ++mismatches[t];
      }
      // One derivation for the whole run of blocks under one key.
      if (jux::des_detail::SubkeyDerivationCount() != 1) mismatches[t] += 1000000;
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// ECB and CBC wrappers. Buffers are heap blocks of exactly the size a caller
// must provide, so AddressSanitizer reports any read or write past them.

const Block kKey = FromHex("3132333435363738");

// Byte i is seed + 7*i truncated to a byte, so different seeds and lengths give different texts.
std::vector<unsigned char> Pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

// Allocates exactly the input size, one byte for empty input, so AddressSanitizer flags any access
// past the bytes a caller hands over.
std::unique_ptr<unsigned char[]> Exact(const std::vector<unsigned char> &bytes) {
  auto p = std::make_unique<unsigned char[]>(bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
  return p;
}

TEST(JuxDES, EcbPadsEveryLengthAndRoundTrips) {
  // Lengths on and around block edges, up to 247, the longest that still pads into 248 bytes.
  for (unsigned length : {0u, 1u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 240u, 246u, 247u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const auto plain = Pattern(length, length);
    // Padding always adds 1 to 8 bytes, a whole block when the length is a multiple of 8: 7 gives
    // 8, 8 gives 16, 0 gives 8, 247 gives 248.
    const unsigned padded = (length / 8) * 8 + 8;
    auto in = Exact(plain);
    auto cipher = std::make_unique<unsigned char[]>(padded);
    // The length is passed as unsigned char, so the wrappers see 0..255 and the return value is
    // the padded length.
    ASSERT_EQ(ebc_des(in.get(), kKey.data(), 0, cipher.get(), static_cast<unsigned char>(length)), padded);

    // Every block is plain DES of the padded text: the pad count repeated.
    std::vector<unsigned char> expect_plain = plain;
    // Fills with the pad count: length 9 pads to 16 with seven bytes of 7.
    expect_plain.resize(padded, static_cast<unsigned char>(padded - length));
    // Decrypting each block on its own with des shows ECB: no block depends on another.
    for (unsigned off = 0; off < padded; off += 8) {
      Block block{};
      des(cipher.get() + off, kKey.data(), 1, block.data());
      ASSERT_EQ(0, std::memcmp(block.data(), expect_plain.data() + off, 8)) << "block at " << off;
    }

    auto back = std::make_unique<unsigned char[]>(padded);
    // Decryption returns the text length but writes the whole padded block set, so the output
    // buffer needs the padded size.
    ASSERT_EQ(ebc_des(cipher.get(), kKey.data(), 1, back.get(), static_cast<unsigned char>(padded)), length);
    EXPECT_EQ(0, std::memcmp(back.get(), expect_plain.data(), padded));  // padding kept behind the text
  }
}

TEST(JuxDES, EcbFourBytesIsOneBlockOfTextAndFours) {
  const unsigned char text[4] = {'a', 'b', 'c', 'd'};
  const unsigned char block[8] = {'a', 'b', 'c', 'd', 4, 4, 4, 4};
  unsigned char out[8], expected[8];
  // Four bytes of text need four bytes of padding, each of value 4, making one block.
  ASSERT_EQ(ebc_des(text, kKey.data(), 0, out, 4), 8);
  des(block, kKey.data(), 0, expected);
  EXPECT_EQ(0, std::memcmp(out, expected, 8));
}

TEST(JuxDES, EcbInPlace) {
  const auto plain = Pattern(20, 3);
  unsigned char buffer[24] = {};
  std::memcpy(buffer, plain.data(), plain.size());
  // The buffer is sized to the padded length, since in place encryption writes 24 bytes over a
  // 20-byte text.
  ASSERT_EQ(ebc_des(buffer, kKey.data(), 0, buffer, 20), 24);
  ASSERT_EQ(ebc_des(buffer, kKey.data(), 7, buffer, 24), 20);  // any non-zero mode decrypts
  EXPECT_EQ(0, std::memcmp(buffer, plain.data(), 20));
}

TEST(JuxDES, TooLongPlaintextIsRefusedUntouched) {
  // Every length from 248 up would pad past 248 bytes, the largest size either wrapper accepts.
  for (unsigned length = 248; length <= 255; ++length) {
    const auto plain = Pattern(length, 1);
    auto in = Exact(plain);
    // Filled with 0xEE so any write by a refused call shows in the comparison below.
    std::vector<unsigned char> out(256, 0xEE);
    EXPECT_EQ(ebc_des(in.get(), kKey.data(), 0, out.data(), static_cast<unsigned char>(length)), 0) << length;
    EXPECT_EQ(cbc_des(in.get(), kKey.data(), 0, out.data(), static_cast<unsigned char>(length)), 0) << length;
    EXPECT_EQ(out, std::vector<unsigned char>(256, 0xEE)) << length;
  }
}

// Builds a "ciphertext" whose decryption ends in the given bytes, so the
// padding check sees exactly what a forged or damaged frame would give it.
std::vector<unsigned char> CipherEndingIn(std::size_t length, const std::vector<unsigned char> &tail) {
  // Encrypts block by block with des under kKey; length must be a multiple of 8 and at least the
  // tail size, or the memcpy and the loop go past the vectors.
  auto plain = Pattern(length, 9);
  std::memcpy(plain.data() + length - tail.size(), tail.data(), tail.size());
  std::vector<unsigned char> cipher(length);
  for (std::size_t off = 0; off < length; off += 8) des(plain.data() + off, kKey.data(), 0, cipher.data() + off);
  return cipher;
}

TEST(JuxDES, MalformedCiphertextIsRefusedWithoutOverread) {
  // Wrong lengths: empty, partial blocks, more than 31 blocks.
  for (unsigned length : {0u, 1u, 7u, 9u, 12u, 247u, 249u, 250u, 255u}) {
    const auto bytes = Pattern(length, 5);
    auto in = Exact(bytes);
    std::vector<unsigned char> out(256, 0xEE);
    EXPECT_EQ(ebc_des(in.get(), kKey.data(), 1, out.data(), static_cast<unsigned char>(length)), 0) << length;
    EXPECT_EQ(out, std::vector<unsigned char>(256, 0xEE)) << "output written for length " << length;
  }
  // Whole blocks whose padding is not 1..8 equal bytes of its own count.
  const struct {
    std::size_t length;
    std::vector<unsigned char> tail;
  } bad[] = {
      {8, {0x00}},                                      // pad 0
      {8, {0x09}},                                      // pad longer than a block
      {248, {0xFF}},                                    // would wrap the u8 result
      {16, {0x01, 0x02}},                               // pad 2 over unequal bytes
      {16, {0x07, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08}},
      {24, {0x05, 0x04, 0x04, 0x04}},
  };
  for (const auto &c : bad) {
    auto cipher = CipherEndingIn(c.length, c.tail);
    auto in = Exact(cipher);
    // Sized exactly to the ciphertext and filled with 0xEE, so both a write past the end and any
    // write at all on refusal are caught.
    auto out = std::make_unique<unsigned char[]>(c.length);
    std::memset(out.get(), 0xEE, c.length);
    EXPECT_EQ(ebc_des(in.get(), kKey.data(), 1, out.get(), static_cast<unsigned char>(c.length)), 0)
        << "length " << c.length << " last byte " << int(c.tail.back());
    for (std::size_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], 0xEE) << "output written at " << i;
  }
  // The largest valid ciphertext in a buffer of exactly its size.
  auto good = Exact(CipherEndingIn(248, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08}));
  auto out = std::make_unique<unsigned char[]>(248);
  // 248 bytes with a full block of padding leave 240 bytes of text.
  EXPECT_EQ(ebc_des(good.get(), kKey.data(), 1, out.get(), 248), 240);
  // A whole block of padding decrypts to nothing, which callers read as failure.
  auto empty = Exact(CipherEndingIn(8, std::vector<unsigned char>(8, 0x08)));
  EXPECT_EQ(ebc_des(empty.get(), kKey.data(), 1, out.get(), 8), 0);
}

TEST(JuxDES, CbcChainsFromTheKey) {
  const auto plain = Pattern(20, 11);
  auto in = Exact(plain);
  auto cipher = std::make_unique<unsigned char[]>(24);
  // CBC returns the padded length just as ECB does: 20 bytes pad to 24.
  ASSERT_EQ(cbc_des(in.get(), kKey.data(), 0, cipher.get(), 20), 24);

  // Block 0 is the ECB encryption of the first 8 bytes XORed with the key;
  // every later block chains from the previous ciphertext block.
  std::vector<unsigned char> padded = plain;
  padded.resize(24, 4);
  // The key bytes serve as the initial chaining block.
  const unsigned char *chain = kKey.data();
  for (int off = 0; off < 24; off += 8) {
    Block x{}, expected{};
    for (int i = 0; i < 8; ++i) x[i] = static_cast<unsigned char>(padded[off + i] ^ chain[i]);
    des(x.data(), kKey.data(), 0, expected.data());
    EXPECT_EQ(0, std::memcmp(cipher.get() + off, expected.data(), 8)) << "block at " << off;
    // Points into the ciphertext just checked, so the next block XORs with it.
    chain = cipher.get() + off;
  }

  // The mode argument is not examined: CBC always encrypts. In place works.
  unsigned char buffer[24] = {};
  std::memcpy(buffer, plain.data(), 20);
  ASSERT_EQ(cbc_des(buffer, kKey.data(), 1, buffer, 20), 24);
  EXPECT_EQ(0, std::memcmp(buffer, cipher.get(), 24));

  // The largest plaintext and the empty one.
  auto big = Exact(Pattern(247, 2));
  auto big_out = std::make_unique<unsigned char[]>(248);
  EXPECT_EQ(cbc_des(big.get(), kKey.data(), 0, big_out.get(), 247), 248);
  unsigned char one_block[8];
  // With length 0 the input is not needed, and the result is one block of eight padding bytes.
  EXPECT_EQ(cbc_des(nullptr, kKey.data(), 0, one_block, 0), 8);
}

}  // namespace
}  // namespace foundation_JuxDES_test
