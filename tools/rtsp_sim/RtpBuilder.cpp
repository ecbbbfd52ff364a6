/*
 * Builds the byte images the simulator sends: RTP packets with a 12-byte header, single-NAL and
 * FU-A payloads for H.264, "$" interleaved frames, side-channel frames and synthetic NAL units.
 * rtp_packet writes the fixed header. RtpStream::packet wraps it with the stream's advancing
 * sequence, its own SSRC and the marker bit, and RtpStream::nal picks either one packet or FU-A
 * fragments and sends each through packet. interleaved then wraps any finished packet for the RTSP
 * connection.
 */
#include "RtpBuilder.h"

#include <algorithm>

namespace rtspsim {

Bytes rtp_packet(uint8_t payload_type, uint16_t sequence, uint32_t timestamp,
                 const Bytes &payload) {
  Bytes p;
  p.reserve(12 + payload.size());
  p.push_back(0x80);  // version 2, no padding, extension or CSRC
  // Masking keeps the marker bit (top bit of byte 1) clear here; RtpStream::packet sets it
  // afterwards when asked.
  p.push_back(static_cast<uint8_t>(payload_type & 0x7F));
  p.push_back(static_cast<uint8_t>(sequence >> 8));
  p.push_back(static_cast<uint8_t>(sequence));
  // Timestamp goes big-endian into bytes 4 to 7.
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(timestamp >> shift));
  // A fixed SSRC fills bytes 8 to 11; RtpStream::packet overwrites these four bytes with the
  // stream's own ssrc.
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(0x1D2C3B4Au >> shift));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes RtpStream::packet(const Bytes &payload, uint32_t timestamp, bool marker) {
  // Post-increment uses the current number and advances it; as a uint16_t it wraps from 65535 to
  // 0.
  Bytes p = rtp_packet(payload_type, sequence++, timestamp, payload);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  if (marker) p[1] |= 0x80;
  return p;
}

std::vector<Bytes> RtpStream::nal(const Bytes &unit, uint32_t timestamp) {
  std::vector<Bytes> out;
  // A unit that fits goes whole in one packet, and every such packet carries the marker, including
  // the parameter-set units.
  if (unit.size() <= max_payload) {
    out.push_back(packet(unit, timestamp, true));
    return out;
  }
  // The FU indicator keeps the F and NRI bits of the NAL header and replaces the type with 28
  // (FU-A); the original type moves into the FU header below.
  const uint8_t indicator = static_cast<uint8_t>((unit[0] & 0xE0) | 28);
  const uint8_t type = unit[0] & 0x1F;
  // Each fragment spends two bytes on indicator and header, so max_payload must exceed 2. Example:
  // an 8192-byte unit with max_payload 1400 gives room 1398, and the 8191 bytes after the header
  // byte make five full fragments plus one of 1201, six packets in all.
  const size_t room = max_payload - 2;
  for (size_t at = 1; at < unit.size(); at += room) {
    const size_t n = std::min(room, unit.size() - at);
    uint8_t header = type;
    // The first fragment always starts at offset 1, so that is where the start bit goes.
    if (at == 1) header |= 0x80;
    // The end bit and the RTP marker both go only on the fragment that reaches the unit's last
    // byte.
    const bool last = at + n == unit.size();
    if (last) header |= 0x40;
    Bytes payload{indicator, header};
    payload.insert(payload.end(), unit.begin() + static_cast<std::ptrdiff_t>(at),
                   unit.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(packet(payload, timestamp, last));
  }
  return out;
}

// The length field takes the low 16 bits of the packet size, big-endian.
Bytes interleaved(const Bytes &packet, uint8_t channel) {
  Bytes f{'$', channel, static_cast<uint8_t>(packet.size() >> 8),
          static_cast<uint8_t>(packet.size())};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// The sequence number and timestamp are big-endian but the payload length is little-endian, at
// bytes 8 to 11.
Bytes side_frame(uint8_t payload_type, uint16_t number, uint32_t timestamp, const Bytes &payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes f{0x80,
          payload_type,
          static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number),
          static_cast<uint8_t>(timestamp >> 24),
          static_cast<uint8_t>(timestamp >> 16),
          static_cast<uint8_t>(timestamp >> 8),
          static_cast<uint8_t>(timestamp),
          static_cast<uint8_t>(n),
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes make_nal(uint8_t type, size_t size, uint8_t seed, uint8_t nri) {
  // A size of zero still yields a one-byte unit, so unit[0] always exists.
  Bytes unit(size == 0 ? 1 : size);
  unit[0] = static_cast<uint8_t>(((nri & 3) << 5) | (type & 0x1F));
  // Filler byte i is seed + 7*i truncated to 8 bits, so units with different seeds differ
  // throughout.
  for (size_t i = 1; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(seed + i * 7);
  return unit;
}

}  // namespace rtspsim
