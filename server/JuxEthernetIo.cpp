// Receive, parse and send steps of a server link.
#include "JuxEthernetIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxBusinessFlow.h"
#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxCrc.h"
#include "JuxDES.h"
#include "JuxFileIo.h"
#include "JuxLinkLog.h"
#include "JuxOrderCheck.h"
#include "JuxReplyCheck.h"

namespace {

std::atomic<EthernetExitFunction> g_exit{nullptr};
std::atomic<EthernetClockFunction> g_clock{nullptr};

using Clock = std::chrono::steady_clock;

// A partial frame that gets no new bytes for this long is given up: a frame
// cut short would otherwise swallow everything behind it until the buffer
// fills.
constexpr int64_t kPartialGiveUpMs = 1500;
// Hex dumps of received bodies stop after this many bytes.
constexpr unsigned kLoggedBodyBytes = 64;

int64_t NowMs() { return Ethernet_NowMs(); }

void EndProcess(int status) {
  EthernetExitFunction replaced = g_exit.load();
  if (replaced != nullptr) {
    replaced(status);
    return;
  }
  exit(status);
}

// poll() that resumes after a signal with the time that remains. Returns
// poll's result; revents in *revents.
int PollResuming(int fd, short events, int ms, short *revents) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const int remaining = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    const int r = poll(&p, 1, remaining);
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}

void EmptyBuffer(DeviceCommServer *link) { link->usReceiveCount = 0; }

// Bodies that carry parameter values (a server's 0x24 setting request, the
// 0x21 parameter download) may hold codes 126/127 with keys and passwords:
// only their length is logged.
bool BodyIsSecret(const DeviceCommServer *link) {
  if (link->usBodyLength == 0) return false;
  const uint8_t command = link->ucBody[0];
  return command == DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER ||
         command == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER;
}

void LogFrame(const DeviceCommServer *link) {
  uint8_t status = 0;
  uint8_t subStatus = 0;
  if (pBusinessFlowInfo != nullptr) {
    status = pBusinessFlowInfo->ucStatus;
    subStatus = pBusinessFlowInfo->ucSubStatus;
  }
  Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive Data, Length=%d, Data=",
                         link->ucServerNo, link->usBodyLength);
  if (!BodyIsSecret(link)) {
    // The first bytes only (the length is on the line): whole dumps of long
    // frames from a misbehaving peer would fill the card.
    char text[3 * kLoggedBodyBytes + 5];
    const unsigned end = std::min<unsigned>(link->usBodyLength, kLoggedBodyBytes);
    size_t used = 0;
    for (unsigned i = 0; i < end; ++i) {
      snprintf(text + used, sizeof text - used, "%02x ", link->ucBody[i]);
      used += 3;
    }
    if (link->usBodyLength > kLoggedBodyBytes) snprintf(text + used, sizeof text - used, "... ");
    Debug_PrintInformation(4, "%s", text);
  }
  Debug_PrintInformation(4, ", Status=%d, SubStatus=%d\n", status, subStatus);
}

// Drops the frame being parsed (and everything behind it) as unusable.
void DiscardBad(DeviceCommServer *link) {
  EmptyBuffer(link);
  link->ucReceiveStatus = kReceiveBadFrame;
}

// Counts a coded frame refused for what it decodes to (bad padding, the
// lane's own first block, no command of the table, an order or a reply
// outside its layout or values). Beyond kServerRefusalsPerMinute within a minute the sender is
// taken for one without the key (an honest server sends none of them):
// status 255, and the link drops the connection and waits its reconnect
// back-off like after any link error. Returns true then.
bool TooManyRefusals(DeviceCommServer *link) {
  const int64_t now = NowMs();
  if (link->ucRefusalCount == 0 || now - link->llRefusalWindowMs >= 60'000 || now < link->llRefusalWindowMs) {
    link->llRefusalWindowMs = now;
    link->ucRefusalCount = 0;
  }
  if (link->ucRefusalCount < 255) ++link->ucRefusalCount;
  if (link->ucRefusalCount <= kServerRefusalsPerMinute) return false;
  // The count goes on across the reconnect: within the same minute the
  // next refused frame drops the new connection too.
  Debug_PrintInformation(2, "  Ethernet_ReceiveData: Server %d %u coded frames refused within a minute, link dropped !\n",
                         link->ucServerNo, static_cast<unsigned>(link->ucRefusalCount));
  EmptyBuffer(link);
  link->ucReceiveStatus = kReceiveError;
  return true;
}

