#include "rtsp_rtp.h"

#include "buffer_source.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

constexpr int kReadMs = kRtspInterleavedReadMs;
constexpr int kAnswerPeek = 1024;
constexpr int kDrainPieces = 64;  // bounds a drain against a sender that never pauses

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool start_code_at(const uint8_t *payload, size_t n, size_t at) {
  return n >= at + 5 && payload[at] == 0 && payload[at + 1] == 0 && payload[at + 2] == 0 &&
         payload[at + 3] == 1;
}

// Case-insensitive search inside the first n bytes (answers may hold NULs).
const char *find_in(const char *bytes, size_t n, const char *what) {
  const size_t k = strlen(what);
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && tolower(static_cast<unsigned char>(bytes[i + j])) ==
                        tolower(static_cast<unsigned char>(what[j]))) {
      ++j;
    }
    if (j == k) return bytes + i;
  }
  return nullptr;
}

}  // namespace

bool rtsp_session_id(const char *answer, char (&out)[kRtspSessionSize]) {
  out[0] = '\0';
  if (answer == nullptr) return false;
  const char *p = strstr(answer, "Session:");
  if (p == nullptr) return false;
  p += strlen("Session:");
  while (is_blank(*p)) ++p;
  size_t n = 0;
  // The id ends where its parameters (";timeout=") or the line end; a longer
  // id than the field holds is cut.
  while (n < kRtspSessionSize - 1 && p[n] != '\0' && p[n] != ';' && p[n] != '\r' &&
         p[n] != '\n' && !is_blank(p[n])) {
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  return n > 0;
}

uint16_t rtsp_track_id(const char *answer) {
  if (answer == nullptr) return 0;
  const char *p = strstr(answer, "a=control:trackID=");
  if (p == nullptr) return 0;
  p += strlen("a=control:trackID=");
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    const uint32_t next = value * 10 + static_cast<uint32_t>(*p - '0');
    if (next > 0xFFFF) break;
    value = next;
    ++p;
  }
  return static_cast<uint16_t>(value);
}

int rtsp_answer_status(const char *answer) {
  if (answer == nullptr || strncmp(answer, "RTSP/", 5) != 0) return 0;
  const char *p = answer + 5;
  while (*p != '\0' && *p != ' ' && *p != '\r' && *p != '\n') ++p;  // the version
  if (*p != ' ') return 0;
  while (*p == ' ') ++p;
  int status = 0;
  for (int i = 0; i < 3; ++i, ++p) {
    if (*p < '0' || *p > '9') return 0;
    status = status * 10 + (*p - '0');
  }
  // Three digits and no more.
  return (*p >= '0' && *p <= '9') ? 0 : status;
}

bool rtsp_answer_ok(const char *answer) {
  const int status = rtsp_answer_status(answer);
  return status >= 200 && status <= 299;
}

size_t rtsp_answer_length(const char *bytes, size_t n) {
  const char *end = nullptr;
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (memcmp(bytes + i, "\r\n\r\n", 4) == 0) {
      end = bytes + i + 4;
      break;
    }
  }
  if (end == nullptr) return 0;
  const size_t head = static_cast<size_t>(end - bytes);
  size_t body = 0;
  if (const char *cl = find_in(bytes, head, "Content-Length:")) {
    const char *p = cl + strlen("Content-Length:");
    while (is_blank(*p)) ++p;
    while (*p >= '0' && *p <= '9' && body <= kRtspAnswerSize) {
      body = body * 10 + static_cast<size_t>(*p - '0');
      ++p;
    }
  }
  return head + body <= n ? head + body : 0;
}

void RtpDepacketiser::deliver(uint8_t payload_type, uint32_t timestamp, const uint8_t *data,
                              size_t n) {
  if (!interleaved_ && payload_type > 99) return;
  if (callback_ != nullptr) callback_(user_, payload_type, timestamp, data, static_cast<int>(n));
}

void RtpDepacketiser::lost(const uint8_t *data, size_t n) {
  length_ = 0;
  skip_ = 1;
  if (data == nullptr || n < kRtpHeaderSize) return;
  last_sequence_ = get_be16(data + 2);
  if ((data[1] & 0x7F) == kRtpH264PayloadType) wait_sps_ = 1;
}

