// Frame writer, link records and the calls through their entry points.
#include "JuxCommunication.h"

#include <cstring>

#include "JuxByteOrder.h"
#include "JuxCrc.h"
#include "JuxDES.h"
#include "JuxDriverTable.h"
#include "JuxEthernetIo.h"
#include "JuxParameter.h"
#include "JuxReplyCheck.h"

namespace {

// Sets every field of one link record to its start value; serverNo and replyLink are the only
// values that differ between the two links.
void ResetLink(DeviceCommServer &link, uint8_t serverNo, uint8_t replyLink) {
  // The record holds atomics, so it is cleared field by field rather than
  // with memset.
  link.iSocketNo = -1;
  link.usRetryCount = 0;
  link.ucConnectFailCount = 0;
  memset(link.ucServerIp, 0, sizeof link.ucServerIp);
  link.ucLinkStatus = 0;
  link.usRequestWord = 0;
  link.ucServerNo = serverNo;
  link.ucReplyLink = replyLink;
  link.usLinkTimer = 0;
  link.usSilenceTimer = 0;
  memset(link.ucSessionId, 0, sizeof link.ucSessionId);
  link.ucFrameType = 1;
  // This entry point, ErrorDeal and SendData below are the Ethernet routines; the dispatch
  // functions further down reach them only through these fields.
  link.ReceiveData = Ethernet_ReceiveData;
  link.usReceiveCount = 0;
  memset(link.ucReceiveBuffer, 0, sizeof link.ucReceiveBuffer);
  link.ucReceiveStatus = kReceiveNothing;
  memset(link.ucReceiveHeader, 0, sizeof link.ucReceiveHeader);
  link.usBodyLength = 0;
  memset(link.ucBody, 0, sizeof link.ucBody);
  // The same start values as the 0xFF fill of the recent-serial and recent-command lists below.
  link.usLastSerialNo = 0xFFFF;
  link.ucLastCommand = 0xFF;
  memset(link.ucNonce, 0, sizeof link.ucNonce);
  link.SendData = Ethernet_SendData;
  link.usSendLength = 0;
  memset(link.ucSendBuffer, 0, sizeof link.ucSendBuffer);
  link.usRequestSerialNo = 0;
  link.cSendResult = 0;
  link.ucPassRecordCount = 0;
  link.ucPayByCardRecordCount = 0;
  link.ucServiceExceptionCount = 0;
  link.ErrorDeal = Ethernet_ErrorDeal;
  link.iConnectError = 0;
  memset(link.tPassRecordKeys, 0, sizeof link.tPassRecordKeys);
  memset(&link.tPayByCardRecordKey, 0, sizeof link.tPayByCardRecordKey);
  link.ucAcknowledgedPending = 0;
  // Each in-flight upload slot is cleared field by field, like the record itself.
  for (UploadInFlight &upload : link.tUploadInFlight) {
    upload.usSerialNo = 0;
    upload.ucInFlight = 0;
    upload.usReplyTimer = 0;
  }
  // memset fills bytes, so each 16-bit recent serial becomes 0xFFFF and each recent command 0xFF.
  memset(link.usRecentSerialNo, 0xFF, sizeof link.usRecentSerialNo);
  memset(link.ucRecentCommand, 0xFF, sizeof link.ucRecentCommand);
  link.ucRecentNext = 0;
  link.llReceiveProgressMs = 0;
  memset(link.tOwnFrames, 0, sizeof link.tOwnFrames);
  link.llRefusalWindowMs = 0;
  link.ucRefusalCount = 0;
  link.ucSignInAgain = 0;
}

// Builds the nonce little-endian, the reverse of the byte split in Communication_PackageSendData:
// bytes 01 02 03 04 give 0x04030201, which splits back to 01 02 03 04, so ucNonce reaches the wire
// unchanged.
uint32_t NonceWord(const uint8_t nonce[4]) {
  return static_cast<uint32_t>(nonce[0]) | (static_cast<uint32_t>(nonce[1]) << 8) |
         (static_cast<uint32_t>(nonce[2]) << 16) | (static_cast<uint32_t>(nonce[3]) << 24);
}

}  // namespace

// Points both link globals at their records before resetting them, then calls
// Communication_ForgetOwnBlocks as the last step.
void Communication_ResetLinkRecords() {
  pDeviceCommCloudServer = &tDeviceCommCloudServer;
  pDeviceCommFrontServer = &tDeviceCommFrontServer;
  ResetLink(tDeviceCommCloudServer, 1, 3);
  ResetLink(tDeviceCommFrontServer, 2, 2);
  Communication_ForgetOwnBlocks();
}

// A missing entry must not leave the outcome of an earlier call behind:
// the outcome fields are set first and the entry, when there is one,
// overwrites them.
void Communication_ReceiveData(DeviceCommServer *link) {
  link->ucReceiveStatus = kReceiveNothing;
  jux::driver::Call(link->ReceiveData, link);
}

void Communication_SendData(DeviceCommServer *link) {
  link->cSendResult = -1;
  jux::driver::Call(link->SendData, link);
}

void Communication_ErrorDeal(DeviceCommServer *link) { jux::driver::Call(link->ErrorDeal, link); }

