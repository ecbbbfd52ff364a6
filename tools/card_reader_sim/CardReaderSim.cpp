/*
 * Simulates a transport-card reader behind the camera's RS232 pass-through. DecodeFrame checks
 * each frame from the lane controller. OnFrame logs it, runs the write hook, and either parks a
 * read that must wait for a card or asks ReplyTo for an answer. ReplyTo takes the next scripted
 * Answer for that command kind, updates the balance and charges, and builds the reply bytes: an
 * older reply or broken frames first, then the reply, possibly delayed into delayed_. After
 * Attach, a deliverer thread calls TakeDue every 10 ms to send due replies and time out waiting
 * reads. mutex_ guards the script, charges, delayed and waiting state and the last replies;
 * received_ is logged outside it.
 */
#include "CardReaderSim.h"

#include <algorithm>

#include "CameraSim.h"
#include "Payloads.h"
#include "evtp.h"

namespace cardsim {

namespace {

constexpr uint8_t kHead1 = 0xAA, kHead2 = 0xA5, kEnd = 0xCD;
// Head 2, LEN 1, seq 2, zeros 8, CRC 2, end 1: a frame is always LEN + 16 bytes, since LEN already
// counts the code byte.
constexpr size_t kOverhead = 16;  // frame bytes besides LEN

// Both writers fill positions that already exist, so the caller must size the buffer first.
void PutBe16(Bytes &out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void PutLe32(Bytes &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Data of a reply: the result, then card bytes up to frame byte `last`
// (frame byte p sits at data index p - 14).
Bytes ReplyData(uint8_t result, int last) {
  // Data index 0 is frame byte 14, the result. For last=30 the data is 17 bytes, and data[1..16]
  // hold the values 15..30.
  Bytes data(static_cast<size_t>(last - 13), 0);
  data[0] = result;
  for (int p = 15; p <= last; ++p) data[static_cast<size_t>(p - 14)] = ReplyByte(p);
  return data;
}

// kOversizeLen announces LEN 241, a 257-byte frame, but only 40 bytes follow. The other kinds
// corrupt one byte of a valid 3-data-byte frame: n-3 and n-2 are the CRC bytes, n-1 the end byte.
Bytes Broken(BadFrame kind, uint16_t seq, uint8_t code) {
  if (kind == BadFrame::kOversizeLen) {
    // A head announcing more than any reply may carry, then filler without
    // a head byte.
    Bytes out = {kHead1, kHead2, 241, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    out.resize(40, 0x00);
    return out;
  }
  const uint8_t data[] = {0x00, 0x01, 0x02};
  Bytes out = EncodeFrame(seq, code, data);
  const size_t n = out.size();
  if (kind == BadFrame::kCrcHigh) out[n - 3] ^= 0x5A;
  if (kind == BadFrame::kCrcLow) out[n - 2] ^= 0x5A;
  if (kind == BadFrame::kWrongEnd) out[n - 1] = 0xCE;
  return out;
}

}  // namespace

// MSB-first with polynomial 0x1021, start value 0, no final XOR. Empty input gives 0.
uint16_t Crc16Xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (const uint8_t b : bytes) {
    crc = static_cast<uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes EncodeFrame(uint16_t seq, uint8_t code, std::span<const uint8_t> data) {
  const size_t len = data.size() + 1;
  Bytes out(len + kOverhead, 0);
  out[0] = kHead1;
  out[1] = kHead2;
  out[2] = static_cast<uint8_t>(len);
  PutBe16(out, 3, seq);
  out[13] = code;
  for (size_t i = 0; i < data.size(); ++i) out[14 + i] = data[i];
  // The CRC spans len + 11 bytes from index 2, LEN through the last data byte. For 3 data bytes,
  // len is 4, the frame is 20 bytes, the CRC covers bytes 2..16 and sits at 17..18, and the end
  // byte is at 19.
  PutBe16(out, len + 13, Crc16Xmodem(std::span<const uint8_t>(out).subspan(2, len + 11)));
  out[len + 15] = kEnd;
  return out;
}

std::optional<Command> DecodeFrame(std::span<const uint8_t> frame, std::string *error) {
  auto fail = [&](const char *why) -> std::optional<Command> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // The smallest frame has LEN 1 (code only, no data), which is 17 bytes.
  if (frame.size() < kOverhead + 1) return fail("shorter than a frame");
  if (frame[0] != kHead1 || frame[1] != kHead2) return fail("no AA A5 head");
  const size_t len = frame[2];
  if (len == 0) return fail("LEN 0");
  if (frame.size() != len + kOverhead) return fail("length is not LEN + 16");
  for (size_t i = 5; i < 13; ++i) {
    if (frame[i] != 0) return fail("bytes 5-12 not zero");
  }
  if (frame[len + 15] != kEnd) return fail("end byte is not CD");
  Command c;
  c.seq = static_cast<uint16_t>((frame[3] << 8) | frame[4]);
  c.code = frame[13];
  // The data is len - 1 bytes, from index 14 up to the CRC at len + 13.
  c.data.assign(frame.begin() + 14, frame.begin() + 13 + static_cast<std::ptrdiff_t>(len));
  const uint16_t crc = static_cast<uint16_t>((frame[len + 13] << 8) | frame[len + 14]);
  c.crcOk = crc == Crc16Xmodem(frame.subspan(2, len + 11));
  c.raw.assign(frame.begin(), frame.end());
  return c;
}

std::optional<InitializeFields> DecodeInitialize(const Command &c) {
  // Data layout: industry 0, user code big-endian 1-2, device id 3, service code 4-15, BCD time
  // 16-22.
  if (c.code != 0x86 || c.data.size() != 23) return std::nullopt;
  InitializeFields f;
  f.industry = c.data[0];
  f.userCode = static_cast<uint16_t>((c.data[1] << 8) | c.data[2]);
  f.deviceId = c.data[3];
  for (size_t i = 0; i < 12; ++i) f.serviceCode[i] = c.data[4 + i];
  for (size_t i = 0; i < 7; ++i) f.timeBcd[i] = c.data[16 + i];
  return f;
}

std::optional<WriteFields> DecodeWrite(const Command &c) {
  if (c.code != 0x88 || c.data.size() != 16) return std::nullopt;
  WriteFields f;
  for (size_t i = 0; i < 7; ++i) f.timeBcd[i] = c.data[i];
  // Data bytes 7-8 and 15 are not read. The serial is big-endian, but the amount is little-endian:
  // bytes 10 27 00 00 give 10000 fen.
  f.tradeSerialNo = static_cast<uint16_t>((c.data[9] << 8) | c.data[10]);
  f.amount = 0;
  for (int i = 0; i < 4; ++i) f.amount |= static_cast<uint32_t>(c.data[11 + i]) << (8 * i);
  return f;
}

// change runs under mutex_, so it must not call this object's locking members. Placing a card here
// lets a waiting read be answered at once.
void CardReaderSim::script(const std::function<void(Script &)> &change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(script_);
  AnswerWaitingRead();
}

// Caller holds mutex_. The reply goes to the front of delayed_ with due time now, so the deliverer
// sends it ahead of older delayed replies.
void CardReaderSim::AnswerWaitingRead() {
  if (!waiting_ || !script_.cardPresent) return;
  const Command c = waiting_->command;
  waiting_.reset();
  Bytes reply = ReplyTo(c, script_);
  if (!reply.empty()) delayed_.push_front({std::chrono::steady_clock::now(), std::move(reply)});
}

Script CardReaderSim::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

std::vector<Command> CardReaderSim::received(uint8_t code) const {
  std::vector<Command> out;
  for (Command &c : received_.all()) {
    if (c.code == code) out.push_back(std::move(c));
  }
  return out;
}

bool CardReaderSim::wait_commands(uint8_t code, size_t count, int ms) const {
  return received_.wait_for(count, ms, [code](const Command &c) { return c.code == code; });
}

std::vector<Charge> CardReaderSim::charges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return charges_;
}

bool CardReaderSim::readWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.has_value();
}

std::vector<std::string> CardReaderSim::rejected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

void CardReaderSim::onWrite(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onWrite_ = std::move(hook);
}

// The write hook is copied under the lock but run outside it, so it may call script() or other
// members. It runs only for a decodable write with a correct CRC, before that write is logged or
// answered.
Bytes CardReaderSim::OnFrame(std::span<const uint8_t> frame) {
  std::string error;
  std::optional<Command> c = DecodeFrame(frame, &error);
  if (c && c->crcOk && c->code == 0x88) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = onWrite_;
    }
    if (hook) hook();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!c) {
    rejected_.push_back(error);
    return {};
  }
  received_.add(*c);
  // A CRC-failed frame is logged, but it neither answers nor cancels a waiting read.
  if (!c->crcOk) return {};  // a reader ignores a command it cannot trust
  // A new command ends the wait of an earlier read.
  waiting_.reset();
  // A read with no card waits only when waitForCardMs is positive. Otherwise it falls through and
  // gets kResultNoCard at once from ReplyTo.
  if (c->code == 0x87 && !script_.cardPresent && script_.waitForCardMs > 0) {
    waiting_ = WaitingRead{*c, std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.waitForCardMs)};
    return {};
  }
  return ReplyTo(*c, script_);
}

