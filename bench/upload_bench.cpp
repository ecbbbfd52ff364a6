// Uploads per second of 200 KB pictures to the object-storage stand-in
// through our client (signed PUT from a buffer with Content-MD5, and from a
// file), against a plain libcurl PUT of the same bytes to the same stand-in
// (headers worked out once, a new handle per PUT as ours does). The counter
// "vs_plain" is our rate divided by the plain rate of the same run.
#include "JuxTestDir.h"
#include "SimCodec.h"
#include "StorageSim.h"
#include "WuvaOss.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// 200 × 1024 = 204800 bytes per picture.
constexpr std::size_t kJpegSize = 200 * 1024;
const cloudsim::StorageKeys kKeys{"STS.BenchKey", "BenchSecret0123456789", "bench-token", "bench-bucket"};

// Fills the picture with a fixed linear-congruential sequence, taking bits 16 and up of each
// state. Every call yields the same bytes, so the MD5 and signature stay the same across runs.
std::string jpeg_bytes() {
  std::string bytes(kJpegSize, '\0');
  unsigned state = 12345;
  for (auto &b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// One stand-in for the whole run; callbacks off, so that only the PUT counts.
cloudsim::StorageSim &storage() {
  static cloudsim::StorageSim sim("127.0.5.9", 0, kKeys);
  static const bool started = [] {
    sim.set_callbacks(false);
    return sim.start();
  }();
  (void)started;
  return sim;
}

OssOptions options() {
  OssOptions o;
  o.endpoint = storage().host();
  o.access_key_id = kKeys.key_id;
  o.access_key_secret = kKeys.key_secret;
  o.sts_token = kKeys.sts_token;
  return o;
}

const OssHeaders kHeaders = {{"x-oss-meta-author", "Tessavoric"}, {"Content-Type", "image/jpeg"}};

// Set by BM_PlainCurlPut. It stays 0 if that benchmark did not run earlier in the process, and
// then no vs_plain counter is written.
double g_plain_seconds_per_put = 0;

void report(benchmark::State &state, std::chrono::steady_clock::duration spent, bool plain) {
  // Example: 2 s over 1000 PUTs gives 0.002 s per PUT and 500 uploads_per_s. With a plain rate of
  // 0.0015 s per PUT, vs_plain is 0.0015 / 0.002 = 0.75, so a value below 1 means our client is
  // slower.
  const double per_put = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["uploads_per_s"] = 1.0 / per_put;
  if (plain) {
    g_plain_seconds_per_put = per_put;
  } else if (g_plain_seconds_per_put > 0) {
    state.counters["vs_plain"] = g_plain_seconds_per_put / per_put;
  }
}

// The pair holds the body and an offset. Each call copies whichever is smaller, libcurl's buffer
// or what remains. Once the body is used up it returns 0, which ends the upload.
std::size_t read_body(char *out, std::size_t size, std::size_t count, void *user) {
  auto *source = static_cast<std::pair<const std::string *, std::size_t> *>(user);
  const std::size_t n = std::min(size * count, source->first->size() - source->second);
  std::memcpy(out, source->first->data() + source->second, n);
  source->second += n;
  return n;
}
// Reports every response byte as taken, so libcurl does not abort the transfer on a short write.
std::size_t drop(char *, std::size_t size, std::size_t count, void *) { return size * count; }

void BM_PlainCurlPut(benchmark::State &state) {
  const std::string bytes = jpeg_bytes();
  const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-oss-meta-author", "Tessavoric"}, {"Content-Type", "image/jpeg"}, {"x-oss-security-token", kKeys.sts_token},
      {"Date", date}, {"Content-MD5", cloudsim::md5_base64(bytes)}};
  const std::string object = "T/20261214/C/plain.jpg";
  // A fixed Date header lets the signature be computed once, outside the timed loop.
  const std::string signature = cloudsim::hmac_sha1_base64(
      kKeys.key_secret, cloudsim::storage_string_to_sign("PUT", headers, "/" + kKeys.bucket + "/" + object));
  curl_slist *list = nullptr;
  for (const auto &[k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Appended after signing, because the signature covers only the listed headers.
  list = curl_slist_append(list, ("Authorization: OSS " + kKeys.key_id + ":" + signature).c_str());
  // An empty Expect header stops libcurl from sending Expect: 100-continue, so the body goes out
  // without waiting for an interim reply.
  list = curl_slist_append(list, "Expect:");
  const std::string url = "http://" + storage().host() + "/" + kKeys.bucket + "/" + object;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // A fresh handle for each PUT puts handle setup and teardown inside the timed span.
    CURL *curl = curl_easy_init();
    std::pair<const std::string *, std::size_t> source{&bytes, 0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    spent += std::chrono::steady_clock::now() - begin;
    if (code != 200) state.SkipWithError("the stand-in refused the plain PUT");
  }
  // Freed only after the loop, once no handle still refers to the list.
  curl_slist_free_all(list);
  report(state, spent, true);
}

void BM_UploadFromBuffer(benchmark::State &state) {
  const std::string bytes = jpeg_bytes();
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  const OssOptions o = options();
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    OssHeaders headers = kHeaders;
    // The MD5 is computed inside the timed span on every iteration, so hashing counts toward our
    // rate.
    headers.emplace_back("Content-MD5", oss_content_md5(data, bytes.size()));
    const OssStatus status = oss_put_object_from_buffer(o, kKeys.bucket, "T/20261214/C/buffer.jpg", data,
                                                        bytes.size(), headers);
    spent += std::chrono::steady_clock::now() - begin;
    if (!status.ok()) state.SkipWithError("the stand-in refused the upload");
  }
  report(state, spent, false);
}

void BM_UploadFromFile(benchmark::State &state) {
  jux::test::TempWorkDir work;
  const std::string bytes = jpeg_bytes();
  // The file is written once, before timing starts, so only the upload from disk is measured.
  std::FILE *f = std::fopen("picture.jpg", "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const OssOptions o = options();
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // No Content-MD5 header is added here, unlike in the buffer path.
    const OssStatus status = oss_put_object_from_file(o, kKeys.bucket, "T/20261214/C/file.jpg", "picture.jpg", kHeaders);
    spent += std::chrono::steady_clock::now() - begin;
    if (!status.ok()) state.SkipWithError("the stand-in refused the upload");
  }
  report(state, spent, false);
}

}  // namespace

// Wall-clock time, because most of each PUT is spent waiting on the loopback connection rather
// than on the CPU.
BENCHMARK(BM_PlainCurlPut)->UseRealTime();
BENCHMARK(BM_UploadFromBuffer)->UseRealTime();
BENCHMARK(BM_UploadFromFile)->UseRealTime();

int main(int argc, char **argv) {
  // Must come before any easy handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (!storage().running()) {
    std::fprintf(stderr, "the storage stand-in cannot listen on 127.0.5.9\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
