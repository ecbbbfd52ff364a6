// The receive logic of the event channel run over byte buffers: both wire
// forms, reassembly, resynchronisation and the limits, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EventService.h"
#include "camera_support.h"
#include "evtp.h"
#include "evtp_texts.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_evtp_parse_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;
using camsim::framed_event;
using camsim::framed_message;
using camsim::plain_message;
using camtest::pattern;

struct Collected {
  std::vector<camtest::Event> events;
  static void sink(void *user, uint32_t type, const void *data, int length) {
    auto *self = static_cast<Collected *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    self->events.push_back({type, Bytes(p, p + length)});
  }
};

std::vector<camtest::Event> parse(const Bytes &stream) {
  Collected c;
  const int n = evtp_parse_buffer(stream.data(), stream.size(), &Collected::sink, &c);
  EXPECT_EQ(n, static_cast<int>(c.events.size()));
  return c.events;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

CameraMessageHeader framed_header(uint32_t type, uint32_t flags, uint32_t sequence) {
  CameraMessageHeader h{};
  h.u32Type = type;
  h.u32Result = flags;
  camera_header_set_sequence(h, sequence);
  return h;
}

Bytes heartbeat_answer(uint32_t type, uint32_t result = 0) {
  CameraMessageHeader h{};
  h.u32Size = 32;
  h.u32Type = type;
  h.u32Result = result;
  return camsim::header_bytes(h);
}

// The channel's log texts are the GBK bytes of these readings.
TEST(EvtpParse, LogTextsAreGbk) {
  using namespace jux::camera::evtp_text;
  const std::pair<const char *, const char *> texts[] = {
      {kLogSource, "evtp.c"},
      {kTextHeartbeatLost, "1.离线，原因：心跳包检测失败。"},
      {kTextLeadFailed, "2.离线，原因：网络异常"},
      {kTextFramedHeaderFailed, "3.离线，原因：网络异常"},
      {kTextFragmentFailed, "4.离线，原因：网络异常"},
      {kTextPlainHeaderFailed, "5.离线，原因：网络异常"},
      {kTextPayloadFailed, "6.离线，原因：网络异常"},
      {kTextPayloadIncomplete, "7.离线，原因：接收不完全"},
      {kTextFramedLimits, "a.(header.u32Type > 0x2100) || (header.u32Size > 1500)"},
      {kTextNotFirst, "b.!first"},
      {kTextBadTail, "c.回复包错误"},
      {kTextPasswordRejected, "离线，原因：密码验证错误。"},
      {kTextReceived, "接收到数据"},
      {kTextCallback, "进入回调"},
      {kTextQueueFull, "事件队列已满，丢弃最早的事件"},
  };
  for (const auto &[bytes, utf8] : texts) EXPECT_EQ(std::string(bytes), camtest::gbk(utf8)) << utf8;
}

TEST(EvtpParse, HeaderLayoutIsLittleEndian) {
  CameraMessageHeader h{};
  h.u32Size = 0x11223344;
  h.u32Type = 0x2002;
  h.u32Result = 0xA00A0005;
  h.u32Param = 1;
  camera_header_set_sequence(h, 0x01020304);
  const Bytes b = camsim::header_bytes(h);
  const Bytes want = {0x44, 0x33, 0x22, 0x11, 0x02, 0x20, 0, 0, 0x05, 0, 0x0A, 0xA0, 1, 0, 0, 0,
                      0,    0,    0,    0,    0,    0,    0, 0, 4,    3, 2,    1,    0, 0, 0, 0};
  EXPECT_EQ(b, want);
  const CameraMessageHeader back = camera_header_decode(b.data());
  EXPECT_EQ(back.u32Size, h.u32Size);
  EXPECT_EQ(camera_header_sequence(back), 0x01020304u);
}

struct Case {
  const char *name;
  Bytes stream;
  std::vector<std::pair<uint32_t, Bytes>> expected;
};

std::vector<Case> cases() {
  const Bytes a = pattern(100, 1), b = pattern(3000, 2), c = pattern(4, 3);
  std::vector<Case> out;
  uint32_t seq = 1;
  out.push_back({"plain events back to back, empty payload, unknown type",
                 cat({plain_message(kEvtpRs232Data, a), plain_message(kEvtpIoEvent, c),
                      plain_message(0x1234, {}), plain_message(kEvtpRs485Data, a)}),
                 {{kEvtpRs232Data, a}, {kEvtpIoEvent, c}, {0x1234, {}}, {kEvtpRs485Data, a}}});
  seq = 1;
  out.push_back({"framed event in three fragments is joined",
                 framed_event(kEvtpPlateResult, b, 1024, seq), {{kEvtpPlateResult, b}}});
  seq = 7;
  out.push_back({"heartbeat answers are not events",
                 cat({heartbeat_answer(kEvtpHeartbeatAnswer), plain_message(kEvtpRs232Data, c),
                      heartbeat_answer(kEvtpHeartbeatPasswdAnswer), framed_event(0x20FC, a, 40, seq)}),
                 {{kEvtpRs232Data, c}, {0x20FC, a}}});
  out.push_back({"password rejected ends the link",
                 cat({plain_message(kEvtpRs232Data, c),
                      heartbeat_answer(kEvtpHeartbeatPasswdAnswer, kEvtpPasswordRejected),
                      plain_message(kEvtpRs232Data, a)}),
                 {{kEvtpRs232Data, c}}});
  seq = 1;
  {
    // A sequence gap on a fragment that is not a first one: dropped ("b."),
    // then a first fragment starts a new event.
    Bytes s = framed_message(framed_header(0x20FF, kEvtpFirstFragment, 1), a);
    Bytes gap = framed_message(framed_header(0x20FF, kEvtpLastFragment, 3), c);
    uint32_t next = 4;
    out.push_back({"sequence gap without first flag is dropped",
                   cat({s, gap, framed_event(0x2100, a, 1024, next)}), {{0x2100, a}}});
  }
  for (const auto &[label, size, type] :
       std::vector<std::tuple<const char *, uint32_t, uint32_t>>{
           {"framed size 1501", 1501, 0x20FF}, {"framed size 31", 31, 0x20FF},
           {"framed type 0x2101", 64, 0x2101}}) {
    CameraMessageHeader h = framed_header(type, 0xC0, 1);
    h.u32Size = size;
    uint32_t next = 2;
    out.push_back({label,
                   cat({framed_message(h, Bytes(40, 0), true), framed_event(0x20FF, c, 1024, next)}),
                   {{0x20FF, c}}});
  }
  {
    Bytes bad = framed_message(framed_header(0x20FF, 0xC0, 1), a);
    bad[bad.size() - 1] = 'X';  // "Z~" broken
    const Bytes garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e', '~', 'x', 'Z'};
    uint32_t next = 2;
    out.push_back({"missing end marks, garbage, then a good event",
                   cat({bad, garbage, framed_event(0x20FF, c, 1024, next)}), {{0x20FF, c}}});
  }
  {
    // A plain event between the fragments of a framed one overwrites the
    // reassembly buffer: the framed event must not be completed from it.
    Bytes first = framed_message(framed_header(0x2002, kEvtpFirstFragment, 1), a);
    Bytes last = framed_message(framed_header(0x2002, kEvtpLastFragment, 2), b.size() > 1400 ? Bytes(b.begin(), b.begin() + 1400) : b);
    uint32_t next = 3;
    out.push_back({"plain event inside a framed reassembly",
                   cat({first, plain_message(kEvtpRs232Data, c), last,
                        framed_event(0x2002, a, 1024, next)}),
                   {{kEvtpRs232Data, c}, {0x2002, a}}});
  }
  {
    // A last fragment with the next sequence number but no event being
    // reassembled: nothing of the buffer (here an RS232 payload) may be
    // handed out as the front of a plate result.
    Bytes whole = framed_message(framed_header(0x2002, kEvtpFirstFragment | kEvtpLastFragment, 1), a);
    Bytes stray = framed_message(framed_header(0x2002, kEvtpLastFragment, 2), Bytes(10, 0x77));
    uint32_t next = 3;
    out.push_back({"last fragment without a reassembly is dropped",
                   cat({whole, plain_message(kEvtpRs232Data, a), stray, framed_event(0x2002, c, 1024, next)}),
                   {{0x2002, a}, {kEvtpRs232Data, a}, {0x2002, c}}});
  }
  {
    // A later fragment arriving with nothing under reassembly is one
    // message dropped, not a reason to purge: the plain event behind it
    // arrives. With broken end marks the stream is out of step and is
    // purged, up to the next plausible plain header. A sequence gap on a
    // later fragment purges as before, and that purge too ends at a plain
    // header.
    const Bytes p = plain_message(kEvtpRs232Data, c);
    Bytes stray = framed_message(framed_header(0x2002, kEvtpLastFragment, 1), Bytes(10, 0x77));
    out.push_back({"later fragment without a reassembly, then a plain event",
                   cat({stray, p}), {{kEvtpRs232Data, c}}});
    Bytes broken = stray;
    broken[broken.size() - 1] = 'X';
    out.push_back({"later fragment with broken marks, then a plain event",
                   cat({broken, Bytes{1, 2, 3}, p}), {{kEvtpRs232Data, c}}});
    Bytes first = framed_message(framed_header(0x20FF, kEvtpFirstFragment, 1), a);
    Bytes gap = framed_message(framed_header(0x20FF, kEvtpLastFragment, 5), c);
    out.push_back({"sequence gap on a later fragment, then a plain event",
                   cat({first, gap, p}), {{kEvtpRs232Data, c}}});
  }
  {
    // A broken framed message followed by plain events: the purge stops at
    // the first plausible plain header (a known type, 32 <= size <= 2 MiB +
    // 32); garbage that only looks like a header of an unknown type or an
    // impossible size is skipped.
    Bytes bad = framed_message(framed_header(0x20FF, 0xC0, 1), a);
    bad[bad.size() - 2] = 'Q';
    const Bytes noise = cat({camsim::header_bytes([] {
                               CameraMessageHeader h{};
                               h.u32Size = 64;
                               h.u32Type = 0x1234;  // not an event type
                               return h;
                             }()),
                             camsim::header_bytes([] {
                               CameraMessageHeader h{};
                               h.u32Size = kEvtpPlainMaxSize + 1;
                               h.u32Type = kEvtpRs232Data;
                               return h;
                             }())});
    out.push_back({"purge ends at a plain event",
                   cat({bad, noise, plain_message(kEvtpIoEvent, c), plain_message(kEvtpRs485Data, a)}),
                   {{kEvtpIoEvent, c}, {kEvtpRs485Data, a}}});
  }
  {
    CameraMessageHeader h{};
    h.u32Size = 31;
    h.u32Type = kEvtpRs232Data;
    out.push_back({"plain size below 32 drains what follows",
                   cat({plain_message(kEvtpRs232Data, c), camsim::header_bytes(h),
                        plain_message(kEvtpRs232Data, a)}),
                   {{kEvtpRs232Data, c}}});
    h.u32Size = kEvtpPlainMaxSize + 1;
    out.push_back({"plain size over the limit drains what follows",
                   cat({camsim::header_bytes(h), plain_message(kEvtpRs232Data, a)}), {}});
  }
  return out;
}

TEST(EvtpParse, StreamsGiveTheirEvents) {
  for (const Case &c : cases()) {
    const auto got = parse(c.stream);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.expected[i].first) << c.name << " #" << i;
      EXPECT_EQ(got[i].data, c.expected[i].second) << c.name << " #" << i;
    }
  }
}

