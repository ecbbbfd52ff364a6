// Bounded socket waits shared by every link of both programs (camera
// channels, server links, peer-lane datagrams, ETC units): each wait has a
// deadline in milliseconds, resumes after a signal with the time that
// remains (the lane controller's 100 ms SIGALRM tick is installed without
// SA_RESTART), and can be cut short by a stop descriptor.
//
// Every wait bounds one wait each; a slow trickle of data can make a whole
// send or receive last longer than its time-out.
#pragma once

#include <cstdint>

namespace jux::net {

// Waits until fd reports `events` (poll flags). 1 ready, 0 time-out or
// cancelled (cancel_fd readable; -1: none), -1 failure of the wait itself.
int wait_ready(int fd, short events, int ms, int cancel_fd);
// Non-blocking connect to an IPv4 address (network order) within ms: the
// connected socket, set back to blocking, or -1.
int socket_connect2_cancel(uint32_t address, unsigned short port, int ms, int cancel_fd);
// Sends all n bytes, waiting up to ms for room each time: bytes sent (short
// on a time-out or cancel), -1 on error. Never raises SIGPIPE.
int socket_send_cancel(int sock, const void *data, int n, int ms, int cancel_fd);
// Receives up to n bytes, waiting up to ms for each part: bytes received
// 0..n (a time-out is not an error), -1 on error, -2 when the peer closed.
int socket_recv_cancel(int sock, void *buffer, int n, int ms, int cancel_fd);
// One receive that never waits (flags are added to MSG_DONTWAIT, e.g.
// MSG_PEEK): count, 0 when nothing is there yet, -1 error, -2 peer closed
// (n > 0).
int socket_recv_now(int sock, void *buffer, int n, int flags);

// A descriptor that becomes readable once raised, for the cancel_fd of the
// waits above: a stop or halt then ends every wait at once instead of
// letting it run out its time. Raising is safe from any thread.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent &) = delete;
  WakeEvent &operator=(const WakeEvent &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise();
  // Makes the descriptor quiet again (reads the count away).
  void clear();

 private:
  int fd_;
};

}  // namespace jux::net
