// The server stand-in's own codec against the fixed byte strings (worked out
// outside this code base), so that the stand-in is itself checked before it
// checks the controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerCodec.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_ServerSimCodec_test {

// Names in this inline namespace stay visible through the outer test namespace, so the fixed
// values below need no qualification in the tests.
inline namespace local {

using srvsim::Bytes;

const Bytes kDesReply = {0xa5, 0x20, 0x00, 0x03, 0x00, 0x51, 0x52, 0x53, 0x54, 0x31, 0x05, 0x00,
                         0x11, 0x01, 0x02, 0x03, 0x04, 0xfb, 0x2f, 0xfc, 0x21, 0xe7, 0x83, 0xd0,
                         0xc1, 0xfe, 0x46, 0x98, 0xfb, 0xa0, 0x43, 0x14, 0x50, 0x47, 0xe4, 0x5a};
const Bytes kDesReplyBody = {0x13, 0x01, 0x00, 0x00, 0x83, 0xab, 0x58, 0x00, 0x01, 0x0a, 0x00, 0x64, 0x00};
// The same text key drives both the frame-key check and the stream decoder, so the fixed byte
// strings only match under this key.
const srvsim::Key kKey = srvsim::KeyFromText("12345678");

TEST(ServerSimCodec, KnownValues) {
  const std::string check = "123456789";
  // The nine-digit string is the usual check input for CRC-16/GSM, whose catalogue check value is
  // 0xCE3C.
  EXPECT_EQ(srvsim::Crc16Gsm(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(check.data()), check.size())),
            0xCE3C);
  EXPECT_EQ(srvsim::Crc16Gsm({}), 0xFFFF);
  // The frame key comes from the nonce and the text key, and is compared against a fixed hex
  // string.
  const srvsim::Key frameKey = srvsim::FrameKey({1, 2, 3, 4}, kKey);
  EXPECT_EQ(srvsim::Hex(frameKey), "2f a2 a3 80 9e 41 e5 ac");
  srvsim::Frame f;
  f.session = {0x51, 0x52, 0x53, 0x54};
  f.type = 0x31;
  f.serial = 5;
  f.coding = 0x11;
  f.nonce = {1, 2, 3, 4};
  f.body = kDesReplyBody;
  // Encoding these header fields and this body must reproduce the fixed reply byte for byte.
  EXPECT_EQ(srvsim::Encode(f, kKey), kDesReply);
}

TEST(ServerSimCodec, StreamPiecesAndFaults) {
  Bytes badCrc = kDesReply;
  badCrc[20] ^= 1;
  Bytes badEnd = kDesReply;
  badEnd[badEnd.size() - 1] = 0;
  struct Case {
    const char *name;
    Bytes stream;
    size_t piece;
    std::vector<std::string> found;  // "" for a frame, else the error
  };
  Bytes joined = kDesReply;
  joined.insert(joined.end(), kDesReply.begin(), kDesReply.end());
  Bytes garbage = {1, 2, 3};
  garbage.insert(garbage.end(), kDesReply.begin(), kDesReply.end());
  const Case cases[] = {
      {"one byte at a time", kDesReply, 1, {""}},
      {"two frames joined", joined, joined.size(), {"", ""}},
      {"garbage first", garbage, 5, {"garbage", ""}},
      {"bad CRC", badCrc, badCrc.size(), {"bad crc"}},
      {"bad end byte", badEnd, badEnd.size(), {"bad end"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per case keeps leftover bytes of one stream from reaching the next.
    srvsim::StreamDecoder decoder(kKey);
    std::vector<std::string> found;
    for (size_t at = 0; at < c.stream.size(); at += c.piece) {
      // The last piece is cut short: with 39 garbage-first bytes in pieces of 5, the piece at 35
      // takes min(5, 4) = 4 bytes.
      const size_t n = std::min(c.piece, c.stream.size() - at);
      for (const auto &d : decoder.Feed(std::span<const uint8_t>(c.stream).subspan(at, n))) {
        // Each result pushes its error, "" for a frame, so the order of frames and errors is
        // compared too.
        found.push_back(d.error);
        if (d.frame) {
          EXPECT_EQ(d.frame->body, kDesReplyBody);
        }
      }
    }
    EXPECT_EQ(found, c.found);
  }
}

TEST(ServerSimCodec, SignInProofDependsOnNonceAndKey) {
  const Bytes id(20, '7');
  const Bytes proof = srvsim::SignInProof(id, {1, 2, 3, 4}, kKey);
  EXPECT_EQ(proof.size(), 24u);
  // Changing only the last nonce byte, or only the last key character, must change the 24-byte
  // proof.
  EXPECT_NE(proof, srvsim::SignInProof(id, {1, 2, 3, 5}, kKey));
  EXPECT_NE(proof, srvsim::SignInProof(id, {1, 2, 3, 4}, srvsim::KeyFromText("12345679")));
}

}  // namespace
}  // namespace server_ServerSimCodec_test
