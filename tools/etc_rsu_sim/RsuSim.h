// The ETC road-side unit stand-in: a TCP server on the unit's address and
// port that answers the lane controller's commands the way the unit does,
// and can be scripted to refuse connections, stay silent, corrupt a CRC,
// split or join its frames, report a removed on-board unit, refuse or delay
// a deduction, and refuse transaction records a number of times.
//
// What the unit does here (its own behaviour is ours to choose):
//   0xC3 settings  -> 0xB3 with the scripted result
//   0xC4 0x01 read -> 0xB2 with the scripted on-board unit (or nothing)
//   0xC6 deduct    -> 0xB5 after the scripted delay (or nothing), sent
//                     1 + deductRepeats times; a success is a charge
//                     (counted when the 0xC6 arrives) of the on-board unit
//                     the unit reads
//   unaskedAfterRead: every read answer is followed by a successful 0xB5
//                     nobody asked for (it charges nothing)
//   every successful 0xB5 is held until a 0xC1 with its on-board unit id
//                     arrives (the oldest held with that id goes); that
//                     0xC1 is answered with 0xB6 with ackRecordResult (by
//                     default "not taken": the lane keeps the record and
//                     re-sends it)
//   resendUnacknowledged: the held 0xB5s go out again on the next
//                     connection, after the settings answer (a unit that
//                     keeps its results until the lane has them)
//   takeAcks false:   0xC1s are read and not taken (a unit that missed
//                     them): its results stay held
//   resendEveryMs:    the oldest held 0xB5 goes out again every so often
//                     while connected (0: never)
//   oneSegment:       the frames due in one cycle of the unit (answers, a
//                     resend, the heartbeat) are written in one send
//   the transaction bytes of a 0xB5 carry a running number and the
//                     on-board unit id: no two charges have the same
//   answerAfterSilence: a 0xC6 that came while the unit was silent is
//                     answered, once it talks again, with a failed 0xB5
//                     (the unit never got to the on-board unit)
//   0xC7 record    -> 0xB6, refused recordRefusals times, then accepted
//   heartbeats 0xB1 every heartbeatMs (0: only when the test sends one)
//   streamHeads: frame heads without frames behind them, as fast as the
//                worker runs (a unit gone wrong)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageLog.h"
#include "RsuCodec.h"
#include "TcpService.h"

namespace rsusim {

struct Script {
  bool silent = false;    // reads what comes, answers nothing, no heartbeats
  int badCrcFrames = 0;   // the next n frames sent carry a wrong CRC
  bool split = false;     // every frame goes out in two parts, 30 ms apart
  bool join = false;      // every answer goes out joined with a heartbeat, in one segment
  uint8_t settingsResult = 0;
  bool answerReads = true;
  ReadResult read;
  bool answerDeducts = true;
  uint8_t deductResult = 0;
  int deductDelayMs = 0;
  int deductRepeats = 0;  // the 0xB5 goes out this many times more
  bool unaskedAfterRead = false;
  uint8_t obuId[4] = {0x12, 0x34, 0x56, 0x78};
  uint8_t ackRecordResult = 1;  // 0xB6 to the 0xC1 after a deduction
  bool resendUnacknowledged = false;
  int resendEveryMs = 0;
  bool takeAcks = true;
  bool oneSegment = false;
  bool answerAfterSilence = false;
  int recordRefusals = 0;       // 0xC7s refused before one is accepted
  int heartbeatMs = 1000;
  bool streamHeads = false;
};

class RsuSim : public standin::TcpService {
 public:
  RsuSim(std::string address, uint16_t port);
  ~RsuSim() override;

  // Changes the script (under the stand-in's lock).
  void script(const std::function<void(Script &)> &change);
  Script current() const;
  // Refusing: the listener is closed (connects are refused); false opens it
  // again. The current connection is closed either way when refusing.
  bool refuse(bool refusing);
  // A heartbeat now.
  void heartbeat();
  // Called on the stand-in's thread when a 0xC6 has arrived, before it is
  // answered (nullptr: none).
  void onDeduct(std::function<void()> hook);
  // Any frame of the unit's, now (as scripted: CRC, split, join).
  void sendData(const Bytes &data);

  // Every frame the lane sent, in order.
  const standin::MessageLog<Frame> &received() const { return received_; }
  size_t count(uint8_t command) const;
  bool waitFor(uint8_t command, size_t count, int ms) const;
  // The transaction bytes the stand-in put into its last 0xB5.
  std::vector<uint8_t> lastTransaction() const;
  // Frames of the lane with a wrong CRC.
  int badFrames() const;
  // Cards charged: 0xC6 answered with a success.
  int charges() const;
  // Successful 0xB5s no 0xC1 has answered yet.
  size_t unacknowledged() const;
  // Each of those charges: whose on-board unit paid (the plate the unit
  // read, Script::read.plate; the 0xC6's plate when that is empty), what
  // the 0xC6 asked.
  struct Charge {
    std::string payer;  // GBK
    Deduct asked;
  };
  std::vector<Charge> chargedDeductions() const;
  // Bytes of frame heads streamed so far.
  size_t streamed() const;
  // Heartbeats sent to a connected lane.
  size_t heartbeats() const;

 protected:
  bool on_readable(int client) override;
  void on_connected() override;

 private:
  void handle(const Frame &f);
  void queue(const Bytes &data, int delayMs);
  void worker();

  mutable std::mutex lock_;
  Script script_;
  Decoder decoder_;
  uint8_t seq_ = 0;
  struct Held {
    uint8_t obuId[4];
    Bytes reply;
  };
  std::deque<Held> unacknowledged_;  // successful 0xB5s no 0xC1 answered yet
  uint32_t transactions_ = 0;        // running number of the unit's transactions
  std::chrono::steady_clock::time_point nextResend_;
  int owedFailures_ = 0;              // 0xC6s that came while silent
  std::function<void()> onDeduct_;
  std::vector<uint8_t> transaction_;
  std::vector<Charge> charges_;
  size_t streamed_ = 0;
  size_t heartbeats_ = 0;
  struct Out {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };
  std::deque<Out> out_;
  std::chrono::steady_clock::time_point nextBeat_;
  standin::MessageLog<Frame> received_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace rsusim
