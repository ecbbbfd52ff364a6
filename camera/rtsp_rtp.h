// The pieces of the RTSP client that work on bytes alone: answer parsing, the
// H.264 depacketiser and the interleaved/UDP media receivers. Kept apart from
// the threads so that tests and the fuzz target drive them directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rtsp.h"

inline constexpr size_t kRtspFrameBufferSize = 2097152;  // rebuilt header byte included
inline constexpr int kRtspMaxPacket = 4096;              // interleaved length, UDP datagram
inline constexpr int kRtspInterleavedReadMs = 3000;      // one read of the interleaved stream
inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr size_t kRtspAnswerSize = 4096;          // 4,095 bytes and a terminator
inline constexpr size_t kRtspSessionSize = 64;           // 63 characters and a terminator
inline constexpr uint32_t kRtspSideMaxLength = 1048564;
inline constexpr size_t kRtspSideHeaderSize = 12;
inline constexpr uint8_t kRtpFuA = 28;
inline constexpr uint8_t kH264Sps = 7;
inline constexpr uint8_t kH264Aud = 9;
inline constexpr uint8_t kRtpH264PayloadType = 96;

// Copies the session id of an answer to out: the text behind "Session:",
// blanks skipped, up to ";", CR, LF, a blank or the end, at most 63
// characters. False (out empty) when there is no "Session:" or the id is
// empty.
bool rtsp_session_id(const char *answer, char (&out)[kRtspSessionSize]);
// The number behind "a=control:trackID=" (0 without it; digits past 65535
// are not taken).
uint16_t rtsp_track_id(const char *answer);
// The status code of an answer ("RTSP/1.0 200 OK" gives 200); 0 when the
// text does not start with a status line.
int rtsp_answer_status(const char *answer);
// True for an answer with a 2xx status: anything else refuses the request.
bool rtsp_answer_ok(const char *answer);
// Length of the first complete answer (head, blank line and a body of
// Content-Length bytes) in the first n bytes, 0 when it is not all there.
size_t rtsp_answer_length(const char *bytes, size_t n);

// Reassembles RFC 6184 payloads (single NAL units and FU-A fragments) into
// whole NAL units in a buffer of kRtspFrameBufferSize bytes owned by the
// caller. A lost fragment drops the unit under way and everything up to the
// next start fragment or single unit; for payload type 96 also everything up
// to the next sequence parameter set. A fragment of another timestamp than
// its unit's start is taken as a lost fragment: the two belong to different
// pictures.
class RtpDepacketiser {
 public:
  RtpDepacketiser(uint8_t *buffer, RtspFrameCallback callback, void *user)
      : buffer_(buffer), callback_(callback), user_(user) {}
  // With UDP, payload types above 99 never reach the callback.
  void set_interleaved(bool interleaved) { interleaved_ = interleaved; }
  void packet(const uint8_t *data, size_t n);
  // A new session numbers its packets afresh: the unit under way can never
  // be finished by its fragments and is dropped.
  void new_session() { length_ = 0; }
  // A packet that arrived cut (the first n bytes of it are here): whatever
  // it carried is lost, as if its sequence number had been missing.
  void lost(const uint8_t *data, size_t n);

  bool skipping() const { return skip_ != 0; }
  bool waiting_for_sps() const { return wait_sps_ != 0; }
  size_t assembled() const { return length_; }

 private:
  void deliver(uint8_t payload_type, uint32_t timestamp, const uint8_t *data, size_t n);

  uint8_t *buffer_;
  RtspFrameCallback callback_;
  void *user_;
  bool interleaved_ = true;
  size_t length_ = 0;  // bytes assembled, rebuilt header included; 0: no unit under way
  uint32_t unit_timestamp_ = 0;  // of the unit under way
  uint16_t last_sequence_ = 0;
  uint16_t skip_ = 0;
  uint16_t wait_sps_ = 0;
};

// Where a media receiver gets its bytes. Results follow socket_recv.
class RtspByteSource {
 public:
  virtual ~RtspByteSource() = default;
  // count (short on time-out), -1 error, -2 closed.
  virtual int recv(uint8_t *buffer, int n, int ms) = 0;
  // One receive without waiting: count, 0 nothing there, negative closed/error.
  virtual int recv_now(uint8_t *buffer, int n) = 0;
  // Looks without consuming or waiting: count, 0 nothing there, -1 failure.
  virtual int peek(uint8_t *buffer, int n) = 0;
};

// One receive step of the interleaved transport ("$", channel, length, RTP
// packet; RTSP answers in between are skipped, and so are frames on other
// channels, by their own length). media_packets counts the whole RTP packets
// of channel 0: the stream is alive only while it grows, whatever else
// arrives (keep-alive answers, control reports, stray bytes).
class InterleavedReceiver {
 public:
  enum Result { kNext, kLost };
  InterleavedReceiver(RtspByteSource &source, RtpDepacketiser &depacketiser,
                      std::atomic<uint32_t> &media_packets)
      : source_(source), depacketiser_(depacketiser), media_(media_packets) {}
  Result pass();

 private:
  void skip_answer();
  void drain();

  RtspByteSource &source_;
  RtpDepacketiser &depacketiser_;
  std::atomic<uint32_t> &media_;
  uint8_t packet_[kRtspMaxPacket];
};

// Runs the interleaved receiver over a byte buffer as if it had arrived on the
// RTSP connection, with a 2 MiB work buffer of its own; returns the units
// delivered. Not reentrant. Used by the fuzz target and the tests.
int rtsp_parse_interleaved(const uint8_t *data, size_t size, RtspFrameCallback callback,
                           void *user);
