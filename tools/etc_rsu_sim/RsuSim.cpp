/*
 * Plays the road-side unit over TCP. on_readable feeds the received bytes to the decoder under
 * lock_, logs each frame in received_ and passes it to handle, which answers from a snapshot of
 * the Script by calling queue. queue numbers and encodes each reply, applies the scripted CRC
 * damage, joining and splitting, and keeps out_ sorted by due time. A worker thread wakes every 5
 * ms to start heartbeats and resends and to write the entries that are due. lock_ is a plain
 * std::mutex that guards the script and every counter, so queue, script, current and heartbeat
 * must never be called while it is held.
 */
#include "RsuSim.h"

#include <algorithm>
#include <cstring>

#include "JuxNetWait.h"

namespace rsusim {

using Clock = std::chrono::steady_clock;

// The worker starts at once. nextBeat_ is set to now, so its first connected cycle already sends a
// beat, and on_connected later restarts the timer.
RsuSim::RsuSim(std::string address, uint16_t port) : TcpService(std::move(address), port) {
  nextBeat_ = Clock::now();
  worker_ = std::thread([this] { worker(); });
}

// The worker is joined before the service stops, so no worker send overlaps or follows the
// shutdown.
RsuSim::~RsuSim() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
  stop();
}

// change runs with lock_ held, so it must not call back into this object's locking methods, or the
// thread deadlocks.
void RsuSim::script(const std::function<void(Script &)> &change) {
  std::lock_guard<std::mutex> lock(lock_);
  change(script_);
}

Script RsuSim::current() const {
  std::lock_guard<std::mutex> lock(lock_);
  return script_;
}

// Refusing always reports true; opening again reports whatever start returns.
bool RsuSim::refuse(bool refusing) {
  if (refusing) {
    stop();
    return true;
  }
  return start();
}

// The count grows only while a lane is connected, but the frame is queued either way; lock_ is
// released first because queue takes it too.
void RsuSim::heartbeat() {
  if (connected()) {
    std::lock_guard<std::mutex> lock(lock_);
    ++heartbeats_;
  }
  queue(Heartbeat(), 0);
}

size_t RsuSim::heartbeats() const {
  std::lock_guard<std::mutex> lock(lock_);
  return heartbeats_;
}
void RsuSim::sendData(const Bytes &data) { queue(data, 0); }

size_t RsuSim::count(uint8_t command) const {
  return received_.count_if([&](const Frame &f) { return !f.data.empty() && f.data[0] == command; });
}

size_t RsuSim::unacknowledged() const {
  std::lock_guard<std::mutex> lock(lock_);
  return unacknowledged_.size();
}

bool RsuSim::waitFor(uint8_t command, size_t n, int ms) const {
  return received_.wait_for(n, ms, [&](const Frame &f) { return !f.data.empty() && f.data[0] == command; });
}

std::vector<uint8_t> RsuSim::lastTransaction() const {
  std::lock_guard<std::mutex> lock(lock_);
  return transaction_;
}

int RsuSim::badFrames() const {
  std::lock_guard<std::mutex> lock(lock_);
  return decoder_.badCrc();
}

int RsuSim::charges() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(charges_.size());
}

std::vector<RsuSim::Charge> RsuSim::chargedDeductions() const {
  std::lock_guard<std::mutex> lock(lock_);
  return charges_;
}

size_t RsuSim::streamed() const {
  std::lock_guard<std::mutex> lock(lock_);
  return streamed_;
}

// A new link drops any partial bytes and every unsent frame of the old link, and restarts both
// timers from now. unacknowledged_ and owedFailures_ carry over, so the settings answer can send
// them again.
void RsuSim::on_connected() {
  std::lock_guard<std::mutex> lock(lock_);
  decoder_ = Decoder{};
  out_.clear();
  nextBeat_ = Clock::now() + std::chrono::milliseconds(script_.heartbeatMs);
  nextResend_ = Clock::now() + std::chrono::milliseconds(script_.resendEveryMs);
}

// Frames are collected under the lock and handled after it is released, because handle and queue
// lock it themselves.
bool RsuSim::on_readable(int client) {
  uint8_t buf[1024];
  const int n = jux::net::socket_recv_now(client, buf, sizeof buf, 0);
  if (n < 0) return false;
  std::vector<Frame> frames;
  {
    std::lock_guard<std::mutex> lock(lock_);
    decoder_.feed(buf, static_cast<size_t>(n));
    while (auto f = decoder_.next()) frames.push_back(*f);
  }
  for (const Frame &f : frames) {
    received_.add(f);
    handle(f);
  }
  return true;
}

