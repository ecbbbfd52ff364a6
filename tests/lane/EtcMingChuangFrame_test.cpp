// exec-charset: GBK — plate literals are GBK bytes, as the on-board unit delivers them
//
// The road-side unit's frames, byte-exact, between the driver's codec and
// the stand-in's own (written apart from it): commands the driver builds
// decode on the stand-in, replies the stand-in builds parse in the driver,
// and the parser's handling of split, joined, corrupt and oversized input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "JuxETCMingChuang.h"
#include "RsuCodec.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcMingChuangFrame_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;

Bytes DriverFrame(uint8_t seq, const Bytes &data) {
  uint8_t out[kEtcBufferSize];
  const size_t n = MingChuang_BuildFrame(seq, data.data(), static_cast<uint16_t>(data.size()), out, sizeof out);
  return Bytes(out, out + n);
}

// Parses a stream the way the driver's receive does: every complete frame
// found, in order, and what stays buffered.
struct Parsed {
  std::vector<Bytes> frames;
  std::vector<uint8_t> statuses;
  uint16_t left = 0;
};
Parsed DriverParse(const Bytes &stream) {
  Parsed p;
  uint8_t buf[kEtcBufferSize];
  uint16_t count = static_cast<uint16_t>(stream.size());
  memcpy(buf, stream.data(), stream.size());
  for (;;) {
    const uint8_t st = MingChuang_ParsePackage(buf, &count);
    p.statuses.push_back(st);
    if (st != MC_RX_FRAME) break;
    const size_t len = (static_cast<size_t>(buf[6]) << 8 | buf[7]) + 10;
    p.frames.emplace_back(buf, buf + len);
    memmove(buf, buf + len, count - len);
    count = static_cast<uint16_t>(count - len);
    if (count == 0) break;
  }
  p.left = count;
  return p;
}

TEST(MingChuangFrame, CommandsAreByteExactAndDecodeOnTheStandIn) {
  struct Case {
    const char *name;
    uint8_t seq;
    Bytes data;
    Bytes wire;  // worked out by hand with CRC-16/X-25 (check value 0x906E)
  };
  const Case cases[] = {
      {"read", 1, {0xC4, 0x01}, {0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x01, 0x15, 0x5D}},
      {"close antenna", 2, {0xC4, 0x00}, {0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x00, 0xAC, 0xBA}},
      {"heartbeat answer", 3, {0xCF, 0x00}, {0xFF, 0xFF, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0xCF, 0x00, 0xD7, 0xC7}},
      {"ninth frame", 9, {0xC4, 0x01}, {0xFF, 0xFF, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x01, 0xCB, 0xB1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DriverFrame(c.seq, c.data), c.wire);
    EXPECT_EQ(rsusim::Encode(c.seq, c.data), c.wire);
    rsusim::Decoder d;
    d.feed(c.wire.data(), c.wire.size());
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, c.seq);
    EXPECT_EQ(f->data, c.data);
  }
  EXPECT_EQ(rsusim::Crc16X25(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x906E);
}

TEST(MingChuangFrame, DeductionCommandCarriesFeeInFenTimesAndTransactionNumber) {
  EtcDeductionOrder order{};
  memcpy(order.ucVehiclePlateNumber, "粤B12345", 8);
  order.RealFee = 125;  // 12.5 yuan
  order.Minutes = 95;
  order.ulExitTime = BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, 8, 5, 9);
  uint8_t data[kMingChuangDeductLength];
  char txNo[kMingChuangTxNoLength];
  MingChuang_BuildDeduct(order, "4401000001XYZ", "07", data, txNo);

  const Bytes frame = DriverFrame(4, Bytes(data, data + sizeof data));
  ASSERT_EQ(frame.size(), 82u);
  EXPECT_EQ(frame[6], 0x00);
  EXPECT_EQ(frame[7], 72);
  rsusim::Decoder dec;
  dec.feed(frame.data(), frame.size());
  auto f = dec.next();
  ASSERT_TRUE(f);
  auto d = rsusim::DecodeDeduct(f->data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->plate, "粤B12345");
  EXPECT_EQ(d->amountFen, 1250u);
  EXPECT_EQ(Bytes(frame.begin() + 8 + 13, frame.begin() + 8 + 17), (Bytes{0x00, 0x00, 0x04, 0xE2}));
  EXPECT_EQ(rsusim::BcdText(d->timeBcd), "20260315080509");
  EXPECT_EQ(rsusim::BcdText(d->exitBcd), "20260315080509");
  EXPECT_EQ(rsusim::BcdText(d->entryBcd), "20260315063009");  // 95 minutes before
  EXPECT_EQ(d->parkedSeconds, 95u * 60);
  const std::string tail = std::to_string(order.ulExitTime % 100 + 100).substr(1);
  EXPECT_EQ(d->txNo, "4401000001" "20260315080509" + tail);
  EXPECT_EQ(std::string(txNo, sizeof txNo), d->txNo);
  EXPECT_EQ(d->laneId, "07");
}

