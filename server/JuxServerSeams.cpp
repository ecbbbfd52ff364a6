#include "JuxServerSeams.h"

#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationAuthorization.h"
#include "JuxCommunicationCommand.h"
#include "JuxCommunicationRelease.h"
#include "JuxCommunicationRequest.h"
#include "JuxEthernetIo.h"
#include "JuxEthernetLink.h"
#include "JuxCommunicationDownload.h"
#include "JuxLaneSeams.h"
#include "JuxPayByScanCode.h"
#include "JuxPaymentPrompt.h"
#include "JuxSeams.h"
#include "JuxPayByCard.h"

namespace {

// The record reset installed before the server link's: the link records
// come first in the start-up order, then everything the lane resets.
void (*g_laneReset)() = nullptr;

void ResetRecords() {
  Communication_ResetLinkRecords();
  Communication_ResetFirstSignInFlag();
  if (g_laneReset != nullptr) g_laneReset();
}

bool CloudLinkOnline() { return pDeviceCommCloudServer->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }

void SetLinkStartStates(uint8_t cloudState, uint8_t frontState) {
  pDeviceCommCloudServer->ucLinkStatus = cloudState;
  pDeviceCommFrontServer->ucLinkStatus = frontState;
}

}  // namespace

void Server_WireSubsystems() {
  if (Startup_Seams.ResetSubsystemRecords != ResetRecords) {
    g_laneReset = Startup_Seams.ResetSubsystemRecords;
    Startup_Seams.ResetSubsystemRecords = ResetRecords;
  }
  Startup_Seams.SetLinkStartStates = SetLinkStartStates;
  Lane_Seams.StepServerLinks = Ethernet_StepServerLinks;
  // The tick counts the links' timers down once a second.
  Ethernet_RegisterCountdowns();
  // The main loop wakes for the links' sockets.
  Ethernet_WireMainLoop();
  // A payment notice arms the transport-card reader with the fee.
  Communication_SetPaymentDevices({&tPayByCardStatus.ucStatus, &tPayByCardStatus.ucFlag, &tPayByCardStatus.ulAmount,
                                   PayByCard_OnlyReadingFor});
  // The payment-code scanner sends its codes directly on the cloud link
  // (the one dependency that runs upward, from a device to the server link).
  PayByScanCode_SetCloudLink({CloudLinkOnline, Communication_SendPayCode});
}
