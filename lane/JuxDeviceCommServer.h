// The server link records: one for the cloud server, one for the front
// server. The lane chooses a link and posts requests into it; the server
// link (server/, which builds on the lane) sends them, awaits the replies and
// keeps the link state.
//
// Only the fields the lane reads and writes live here so far; the server
// link adds its sockets, buffers, timers and entry points to this record.
// Main thread only.
#pragma once

#include <cstdint>

struct DeviceCommServer {
  // Link state; 48 is online (kDeviceCommLinkOnline).
  uint8_t ucLinkStatus;
  // The protocol word: a request code to send, or a code shifted left by 8
  // to await. A post overwrites whatever is there.
  uint16_t usRequestWord;
  uint8_t ucServerNo;  // 1 cloud, 2 front
  // Serial of the device's requests; every post advances it.
  uint16_t usRequestSerialNo;
  // Server-exception replies counted for the current authorisation request.
  uint8_t ucServiceExceptionCount;
};

// The online link state: signed in, requests and heartbeats flow.
inline constexpr uint8_t kDeviceCommLinkOnline = 48;

extern DeviceCommServer tDeviceCommCloudServer;
extern DeviceCommServer tDeviceCommFrontServer;
extern DeviceCommServer *pDeviceCommCloudServer;
extern DeviceCommServer *pDeviceCommFrontServer;
