// The frame of the cloud and front server links, the command codes carried
// in its first body byte, and the link record that owns a link's buffers.
//
// ServerFrame (all multi-byte fields little-endian, n = body bytes on the
// wire, the ciphertext length when the body is DES-coded):
//   0      start 0xA5
//   1..2   length L = n + 16 (offset 1 up to the last body byte)
//   3      protocol 0x03
//   4      link byte: 0 in device requests, the link's reply byte in replies
//   5..8   session id from the sign-in reply (zero before it)
//   9      frame type (device replies OR 0x30; server requests 0x2_)
//   10..11 serial
//   12     coding: 0x10 plain, 0x11 DES (a low nibble of 1 means DES)
//   13..16 nonce; the frame key of a DES body derives from these 4 bytes
//   17     body (byte 0 is the command code)
//   17+n   CRC-16/GSM over offset 1 .. L, u16
//   19+n   end 0x5A
// A whole frame is n + 20 bytes and must fit the 1024-byte receive buffer,
// so L is 17..1020 on receipt (room for the command byte at least).
#pragma once

#include <atomic>
#include <cstdint>

#include "JuxDeviceCommServer.h"

// ---- frame layout -----------------------------------------------------------

inline constexpr uint8_t kServerFrameStart = 0xA5;
inline constexpr uint8_t kServerFrameEnd = 0x5A;
inline constexpr uint8_t kServerFrameProtocol = 0x03;
inline constexpr uint8_t kServerCodingPlain = 0x10;
inline constexpr uint8_t kServerCodingDes = 0x11;
inline constexpr unsigned kServerFrameOverhead = 20;  // header + CRC + end byte
inline constexpr unsigned kServerFrameMinLength = 17;    // smallest L accepted
inline constexpr unsigned kServerFrameMaxLength = 1020;  // largest L that fits

// Whether the frame just received came DES-coded (the coding byte's low
// half is 1): what changes the lane must.
inline bool Communication_ReceivedCoded(const DeviceCommServer *link) { return (link->ucReceiveHeader[12] & 0x0F) == 1; }

// The 17 header bytes as they stand on the wire.
#pragma pack(push, 1)
struct ServerFrame {
  uint8_t ucStart;
  uint8_t ucLength[2];
  uint8_t ucProtocol;
  uint8_t ucLink;
  uint8_t ucSessionId[4];
  uint8_t ucFrameType;
  uint8_t ucSerialNo[2];
  uint8_t ucCoding;
  uint8_t ucNonce[4];
};
#pragma pack(pop)
static_assert(sizeof(ServerFrame) == kServerFrameHeaderLength);

// Command codes (body byte 0).
enum DeviceCommunicationCommand : uint8_t {
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_SIGN_INITIALIZE = 0x10,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_SIGN_IN = 0x11,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT = 0x13,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_RESEARCH_DEVICE = 0x20,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER = 0x21,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST = 0x22,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION = 0x23,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER = 0x24,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_WHITE_LIST = 0x25,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD = 0x26,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION = 0x27,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_CAMERA_ADDRESS = 0x28,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD = 0x29,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_LOG_REPORT = 0x2A,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_FULL_AUTHORIZATION = 0x2F,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL = 0x30,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_RUNNING_MODE = 0x31,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE = 0x32,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION = 0x33,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_CANCEL_TEMPORARY_AUTHORIZATION = 0x34,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_NOTICE_PAY = 0x35,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_OK_BUTTON = 0x36,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION = 0x37,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD = 0x38,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_AUTHENTICATION_EXCEPTION = 0x3A,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT = 0x3B,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REMOTE_KEY_BUTTON = 0x3C,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_BY_CARD_RECORD = 0x3D,
  DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_CODE = 0x3E,
  DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE = 0x72,
};

