/*
 * Implements bounded socket waits on poll. wait_ready sets one deadline and polls the socket
 * together with an optional cancel descriptor. The connect, send and receive helpers make
 * non-blocking calls and fall back to wait_ready whenever the kernel would block. WakeEvent wraps
 * an eventfd: raise makes the cancel descriptor readable, and it stays readable until clear drains
 * it.
 */
#include "JuxNetWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace jux::net {
namespace {

using Clock = std::chrono::steady_clock;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// 1: ready, 0: time-out or cancelled, -1: failure of the wait itself.
// poll instead of select: descriptors above FD_SETSIZE stay safe.
int wait_ready(int fd, short events, int ms, int cancel_fd) {
  // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time left.
  // A negative ms acts as 0, which gives one check that does not wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const nfds_t count = cancel_fd >= 0 ? 2 : 1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // Round up so that a remaining fraction of a millisecond still waits.
    int wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    // Example: 0.4 ms left truncates to 0; because the deadline is still ahead, poll waits 1 ms
    // instead of returning at once.
    if (wait_ms == 0 && deadline > Clock::now()) wait_ms = 1;
    const int rc = poll(fds, count, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) {
        if (Clock::now() >= deadline) return 0;
        continue;  // resume with the time that remains
      }
      return -1;
    }
    if (rc == 0) return 0;
    // The cancel descriptor is checked first, so a stop raised while the socket is also ready
    // still reports 0.
    if (count == 2 && (fds[1].revents & POLLIN)) return 0;
    if (fds[0].revents != 0) return 1;
  }
}

int socket_connect2_cancel(uint32_t address, unsigned short port, int ms, int cancel_fd) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int flags = fcntl(s, F_GETFL, 0);
  // The socket is made non-blocking so that connect returns EINPROGRESS and its wait can be
  // bounded and cancelled. The saved flags are restored at the end.
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(s);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (errno != EINPROGRESS) {
      close(s);
      return -1;
    }
    if (wait_ready(s, POLLOUT, ms, cancel_fd) != 1) {
      close(s);
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT readiness only means the attempt finished. SO_ERROR tells whether it succeeded; a
    // refused connection, for example, leaves a non-zero error here.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
      close(s);
      return -1;
    }
  }
  if (fcntl(s, F_SETFL, flags) < 0) {
    close(s);
    return -1;
  }
  return s;
}

int socket_send_cancel(int sock, const void *data, int n, int ms, int cancel_fd) {
  const auto *p = static_cast<const unsigned char *>(data);
  int sent = 0;
  while (sent < n) {
    // MSG_DONTWAIT makes each call non-blocking without changing the socket's blocking mode.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
    const ssize_t rc = ::send(sock, p + sent, static_cast<size_t>(n - sent),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
    if (rc > 0) {
      sent += static_cast<int>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && !would_block(errno)) return -1;
    if (wait_ready(sock, POLLOUT, ms, cancel_fd) != 1) break;
  }
  return sent;
}

int socket_recv_cancel(int sock, void *buffer, int n, int ms, int cancel_fd) {
  auto *p = static_cast<unsigned char *>(buffer);
  int got = 0;
  while (got < n) {
    const ssize_t rc = ::recv(sock, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
    if (rc > 0) {
      got += static_cast<int>(rc);
      continue;
    }
    // A peer close gives -2 even when bytes were already received in this call; those bytes are
    // then not reported.
    if (rc == 0) return -2;
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    const int w = wait_ready(sock, POLLIN, ms, cancel_fd);
    if (w < 0) return -1;
    if (w == 0) break;
  }
  return got;
}

int socket_recv_now(int sock, void *buffer, int n, int flags) {
  for (;;) {
    const ssize_t rc = ::recv(sock, buffer, static_cast<size_t>(n), MSG_DONTWAIT | flags);
    if (rc > 0) return static_cast<int>(rc);
    if (rc == 0) return n == 0 ? 0 : -2;
    if (errno == EINTR) continue;
    return would_block(errno) ? 0 : -1;
  }
}

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::raise() {
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(fd_, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

void WakeEvent::clear() {
  uint64_t value;
  ssize_t rc;
  do {
    // An eventfd without EFD_SEMAPHORE hands over its whole count in one read, so one clear quiets
    // the descriptor after any number of raises.
    rc = read(fd_, &value, sizeof value);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace jux::net