bool RecentRequest(const DeviceCommServer *link, uint16_t serial, uint8_t command) {
  for (unsigned i = 0; i < kServerRecentRequests; ++i) {
    if (link->usRecentSerialNo[i] == serial && link->ucRecentCommand[i] == command) return true;
  }
  return false;
}

void RememberRequest(DeviceCommServer *link, uint16_t serial, uint8_t command) {
  const unsigned at = link->ucRecentNext % kServerRecentRequests;
  link->usRecentSerialNo[at] = serial;
  link->ucRecentCommand[at] = command;
  link->ucRecentNext = static_cast<uint8_t>((at + 1) % kServerRecentRequests);
}

// Whether a whole frame with a good end byte and CRC starts at offset at.
bool WholeFrameAt(const uint8_t *buffer, size_t count, size_t at) {
  if (buffer[at] != kServerFrameStart || count - at < kServerFrameOverhead) return false;
  const uint16_t length = jux::bytes::GetU16Le(buffer + at + 1);
  if (length < kServerFrameMinLength || length > kServerFrameMaxLength) return false;
  if (count - at < static_cast<size_t>(length) + 4) return false;
  if (buffer[at + length + 3] != kServerFrameEnd) return false;
  return JUX_CRC_16(buffer + at + 1, length) == jux::bytes::GetU16Le(buffer + at + length + 1);
}

// The offset of the first whole, good frame behind the head, or 0: such a
// frame inside the bytes a partial head claims proves the head wrong (a
// frame cut short, its length reaching into what followed it).
size_t LaterWholeFrame(const DeviceCommServer *link) {
  const uint8_t *buffer = link->ucReceiveBuffer;
  const size_t count = link->usReceiveCount;
  for (size_t at = 1; at + kServerFrameOverhead <= count; ++at) {
    if (WholeFrameAt(buffer, count, at)) return at;
  }
  return 0;
}

void DropFront(DeviceCommServer *link, size_t n) {
  if (n >= link->usReceiveCount) {
    EmptyBuffer(link);
    return;
  }
  memmove(link->ucReceiveBuffer, link->ucReceiveBuffer + n, link->usReceiveCount - n);
  link->usReceiveCount = static_cast<uint16_t>(link->usReceiveCount - n);
}

// A partial frame at the head. It stays (status 2) while it may still
// complete; it is dropped by its head byte, and the scan goes on, when a
// whole frame behind it proves it wrong or when no new bytes came for a
// while. Returns true when the head was dropped (parse again).
bool PartialHead(DeviceCommServer *link, bool fresh, bool lengthKnown) {
  const int server = link->ucServerNo;
  if (fresh) {
    if (const size_t at = LaterWholeFrame(link); at != 0) {
      if (Link_LogLineDue(link, LinkLogLine::kGivenUp))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d partial frame dropped, %u bytes skipped !\n",
                               server, static_cast<unsigned>(at));
      DropFront(link, at);
      return true;
    }
  } else if (NowMs() - link->llReceiveProgressMs >= kPartialGiveUpMs) {
    if (Link_LogLineDue(link, LinkLogLine::kGivenUp))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d partial frame dropped, %u bytes skipped !\n",
                             server, 1u);
    DropFront(link, 1);
    return true;
  }
  // Said once per arrival of bytes, not on every pass that waits.
  if (fresh) {
    if (!lengthKnown) {
      if (Link_LogLineDue(link, LinkLogLine::kShort1))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive data, but length no enough (1)!\n",
                               server);
    } else if (Link_LogLineDue(link, LinkLogLine::kShort2)) {
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive data, but length no enough (2)!\n",
                             server);
    }
  }
  link->ucReceiveStatus = kReceivePartial;
  return false;
}

