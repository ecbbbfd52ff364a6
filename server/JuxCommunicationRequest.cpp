// exec-charset: GBK — log, display and voice texts below are GBK on the device
//
// One pass of an online link (Communication_DealRefresh) and the protocol
// word it ends with: the lane's requests, the record uploads and their
// acknowledgements, the direct requests and the payment-code result.
#include "JuxCommunicationRequest.h"

#include <cstdio>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunicationAuthorization.h"
#include "JuxCommunicationDownload.h"
#include "JuxCommunicationRelease.h"
#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxDES.h"
#include "JuxEthernetLink.h"
#include "JuxLinkLog.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxRecordReport.h"
#include "JuxReplyCheck.h"
#include "JuxWhiteList.h"

namespace {

// Test doubles; nullptr runs the production handler.
CommunicationServerCommandHandler g_serverCommand = nullptr;
CommunicationAuthorizationReplyHandler g_authorizationReply = nullptr;
CommunicationDownloadHandler g_download = nullptr;

constexpr uint8_t kSignInit = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_SIGN_INITIALIZE;
constexpr uint8_t kHeartBeat = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT;
constexpr uint8_t kFull = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_FULL_AUTHORIZATION;
constexpr uint8_t kTemporary = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION;
constexpr uint8_t kCancel = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_CANCEL_TEMPORARY_AUTHORIZATION;
constexpr uint8_t kPayOk = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_OK_BUTTON;
constexpr uint8_t kPassRecord = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD;
constexpr uint8_t kAuthException = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_AUTHENTICATION_EXCEPTION;
constexpr uint8_t kRemoteKey = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REMOTE_KEY_BUTTON;
constexpr uint8_t kPayByCard = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_BY_CARD_RECORD;
constexpr uint8_t kPayCode = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_CODE;
constexpr uint8_t kLogReport = DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_LOG_REPORT;

constexpr uint8_t kPassRecordBatch = 6;
constexpr uint16_t kReplyWait = 16;

// The lane's requests: their send and wrong-command log texts and whether
// a time-out sends them again (else the wait is given up).
struct LaneRequest {
  uint8_t code;
  const char *sendText;
  const char *wrongText;
  bool resend;
};

constexpr LaneRequest kLaneRequests[] = {
    {kFull, "  Communication_DealRefresh: Server %d Send 全功能放行授权 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no 全功能放行授权\n", true},
    {kTemporary, "  Communication_DealRefresh: Server %d Send 临时放行授权 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no 临时放行授权\n", true},
    {kCancel, "  Communication_DealRefresh: Server %d Send 取消临时放行授权 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no 取消临时放行授权\n", true},
    {kPayOk, "  Communication_DealRefresh: Server %d Send 收费确认 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Pay Ok Button\n", false},
    {kAuthException, "  Communication_DealRefresh: Server %d Send 认证异常报告 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no 认证异常报告\n", true},
    {kRemoteKey, "  Communication_DealRefresh: Server %d Send 遥控器开闸按键 !\n",
     "  Communication_DealRefresh: Server %d Receive Data no Remote Key Button\n", false},
};

constexpr const char *kPassRecordWrongText =
    "  Communication_DealRefresh: Server %d Receive Data no Refresh Send Pass Record\n";
constexpr const char *kPayByCardWrongText =
    "  Communication_DealRefresh: Server %d Receive Data no Refresh Send Pay By Card Record\n";

const LaneRequest *FindLaneRequest(uint8_t code) {
  for (const LaneRequest &r : kLaneRequests) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

bool IsServerCommand(uint8_t command) {
  switch (command) {
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_RESEARCH_DEVICE:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_WHITE_LIST:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_CAMERA_ADDRESS:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_RUNNING_MODE:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_NOTICE_PAY:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE:
      return true;
    default:
      return false;
  }
}

bool IsDownload(uint8_t code) {
  return code == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER ||
         code == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST ||
         code == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION ||
         code == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT;
}

uint16_t ResultOf(const DeviceCommServer *link) { return jux::bytes::GetU16Le(link->ucBody + 1); }

// ---- bodies ---------------------------------------------------------------------

void CopyText20(uint8_t *out, const char *text, size_t size) {
  memset(out, 0, 20);
  memcpy(out, text, strnlen(text, size < 20 ? size : 20));
}

void CopyDeviceId(uint8_t *out) {
  CopyText20(out, pDeviceParameterDeviceIdInfo->ucDeviceName, sizeof pDeviceParameterDeviceIdInfo->ucDeviceName);
}

void CopyVirtualName(uint8_t *out) {
  CopyText20(out, pDeviceParameterDynamicInfo->VirtualDeviceName,
             sizeof pDeviceParameterDynamicInfo->VirtualDeviceName);
}

// The identity: the virtual device name while a 0x2F request went out for
// the current vehicle, else the device id.
void CopyIdentity(uint8_t *out) {
  if (pBusinessFlowInfo != nullptr && pBusinessFlowInfo->ucVirtualRequestFlag != 0) {
    CopyVirtualName(out);
  } else {
    CopyDeviceId(out);
  }
}

// Bytes 0-50 shared by 0x33 and 0x3A (0x3A with the identity).
void VehicleBody(uint8_t code, uint8_t *body, bool identity) {
  const VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
  body[0] = code;
  memcpy(body + 1, v.ucVehiclePlateNumber, 10);
  memcpy(body + 11, v.ucVehiclePlateAuxNumber, 10);
  if (identity) {
    CopyIdentity(body + 21);
  } else {
    CopyDeviceId(body + 21);
  }
  jux::bytes::PutU32Le(body + 41, v.ulDateTime);
  body[45] = v.ucVehicleType;
  body[46] = v.ucPlateType;
  body[47] = v.ucVehicleBrand;
  jux::bytes::PutU16Le(body + 48, v.usReserved);
  body[50] = v.ucRecordType;
}

bool LaneInParkFull() {
  const uint8_t status = pBusinessFlowInfo->ucStatus;
  return status >= 0x40 && status <= 0x43;
}

// ---- uploads --------------------------------------------------------------------

bool DeductionsInUse() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  return d.ExistFlag_ReserveRS485 == '2' || d.ETC_DeviceType != 0;
}

constexpr uint8_t kPendingPass = 0x01;
constexpr uint8_t kPendingDeduction = 0x02;

// Deletes the acknowledged pass records; a failed delete is remembered.
void DeleteAcknowledgedPasses(DeviceCommServer *link) {
  const uint8_t n = link->ucPassRecordCount <= kPassRecordBatch ? link->ucPassRecordCount : 0;
  if (PassRecord_DeleteRecordRows(link->tPassRecordKeys, n) == 254) {
    Debug_PrintInformation(1, "  Communication_DealRefresh: Server %d acknowledged pass records not deleted yet\n",
                           link->ucServerNo);
    link->ucAcknowledgedPending |= kPendingPass;
    return;
  }
  link->ucAcknowledgedPending &= static_cast<uint8_t>(~kPendingPass);
  link->ucPassRecordCount = 0;
}

void MarkAcknowledgedDeduction(DeviceCommServer *link) {
  const uint8_t n = link->ucPayByCardRecordCount != 0 ? 1 : 0;
  if (PayByCardRecord_MarkRecordRows(&link->tPayByCardRecordKey, n, 1) == 254) {
    Debug_PrintInformation(1, "  Communication_DealRefresh: Server %d acknowledged deduction not marked yet\n",
                           link->ucServerNo);
    link->ucAcknowledgedPending |= kPendingDeduction;
    return;
  }
  link->ucAcknowledgedPending &= static_cast<uint8_t>(~kPendingDeduction);
  link->ucPayByCardRecordCount = 0;
}

// The uploads whose rows are remembered until their acknowledgement
// (index into tUploadInFlight).
enum UploadKind : uint8_t { kUploadPasses = 0, kUploadDeduction = 1 };

// The rows read for a new upload replace those of the earlier one of its
// kind: that upload's late acknowledgement can no longer name them.
void ForgetUpload(DeviceCommServer *link, UploadKind kind) {
  link->tUploadInFlight[kind].ucInFlight = 0;
  link->tUploadInFlight[kind].usReplyTimer = 0;
}

// Just sent with usRequestSerialNo: its acknowledgement settles its rows
// even after a lane request replaced the await, and until it comes or the
// reply wait has passed its rows go into no new upload.
void RememberUpload(DeviceCommServer *link, UploadKind kind) {
  link->tUploadInFlight[kind].usSerialNo = link->usRequestSerialNo;
  link->tUploadInFlight[kind].ucInFlight = 1;
  link->tUploadInFlight[kind].usReplyTimer = kReplyWait;
}

// An upload whose acknowledgement may still be on its way: a lane request
// replaced its await, and the heartbeat that followed asks for the records
// again. Read now, the same rows would go under a new serial and the
// server would get them twice; they wait for that acknowledgement or for
// the end of its reply wait, when they go again as after any time-out.
bool UploadAwaitsAcknowledgement(const DeviceCommServer *link, UploadKind kind) {
  const UploadInFlight &upload = link->tUploadInFlight[kind];
  return upload.ucInFlight != 0 && upload.usReplyTimer.load() != 0;
}

// The serial an awaited upload's reply must carry: the one the upload went
// with. A direct request sent while it is awaited (a payment code, a log
// report) moves usRequestSerialNo on, and comparing with that would take
// the upload's own acknowledgement for a stranger and send the rows again.
uint16_t AwaitedUploadSerial(const DeviceCommServer *link, UploadKind kind) {
  const UploadInFlight &upload = link->tUploadInFlight[kind];
  return upload.ucInFlight != 0 ? upload.usSerialNo : link->usRequestSerialNo;
}

bool UploadInFlightWith(const DeviceCommServer *link, uint16_t serial) {
  for (const UploadInFlight &upload : link->tUploadInFlight) {
    if (upload.ucInFlight != 0 && upload.usSerialNo == serial) return true;
  }
  return false;
}

// Before rows are read for an upload, the acknowledged ones must be gone:
// false while they cannot be (the link idles and tries after the next
// heartbeat instead of sending them again).
bool AcknowledgedSettled(DeviceCommServer *link) {
  if ((link->ucAcknowledgedPending & kPendingPass) != 0) DeleteAcknowledgedPasses(link);
  if ((link->ucAcknowledgedPending & kPendingDeduction) != 0) MarkAcknowledgedDeduction(link);
  return link->ucAcknowledgedPending == 0;
}

// Both links read their uploads from the same tables, from the first row.
// The cloud link uploads while the front link is not online; when the front
// link comes back while the cloud's batch waits for its acknowledgement, the
// front would read and send the very same rows, and both servers would
// acknowledge them. A link therefore leaves the rows to the other link while
// that link is online and awaits its own upload of the kind; it goes idle
// and looks again after its next heartbeat. Once the other link's wait ends
// (acknowledged, given up and sent again, or the link dropped), the rows are
// free again, so none is held back for longer than that wait.
bool OtherLinkAwaitsUpload(const DeviceCommServer *link, UploadKind kind, uint8_t command) {
  const DeviceCommServer *other = link == pDeviceCommCloudServer ? pDeviceCommFrontServer : pDeviceCommCloudServer;
  if (other == nullptr || other == link) return false;
  if (other->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE || other->tUploadInFlight[kind].ucInFlight == 0) {
    return false;
  }
  return other->usRequestWord == static_cast<uint16_t>(command << 8) || UploadAwaitsAcknowledgement(other, kind);
}

// The rows of the kind wait (the link goes idle and looks again after its
// next heartbeat) while an upload of them on this link or on the other one
// may still be acknowledged.
bool UploadHeldBack(DeviceCommServer *link, UploadKind kind, uint8_t command, const char *name) {
  const int server = link->ucServerNo;
  if (OtherLinkAwaitsUpload(link, kind, command)) {
    Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d %s awaited on the other link\n", server, name);
    Communication_GoIdle(link);
    return true;
  }
  if (UploadAwaitsAcknowledgement(link, kind)) {
    Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d %s of serial %d awaits its acknowledgement\n",
                           server, name, link->tUploadInFlight[kind].usSerialNo);
    Communication_GoIdle(link);
    return true;
  }
  return false;
}

