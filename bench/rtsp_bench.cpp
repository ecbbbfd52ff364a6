// Throughput of the RTSP client's media path: H.264 units cut into FU-A
// fragments, reassembled by the depacketiser, and the same stream as "$"
// frames through the interleaved receiver.
#include <benchmark/benchmark.h>

#include <vector>

#include "RtpBuilder.h"
#include "rtsp_rtp.h"

namespace {

// Adds each delivered unit's length to the int64_t behind user, so the byte count measures
// reassembled output rather than bytes on the wire.
void count(void *user, uint8_t, uint32_t, const uint8_t *, int length) {
  *static_cast<int64_t *>(user) += length;
}

// Builds one unit with make_nal and returns the packets RtpStream::nal cuts it into; both
// benchmarks start from the same packet list.
std::vector<rtspsim::Bytes> fragments(size_t unit_size) {
  rtspsim::RtpStream stream;
  return stream.nal(rtspsim::make_nal(5, unit_size, 1), 0);
}

void BM_DepacketiseFuA(benchmark::State &state) {
  const size_t unit_size = static_cast<size_t>(state.range(0));
  std::vector<rtspsim::Bytes> packets = fragments(unit_size);
  std::vector<uint8_t> buffer(kRtspFrameBufferSize);
  int64_t bytes = 0;
  RtpDepacketiser d(buffer.data(), count, &bytes);
  uint16_t sequence = 1;
  for (auto _ : state) {
    for (auto &p : packets) {
      // Bytes 2 and 3 of the RTP header hold the big-endian sequence number, so each pass
      // continues the numbering instead of replaying it; the uint16_t wraps from 65535 back to 0.
      p[2] = static_cast<uint8_t>(sequence >> 8);
      p[3] = static_cast<uint8_t>(sequence++);
      d.packet(p.data(), p.size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
// Units of 4 KiB, 64 KiB and 1 MiB, cut into fragments.
BENCHMARK(BM_DepacketiseFuA)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_InterleavedReceive(benchmark::State &state) {
  const size_t unit_size = static_cast<size_t>(state.range(0));
  rtspsim::Bytes wire;
  for (const auto &p : fragments(unit_size)) {
    const rtspsim::Bytes f = rtspsim::interleaved(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  int64_t bytes = 0;
  // The wire buffer is built once before timing, so each iteration parses only the whole
  // concatenated stream of frames.
  for (auto _ : state) rtsp_parse_interleaved(wire.data(), wire.size(), count, &bytes);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterleavedReceive)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
