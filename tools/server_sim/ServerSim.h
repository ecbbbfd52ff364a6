// The server stand-in: plays the cloud or the front server for one lane
// controller on a loopback address and port of the test's choosing.
//
// It answers sign-init with a fresh nonce, checks the sign-in proof, answers
// sign-in and heartbeats with scripted results, times, flags, modes and
// counts, records every frame it decodes (and every run of bytes it had to
// drop), and lets a test inject raw bytes, hold replies back or delay them,
// and close the connection. One client at a time: a new connection replaces
// the old one, as a reconnecting lane does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DownloadSim.h"
#include "JuxSettings.h"
#include "ServerCodec.h"
#include "ServerSimRequests.h"

namespace srvsim {

// The defaults are the lane's: the cloud server's address and the device
// key it starts with (foundation/JuxSettings.h). Port 0 takes any free port
// (tests); the program defaults to the lane's server port.
struct Options {
  std::string address = jux::settings::kCloudServerIP;
  uint16_t port = 0;
  std::string deviceKey = jux::settings::kDeviceKey;
};

// One frame the stand-in received, with what it made of it.
struct Received {
  Frame frame;
  std::chrono::steady_clock::time_point at;
  int connection = 0;       // 1 for the first accepted connection, ...
  bool proofOk = false;     // sign-in only: the proof matched
};

// One run of bytes the stand-in could not use (garbage, bad CRC, ...).
struct Dropped {
  std::string error;
  Bytes raw;
};

// What the next replies say. Results are taken from the front of their
// queue; an empty queue answers 1.
struct Script {
  std::deque<uint16_t> signInitResults;
  std::deque<uint16_t> signInResults;
  std::deque<uint16_t> heartBeatResults;
  std::array<uint8_t, 4> sessionId{0x51, 0x52, 0x53, 0x54};
  uint8_t runningMode = jux::settings::kRunningMode;  // the lane's own: it runs normally
  uint8_t refreshFlags = 0;
  uint16_t tempFreeCount = 0;
  uint16_t totalFreeCount = 0;
  // Server time in device-clock seconds (local calendar, UTC+8 here);
  // nullopt: the system time + 28800 + timeOffset.
  std::optional<uint32_t> fixedTime;
  int32_t timeOffset = 0;
  // A fixed nonce for every sign-init reply; nullopt: a fresh one each time.
  std::optional<Nonce> nonce;
  // Commands answered after this delay, and commands never answered.
  std::chrono::milliseconds replyDelay{0};
  std::set<uint8_t> withhold;
  // Replies to heartbeats carry this serial instead of the request's.
  std::optional<uint16_t> heartBeatSerial;
  // A reply body cut to this many bytes (commands 0x10, 0x11, 0x13).
  std::optional<size_t> shortReply;
  // The next n replies to a command (a lane request, an upload) are built
  // but kept back until release_held(): a server that answers late, after
  // the device has moved on.
  std::map<uint8_t, int> holdReplies;
  // A server with the device key answers everything coded, its sign-in
  // reply once the device's proof matched (plain when it did not: the
  // device could not read it). keyless plays a server that never held the
  // key: every reply and result it sends goes plain, the sign-in reply too
  // (the stand-in still reads the device's coded requests, to answer them).
  // plainReplies sends the replies to these commands plain (one reply at a
  // time, under a server that otherwise holds the key).
  bool keyless = false;
  std::set<uint8_t> plainReplies;
  // The device's coded requests with these commands are sent back as they
  // came, frame type OR 0x30 and the CRC recomputed, in place of an answer:
  // all a server without the key can make of them.
  std::set<uint8_t> reflect;
};

class ServerSim {
 public:
  explicit ServerSim(Options options);
  ~ServerSim();
  ServerSim(const ServerSim &) = delete;
  ServerSim &operator=(const ServerSim &) = delete;

  // false when the address cannot be bound; after a stop it binds the port
  // it had.
  bool start();
  void stop();   // idempotent
  uint16_t port() const { return port_; }

  // The script is read when a reply is built; change it any time.
  void script(const std::function<void(Script &)> &change);
  // Called with the command of every frame of the lane's, once decoded and
  // before it is answered (on the stand-in's thread, under its lock: keep
  // it short). nullptr: none.
  void on_frame(std::function<void(uint8_t command)> hook);

