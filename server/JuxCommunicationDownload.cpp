/*
 * Runs the versioned downloads of an online link from its protocol word: a code in the low byte
 * means send the request, the same code in the high byte means await its reply. What differs
 * between the four data sets sits in one row of kDownloads; VersionOf and RefreshedFlagOf map a
 * row to fields of the running block. Reply dispatches on the u16 result: 2 applies a piece and
 * asks again at once with the new version, 1 ends the download and may send the lane back to its
 * decision or restart the camera, 19 signs in again, 21 reports a status error. Every path leaves
 * the link online except a failed send.
 */
#include "JuxCommunicationDownload.h"

#include <atomic>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxByteOrder.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxFileIo.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxWhiteList.h"

namespace {

// Each code is matched against both bytes of the protocol word: the low byte while a request is
// due, the high byte while its reply is awaited.
constexpr uint8_t kParameter = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER;
constexpr uint8_t kWhiteList = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST;
constexpr uint8_t kPreAuthorization = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION;
constexpr uint8_t kPrePayment = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT;
constexpr uint8_t kHeartBeat = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT;

using Refresh = unsigned char (*)(const unsigned char *, unsigned short);

// What differs between the four downloads.
struct Download {
  uint8_t code;
  // Piece refuses a body shorter than 3 + itemLength (command byte, u16 result, one item).
  uint16_t itemLength;  // the shortest piece: one item
  const char *sendLog;
  const char *wrongLog;
  const char *signInitLog;
  const char *statusErrorLog;  // result 21 empties the white list; nullptr: handled as other results
  const char *failureLog;      // other results; nullptr: nothing logged
  const char *refreshErrorLog;
  Refresh refresh;  // nullptr: the parameter list
};

// The stored version and the refreshed flag (none for the parameters).
uint8_t *VersionOf(const Download &d) {
  // Any code other than the first three maps to the pre-payment version; only codes taken from
  // kDownloads reach here.
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  switch (d.code) {
    case kParameter: return r.ParameterVersion;
    case kWhiteList: return r.WhiteListVersion;
    case kPreAuthorization: return r.PreAuthorizationVersion;
    default: return r.PrePaymentVersion;
  }
}
uint8_t *RefreshedFlagOf(const Download &d) {
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  switch (d.code) {
    case kWhiteList: return &r.WhiteListRefreshedFlag;
    case kPreAuthorization: return &r.PreAuthorizationRefreshedFlag;
    case kPrePayment: return &r.PrePaymentRefreshedFlag;
    // The parameter list has no flag, so Piece tests for nullptr and Finished only asks for it on
    // the list branch.
    default: return nullptr;
  }
}

const Download kDownloads[] = {
    {kParameter, kParameterSettingItemMinLength,
     "  Communication_DealRefresh: Server %d  Send Refresh Parameter !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Refresh Parameter\n",
     "  Communication_DealRefresh: Server %d Refresh Parameter Request sign init !\n",
     "  Communication_DealRefresh: Server %d Refresh Parameter Status Error !\n",
     "  Communication_DealRefresh: Server %d Refresh Parameter failure !\n",
     "  Communication_DealRefresh: Server %d Refresh Parameter Error\n", nullptr},
    {kWhiteList, sizeof(PlateListItem), "  Communication_DealRefresh: Server %d Send Refresh White List !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Refresh White List\n",
     "  Communication_DealRefresh: Server %d Download white list Request sign init !\n",
     "  Communication_DealRefresh: Server %d Download white list Status Error !\n",
     "  Communication_DealRefresh: Server %d Download white list failure !\n",
     "  Communication_DealRefresh: Server %d Refresh White List Error\n", WhiteList_Refresh},
    {kPreAuthorization, sizeof(PlateListItem),
     "  Communication_DealRefresh: Server %d Send Refresh Pre-Authorization !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Refresh Pre-Authorization\n",
     "  Communication_DealRefresh: Server %d Refresh Pre-Authorization Request sign init !\n", nullptr, nullptr,
     "  Communication_DealRefresh: Server %d Refresh Pre-Authorization Error\n", PreAuthorization_Refresh},
    {kPrePayment, sizeof(PlateListItem), "  Communication_DealRefresh: Server %d Send Refresh Pre-Payment !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Refresh Pre-Payment\n",
     "  Communication_DealRefresh: Server %d Refresh Pre-Payment Request sign init !\n", nullptr, nullptr,
     "  Communication_DealRefresh: Server %d Refresh Pre-Payment Error\n", PrePayment_Refresh},
};

const Download *FindDownload(uint8_t code) {
  for (const Download &d : kDownloads) {
    if (d.code == code) return &d;
  }
  // A code outside the table makes Communication_DealDownload return 0 without doing anything.
  return nullptr;
}

uint8_t DefaultSetIpAddress() { return Camera_SetIpAddress(); }
int DefaultReboot() { return Camera_Reboot(); }
constexpr CommunicationDownloadCamera kDefaultCamera{DefaultSetIpAddress, DefaultReboot};
// Never holds nullptr: Communication_SetDownloadCamera puts the default back in its place.
std::atomic<const CommunicationDownloadCamera *> g_camera{&kDefaultCamera};

// ---- send -------------------------------------------------------------------------

uint8_t Send(DeviceCommServer *link, const Download &d) {
  Debug_PrintInformation(3, d.sendLog, link->ucServerNo);
  // Sized for the longest body: the white list sends code (1) + use count (2) + free count (2) +
  // version (8) = 13 bytes; the others send code + version = 9.
  uint8_t body[13] = {};
  uint16_t length = 9;
  body[0] = d.code;
  if (d.code == kWhiteList) {
    jux::bytes::PutU16Le(body + 1, usWhiteListUseCount);
    jux::bytes::PutU16Le(body + 3, usWhiteListFreeCount);
    memcpy(body + 5, VersionOf(d), 8);
    length = 13;
  } else {
    memcpy(body + 1, VersionOf(d), 8);
  }
  // Its result is the step's result: 255 when the send failed and the link must drop.
  return Communication_SendWordRequest(link, d.code, body, length);
}

// ---- after the last piece -----------------------------------------------------------

// A parameter download that changed network settings the camera restarts
// for, with the auxiliary gateway in use: the camera takes its new address
// and reboots (and with it this program).
void RestartCameraIfNeeded(const DeviceCommServer *link) {
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  const uint32_t bits = s.ParaEthernet_DeviceRestartCameraFlag;
  // A restart needs at least one bit both flagged and set, plus the gateway flag; for example flag
  // 0x04 with set 0x06 gives 0x04 and restarts, flag 0x01 with set 0x06 gives 0 and does not.
  if ((bits & s.ParaEthernet_DeviceRestartCameraSet) == 0 || s.ParaEthernet_DeviceGateFlag == 0) return;
  Debug_PrintInformation(3,
                         "  Communication_DealRefresh: Server %d Refresh Parameter Success, "
                         "ParaEthernet_DeviceRestartCameraFlag=0x%08x\n",
                         link->ucServerNo, bits);
  const CommunicationDownloadCamera *camera = g_camera.load();
  camera->SetIpAddress();
  jux::io::SleepMicroseconds(2000);
  camera->Reboot();
}

// The current vehicle looked up in a list: 0 found and valid now.
unsigned char FindCurrentPlate(unsigned char (*find)(PlateListEntry *)) {
  PlateListEntry entry{};
  // Only the 10 plate bytes are filled; the rest of the entry stays zero for the lookup.
  memcpy(entry.ucVehiclePlateNumber, pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber, 10);
  return find(&entry);
}

bool IsWaitingAtExit(uint8_t status) {
  return status == BUSINESS_FLOW_STATUS_OUT_CONFIRM || status == BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE ||
         status == BUSINESS_FLOW_STATUS_OUT_REFUSE || status == BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE;
}

void Finished(DeviceCommServer *link, const Download &d) {
  // Result 1 consumes the request's serial like an applied piece does.
  ++link->usRequestSerialNo;
  if (d.code == kParameter) {
    RestartCameraIfNeeded(link);
  } else {
    uint8_t *refreshed = RefreshedFlagOf(d);
    // Piece sets this flag after each applied piece; the end of the download clears it.
    if (*refreshed != 0) *refreshed = 0;
    // A list is only rechecked for the current vehicle when a plate is present and loop one allows
    // a new decision.
    if (pBusinessFlowInfo != nullptr && Communication_CanDecideAgain()) {
      if (d.code == kWhiteList) {
        if (FindCurrentPlate(WhiteList_FindRecordEx) == 0) Communication_ReturnToDecision();
      } else if (d.code == kPreAuthorization) {
        if (FindCurrentPlate(PreAuthorization_FindRecordEx) == 0) Communication_ReturnToDecision();
      } else if (IsWaitingAtExit(pBusinessFlowInfo->ucStatus) && FindCurrentPlate(PrePayment_FindRecordEx) == 0) {
        // A pre-payment never lets a vehicle in: only an exit is decided again.
        Debug_PrintInformation(3,
                               "  Communication_DealRefresh: Server %d PrePayment Goto Status "
                               "BUSINESS_FLOW_STATUS_OUT_GET_PLATE\n",
                               link->ucServerNo);
        // The state is set directly instead of through Communication_ReturnToDecision, so a
        // waiting entrance is never decided again.
        pBusinessFlowInfo->ucStatus = BUSINESS_FLOW_STATUS_OUT_GET_PLATE;
      }
    }
  }
  // Hands the link back to its heartbeat; the download word is gone, so this file no longer acts
  // on the link.
  link->usRequestWord = kHeartBeat;
}

// ---- a reply --------------------------------------------------------------------------

void OtherResult(const DeviceCommServer *link, const Download &d) {
  // The await goes on: without a frame for 16 s the request goes out again.
  if (d.failureLog != nullptr) Debug_PrintInformation(3, d.failureLog, link->ucServerNo);
}

void Piece(DeviceCommServer *link, const Download &d) {
  const uint16_t bodyLength = link->usBodyLength;
  const uint8_t *body = link->ucBody;
  // For an item of 16 bytes, a body of 18 bytes is refused and one of 19 goes on.
  if (bodyLength < 3 + d.itemLength) {
    // Shorter than one item: no version in it to keep, nothing to apply.
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Download 0x%02x piece of %u bytes too short\n",
                           link->ucServerNo, d.code, static_cast<unsigned>(bodyLength));
    OtherResult(link, d);
    return;
  }
  ++link->usRequestSerialNo;
  // The piece handed on includes its trailing 8-byte version; only the 3-byte header is stripped.
  const uint16_t pieceLength = static_cast<uint16_t>(bodyLength - 3);
  unsigned char result = 0;
  if (d.refresh == nullptr) {
    result = Parameter_Setting(body + 3, pieceLength);
  } else {
    result = d.refresh(body + 3, pieceLength);
  }
  // The request word keeps its await, so the next step goes on waiting rather than sending again.
  if (result != 0) {
    // The stored version stays, so the same piece is asked for again; after
    // the await's 16 s rather than at once, which would only hammer the
    // server while the table (or the card, for a parameter piece) cannot
    // take it.
    if (d.refreshErrorLog != nullptr) Debug_PrintInformation(2, d.refreshErrorLog, link->ucServerNo);
    return;
  }
  // The version advances only after a successful apply: a 50-byte body stores body[42..50) as the
  // new version.
  memcpy(VersionOf(d), body + bodyLength - 8, 8);
  if (uint8_t *refreshed = RefreshedFlagOf(d)) *refreshed = 1;
  // With the code back in the low byte the next step sends the request again at once, carrying the
  // version just stored.
  link->usRequestWord = d.code;
}

