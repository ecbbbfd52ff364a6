// The camera's RTSP server as a stand-in: answers DESCRIBE (with or without a
// track id in the description), SETUP (with a session, without one, or not at
// all), PLAY, GET_PARAMETER and TEARDOWN on a loopback address, records every
// request, and sends RTP over the transport the client set up ("$" frames on
// the RTSP connection, or datagrams from its own address to the client
// port). It also plays the camera's side-channel sender.
//
// One client at a time: a new connection replaces the old one, as a client
// that retries always starts afresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RtpBuilder.h"

namespace rtspsim {

enum class SetupReply {
  kAnswer,             // every SETUP is answered
  kSilentInterleaved,  // SETUPs asking for RTP over TCP get no answer
  kSilent,             // no SETUP is answered
};

struct Options {
  std::string address = "127.0.4.1";
  uint16_t port = 554;
  int track_id = 1;  // negative: the description has no "a=control:trackID="
  SetupReply setup = SetupReply::kAnswer;
  std::string session = "5A3C0F11;timeout=60";  // empty: no Session: header
  bool answer_keep_alive = true;
  // Requests refused with this status (e.g. {"PLAY", 454}); the refusal
  // still carries the Session header, as some cameras send it.
  std::map<std::string, int> refuse;
  // RTP packets sent right behind the PLAY answer.
  std::vector<Bytes> script;
  // Called on the service thread with every request's text (the program
  // prints them).
  std::function<void(const std::string &)> on_request;
};

struct Request {
  int connection = 0;  // 1 for the first connection accepted
  std::string method;
  std::string url;
  std::string text;
  std::string header(const std::string &name) const;  // value without blanks; "" if absent
};

class RtspSim {
 public:
  explicit RtspSim(Options options);
  ~RtspSim();
  RtspSim(const RtspSim &) = delete;
  RtspSim &operator=(const RtspSim &) = delete;

  // Binds and starts the service thread; false when the address is taken.
  bool start();
  void stop();  // idempotent

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string &method) const;
  // Waits until count requests of the method have come.
  bool wait_requests(const std::string &method, size_t count, int ms) const;
  // Waits until PLAY has been answered on the current connection.
  bool wait_playing(int ms) const;
  bool udp() const { return udp_.load(); }
  uint16_t client_port() const { return client_port_.load(); }
  uint16_t side_port() const { return side_port_.load(); }
  // Sends one RTP packet over the transport of the current session: as a "$"
  // frame, or as a datagram from the stand-in's address (or from_address).
  bool send_rtp(const Bytes &packet, const std::string &from_address = "");
  // Sends raw bytes on the RTSP connection (broken frames, stray answers).
  bool send_raw(const Bytes &bytes);
  // Opens a connection to the client's side-channel port from the stand-in's
  // address (or from_address); -1 on failure. The caller writes and closes.
  int side_connect(const std::string &from_address = "") const;
  // Closes the current client connection.
  void drop_client();

 private:
  void run();
  void handle(const std::string &text);
  void answer(const std::string &text);
  void accept_client();
  void close_client_locked();

  Options options_;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards the fields below and serialises writes to the client
  mutable std::condition_variable changed_;
  int client_ = -1;
  int connections_ = 0;
  uint32_t client_address_ = 0;  // network order
  uint16_t client_tcp_port_ = 0;
  std::string pending_;
  std::vector<Request> requests_;
  bool playing_ = false;
  std::atomic<bool> udp_{false};
  std::atomic<uint16_t> client_port_{0};
  std::atomic<uint16_t> side_port_{0};
};

}  // namespace rtspsim
