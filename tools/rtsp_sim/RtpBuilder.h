// How the camera's RTSP server packs H.264 into RTP (RFC 3550 header, RFC
// 6184 single NAL units and FU-A fragments), the "$" framing of the
// interleaved transport, and the side-channel frame. Written on its own from
// the wire description so that the client's depacketiser is checked against
// an independent packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtspsim {

using Bytes = std::vector<uint8_t>;

struct RtpStream {
  uint8_t payload_type = 96;
  uint16_t sequence = 1;  // of the next packet
  uint32_t ssrc = 0x1D2C3B4A;
  size_t max_payload = 1400;  // bytes after the 12-byte header

  // One packet with the payload as it stands (a single NAL unit, or anything
  // a test wants to send); the sequence advances.
  Bytes packet(const Bytes &payload, uint32_t timestamp, bool marker = false);
  // A NAL unit (header byte first): one packet when it fits, else FU-A
  // fragments (indicator F|NRI|28, header S|E|type, the unit's bytes after
  // its header byte).
  std::vector<Bytes> nal(const Bytes &unit, uint32_t timestamp);
};

// An RTP packet with a hand-made payload and an explicit sequence.
Bytes rtp_packet(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, const Bytes &payload);
// "$", channel, u16 big-endian length, packet.
Bytes interleaved(const Bytes &packet, uint8_t channel = 0);
// 12-byte side-channel header (byte 1 payload type, u16 big-endian at 2,
// u32 big-endian timestamp at 4, u32 little-endian length at 8), payload.
Bytes side_frame(uint8_t payload_type, uint16_t number, uint32_t timestamp, const Bytes &payload);
// A NAL unit of the type with the NRI bits given and size - 1 bytes of
// filler that differ with the seed.
Bytes make_nal(uint8_t type, size_t size, uint8_t seed, uint8_t nri = 3);

}  // namespace rtspsim