// Receive status (ucReceiveStatus), set by every receive step.
inline constexpr uint8_t kReceiveFrame = 0;      // a new valid frame is in ucBody
inline constexpr uint8_t kReceiveNothing = 1;    // nothing new / frame handled
inline constexpr uint8_t kReceivePartial = 2;    // no complete frame (or bad start/end)
inline constexpr uint8_t kReceiveRepeat = 251;   // repeat of the last server request
inline constexpr uint8_t kReceiveBadFrame = 253; // CRC, length or DES failure; buffer emptied
inline constexpr uint8_t kReceiveError = 255;    // socket error or closed

// ---- the link record ----------------------------------------------------------

// The record itself, with the two link globals, lives with the lane, which
// posts into it (JuxDeviceCommServer.h).

// Start values of both link records (global initialisation): everything
// zero, state 0, frame type 1, last serial 0xFFFF, last command 0xFF, the
// three entry points installed; cloud server 1 / reply link 3, front 2 / 2.
void Communication_ResetLinkRecords();

// The entry points are called through these; an empty entry is skipped
// (a missing ReceiveData reports "nothing new", a missing SendData failure).
void Communication_ReceiveData(DeviceCommServer *link);
void Communication_SendData(DeviceCommServer *link);
void Communication_ErrorDeal(DeviceCommServer *link);

// ---- frame writer -------------------------------------------------------------

// The frame key of a DES body: the first 8 bytes of DES-ECB, under the 8-byte
// device key, of the 4 nonce bytes padded with four 4s.
void Communication_FrameKey(const uint8_t nonce[4], const uint8_t deviceKey[8], uint8_t frameKey[8]);

// Writes one ServerFrame into out (at least 1024 bytes) and returns its
// length n + 20. With a coding whose low nibble is 1 the body is DES-coded
// under the frame key of nonce (at most 247 plain bytes); otherwise copied
// (at most 1004 bytes). A body too long for its coding writes nothing and
// returns 0, which the send step refuses.
uint16_t Communication_PackageSendData(uint8_t link, const uint8_t *session, uint8_t type,
                                       uint16_t serial, uint8_t coding, uint32_t nonce,
                                       const uint8_t *body, uint16_t length, uint8_t *out);

// Frames a request of this link (link byte 0, its frame type, request serial
// and nonce) into ucSendBuffer and sends it; the outcome is cSendResult.
void Communication_SendRequest(DeviceCommServer *link, uint8_t coding, const uint8_t *body,
                               uint16_t length);
// Frames a reply (reply byte, frame type OR 0x30, usLastSerialNo) and sends.
void Communication_SendReply(DeviceCommServer *link, uint8_t coding, const uint8_t *body,
                             uint16_t length);

// The device key as the DES routines take it (first 8 bytes of
// ucDeviceDesKey, zero-padded).
void Communication_DeviceKey(uint8_t key[8]);

// ---- sign-in, heartbeat and time sync -----------------------------------------

// One pass of the sign phase (link state 33): 0 stay, 255 drop the link.
// A plain sign-in reply signs the link in; its clock and running mode (and
// the white-list reset of result 21) are taken only from a coded one.
uint8_t Communication_DealSign(DeviceCommServer *link);
// One pass of the online phase (link state 48): 0 stay, 255 drop the link.
// The receive step (a reply that came plain is dropped there: once signed
// in, only coded replies count), the silence guard, the unasked server
// frames, then the protocol word (JuxCommunicationRequest.h).
uint8_t Communication_DealRefresh(DeviceCommServer *link);

// ParaCommunication_HeartBeatTimeOut in seconds; 0 counts as 16 (a period of
// 0 would drop the link on every pass).
uint16_t Communication_HeartBeatSeconds();

// The system clock the heartbeat's time rule compares with (seconds since
// 1970, UTC). Tests replace it; nullptr restores time().
using CommunicationTimeSource = int64_t (*)();
void Communication_SetSystemTimeSource(CommunicationTimeSource source);

// The first successful cloud sign-in after start-up asks for the whole
// pre-payment list. The flag belongs with the lane record; until that is
// wired it lives here and the global initialisation clears it.
void Communication_ResetFirstSignInFlag();
uint8_t Communication_FirstSignInFlag();
