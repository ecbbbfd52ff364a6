// Unasked requests of a server on an online link: identify the device, push
// parameters or a white list, clear tables, ask for the pass records, re-address
// the camera, open or close the barrier, set the running mode or the free
// counts, announce a payment, order an upgrade.
//
// They are recognised by their command code alone, whatever the link awaits,
// and handled before the protocol word in the online pass. Each is answered at
// once (except 0x28, which restarts the camera, and 0x2A, which is ignored).
// Replies carry the link's reply byte, its frame type OR 0x30 and the
// request's serial (usLastSerialNo); the body starts with the command and the
// u16 result 1 and takes one of four forms:
//   short           3 bytes
//   id             23 bytes: + device id (20)
//   id and version 73 bytes: + device id (20) + hardware/software version (50)
//   version        11 bytes: + the 8-byte version now stored for the pushed data
// All are DES-coded but the identify reply (0x20), which is plain.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "JuxBusinessFlow.h"
#include "JuxCommunicationRequest.h"

struct DeviceCommServer;

// Whether the code is a server command handled here (0x20, 0x23, 0x24,
// 0x25, 0x26, 0x28, 0x29, 0x2A, 0x30, 0x31, 0x32, 0x35, 0x72).
bool Communication_IsServerCommand(uint8_t command);

// Whether a server request that changes the lane or its files (0x23 to
// 0x32, 0x35, 0x37, 0x72) must arrive DES-coded. The sign-in proves the
// device's key to the server, never the server's to the device: a frame
// coded with the shared key is the only sign that its sender holds it.
bool Communication_ServerRequestNeedsCoding(uint8_t command);
// False (logged, at most once a second) when the link's received frame is
// such a request sent plain; the caller then drops it unanswered. The
// identify request 0x20 passes either way.
bool Communication_ServerRequestCodingAccepted(const DeviceCommServer *link);

// Handles one server command whose decoded body (command byte first) is
// body[0 .. length): marks the link's frame handled (status 1), applies the
// command and sends its reply on link. Bytes a command reads beyond length
// read as 0. A code that is no server command is only marked handled.
// Outcome: kServerCommandDone (go on to the protocol word),
// kServerCommandEndPass (0x28: the camera restarts, the pass ends, the link
// stays), kServerCommandDropLink (the reply could not be sent).
uint8_t Communication_DealServerCommand(DeviceCommServer *link, const uint8_t *body, uint16_t length);
// The same for the frame the link received (ucBody, usBodyLength): the
// handler of a server command that is no release order.
uint8_t Communication_DealReceivedServerCommand(DeviceCommServer *link);

// A payment notice (0x35) that arrives while the transport-card reader
// deducts (reads, writes or settles a write: 128, 144, 160) or the ETC unit
// deducts (32, 33), or while the waiting exit has yet to take a finished
// deduction, is answered at once but waits; only the latest one is kept.
// Each main-loop step, before the links' passes, this applies it once the
// deduction has ended and the lane has taken its outcome.
void Communication_StepHeldNotice();
// Whether a notice waits.
bool Communication_NoticeHeld();

// ---- test seam: what the commands reach, redirected by tests ---------------------
//
// Production runs the defaults; tests replace an entry with a double (a
// recorder instead of the camera's reboot, the parameter list, the payment
// prompt).

struct ServerCommandHooks {
  // Parameter_Setting(items, length): applies a parameter-setting list.
  uint8_t (*ParameterSetting)(const uint8_t *items, uint16_t length);
  // Communication_Notice_Pay(notice, work, clips): shows and speaks the
  // payment request of a notice (work: 1024 bytes, cleared; clips: 256).
  void (*NoticePay)(const BusinessPaymentNotice *notice, char *work, uint8_t *clips);
  // Camera_SetIpAddress, Camera_Reboot (the barrier and the capture go
  // through the lane's camera outputs).
  uint8_t (*SetCameraAddress)();
  int (*RebootCamera)();
  // The 2 s wait between re-addressing and rebooting the camera.
  void (*Sleep)(uint32_t microseconds);
};
// Installs hooks; an entry left nullptr keeps its default: Parameter_Setting,
// Communication_Notice_Pay (JuxPaymentPrompt.h), the camera's operations,
// the resuming sleep. nullptr restores all.
void Communication_SetServerCommandHooks(const ServerCommandHooks *hooks);
// The hooks now in force (defaults filled in).
ServerCommandHooks Communication_ServerCommandHooks();

// The transport-card reader's state byte, flag byte and amount in fen, to
// which a payment notice hands a deduction (state 128: deduction
// requested). The server's wiring (JuxServerSeams.cpp) installs them at
// start-up; a null state means no reader, and the notice is only shown. (The ETC unit's state
// is reached through the lane's flow sources.)
struct ServerCommandPaymentDevices {
  uint8_t *readerState;
  uint8_t *readerFlag;
  uint32_t *readerAmount;
  // While the reader only reads a card (nothing written for its order, no
  // write of its own unsettled): the plate of the order it reads for (10
  // bytes; all zero before its read has gone out); nullptr otherwise, or
  // when no such entry is installed. A notice for another plate then takes
  // the reader at once instead of waiting for that read to end.
  const unsigned char *(*readerOnlyReadingFor)();
};
void Communication_SetPaymentDevices(const ServerCommandPaymentDevices &devices);
