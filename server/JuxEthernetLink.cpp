// The link state machine: look-up, connect with back-off, hand-over to the
// sign phase and the online phase, unlink, gateway toggle, online flags.
#include "JuxEthernetLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunicationCommand.h"
#include "JuxLoopWake.h"
#include "JuxParameter.h"
#include "JuxTimer.h"

namespace {

std::atomic<EthernetResolver> g_resolver{nullptr};

constexpr uint16_t kCloudOnlineBit = 0x20;
constexpr uint16_t kFrontOnlineBit = 0x10;

bool IsCloud(const DeviceCommServer *link) { return link->ucServerNo == 1; }

// Copies a dotted address into ucServerIp, always terminated.
void SetServerIp(DeviceCommServer *link, const char *text) {
  memset(link->ucServerIp, 0, sizeof link->ucServerIp);
  memcpy(link->ucServerIp, text, strnlen(text, sizeof link->ucServerIp - 1));
}

void ClearOnlineFlags(DeviceCommServer *link) {
  // Debug_LinkCloudFlag is the log's "has the cloud ever been online" mark:
  // it stays set for the life of the process, so only the status bit drops.
  uint16_t &status = pDeviceParameterRunningInfo->ParaCommunication_Status;
  status = static_cast<uint16_t>(status & ~(IsCloud(link) ? kCloudOnlineBit : kFrontOnlineBit));
}

void SetOnlineFlags(DeviceCommServer *link) {
  uint16_t &status = pDeviceParameterRunningInfo->ParaCommunication_Status;
  if (IsCloud(link)) {
    Debug_LinkCloudFlag = 1;
    status = static_cast<uint16_t>(status | kCloudOnlineBit);
  } else {
    status = static_cast<uint16_t>(status | kFrontOnlineBit);
  }
}

void CloseSocket(DeviceCommServer *link) {
  if (link->iSocketNo >= 0) {
    shutdown(link->iSocketNo, SHUT_RDWR);
    close(link->iSocketNo);
  }
  link->iSocketNo = -1;
}

void Unlink(DeviceCommServer *link, uint8_t state) {
  CloseSocket(link);
  link->usLinkTimer = 5;
  link->ucConnectFailCount = 0;
  link->ucLinkStatus = state;
  Debug_PrintInformation(2, "  Ethernet_ServerProcessFlow: Server %d Server UnLink !\n", link->ucServerNo);
}

// While the cloud cannot be reached the camera alternates between its two
// gateways, at most once every 128 s.
void GatewaySwitch(const DeviceCommServer *link, const char *where) {
  tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  const uint32_t clock = ulSystemTimerCount.load();
  if (clock - s.DeviceGatewaySwitchTime < 128) return;
  s.DeviceGatewaySwitchTime = clock;
  if (s.DeviceGatewayUsedFlag == 0 && s.ParaEthernet_DeviceGateFlag != 0) {
    s.DeviceGatewayUsedFlag = 1;
    Debug_PrintInformation(3,
                           "  Ethernet_ServerProcessFlow: %s 1 Server %d Change Gateway, DeviceGatewayAuxFlag=%d, "
                           "DeviceGatewayUsedFlag=%d, %s\n",
                           where, link->ucServerNo, s.ParaEthernet_DeviceGateFlag, s.DeviceGatewayUsedFlag,
                           s.ParaEthernet_DeviceGateAux);
    Camera_SetChangeGetway();
  } else if (s.DeviceGatewayUsedFlag == 1) {
    s.DeviceGatewayUsedFlag = 0;
    Debug_PrintInformation(3,
                           "  Ethernet_ServerProcessFlow: %s 2 Server %d Change Gateway, DeviceGatewayAuxFlag=%d, "
                           "DeviceGatewayUsedFlag=%d, %s\n",
                           where, link->ucServerNo, s.ParaEthernet_DeviceGateFlag, s.DeviceGatewayUsedFlag,
                           s.ParaEthernet_DeviceGateway);
    Camera_SetChangeGetway();
  }
}

bool SystemResolve(int serverNo, const char *name, char *out, unsigned size) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the links connect over IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  if (result->ai_canonname != nullptr) {
    Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d DNS official hostname: %s\n", serverNo,
                           result->ai_canonname);
  }
  bool found = false;
  for (const addrinfo *a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
    Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d DNS address: %s\n", serverNo, text);
    memset(out, 0, size);
    memcpy(out, text, strnlen(text, size - 1));  // the last address wins
    found = true;
  }
  freeaddrinfo(result);
  return found;
}

