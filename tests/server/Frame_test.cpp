// Server frames: the writer and the receive step against fixed byte
// strings and against the stand-in's independent codec; the send step.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "ServerCodec.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_Frame_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;
using jux::test::SocketPairLink;

// Written out by hand from the frame layout (CRC-16/GSM and DES computed
// outside this code base).
const Bytes kEmptyPlain = {0xa5, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                           0x07, 0x00, 0x10, 0x11, 0x22, 0x33, 0x44, 0xa8, 0xd6, 0x5a};
// First sign-init: device id 12345678901234567890, nonce = the clock preset
// 1487635200 (0x58AB8300).
const Bytes kFirstSignInit = {0xa5, 0x25, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00,
                              0x83, 0xab, 0x58, 0x10, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30,
                              0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0xf8, 0x05, 0x5a};
// A heartbeat reply under key "12345678" and nonce 01 02 03 04.
const Bytes kDesReplyBody = {0x13, 0x01, 0x00, 0x00, 0x83, 0xab, 0x58, 0x00, 0x01, 0x0a, 0x00, 0x64, 0x00};
// The writer test packs kDesReplyBody with session 51 52 53 54, type 0x31, serial 5, coding 0x11
// and nonce 0x04030201, and must produce exactly these 36 bytes; the receive test turns them back
// into kDesReplyBody.
const Bytes kDesReply = {0xa5, 0x20, 0x00, 0x03, 0x00, 0x51, 0x52, 0x53, 0x54, 0x31, 0x05, 0x00,
                         0x11, 0x01, 0x02, 0x03, 0x04, 0xfb, 0x2f, 0xfc, 0x21, 0xe7, 0x83, 0xd0,
                         0xc1, 0xfe, 0x46, 0x98, 0xfb, 0xa0, 0x43, 0x14, 0x50, 0x47, 0xe4, 0x5a};

// One call of Communication_PackageSendData: the fields up to body are passed in this order, and
// expected is the whole frame the call must write.
struct WriterCase {
  const char *name;
  uint8_t link;
  Bytes session;
  uint8_t type;
  uint16_t serial;
  uint8_t coding;
  // Written low byte first: 0x44332211 gives the nonce bytes 11 22 33 44 of kEmptyPlain, and the
  // codec test expects 0xA1B2C3D4 back as D4 C3 B2 A1.
  uint32_t nonce;
  Bytes body;
  Bytes expected;
};

TEST(FrameWriter, MatchesFixedBytes) {
  jux::test::SetDeviceIdentity();
  // The body is the 21 bytes between the 17-byte header and the last three (CRC low and high byte,
  // then the end byte): 17 + 21 + 3 = 41, the whole frame.
  const Bytes id(kFirstSignInit.begin() + 17, kFirstSignInit.begin() + 38);
  const WriterCase cases[] = {
      {"empty plain body", 0, {0, 0, 0, 0}, 1, 7, 0x10, 0x44332211, {}, kEmptyPlain},
      {"first sign-init", 0, {0, 0, 0, 0}, 1, 0, 0x10, 0x58AB8300, id, kFirstSignInit},
      {"DES reply", 0, {0x51, 0x52, 0x53, 0x54}, 0x31, 5, 0x11, 0x04030201, kDesReplyBody, kDesReply},
  };
  for (const WriterCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kServerLinkBufferSize] = {};
    const uint16_t n = Communication_PackageSendData(c.link, c.session.data(), c.type, c.serial, c.coding, c.nonce,
                                                     c.body.data(), static_cast<uint16_t>(c.body.size()), out);
    // Only the first n bytes, the length the call returns, are compared, so a frame of the wrong
    // length fails too.
    EXPECT_EQ(Bytes(out, out + n), c.expected);
  }
}