void RsuSim::onDeduct(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  onDeduct_ = std::move(hook);
}

// The hook is copied under the lock and called without it, so the hook may change the script. s is
// a snapshot; the 0xC1 and 0xC7 cases read script_ directly, so that their changes persist.
void RsuSim::handle(const Frame &f) {
  if (f.data.empty()) return;
  if (f.data[0] == 0xC6) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(lock_);
      hook = onDeduct_;
    }
    if (hook) hook();
  }
  Script s = current();
  if (s.silent) {
    // While silent, nothing is answered; a 0xC6 only adds to the owed count, and only when
    // answerAfterSilence is set.
    if (s.answerAfterSilence && f.data[0] == 0xC6) {
      std::lock_guard<std::mutex> lock(lock_);
      ++owedFailures_;
    }
    return;
  }
  switch (f.data[0]) {
    // The order on the wire follows the queue calls: 0xB3 first, then the held 0xB5s, then one
    // failed 0xB5 (result 0x06, zero transaction bytes) per owed 0xC6. Two 0xC6s during silence
    // give two such failures.
    case 0xC3: {
      queue(SettingsResult(s.settingsResult), 0);
      std::vector<Bytes> again;
      int owed = 0;
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (s.resendUnacknowledged) {
          for (const Held &h : unacknowledged_) again.push_back(h.reply);
        }
        owed = owedFailures_;
        owedFailures_ = 0;
      }
      for (const Bytes &b : again) queue(b, 0);
      uint8_t none[83] = {};
      for (int i = 0; i < owed; ++i) queue(DeductReply(0x06, s.obuId, none), 0);
      break;
    }
    case 0xC4:
      // Only the 0x01 subcommand gets an answer; any other 0xC4 is ignored.
      if (f.data.size() >= 2 && f.data[1] == 0x01 && s.answerReads) {
        queue(ReadReply(s.read), 0);
        if (s.unaskedAfterRead) {
          // A transaction of its own, never charged.
          uint8_t tx[83];
          for (int i = 0; i < 83; ++i) tx[i] = static_cast<uint8_t>(0x50 + i);
          queue(DeductReply(0, s.obuId, tx), 0);
        }
      }
      break;
    case 0xC6: {
      if (!s.answerDeducts) break;
      uint8_t tx[83];
      // Fill pattern for bytes 8..82. Bytes 0..3 become the running number, little-endian (the
      // third charge gives 03 00 00 00), and bytes 4..7 become the on-board unit id.
      for (int i = 0; i < 83; ++i) tx[i] = static_cast<uint8_t>(0xA0 + i);
      {
        std::lock_guard<std::mutex> lock(lock_);
        // The transaction's number (its low byte first, as it always led)
        // and the on-board unit: every charge's bytes its own.
        ++transactions_;
        tx[0] = static_cast<uint8_t>(transactions_);
        tx[1] = static_cast<uint8_t>(transactions_ >> 8);
        tx[2] = static_cast<uint8_t>(transactions_ >> 16);
        tx[3] = static_cast<uint8_t>(transactions_ >> 24);
        memcpy(tx + 4, s.obuId, 4);
        transaction_.assign(tx, tx + 83);
        // Only results 0 and 9 count as charges and are held for a 0xC1; any other result is just
        // sent.
        if (s.deductResult == 0 || s.deductResult == 9) {
          Charge charge;
          // A 0xC6 that DecodeDeduct rejects is still recorded, with an empty Deduct.
          charge.asked = DecodeDeduct(f.data).value_or(Deduct{});
          charge.payer = s.read.plate.empty() ? charge.asked.plate : s.read.plate;
          charges_.push_back(std::move(charge));
          Held held;
          memcpy(held.obuId, s.obuId, 4);
          held.reply = DeductReply(s.deductResult, s.obuId, tx);
          unacknowledged_.push_back(std::move(held));
        }
      }
      // Runs deductRepeats + 1 times with one due time: repeats 2 gives three identical 0xB5
      // payloads, each with its own sequence number.
      for (int i = 0; i <= s.deductRepeats; ++i) queue(DeductReply(s.deductResult, s.obuId, tx), s.deductDelayMs);
      break;
    }
    case 0xC1: {
      bool ack = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        // The lane has the oldest result of that on-board unit.
        if (f.data.size() >= 5 && script_.takeAcks) {
          const auto held = std::find_if(unacknowledged_.begin(), unacknowledged_.end(),
                                         [&](const Held &h) { return memcmp(h.obuId, f.data.data() + 1, 4) == 0; });
          if (held != unacknowledged_.end()) {
            unacknowledged_.erase(held);
            ack = true;
          }
        }
      }
      if (ack) queue(RecordReply(0xB6, s.ackRecordResult), 0);
      break;
    }
    case 0xC7: {
      uint8_t result = 0;
      {
        std::lock_guard<std::mutex> lock(lock_);
        // script_ is decremented so the count persists: records 2 answers result 1 twice, then 0.
        if (script_.recordRefusals > 0) {
          --script_.recordRefusals;
          result = 1;
        }
      }
      queue(RecordReply(0xB6, result), 0);
      break;
    }
    default:
      break;
  }
}

