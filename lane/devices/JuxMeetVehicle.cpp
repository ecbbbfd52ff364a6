// The single-lane passage exchange. The one GBK log line is written as
// escapes: this file includes <thread> (see README, GBK sources).
#include "JuxMeetVehicle.h"

#include "JuxLoopWake.h"

#include <netinet/in.h>

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxParameter.h"
#include "JuxPeerSocket.h"

namespace {

jux::peer::Exchange g_meetExchange;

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
        // One whole byte that the tick reads on any thread.
        __atomic_store_n(&pDeviceParameterRunningInfo->ucMeetVehicleState, datagram.ucState, __ATOMIC_RELAXED);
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
  g_meetExchange.Start("jux-meet", MeetVehicleSocket_ThreadProcess);
  Debug_PrintInformation(1, "  MeetVehicle_InitializeParameter: Thread Start OK\n");
}

uint8_t MeetVehicle_DealProcess(uint8_t state) {
  if (pDeviceParameterStaticInfo->ParaSingleGate_Flag == 0) return 255;
  const MeetVehicleDatagram datagram{0xAA, state, ulSystemTimerCount.load(), 0x55};
  g_meetExchange.Send(&datagram, sizeof datagram);
  // "ucState(1--无车，0--有车)=%d" in GBK.
  Debug_PrintInformation(1, "  MeetVehicle_DealProcess: ucState(1--\xCE\xDE\xB3\xB5\xA3\xAC" "0--\xD3\xD0\xB3\xB5)=%d\n",
                         state);
  return 0;
}

void MeetVehicle_Stop() { g_meetExchange.Close(); }