TEST(FrameWriter, RefusesBodiesTooLongForTheirCoding) {
  jux::test::SetDeviceIdentity();
  // Long enough for every call below; only the length argument changes.
  const Bytes body(1005, 0x11);
  uint8_t out[kServerLinkBufferSize] = {};
  const uint8_t session[4] = {};
  // Coding 0x11 carries whole 8-byte blocks: 247 bytes take 248, and 248 plus the 20 framing bytes
  // that kEmptyPlain shows gives 268; a 248-byte body is refused.
  EXPECT_EQ(Communication_PackageSendData(0, session, 1, 1, 0x11, 1, body.data(), 248, out), 0);
  EXPECT_EQ(Communication_PackageSendData(0, session, 1, 1, 0x11, 1, body.data(), 247, out), 268);
  // Coding 0x10 carries the body as it is: 1004 + 20 = 1024 bytes is the largest frame written, so
  // 1005 is refused.
  EXPECT_EQ(Communication_PackageSendData(0, session, 1, 1, 0x10, 1, body.data(), 1005, out), 0);
  EXPECT_EQ(Communication_PackageSendData(0, session, 1, 1, 0x10, 1, body.data(), 1004, out), 1024);
}

TEST(FrameReceive, DecodesTheFixedFrames) {
  const struct {
    const char *name;
    Bytes wire;
    Bytes body;
  } cases[] = {
      {"first sign-init", kFirstSignInit, Bytes(kFirstSignInit.begin() + 17, kFirstSignInit.begin() + 38)},
      {"DES reply", kDesReply, kDesReplyBody},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairLink pair;
    pair.Send(c.wire);
    // Each step takes at most one frame: the header is kept as received, nothing stays buffered,
    // and the next step reports kReceiveNothing rather than the same frame again.
    EXPECT_EQ(pair.Step(), kReceiveFrame);
    EXPECT_EQ(pair.Body(), c.body);
    EXPECT_EQ(Bytes(pair.link->ucReceiveHeader, pair.link->ucReceiveHeader + 17), Bytes(c.wire.begin(), c.wire.begin() + 17));
    EXPECT_EQ(pair.link->usReceiveCount, 0);
    EXPECT_EQ(pair.Step(), kReceiveNothing);
  }
}

// Frames built by the stand-in's own codec.
Bytes SimFrame(uint8_t type, uint16_t serial, uint8_t coding, Bytes body, srvsim::Nonce nonce = {1, 2, 3, 4}) {
  srvsim::Frame f;
  f.type = type;
  f.serial = serial;
  f.coding = coding;
  f.nonce = nonce;
  f.body = std::move(body);
  // Encoded under the key text "12345678", the same key the fixed DES reply was made with, so the
  // link under test decodes these as well.
  return srvsim::Encode(f, srvsim::KeyFromText("12345678"));
}

