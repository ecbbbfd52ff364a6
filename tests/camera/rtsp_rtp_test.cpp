// The RTSP client's byte-level pieces: answer parsing, the H.264
// depacketiser and the interleaved receiver, driven without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "RtpBuilder.h"
#include "rtsp_rtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_rtsp_rtp_test {

inline namespace local {

using rtspsim::Bytes;

// One unit as a callback reported it. operator== lets EXPECT_EQ compare whole vectors of units,
// and PrintTo below prints them when a check fails.
struct Unit {
  uint8_t payload_type;
  uint32_t timestamp;
  Bytes data;
  bool operator==(const Unit &o) const {
    return payload_type == o.payload_type && timestamp == o.timestamp && data == o.data;
  }
};

// gtest finds this overload for failure messages. It prints at most the first 16 bytes in hex,
// then switches the stream back to decimal for the size.
void PrintTo(const Unit &u, std::ostream *os) {
  *os << "pt " << int(u.payload_type) << " ts " << u.timestamp << " [";
  for (size_t i = 0; i < u.data.size() && i < 16; ++i) *os << std::hex << int(u.data[i]) << ' ';
  *os << (u.data.size() > 16 ? "..." : "") << std::dec << "] (" << u.data.size() << " bytes)";
}

// Callback for both the depacketiser and the interleaved parser; user points at the test's
// vector<Unit>. A null data pointer is recorded as an empty unit instead of being copied.
void collect(void *user, uint8_t type, uint32_t timestamp, const uint8_t *data, int length) {
  auto *units = static_cast<std::vector<Unit> *>(user);
  units->push_back({type, timestamp, data == nullptr ? Bytes{} : Bytes(data, data + length)});
}

// A payload sent with an explicit sequence number.
struct Sent {
  // Setting the sequence number explicitly lets a case leave gaps, which count as loss, or wrap
  // from 65535 to 0.
  uint16_t sequence;
  Bytes payload;
};

struct DepacketiserCase {
  const char *name;
  uint8_t payload_type;
  std::vector<Sent> packets;
  std::vector<Bytes> units;  // delivered, in order, all with the case's payload type
  // The expected value of waiting_for_sps() after the case's last packet.
  bool waiting_for_sps_after = false;
};

// Fragments use an indicator byte followed by an FU header in which 0x80 marks a start fragment
// and 0x40 an end fragment. The rebuilt header keeps the indicator's top three bits and takes the
// FU header's low five bits: 0x7C & 0xE0 | 0x85 & 0x1F = 0x60 | 0x05 = 0x65, and 0xBC with 0x81
// gives 0xA0 | 0x01 = 0xA1. After a loss, type 96 drops units until one of type 7 (0x67), while
// type 97 resumes at the next whole unit.
const std::vector<DepacketiserCase> kCases = {
    {"single NAL unit passes unchanged", 96, {{1, {0x67, 0x42, 0x00, 0x1F}}},
     {{0x67, 0x42, 0x00, 0x1F}}},
    {"empty payload passes as it is", 97, {{1, {}}}, {{}}},
    {"three fragments make one unit, header from indicator NRI and FU type", 96,
     {{1, {0x7C, 0x85, 0xA1, 0xA2}}, {2, {0x7C, 0x05, 0xA3}}, {3, {0x7C, 0x45, 0xA4, 0xA5}}},
     {{0x65, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
    {"forbidden bit and low NRI of the indicator are kept", 97,
     {{1, {0xBC, 0x81, 0x11}}, {2, {0xBC, 0x41, 0x22}}},
     {{0xA1, 0x11, 0x22}}},
    {"start and end fragment alone", 96, {{1, {0x5C, 0x81, 0x33}}, {2, {0x5C, 0x41}}},
     {{0x41, 0x33}}},
    {"sequence wraps from 65535 to 0", 97,
     {{65534, {0x41, 0x01}}, {65535, {0x7C, 0x85, 0xB1}}, {0, {0x7C, 0x45, 0xB2}}},
     {{0x41, 0x01}, {0x65, 0xB1, 0xB2}}},
    {"lost middle fragment drops the unit; a single unit ends the skip (no SPS wait for 97)",
     97,
     {{1, {0x7C, 0x85, 0xA1}}, {3, {0x7C, 0x45, 0xA3}}, {4, {0x41, 0x9A}}},
     {{0x41, 0x9A}}},
    {"lost fragment skips until the next start fragment", 97,
     {{1, {0x7C, 0x85, 0xA1}},
      {3, {0x7C, 0x05, 0xA3}},
      {4, {0x7C, 0x45, 0xA4}},
      {5, {0x7C, 0x81, 0xC1}},
      {6, {0x7C, 0x41, 0xC2}}},
     {{0x61, 0xC1, 0xC2}}},
    {"lost fragment with type 96 drops everything until an SPS", 96,
     {{1, {0x7C, 0x85, 0xA1}},
      {3, {0x7C, 0x45, 0xA3}},
      {4, {0x41, 0x9A}},               // P slice: refers to the lost picture
      {5, {0x7C, 0x81, 0xC1}},         // start fragment of a slice: still waiting
      {6, {0x7C, 0x41, 0xC2}},
      {7, {0x67, 0x42}},               // SPS ends the wait
      {8, {0x68, 0xCE}},
      {9, {0x7C, 0x85, 0xD1}},
      {10, {0x7C, 0x45, 0xD2}}},
     {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0xD1, 0xD2}}},
    {"SPS behind a start code in a delimiter's start fragment ends the wait", 96,
     {{1, {0x7C, 0x85, 0xA1}},
      {3, {0x7C, 0x45, 0xA3}},
      {4, {0x7C, 0x89, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42}},
      {5, {0x7C, 0x49, 0x00, 0x00, 0x00, 0x01, 0x68}}},
     {{0x69, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68}}},
    {"a delimiter's start fragment without SPS keeps waiting", 96,
     {{1, {0x7C, 0x85, 0xA1}},
      {3, {0x7C, 0x45, 0xA3}},
      {4, {0x7C, 0x89, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x65, 0x42}},
      {5, {0x7C, 0x49, 0x11}}},
     {},
     true},
    {"SPS behind a start code in a delimiter's later fragment ends the wait; the unit "
     "whose start was dropped is not handed on",
     96,
     {{1, {0x7C, 0x85, 0xA1}},
      {3, {0x7C, 0x45, 0xA3}},
      {4, {0x7C, 0x89, 0xF0}},
      {5, {0x7C, 0x49, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42}},
      {6, {0x68, 0xCE}}},
     {{0x68, 0xCE}}},
    {"a continuation with no unit under way is dropped", 97,
     {{1, {0x7C, 0x05, 0xA1}}, {2, {0x7C, 0x45, 0xA2}}, {3, {0x41, 0x01}}},
     {{0x41, 0x01}}},
    {"an FU indicator without its header carries nothing", 97, {{1, {0x7C}}, {2, {0x41}}},
     {{0x41}}},
};

// Prints the case's name, so a failing parameter is identified by its description instead of raw
// bytes.
void PrintTo(const DepacketiserCase &c, std::ostream *os) { *os << c.name; }

class DepacketiserTable : public ::testing::TestWithParam<DepacketiserCase> {};

// Every packet carries timestamp 9000, so each expected unit is built from the case's payload
// type, that timestamp and the listed bytes. The test owns the buffer and lends buffer.data() to
// the depacketiser.
TEST_P(DepacketiserTable, DeliversWholeUnits) {
  const DepacketiserCase &c = GetParam();
  SCOPED_TRACE(c.name);
  std::vector<uint8_t> buffer(kRtspFrameBufferSize);
  std::vector<Unit> got;
  RtpDepacketiser d(buffer.data(), collect, &got);
  uint32_t timestamp = 9000;
  for (const Sent &s : c.packets) {
    const Bytes packet = rtspsim::rtp_packet(c.payload_type, s.sequence, timestamp, s.payload);
    d.packet(packet.data(), packet.size());
  }
  std::vector<Unit> want;
  for (const Bytes &u : c.units) want.push_back({c.payload_type, timestamp, u});
  EXPECT_EQ(got, want);
  EXPECT_EQ(d.waiting_for_sps(), c.waiting_for_sps_after);
}

// Test names come from the case index, because the case descriptions contain spaces, which gtest
// does not allow in names.
INSTANTIATE_TEST_SUITE_P(Rtp, DepacketiserTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// Each run sends one single unit and one two-fragment unit, so a delivering setup yields 2 units
// and a suppressing one yields 0. Over UDP, payload types 100 and 127 are dropped while 99 passes;
// when interleaved, 100 is delivered.
TEST(Depacketiser, UdpKeepsPayloadTypesAbove99FromTheCallback) {
  struct Case {
    bool interleaved;
    uint8_t payload_type;
    bool delivered;
  };
  for (const Case c : {Case{false, 99, true}, Case{false, 100, false}, Case{false, 127, false},
                       Case{true, 100, true}, Case{true, 96, true}}) {
    std::vector<uint8_t> buffer(kRtspFrameBufferSize);
    std::vector<Unit> got;
    RtpDepacketiser d(buffer.data(), collect, &got);
    d.set_interleaved(c.interleaved);
    const Bytes single = rtspsim::rtp_packet(c.payload_type, 1, 5, {0x67, 0x01});
    const Bytes start = rtspsim::rtp_packet(c.payload_type, 2, 6, {0x7C, 0x85, 0x02});
    const Bytes end = rtspsim::rtp_packet(c.payload_type, 3, 6, {0x7C, 0x45, 0x03});
    for (const Bytes *p : {&single, &start, &end}) d.packet(p->data(), p->size());
    EXPECT_EQ(got.size(), c.delivered ? 2u : 0u)
        << "interleaved " << c.interleaved << " type " << int(c.payload_type);
  }
}

TEST(Depacketiser, ShortPacketsAreDroppedWithoutTouchingState) {
  std::vector<uint8_t> buffer(kRtspFrameBufferSize);
  std::vector<Unit> got;
  RtpDepacketiser d(buffer.data(), collect, &got);
  const Bytes start = rtspsim::rtp_packet(96, 1, 0, {0x7C, 0x85, 0xA1});
  d.packet(start.data(), start.size());
  const Bytes header_only = rtspsim::rtp_packet(96, 7, 0, {});
  // Eleven bytes is one short of the 12-byte RTP header. Neither this packet nor the null pointer
  // may end the unit under way, and sequence 7 must not count as a gap, so the end fragment with
  // sequence 2 still completes the unit.
  d.packet(header_only.data(), 11);  // one byte short of a header
  d.packet(nullptr, 40);
  const Bytes end = rtspsim::rtp_packet(96, 2, 0, {0x7C, 0x45, 0xA2});
  d.packet(end.data(), end.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0x65, 0xA1, 0xA2}));
}

// The oversized unit is split into payloads of at most 4000 bytes. Going 10 bytes past the buffer
// drops the whole unit, and the next unit, exactly the buffer's size, is still delivered whole, so
// the overflow leaves no state behind.
TEST(Depacketiser, UnitLargerThanTheBufferIsDroppedWholeAndTheNextOneArrives) {
  std::vector<uint8_t> buffer(kRtspFrameBufferSize);
  std::vector<Unit> got;
  RtpDepacketiser d(buffer.data(), collect, &got);
  rtspsim::RtpStream stream;
  stream.payload_type = 97;
  stream.max_payload = 4000;
  const Bytes huge = rtspsim::make_nal(5, kRtspFrameBufferSize + 10, 3);
  for (const Bytes &p : stream.nal(huge, 1)) d.packet(p.data(), p.size());
  EXPECT_TRUE(got.empty());
  // Exactly the buffer's size still fits.
  const Bytes largest = rtspsim::make_nal(5, kRtspFrameBufferSize, 4);
  for (const Bytes &p : stream.nal(largest, 2)) d.packet(p.data(), p.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, largest);
}

// A fragment of another picture, a cut packet and a new session each end
// the unit under way as lost; the unit before and the one after stay whole.
TEST(Depacketiser, UnitEndsAsLostOnAnotherTimestampACutPacketOrANewSession) {
  // kPacket goes to packet(), kCut goes to lost() as a packet that arrived cut short, and
  // kNewSession calls new_session(); that step's sequence, timestamp and payload are not used.
  struct Step {
    enum Kind { kPacket, kCut, kNewSession } kind;
    uint16_t sequence;
    uint32_t timestamp;
    Bytes payload;
  };
  struct Case {
    const char *name;
    uint8_t payload_type;
    std::vector<Step> steps;
    std::vector<Unit> units;
    bool waiting_for_sps_after;
  };
  const Bytes start_a{0x7C, 0x85, 0xA1}, end_a{0x7C, 0x45, 0xA2};
  // In the second case the timestamp change loses the unit at 100, the fragments at 200 are a
  // continuation with no start, and the single unit at 300 is dropped because type 96 waits until
  // the SPS at 400. In the fourth case the cut start fragment leaves no unit under way, so the end
  // fragment is dropped and the wait is still on after 0x68.
  const std::vector<Case> cases = {
      {"same timestamp: one unit (as before)", 96,
       {{Step::kPacket, 1, 100, start_a}, {Step::kPacket, 2, 100, end_a}},
       {{96, 100, {0x65, 0xA1, 0xA2}}}, false},
      {"another timestamp ends the unit as lost; type 96 waits for an SPS", 96,
       {{Step::kPacket, 1, 100, start_a},
        {Step::kPacket, 2, 200, {0x7C, 0x05, 0xB2}},
        {Step::kPacket, 3, 200, {0x7C, 0x45, 0xB3}},
        {Step::kPacket, 4, 300, {0x41, 0x01}},
        {Step::kPacket, 5, 400, {0x67, 0x42}}},
       {{96, 400, {0x67, 0x42}}}, false},
      {"another timestamp with type 97: the next single unit is taken", 97,
       {{Step::kPacket, 1, 100, start_a},
        {Step::kPacket, 2, 200, end_a},
        {Step::kPacket, 3, 300, {0x41, 0x01}}},
       {{97, 300, {0x41, 0x01}}}, false},
      {"a cut start fragment: its continuation is not handed on", 96,
       {{Step::kCut, 1, 100, start_a},
        {Step::kPacket, 2, 100, end_a},
        {Step::kPacket, 3, 200, {0x68, 0xCE}}},
       {}, true},
      {"a cut packet in the middle of a unit drops it; the SPS after is taken", 96,
       {{Step::kPacket, 1, 100, start_a},
        {Step::kCut, 2, 100, {0x7C, 0x05, 0xA9}},
        {Step::kPacket, 3, 100, end_a},
        {Step::kPacket, 4, 200, {0x67, 0x42}}},
       {{96, 200, {0x67, 0x42}}}, false},
      {"a new session drops the unit under way, even with the same timestamp", 97,
       {{Step::kPacket, 1, 100, start_a},
        {Step::kNewSession, 0, 0, {}},
        {Step::kPacket, 2, 100, end_a},
        {Step::kPacket, 3, 200, start_a},
        {Step::kPacket, 4, 200, end_a}},
       {{97, 200, {0x65, 0xA1, 0xA2}}}, false},
  };
  // A fresh buffer and depacketiser for each case keep one case's waiting state from carrying into
  // the next.
  for (const Case &c : cases) {
    std::vector<uint8_t> buffer(kRtspFrameBufferSize);
    std::vector<Unit> got;
    RtpDepacketiser d(buffer.data(), collect, &got);
    for (const Step &s : c.steps) {
      if (s.kind == Step::kNewSession) {
        d.new_session();
        continue;
      }
      Bytes packet = rtspsim::rtp_packet(c.payload_type, s.sequence, s.timestamp, s.payload);
      if (s.kind == Step::kCut) {
        d.lost(packet.data(), packet.size());
      } else {
        d.packet(packet.data(), packet.size());
      }
    }
    EXPECT_EQ(got, c.units) << c.name;
    EXPECT_EQ(d.waiting_for_sps(), c.waiting_for_sps_after) << c.name;
  }
}

TEST(AnswerParsing, StatusOfTheAnswer) {
  struct Case {
    const char *answer;
    int status;
    bool ok;
  };
  // Only a three-digit status on an RTSP/1.0 first line in the 200–299 range is ok. RTSP/2.0 199
  // still parses as 199. A code of two or four digits, a status on the second line, an HTTP
  // prefix, garbage, an empty string or null all give status 0.
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 200, true},
      {"RTSP/1.0 204 No Content\r\n\r\n", 204, true},
      {"RTSP/1.0 299 Odd\r\n\r\n", 299, true},
      {"RTSP/1.0 301 Moved\r\n\r\n", 301, false},
      {"RTSP/1.0 401 Unauthorized\r\nSession: 5A3C0F11\r\n\r\n", 401, false},
      {"RTSP/1.0 454 Session Not Found\r\n\r\n", 454, false},
      {"RTSP/2.0 199 Early\r\n\r\n", 199, false},
      {"RTSP/1.0 2000 OK\r\n\r\n", 0, false},
      {"RTSP/1.0 20 OK\r\n\r\n", 0, false},
      {"RTSP/1.0\r\n200 OK\r\n\r\n", 0, false},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, false},
      {"garbage", 0, false},
      {"", 0, false},
      {nullptr, 0, false},
  };
  for (const Case &c : cases) {
    const char *shown = c.answer != nullptr ? c.answer : "(null)";
    EXPECT_EQ(rtsp_answer_status(c.answer), c.status) << shown;
    EXPECT_EQ(rtsp_answer_ok(c.answer), c.ok) << shown;
  }
}