uint8_t SendPassRecords(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  Debug_PrintInformation(4, "  Communication_DealRefresh: Server %d Send Pass Record !\n", server);
  if (!AcknowledgedSettled(link)) {
    Communication_GoIdle(link);
    return 0;
  }
  if (UploadHeldBack(link, kUploadPasses, kPassRecord, "Pass Record")) return 0;
  ForgetUpload(link, kUploadPasses);
  PassRecordEntry entries[kPassRecordBatch];
  const uint8_t k = PassRecord_FindRecordRows(entries, link->tPassRecordKeys, kPassRecordBatch);
  if (k == 255) {
    link->ucPassRecordCount = 0;
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d 打开通行记录文件失败 !\n", server);
    Communication_GoIdle(link);
    return 0;
  }
  link->ucPassRecordCount = k;
  if (k == 0) {
    // Counted afresh: every waiting deduction goes up on an idle link, not
    // only after the next payment moved a drifted counter.
    if (DeductionsInUse() && PayByCardRecord_CountForServer() != 0) {
      link->usRequestWord = kPayByCard;
    } else {
      Communication_GoIdle(link);
    }
    return 0;
  }
  Debug_PrintInformation(4, "  Communication_DealRefresh: Server 上传通行记录，使用数量=%d, 空闲数量=%d, 流水号=%d\n",
                         usPassRecordUseCount, usPassRecordFreeCount, link->usRequestSerialNo);
  uint8_t body[5 + sizeof(PassRecordEntry) * kPassRecordBatch];
  body[0] = kPassRecord;
  jux::bytes::PutU16Le(body + 1, usPassRecordUseCount);
  jux::bytes::PutU16Le(body + 3, usPassRecordFreeCount);
  memcpy(body + 5, entries, sizeof(PassRecordEntry) * k);
  if (Communication_SendWordRequest(link, kPassRecord, body, static_cast<uint16_t>(5 + sizeof(PassRecordEntry) * k)) !=
      0) {
    return 255;
  }
  RememberUpload(link, kUploadPasses);
  return 0;
}