// A door order of its whole length (a shorter one is refused).
Bytes DoorBody() {
  Bytes b(32, 0);
  b[0] = 0x30;
  b[31] = 1;
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Parts are joined in the given order, so one Send writes them back to back with no gap between
  // frames.
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameReceive, StreamCases) {
  // a is DES-coded (0x11) and b is plain (0x10); the cases below prepend to, corrupt or split
  // these.
  const Bytes a = SimFrame(0x31, 1, 0x11, {0x13, 1, 0, 9, 9});
  const Bytes b = SimFrame(0x21, 2, 0x10, {0x30, 1});
  Bytes badTail = a;
  // Only the last byte, the end byte, is changed; the CRC and the body stay right.
  badTail.back() = 0x00;
  Bytes badCrc = a;
  // One bit flipped inside a's body, past the 17-byte header, so the start byte, length and end
  // byte still match and only the CRC check fails.
  badCrc[20] ^= 0x01;
  // A DES frame whose ciphertext is not a whole block, with a right CRC.
  Bytes shortCipher = SimFrame(0x31, 3, 0x10, {1, 2, 3, 4, 5, 6, 7});
  // Byte 12 is the coding field: the 7-byte body was written plain, so under 0x11 it is no whole
  // 8-byte block.
  shortCipher[12] = 0x11;
  {
    // The CRC covers everything from after the start byte up to the CRC itself and is stored low
    // byte first; it is recomputed here so that only the decryption can fail.
    const uint16_t crc = srvsim::Crc16Gsm(std::span<const uint8_t>(shortCipher).subspan(1, shortCipher.size() - 4));
    shortCipher[shortCipher.size() - 3] = static_cast<uint8_t>(crc);
    shortCipher[shortCipher.size() - 2] = static_cast<uint8_t>(crc >> 8);
  }
  // Length fields out of range (with otherwise sound frames behind them).
  Bytes length16 = {0xa5, 0x10, 0x00, 0x03, 0, 0, 0, 0, 0, 0x21, 1, 0, 0x10, 0, 0, 0, 0};
  {
    // A length of 16 covers only the header after the start byte; CRC and end byte make a
    // well-formed 20-byte frame, and the 4 zero bytes behind it must be emptied with it.
    const uint16_t crc = srvsim::Crc16Gsm(std::span<const uint8_t>(length16).subspan(1));
    length16.push_back(static_cast<uint8_t>(crc));
    length16.push_back(static_cast<uint8_t>(crc >> 8));
    length16.push_back(0x5a);
    length16.insert(length16.end(), 4, 0x00);
  }
  // Length 1021 plus the start byte, CRC and end byte needs 1025 bytes, more than the 1024-byte
  // buffer holds, so waiting for the rest could never complete.
  Bytes length1021 = {0xa5, 0xfd, 0x03};
  length1021.resize(24, 0x00);

  struct Case {
    const char *name;
    std::vector<Bytes> sends;           // each written before one step
    std::vector<uint8_t> statuses;      // one per step (extra steps send nothing)
    size_t bufferedAfter;
  };
  const Case cases[] = {
      {"split over two receives", {Bytes(a.begin(), a.begin() + 10), Bytes(a.begin() + 10, a.end())},
       {kReceivePartial, kReceiveFrame}, 0},
      {"two frames together: one per step", {Cat({a, b})}, {kReceiveFrame, kReceiveFrame, kReceiveNothing}, 0},
      {"garbage before the start byte is skipped", {Cat({Bytes{1, 2, 3}, b})}, {kReceiveFrame}, 0},
      {"garbage only empties the buffer", {Bytes(40, 0x33)}, {kReceivePartial, kReceiveNothing}, 0},
      {"a bad end byte drops the good frame behind it", {Cat({badTail, b})}, {kReceivePartial, kReceiveNothing}, 0},
      {"a bad CRC empties the buffer", {Cat({badCrc, b})}, {kReceiveBadFrame, kReceiveNothing}, 0},
      {"a DES body that does not decrypt is dropped", {Cat({shortCipher, b})}, {kReceiveBadFrame, kReceiveNothing}, 0},
      {"length 16 (no command byte) is dropped", {length16}, {kReceiveBadFrame, kReceiveNothing}, 0},
      {"length 1021 never waits for the rest", {length1021}, {kReceiveBadFrame, kReceiveNothing}, 0},
      {"fewer than 20 bytes wait", {Bytes(a.begin(), a.begin() + 19)}, {kReceivePartial, kReceivePartial}, 19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairLink pair;
    // Steps after the last send read nothing new and show what the buffer still holds.
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      if (i < c.sends.size()) pair.Send(c.sends[i]);
      EXPECT_EQ(pair.Step(), c.statuses[i]) << "step " << i;
    }
    EXPECT_EQ(pair.link->usReceiveCount, c.bufferedAfter);
  }
}

TEST(FrameReceive, RepeatFilterCoversServerRequestsOnly) {
  // One link for every step: the filter compares each frame with the requests seen before it, so
  // the order of the steps matters.
  SocketPairLink pair;
  const struct {
    const char *name;
    Bytes wire;
    uint8_t status;
  } steps[] = {
      {"server request", SimFrame(0x21, 40, 0x11, DoorBody()), kReceiveFrame},
      {"same request again", SimFrame(0x21, 40, 0x11, DoorBody()), kReceiveRepeat},
      {"same serial, other command", SimFrame(0x21, 40, 0x11, {0x31, 2}), kReceiveFrame},
      {"reply with the same serial and command", SimFrame(0x31, 40, 0x11, {0x31, 1, 0}), kReceiveFrame},
      {"the reply again", SimFrame(0x31, 40, 0x11, {0x31, 1, 0}), kReceiveFrame},
  };
  // Type 0x21 frames are server requests and type 0x31 frames are replies; only a repeated request
  // is reported as kReceiveRepeat.
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    pair.Send(s.wire);
    EXPECT_EQ(pair.Step(), s.status);
  }
}