  // Everything decoded so far (copies).
  std::vector<Received> frames() const;
  std::vector<Received> frames(uint8_t command) const;
  std::vector<Dropped> dropped() const;
  // Every frame the stand-in sent (replies, server commands, held and
  // delayed replies when they went out), decoded, with its send time.
  std::vector<Received> sent() const;
  int connections() const { return connections_.load(); }
  bool connected() const;

  // Waits until at least count frames of the command arrived.
  bool wait_frames(uint8_t command, size_t count, int ms) const;
  bool wait_connections(int count, int ms) const;
  bool wait_disconnected(int ms) const;

  // Sends bytes as they are, or one frame encoded with the current session
  // and nonce filled in where the frame leaves them zero.
  bool inject(std::span<const uint8_t> bytes);
  bool send_frame(Frame frame);
  // The nonce handed out by the last sign-init reply.
  Nonce current_nonce() const;
  // Closes the current client connection.
  void close_client();
  // Sends the replies kept back by Script::holdReplies, oldest first, each
  // with the serial of the request it answers. Returns how many went out.
  size_t release_held();
  size_t held() const;

  // The device's requests and record uploads (ServerSimRequests.cpp): the
  // script of their answers, what was received, and the pass records
  // acknowledged (result 1 with the request's serial), in arrival order.
  void requests(const std::function<void(RequestScript &)> &change);
  RequestLog request_log() const;
  std::vector<UploadedPassRecord> acknowledged_pass_records() const;
  // Further requests (downloads, ...): an answerer returns the reply body
  // for a request it knows (sent DES-coded with the request's serial and
  // type), or nullopt to leave it to the next one. Withheld commands and the
  // reply delay apply as to every reply.
  using Answerer = std::function<std::optional<Bytes>(const Frame &request)>;
  void add_answerer(Answerer answerer);
  // The four download lists (0x21, 0x22, 0x27, 0x3B), answered after the
  // answerers; empty lists answer "done".
  DownloadSim &downloads() { return downloads_; }
  // A device request the built-in replies do not cover: the responder gets
  // the decoded request and returns the plain reply body (command byte
  // first), or nullopt for no reply; it takes the place of the built-in
  // answer. The reply is framed like the heartbeat's (DES, the request's
  // serial) and obeys withhold and replyDelay. Called on the stand-in's
  // thread with its lock held.
  using Responder = std::function<std::optional<Bytes>(const Frame &request)>;
  void respond(uint8_t command, Responder responder);

 private:
  void run();
  void on_bytes(std::span<const uint8_t> bytes);
  void answer(const Frame &request);
  bool answer_by_responder(const Frame &request);  // false: no responder
  uint32_t server_time(const Script &s) const;
  bool send_locked(std::span<const uint8_t> bytes);
  void answer_request(const Frame &request);  // mutex held
  void reply_locked(const Frame &request, uint16_t serial, Bytes body);
  bool answer_further(const Frame &request);  // ServerSimFurther.cpp
  // The coding of the reply to a command: 0x11, or 0x10 by the script
  // (mutex held).
  uint8_t reply_coding(uint8_t command) const {
    return script_.keyless || script_.plainReplies.count(command) != 0 ? 0x10 : 0x11;
  }

  Options options_;
  Key key_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int client_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;  // everything below, and sends
  mutable std::condition_variable changed_;
  std::function<void(uint8_t)> on_frame_;
  Script script_;
  std::map<uint8_t, Responder> responders_;

  RequestScript request_script_;
  RequestLog request_log_;
  Nonce nonce_{};
  uint32_t nonce_counter_ = 0x01020304;
  bool signInProofOk_ = false;  // the last sign-in's proof matched the key
  StreamDecoder decoder_;
  std::vector<Received> received_;
  StreamDecoder sentDecoder_;  // reads back what send_locked wrote
  std::vector<Received> sent_;
  std::vector<Dropped> dropped_;
  // Replies kept back until release_held().
  std::vector<Bytes> held_;
  // Delayed replies: when they are due and their bytes.
  std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> pending_;
  std::vector<Answerer> answerers_;
  DownloadSim downloads_;
};

}  // namespace srvsim