void Reply(DeviceCommServer *link, const Download &d) {
  const int server = link->ucServerNo;
  // The result is little-endian at bytes 1 and 2, behind the command byte.
  const uint16_t result = jux::bytes::GetU16Le(link->ucBody + 1);
  if (result == 2) {
    Piece(link, d);
  } else if (result == 1) {
    Finished(link, d);
  } else if (result == 19) {
    Debug_PrintInformation(3, d.signInitLog, server);
    Communication_SignInitOnRequest(link);
  } else if (result == 21 && d.statusErrorLog != nullptr) {
    Debug_PrintInformation(3, d.statusErrorLog, server);
    Communication_StatusError();
    // Like result 1, a status error ends the download and counts the serial.
    ++link->usRequestSerialNo;
    link->usRequestWord = kHeartBeat;
  } else {
    OtherResult(link, d);
  }
}

// Without an answer the same request goes out again after 16 s, without
// limit.
uint8_t Await(DeviceCommServer *link, const Download &d) {
  // A reply is handled only when AwaitReply reports a frame for this code; the step always stays
  // online.
  if (Communication_AwaitReply(link, d.code, d.wrongLog, true)) Reply(link, d);
  return 0;
}

}  // namespace

// Word 0x0022 sends the white-list request, 0x2200 awaits its reply, and 0x2222 or a word whose
// code is not in the table does nothing and returns 0.
uint8_t Communication_DealDownload(DeviceCommServer *link) {
  const ServerRequestWord word = link->usRequestWord;
  if ((word & 0xFF) != 0) {
    const Download *d = FindDownload(static_cast<uint8_t>(word));
    return d != nullptr && (word >> 8) == 0 ? Send(link, *d) : 0;
  }
  const Download *d = FindDownload(static_cast<uint8_t>(word >> 8));
  return d != nullptr ? Await(link, *d) : 0;
}

