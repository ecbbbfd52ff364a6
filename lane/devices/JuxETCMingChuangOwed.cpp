// The MingChuang driver's owed answers and the successes it has heard
// (JuxETCMingChuangOwed.h).
#include "JuxETCMingChuangOwed.h"

#include <array>
#include <cstring>
#include <deque>

#include "BfPublicForLinux.h"
#include "JuxETCMingChuang.h"
#include "JuxPassRecord.h"

namespace jux::mingchuang {

namespace {

// One owed answer frame, copied in; length counts the bytes of data in use.
struct Owed {
  uint8_t data[kOwedFrameMax] = {};
  size_t length = 0;
};
// Kept in arrival order: OwedFront and PopOwed take from the front, so answers go out in the order
// they were owed.
std::deque<Owed> g_owed;

struct Heard {
  uint8_t obu[4] = {};
  uint8_t tx[kHeardTxLength] = {};
};
// A ring of heard successes: once kHeardMax slots are filled, each new one overwrites the oldest.
std::array<Heard, kHeardMax> g_heard{};
size_t g_heardCount = 0;  // filled slots
size_t g_heardNext = 0;   // the slot the next one takes

constexpr uint8_t kCmdHeartbeatAnswer = 0xCF;
constexpr unsigned char kRoadSideDeduction = 2;  // DeductType of the unit's records

}  // namespace

bool OweAnswer(const uint8_t *data, size_t length) {
  // A zero length is refused, so every queued frame has a command byte at data[0] for the
  // heartbeat test below.
  if (length == 0 || length > kOwedFrameMax) return false;
  if (g_owed.size() >= kOwedMax) {
    bool made = false;
    for (auto it = g_owed.begin(); it != g_owed.end(); ++it) {
      // The first match is the oldest heartbeat answer, since the deque is in arrival order.
      if (it->data[0] == kCmdHeartbeatAnswer) {
        g_owed.erase(it);
        made = true;
        break;
      }
    }
    if (!made) {
      Debug_PrintInformation(2, "  MingChuang DealTalking: %u answers owed, %02x not queued\n",
                             static_cast<unsigned>(g_owed.size()), data[0]);
      return false;
    }
  }
  Owed o;
  memcpy(o.data, data, length);
  o.length = length;
  g_owed.push_back(o);
  return true;
}

size_t OwedCount() { return g_owed.size(); }

const uint8_t *OwedFront(size_t *length) {
  if (g_owed.empty()) return nullptr;
  *length = g_owed.front().length;
  return g_owed.front().data;
}

void PopOwed() {
  if (!g_owed.empty()) g_owed.pop_front();
}

void ClearOwed() { g_owed.clear(); }

void RememberResult(const uint8_t (&obu)[4], const uint8_t (&tx)[kHeardTxLength]) {
  Heard &h = g_heard[g_heardNext];
  memcpy(h.obu, obu, sizeof h.obu);
  memcpy(h.tx, tx, sizeof h.tx);
  // With kHeardMax 32, the 33rd success leaves g_heardNext at 1 and sits in slot 0.
  g_heardNext = (g_heardNext + 1) % kHeardMax;
  if (g_heardCount < kHeardMax) ++g_heardCount;
}

bool KnownResult(const uint8_t (&obu)[4], const uint8_t (&tx)[kHeardTxLength]) {
  // Only the filled slots are scanned, because g_heardCount stops at kHeardMax.
  for (size_t i = 0; i < g_heardCount; ++i) {
    if (memcmp(g_heard[i].obu, obu, sizeof obu) == 0 && memcmp(g_heard[i].tx, tx, sizeof tx) == 0) return true;
  }
  // After a restart only the table knows: its records hold the transaction
  // bytes behind the 26-character transaction number.
  return PayByCardRecord_FindDeductInfo(kRoadSideDeduction, tx, kMingChuangTxNoLength, sizeof tx) == 0;
}

void ForgetResults() {
  // Only the ring is emptied; stored records still match through the table lookup in KnownResult.
  g_heardCount = 0;
  g_heardNext = 0;
}

}  // namespace jux::mingchuang