void Connected(DeviceCommServer *link, const char *how) {
  const int flags = fcntl(link->iSocketNo, F_GETFL);
  if (flags >= 0) fcntl(link->iSocketNo, F_SETFL, flags & ~O_NONBLOCK);
  link->usLinkTimer = 0;
  link->ucConnectFailCount = 0;
  link->iConnectError = 0;
  link->usReceiveCount = 0;
  // No acknowledgement of an upload sent on the connection before comes on
  // this one: its rows are free for the next upload.
  for (UploadInFlight &upload : link->tUploadInFlight) upload.usReplyTimer = 0;
  link->usRequestWord = 0x10;
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_SIGN;
  Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d Server Connect OK(%s), End Connect Time=%ld\n",
                         link->ucServerNo, how, static_cast<long>(ulSystemTimerCount.load()));
}

void TickTimer(std::atomic<uint16_t> &timer) {
  uint16_t value = timer.load();
  while (value != 0 && !timer.compare_exchange_weak(value, static_cast<uint16_t>(value - 1))) {
  }
}

}  // namespace

void Ethernet_SetResolver(EthernetResolver resolver) { g_resolver.store(resolver); }

void Ethernet_RegisterCountdowns() {
  for (DeviceCommServer *link : {&tDeviceCommCloudServer, &tDeviceCommFrontServer}) {
    Timer_RegisterCountdown(&link->usLinkTimer);
    Timer_RegisterCountdown(&link->usSilenceTimer);
    for (UploadInFlight &upload : link->tUploadInFlight) Timer_RegisterCountdown(&upload.usReplyTimer);
  }
}

void Ethernet_TickSecond() {
  for (DeviceCommServer *link : {&tDeviceCommCloudServer, &tDeviceCommFrontServer}) {
    TickTimer(link->usLinkTimer);
    TickTimer(link->usSilenceTimer);
    for (UploadInFlight &upload : link->tUploadInFlight) TickTimer(upload.usReplyTimer);
  }
}

void Ethernet_StateOff(DeviceCommServer * /*link*/) {}

void Ethernet_StateDns(DeviceCommServer *link) {
  ClearOnlineFlags(link);
  if (link->usLinkTimer.load() != 0) return;
  GatewaySwitch(link, "DNS");
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  EthernetResolver resolver = g_resolver.load();
  if (resolver == nullptr) resolver = SystemResolve;
  char address[sizeof link->ucServerIp] = "";
  if (!resolver(link->ucServerNo, s.ParaEthernet_CloudServerName, address, sizeof address)) {
    if (s.ParaEthernet_CloudServerIP[0] == '\0') {
      Debug_PrintInformation(2, "  Ethernet_ServerProcessFlow: Server %d gethostbyname error for host: %s\n",
                             link->ucServerNo, s.ParaEthernet_CloudServerName);
      link->usLinkTimer = 16;
      return;
    }
    SetServerIp(link, s.ParaEthernet_CloudServerIP);
    Debug_PrintInformation(2,
                           "  Ethernet_ServerProcessFlow: Server %d gethostbyname error for host: %s, use cached ip: %s\n",
                           link->ucServerNo, s.ParaEthernet_CloudServerName, link->ucServerIp);
  } else {
    SetServerIp(link, address);
  }
  link->usLinkTimer = 1;
  link->ucConnectFailCount = 0;
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
}

