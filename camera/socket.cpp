/*
 * Thin wrappers over the bounded waits shared in jux::net. Connect, send and receive call the
 * cancellable variants with -1 as the stop descriptor. socket_recv_unknown waits for readability
 * and then takes one receive without waiting. socket_listen binds an IPv4 socket on every local
 * address and can report a port the system picked. socket_accept waits for a connection before
 * accepting it.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace jux::net;

int socket_connect(const char *address, unsigned short port, int ms) {
  if (address == nullptr) return -1;
  return socket_connect2(inet_addr(address), port, ms);
}

int socket_connect2(uint32_t address, unsigned short port, int ms) {
  return socket_connect2_cancel(address, port, ms, -1);
}

int socket_send(int sock, const void *data, int n, int ms) {
  return socket_send_cancel(sock, data, n, ms, -1);
}

int socket_recv(int sock, void *buffer, int n, int ms) {
  return socket_recv_cancel(sock, buffer, n, ms, -1);
}

int socket_recv_unknown(int sock, void *buffer, int n, int ms) {
  // A negative wait result is an error and 0 is a time-out. Only a ready socket is read.
  const int w = wait_ready(sock, POLLIN, ms, -1);
  if (w < 0) return -1;
  if (w == 0) return 0;
  return socket_recv_now(sock, buffer, n, 0);
}

int socket_listen(int type, unsigned short *port, int backlog) {
  if (port == nullptr) return -1;
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR lets a restarted program bind the port again while old connections still linger.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(s);
    return -1;
  }
  // With *port 0, bind picked an ephemeral port; getsockname reads it back so the caller learns
  // it.
  if (*port == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
      close(s);
      return -1;
    }
    *port = ntohs(sa.sin_port);
  }
  // Only stream sockets listen; a datagram socket is returned bound and ready to receive.
  if (type == SOCK_STREAM && listen(s, backlog) < 0) {
    close(s);
    return -1;
  }
  return s;
}

int socket_accept(int listener, uint32_t *local_address, uint32_t *peer_address, int ms) {
  if (wait_ready(listener, POLLIN, ms, -1) != 1) return -1;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s;
  do {
    s = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return -1;
  if (peer_address != nullptr) *peer_address = peer.sin_addr.s_addr;
  if (local_address != nullptr) {
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    // The listener is bound to INADDR_ANY, so the accepted socket's own address tells which local
    // interface the peer reached.
    if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &llen) < 0) {
      close(s);
      return -1;
    }
    *local_address = local.sin_addr.s_addr;
  }
  return s;
}