uint8_t SendPayByCardRecord(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Send Pay By Card Record !\n", server);
  if (!AcknowledgedSettled(link)) {
    Communication_GoIdle(link);
    return 0;
  }
  if (UploadHeldBack(link, kUploadDeduction, kPayByCard, "Pay By Card Record")) return 0;
  ForgetUpload(link, kUploadDeduction);
  uint8_t body[1 + PayByCardRecord_ReadSize];
  const uint8_t k = PayByCardRecord_FindRecordRows(body + 1, &link->tPayByCardRecordKey, 1, 1);
  if (k == 255) {
    link->ucPayByCardRecordCount = 0;
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d 打开扣款记录文件失败 !\n", server);
    Communication_GoIdle(link);
    return 0;
  }
  link->ucPayByCardRecordCount = k;
  if (k == 0) {
    (void)PayByCardRecord_CountForServer();
    Communication_GoIdle(link);
    return 0;
  }
  Debug_PrintInformation(3, "  Communication_DealRefresh: Server 上传扣款记录，使用数量=%d, 空闲数量=%d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
  body[0] = kPayByCard;
  if (Communication_SendWordRequest(link, kPayByCard, body, sizeof body) != 0) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server 上传扣款记录，网络出错\n");
    return 255;
  }
  RememberUpload(link, kUploadDeduction);
  Debug_PrintInformation(3, "  Communication_DealRefresh: Server 上传扣款记录，成功上传\n");
  return 0;
}

