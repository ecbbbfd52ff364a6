// RTSP client of the camera client library: plays the camera's main or sub
// stream and hands every RTP payload (H.264 NAL units, fragments reassembled)
// to a frame callback, plus the frames the camera may push on a side channel
// of its own. Neither program starts it; it is offered with the library.
//
// Three threads per client: the control thread (connect, DESCRIBE, SETUP,
// PLAY, keep-alive, TEARDOWN, retry every 3 s), the receive thread and the
// side-channel thread. The callback runs on the receive or the side-channel
// thread (the two may overlap), must not block for long and must not call
// rtsp_stop.
#pragma once

#include <cstddef>
#include <cstdint>

// data/length: one NAL unit (or one side-channel frame). The start and end of
// playing come as payload type 0, timestamp 0, null data and length 1
// (playing) or 0 (ended).
using RtspFrameCallback = void (*)(void *user, uint8_t payload_type, uint32_t timestamp,
                                   const uint8_t *data, int length);

struct RtspClient;  // opaque; owned by the caller until rtsp_stop

// Transport flag: RTP interleaved over the RTSP connection, or RTP over UDP.
inline constexpr uint8_t kRtspTransportUdp = 0;
inline constexpr uint8_t kRtspTransportInterleaved = 1;
// Stream flag: "stream_main" or "stream_sub".
inline constexpr uint8_t kRtspStreamSub = 0;
inline constexpr uint8_t kRtspStreamMain = 1;

// Starts the control thread and returns the client; null when the address is
// null or longer than 31 characters, or memory or threads are short.
RtspClient *rtsp_start(const char *address, unsigned short port, uint8_t transport,
                       uint8_t stream, RtspFrameCallback callback, void *user);
// The same with the address as u32 in network byte order.
RtspClient *rtsp_start2(uint32_t address, unsigned short port, uint8_t transport,
                        uint8_t stream, RtspFrameCallback callback, void *user);
// Ignores null. Ends playing (TEARDOWN when a session stands, then the end
// notification), joins the threads and frees the client.
void rtsp_stop(RtspClient *client);
// 1 while playing, else 0 (also for null).
int rtsp_get_status(RtspClient *client);
