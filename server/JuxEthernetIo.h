// Socket steps of a server link: the non-blocking receive-and-parse step,
// the bounded send step and the spare error entry. They are installed as the
// link record's ReceiveData, SendData and ErrorDeal entries and always
// called through them (Communication_ReceiveData and friends).
#pragma once

#include <cstdint>

struct DeviceCommServer;

// One receive step: a zero-time-out wait, at most one recv, then the parse
// of what is buffered. At most one frame is delivered per step; bytes behind
// it stay for the next step. The outcome is ucReceiveStatus:
//   0   a new valid frame: header in ucReceiveHeader, decoded body in ucBody
//       (usBodyLength bytes, zeros behind them)
//   1   nothing new, or a coded frame carrying a block the lane coded
//       itself (JuxReplyCheck.h), dropped and not remembered
//   2   no complete frame yet, or a frame dropped for a bad start or end;
//       a partial frame is given up (its head byte skipped, the scan goes
//       on) when a whole good frame behind it proves it wrong or when no
//       new bytes came for 1.5 s
//   251 a repeat of a server request taken lately (same serial and command
//       as one of the last kServerRecentRequests)
//   253 CRC mismatch, length below 17 or above 1020, or a DES body that does
//       not decrypt; the buffer was emptied
//   255 socket error or connection closed
void Ethernet_ReceiveData(DeviceCommServer *link);

// Sends usSendLength bytes of ucSendBuffer, all of them: every wait for room
// is at most 1 s and at most four waits time out (retries logged) before
// cSendResult becomes -1; 0 once the whole frame is out. A wait cut short by
// a signal resumes with the time that remains. A length of 0 (a body the
// writer refused) fails at once.
void Ethernet_SendData(DeviceCommServer *link);

// Forgets a server request taken lately (its serial and command), so that
// the same request sent again is carried out and answered again instead of
// being dropped as a repeat: for a push that had no effect (the card or the
// table refused it). Does nothing when the request is not remembered.
void Ethernet_ForgetRequest(DeviceCommServer *link, uint16_t serial, uint8_t command);

// Closes the socket and puts the link back to idle (state 32, 5 s timer).
void Ethernet_ErrorDeal(DeviceCommServer *link);

// The process end taken when a socket wait fails with ENOMEM (exit status
// errno). Tests replace it; nullptr restores exit().
using EthernetExitFunction = void (*)(int status);
void Ethernet_SetExitFunction(EthernetExitFunction function);

// Monotonic milliseconds for the partial-frame give-up and the rate limit
// of the link's error lines (JuxLinkLog.h). Tests replace it; nullptr
// restores the steady clock.
using EthernetClockFunction = int64_t (*)();
void Ethernet_SetClockFunction(EthernetClockFunction function);
int64_t Ethernet_NowMs();