void Communication_DeviceKey(uint8_t key[8]) {
  memset(key, 0, 8);
  // strnlen stops at the first zero byte or at 8, so a shorter key is zero-padded: "ABC" gives
  // 'A', 'B', 'C' and five zeros.
  memcpy(key, pDeviceParameterDeviceIdInfo->ucDeviceDesKey,
         strnlen(pDeviceParameterDeviceIdInfo->ucDeviceDesKey, 8));
}

void Communication_FrameKey(const uint8_t nonce[4], const uint8_t deviceKey[8], uint8_t frameKey[8]) {
  // Four bytes pad to one block with four 4s: one DES block under the key.
  uint8_t block[8] = {nonce[0], nonce[1], nonce[2], nonce[3], 4, 4, 4, 4};
  // The block depends only on the nonce, so under one device key each distinct nonce gives its own
  // frame key.
  des(block, deviceKey, 0, frameKey);
}

uint16_t Communication_PackageSendData(uint8_t link, const uint8_t *session, uint8_t type,
                                       uint16_t serial, uint8_t coding, uint32_t nonce,
                                       const uint8_t *body, uint16_t length, uint8_t *out) {
  // Only the low nibble decides, so 0x11 and 0x01 both mean DES.
  const bool des_body = (coding & 0x0F) == 1;
  // Checked before any byte of out is written, so a refused body leaves out untouched.
  if (des_body ? length > kDesMaxPlainLength
               : length > kServerLinkBufferSize - kServerFrameOverhead) {
    return 0;
  }
  out[0] = kServerFrameStart;
  // The length at offsets 1..2 is written last, once the body length on the wire is known.
  out[3] = kServerFrameProtocol;
  out[4] = link;
  memcpy(out + 5, session, 4);
  out[9] = type;
  jux::bytes::PutU16Le(out + 10, serial);
  out[12] = coding;
  const uint8_t nonceBytes[4] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8),
                                 static_cast<uint8_t>(nonce >> 16), static_cast<uint8_t>(nonce >> 24)};
  memcpy(out + 13, nonceBytes, 4);

  uint16_t n = length;
  if (des_body) {
    uint8_t deviceKey[8];
    uint8_t frameKey[8];
    Communication_DeviceKey(deviceKey);
    Communication_FrameKey(nonceBytes, deviceKey, frameKey);
    // ebc_des returns the ciphertext length, which becomes n; the byte cast holds because length
    // passed the DES limit above.
    n = ebc_des(body, frameKey, 0, out + kServerFrameHeaderLength, static_cast<uint8_t>(length));
    // Both keys are wiped from the stack once the body is coded.
    memset(frameKey, 0, sizeof frameKey);
    memset(deviceKey, 0, sizeof deviceKey);
  } else if (length != 0) {
    // An empty plain body copies nothing, so body is not read.
    memcpy(out + kServerFrameHeaderLength, body, length);
  }
  // L counts offset 1 through the last body byte: the 16 header bytes after the start byte plus n.
  const uint16_t total = static_cast<uint16_t>(n + 16);
  jux::bytes::PutU16Le(out + 1, total);
  // The CRC covers offsets 1 to L and sits right behind the body.
  jux::bytes::PutU16Le(out + kServerFrameHeaderLength + n, JUX_CRC_16(out + 1, total));
  out[kServerFrameHeaderLength + n + 2] = kServerFrameEnd;
  // Example: a 5-byte plain body gives n 5, L 21, the CRC at 22..23, the end byte at 24, and a
  // return of 25.
  return static_cast<uint16_t>(n + kServerFrameOverhead);
}

void Communication_SendRequest(DeviceCommServer *link, uint8_t coding, const uint8_t *body,
                               uint16_t length) {
  // Requests carry link byte 0 and the link's own request serial.
  link->usSendLength = Communication_PackageSendData(0, link->ucSessionId, link->ucFrameType,
                                                     link->usRequestSerialNo, coding,
                                                     NonceWord(link->ucNonce), body, length,
                                                     link->ucSendBuffer);
  // Kept before it goes out: bytes of it may reach the wire even when the
  // send fails.
  if ((coding & 0x0F) == 1 && link->usSendLength != 0) {
    Communication_RememberOwnFrame(link, body, length, link->ucNonce);
  }
  Communication_SendData(link);
}

void Communication_SendReply(DeviceCommServer *link, uint8_t coding, const uint8_t *body,
                             uint16_t length) {
  // Replies carry the link's reply byte, the frame type OR 0x30 and usLastSerialNo in place of the
  // request fields.
  link->usSendLength = Communication_PackageSendData(
      link->ucReplyLink, link->ucSessionId, static_cast<uint8_t>(link->ucFrameType | 0x30),
      link->usLastSerialNo, coding, NonceWord(link->ucNonce), body, length, link->ucSendBuffer);
  // As for requests, a DES reply is remembered before it is sent, and only when it was framed.
  if ((coding & 0x0F) == 1 && link->usSendLength != 0) {
    Communication_RememberOwnFrame(link, body, length, link->ucNonce);
  }
  // A zero usSendLength still reaches the send step.
  Communication_SendData(link);
}