TEST(AnswerParsing, SessionId) {
  struct Case {
    const char *answer;
    const char *id;  // "" : none
  };
  const std::string long_id(100, 'x');
  const std::string long_answer = "RTSP/1.0 200 OK\r\nSession: " + long_id + "\r\n\r\n";
  // The value skips leading spaces or a tab and ends at a space, ';' or the line end, or at the
  // end of the text when there is no line end. An empty value counts as not found and leaves an
  // empty string. The 100-character id is cut to 63 characters.
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 5A3C0F11;timeout=60\r\n\r\n", "5A3C0F11"},
      {"RTSP/1.0 200 OK\r\nSession:    12345678\r\nCSeq: 2\r\n\r\n", "12345678"},
      {"RTSP/1.0 200 OK\r\nSession:\t77\r\n\r\n", "77"},
      {"RTSP/1.0 200 OK\r\nSession: abc def\r\n\r\n", "abc"},
      {"RTSP/1.0 200 OK\r\nSession: abc\n", "abc"},
      {"RTSP/1.0 200 OK\r\nSession: tail", "tail"},
      {"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", ""},
      {"RTSP/1.0 200 OK\r\nSession: \r\n\r\n", ""},
      {"RTSP/1.0 200 OK\r\nSession: ;timeout=60\r\n\r\n", ""},
      {long_answer.c_str(), nullptr},  // cut to 63
  };
  for (const Case &c : cases) {
    char id[kRtspSessionSize];
    // Filling with '#' first makes any result that is unterminated or never written show up in the
    // string comparison.
    memset(id, '#', sizeof id);
    const bool found = rtsp_session_id(c.answer, id);
    const std::string want = c.id != nullptr ? c.id : long_id.substr(0, 63);
    EXPECT_EQ(found, !want.empty()) << c.answer;
    EXPECT_EQ(std::string(id), want) << c.answer;
  }
}

