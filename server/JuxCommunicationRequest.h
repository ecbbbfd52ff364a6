// The protocol word of an online link and what it drives: the lane's
// requests (0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C), the pass-record and
// deduction uploads (0x38, 0x3D) with their acknowledgements, the requests
// sent directly without the word (0x3E payment code, 0x2A log report) and
// the payment-code result the server sends later.
//
// usRequestWord (ServerRequestWord):
//   code c in the low byte   send request c on the next pass
//   c << 8                   request c was sent, its reply is awaited
//   0x1300 with usLinkTimer  idle: nothing to do until the next heartbeat
// A request is posted by writing its code (Business_PostRequest); a post
// replaces whatever the word holds. Every send sets usLinkTimer to 16 s;
// when it runs out without the reply the request is sent again (0x36 and
// 0x3C are given up instead).
//
// Three seams leave room for the parts that build on the word: the server's
// unasked commands, the replies to the release-authorisation requests, and
// the versioned downloads. An empty seam keeps the behaviour described with
// it. Main thread only.
#pragma once

#include <cstdint>

struct DeviceCommServer;

// ---- seams ----------------------------------------------------------------------

// Results of a server-command handler.
inline constexpr uint8_t kServerCommandDone = 0;     // handled (and answered): go on to the word
inline constexpr uint8_t kServerCommandEndPass = 1;  // end this pass at once (the camera restarts)
inline constexpr uint8_t kServerCommandDropLink = 255;  // its reply could not be sent

// ---- test seams: the link's handlers replaced by doubles --------------------------
//
// The online pass calls its handlers directly: unasked server commands go to
// Communication_DealUnaskedServerRequest (JuxCommunicationRelease.h), the
// replies to the release-authorisation requests to
// Communication_AuthorizationReply (JuxCommunicationAuthorization.h), the
// versioned downloads to Communication_DealDownload
// (JuxCommunicationDownload.h). The setters below exist for tests only: a
// test of the bare link installs a double (the *OnlyMarked / *Accepted /
// *GoesIdle behaviours below, or its own); nullptr gives the production
// handler back.

// An unasked server command (0x20, 0x23, 0x24, 0x25, 0x26, 0x28, 0x29, 0x30,
// 0x31, 0x32, 0x35, 0x37, 0x72) arrived: the frame is in ucBody with
// ucReceiveStatus 0, the header in ucReceiveHeader. The handler carries it
// out and sends its reply (Communication_SendReply). After kServerCommandDone
// the frame is marked handled and the pass goes on to the protocol word.
using CommunicationServerCommandHandler = uint8_t (*)(DeviceCommServer *link);
void Communication_SetServerCommandHandler(CommunicationServerCommandHandler handler);
// The bare link's double: the command is only marked handled.
uint8_t Communication_ServerCommandOnlyMarked(DeviceCommServer *link);

// The reply to the awaited release-authorisation request (command 0x2F or
// 0x33, awaited as 0x2F00 / 0x3300) arrived: the frame is in ucBody, already
// marked handled, usLinkTimer reloaded with 16. The handler sets the word:
// 0x13 once the wait is decided (with usRequestSerialNo advanced), or leaves
// the await word so that the request is sent again when usLinkTimer runs
// out. Returns 0 to stay online, 255 to drop the link.
using CommunicationAuthorizationReplyHandler = uint8_t (*)(DeviceCommServer *link, uint8_t command);
void Communication_SetAuthorizationReplyHandler(CommunicationAuthorizationReplyHandler handler);
// The bare link's double: the reply ends the await (usRequestSerialNo + 1,
// word 0x13).
uint8_t Communication_AuthorizationReplyAccepted(DeviceCommServer *link, uint8_t command);

// The versioned downloads: the words 0x21, 0x22, 0x27, 0x3B and their awaits
// 0x2100, 0x2200, 0x2700, 0x3B00 are handed over whole (the receive status
// as the pass left it). Returns 0 to stay online, 255 to drop the link.
using CommunicationDownloadHandler = uint8_t (*)(DeviceCommServer *link);
void Communication_SetDownloadHandler(CommunicationDownloadHandler handler);
// The bare link's double: such a word goes idle until the next heartbeat.
uint8_t Communication_DownloadGoesIdle(DeviceCommServer *link);

// ---- word rules that the seams' handlers share ------------------------------------

// Send rules: frames body (DES) as a request of the link and sends it. 255
// when the send failed (the caller drops the link); else the buffered
// replies to earlier requests are dropped (server requests and a partial
// frame stay), usLinkTimer = 16, usRequestWord = code << 8, and 0.
uint8_t Communication_SendWordRequest(DeviceCommServer *link, uint8_t code, const uint8_t *body, uint16_t length);

// Common await rules for request code: true when a frame with the awaited
// command is there (usLinkTimer reloaded with 16, the frame marked handled).
// false when nothing more is to be done this pass: a partial frame (timer
// reloaded), nothing yet, a frame with another command (wrongText logged at
// level 3 with the server number, the frame left), or the time-out, when the
// word becomes code again (resend) or 0x13 (resend false).
bool Communication_AwaitReply(DeviceCommServer *link, uint8_t code, const char *wrongText, bool resend);

// Going idle: usLinkTimer = the heartbeat period (cloud) or 2 (front), word
// 0x1300.
void Communication_GoIdle(DeviceCommServer *link);
// Result 19 of any reply: usRequestSerialNo + 1, word 0x10, link state 33
// (sign in again on the open connection, at once: usLinkTimer 0).
void Communication_SignInitOnRequest(DeviceCommServer *link);
// Result 21 where handled: the white list emptied and its version cleared,
// so that the next white-list download starts from nothing.
void Communication_StatusError();

// Drops the whole frames still buffered that answer an earlier request
// (frame type 0x3_); server requests and a partially received frame stay.
void Communication_DropBufferedReplies(DeviceCommServer *link);

// The heartbeat words 0x13 and 0x1300 (sign-in and heartbeat module).
uint8_t Communication_HeartBeatStep(DeviceCommServer *link);

// ---- direct requests ------------------------------------------------------------

// Sends body directly on the cloud link, without the word and without
// awaiting anything: only while the cloud link is online (else 254). The
// request serial advances before and after the frame. 0 sent, 255 failed.
uint8_t Communication_SendDirect(const uint8_t *body, uint16_t length);

// Request 0x3E, a scanned payment code (n + 28 bytes): wallet and second
// byte of the scanner record, the code, the scanner record's u32 and the
// identity. 255 when the code is longer than a frame can carry (219 bytes).
uint8_t Communication_SendPayCode(uint8_t wallet, uint8_t second, const uint8_t *code, uint8_t n,
                                  uint32_t value);

// Request 0x2A, a log report: level, code and at most 128 bytes of text (no
// terminator when it fills them). 255 when level is above
// ParaLog_InformationGrade or the send failed, 254 when the cloud link is
// not online, 0 sent.
uint8_t Bussiness_SendLogReport(uint8_t level, uint16_t code, const char *text);

// The payment-code result (unasked frame 0x3E) in ucBody: logged, then shown
// and spoken unless the result is 0. Touches neither the word nor the lane.
void Communication_DealPayCodeResult(DeviceCommServer *link);

// ---- request bodies ---------------------------------------------------------------

// Builds the body of lane request code (0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C)
// from the lane record into body (at least 64 bytes); returns its length, 0
// for another code. 0x2F also sets the lane's virtual-request flag.
uint16_t Communication_BuildLaneRequest(uint8_t code, uint8_t *body);
