// The transport-card reader as a stand-in: it sits on the camera stand-in's
// RS232 pass-through, decodes every command the lane controller sends (and
// checks its CRC), and answers from a script through the camera's RS232
// event. Its codec is its own, written from the reader's frame description:
//
//   AA A5 LEN seq(u16 BE) 00x8 cmd data... CRC(u16 BE) CD
//
// LEN counts the command byte and the data; the CRC is CRC-16/XMODEM over
// LEN .. last data byte. Replies carry the command with bit 7 cleared and a
// result byte first (0x00 success, 0x13 the card was moved).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MessageLog.h"

namespace camsim {
class CameraSim;
}

namespace cardsim {

using Bytes = std::vector<uint8_t>;

// ---- codec ---------------------------------------------------------------------------

uint16_t Crc16Xmodem(std::span<const uint8_t> bytes);
// A whole frame: head, LEN (1 + data), seq, eight zeros, code, data, CRC, end.
Bytes EncodeFrame(uint16_t seq, uint8_t code, std::span<const uint8_t> data);

// One command as the reader received it.
struct Command {
  uint16_t seq = 0;
  uint8_t code = 0;
  Bytes data;      // after the command byte
  bool crcOk = false;
  Bytes raw;
};
// Decodes exactly one frame; nullopt (and why in *error) when the head, the
// LEN, the zero bytes or the end byte are wrong. A CRC mismatch still decodes
// (crcOk false) so tests can see it.
std::optional<Command> DecodeFrame(std::span<const uint8_t> frame, std::string *error = nullptr);

// The fields of the commands the lane controller sends.
struct InitializeFields {
  uint8_t industry = 0;
  uint16_t userCode = 0;
  uint8_t deviceId = 0;
  std::array<uint8_t, 12> serviceCode{};
  std::array<uint8_t, 7> timeBcd{};
};
struct WriteFields {
  std::array<uint8_t, 7> timeBcd{};
  uint16_t tradeSerialNo = 0;
  uint32_t amount = 0;  // fen
};
std::optional<InitializeFields> DecodeInitialize(const Command &c);  // 0x86, 23 data bytes
std::optional<WriteFields> DecodeWrite(const Command &c);            // 0x88, 16 data bytes

// ---- what the reader answers ---------------------------------------------------------

// A broken frame sent before the answer.
enum class BadFrame {
  kCrcHigh,     // the CRC's first byte wrong
  kCrcLow,      // the CRC's second byte wrong
  kWrongEnd,    // end byte other than 0xCD
  kOversizeLen, // a head with LEN 241 and some bytes after it
};

// The result a reader answers a read or write with while no card lies on it.
inline constexpr uint8_t kResultNoCard = 0x01;

struct Answer {
  bool silent = false;  // no reply at all (the command did not reach the card)
  // The command took effect (a write charged the card) but its reply was
  // lost on the way back.
  bool lost = false;
  uint8_t result = 0;   // 0 success, 0x13 card moved, ...
  std::vector<BadFrame> badBefore;
  // A reply cut to this LEN (result 0 with fields missing).
  std::optional<uint8_t> len;
  // The reply goes out this long after the command (the command takes
  // effect at once).
  int delayMs = 0;
  // Before the reply the reader sends the last reply it gave to a command
  // of this kind again, as it left it (an older reply repeated).
  bool repeatOlder = false;
  // After this answer the card is taken off the reader.
  bool removesCard = false;
  // The reply goes out twice in a row.
  bool twice = false;
};

// The usual answers.
inline Answer Silent() {
  Answer a;
  a.silent = true;
  return a;
}
inline Answer Result(uint8_t result) {
  Answer a;
  a.result = result;
  return a;
}
inline Answer CutTo(uint8_t len) {
  Answer a;
  a.len = len;
  return a;
}
inline Answer AfterBad(std::vector<BadFrame> bad) {
  Answer a;
  a.badBefore = std::move(bad);
  return a;
}
inline Answer Lost() {
  Answer a;
  a.lost = true;
  return a;
}
inline Answer Late(int ms, Answer a = {}) {
  a.delayMs = ms;
  return a;
}
inline Answer RepeatOlder(Answer a = {}) {
  a.repeatOlder = true;
  return a;
}
inline Answer Twice(Answer a = {}) {
  a.twice = true;
  return a;
}
inline Answer RemovesCard(Answer a = {}) {
  a.removesCard = true;
  return a;
}

struct Script {
  std::array<uint8_t, 6> sam{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  uint8_t cardType = 1;
  uint32_t balance = 10000;  // fen; a successful write takes the amount off
  // The card's number, u32 little-endian at read-reply bytes 32-35 of card
  // types 1 and 2 (the balance, at 29-32, is written after it and keeps
  // byte 32). The default leaves those bytes as ReplyByte puts them.
  uint32_t cardNumber = 0x23222120;
  // Whether a card lies on the reader: without one, reads and writes are
  // answered with kResultNoCard.
  bool cardPresent = true;
  // Whose card it is (a name of the caller's choosing, e.g. the plate of
  // the vehicle whose driver holds it): kept with every charge.
  std::string card;
  // A read that comes while no card lies on the reader waits this long for
  // one, as readers do: a card placed meanwhile is read and answered at
  // once, else kResultNoCard at the end. 0: kResultNoCard at once. A later
  // command ends the wait (the reader works on its latest command).
  int waitForCardMs = 0;
  // Answers taken from the front, one per command of that kind; an empty
  // queue answers with result 0.
  std::deque<Answer> initialize, read, write;
};

// A write that took effect: the card was charged, whatever became of the
// reply (lost, late, repeated, cut short).
struct Charge {
  uint16_t seq = 0;
  uint16_t tradeSerialNo = 0;
  uint32_t amount = 0;  // fen
  std::string card;     // Script::card when the write came
};

// Byte `position` of a read or write reply where the reader puts card data:
// the position itself, so a test can tell which bytes landed where.
inline uint8_t ReplyByte(int position) { return static_cast<uint8_t>(position); }

class CardReaderSim {
 public:
  CardReaderSim() = default;
  CardReaderSim(const CardReaderSim &) = delete;
  CardReaderSim &operator=(const CardReaderSim &) = delete;