TEST(AnswerParsing, TrackId) {
  struct Case {
    const char *answer;
    uint16_t track;
  };
  // Digits are taken only while the value stays within 65535: "70000" stops at 7000 because one
  // more digit would give 70000. A missing trackID returns 0, the same as trackID=0.
  const Case cases[] = {
      {"m=video 0 RTP/AVP 96\r\na=control:trackID=3\r\n", 3},
      {"a=control:trackID=0\r\n", 0},
      {"a=control:trackID=65535\r\n", 65535},
      {"a=control:trackID=70000\r\n", 7000},  // digits past 65535 are not taken
      {"m=video 0 RTP/AVP 96\r\na=control:*\r\n", 0},
      {"", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(rtsp_track_id(c.answer), c.track) << c.answer;
}

TEST(AnswerParsing, AnswerLengthStopsAtItsOwnEnd) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  // The length covers the head through the blank line plus a body of content-length bytes
  // ("v=0\r\n" is 5). Any interleaved frame that follows is not counted. The result is 0 while
  // either the head or the body is incomplete.
  const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  const std::string with_body = "RTSP/1.0 200 OK\r\ncontent-length: 5\r\n\r\nv=0\r\n";
  const Case cases[] = {
      {head, head.size()},
      {head + std::string("$\0\0\x0c", 4) + std::string(12, 'r'), head.size()},
      {with_body + "$rest", with_body.size()},
      {with_body.substr(0, with_body.size() - 1), 0},  // body not all there
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rtsp_answer_length(c.bytes.data(), c.bytes.size()), c.length) << c.bytes;
  }
}

