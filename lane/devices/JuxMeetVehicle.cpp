// The single-lane passage exchange: the receiver, our side's state, claims
// and the repeated state. The one GBK log line is written as escapes: this
// file includes <thread> (see README, GBK sources).
#include "JuxMeetVehicle.h"

#include "JuxLoopWake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPeerSocket.h"
#include "JuxTimer.h"

namespace {

jux::peer::Exchange g_meetExchange;

// Our side (main thread): what the passage machine last told, the lane's
// claim, and what the peer last heard and when.
uint8_t g_meetMachineState = 1;
bool g_meetClaimed = false;
bool g_meetGoesFirst = true;
uint32_t g_meetClaimTick = 0;
uint8_t g_meetLastSent = 1;
uint32_t g_meetLastSentTick = 0;
void (*g_meetTellObserver)(uint8_t) = nullptr;
uint32_t g_meetTestOwn = 0;
uint32_t g_meetTestPeer = 0;

// Since the start (main thread): when it was, whether the loops were read,
// and the hold for a vehicle of ours that may be in the passage from before
// it; what the claim file says.
uint32_t g_meetStartTick = 0;
bool g_meetLoopsRead = false;
bool g_meetRestartHold = false;
bool g_meetUnreadOverLogged = false;
bool g_meetKept = false;

// The far end since the exchange opened: claims wait for its first datagram
// (the receiver notes the tick it came at; the tick samples it into the
// passage record within two ticks of that) or the wait's end.
bool g_meetFarEndWaits = false;
bool g_meetFarEndWaitLogged = false;
uint32_t g_meetOpenTick = 0;
std::atomic<bool> g_meetFarEndHeard{false};
std::atomic<uint32_t> g_meetFarEndHeardTick{0};

constexpr char kMeetClaimSection[] = "MeetVehicle";
constexpr char kMeetClaimKey[] = "Claim";

bool MeetHoldOver() { return Timer_TickCount() - g_meetStartTick >= kMeetVehicleRestartHoldTicks; }

// The end holds the passage for what it may not know of since the start.
bool MeetRestartHolding() { return (g_meetRestartHold || !g_meetLoopsRead) && !MeetHoldOver(); }

bool MeetClaimKept() {
  return BF_IniReadProfileInt(kMeetClaimSection, kMeetClaimKey, 0, MeetVehicle_ClaimFileName) == 1;
}

// Saves whether the end holds the passage for a vehicle of ours, when that
// changed: synced (temporary file, fsync, rename) before anything is told.
void MeetVehicle_Keep() {
  const bool hold = g_meetClaimed || g_meetRestartHold;
  if (hold == g_meetKept) return;
  BfIniBatch batch;
  batch.Set(kMeetClaimSection, kMeetClaimKey, hold ? "1" : "0");
  bool saved = batch.Commit(MeetVehicle_ClaimFileName, jux::io::kRecordFileMode) == 1;
  // A full card gives up its room reserve for the claim as for a record: a
  // claim the far end heard and a restart forgot lets a vehicle in head-on.
  if (!saved && RecordRoom_GiveUpReserve()) {
    saved = batch.Commit(MeetVehicle_ClaimFileName, jux::io::kRecordFileMode) == 1;
  }
  if (!saved) {
    // The lane goes on: after a restart the read of the loops still finds a
    // vehicle standing on them.
    Debug_PrintInformation(1, "  MeetVehicle_Keep: Claim=%d not saved\n", hold ? 1 : 0);
    return;
  }
  g_meetKept = hold;
}

void MeetVehicle_EndRestartHold(const char *why) {
  if (!g_meetRestartHold) return;
  g_meetRestartHold = false;
  MeetVehicle_Keep();
  Debug_PrintInformation(1, "  MeetVehicle_EndRestartHold: the hold since the start ends: %s\n", why);
}

// A claim waits: the far end has not been heard since the exchange opened
// and the wait is not over.
bool MeetFarEndUnknown(uint32_t now) {
  if (!g_meetFarEndWaits) return false;
  const bool heard =
      g_meetFarEndHeard.load() && now - g_meetFarEndHeardTick.load(std::memory_order_relaxed) >= 2;
  if (!heard && now - g_meetOpenTick < kMeetVehicleFarEndWaitTicks) {
    if (!g_meetFarEndWaitLogged) {
      g_meetFarEndWaitLogged = true;
      Debug_PrintInformation(1, "  MeetVehicle_Claim: the far end not heard since the start, the vehicle waits\n");
    }
    return true;
  }
  g_meetFarEndWaits = false;
  if (!g_meetFarEndHeard.load())
    Debug_PrintInformation(1, "  MeetVehicle_Claim: the far end not heard since the start, taken as free\n");
  return false;
}

void MeetSend(uint8_t state) {
  const MeetVehicleDatagram datagram{0xAA, state, ulSystemTimerCount.load(), 0x55};
  g_meetExchange.Send(&datagram, sizeof datagram);
  g_meetLastSent = state;
  g_meetLastSentTick = Timer_TickCount();
  if (g_meetTellObserver != nullptr) g_meetTellObserver(state);
}

// The tie rule: the lower address goes. Unknown or equal addresses (no
// route, a peer configured as ourselves) leave both ends going, as they did
// before claims.
bool MeetGoesFirst() {
  uint32_t own = g_meetTestOwn;
  uint32_t peer = g_meetTestPeer;
  if (own == 0 && peer == 0 && !g_meetExchange.Addresses(&own, &peer)) return true;
  return ntohl(own) <= ntohl(peer);
}

void MeetVehicleSocket_ThreadProcess() {
  Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: Begin\n");
  for (;;) {
    unsigned char buffer[sizeof(MeetVehicleDatagram)];
    sockaddr_in from{};
    const ssize_t n = g_meetExchange.Receive(buffer, sizeof buffer, &from);
    if (n == jux::peer::Exchange::kStopped) return;
    if (n < 0) {
      Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: recvfrom Error\n");
      return;
    }
    if (!g_meetExchange.FromPeer(from)) continue;
    MeetVehicleDatagram datagram{};
    switch (MeetVehicle_CheckDatagram(buffer, static_cast<size_t>(n), &datagram)) {
      case PeerDatagram::kWrongLength:
        Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: Receive Data Length too short\n");
        break;
      case PeerDatagram::kNoHead:
        Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: Receive Packet Head no 0xAA\n");
        break;
      case PeerDatagram::kNoTail:
        Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: Receive Packet Tail no 0x55\n");
        break;
      case PeerDatagram::kGood:
        // The peer repeats its state every few seconds: only a change is
        // worth a line.
        if (MeetVehicle_TakeState(datagram))
          Debug_PrintInformation(1, "  MeetVehicleSocket_ThreadProcess: Receive Packet ucState=%d\n", datagram.ucState);
        // The step reads what the peer reported: now, not on the next tick.
        Loop_Wake();
        break;
    }
  }
}

}  // namespace