void RsuSim::queue(const Bytes &data, int delayMs) {
  std::lock_guard<std::mutex> lock(lock_);
  // Sequence numbers run 1..9 and wrap from 9 back to 1; starting at 0, the first frame gets 1.
  seq_ = static_cast<uint8_t>(seq_ >= 9 ? 1 : seq_ + 1);
  Bytes frame = Encode(seq_, data);
  if (script_.badCrcFrames > 0) {
    --script_.badCrcFrames;
    // Flips bits in the CRC's low byte so the receiver's check fails. The count drops once per
    // queue call, not once per split part.
    frame.back() ^= 0x5A;
  }
  // The beat is appended to the same bytes, so it always leaves in the same send as the answer,
  // with the next sequence number.
  if (script_.join && data[0] != 0xB1) {
    seq_ = static_cast<uint8_t>(seq_ >= 9 ? 1 : seq_ + 1);
    const Bytes beat = Encode(seq_, Heartbeat());
    frame.insert(frame.end(), beat.begin(), beat.end());
    ++heartbeats_;
  }
  const auto due = Clock::now() + std::chrono::milliseconds(delayMs);
  if (script_.split) {
    // For example, an 11-byte frame leaves as 5 bytes, then 6 bytes 30 ms later.
    const size_t half = frame.size() / 2;
    out_.push_back({due, Bytes(frame.begin(), frame.begin() + static_cast<long>(half))});
    out_.push_back({due + std::chrono::milliseconds(30), Bytes(frame.begin() + static_cast<long>(half), frame.end())});
  } else {
    out_.push_back({due, std::move(frame)});
  }
  // Sorting by due time lets an immediate frame overtake a delayed one; stable_sort keeps the
  // queue order among frames due at the same time.
  std::stable_sort(out_.begin(), out_.end(), [](const Out &a, const Out &b) { return a.due < b.due; });
}

void RsuSim::worker() {
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = Clock::now();
    bool beat = false;
    Bytes resend;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Silence stops both the timed beats and the resends.
      if (script_.heartbeatMs > 0 && !script_.silent && now >= nextBeat_) {
        nextBeat_ = now + std::chrono::milliseconds(script_.heartbeatMs);
        beat = true;
      }
      if (script_.resendEveryMs > 0 && !script_.silent && now >= nextResend_) {
        nextResend_ = now + std::chrono::milliseconds(script_.resendEveryMs);
        // Only the oldest held reply goes out, again at every interval, until a 0xC1 removes it.
        if (!unacknowledged_.empty()) resend = unacknowledged_.front().reply;
      }
    }
    // Queued before this cycle's frames are taken: one segment holds them all.
    if (!resend.empty() && connected()) queue(resend, 0);
    if (beat && connected()) heartbeat();
    std::vector<Bytes> due;
    const auto sending = Clock::now();
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Each of the 96 heads announces length 0x0200 = 512, which needs 522 bytes before its CRC
      // can be checked, so 768 bytes are added per cycle. The heads skip queue: no sequence
      // numbers, splitting or CRC damage.
      if (script_.streamHeads && !script_.silent && connected()) {
        // Heads that announce long frames, one after another: each looks
        // like the start of a frame whose CRC never matches.
        Bytes heads;
        for (int i = 0; i < 96; ++i) {
          const uint8_t head[8] = {0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00};
          heads.insert(heads.end(), head, head + sizeof head);
        }
        streamed_ += heads.size();
        due.push_back(std::move(heads));
      }
      // Silence discards everything queued but not yet sent, including delayed 0xB5s.
      if (script_.silent) out_.clear();
      while (!out_.empty() && out_.front().due <= sending) {
        due.push_back(std::move(out_.front().bytes));
        out_.pop_front();
      }
      if (script_.oneSegment && due.size() > 1) {
        Bytes all;
        for (const Bytes &b : due) all.insert(all.end(), b.begin(), b.end());
        due.assign(1, std::move(all));
      }
    }
    // Sending happens outside the lock, so handle can queue on the reading thread meanwhile.
    for (const Bytes &b : due) send(b);
  }
}

}  // namespace rsusim