void Accepted(DeviceCommServer *link) {
  ++link->usRequestSerialNo;
  link->usRequestWord = kHeartBeat;
}

// What differs between the acknowledgements of the two record uploads.
struct UploadReplyTexts {
  const char *name;         // in the late-reply line
  const char *statusError;  // result 21
  const char *failure;      // any other result
};
constexpr UploadReplyTexts kUploadReplyTexts[kServerUploadKinds] = {
    {"Pass Record", "  Communication_DealRefresh: Server %d Pass Record Status Error !\n",
     "  Communication_DealRefresh: Server %d Pass Record failure !\n"},
    {"Pay By Card Record", "  Communication_DealRefresh: Server %d Pay By Card Record Status Error !\n",
     "  Communication_DealRefresh: Server %d Pay By Card Record failure !\n"},
};

// Deletes (pass records) or marks (the deduction) exactly the rows the
// acknowledged frame carried.
void SettleUpload(DeviceCommServer *link, UploadKind kind) {
  if (kind == kUploadPasses) {
    DeleteAcknowledgedPasses(link);
  } else {
    MarkAcknowledgedDeduction(link);
  }
}

// Rows of the kind the server has not acknowledged yet.
unsigned RowsLeft(UploadKind kind) {
  return kind == kUploadPasses ? usPassRecordUseCount : usPayByCardRecordUseCount;
}

// The awaited reply to a record upload (0x38 or 0x3D). Only the reply with
// the serial that upload went with answers it: another (the server
// repeating an earlier acknowledgement, or one that crossed a resend) does
// not, and settling the rows on it would lose them for the server.
void UploadReply(DeviceCommServer *link, UploadKind kind) {
  const int server = link->ucServerNo;
  const uint16_t sent = AwaitedUploadSerial(link, kind);
  if (link->usLastSerialNo != sent) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d Receive Data SerialNumber(%d,%d) Mismatch\n",
                           server, link->usLastSerialNo, sent);
    return;
  }
  ForgetUpload(link, kind);
  switch (ResultOf(link)) {
    case 1:
      ++link->usRequestSerialNo;
      // Exactly the rows this frame carried, whatever came or went since.
      SettleUpload(link, kind);
      link->usRequestWord = kHeartBeat;
      return;
    case 19:
      Communication_SignInitOnRequest(link);
      return;
    case 21:
      Debug_PrintInformation(3, kUploadReplyTexts[kind].statusError, server);
      Communication_StatusError();
      Accepted(link);
      return;
    default:
      Debug_PrintInformation(3, kUploadReplyTexts[kind].failure, server);
      // Rows left: the same upload goes again when the wait runs out.
      if (RowsLeft(kind) == 0) Accepted(link);
      return;
  }
}