// Cut anywhere, a stream never yields more than its complete events, and
// never anything other than them.
TEST(EvtpParse, TruncatedStreamsDeliverOnlyCompleteEvents) {
  for (const Case &c : cases()) {
    if (c.stream.size() > 8000) continue;
    const auto full = parse(c.stream);
    for (size_t cut = 0; cut < c.stream.size(); ++cut) {
      const Bytes part(c.stream.begin(), c.stream.begin() + static_cast<long>(cut));
      const auto got = parse(part);
      ASSERT_LE(got.size(), full.size()) << c.name << " cut " << cut;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, full[i].data) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(EvtpParse, LargestEventsFitAndLargerOnesAreRefused) {
  const Bytes max_plain = pattern(kEvtpBufferSize, 9);
  auto got = parse(plain_message(kEvtpPlateResult, max_plain));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, max_plain);

  // Reassembly that would pass 2 MiB: the overflowing fragment is dropped,
  // the rest of that event is skipped, the next event arrives whole.
  const Bytes too_big = pattern(kEvtpBufferSize + 1000, 4);
  uint32_t seq = 1;
  const Bytes small = pattern(10, 5);
  Bytes stream = framed_event(kEvtpPlateResult, too_big, 1468, seq);
  const Bytes next = framed_event(kEvtpRs232Data, small, 1468, seq);
  stream.insert(stream.end(), next.begin(), next.end());
  got = parse(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kEvtpRs232Data);
  EXPECT_EQ(got[0].data, small);

  // The last fragment is read with its two end marks into the buffer, so a
  // framed event can be at most 2 MiB - 2 bytes.
  const Bytes max_framed(max_plain.begin(), max_plain.end() - 2);
  seq = 1;
  got = parse(framed_event(kEvtpPlateResult, max_framed, 1468, seq));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, max_framed);
  seq = 1;
  EXPECT_TRUE(parse(framed_event(kEvtpPlateResult, max_plain, 1468, seq)).empty());
}

// The fuzz target of this logic must be allowed inputs long enough to reach
// its 2 MiB limits: a plain event of the largest size, and a framed event
// whose reassembly passes 2 MiB.
TEST(EvtpParse, FuzzInputsReachTheLimits) {
  std::ifstream file(std::string(JUX_SOURCE_DIR) + "/tests/fuzz/evtp_fuzz.max_len");
  size_t max_len = 0;
  ASSERT_TRUE(file >> max_len) << "tests/fuzz/evtp_fuzz.max_len";
  uint32_t seq = 1;
  const size_t plain = plain_message(kEvtpPlateResult, Bytes(kEvtpBufferSize, 0)).size();
  const size_t framed =
      framed_event(kEvtpPlateResult, Bytes(kEvtpBufferSize + 1, 0), 1468, seq).size();
  EXPECT_GE(max_len, plain);
  EXPECT_GE(max_len, framed);
  EXPECT_LT(max_len, 4 * plain) << "so long that the fuzzer slows down for nothing";
}

}  // namespace
}  // namespace camera_evtp_parse_test
