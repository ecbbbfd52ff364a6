// Event channel of the camera client library: the long-lived TCP link to the
// camera's event service (port 8200). It reconnects by itself, sends a
// heartbeat (optionally with the MD5 digest of the camera password),
// reassembles every event message in both wire forms, queues it and hands it
// to one sink function on a thread of its own.
//
// The channel knows nothing of the meaning of the events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log.h"

// The 32-byte header of every camera command and event message; on the wire
// every word is a little-endian u32 (use camera_header_decode/encode).
struct CameraMessageHeader {
  uint32_t u32Size;    // header plus payload, framing marks not counted
  uint32_t u32Type;
  uint32_t u32Result;  // reply result; framed events: fragment flags
  uint32_t u32Param;   // 1 in the heartbeat
  uint8_t au8Digest[16];  // heartbeat 0x1041: password digest; framed: bytes 8..11 the sequence
};
static_assert(sizeof(CameraMessageHeader) == 32, "wire layout");

inline constexpr uint16_t kEventServicePort = 8200;

// Message types of the event channel.
inline constexpr uint32_t kEvtpHeartbeat = 0x1007;         // to camera
inline constexpr uint32_t kEvtpHeartbeatPasswd = 0x1041;   // to camera, with digest
inline constexpr uint32_t kEvtpHeartbeatAnswer = 0x1008;   // from camera
inline constexpr uint32_t kEvtpHeartbeatPasswdAnswer = 0x1042;
inline constexpr uint32_t kEvtpPasswordRejected = 0xA00A0005;  // u32Result of 0x1042
inline constexpr uint32_t kEvtpPlateResult = 0x2002;
inline constexpr uint32_t kEvtpStateEvent = 0x20FC;
inline constexpr uint32_t kEvtpIoEvent = 0x20FE;
inline constexpr uint32_t kEvtpRs232Data = 0x20FF;
inline constexpr uint32_t kEvtpRs485Data = 0x2100;

// Wire limits and marks.
inline constexpr uint32_t kEvtpMaxType = 0x2100;
inline constexpr uint32_t kEvtpFramedMaxSize = 1500;
inline constexpr uint32_t kEvtpPlainMaxSize = 0x200020;
inline constexpr uint32_t kEvtpBufferSize = 2097152;  // largest event payload
inline constexpr uint32_t kEvtpFirstFragment = 0x80;
inline constexpr uint32_t kEvtpLastFragment = 0x40;
inline constexpr size_t kEvtpHeartbeatBodySize = 132;
// Events waiting for the callback thread, node headers counted; past this
// the oldest are dropped.
inline constexpr size_t kEvtpQueueMaxBytes = 16u << 20;

// Decodes/encodes the little-endian wire form (32 bytes).
CameraMessageHeader camera_header_decode(const uint8_t *bytes);
void camera_header_encode(const CameraMessageHeader &header, uint8_t *bytes);
// The sequence number of a framed event message (header bytes 24..27).
uint32_t camera_header_sequence(const CameraMessageHeader &header);
void camera_header_set_sequence(CameraMessageHeader &header, uint32_t sequence);

// Sink: events pass type, payload and its length; the link notifications
// pass type 0, null data and length 1 (online) or 0 (offline). Events run on
// the channel's callback thread, one at a time in arrival order; online and
// offline on its receive thread.
using EvtpSink = void (*)(void *user, uint32_t type, const void *data, int length);

struct EventChannel;  // opaque; owned by the caller until evtp_stop

// Starts the callback, receive and heartbeat-timer threads and returns the
// channel (null when memory or threads are short). The address is cut to 31
// characters, a non-null password to 130. log may be null.
EventChannel *evtp_start_passwd(const char *address, unsigned short port, LogHandle *log,
                                const char *password, EvtpSink sink, void *user);
EventChannel *evtp_start(const char *address, unsigned short port, LogHandle *log,
                         EvtpSink sink, void *user);
// Ignores null. Returns promptly even while connecting, reading or purging;
// joins the threads and frees the channel. Events still queued are dropped
// without an offline notification.
void evtp_stop(EventChannel *channel);
// 1 while the TCP connection stands (before any heartbeat answer), else 0.
int evtp_get_status(EventChannel *channel);

// Runs the channel's receive logic (lead bytes, both wire forms, reassembly,
// resynchronisation, drain, heartbeat answers) over a byte buffer as if it
// had arrived on the socket, handing each complete event to sink on the
// calling thread. Stops at the end of the buffer or at the first reason to
// disconnect. Returns the number of events delivered. Not reentrant (it
// keeps one 2 MiB work buffer per thread). Used by the fuzz target.
int evtp_parse_buffer(const uint8_t *data, size_t size, EvtpSink sink, void *user);
