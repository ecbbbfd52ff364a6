// The camera's event service (TCP 8200) as the stand-in serves it: answers
// heartbeats (or stays silent, or rejects the password), pushes events in
// both wire forms and records every message the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "MessageLog.h"
#include "TcpService.h"
#include "evtp.h"

namespace camsim {

using standin::MessageLog;
using standin::TcpService;

// --- wire builders ----------------------------------------------------------

std::vector<uint8_t> header_bytes(const CameraMessageHeader &header);
// Plain form: header (u32Size = 32 + payload) and payload.
std::vector<uint8_t> plain_message(uint32_t type, std::span<const uint8_t> payload,
                                   uint32_t result = 0);
// One framed message "~Z" header payload "Z~" with the header as given,
// except that u32Size is set to 32 + payload unless keep_size.
std::vector<uint8_t> framed_message(CameraMessageHeader header, std::span<const uint8_t> payload,
                                    bool keep_size = false);
// A whole event in framed form: fragments of at most max_fragment payload
// bytes (clamped to 1468), flags 0x80 on the first and 0x40 on the last,
// sequence numbers from `sequence` on (advanced past the last one used).
std::vector<uint8_t> framed_event(uint32_t type, std::span<const uint8_t> payload,
                                  size_t max_fragment, uint32_t &sequence);

// MD5 digest of the password as the heartbeat carries it.
std::vector<uint8_t> password_digest(const std::string &password);

// --- the service ------------------------------------------------------------

struct ReceivedMessage {
  CameraMessageHeader header;
  std::vector<uint8_t> body;  // the 132-byte heartbeat body, or the payload
  std::chrono::steady_clock::time_point when;
};

enum class HeartbeatMode {
  kAnswer,          // 0x1008 to 0x1007, 0x1042 (result 0) to 0x1041
  kSilent,          // no answer at all
  kRejectPassword,  // 0x1042 with 0xA00A0005 to every heartbeat
};

class EventService : public TcpService {
 public:
  // One client (kOne): a new connection replaces the old one, as for a
  // client that reconnects. Every client (kMany): both programs of a camera
  // hold a channel at once and each event goes to all of them.
  explicit EventService(std::string address, uint16_t port = kEventServicePort,
                        TcpService::Clients clients = TcpService::Clients::kOne);
  ~EventService() override;

  void set_heartbeat_mode(HeartbeatMode mode);
  // With a password set, a 0x1041 whose digest differs from the password's
  // (or a 0x1007) is answered with the rejection.
  void set_password(std::string password);
  // Closes every connection as soon as it is accepted, before reading
  // anything (a camera whose event service is failing).
  void set_close_on_accept(bool close);

  // An IO event (4 levels) also tells the camera's inputs to the listener,
  // whether a client takes it or not: the inputs are the camera's own.
  bool send_plain(uint32_t type, std::span<const uint8_t> payload);
  // Sends an event in framed form with the service's running sequence.
  bool send_framed(uint32_t type, std::span<const uint8_t> payload, size_t max_fragment = 1024);
  // Gets the levels of every IO event sent (input one first), before it goes
  // out; empty: none.
  using InputsListener = std::function<void(std::vector<uint8_t> levels)>;
  void set_inputs_listener(InputsListener listener);
  uint32_t next_sequence();
  void set_next_sequence(uint32_t sequence);

  std::vector<ReceivedMessage> received() const;
  size_t heartbeat_count() const;
  bool wait_heartbeats(size_t count, int ms) const;
  void clear_received();

 protected:
  bool on_readable(int client) override;
  void on_connected() override;

 private:
  void note_inputs(uint32_t type, std::span<const uint8_t> payload);
  mutable std::mutex mutex_;  // guards everything but the received log
  HeartbeatMode mode_ = HeartbeatMode::kAnswer;
  std::string password_;
  bool check_password_ = false;
  bool close_on_accept_ = false;
  InputsListener inputs_listener_;
  const bool every_client_;
  uint32_t sequence_ = 1;
  MessageLog<ReceivedMessage> received_;
};

}  // namespace camsim