// The acknowledgement of a record upload (0x38 or 0x3D) whose await a lane
// request replaced: it still settles exactly the rows that upload carried,
// so they are not sent again. Neither the word nor the request serial
// changes: the lane's request goes on. true when the frame was such an
// acknowledgement.
bool LateUploadReply(DeviceCommServer *link, uint8_t command) {
  const UploadKind kind = command == kPassRecord ? kUploadPasses : kUploadDeduction;
  UploadInFlight &upload = link->tUploadInFlight[kind];
  if (upload.ucInFlight == 0 || link->usRequestWord == (command << 8)) return false;
  if ((link->ucReceiveHeader[9] & 0xF0) != 0x30) return false;
  const uint16_t serial = jux::bytes::GetU16Le(link->ucReceiveHeader + 10);
  if (serial != upload.usSerialNo) return false;
  upload.ucInFlight = 0;
  const uint16_t result = ResultOf(link);
  Debug_PrintInformation(3, "  Communication_DealRefresh: Server %d late %s reply, SerialNumber=%d, result=%d\n",
                         link->ucServerNo, kUploadReplyTexts[kind].name, serial, result);
  if (result == 1) SettleUpload(link, kind);
  return true;
}

// 0x34, 0x36, 0x3A, 0x3C: result 1 ends the wait, 19 signs in again, any
// other result keeps waiting.
void SimpleReply(DeviceCommServer *link) {
  switch (ResultOf(link)) {
    case 1:
      Accepted(link);
      return;
    case 19:
      Communication_SignInitOnRequest(link);
      return;
    default:
      return;
  }
}

uint8_t SendLaneRequest(DeviceCommServer *link, const LaneRequest &request) {
  uint8_t body[64] = {};
  const uint16_t length = Communication_BuildLaneRequest(request.code, body);
  Debug_PrintInformation(3, request.sendText, link->ucServerNo);
  return Communication_SendWordRequest(link, request.code, body, length);
}

uint8_t Await(DeviceCommServer *link, uint8_t code) {
  const LaneRequest *lane = FindLaneRequest(code);
  const char *wrongText = lane != nullptr ? lane->wrongText
                          : code == kPassRecord ? kPassRecordWrongText
                                                : kPayByCardWrongText;
  if (!Communication_AwaitReply(link, code, wrongText, lane == nullptr || lane->resend)) {
    // An upload's own wait ran out: its rows go again now, as the word says.
    if (lane == nullptr && link->usRequestWord == code) {
      link->tUploadInFlight[code == kPassRecord ? kUploadPasses : kUploadDeduction].usReplyTimer = 0;
    }
    return 0;
  }
  switch (code) {
    case kFull:
    case kTemporary:
      // Only the answer to the request awaited now: a late answer to a
      // request the lane has since replaced (another vehicle) must not open
      // for the vehicle waiting now.
      if (link->usLastSerialNo != link->usRequestSerialNo) {
        Debug_PrintInformation(3,
                               "  Communication_DealRefresh: Server %d Receive Data SerialNumber(%d,%d) Mismatch\n",
                               link->ucServerNo, link->usLastSerialNo, link->usRequestSerialNo);
        return 0;
      }
      if (g_authorizationReply != nullptr) return g_authorizationReply(link, code);
      return Communication_AuthorizationReply(link, code);
    case kPassRecord:
      UploadReply(link, kUploadPasses);
      return 0;
    case kPayByCard:
      UploadReply(link, kUploadDeduction);
      return 0;
    default:
      SimpleReply(link);
      return 0;
  }
}

// Once signed in, every reply the link waits for (and the payment-code
// result) answers a DES-coded request: only a reply coded with the shared
// key shows that its sender holds the key. A plain one (a server without
// the key, someone on the lot's network) is no reply at all: it grants,
// downloads, sets, acknowledges and keeps the link alive for nothing, and
// the wait for the real one goes on. Server requests have their own rule
// (Communication_ServerRequestCodingAccepted); the identify request 0x20
// stays plain.
void DropPlainReply(DeviceCommServer *link) {
  if (link->ucReceiveStatus != kReceiveFrame || Communication_ReceivedCoded(link)) return;
  const uint8_t command = link->ucBody[0];
  if (IsServerCommand(command) || command == kLogReport) return;
  if (Link_LogLineDue(link, LinkLogLine::kPlainReply)) {
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d plain reply 0x%02x dropped, DES coding required !\n",
                           link->ucServerNo, command);
  }
  link->ucReceiveStatus = kReceiveNothing;
}

