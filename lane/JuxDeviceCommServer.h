// The server link records: one for the cloud server, one for the front
// server. The lane chooses a link and posts requests into it; the server
// link (server/, which builds on the lane) sends them, awaits the replies and
// keeps the link state.
//
// The lane reads the link state and writes the protocol word, the request
// serial and the exception count; everything else belongs to the server
// link. Main thread only, but for the two timers the tick runs down.
#pragma once

#include <atomic>
#include <cstdint>

#include "JuxPassRecord.h"

// Frame header length and the size of each link buffer (receive, body,
// send): a frame is at most 1024 bytes.
inline constexpr unsigned kServerFrameHeaderLength = 17;
inline constexpr unsigned kServerLinkBufferSize = 1024;
// Server requests remembered per link against resends.
inline constexpr unsigned kServerRecentRequests = 8;

// The protocol word: a request code to send, or a code shifted left by 8
// while its reply is awaited.
using ServerRequestWord = uint16_t;

// Record uploads remembered while their acknowledgement is due: pass
// records and deductions.
inline constexpr unsigned kServerUploadKinds = 2;
struct UploadInFlight {
  uint16_t usSerialNo;
  uint8_t ucInFlight;
  // Seconds its acknowledgement may still come (the reply wait of 16 s from
  // the send), run down by the tick. While it runs, its rows go into no new
  // upload, even when a lane request replaced the await.
  std::atomic<uint16_t> usReplyTimer;
};

// The lane's own coded frames, requests and replies, kept per command (the
// server link's table of the commands it codes): a reply whose decoded body
// equals one of the lane's requests of its command, under any nonce, is no
// reply. (The frame key depends only on the device key and the nonce in the
// plain header, DES codes each 8-byte block on its own, and the CRC uses no
// key: a server without the key can send these frames back, or put frames
// together from their blocks. The blocks that could stand first in a server
// frame are kept apart, by nonce, for both links: server/JuxReplyCheck.h.)
inline constexpr unsigned kServerOwnFrameCommands = 26;
inline constexpr unsigned kServerOwnFramesKept = 16;
struct OwnFrame {
  uint16_t usLength;        // plain body length; 0: an empty place
  uint64_t ullDigest;       // of the whole plain body
};
struct OwnFrameRing {
  OwnFrame tKept[kServerOwnFramesKept];
  uint8_t ucNext;
};

// Coded frames a link refuses (bad padding, the lane's own first block,
// an order or a reply outside its layout or values) that it bears within
// a minute: an honest server sends none, so one more drops the connection
// like a link error, and the link waits its reconnect back-off.
inline constexpr unsigned kServerRefusalsPerMinute = 10;

struct DeviceCommServer {
  int32_t iSocketNo;
  uint16_t usRetryCount;         // consecutive sign-in / heartbeat time-outs
  uint8_t ucConnectFailCount;    // consecutive connect failures
  char ucServerIp[32];           // dotted address the cloud link connects to
  uint8_t ucLinkStatus;          // link state (JuxEthernetLink.h)
  ServerRequestWord usRequestWord;
  uint8_t ucServerNo;            // 1 cloud, 2 front
  uint8_t ucReplyLink;           // link byte of device replies: 3 cloud, 2 front
  // Seconds; decremented once a second by the tick (a signal handler), so
  // each is read and written whole.
  std::atomic<uint16_t> usLinkTimer;
  std::atomic<uint16_t> usSilenceTimer;
  uint8_t ucSessionId[4];
  uint8_t ucFrameType;           // 1; 4 once an identify request of type 4 came
  void (*ReceiveData)(DeviceCommServer *link);
  uint16_t usReceiveCount;
  uint8_t ucReceiveBuffer[kServerLinkBufferSize];
  uint8_t ucReceiveStatus;
  uint8_t ucReceiveHeader[kServerFrameHeaderLength];
  uint16_t usBodyLength;
  uint8_t ucBody[kServerLinkBufferSize];  // zero behind usBodyLength
  uint16_t usLastSerialNo;
  uint8_t ucLastCommand;
  uint8_t ucNonce[4];
  void (*SendData)(DeviceCommServer *link);
  uint16_t usSendLength;
  uint8_t ucSendBuffer[kServerLinkBufferSize];
  uint16_t usRequestSerialNo;
  int8_t cSendResult;            // 0 sent, -1 failed
  uint8_t ucPassRecordCount;
  uint8_t ucPayByCardRecordCount;
  uint8_t ucServiceExceptionCount;
  void (*ErrorDeal)(DeviceCommServer *link);
  // A connect error already read from the socket (Linux reports it once):
  // kept until the connect window closes so the link backs off.
  int32_t iConnectError;
  // The rows the last upload frame carried (ucPassRecordCount pass records,
  // ucPayByCardRecordCount deductions): its acknowledgement deletes or marks
  // exactly these.
  RecordRowKey tPassRecordKeys[6];
  RecordRowKey tPayByCardRecordKey;
  // Acknowledged rows whose delete or mark failed (bit 0 pass records, bit 1
  // the deduction): retried before anything is read for the next upload, so
  // that the server never gets an acknowledged record twice.
  uint8_t ucAcknowledgedPending;
  // The uploads in flight, one per kind ([0] the pass records in
  // tPassRecordKeys, [1] the deduction in tPayByCardRecordKey): the serial
  // each went out with while its rows wait for the acknowledgement. A lane
  // request may replace the await; the acknowledgement still settles
  // exactly those rows.
  UploadInFlight tUploadInFlight[kServerUploadKinds];
  // The server requests taken lately, (serial, command) in a ring: a request
  // resent after other frames is still a repeat, neither carried out nor
  // answered again.
  uint16_t usRecentSerialNo[kServerRecentRequests];
  uint8_t ucRecentCommand[kServerRecentRequests];
  uint8_t ucRecentNext;
  // Monotonic milliseconds when the receive step last got bytes: a partial
  // frame that gets nothing new for a while is given up.
  int64_t llReceiveProgressMs;
  // The last kServerOwnFramesKept coded frames of each command this link
  // sent, across sign-ins (a server may hand out the same nonce again, and
  // a frame names its own nonce).
  OwnFrameRing tOwnFrames[kServerOwnFrameCommands];
  // Refused coded frames: how many since the minute that began at
  // llRefusalWindowMs (monotonic milliseconds).
  int64_t llRefusalWindowMs;
  uint8_t ucRefusalCount;
  // Set when the memory of the lane's own blocks was full and emptied: the
  // link's next receive step drops the connection, so that it signs in
  // again (and an honest server hands out a new nonce).
  uint8_t ucSignInAgain;
};

// The online link state: signed in, requests and heartbeats flow.
inline constexpr uint8_t kDeviceCommLinkOnline = 48;

extern DeviceCommServer tDeviceCommCloudServer;
extern DeviceCommServer tDeviceCommFrontServer;
extern DeviceCommServer *pDeviceCommCloudServer;
extern DeviceCommServer *pDeviceCommFrontServer;