// Parses what is buffered; fresh: bytes arrived in this step.
void Parse(DeviceCommServer *link, bool fresh) {
  uint8_t *buffer = link->ucReceiveBuffer;
  const int server = link->ucServerNo;
  uint16_t length = 0;
  for (;;) {
    // Step 5: the frame starts at the first 0xA5.
    const void *start = memchr(buffer, kServerFrameStart, link->usReceiveCount);
    if (start == nullptr) {
      if (Link_LogLineDue(link, LinkLogLine::kNoStart))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive data, but no 0xA5 !\n", server);
      EmptyBuffer(link);
      link->ucReceiveStatus = kReceivePartial;
      return;
    }
    DropFront(link, static_cast<const uint8_t *>(start) - buffer);
    if (link->usReceiveCount < kServerFrameOverhead) {
      if (PartialHead(link, fresh, false)) continue;
      return;
    }
    length = jux::bytes::GetU16Le(buffer + 1);
    // A length without room for the command byte, or one that could never
    // fit the buffer, is dropped at once like a CRC error: waiting for it
    // would read past the body or stall the link until the buffer overflows.
    if (length < kServerFrameMinLength || length > kServerFrameMaxLength) {
      if (Link_LogLineDue(link, LinkLogLine::kLength))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d receive data Length %d Error !\n", server,
                               length);
      DiscardBad(link);
      return;
    }
    if (link->usReceiveCount - 4 < length) {
      if (PartialHead(link, fresh, true)) continue;
      return;
    }
    break;
  }
  if (buffer[length + 3] != kServerFrameEnd) {
    if (Link_LogLineDue(link, LinkLogLine::kTail))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive data, but tail not 0x5A !\n", server);
    EmptyBuffer(link);
    link->ucReceiveStatus = kReceivePartial;
    return;
  }
  if (JUX_CRC_16(buffer + 1, length) != jux::bytes::GetU16Le(buffer + length + 1)) {
    if (Link_LogLineDue(link, LinkLogLine::kCrc))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d receive data CRC16 Error !\n", server);
    DiscardBad(link);
    return;
  }

  // Step 10: the body. Zeros behind it, so a short body never shows the
  // previous frame's bytes to a reader that looks further.
  const uint16_t wire = static_cast<uint16_t>(length - 16);
  memset(link->ucBody, 0, sizeof link->ucBody);
  if ((buffer[12] & 0x0F) == 1) {
    uint8_t deviceKey[8];
    uint8_t frameKey[8];
    Communication_DeviceKey(deviceKey);
    Communication_FrameKey(buffer + 13, deviceKey, frameKey);
    uint8_t plain = 0;
    if (wire <= kDesMaxCipherLength) {
      plain = ebc_des(buffer + kServerFrameHeaderLength, frameKey, 1, link->ucBody, static_cast<uint8_t>(wire));
    }
    memset(frameKey, 0, sizeof frameKey);
    memset(deviceKey, 0, sizeof deviceKey);
    if (plain == 0) {
      // Bad length or padding: the body cannot be trusted, like a CRC error.
      if (Link_LogLineDue(link, LinkLogLine::kDes))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d receive data DES Error !\n", server);
      memset(link->ucBody, 0, sizeof link->ucBody);
      DiscardBad(link);
      TooManyRefusals(link);
      return;
    }
    memset(link->ucBody + plain, 0, sizeof link->ucBody - plain);  // padding too
    link->usBodyLength = plain;
  } else {
    memcpy(link->ucBody, buffer + kServerFrameHeaderLength, wire);
    link->usBodyLength = wire;
  }

  // Step 11: keep the header, keep what follows the frame.
  memcpy(link->ucReceiveHeader, buffer, kServerFrameHeaderLength);
  const uint16_t frame = static_cast<uint16_t>(length + 4);
  if (link->usReceiveCount > frame) {
    memmove(buffer, buffer + frame, link->usReceiveCount - frame);
    link->usReceiveCount = static_cast<uint16_t>(link->usReceiveCount - frame);
  } else {
    EmptyBuffer(link);
  }

  LogFrame(link);

  // Step 13: a server request seen again with the same serial and command,
  // right after itself or behind a few other frames (a server that resends
  // an order it thinks lost): neither carried out nor answered again.
  const uint16_t serial = jux::bytes::GetU16Le(link->ucReceiveHeader + 10);
  const uint8_t command = link->ucBody[0];
  const bool request = (link->ucReceiveHeader[9] & 0xF0) == 0x20;
  // A plain server frame other than the identify request (an order, or a
  // reply, which once signed in must come DES-coded too) is handed on only
  // to be dropped by the online pass, or read by the sign phase, whose
  // replies are plain: it is no repeat and leaves no trace in the memory or
  // the last serial, or a forged plain frame (a request, or a reply
  // carrying an order's command) could shut out the server's own order
  // with that serial.
  if (!Communication_ReceivedCoded(link) &&
      !(request && command == DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_RESEARCH_DEVICE)) {
    link->ucReceiveStatus = kReceiveFrame;
    return;
  }
  // A coded frame carrying blocks the lane coded itself (sent back, or put
  // together from them) is none of the server's, whatever command it
  // claims: dropped here, before it is remembered, so it shuts out no
  // order of the server's with that serial either.
  if (Communication_ReceivedCoded(link)) {
    if (const char *why = Communication_OwnFrameRefusal(link)) {
      if (Link_LogLineDue(link, LinkLogLine::kOwnBlocks))
        Debug_PrintInformation(2, "  Ethernet_ReceiveData: Server %d %s 0x%02x of %u bytes dropped, %s !\n", server,
                               request ? "order" : "reply", command, static_cast<unsigned>(link->usBodyLength), why);
      link->ucReceiveStatus = kReceiveNothing;
      TooManyRefusals(link);
      return;
    }
    // A coded frame of no command of the table is ignored where it is
    // handled; it is counted here, as what random blocks mostly decode to.
    if (!Communication_CommandOfTheTable(command) && TooManyRefusals(link)) return;
    // A reply outside its command's layout is dropped where it is handled
    // (it may come while no reply is awaited); it is counted here.
    if (!request && Communication_ReplyRefusal(link) == kReplyNotItsLayout && TooManyRefusals(link)) return;
  }
  // An order outside its length or values is refused by the online pass;
  // like a plain one it leaves no trace here. A coded one is counted.
  if (request && Communication_OrderRefusal(link->ucBody, link->usBodyLength) != nullptr) {
    link->ucReceiveStatus = kReceiveFrame;
    if (Communication_ReceivedCoded(link) && Communication_CommandOfTheTable(command)) TooManyRefusals(link);
    return;
  }
  if (request && (RecentRequest(link, serial, command) ||
                  (serial == link->usLastSerialNo && command == link->ucLastCommand))) {
    link->ucReceiveStatus = kReceiveRepeat;
    if (Link_LogLineDue(link, LinkLogLine::kRepeat))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d receive repeat packet !\n", server);
    return;
  }
  if (request) RememberRequest(link, serial, command);
  link->usLastSerialNo = serial;
  link->ucLastCommand = command;
  link->ucReceiveStatus = kReceiveFrame;
}

}  // namespace