TEST(FrameReceive, DesBodyUsesTheFramesOwnNonceAndZerosBehindIt) {
  SocketPairLink pair;
  // The link's own nonce differs from the frame's, so a correct body shows that the frame's nonce
  // was used.
  const uint8_t linkNonce[4] = {9, 9, 9, 9};
  memcpy(pair.link->ucNonce, linkNonce, 4);
  // A 40-byte plain body goes first, so ucBody holds 0xEE where the next, shorter body ends.
  pair.Send(SimFrame(0x31, 1, 0x10, Bytes(40, 0xEE)));
  ASSERT_EQ(pair.Step(), kReceiveFrame);
  pair.Send(SimFrame(0x31, 2, 0x11, {0x13, 0x01}, {0xde, 0xad, 0xbe, 0xef}));
  ASSERT_EQ(pair.Step(), kReceiveFrame);
  EXPECT_EQ(pair.Body(), (Bytes{0x13, 0x01}));
  // Going up to 48 covers the old 40 bytes and more: past the 2 body bytes every byte must be
  // zero, with no padding and no earlier data left.
  for (size_t i = 2; i < 48; ++i) EXPECT_EQ(pair.link->ucBody[i], 0) << i;
}

TEST(FrameReceive, AFullBufferDeliversItsFramesInsteadOfDroppingTheLink) {
  // One frame at a time (the plain case) and three 500-byte frames at once,
  // which fill the 1024-byte buffer: every frame arrives, none is lost.
  for (int together : {1, 3}) {
    SCOPED_TRACE(together);
    SocketPairLink pair;
    Bytes burst;
    for (int i = 0; i < 3; ++i) {
      // A 480-byte plain body plus 20 framing bytes makes each frame 500 bytes, so three come to
      // 1500; byte 1 tags each frame with 0x40 + i so that their order is checked.
      Bytes body(480, static_cast<uint8_t>(0x40 + i));
      body[0] = 0x30;
      const Bytes f = SimFrame(0x31, static_cast<uint16_t>(i), 0x10, body);
      if (together == 1) {
        pair.Send(f);
        ASSERT_EQ(pair.Step(), kReceiveFrame);
        EXPECT_EQ(pair.link->ucBody[1], 0x40 + i);
      } else {
        burst.insert(burst.end(), f.begin(), f.end());
      }
    }
    if (together == 3) {
      pair.Send(burst);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pair.Step(), kReceiveFrame) << i;
        EXPECT_EQ(pair.link->ucBody[1], 0x40 + i);
      }
    }
    EXPECT_EQ(pair.Step(), kReceiveNothing);
  }
}

TEST(FrameReceive, ClosedPeerIsASocketError) {
  SocketPairLink pair;
  // With the other end closed a read returns end of stream, and Step reports that as kReceiveError
  // rather than kReceiveNothing.
  close(pair.peer);
  pair.peer = -1;
  EXPECT_EQ(pair.Step(), kReceiveError);
}

TEST(FrameCodecs, DeviceAndStandInAgreeBothWays) {
  jux::test::SetDeviceIdentity();
  const srvsim::Key key = srvsim::KeyFromText("12345678");
  for (uint8_t coding : {uint8_t{0x10}, uint8_t{0x11}}) {
    // Lengths around one 8-byte block (7, 8, 9), and 247, the longest body coding 0x11 accepts.
    for (size_t length : {1u, 7u, 8u, 9u, 100u, 247u}) {
      SCOPED_TRACE(std::to_string(coding) + "/" + std::to_string(length));
      Bytes body(length);
      // The pattern differs for each length, so a body that the codec cut or shifted shows up.
      for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(i * 7 + length);
      // Device writes, stand-in reads.
      uint8_t out[kServerLinkBufferSize];
      const uint8_t session[4] = {1, 2, 3, 4};
      const uint16_t n = Communication_PackageSendData(0, session, 1, 77, coding, 0xA1B2C3D4, body.data(),
                                                       static_cast<uint16_t>(length), out);
      srvsim::StreamDecoder decoder(key);
      const auto found = decoder.Feed(std::span<const uint8_t>(out, n));
      ASSERT_EQ(found.size(), 1u);
      ASSERT_TRUE(found[0].frame.has_value()) << found[0].error;
      EXPECT_EQ(found[0].frame->body, body);
      EXPECT_EQ(found[0].frame->serial, 77);
      EXPECT_EQ(found[0].frame->nonce, (srvsim::Nonce{0xD4, 0xC3, 0xB2, 0xA1}));
      // Stand-in writes, device reads.
      SocketPairLink pair;
      pair.Send(SimFrame(0x31, 9, coding, body, {5, 6, 7, 8}));
      ASSERT_EQ(pair.Step(), kReceiveFrame);
      EXPECT_EQ(pair.Body(), body);
    }
  }
}

