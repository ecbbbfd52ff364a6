// The single-lane passage exchange: the receiver, our side's state, claims
// and the repeated state. The one GBK log line is written as escapes: this
// file includes <thread> (see README, GBK sources).
#include "JuxMeetVehicle.h"

#include "JuxLoopWake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPeerSocket.h"
#include "JuxTimer.h"

namespace {

jux::peer::Exchange g_meetExchange;

// Our side (main thread): what the passage machine last told, the lane's
// claim (and whether it went), and what the peer last heard and when.
uint8_t g_meetMachineState = 1;
bool g_meetClaimed = false;
bool g_meetClaimWent = false;
bool g_meetGoesFirst = true;
uint32_t g_meetClaimTick = 0;
bool g_meetClaimWaitLogged = false;
uint8_t g_meetLastSent = 1;
uint32_t g_meetLastSentTick = 0;
void (*g_meetTellObserver)(uint8_t) = nullptr;
uint32_t g_meetTestOwn = 0;
uint32_t g_meetTestPeer = 0;

// Since the start (main thread): when it was, whether the loops were read,
// and the hold for a vehicle of ours that may be in the passage from before
// it; what the claim file says, and whether it held a claim at the start.
uint32_t g_meetStartTick = 0;
bool g_meetLoopsRead = false;
bool g_meetRestartHold = false;
bool g_meetUnreadOverLogged = false;
bool g_meetCoveredOverLogged = false;
bool g_meetKept = false;
bool g_meetKeptAtStart = false;
// Whether the claim file was read since the start, and what it said then.
bool g_meetKeptRead = false;
bool g_meetKeptOnDisk = false;

// The far end as the receiver heard it (the receiver thread writes, the
// main thread reads and arms the count of answers; under the mutex).
struct MeetFarEnd {
  bool heard = false;        // a good datagram since the start
  uint32_t heardTick = 0;    // when the last came (the start before any)
  bool dated = false;        // latestTime holds a date
  uint32_t latestTime = 0;   // the latest date heard (the far end's clock)
  bool counting = false;     // our claim waits: count the answers
  uint32_t answers = 0;      // "free"s since the claim (or the far end's last 0), one per date
  uint32_t answerTime = 0;   // the date of the last counted
  bool claimHeard = false;   // a 0 came: the step answers it
  bool silenceLogged = false;
};
std::mutex g_meetFarMutex;
MeetFarEnd g_meetFar;

constexpr char kMeetClaimSection[] = "MeetVehicle";
constexpr char kMeetClaimKey[] = "Claim";

bool MeetHoldOver() { return Timer_TickCount() - g_meetStartTick >= kMeetVehicleRestartHoldTicks; }

// Our loops read a vehicle that may be the one the hold is for: the second
// loop, or loop one when a claim was kept (the vehicle we let in, still at
// the barrier).
bool MeetOwnLoopsCovered() {
  const GroundSenseRecord *second =
      pDeviceParameterDynamicInfo->ExistFlag_GroundSenseTwo == 3 ? pGroundSenseDoorGate : pGroundSenseTwo;
  if (second != nullptr && second->ucPresent.load(std::memory_order_relaxed) != 0) return true;
  return g_meetKeptAtStart && pGroundSenseOne != nullptr &&
         pGroundSenseOne->ucPresent.load(std::memory_order_relaxed) != 0;
}

// The end holds the passage for what it may not know of since the start.
// The time ends only a hold the loops cannot back: a vehicle of ours they
// still read holds it on.
bool MeetRestartHolding() {
  if (!MeetHoldOver()) return g_meetRestartHold || !g_meetLoopsRead;
  return g_meetRestartHold && MeetOwnLoopsCovered();
}

// What the claim file said at the start: read once, before anything of
// this start writes it (the start-up read of the loops comes before the
// exchange opens, and its hold is saved too: read after that save, the
// file would pass the read's hold off as a claim kept from before).
bool MeetClaimKept() {
  if (!g_meetKeptRead) {
    g_meetKeptRead = true;
    g_meetKeptOnDisk = BF_IniReadProfileInt(kMeetClaimSection, kMeetClaimKey, 0, MeetVehicle_ClaimFileName) == 1;
    // The file as it stands: a save only when the hold differs from it.
    g_meetKept = g_meetKeptOnDisk;
  }
  return g_meetKeptOnDisk;
}

// Saves whether the end holds the passage for a vehicle of ours, when that
// changed: synced (temporary file, fsync, rename) before anything is told.
void MeetVehicle_Keep() {
  (void)MeetClaimKept();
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

// Forgets the far end: not heard since now.
void MeetFarEndForget() {
  std::lock_guard<std::mutex> lock(g_meetFarMutex);
  g_meetFar = MeetFarEnd{};
  g_meetFar.heardTick = Timer_TickCount();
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
  const uint8_t taken = datagram.ucState;
  uint32_t date = 0;
  memcpy(&date, reinterpret_cast<const unsigned char *>(&datagram) + offsetof(MeetVehicleDatagram, ulDateTime),
         sizeof date);
  {
    std::lock_guard<std::mutex> lock(g_meetFarMutex);
    MeetFarEnd &far = g_meetFar;
    far.heard = true;
    far.heardTick = Timer_TickCount();
    far.silenceLogged = false;
    // Dated before the latest heard: sent before it, and late (a clock set
    // back a long way starts the dates again).
    const bool late = far.dated && date < far.latestTime && far.latestTime - date <= kMeetVehicleClockStepSeconds;
    if (!late) {
      far.dated = true;
      far.latestTime = date;
    }
    if (taken == 0) {
      // A claim (or the far end's vehicle): answered by the step; whatever
      // "free" came before it answers nothing any more.
      far.claimHeard = true;
      far.answers = 0;
    } else if (!late && far.counting && (far.answers == 0 || date > far.answerTime)) {
      ++far.answers;
      far.answerTime = date;
    }
    // A late "free" may stand for a vehicle that came since: not taken. A
    // late 0 is taken (the next repeat says what holds).
    if (taken != 0 && late) return false;
  }
  // One whole byte that the tick reads on any thread.
  volatile uint8_t *state = &pDeviceParameterRunningInfo->ucMeetVehicleState;
  return __atomic_exchange_n(state, taken, __ATOMIC_RELAXED) != taken;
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
  // the start went to nobody): the silence counts from here.
  MeetFarEndForget();
  g_meetExchange.Start("jux-meet", MeetVehicleSocket_ThreadProcess);
  Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: Thread Start OK\n");
  // A vehicle we let in before the restart may still be in the passage.
  if (MeetClaimKept()) {
    g_meetKeptAtStart = true;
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
  // The far end hears a state only once it is ours. The machine's "free"
  // while a claim stands (the same vehicle's, released later in this step,
  // or a later vehicle's) is not: telling the claim's "occupied" again here
  // would draw an answer from the far end that could arrive after our next
  // claim and pass for its answer. The release tells "free"; a claim that
  // stands is repeated by the step.
  if (MeetVehicle_OurState() == state) MeetSend(state);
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
    g_meetClaimed = true;
    g_meetClaimWent = false;
    g_meetClaimWaitLogged = false;
    g_meetClaimTick = now;
    g_meetGoesFirst = MeetGoesFirst();
    MeetVehicle_Keep();
    {
      // Only what comes after the claim went out can answer it.
      std::lock_guard<std::mutex> lock(g_meetFarMutex);
      g_meetFar.counting = true;
      g_meetFar.answers = 0;
    }
    MeetSend(0);
    Debug_PrintInformation(1, "  MeetVehicle_Claim: ucState=0, %s\n",
                           g_meetGoesFirst ? "goes on the far end's answer"
                                           : "goes on the far end's answers, yields to a claim of the far end");
  }
  if (g_meetClaimWent) return MeetVehicleClaim::kGo;
  uint32_t answers = 0;
  bool heard = false;
  {
    std::lock_guard<std::mutex> lock(g_meetFarMutex);
    answers = g_meetFar.answers;
    heard = g_meetFar.heard;
  }
  // The far end's silence counts from our claim, never from before it: a
  // far end that cannot hear us (a link lost one way) may have let a
  // vehicle in a moment ago on answers of ours, and it holds its vehicles
  // only from when it hears our claim. Waiting the bound from the claim
  // gives a vehicle it let in before that the bound to leave. A far end
  // that said "occupied" last holds the claim still (the tick may not have
  // sampled it yet); silent for the bound, it is taken as free (the step).
  const uint32_t waited = Timer_TickCount() - g_meetClaimTick;
  const bool farOccupied = __atomic_load_n(&pDeviceParameterRunningInfo->ucMeetVehicleState, __ATOMIC_RELAXED) == 0;
  const char *why = nullptr;
  if (answers >= (g_meetGoesFirst ? 1u : 2u)) {
    why = "the far end answered free";
  } else if (waited >= kMeetVehicleFarEndSilenceTicks && !farOccupied) {
    why = heard ? "no answer since the claim, taken as free" : "the far end not heard since the start, taken as free";
  } else {
    if (!heard && !g_meetClaimWaitLogged) {
      g_meetClaimWaitLogged = true;
      Debug_PrintInformation(1, "  MeetVehicle_Claim: the far end not heard since the start, the vehicle waits\n");
    }
    return MeetVehicleClaim::kWait;
  }
  g_meetClaimWent = true;
  {
    std::lock_guard<std::mutex> lock(g_meetFarMutex);
    g_meetFar.counting = false;
  }
  Debug_PrintInformation(1, "  MeetVehicle_Claim: %s, goes after %u ms\n", why,
                         static_cast<unsigned>((now - g_meetClaimTick) * 100));
  return MeetVehicleClaim::kGo;
}

bool MeetVehicle_GoesFirst() { return g_meetGoesFirst; }

uint32_t MeetVehicle_ClaimWaitTicks() {
  if (!g_meetClaimed || g_meetClaimWent) return 0;
  return Timer_TickCount() - g_meetClaimTick;
}

void MeetVehicle_Release() {
  if (!g_meetClaimed) return;
  g_meetClaimed = false;
  g_meetClaimWent = false;
  {
    std::lock_guard<std::mutex> lock(g_meetFarMutex);
    g_meetFar.counting = false;
  }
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
  const uint32_t now = Timer_TickCount();
  if (MeetHoldOver()) {
    if (g_meetRestartHold && MeetOwnLoopsCovered()) {
      // The time bounds only a hold the loops cannot back.
      if (!g_meetCoveredOverLogged) {
        g_meetCoveredOverLogged = true;
        Debug_PrintInformation(1, "  MeetVehicle_Repeat: hold time over, our loops read a vehicle, held\n");
      }
    } else {
      MeetVehicle_EndRestartHold(g_meetCoveredOverLogged ? "our loops free" : "hold time over");
    }
    if (!g_meetLoopsRead && !g_meetUnreadOverLogged) {
      g_meetUnreadOverLogged = true;
      Debug_PrintInformation(1, "  MeetVehicle_Repeat: the loops were not read, hold time over\n");
    }
  }
  bool answer = false;
  bool silentOver = false;
  {
    std::lock_guard<std::mutex> lock(g_meetFarMutex);
    answer = g_meetFar.claimHeard;
    g_meetFar.claimHeard = false;
    // The clock read under the lock, as in the claim.
    if (g_meetFar.heard && !g_meetFar.silenceLogged &&
        Timer_TickCount() - g_meetFar.heardTick >= kMeetVehicleFarEndSilenceTicks) {
      g_meetFar.silenceLogged = true;
      silentOver = true;
    }
  }
  if (silentOver && __atomic_load_n(&pDeviceParameterRunningInfo->ucMeetVehicleState, __ATOMIC_RELAXED) == 0) {
    // A far end gone for good holds our vehicles no longer than the bound.
    uint8_t occupied = 0;
    if (__atomic_compare_exchange_n(&pDeviceParameterRunningInfo->ucMeetVehicleState, &occupied, uint8_t{1}, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      Debug_PrintInformation(1, "  MeetVehicle_Repeat: the far end not heard for %u s, its passage taken as free\n",
                             static_cast<unsigned>(kMeetVehicleFarEndSilenceTicks / 10));
  }
  const uint8_t state = MeetVehicle_OurState();
  const uint32_t sinceSent = now - g_meetLastSentTick;
  const bool claimWaits = g_meetClaimed && !g_meetClaimWent;
  if (answer && (state == 1 || sinceSent >= kMeetVehicleClaimRepeatTicks)) {
    MeetSend(state);
  } else if (claimWaits && sinceSent >= kMeetVehicleClaimRepeatTicks) {
    MeetSend(state);
  } else if (state != g_meetLastSent || sinceSent >= kMeetVehicleRepeatTicks) {
    MeetSend(state);
  }
}

void MeetVehicle_InitializeRecord() {
  g_meetMachineState = 1;
  g_meetClaimed = false;
  g_meetClaimWent = false;
  g_meetClaimWaitLogged = false;
  g_meetGoesFirst = true;
  g_meetClaimTick = 0;
  g_meetLastSent = 1;
  g_meetLastSentTick = Timer_TickCount();
  g_meetStartTick = Timer_TickCount();
  g_meetLoopsRead = false;
  g_meetRestartHold = false;
  g_meetUnreadOverLogged = false;
  g_meetCoveredOverLogged = false;
  g_meetKept = false;
  g_meetKeptAtStart = false;
  g_meetKeptRead = false;
  g_meetKeptOnDisk = false;
  MeetFarEndForget();
}

void MeetVehicle_Stop() { g_meetExchange.Close(); }

void MeetVehicle_SetTellObserver(void (*observer)(uint8_t state)) { g_meetTellObserver = observer; }

void MeetVehicle_SetAddressesForTest(uint32_t own, uint32_t peer) {
  g_meetTestOwn = own;
  g_meetTestPeer = peer;
}
