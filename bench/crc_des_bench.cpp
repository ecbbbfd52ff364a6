// Throughput of our DES-ECB wrapper and CRC-16 next to OpenSSL in one run.
//
// DES: ebc_des on a full server body (247 plain bytes <-> 248 cipher bytes)
// against OpenSSL's DES-ECB with PKCS#5 padding through EVP. OpenSSL keeps
// single DES in its "legacy" provider; when that cannot be loaded the DES
// comparisons are left out and the run says so.
//
// CRC-16: OpenSSL offers no CRC-16 (nor any CRC) in libcrypto, so
// JUX_CRC_16 is compared with a straightforward bit-at-a-time CRC-16/GSM.
#include "JuxCrc.h"
#include "JuxDES.h"
#include "JuxSettings.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// 247 bytes are 30 full 8-byte blocks plus 7, so PKCS#5 padding adds one byte and gives 248 cipher
// bytes, which still fits the unsigned char that ebc_des returns.
constexpr int kPlainLength = 247;
constexpr int kCipherLength = 248;
// The built-in key: the one an unprovisioned device runs with.
static_assert(sizeof(Device_Key) == 9, "an 8-byte DES key");
// The OpenSSL calls take the DES key length from the cipher, so they read only the first 8 bytes
// behind this pointer.
const unsigned char *const kKey = reinterpret_cast<const unsigned char *>(Device_Key);
const unsigned char kOtherKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// Fills the buffer with a fixed pattern truncated to a byte: i = 0 gives 7, i = 1 gives 138, i = 2
// gives 269 - 256 = 13.
std::vector<unsigned char> Body(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

// ---- ours ------------------------------------------------------------------

void BM_JuxEbcDesEncrypt248(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  std::array<unsigned char, kCipherLength> out{};
  for (auto _ : state) {
    // Mode 0 encrypts the 247 bytes; n is the output length, and DoNotOptimize keeps it and the
    // buffer live so the call cannot be dropped as dead code.
    unsigned char n = ebc_des(plain.data(), kKey, 0, out.data(), kPlainLength);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  // Both directions report 248 bytes per iteration, so encrypt and decrypt throughputs read on one
  // scale.
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

void BM_JuxEbcDesDecrypt248(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  std::array<unsigned char, kCipherLength> cipher{}, out{};
  // The ciphertext is made once, outside the timed loop; if its length is not 248 the benchmark is
  // marked skipped and the loop is not entered.
  if (ebc_des(plain.data(), kKey, 0, cipher.data(), kPlainLength) != kCipherLength) state.SkipWithError("encrypt");
  for (auto _ : state) {
    unsigned char n = ebc_des(cipher.data(), kKey, 1, out.data(), kCipherLength);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

// A server frame changes its key every frame (it is derived from the frame's
// nonce), so the key schedule is part of the cost: alternate two keys.
void BM_JuxEbcDesEncrypt248NewKey(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  std::array<unsigned char, kCipherLength> out{};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    unsigned char n = ebc_des(plain.data(), flip ? kKey : kOtherKey, 0, out.data(), kPlainLength);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

// ---- OpenSSL ---------------------------------------------------------------

EVP_CIPHER *gDesEcb = nullptr;  // fetched from the legacy provider

void BM_OpenSslDesEcbEncrypt248(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  // Eight spare bytes, because EVP_EncryptUpdate may write up to the input length plus one block.
  std::array<unsigned char, kCipherLength + 8> out{};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // No IV is passed since ECB uses none; EVP padding is on by default, which is what makes the
  // output 248 bytes.
  if (!EVP_EncryptInit_ex2(ctx, gDesEcb, kKey, nullptr, nullptr)) state.SkipWithError("init");
  for (auto _ : state) {
    int n1 = 0, n2 = 0;
    // Re-initialise without a key: the key schedule is kept, like ours.
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nullptr, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), kPlainLength);
    // Update emits the 30 full blocks (n1 = 240) and holds the last 7 bytes; Final pads them into
    // one block, n2 = 8, for 248 in total.
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    benchmark::DoNotOptimize(n2);
    benchmark::DoNotOptimize(out.data());
    if (n1 + n2 != kCipherLength) state.SkipWithError("length");
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

void BM_OpenSslDesEcbDecrypt248(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  std::array<unsigned char, kCipherLength> cipher{};
  std::array<unsigned char, kCipherLength + 8> out{};
  // The ciphertext comes from ebc_des, so this run also checks that OpenSSL accepts its padding.
  ebc_des(plain.data(), kKey, 0, cipher.data(), kPlainLength);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!EVP_DecryptInit_ex2(ctx, gDesEcb, kKey, nullptr, nullptr)) state.SkipWithError("init");
  for (auto _ : state) {
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nullptr, nullptr);
    // Update holds back the last block (n1 = 240); Final checks and strips the one padding byte,
    // leaving n2 = 7 and 247 in total, so padding OpenSSL rejects makes the sum differ.
    EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), kCipherLength);
    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    benchmark::DoNotOptimize(n2);
    benchmark::DoNotOptimize(out.data());
    if (n1 + n2 != kPlainLength) state.SkipWithError("OpenSSL does not read our ciphertext");
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

void BM_OpenSslDesEcbEncrypt248NewKey(benchmark::State &state) {
  const auto plain = Body(kPlainLength);
  std::array<unsigned char, kCipherLength + 8> out{};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    int n1 = 0, n2 = 0;
    // A full init with a key on every iteration, so each encryption pays for the key schedule, as
    // in BM_JuxEbcDesEncrypt248NewKey.
    EVP_EncryptInit_ex2(ctx, gDesEcb, flip ? kKey : kOtherKey, nullptr, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), kPlainLength);
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    benchmark::DoNotOptimize(n2);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kCipherLength);
}

// ---- CRC-16 ----------------------------------------------------------------

// CRC-16/GSM one bit at a time, as a plain reference implementation.
std::uint16_t BitwiseCrc16Gsm(const unsigned char *data, std::size_t n) {
  // Parameters as coded: polynomial 0x1021, initial value 0, most significant bit first with no
  // reflection, and a final complement.
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte enters the top half of the register; the shift promotes to int, and the cast drops
    // anything above bit 15.
    crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
    // Eight steps per byte: when bit 15 is set it is shifted out and the polynomial is folded in,
    // otherwise the register only shifts.
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
  }
  // The complement is the final XOR with 0xFFFF, so an empty input gives 0xFFFF.
  return static_cast<std::uint16_t>(~crc);
}

void BM_JuxCrc16(benchmark::State &state) {
  const auto data = Body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // JUX_CRC_16 takes a 16-bit length, so the sizes must stay below 65536; 64, 270 and 4096 do.
    benchmark::DoNotOptimize(JUX_CRC_16(data.data(), static_cast<std::uint16_t>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BitwiseCrc16(benchmark::State &state) {
  const auto data = Body(static_cast<std::size_t>(state.range(0)));
  // The bitwise figures stand only if the reference agrees with JUX_CRC_16 on the same bytes; on a
  // mismatch the benchmark is skipped before timing.
  if (BitwiseCrc16Gsm(data.data(), data.size()) != JUX_CRC_16(data.data(), static_cast<std::uint16_t>(data.size()))) {
    state.SkipWithError("reference disagrees");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(BitwiseCrc16Gsm(data.data(), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_JuxCrc16X25(benchmark::State &state) {
  const auto data = Body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // CRC16_X25 takes a 32-bit length and gets no reference check here.
    benchmark::DoNotOptimize(CRC16_X25(data.data(), static_cast<std::uint32_t>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; anything left over ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly stops OpenSSL from loading the default one on its own, so it is
  // loaded here as well.
  OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  // The property query allows only the legacy provider; when it is missing gDesEcb stays null, and
  // that null decides the registrations below.
  if (legacy) gDesEcb = EVP_CIPHER_fetch(nullptr, "DES-ECB", "provider=legacy");

  benchmark::RegisterBenchmark("BM_JuxEbcDesEncrypt248", BM_JuxEbcDesEncrypt248);
  // Each OpenSSL benchmark is registered right after its counterpart, so the pairs appear next to
  // each other in the report.
  if (gDesEcb) benchmark::RegisterBenchmark("BM_OpenSslDesEcbEncrypt248", BM_OpenSslDesEcbEncrypt248);
  benchmark::RegisterBenchmark("BM_JuxEbcDesDecrypt248", BM_JuxEbcDesDecrypt248);
  if (gDesEcb) benchmark::RegisterBenchmark("BM_OpenSslDesEcbDecrypt248", BM_OpenSslDesEcbDecrypt248);
  benchmark::RegisterBenchmark("BM_JuxEbcDesEncrypt248NewKey", BM_JuxEbcDesEncrypt248NewKey);
  if (gDesEcb) benchmark::RegisterBenchmark("BM_OpenSslDesEcbEncrypt248NewKey", BM_OpenSslDesEcbEncrypt248NewKey);
  for (auto *b : {benchmark::RegisterBenchmark("BM_JuxCrc16", BM_JuxCrc16),
                  benchmark::RegisterBenchmark("BM_BitwiseCrc16", BM_BitwiseCrc16),
                  benchmark::RegisterBenchmark("BM_JuxCrc16X25", BM_JuxCrc16X25)}) {
    // Each Arg becomes state.range(0), the input length of one run.
    b->Arg(64)->Arg(270)->Arg(4096);
  }

  if (!gDesEcb) {
    std::printf("OpenSSL legacy provider (single DES) could not be loaded: DES is measured without comparison.\n");
  }
  std::printf("OpenSSL offers no CRC-16: JUX_CRC_16 is compared with a bitwise CRC-16/GSM.\n");
  // Flushed so the notes appear before the benchmark report.
  std::fflush(stdout);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fetched cipher is freed first, then the providers loaded above are unloaded.
  EVP_CIPHER_free(gDesEcb);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  return 0;
}