void Ethernet_StateIdle(DeviceCommServer *link) {
  ClearOnlineFlags(link);
  if (link->usLinkTimer.load() != 0) return;
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  if (IsCloud(link)) {
    if (s.ParaEthernet_CloudServerUseFlag == 0) {
      link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_OFF;
      return;
    }
    // Without name look-up the cloud link starts with no address of its
    // own: the configured address is the one to use.
    if (s.ParaEthernet_DnsUseFlag == 0 && link->ucServerIp[0] == '\0') SetServerIp(link, s.ParaEthernet_CloudServerIP);
    if (s.ParaEthernet_DnsUseFlag == 1 && link->ucConnectFailCount % 3 == 2) {
      if (s.ParaEthernet_CloudServerIP[0] != '\0' &&
          (strncmp(s.ParaEthernet_CloudServerIP, link->ucServerIp, sizeof link->ucServerIp) != 0 ||
           ulRunningTimerCount.load() > 1200)) {
        SetServerIp(link, s.ParaEthernet_CloudServerIP);
        Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d connect error for host: %s, use cached ip: %s\n",
                               link->ucServerNo, s.ParaEthernet_CloudServerName, link->ucServerIp);
        link->usLinkTimer = 1;
        link->ucConnectFailCount = 0;
        return;
      }
      link->usLinkTimer = static_cast<uint16_t>(link->ucConnectFailCount * 16);
      Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d Cloud Server Begin Refresh DNS ---\n",
                             link->ucServerNo);
      link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_DNS;
      return;
    }
    if (strncmp(link->ucServerIp, "192.", 4) == 0) {
      link->usLinkTimer = static_cast<uint16_t>(link->ucConnectFailCount * 16);
      Debug_PrintInformation(3,
                             "  Ethernet_ServerProcessFlow: Server %d Cloud Server Begin Refresh DNS Because Cloud IP=%s Error\n",
                             link->ucServerNo, link->ucServerIp);
      link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_DNS;
      return;
    }
    GatewaySwitch(link, "IDLE");
  }

  const char *ip = IsCloud(link) ? link->ucServerIp : s.ParaEthernet_FrontServerIP;
  const uint16_t port = IsCloud(link) ? s.ParaEthernet_CloudServerPort : s.ParaEthernet_FrontServerPort;
  CloseSocket(link);
  link->iConnectError = 0;
  link->iSocketNo = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d Begin Connect IP=%s, Time=%ld\n",
                         link->ucServerNo, ip, static_cast<long>(ulSystemTimerCount.load()));
  int result = -1;
  if (link->iSocketNo < 0) {
    // No socket: a failed connect, which backs off like any other.
    link->iConnectError = errno == 0 ? EMFILE : errno;
  } else {
    const linger lingerOption{1, 0};  // a close resets the connection
    setsockopt(link->iSocketNo, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    const int flags = fcntl(link->iSocketNo, F_GETFL);
    fcntl(link->iSocketNo, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    char bounded[sizeof link->ucServerIp] = "";
    memcpy(bounded, ip, strnlen(ip, sizeof bounded - 1));
    if (inet_pton(AF_INET, bounded, &addr.sin_addr) == 1) {
      result = connect(link->iSocketNo, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      if (result != 0 && errno != EINPROGRESS) link->iConnectError = errno;
    } else {
      link->iConnectError = EINVAL;  // no usable address: fails like a refused connect
    }
  }
  if (result == 0) {
    Connected(link, "First");
    return;
  }
  link->usLinkTimer = 16;
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_CONNECTING;
  Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d Server Connect Error connResult=%d\n",
                         link->ucServerNo, result);
}

int Ethernet_Connect(DeviceCommServer *link) {
  if (link->iConnectError != 0 || link->iSocketNo < 0) return 1;
  pollfd p{link->iSocketNo, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return 1;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(link->iSocketNo, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return 1;
  // A refused connect on loopback fails inside connect() itself and leaves
  // SO_ERROR at 0 while poll reports the hang-up: both count as failure.
  if (error != 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
    link->iConnectError = error != 0 ? error : ECONNREFUSED;
    return 1;
  }
  return 0;
}

void Ethernet_StateConnecting(DeviceCommServer *link) {
  ClearOnlineFlags(link);
  if (link->usLinkTimer.load() != 0) {
    if (Ethernet_Connect(link) == 0) Connected(link, "Second");
    return;
  }
  CloseSocket(link);
  link->iConnectError = 0;
  link->usLinkTimer = link->ucConnectFailCount < 3 ? static_cast<uint16_t>(link->ucConnectFailCount * 16) : 48;
  ++link->ucConnectFailCount;
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  Debug_PrintInformation(3, "  Ethernet_ServerProcessFlow: Server %d Server Connect Failure, End Connect Time=%ld\n",
                         link->ucServerNo, static_cast<long>(ulSystemTimerCount.load()));
}

void Ethernet_StateSign(DeviceCommServer *link) {
  ClearOnlineFlags(link);
  if (Communication_DealSign(link) != 0) Unlink(link, DEVICE_COMMUNICATION_STATUS_DNS);
}

void Ethernet_StateOnline(DeviceCommServer *link) {
  SetOnlineFlags(link);
  if (Communication_DealRefresh(link) != 0) Unlink(link, DEVICE_COMMUNICATION_STATUS_IDLE);
}

void Ethernet_ServerProcessFlow(DeviceCommServer *link) {
  // A byte that is no link state does nothing, like state 0.
  const EthernetStateEntry *entry = Ethernet_FindState(link->ucLinkStatus);
  if (entry != nullptr) entry->handler(link);
}

void Ethernet_StepServerLinks() {
  if (pDeviceParameterDynamicInfo->ExistFlag_Ethernet != 1) return;
  // A payment notice that waited for a deduction takes effect first, so a
  // notice arriving in this pass comes after it.
  Communication_StepHeldNotice();
  Ethernet_ServerProcessFlow(pDeviceCommCloudServer);
  Ethernet_ServerProcessFlow(pDeviceCommFrontServer);
}

namespace {

// The sockets a link step reads: an open socket for its frames, a pending
// connect for its completion. A connect whose failure was already read is
// left out: it stays ready until its window closes and the step has nothing
// to do with it before then (the tick runs that countdown).
void ListLinkSockets(DeviceCommServer *link, LoopPollSet &set) {
  if (link == nullptr || link->iSocketNo < 0) return;
  switch (link->ucLinkStatus) {
    case DEVICE_COMMUNICATION_STATUS_CONNECTING:
      if (link->iConnectError == 0) set.Add(link->iSocketNo, POLLOUT);
      break;
    case DEVICE_COMMUNICATION_STATUS_SIGN:
    case DEVICE_COMMUNICATION_STATUS_ONLINE:
      set.Add(link->iSocketNo, POLLIN);
      break;
    default:
      break;
  }
}

void ListServerSockets(LoopPollSet &set) {
  if (pDeviceParameterDynamicInfo == nullptr || pDeviceParameterDynamicInfo->ExistFlag_Ethernet != 1) return;
  ListLinkSockets(pDeviceCommCloudServer, set);
  ListLinkSockets(pDeviceCommFrontServer, set);
}

uint64_t LinkFingerprint(const DeviceCommServer *link) {
  if (link == nullptr) return 0;
  uint64_t v = link->ucLinkStatus;
  v = v * 131 + link->usRequestWord;
  v = v * 131 + link->usReceiveCount;
  v = v * 131 + link->ucReceiveStatus;
  v = v * 131 + link->usSendLength;
  v = v * 131 + link->usRequestSerialNo;
  v = v * 131 + link->ucAcknowledgedPending;
  v = v * 131 + link->ucPassRecordCount;
  v = v * 131 + static_cast<uint32_t>(link->iSocketNo);
  return v;
}

// A link whose state, protocol word or buffered bytes a step changed has
// more to do at once (the next batch of records, the sign-in's next frame).
uint64_t ServerProgress() {
  return LinkFingerprint(pDeviceCommCloudServer) * 1000003u + LinkFingerprint(pDeviceCommFrontServer);
}

}  // namespace

void Ethernet_WireMainLoop() {
  Loop_AddPollSource(ListServerSockets);
  Loop_AddProgressSource(ServerProgress);
}
