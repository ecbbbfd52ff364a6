// Odds of a forged server order, not speed: how many frames a sender
// without the key needs, on average, before the order check takes one.
//
// The receive step compares only a coded frame's first block with the
// lane's own blocks, so the best such a sender can do is to put blocks it
// has seen (the lane's own, or a genuine order's) behind one random first
// block: that block decodes to 8 random bytes. Each case here keeps a
// genuine order's later blocks and draws its first block's bytes 1 to 7 at
// random, its command byte set; the command byte itself comes out right
// once in 256 frames, which "frames_per_order" counts in. Run with a long
// --benchmark_min_time for the rarer orders; "orders" is how many passed.
// Orders shorter than a block (the running mode, the one-byte orders) are
// left out: their first block also holds the padding, which a random block
// gives once in 2^48 or less.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxOrderCheck.h"
#include "JuxParameter.h"
#include "PayOrders.h"
#include "ServerCommands.h"

namespace {

void Identity() {
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  Parameter_DebugPrintInformationFlag = 0;
}

uint64_t Next(uint64_t &state) {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Odds(benchmark::State &state, srvsim::Bytes body) {
  Identity();
  uint64_t seed = 0x5EEDull;
  uint64_t orders = 0;
  for (auto _ : state) {
    const uint64_t r = Next(seed);
    memcpy(body.data() + 1, &r, 7);
    if (Communication_OrderRefusal(body.data(), static_cast<uint16_t>(body.size())) == nullptr) ++orders;
  }
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["frames_per_order"] =
      orders == 0 ? 0.0 : 256.0 * static_cast<double>(state.iterations()) / static_cast<double>(orders);
  state.counters["log2_frames_per_order"] =
      orders == 0 ? 0.0 : std::log2(256.0 * static_cast<double>(state.iterations()) / static_cast<double>(orders));
}

const std::string kPlate = "\xbe\xa9\x41\x31\x32\x33\x34\x35";  // a GBK plate, 8 bytes

void BM_DoorOrder(benchmark::State &state) { Odds(state, srvsim::DoorControlBody(kPlate, 1)); }
void BM_ReleaseOrder(benchmark::State &state) {
  srvsim::ReleaseOrder order;
  order.plate = kPlate;
  order.channel = 2;
  Odds(state, srvsim::ReleaseOrderBody(order));
}
void BM_PaymentNotice(benchmark::State &state) {
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  Odds(state, srvsim::NoticePayBody(notice));
}
void BM_FreeSpaces(benchmark::State &state) { Odds(state, srvsim::ParkingSpaceBody(10, 20)); }
void BM_WhiteListItem(benchmark::State &state) {
  srvsim::WhiteListItem item;
  item.plate = kPlate;
  Odds(state, srvsim::SetWhiteListBody({item}, srvsim::Version{}));
}
void BM_ParameterOfAnUnknownCode(benchmark::State &state) {
  Odds(state, srvsim::SetParameterBody({srvsim::ParameterItem{200, {1, 2, 3, 4}}}, srvsim::Version{}));
}

}  // namespace

BENCHMARK(BM_DoorOrder);
BENCHMARK(BM_ReleaseOrder);
BENCHMARK(BM_PaymentNotice);
BENCHMARK(BM_FreeSpaces);
BENCHMARK(BM_WhiteListItem);
BENCHMARK(BM_ParameterOfAnUnknownCode);
BENCHMARK_MAIN();
