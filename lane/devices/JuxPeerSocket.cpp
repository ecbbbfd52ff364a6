/*
 * Sets up two UDP sockets for one peer: a receive socket bound to a local port on any address, and
 * a separate send socket whose peer address is held in remote_. A receiver thread started by the
 * caller blocks in Receive, which polls both the receive socket and the stop event. Close raises
 * the stop event, joins that thread and clears the event before either descriptor is closed, so
 * the thread never polls a closed or reused descriptor. The descriptors are atomics so the thread
 * can read them while the main thread opens or closes.
 */
#include "JuxPeerSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jux::peer {

Exchange::OpenResult Exchange::Open(uint16_t localPort, const char *remoteIp, uint16_t remotePort) {
  // Close first, so a second Open releases the old thread and port before binding.
  Close();
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server < 0) return OpenResult::kServerSocket;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(localPort);
  // Each failure closes the sockets made so far. server_ and client_ are set only after every step
  // succeeds.
  if (::bind(server, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    ::close(server);
    return OpenResult::kBind;
  }
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client < 0) {
    ::close(server);
    return OpenResult::kClientSocket;
  }
  remote_ = sockaddr_in{};
  remote_.sin_family = AF_INET;
  remote_.sin_port = htons(remotePort);
  // The parameter field is 32 bytes; never read past it.
  char ip[32] = {};
  // At most 31 bytes are copied into the zeroed buffer, so ip is always terminated even when the
  // field is not.
  memcpy(ip, remoteIp, strnlen(remoteIp, sizeof ip - 1));
  if (::inet_pton(AF_INET, ip, &remote_.sin_addr) != 1) remote_.sin_addr.s_addr = INADDR_NONE;
  server_.store(server);
  client_.store(client);
  return OpenResult::kOk;
}

ssize_t Exchange::Receive(unsigned char *buffer, size_t capacity, sockaddr_in *from) {
  const int fd = server_.load();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;  // the tick's signal: wait on
      return kError;
    }
    // The stop event is checked before data, so a raised stop wins even with a datagram pending.
    if (fds[1].revents & POLLIN) return kStopped;
    if (fds[0].revents == 0) continue;
    socklen_t fromLength = sizeof *from;
    *from = sockaddr_in{};
    // MSG_DONTWAIT keeps a datagram that was dropped after poll from blocking this thread past a
    // stop.
    const ssize_t n = ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &fromLength);
    if (n >= 0) return n;
    // Interrupted, or the datagram was taken back (bad checksum): wait on.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return kError;
  }
}

void Exchange::Send(const void *data, size_t length) {
  const int fd = client_.load();
  if (fd < 0) return;
  (void)::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&remote_), sizeof remote_);
}

bool Exchange::Addresses(uint32_t *local, uint32_t *peer) const {
  // No probe is made while the send socket is closed or the peer text was no address.
  if (client_.load() < 0 || remote_.sin_addr.s_addr == INADDR_NONE) return false;
  // A connected probe socket: the system picks the source address it would
  // send from. Nothing is sent.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in self{};
  socklen_t length = sizeof self;
  const bool ok = ::connect(probe, reinterpret_cast<const sockaddr *>(&remote_), sizeof remote_) == 0 &&
                  ::getsockname(probe, reinterpret_cast<sockaddr *>(&self), &length) == 0;
  ::close(probe);
  if (!ok) return false;
  *local = self.sin_addr.s_addr;
  *peer = remote_.sin_addr.s_addr;
  return true;
}

void Exchange::Close() {
  if (thread_.joinable()) {
    stop_.raise();
    thread_.join();
    // The event is cleared only after the join, so a thread started later does not see an old
    // stop.
    stop_.clear();
  }
  // exchange(-1) hands each descriptor to one closer and marks it closed for the receiver and for
  // Send.
  const int server = server_.exchange(-1);
  if (server >= 0) ::close(server);
  const int client = client_.exchange(-1);
  if (client >= 0) ::close(client);
}

void Exchange::NameThisThread(const char *name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace jux::peer