PeerDatagram MeetVehicle_CheckDatagram(const unsigned char *data, size_t length, MeetVehicleDatagram *out) {
  if (length != sizeof(MeetVehicleDatagram)) return PeerDatagram::kWrongLength;
  if (data[0] != 0xAA) return PeerDatagram::kNoHead;
  if (data[sizeof(MeetVehicleDatagram) - 1] != 0x55) return PeerDatagram::kNoTail;
  memcpy(out, data, sizeof *out);
  return PeerDatagram::kGood;
}

bool MeetVehicle_TakeState(const MeetVehicleDatagram &datagram) {
  // One whole byte that the tick reads on any thread.
  volatile uint8_t *state = &pDeviceParameterRunningInfo->ucMeetVehicleState;
  const bool changed = __atomic_exchange_n(state, datagram.ucState, __ATOMIC_RELAXED) != datagram.ucState;
  if (!g_meetFarEndHeard.load()) {
    g_meetFarEndHeardTick.store(Timer_TickCount(), std::memory_order_relaxed);
    g_meetFarEndHeard.store(true);
  }
  return changed;
}

void MeetVehicle_InitializeParameter() {
  Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: Begin\n");
  if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo == 0) {
    Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: End because no Sense 2\n");
    return;
  }
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  if (s.ParaSingleGate_Flag == 0) {
    Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: End because no set Single Gate\n");
    return;
  }
  using Result = jux::peer::Exchange::OpenResult;
  switch (g_meetExchange.Open(s.ParaMeetVehicle_LocalUdpPort, s.ParaSingleGate_RemoteIpAddress,
                              s.ParaMeetVehicle_RemoteUdpPort)) {
    case Result::kServerSocket:
      Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: MeetVehicleSocket_ServerFileHandle failure\n");
      return;
    case Result::kBind:
      Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: MeetVehicleSocket_ServerFileHandle bind failure\n");
      return;
    case Result::kClientSocket:
      Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: MeetVehicleSocket_ClientFileHandle failure\n");
      return;
    case Result::kOk:
      break;
  }
  // The far end's state is unknown until it is heard (datagrams from before
  // the start went to nobody).
  g_meetFarEndHeard.store(false);
  g_meetOpenTick = Timer_TickCount();
  g_meetFarEndWaits = true;
  g_meetFarEndWaitLogged = false;
  g_meetExchange.Start("jux-meet", MeetVehicleSocket_ThreadProcess);
  Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: Thread Start OK\n");
  // A vehicle we let in before the restart may still be in the passage.
  if (MeetClaimKept()) {
    g_meetKept = true;
    g_meetRestartHold = true;
    Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: claim kept from before the start, held\n");
  }
  // A peer that heard from us before our start may hold a state of ours
  // that no longer holds (a vehicle that was in the passage then).
  MeetSend(MeetVehicle_OurState());
  Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: Peer told ucState=%d\n", g_meetLastSent);
}

