#include "JuxLinkLog.h"

#include "BfPublicForLinux.h"
#include "JuxDeviceCommServer.h"
#include "JuxEthernetIo.h"

namespace {

constexpr unsigned kKinds = static_cast<unsigned>(LinkLogLine::kCount);
constexpr int64_t kPeriodMs = 1000;

// Per server number (1 cloud, 2 front) and kind: when the kind's line went
// out last and how many of it were held back since. Kinds are limited each
// on its own: two kinds taking turns (a wrong reply, then a bad frame, ...)
// must not let every line through.
struct KindLimit {
  bool printed = false;
  int64_t at = 0;
  unsigned more = 0;
};
KindLimit g_limits[3][kKinds];

KindLimit &LimitOf(const DeviceCommServer *link, LinkLogLine kind) {
  return g_limits[link->ucServerNo < 3 ? link->ucServerNo : 0][static_cast<unsigned>(kind)];
}

// The function the kind's lines name, for its count line.
const char *Origin(LinkLogLine kind) {
  switch (kind) {
    case LinkLogLine::kWrongReply:
    case LinkLogLine::kPlainReply:
    case LinkLogLine::kPlainRequest:
    case LinkLogLine::kUnfitReply:
      return "Communication_DealRefresh";
    default:
      return "Ethernet_ReceiveData";
  }
}

// The level of the kind's lines: its count shows wherever its lines do.
int Level(LinkLogLine kind) {
  switch (kind) {
    case LinkLogLine::kPlainReply:
    case LinkLogLine::kPlainRequest:
    case LinkLogLine::kUnfitReply:
      return 2;
    case LinkLogLine::kWrongReply:
      return 3;
    default:
      return 4;
  }
}

void WriteCount(const DeviceCommServer *link, LinkLogLine kind, KindLimit &limit) {
  if (limit.more == 0) return;
  Debug_PrintInformation(Level(kind), "  %s: Server %d %u more\n", Origin(kind), link->ucServerNo, limit.more);
  limit.more = 0;
}

}  // namespace

bool Link_LogLineDue(const DeviceCommServer *link, LinkLogLine kind) {
  KindLimit &limit = LimitOf(link, kind);
  const int64_t now = Ethernet_NowMs();
  if (limit.printed && now - limit.at < kPeriodMs) {
    ++limit.more;
    return false;
  }
  WriteCount(link, kind, limit);
  limit.printed = true;
  limit.at = now;
  return true;
}

void Link_LogFlush(const DeviceCommServer *link) {
  const int64_t now = Ethernet_NowMs();
  for (unsigned k = 0; k < kKinds; ++k) {
    KindLimit &limit = g_limits[link->ucServerNo < 3 ? link->ucServerNo : 0][k];
    if (limit.more == 0 || now - limit.at < kPeriodMs) continue;
    WriteCount(link, static_cast<LinkLogLine>(k), limit);
  }
}