bool Communication_CanDecideAgain() {
  // A first plate byte of 0 means there is no current vehicle to decide.
  if (pBusinessFlowInfo == nullptr || pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber[0] == 0) return false;
  // When loop one is configured, the vehicle must still stand on it.
  return pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne == 0 || GroundSense_LoopPresent(1) != 0;
}

uint8_t Communication_ReturnToDecision() {
  uint8_t &status = pBusinessFlowInfo->ucStatus;
  // Entry waits and refusals return to the entry decision, exit ones to the exit decision; other
  // states are left alone and give 0.
  switch (status) {
    case BUSINESS_FLOW_STATUS_IN_CONFIRM:
    case BUSINESS_FLOW_STATUS_IN_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE:
    case BUSINESS_FLOW_STATUS_IN_REFUSE_NONE_PLATE:
      status = BUSINESS_FLOW_STATUS_IN_GET_PLATE;
      return 1;
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM:
    case BUSINESS_FLOW_STATUS_OUT_CONFIRM_NONE_PLATE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE:
    case BUSINESS_FLOW_STATUS_OUT_REFUSE_NONE_PLATE:
      status = BUSINESS_FLOW_STATUS_OUT_GET_PLATE;
      return 1;
    default: return 0;
  }
}


void Communication_SetDownloadCamera(const CommunicationDownloadCamera *camera) {
  // nullptr puts the default camera operations back.
  g_camera.store(camera != nullptr ? camera : &kDefaultCamera);
}
