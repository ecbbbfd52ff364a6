// The versioned downloads of an online link: the parameter list (0x21),
// the white list (0x22), the pre-authorisations (0x27) and the
// pre-payments (0x3B).
//
// Each data set has an 8-byte version in the running block. A request
// carries the stored version; the server answers with one piece of the
// changes since then (result 2) or says it is done (result 1). A piece is
// applied, its last 8 bytes become the stored version only once it was
// applied, and the device asks again at once; after the last piece the
// link goes back to its heartbeat. When a list download brought the plate
// of a vehicle that waits for the server or was refused, the lane decides
// it again. Main thread only.
#pragma once

#include <cstdint>

#include "JuxDeviceCommServer.h"

// One word step of a download on an online link (the protocol word holds
// 0x21, 0x22, 0x27, 0x3B or one of them shifted left by 8): sends the
// request or handles what arrived for its await. 0 stay online, 255 drop
// the link (the send failed).
uint8_t Communication_DealDownload(DeviceCommServer *link);

// Sends the lane back to its decision state when it waits for the server or
// was refused: 0x51, 0x52, 0x71, 0x72 become 0x30 (entry decision), 0xC1,
// 0xC2, 0xE1, 0xE2 become 0xA0 (exit decision); other states stay. 1 when
// the state changed. For a list that made the current vehicle valid.
uint8_t Communication_ReturnToDecision();

// Whether the lane may decide its current vehicle again: a current plate,
// and loop one not configured or holding a vehicle.
bool Communication_CanDecideAgain();

// The camera's re-address and reboot after a parameter download that
// changed its network settings. Tests redirect them; nullptr restores
// Camera_SetIpAddress and Camera_Reboot.
struct CommunicationDownloadCamera {
  uint8_t (*SetIpAddress)();
  int (*Reboot)();
};
void Communication_SetDownloadCamera(const CommunicationDownloadCamera *camera);