Bytes CardReaderSim::ReplyTo(const Command &c, Script &s) {
  std::deque<Answer> *queue = nullptr;
  switch (c.code) {
    case 0x86: queue = &s.initialize; break;
    case 0x87: queue = &s.read; break;
    case 0x88: queue = &s.write; break;
    // An unknown code consumes no scripted answer.
    default: return {};  // repeat read, get record: not scripted
  }
  Answer a;
  // An empty queue gives a default Answer: result 0, sent at once.
  if (!queue->empty()) {
    a = queue->front();
    queue->pop_front();
  }
  if (a.silent) {
    if (a.removesCard) s.cardPresent = false;
    return {};
  }
  // Replies clear bit 7 of the command code, so 0x87 is answered with 0x07.
  const uint8_t code = static_cast<uint8_t>(c.code & 0x7F);
  Bytes out;
  if (a.repeatOlder) {
    const auto older = lastReply_.find(code);
    if (older != lastReply_.end()) out = older->second;
  }
  for (const BadFrame kind : a.badBefore) {
    const Bytes bad = Broken(kind, c.seq, code);
    out.insert(out.end(), bad.begin(), bad.end());
  }
  Bytes data;
  // A missing card wins over a scripted result, except for initialize. A write therefore charges
  // only with a card present and result 0.
  if (c.code != 0x86 && !s.cardPresent) {
    data = {kResultNoCard};
  } else if (a.result != 0) {
    data = {a.result};
  } else if (c.code == 0x86) {
    data = ReplyData(0, 30);
    // The SAM fills frame bytes 21-26 of the initialize reply.
    for (size_t i = 0; i < 6; ++i) data[21 - 14 + i] = s.sam[i];
  } else if (c.code == 0x87) {
    // Types 1 and 2 reach byte 61 with the balance at 29, type 3 byte 53
    // with it at 31, type 4 byte 79 with it at 28.
    const int last = s.cardType == 3 ? 53 : s.cardType == 4 ? 79 : 61;
    const int at = s.cardType == 3 ? 31 : s.cardType == 4 ? 28 : 29;
    data = ReplyData(0, last);
    data[15 - 14] = s.cardType;
    // The card number goes in first so that the balance, written next at 29-32, overwrites its
    // byte 32.
    if (s.cardType == 1 || s.cardType == 2) PutLe32(data, 32 - 14, s.cardNumber);
    PutLe32(data, static_cast<size_t>(at - 14), s.balance);
  } else {
    const std::optional<WriteFields> w = DecodeWrite(c);
    // A write whose data does not decode gets only the prepended bytes and is not charged.
    if (!w) return out;
    data = ReplyData(0, 150);
    // The balance is clamped at 0 (300 minus 500 gives 0), while the charge records the requested
    // amount.
    s.balance -= std::min(s.balance, w->amount);
    charges_.push_back({c.seq, w->tradeSerialNo, w->amount, s.card});
  }
  // len is a LEN value, so data keeps len - 1 bytes: CutTo(10) leaves 9. It only ever shortens,
  // and 0 is ignored.
  if (a.len && *a.len >= 1 && static_cast<size_t>(*a.len - 1) < data.size()) data.resize(*a.len - 1u);
  if (a.removesCard) s.cardPresent = false;
  // A lost reply still leaves the charge and the card removal in place, and lastReply_ keeps the
  // earlier reply.
  if (a.lost) return out;
  const Bytes reply = EncodeFrame(c.seq, code, data);
  // Stored before any delay, so a later repeatOlder repeats this reply even if it has not gone out
  // yet.
  lastReply_[code] = reply;
  if (a.delayMs > 0) {
    // What came before the reply goes now; the reply itself later.
    delayed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(a.delayMs), reply});
    return out;
  }
  out.insert(out.end(), reply.begin(), reply.end());
  if (a.twice) out.insert(out.end(), reply.begin(), reply.end());
  return out;
}

