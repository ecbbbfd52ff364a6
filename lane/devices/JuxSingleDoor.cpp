// The shared single gate's network side and the start of both peer-lane
// exchanges.
#include "JuxSingleDoor.h"

#include "JuxLoopWake.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxPeerSocket.h"
#include "JuxRecordReport.h"

// Guards the single-gate table between the receiver and the main loop.
std::mutex Socket_ThreadMutex;

namespace {

jux::peer::Exchange g_gateExchange;

void Socket_ThreadProcess() {
  Debug_PrintInformation(1, "  Socket_ThreadProcess: Begin\n");
  for (;;) {
    unsigned char buffer[sizeof(SingleDoorEntry)];
    sockaddr_in from{};
    const ssize_t n = g_gateExchange.Receive(buffer, sizeof buffer, &from);
    if (n == jux::peer::Exchange::kStopped) return;
    if (n < 0) {
      Debug_PrintInformation(1, "  Socket_ThreadProcess: recvfrom Error\n");
      return;
    }
    if (!g_gateExchange.FromPeer(from)) continue;
    SingleDoorEntry entry{};
    switch (SingleDoor_CheckDatagram(buffer, static_cast<size_t>(n), &entry)) {
      case PeerDatagram::kWrongLength:
        Debug_PrintInformation(1, "  Socket_ThreadProcess: Receive Data Length too short\n");
        break;
      case PeerDatagram::kNoHead:
        Debug_PrintInformation(1, "  Socket_ThreadProcess: Receive Packet Head no 0xAA\n");
        break;
      case PeerDatagram::kNoTail:
        Debug_PrintInformation(1, "  Socket_ThreadProcess: Receive Packet Tail no 0x55\n");
        break;
      case PeerDatagram::kGood: {
        unsigned char cleared = 0;
        unsigned char stored = 0;
        {
          // Old plates go first; then one row per plate with the peer's time
          // of its latest report. A report dated ahead of our clock by more
          // than the window is refused by the table (logged there) and leaves
          // the plate's row as it was. A delete that fails leaves the old row
          // in the way, so the add fails and says so.
          std::lock_guard<std::mutex> lock(Socket_ThreadMutex);
          cleared = SingleDoorRecord_ClearRecord();
          if (!SingleDoorRecord_DatedAhead(entry.ulDateTime)) SingleDoorRecord_DeleteRecord(&entry);
          stored = SingleDoorRecord_AddRecord(&entry);
        }
        Record_ReportFailure(cleared, "Socket_ThreadProcess", "SingleDoorRecord_ClearRecord",
                             "plates older than the window stay in the table");
        if (stored == 255) {
          // The table is only a cache of the peer's reports: nothing is kept
          // to try again, the loss is told.
          Debug_PrintInformation(2,
                                 "  Socket_ThreadProcess: SingleDoorRecord_Add failed (255): the peer's plate %.10s is "
                                 "not kept, its vehicle may be taken again here\n",
                                 reinterpret_cast<const char *>(entry.ucVehiclePlateNumber));
        }
        // Logged once the table holds the report: whoever reads the line
        // (an operator, the rear camera's next plate) finds the plate there.
        // The plate has no terminator: at most its 10 bytes.
        Debug_PrintInformation(1, "  Socket_ThreadProcess: Receive Packet ucVehiclePlateNumber=%.10s\n",
                               reinterpret_cast<const char *>(entry.ucVehiclePlateNumber));
        // The step reads what the peer reported: now, not on the next tick.
        Loop_Wake();
        break;
      }
    }
  }
}

}  // namespace

PeerDatagram SingleDoor_CheckDatagram(const unsigned char *data, size_t length, SingleDoorEntry *out) {
  if (length != sizeof(SingleDoorEntry)) return PeerDatagram::kWrongLength;
  if (data[0] != 0xAA) return PeerDatagram::kNoHead;
  if (data[sizeof(SingleDoorEntry) - 1] != 0x55) return PeerDatagram::kNoTail;
  memcpy(out, data, sizeof *out);
  return PeerDatagram::kGood;
}

void SingleDoor_InitializeParameter() {
  Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: Begin\n");
  // A second start (tests) first ends the receiver of the first.
  g_gateExchange.Close();
  {
    // Every start begins with an empty table: the file goes, the count
    // creates the table afresh.
    std::lock_guard<std::mutex> lock(Socket_ThreadMutex);
    std::remove(SingleDoorRecord_DatabaseFileName);
    Record_ReportFailure(SingleDoorRecord_GetCount(), "SingleDoor_InitializeParameter", "SingleDoorRecord_GetCount",
                         "table closed: the peer's plates are not kept, its vehicles may be taken again here");
  }
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  if (s.ParaSingleGate_Flag != 0) {
    using Result = jux::peer::Exchange::OpenResult;
    switch (g_gateExchange.Open(s.ParaSingleGate_LocalUdpPort, s.ParaSingleGate_RemoteIpAddress,
                                s.ParaSingleGate_RemoteUdpPort)) {
      case Result::kServerSocket:
        Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: Socket_ServerFileHandle failure\n");
        return;
      case Result::kBind:
        Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: Socket_ServerFileHandle bind failure\n");
        return;
      case Result::kClientSocket:
        Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: Socket_ClientFileHandle failure\n");
        return;
      case Result::kOk:
        break;
    }
    g_gateExchange.Start("jux-gate", Socket_ThreadProcess);
    Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: Thread Start OK\n");
  }
  Debug_PrintInformation(1, "  SingleDoor_InitializeParameter: End\n");
}

uint8_t SingleDoor_DealProcess(VehiclePlateEntry *entry) {
  SingleDoorEntry door{};
  memcpy(door.ucVehiclePlateNumber, entry->ucVehiclePlateNumber, sizeof door.ucVehiclePlateNumber);
  const uint32_t now = ulSystemTimerCount.load();
  uint8_t found;
  {
    std::lock_guard<std::mutex> lock(Socket_ThreadMutex);
    found = SingleDoorRecord_FindRecordEx(&door);
  }
  // The stored time is the peer's clock, which may run a little ahead of
  // ours (each follows its own servers' time sync, and each counts its
  // seconds from its own start): the vehicle the peer reported a moment
  // ago must not be taken again here because of that. So the window holds
  // either side of our clock, as the table stores reports dated up to the
  // window ahead; a time further ahead (our clock set back since) is taken
  // as long past.
  const uint32_t range = pDeviceParameterStaticInfo->ParaSingleGate_TimeRange;
  const uint32_t age = now - door.ulDateTime;
  const uint32_t ahead = door.ulDateTime - now;
  if (found == 0 && (age <= range || ahead <= range)) return 0;
  door.ucHead = 0xAA;
  memcpy(door.ucVehiclePlateNumber, entry->ucVehiclePlateNumber, sizeof door.ucVehiclePlateNumber);
  door.ulDateTime = now;
  door.ucReserved = 0;
  door.ucTail = 0x55;
  g_gateExchange.Send(&door, sizeof door);
  return 255;
}

void PeerLane_Start() {
  SingleDoor_InitializeParameter();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Single Door Record Used = %d, Free = %d\n",
                         usSingleDoorRecordUseCount, usSingleDoorRecordFreeCount);
  MeetVehicle_InitializeParameter();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Meet Vehicle Initialize OK\n");
}

void SingleDoor_Stop() { g_gateExchange.Close(); }