// A coded reply without its command's layout or with a result the lane
// does not act on is no reply either: it acknowledges, sets, downloads and
// keeps the link alive for nothing. (The lane's own frames and blocks sent
// back are dropped by the receive step.)
void DropUnfitReply(DeviceCommServer *link) {
  if (link->ucReceiveStatus != kReceiveFrame) return;
  const uint8_t command = link->ucBody[0];
  if (IsServerCommand(command) || command == kLogReport) return;
  const char *why = Communication_ReplyRefusal(link);
  if (why == nullptr) return;
  if (Link_LogLineDue(link, LinkLogLine::kUnfitReply)) {
    Debug_PrintInformation(2, "  Communication_DealRefresh: Server %d reply 0x%02x of %u bytes dropped, %s !\n",
                           link->ucServerNo, command, static_cast<unsigned>(link->usBodyLength), why);
  }
  link->ucReceiveStatus = kReceiveNothing;
}

uint8_t Downloads(DeviceCommServer *link) {
  return g_download != nullptr ? g_download(link) : Communication_DealDownload(link);
}

// Step 5 of the online pass.
uint8_t WordStep(DeviceCommServer *link) {
  const uint16_t word = link->usRequestWord;
  const uint8_t low = static_cast<uint8_t>(word & 0xFF);
  const uint8_t high = static_cast<uint8_t>(word >> 8);
  if (high == 0) {
    if (low == kHeartBeat) return Communication_HeartBeatStep(link);
    if (low == kPassRecord) return SendPassRecords(link);
    if (low == kPayByCard) return SendPayByCardRecord(link);
    if (IsDownload(low)) return Downloads(link);
    if (const LaneRequest *lane = FindLaneRequest(low)) return SendLaneRequest(link, *lane);
    return 0;
  }
  if (low != 0) return 0;
  if (high == kHeartBeat) return Communication_HeartBeatStep(link);
  if (IsDownload(high)) return Downloads(link);
  if (high == kPassRecord || high == kPayByCard || FindLaneRequest(high) != nullptr) return Await(link, high);
  return 0;
}

void FeeText(uint16_t fee, char *out, size_t size) {
  if (fee % 10 == 0) {
    snprintf(out, size, "%d元", fee / 10);
  } else {
    snprintf(out, size, "%d.%d元", fee / 10, fee % 10);
  }
}

const char *PayCodeMessage(uint16_t result) {
  switch (result) {
    case 1: return "无效授权码";
    case 2: return "授权码已过期，请刷新后再扫";
    case 3: return "余额不足";
    case 4: return "扣款失败";
    case 5: return "请授权完成支付";
    case 6: return "处理中，请等待";
    case 7: return "不支持卡类型";
    case 8: return "没有账单需要支付";
    case 9: return "不需要支付停车费";
    case 10: return "正在扣费中，请不要重复支付";
    case 23: return "不支持的操作";
    default: return nullptr;
  }
}

}  // namespace

// ---- seams ------------------------------------------------------------------------

void Communication_SetServerCommandHandler(CommunicationServerCommandHandler handler) { g_serverCommand = handler; }
void Communication_SetAuthorizationReplyHandler(CommunicationAuthorizationReplyHandler handler) {
  g_authorizationReply = handler;
}
void Communication_SetDownloadHandler(CommunicationDownloadHandler handler) { g_download = handler; }

uint8_t Communication_ServerCommandOnlyMarked(DeviceCommServer * /*link*/) { return kServerCommandDone; }
uint8_t Communication_AuthorizationReplyAccepted(DeviceCommServer *link, uint8_t /*command*/) {
  Accepted(link);
  return 0;
}
uint8_t Communication_DownloadGoesIdle(DeviceCommServer *link) {
  // Idle until the next heartbeat, so the link keeps going.
  if ((link->usRequestWord & 0xFF) != 0) Communication_GoIdle(link);
  return 0;
}

// ---- word rules ---------------------------------------------------------------------

void Communication_DropBufferedReplies(DeviceCommServer *link) {
  uint8_t *buffer = link->ucReceiveBuffer;
  uint16_t kept = 0;
  uint16_t at = 0;
  const uint16_t count = link->usReceiveCount;
  while (at < count) {
    if (buffer[at] != kServerFrameStart) {
      ++at;  // bytes before a frame start: the parser skips them too
      continue;
    }
    if (count - at < 3) break;
    const uint16_t length = jux::bytes::GetU16Le(buffer + at + 1);
    const uint32_t frame = static_cast<uint32_t>(length) + 4;
    // A bad length or an incomplete frame: left for the parser to judge.
    if (length < kServerFrameMinLength || length > kServerFrameMaxLength || at + frame > count) break;
    const bool reply = (buffer[at + 9] & 0xF0) == 0x30;
    // The acknowledgement of a record upload in flight stays: it settles
    // its rows whatever request goes out now.
    const bool uploadAck = UploadInFlightWith(link, jux::bytes::GetU16Le(buffer + at + 10));
    if (!reply || uploadAck) {
      memmove(buffer + kept, buffer + at, frame);
      kept = static_cast<uint16_t>(kept + frame);
    }
    at = static_cast<uint16_t>(at + frame);
  }
  if (at < count) {
    memmove(buffer + kept, buffer + at, count - at);
    kept = static_cast<uint16_t>(kept + (count - at));
  }
  link->usReceiveCount = kept;
}