TEST(FrameReceive, ParameterBodiesLogOnlyTheirLength) {
  // Level 1 turns on the receive log that this test reads from stdout; the flag is global and is
  // reset at the end.
  Parameter_DebugPrintInformationFlag = 1;
  Debug_LinkCloudFlag = 0;
  const struct {
    Bytes body;
    bool bytesShown;
  } cases[] = {
      {{0x24, 0x7e, 0x08, 0xab, 0xcd}, false},  // a server's parameter setting
      {{0x21, 0x01, 0x00, 0xab, 0xcd}, false},  // a parameter download reply
      {{0x32, 0x01, 0x00, 0xab, 0xcd}, true},
  };
  for (const auto &c : cases) {
    SocketPairLink pair;
    pair.Send(SimFrame(0x21, 3, 0x11, c.body));
    // Only the output of Step is captured: every body's length is logged, but the bytes are logged
    // only for the body with command 0x32.
    testing::internal::CaptureStdout();
    EXPECT_EQ(pair.Step(), kReceiveFrame);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Receive Data, Length=5, Data="), std::string::npos) << out;
    EXPECT_EQ(out.find("ab cd") != std::string::npos, c.bytesShown) << out;
  }
  Parameter_DebugPrintInformationFlag = 0;
}

// ---- send step ----

TEST(FrameSend, WholeFrameArrivesThroughShortWrites) {
  SocketPairLink pair;
  const int small = 1024;
  // A 1024-byte send buffer cannot take the whole frame at once, so Communication_SendData must
  // keep writing while the reader drains the socket.
  setsockopt(pair.link->iSocketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes body(1004);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  const uint8_t session[4] = {};
  pair.link->usSendLength = Communication_PackageSendData(0, session, 1, 1, 0x10, 1, body.data(), 1004,
                                                          pair.link->ucSendBuffer);
  // 1004 body bytes + 20 framing bytes: the largest frame the writer makes.
  ASSERT_EQ(pair.link->usSendLength, 1024);
  // A reader that takes the frame in small pieces.
  Bytes got;
  // Reads up to 100 bytes at a time, with a pause after each, until it has 1024 bytes or the
  // stream ends.
  std::thread reader([&] {
    uint8_t buf[100];
    while (got.size() < 1024) {
      const ssize_t n = read(pair.peer, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Communication_SendData(pair.link);
  // Joined before the comparison, because got is written by the reader thread.
  reader.join();
  EXPECT_EQ(pair.link->cSendResult, 0);
  EXPECT_EQ(got, Bytes(pair.link->ucSendBuffer, pair.link->ucSendBuffer + 1024));
}

TEST(FrameSend, FailsWhenTheRestCannotBeSentOrThereIsNoFrame) {
  {
    // Nobody reads: the frame cannot all go out within the four waits.
    SocketPairLink pair;
    const int small = 1024;
    setsockopt(pair.link->iSocketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Fill the pipe first.
    Bytes filler(1 << 16, 0);
    // Non-blocking sends go on until both ends' buffers are full and nothing more can be written.
    while (send(pair.link->iSocketNo, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    pair.link->usSendLength = 100;
    Communication_SendData(pair.link);
    EXPECT_EQ(pair.link->cSendResult, -1);
  }
  {
    SocketPairLink pair;
    // An empty frame fails too, with the same -1.
    pair.link->usSendLength = 0;
    Communication_SendData(pair.link);
    EXPECT_EQ(pair.link->cSendResult, -1);
  }
}

}  // namespace
}  // namespace server_Frame_test
