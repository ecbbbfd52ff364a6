// A link record on one end of a socket pair, for the frame and link tests:
// the test plays the server on the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxEthernet.h"
#include "JuxParameter.h"

namespace jux::test {

// Sets the device id and key the links use.
inline void SetDeviceIdentity(const char *id = "12345678901234567890", const char *key = "12345678") {
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  memset(&tDeviceParameterDeviceIdInfo, 0, sizeof tDeviceParameterDeviceIdInfo);
  strncpy(tDeviceParameterDeviceIdInfo.ucDeviceName, id, sizeof tDeviceParameterDeviceIdInfo.ucDeviceName - 1);
  strncpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, key, sizeof tDeviceParameterDeviceIdInfo.ucDeviceDesKey - 1);
}

// The lane the link tests answer for: networked, no loops, road-way type 2,
// heartbeats every 16 s, restarted; the links take the system time from
// systemNow, and the zone is UTC+8 (the device clock 8 h ahead).
template <typename Lane>
void StartLinkedLane(Lane &lane, const char *id, const char *key, CommunicationTimeSource systemNow) {
  SetDeviceIdentity(id, key);
  tDeviceParameterDynamicInfoType &d = lane.Dynamic();
  d.ExistFlag_Ethernet = 1;
  d.ExistFlag_GroundSenseOne = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  d.ParaBusiness_RoadWayType = 2;
  d.ParaCommunication_HeartBeatTimeOut = 16;
  lane.Restart();
  Communication_SetSystemTimeSource(systemNow);
  usTimeZoneDefault = 8;
  ulTimeZoneTimeBySecond = 28800;
}

class SocketPairLink {
 public:
  SocketPairLink() {
    SetDeviceIdentity();
    Communication_ResetLinkRecords();
    link = pDeviceCommCloudServer;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      link->iSocketNo = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPairLink() {
    if (link->iSocketNo >= 0) close(link->iSocketNo);
    link->iSocketNo = -1;
    if (peer >= 0) close(peer);
  }
  SocketPairLink(const SocketPairLink &) = delete;
  SocketPairLink &operator=(const SocketPairLink &) = delete;

  void Send(std::span<const uint8_t> bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(peer, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // One receive step through the record's entry point.
  uint8_t Step() const {
    Communication_ReceiveData(link);
    return link->ucReceiveStatus;
  }
  std::vector<uint8_t> Body() const { return {link->ucBody, link->ucBody + link->usBodyLength}; }
  // Fresh link records (nothing in flight) on the same socket, the link
  // online with the word and serial set, its whole link time and its
  // silence guard at 5 s (a frame that counts sets it back to its whole
  // time).
  void Online(uint16_t word, uint16_t serial) const {
    const int socket = link->iSocketNo;
    Communication_ResetLinkRecords();
    link->iSocketNo = socket;
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_ONLINE;
    link->usRequestWord = word;
    link->usRequestSerialNo = serial;
    link->usLinkTimer = 16;
    link->usSilenceTimer = 5;
  }

  DeviceCommServer *link = nullptr;
  int peer = -1;
};

}  // namespace jux::test