// The wire holds the SPS packet, an RTSP answer to skip, the first IDR fragment, and then a bogus
// '$' header whose big-endian length is 0x2000 = 8192, so only its 4 bytes are passed over. The
// other fragments follow, and last comes a packet missing its final byte, which yields nothing.
// Timestamps 1 and 2 come from the second argument of stream.nal.
TEST(InterleavedReceiver, SkipsAnswersAndBadHeadersAndKeepsWholePackets) {
  rtspsim::RtpStream stream;
  const Bytes sps = rtspsim::make_nal(7, 10, 1);
  const Bytes idr = rtspsim::make_nal(5, 3000, 2);
  stream.max_payload = 1000;
  Bytes wire;
  auto add = [&](const Bytes &b) { wire.insert(wire.end(), b.begin(), b.end()); };
  for (const Bytes &p : stream.nal(sps, 1)) add(rtspsim::interleaved(p));
  add(Bytes{'R', 'T', 'S', 'P', '/', '1', '.', '0', ' ', '2', '0', '0', ' ', 'O', 'K', '\r', '\n',
            '\r', '\n'});
  const std::vector<Bytes> fragments = stream.nal(idr, 2);
  add(rtspsim::interleaved(fragments[0]));
  add(Bytes{'$', 0, 0x20, 0x00});  // a length past 4096: the header alone is passed over
  for (size_t i = 1; i < fragments.size(); ++i) add(rtspsim::interleaved(fragments[i]));
  const Bytes sps2 = rtspsim::make_nal(7, 11, 9);
  const Bytes last = rtspsim::interleaved(stream.nal(sps2, 3)[0]);
  add(Bytes(last.begin(), last.end() - 1));  // cut short by the closing peer

  std::vector<Unit> got;
  EXPECT_EQ(rtsp_parse_interleaved(wire.data(), wire.size(), collect, &got), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Unit{96, 1, sps}));
  EXPECT_EQ(got[1], (Unit{96, 2, idr}));
}