void Ethernet_ForgetRequest(DeviceCommServer *link, uint16_t serial, uint8_t command) {
  for (unsigned i = 0; i < kServerRecentRequests; ++i) {
    if (link->usRecentSerialNo[i] == serial && link->ucRecentCommand[i] == command) {
      link->usRecentSerialNo[i] = 0xFFFF;
      link->ucRecentCommand[i] = 0xFF;
    }
  }
  // The serial stays: it is the one the link's last reply went out with.
  if (link->usLastSerialNo == serial && link->ucLastCommand == command) link->ucLastCommand = 0xFF;
}

void Ethernet_SetExitFunction(EthernetExitFunction function) { g_exit.store(function); }
void Ethernet_SetClockFunction(EthernetClockFunction function) { g_clock.store(function); }

int64_t Ethernet_NowMs() {
  EthernetClockFunction replaced = g_clock.load();
  if (replaced != nullptr) return replaced();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void Ethernet_ReceiveData(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  Link_LogFlush(link);
  if (link->ucSignInAgain != 0) {
    // The memory of the lane's own blocks was emptied: a new sign-in (a new
    // nonce from an honest server) before any further frame is taken.
    link->ucSignInAgain = 0;
    Debug_PrintInformation(2, "  Ethernet_ReceiveData: Server %d signs in again under a new nonce !\n", server);
    EmptyBuffer(link);
    link->ucReceiveStatus = kReceiveError;
    return;
  }
  short revents = 0;
  const int ready = PollResuming(link->iSocketNo, POLLIN | POLLPRI, 0, &revents);
  if (ready < 0) {
    const int error = errno;
    if (Link_LogLineDue(link, LinkLogLine::kSelectError))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive Data Select ERROR %d !\n", server, error);
    if (error == ENOMEM) {
      Debug_PrintInformation(4, "  ENOMEM, restart !\n");
      EndProcess(error);
    }
    if (link->usReceiveCount == 0) {
      link->ucReceiveStatus = kReceiveNothing;
      return;
    }
    Parse(link, false);
    return;
  }
  if (ready == 0) {
    if (link->usReceiveCount == 0) {
      link->ucReceiveStatus = kReceiveNothing;
      return;
    }
    Parse(link, false);
    return;
  }
  if ((revents & POLLPRI) != 0) {
    if (Link_LogLineDue(link, LinkLogLine::kSocketError))
      Debug_PrintInformation(4,
                             "  Ethernet_ReceiveData: Server %d Receive Data Select SocketError, return error !\n",
                             server);
    link->ucReceiveStatus = kReceiveError;
    return;
  }
  const size_t room = kServerLinkBufferSize - link->usReceiveCount;
  if (room == 0) {
    // A full buffer always begins with a whole frame (no accepted length
    // exceeds it): deliver that first instead of asking for 0 bytes, which
    // would read as a closed connection and drop a link that was only sent
    // several frames at once.
    Parse(link, false);
    return;
  }
  bool fresh = false;
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    ssize_t got = -1;
    if ((revents & POLLNVAL) == 0) {
      do {
        got = recv(link->iSocketNo, link->ucReceiveBuffer + link->usReceiveCount, room, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) {
      if (Link_LogLineDue(link, LinkLogLine::kRecvError))
        Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d Receive Error, recv<=0 !\n", server);
      link->ucReceiveStatus = kReceiveError;
      return;
    }
    link->usReceiveCount = static_cast<uint16_t>(link->usReceiveCount + got);
    link->llReceiveProgressMs = NowMs();
    fresh = true;
  } else if (link->usReceiveCount == 0) {
    if (Link_LogLineDue(link, LinkLogLine::kFdIsSet))
      Debug_PrintInformation(4, "  Ethernet_ReceiveData: Server %d FD_ISSET Error !\n", server);
    link->ucReceiveStatus = kReceiveNothing;
    return;
  }
  Parse(link, fresh);
}

void Ethernet_SendData(DeviceCommServer *link) {
  const int server = link->ucServerNo;
  const uint16_t total = link->usSendLength;
  if (total == 0 || total > kServerLinkBufferSize) {
    Debug_PrintInformation(4, "  Ethernet_SendData: Server %d Send Data Length %d Error !\n", server, total);
    link->cSendResult = -1;
    return;
  }
  int retries = 3;
  size_t sent = 0;
  while (sent < total) {
    short revents = 0;
    const int ready = PollResuming(link->iSocketNo, POLLOUT | POLLPRI, 1000, &revents);
    if (ready == 0) {
      if (retries == 0) {
        Debug_PrintInformation(4, "  Ethernet_SendData: Server %d Send Data Select Timeout, return error !\n",
                               server);
        link->cSendResult = -1;
        return;
      }
      --retries;
      Debug_PrintInformation(4,
                             "  Ethernet_SendData: Server %d Send Data Select Timeout, lwip_send_enable count=%d !\n",
                             server, retries);
      jux::io::SleepMicroseconds(50);
      continue;
    }
    if (ready < 0) {
      const int error = errno;
      Debug_PrintInformation(4, "  Ethernet_SendData: Server %d Send Data Select ERROR %d !\n", server, error);
      if (error == ENOMEM) EndProcess(error);
      link->cSendResult = -1;
      return;
    }
    if ((revents & (POLLPRI | POLLNVAL)) != 0) {
      Debug_PrintInformation(4, "  Ethernet_SendData: Server %d Send Data Select SocketError, return error !\n",
                             server);
      link->cSendResult = -1;
      return;
    }
    ssize_t n;
    do {
      n = send(link->iSocketNo, link->ucSendBuffer + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // room went away; wait again
      link->cSendResult = -1;
      return;
    }
    // A short write leaves the rest for the next wait: a half-sent frame
    // would desynchronise the server's parser and still count as sent.
    sent += static_cast<size_t>(n);
  }
  link->cSendResult = 0;
}

void Ethernet_ErrorDeal(DeviceCommServer *link) {
  if (link->iSocketNo >= 0) {
    shutdown(link->iSocketNo, SHUT_RDWR);
    close(link->iSocketNo);
    link->iSocketNo = -1;
  }
  Debug_PrintInformation(2, "  Ethernet_ErrorDeal: Server %d UnLink !\n", link->ucServerNo);
  link->usLinkTimer = 5;
  link->ucConnectFailCount = 0;
  link->ucLinkStatus = 32;
}