void MeetVehicle_LoopsRead(bool secondCovered) {
  if (g_meetLoopsRead) return;
  g_meetLoopsRead = true;
  if (!secondCovered || !MeetVehicle_PeerPassage() || MeetHoldOver()) return;
  // A vehicle over our second loop at the start may be one we let in.
  g_meetRestartHold = true;
  MeetVehicle_Keep();
  Debug_PrintInformation(1, "  MeetVehicle_LoopsRead: a vehicle on our second loop at the start, held\n");
}

uint8_t MeetVehicle_DealProcess(uint8_t state) {
  if (pDeviceParameterStaticInfo->ParaSingleGate_Flag == 0) return 255;
  g_meetMachineState = state;
  // Our vehicle left the loops: whatever of ours was in the passage before
  // the start is out.
  if (state == 1) MeetVehicle_EndRestartHold("our vehicle is out");
  // A later vehicle's claim outlasts the machine's "free" for the one before
  // it: the far end hears what the end holds, not what the loops just did.
  MeetSend(MeetVehicle_OurState());
  // "ucState(1--无车，0--有车)=%d" in GBK.
  Debug_PrintInformation(1, "  MeetVehicle_DealProcess: ucState(1--\xCE\xDE\xB3\xB5\xA3\xAC" "0--\xD3\xD0\xB3\xB5)=%d\n",
                         state);
  return 0;
}

bool MeetVehicle_PeerPassage() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  return d.ExistFlag_VehicleMeeting != 3 && d.ExistFlag_VehicleMeeting != 4 && d.ExistFlag_GroundSenseTwo != 0 &&
         pDeviceParameterStaticInfo->ParaSingleGate_Flag != 0;
}

MeetVehicleClaim MeetVehicle_Claim() {
  if (!MeetVehicle_PeerPassage()) return MeetVehicleClaim::kGo;
  const uint32_t now = Timer_TickCount();
  if (!g_meetClaimed) {
    if (MeetFarEndUnknown(now)) return MeetVehicleClaim::kWait;
    g_meetClaimed = true;
    g_meetClaimTick = now;
    g_meetGoesFirst = MeetGoesFirst();
    MeetVehicle_Keep();
    MeetSend(0);
    Debug_PrintInformation(1, "  MeetVehicle_Claim: ucState=0, %s\n",
                           g_meetGoesFirst ? "goes first" : "waits for a claim of the far end");
  }
  if (g_meetGoesFirst || now - g_meetClaimTick >= kMeetVehicleClaimWindowTicks) return MeetVehicleClaim::kGo;
  return MeetVehicleClaim::kWait;
}

void MeetVehicle_Release() {
  if (!g_meetClaimed) return;
  g_meetClaimed = false;
  MeetVehicle_Keep();
  const uint8_t state = MeetVehicle_OurState();
  Debug_PrintInformation(1, "  MeetVehicle_Release: ucState=%d\n", state);
  if (state != g_meetLastSent) MeetSend(state);
}

bool MeetVehicle_Claimed() { return g_meetClaimed; }

uint8_t MeetVehicle_OurState() {
  return g_meetClaimed || g_meetMachineState == 0 || MeetRestartHolding() ? 0 : 1;
}

void MeetVehicle_Repeat() {
  if (!g_meetExchange.open()) return;
  if (MeetHoldOver()) {
    MeetVehicle_EndRestartHold("hold time over");
    if (!g_meetLoopsRead && !g_meetUnreadOverLogged) {
      g_meetUnreadOverLogged = true;
      Debug_PrintInformation(1, "  MeetVehicle_Repeat: the loops were not read, hold time over\n");
    }
  }
  const uint8_t state = MeetVehicle_OurState();
  if (state == g_meetLastSent && Timer_TickCount() - g_meetLastSentTick < kMeetVehicleRepeatTicks) return;
  MeetSend(state);
}

void MeetVehicle_InitializeRecord() {
  g_meetMachineState = 1;
  g_meetClaimed = false;
  g_meetGoesFirst = true;
  g_meetClaimTick = 0;
  g_meetLastSent = 1;
  g_meetLastSentTick = Timer_TickCount();
  g_meetStartTick = Timer_TickCount();
  g_meetLoopsRead = false;
  g_meetRestartHold = false;
  g_meetUnreadOverLogged = false;
  g_meetKept = false;
  g_meetFarEndWaits = false;
  g_meetFarEndWaitLogged = false;
  g_meetFarEndHeard.store(false);
}

void MeetVehicle_Stop() { g_meetExchange.Close(); }

void MeetVehicle_SetTellObserver(void (*observer)(uint8_t state)) { g_meetTellObserver = observer; }

void MeetVehicle_SetAddressesForTest(uint32_t own, uint32_t peer) {
  g_meetTestOwn = own;
  g_meetTestPeer = peer;
}