uint8_t Communication_SendWordRequest(DeviceCommServer *link, uint8_t code, const uint8_t *body, uint16_t length) {
  Communication_SendRequest(link, kServerCodingDes, body, length);
  if (link->cSendResult != 0) return 255;
  Communication_DropBufferedReplies(link);
  link->usLinkTimer = kReplyWait;
  link->usRequestWord = static_cast<uint16_t>(code << 8);
  return 0;
}

bool Communication_AwaitReply(DeviceCommServer *link, uint8_t code, const char *wrongText, bool resend) {
  const uint8_t status = link->ucReceiveStatus;
  if (status == kReceivePartial) {
    link->usLinkTimer = kReplyWait;
    return false;
  }
  if (status != kReceiveFrame) {
    if (link->usLinkTimer.load() != 0) return false;
    link->usRequestWord = resend ? code : kHeartBeat;
    return false;
  }
  link->usLinkTimer = kReplyWait;
  if (link->ucBody[0] != code) {
    if (wrongText != nullptr && Link_LogLineDue(link, LinkLogLine::kWrongReply))
      Debug_PrintInformation(3, wrongText, link->ucServerNo);
    return false;
  }
  link->ucReceiveStatus = kReceiveNothing;
  return true;
}

void Communication_GoIdle(DeviceCommServer *link) {
  link->usLinkTimer = link->ucServerNo == 1 ? Communication_HeartBeatSeconds() : 2;
  link->usRequestWord = kHeartBeat << 8;
}

void Communication_SignInitOnRequest(DeviceCommServer *link) {
  ++link->usRequestSerialNo;
  // At once, as on a fresh connection: the reply that asked for it reloaded
  // the timer, and a vehicle waiting for the server must not wait those 16 s
  // out (its wait may end in a network time-out opening meanwhile).
  link->usLinkTimer = 0;
  link->usRequestWord = kSignInit;
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_SIGN;
}

void Communication_StatusError() {
  Record_Recreate("Communication_DealRefresh", "WhiteList", WhiteList_Initialize, WhiteList_GetCount,
                  jux::records::kWhiteListClosedCost);
  memset(pDeviceParameterRunningInfo->WhiteListVersion, 0, sizeof pDeviceParameterRunningInfo->WhiteListVersion);
}

// ---- bodies ---------------------------------------------------------------------------

uint16_t Communication_BuildLaneRequest(uint8_t code, uint8_t *body) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const VehiclePlateEntry &v = b.tVehicle.tPlate;
  switch (code) {
    case kFull:
      b.ucVirtualRequestFlag = 1;
      memset(body, 0, 55);
      body[0] = kFull;
      memcpy(body + 1, v.ucVehiclePlateNumber, 10);
      memcpy(body + 11, v.ucVehiclePlateAuxNumber, 10);
      CopyVirtualName(body + 21);
      jux::bytes::PutU32Le(body + 41, v.ulDateTime);
      body[45] = v.ucVehicleType;
      body[46] = v.ucPlateType;
      body[47] = v.ucVehicleBrand;
      body[48] = v.ucEtcMatch;
      body[49] = v.ucObuPlateType;
      body[50] = v.ucObuPlateColor;
      jux::bytes::PutU32Le(body + 51, v.ulBalance);
      return 55;
    case kTemporary:
      memset(body, 0, 58);
      VehicleBody(kTemporary, body, false);
      body[51] = v.ucEtcMatch;
      body[52] = v.ucObuPlateType;
      body[53] = v.ucObuPlateColor;
      jux::bytes::PutU32Le(body + 54, v.ulBalance);
      return 58;
    case kAuthException:
      memset(body, 0, 57);
      VehicleBody(kAuthException, body, true);
      body[51] = LaneInParkFull() ? 1 : 2;
      return 57;
    case kCancel:
      memset(body, 0, 32);
      body[0] = kCancel;
      memcpy(body + 1, v.ucVehiclePlateNumber, 10);
      CopyIdentity(body + 11);
      return 32;
    case kPayOk:
      memset(body, 0, 22);
      body[0] = kPayOk;
      body[1] = 1;
      CopyIdentity(body + 2);
      return 22;
    case kRemoteKey:
      memset(body, 0, 32);
      body[0] = kRemoteKey;
      memcpy(body + 1, b.tRemoteMessage.ucKeyId, 10);
      body[11] = b.tRemoteMessage.ucMessageType;
      CopyIdentity(body + 12);
      return 32;
    default:
      return 0;
  }
}