Bytes CardReaderSim::TakeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  const auto now = std::chrono::steady_clock::now();
  // An expired wait is answered with reply code 0x07 and kResultNoCard, ahead of any due delayed
  // replies.
  if (waiting_ && waiting_->until <= now) {
    // No card came: the read is answered "no card".
    const uint8_t noCard[1] = {kResultNoCard};
    const Bytes reply = EncodeFrame(waiting_->command.seq, 0x07, noCard);
    waiting_.reset();
    out.insert(out.end(), reply.begin(), reply.end());
  }
  // Drains from the front and stops at the first entry not yet due.
  while (!delayed_.empty() && delayed_.front().due <= now) {
    out.insert(out.end(), delayed_.front().bytes.begin(), delayed_.front().bytes.end());
    delayed_.pop_front();
  }
  return out;
}

// Everything held back, due or not, in queue order.
Bytes CardReaderSim::TakeDelayed() {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  for (const Delayed &d : delayed_) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
  delayed_.clear();
  return out;
}

size_t CardReaderSim::delayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_.size();
}

CardReaderSim::~CardReaderSim() {
  // Stops the deliverer before the members it uses are destroyed.
  if (deliverer_.joinable()) {
    deliverer_.request_stop();
    deliverer_.join();
  }
}

void CardReaderSim::Attach(camsim::CameraSim &camera) {
  camsim::CameraSim *cam = &camera;
  // Only port 1 frames reach the reader. Each frame's answer goes straight back as the camera's
  // RS232 event from the caller's thread.
  camera.commands().set_serial_sink([this, cam](uint8_t port, const std::vector<uint8_t> &bytes) {
    if (port != 1) return;
    const Bytes answer = OnFrame(bytes);
    if (!answer.empty()) cam->events().send_plain(kEvtpRs232Data, camsim::serial_payload(answer));
  });
  // The deliverer is started once; later calls only replace the serial sink.
  if (deliverer_.joinable()) return;
  deliverer_ = std::jthread([this, cam](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Polling every 10 ms means delayed replies and no-card timeouts go out up to about 10 ms
      // after they fall due.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Bytes due = TakeDue();
      if (!due.empty()) cam->events().send_plain(kEvtpRs232Data, camsim::serial_payload(due));
    }
  });
}

}  // namespace cardsim