// A buffer that hands out its bytes in the pieces a socket would: all that
// is there on each call.
class WireSource final : public RtspByteSource {
 public:
  // recv and recv_now consume what they return, while peek leaves it in place. recv ignores its
  // time-out. Each call hands out all remaining bytes up to n, and returns 0 once the wire is used
  // up.
  explicit WireSource(Bytes wire) : wire_(std::move(wire)) {}
  int recv(uint8_t *buffer, int n, int) override { return take(buffer, n, true); }
  int recv_now(uint8_t *buffer, int n) override { return take(buffer, n, true); }
  int peek(uint8_t *buffer, int n) override { return take(buffer, n, false); }
  bool done() const { return at_ >= wire_.size(); }

 private:
  int take(uint8_t *buffer, int n, bool consume) {
    if (at_ >= wire_.size()) return 0;
    const size_t k = std::min(static_cast<size_t>(n), wire_.size() - at_);
    memcpy(buffer, wire_.data() + at_, k);
    if (consume) at_ += k;
    return static_cast<int>(k);
  }
  Bytes wire_;
  size_t at_ = 0;
};

// Frames on other channels (the camera's control reports) arrive in the same
// read as the media around them: each is passed over by its own length and
// the media stays whole. Only whole media packets count as signs of life;
// reports, answers and stray bytes do not.
TEST(InterleavedReceiver, FramesOnOtherChannelsAreSkippedByTheirLength) {
  // The same stream carries reports on channel 1 (one between each pair of fragments, one with a
  // '$' inside its body that must not be taken as a frame start), an empty frame on channel 3, an
  // RTSP answer, an 8-byte channel-0 frame too short for an RTP header, and stray bytes.
  rtspsim::RtpStream stream;
  stream.max_payload = 1000;
  const Bytes sps = rtspsim::make_nal(7, 10, 1);
  const Bytes idr = rtspsim::make_nal(5, 3000, 2);
  const Bytes report(28, 0x81);  // an RTCP sender report's size
  Bytes wire;
  auto add = [&](const Bytes &b) { wire.insert(wire.end(), b.begin(), b.end()); };
  add(rtspsim::interleaved(stream.nal(sps, 1)[0]));
  add(rtspsim::interleaved(report, 1));
  const std::vector<Bytes> fragments = stream.nal(idr, 2);
  for (size_t i = 0; i < fragments.size(); ++i) {
    add(rtspsim::interleaved(fragments[i]));
    // A report between fragments, and one whose body holds a "$".
    add(rtspsim::interleaved(i == 1 ? Bytes{'$', 0, 0, 4, 9, 9, 9, 9} : report, 1));
  }
  add(rtspsim::interleaved(Bytes{}, 3));  // an empty frame on channel 3
  // Media frames counted as life signs: the single SPS packet plus each IDR fragment. Reports, the
  // answer, the short frame and the stray bytes add nothing.
  const size_t media_frames = 1 + fragments.size();
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 5A3C0F11\r\n\r\n";
  add(Bytes(answer.begin(), answer.end()));
  add(rtspsim::interleaved(Bytes(8, 0x80)));  // channel 0, but shorter than an RTP header
  add(Bytes{'x', 'y', 'z', 'z', 'y'});

  std::vector<uint8_t> buffer(kRtspFrameBufferSize);
  std::vector<Unit> got;
  RtpDepacketiser depacketiser(buffer.data(), collect, &got);
  std::atomic<uint32_t> media{0};
  WireSource source(wire);
  InterleavedReceiver receiver(source, depacketiser, media);
  // The cap of 100 passes ends the loop if the receiver stops consuming, so the test fails instead
  // of hanging. done() then shows that every byte, stray ones included, was consumed.
  for (int i = 0; i < 100 && !source.done(); ++i) receiver.pass();
  EXPECT_TRUE(source.done());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Unit{96, 1, sps}));
  EXPECT_EQ(got[1], (Unit{96, 2, idr}));
  // The counter counts whole media packets, not units: 1 + fragments.size(), compared with the 2
  // units delivered.
  EXPECT_EQ(media.load(), media_frames);
}

}  // namespace
}  // namespace camera_rtsp_rtp_test