void RtpDepacketiser::packet(const uint8_t *data, size_t n) {
  if (data == nullptr || n < kRtpHeaderSize) return;
  const uint8_t payload_type = data[1] & 0x7F;
  const uint16_t sequence = get_be16(data + 2);
  const uint32_t timestamp = get_be32(data + 4);
  const uint8_t *payload = data + 12;
  const size_t size = n - 12;

  const bool fragment = size >= 1 && (payload[0] & 0x1F) == kRtpFuA;
  const uint8_t fu_header = size >= 2 ? payload[1] : 0;
  // Start bit set, end and reserved bits clear.
  const bool start = fragment && size >= 2 && (fu_header & 0xE0) == 0x80;

  if (sequence != static_cast<uint16_t>(last_sequence_ + 1) && fragment) {
    // A fragment was lost: the unit under way is broken, and with it every
    // picture that refers to it until the next sequence parameter set.
    length_ = 0;
    skip_ = 1;
    if (payload_type == kRtpH264PayloadType) wait_sps_ = 1;
    last_sequence_ = sequence;
    return;
  }
  last_sequence_ = sequence;

  if (skip_ != 0) {
    if (fragment && !start) return;
    skip_ = 0;
  }

  if (wait_sps_ != 0 && payload_type == kRtpH264PayloadType) {
    int type = -1;
    if (!fragment) {
      if (size >= 1) type = payload[0] & 0x1F;
    } else if (size >= 2) {
      type = fu_header & 0x1F;
      // Some cameras send an access-unit delimiter whose fragments carry
      // further NAL units behind Annex B start codes.
      if (type == kH264Aud) {
        if (start && start_code_at(payload, size, 3)) {
          type = payload[7] & 0x1F;
        } else if (!start && start_code_at(payload, size, 2)) {
          type = payload[6] & 0x1F;
        }
      }
    }
    if (type != kH264Sps) return;
    wait_sps_ = 0;
  }

  if (!fragment) {
    deliver(payload_type, timestamp, payload, size);
    return;
  }
  if (size < 2) return;  // an indicator without its FU header carries nothing
  const size_t piece = size - 2;
  if (start) {
    buffer_[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (fu_header & 0x1F));
    memcpy(buffer_ + 1, payload + 2, piece);
    length_ = 1 + piece;
    unit_timestamp_ = timestamp;
  } else {
    // A continuation with no unit under way has no header to go with.
    if (length_ == 0) return;
    if (timestamp != unit_timestamp_) {
      // Another picture's fragment: the rest of this unit went missing, and
      // gluing the two would hand the decoder a picture that never was.
      lost(data, n);
      return;
    }
    if (length_ + piece > kRtspFrameBufferSize) {
      // Handing on the unit with a hole would give the decoder corrupt data:
      // drop all of it up to the next start fragment.
      length_ = 0;
      skip_ = 1;
      return;
    }
    memcpy(buffer_ + length_, payload + 2, piece);
    length_ += piece;
  }
  if ((fu_header & 0x40) != 0) {
    deliver(payload_type, timestamp, buffer_, length_);
    length_ = 0;
  }
}

InterleavedReceiver::Result InterleavedReceiver::pass() {
  uint8_t head[4];
  const int got = source_.recv(head, 4, kReadMs);
  if (got < 0) return kLost;
  if (got == 0) return kNext;
  if (got == 4 && memcmp(head, "RTSP", 4) == 0) {
    skip_answer();  // a keep-alive answer inside the media stream
    return kNext;
  }
  if (got == 4 && head[0] == '$') {
    const int length = get_be16(head + 2);
    if (length > kRtspMaxPacket) return kNext;  // not a frame header after all
    const int r = source_.recv(packet_, length, kReadMs);
    if (r < 0) return kLost;
    // Another channel (the camera's control reports) is passed over by its
    // own length, so that the media frame behind it stays whole.
    if (head[1] == 0 && r == length) {
      if (static_cast<size_t>(length) >= kRtpHeaderSize) media_.fetch_add(1);
      depacketiser_.packet(packet_, static_cast<size_t>(length));
    }
    return kNext;
  }
  drain();
  return kNext;
}

void InterleavedReceiver::skip_answer() {
  uint8_t look[kAnswerPeek];
  const int n = source_.peek(look, kAnswerPeek);
  if (n <= 0) return;
  const auto *dollar = static_cast<const uint8_t *>(memchr(look, '$', static_cast<size_t>(n)));
  int take = dollar != nullptr ? static_cast<int>(dollar - look) : n;
  while (take > 0) {
    const int r = source_.recv_now(look, take);
    if (r <= 0) break;
    take -= r;
  }
}

void InterleavedReceiver::drain() {
  for (int i = 0; i < kDrainPieces; ++i) {
    if (source_.recv_now(packet_, kRtspMaxPacket) <= 0) break;
  }
}

namespace {

using BufferSource = jux::camera::BufferSource<RtspByteSource>;

struct CountingCallback {
  RtspFrameCallback callback;
  void *user;
  int delivered = 0;
  static void forward(void *self, uint8_t type, uint32_t timestamp, const uint8_t *data,
                      int length) {
    auto *c = static_cast<CountingCallback *>(self);
    ++c->delivered;
    if (c->callback != nullptr) c->callback(c->user, type, timestamp, data, length);
  }
};

}  // namespace

int rtsp_parse_interleaved(const uint8_t *data, size_t size, RtspFrameCallback callback,
                           void *user) {
  static thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kRtspFrameBufferSize]);
  CountingCallback counting{callback, user};
  BufferSource source(data, size);
  RtpDepacketiser depacketiser(buffer.get(), &CountingCallback::forward, &counting);
  depacketiser.set_interleaved(true);
  std::atomic<uint32_t> media{0};
  InterleavedReceiver receiver(source, depacketiser, media);
  while (!source.exhausted()) {
    if (receiver.pass() == InterleavedReceiver::kLost) break;
  }
  return counting.delivered;
}
