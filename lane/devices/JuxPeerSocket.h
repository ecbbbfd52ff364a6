// What the two peer-lane exchanges (the single gate and the single-lane
// passage) share: a UDP receive socket bound to a local port, an unbound send
// socket with the peer's address, and one receiver thread. Only the two
// exchanges include it.
//
// The sockets and the thread live from the exchange's set-up to the end of
// the process; Close() exists for tests (and an orderly end) so that a second
// start can bind the same port again.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "JuxNetWait.h"

namespace jux::peer {

class Exchange {
 public:
  Exchange() = default;
  ~Exchange() { Close(); }
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  // Which step of Open failed.
  enum class OpenResult { kOk, kServerSocket, kBind, kClientSocket };
  // Receive socket on any local address at localPort, send socket towards
  // remoteIp:remotePort (remoteIp: a field of at most 32 bytes). A text that is no IPv4 address gives the address
  // 255.255.255.255, to which nothing can be sent and from which nothing
  // arrives.
  OpenResult Open(uint16_t localPort, const char *remoteIp, uint16_t remotePort);
  // Starts the receiver thread (named for the process's thread list).
  template <typename Body>
  void Start(const char *name, Body body) {
    thread_ = std::thread([name, body] {
      NameThisThread(name);
      body();
    });
  }

  // Results of Receive: the length (a longer datagram is cut to capacity),
  // kError after a real receive error (errno kept), kStopped after Close.
  static constexpr ssize_t kError = -1;
  static constexpr ssize_t kStopped = -2;
  // Waits without limit for one datagram. A wait or receive cut short by a
  // signal (the 100 ms tick is installed without SA_RESTART) is resumed.
  ssize_t Receive(unsigned char *buffer, size_t capacity, sockaddr_in *from);
  // Whether a datagram came from the configured peer address.
  bool FromPeer(const sockaddr_in &from) const { return from.sin_addr.s_addr == remote_.sin_addr.s_addr; }
  // The peer's address and the local address the system sends to it from
  // (network order), or false while the exchange is closed or there is no
  // route to the peer.
  bool Addresses(uint32_t *local, uint32_t *peer) const;
  // Sends one datagram to the peer; nothing when the send socket was never
  // made. The result is not reported (a lost datagram is not detected).
  void Send(const void *data, size_t length);

  // Ends the receiver thread and closes both sockets.
  void Close();
  bool open() const { return server_.load() >= 0; }
  // The receive socket (tests).
  int server_fd() const { return server_.load(); }

 private:
  static void NameThisThread(const char *name);

  std::atomic<int> server_{-1};
  std::atomic<int> client_{-1};
  sockaddr_in remote_{};
  jux::net::WakeEvent stop_;
  std::thread thread_;
};

}  // namespace jux::peer