TEST(MingChuangFrame, StandInRepliesParseAndDecodeInTheDriver) {
  rsusim::ReadResult read;
  read.plate = "粤B12345";
  read.colour = 0;
  read.type = 1;
  read.balance = 56789;
  read.removal = 1;
  const uint8_t obu[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  uint8_t tx[83];
  for (int i = 0; i < 83; ++i) tx[i] = static_cast<uint8_t>(i + 1);

  // Three replies in one segment, the last one split off behind.
  Bytes stream = rsusim::Encode(1, rsusim::ReadReply(read));
  for (const Bytes &b : {rsusim::Encode(2, rsusim::DeductReply(9, obu, tx)), rsusim::Encode(3, rsusim::RecordReply(0xB6, 0))})
    stream.insert(stream.end(), b.begin(), b.end());
  const Bytes partial = rsusim::Encode(4, rsusim::SettingsResult(0));
  stream.insert(stream.end(), partial.begin(), partial.begin() + 5);

  const Parsed p = DriverParse(stream);
  ASSERT_EQ(p.frames.size(), 3u);
  EXPECT_EQ(p.statuses.back(), MC_RX_INCOMPLETE);
  EXPECT_EQ(p.left, 5);

  const MingChuangReply r = MingChuang_DecodeReply(p.frames[0].data(), p.frames[0].size());
  EXPECT_EQ(r.type, 0xB2);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.removal, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.plate), 8), "粤B12345");
  EXPECT_EQ(r.plateType, 1);
  EXPECT_EQ(r.balance, 56789u);

  const MingChuangReply b5 = MingChuang_DecodeReply(p.frames[1].data(), p.frames[1].size());
  EXPECT_EQ(b5.type, 0xB5);
  EXPECT_TRUE(b5.complete);
  EXPECT_EQ(b5.result, 9);
  EXPECT_EQ(0, memcmp(b5.obuId, obu, 4));
  EXPECT_EQ(0, memcmp(b5.transaction, tx, 83));

  const MingChuangReply b6 = MingChuang_DecodeReply(p.frames[2].data(), p.frames[2].size());
  EXPECT_EQ(b6.type, 0xB6);
  EXPECT_TRUE(b6.complete);
  EXPECT_EQ(b6.result, 0);
}

TEST(MingChuangFrame, RepliesShorterThanTheirFieldsAreIncomplete) {
  // Each reply cut to one byte less than its last field needs; a stale
  // buffer behind it must never become a plate, a result or a record.
  struct Case {
    Bytes full;
    size_t need;
  };
  const uint8_t obu[4] = {};
  const uint8_t tx[83] = {};
  const Case cases[] = {
      {rsusim::ReadReply({}), 54},
      {rsusim::DeductReply(0, obu, tx), 89},
      {rsusim::RecordReply(0xB6, 0), 14},
      {rsusim::RecordReply(0xB7, 0), 14},
      {rsusim::SettingsResult(0), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.full[0]);
    ASSERT_EQ(c.full.size(), c.need);
    const Bytes ok = rsusim::Encode(1, c.full);
    EXPECT_TRUE(MingChuang_DecodeReply(ok.data(), ok.size()).complete);
    const Bytes cut = rsusim::Encode(1, Bytes(c.full.begin(), c.full.end() - 1));
    // The frame sits in a buffer whose stale bytes behind it say "success".
    Bytes buffer = cut;
    buffer.resize(200, 0x00);
    const MingChuangReply r = MingChuang_DecodeReply(buffer.data(), cut.size());
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.type, c.full[0]);
  }
}

TEST(MingChuangFrame, ParserSkipsStrayBytesBadCrcAndOversizedStarts) {
  const Bytes good = rsusim::Encode(5, rsusim::Heartbeat());
  Bytes badCrc = rsusim::Encode(6, rsusim::SettingsResult(0));
  badCrc.back() ^= 0x5A;
  ASSERT_NE(badCrc.back(), 0xFF);
  // A start that announces more data than the buffer can hold: a bad start,
  // never a wait for bytes that cannot come.
  const Bytes oversized{0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x02, 0xF7, 0xB1};  // L = 759
  const Bytes largest = DriverFrame(1, Bytes(kMingChuangMaxDataLength, 0x11));
  ASSERT_EQ(largest.size(), static_cast<size_t>(kEtcBufferSize));

  struct Case {
    const char *name;
    Bytes stream;
    size_t frames;
    uint8_t lastStatus;
    uint16_t left;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes s;
    for (const Bytes &p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
  };
  const Case cases[] = {
      {"stray bytes before a frame", cat({{0x01, 0xFF, 0x02, 0x03}, good}), 1, MC_RX_FRAME, 0},
      {"no frame start", {0x01, 0x02, 0x03}, 0, MC_RX_NO_START, 0},
      {"single FF bytes only", {0xFF, 0x01, 0xFF, 0x02}, 0, MC_RX_NO_START, 0},
      {"a lone FF at the end waits", {0x01, 0xFF}, 0, MC_RX_INCOMPLETE, 1},
      {"a header cut short waits", {0xFF, 0xFF, 0x00, 0x01}, 0, MC_RX_INCOMPLETE, 4},
      {"bad CRC then a good frame", cat({badCrc, good}), 1, MC_RX_FRAME, 0},
      {"bad CRC alone", badCrc, 0, MC_RX_BAD_CRC, 0},
      {"oversized start then a good frame", cat({oversized, good}), 1, MC_RX_FRAME, 0},
      {"the largest frame that fits", largest, 1, MC_RX_FRAME, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = DriverParse(c.stream);
    EXPECT_EQ(p.frames.size(), c.frames);
    if (c.lastStatus != MC_RX_FRAME) {
      EXPECT_EQ(p.statuses.back(), c.lastStatus);
      EXPECT_EQ(p.left, c.left);
    }
    if (c.frames == 1) {
      EXPECT_EQ(p.frames[0].back(), c.stream.back());
    }
  }
}

}  // namespace
}  // namespace lane_EtcMingChuangFrame_test