  void script(const std::function<void(Script &)> &change);
  Script current() const;
  // Called when a write command has arrived, before it is answered
  // (nullptr: none).
  void onWrite(std::function<void()> hook);

  // One frame the lane controller sent: the bytes to answer with (empty:
  // silence, or a frame that was not a command with a correct CRC).
  Bytes OnFrame(std::span<const uint8_t> frame);

  // Replies held back by a delay (Late): those due by now, or all of them,
  // in the order they were made.
  Bytes TakeDue();
  Bytes TakeDelayed();
  size_t delayed() const;

  // Listens on the camera's RS232 pass-through and pushes the answers as
  // the camera's RS232 event, delayed replies when they are due. The camera
  // must outlive the attachment.
  void Attach(camsim::CameraSim &camera);
  ~CardReaderSim();

  std::vector<Command> received() const { return received_.all(); }
  // Every write that charged the card, in order.
  std::vector<Charge> charges() const;
  std::vector<Command> received(uint8_t code) const;
  bool wait_commands(uint8_t code, size_t count, int ms) const;
  // Whether a read waits for a card now (Script::waitForCardMs).
  bool readWaiting() const;
  // Frames that did not decode at all.
  std::vector<std::string> rejected() const;

 private:
  Bytes ReplyTo(const Command &c, Script &s);

  struct Delayed {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> rejected_;
  standin::MessageLog<Command> received_;
  std::map<uint8_t, Bytes> lastReply_;  // by reply code
  std::vector<Charge> charges_;
  std::deque<Delayed> delayed_;
  // A read waiting for a card (Script::waitForCardMs).
  struct WaitingRead {
    Command command;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<WaitingRead> waiting_;
  // Answers the waiting read once a card lies on the reader.
  void AnswerWaitingRead();
  std::function<void()> onWrite_;
  std::jthread deliverer_;
};

}  // namespace cardsim