// ---- the online pass ---------------------------------------------------------------------

uint8_t Communication_DealRefresh(DeviceCommServer *link) {
  Communication_ReceiveData(link);
  DropPlainReply(link);
  DropUnfitReply(link);
  if (link->ucReceiveStatus == kReceiveFrame) {
    link->usSilenceTimer = static_cast<uint16_t>(Communication_HeartBeatSeconds() * 8);
  } else if (link->usSilenceTimer.load() == 0) {
    Debug_PrintInformation(3, "  Communication_DealRefresh: 网络断开 1\n");
    return 255;
  }
  if (link->ucReceiveStatus == kReceiveError) {
    link->ucReceiveStatus = kReceiveNothing;
    Debug_PrintInformation(3, "  Communication_DealRefresh: 网络断开 2\n");
    return 255;
  }
  if (link->ucReceiveStatus == kReceiveFrame) {
    const uint8_t command = link->ucBody[0];
    if (command == kLogReport) {
      link->ucReceiveStatus = kReceiveNothing;
    } else if (command == kPayCode) {
      link->ucReceiveStatus = kReceiveNothing;
      Communication_DealPayCodeResult(link);
    } else if ((command == kPassRecord || command == kPayByCard) && LateUploadReply(link, command)) {
      link->ucReceiveStatus = kReceiveNothing;
    } else if (IsServerCommand(command)) {
      const uint8_t r = g_serverCommand != nullptr ? g_serverCommand(link) : Communication_DealUnaskedServerRequest(link);
      if (r == kServerCommandDropLink) return 255;
      if (r == kServerCommandEndPass) return 0;
      link->ucReceiveStatus = kReceiveNothing;
    }
  }
  return WordStep(link);
}

// ---- direct requests ------------------------------------------------------------------------

uint8_t Communication_SendDirect(const uint8_t *body, uint16_t length) {
  DeviceCommServer *link = pDeviceCommCloudServer;
  if (link->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE) return 254;
  ++link->usRequestSerialNo;
  Communication_SendRequest(link, kServerCodingDes, body, length);
  ++link->usRequestSerialNo;
  return link->cSendResult == 0 ? 0 : 255;
}

uint8_t Communication_SendPayCode(uint8_t wallet, uint8_t second, const uint8_t *code, uint8_t n, uint32_t value) {
  constexpr unsigned kLongest = kDesMaxPlainLength - 28;
  if (n > kLongest) return 255;
  uint8_t body[kDesMaxPlainLength] = {};
  body[0] = kPayCode;
  body[1] = wallet;
  body[2] = second;
  body[3] = n;
  if (n != 0) memcpy(body + 4, code, n);
  jux::bytes::PutU32Le(body + 4 + n, value);
  CopyIdentity(body + 8 + n);
  return Communication_SendDirect(body, static_cast<uint16_t>(n + 28));
}

uint8_t Bussiness_SendLogReport(uint8_t level, uint16_t code, const char *text) {
  if (level > pDeviceParameterDynamicInfo->ParaLog_InformationGrade) return 255;
  if (pDeviceCommCloudServer->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE) return 254;
  Debug_PrintInformation(3, "  Bussiness_SendLogReport: Server Send Log Report !\n");
  uint8_t body[132] = {};
  body[0] = kLogReport;
  body[1] = level;
  jux::bytes::PutU16Le(body + 2, code);
  if (text != nullptr) memcpy(body + 4, text, strnlen(text, 128));
  return Communication_SendDirect(body, sizeof body);
}

void Communication_DealPayCodeResult(DeviceCommServer *link) {
  const uint8_t *body = link->ucBody;
  const uint16_t result = ResultOf(link);
  Debug_PrintInformation(3, "  Communication_DealRefresh: 0x3E，付款码上传 回复包 响应结果=%d\n", result);
  char fee[24];
  FeeText(jux::bytes::GetU16Le(body + 13), fee, sizeof fee);
  const bool noPlate = body[3] == 0;
  char plate[16] = {};
  if (noPlate) {
    snprintf(plate, sizeof plate, "%s", "无车牌");
  } else {
    memcpy(plate, body + 3, strnlen(reinterpret_cast<const char *>(body + 3), 10));
  }
  if (result == 0) return;
  const char *message = PayCodeMessage(result);
  const char *shown = message;
  const char *spoken = message;
  if (message == nullptr) {
    spoken = "连接云失败，请联系管理员";
    shown = noPlate ? "请联系管理员" : spoken;
  }
  Business_Announce(64, 69, "付款码", fee, plate, shown, spoken);
}
