// TCP helpers of the camera client library. Every wait is bounded in
// milliseconds and bounds one wait each; a slow trickle of data can make a
// call last longer than its time-out.
//
// Return conventions (callers rely on them):
//   socket_connect / socket_connect2: connected (blocking) socket, or -1.
//   socket_send:  bytes sent (a short count when a wait timed out), -1 on error.
//   socket_recv:  bytes received 0..n (a time-out is not an error),
//                 -1 on error, -2 when the peer has closed.
//   socket_recv_unknown: one receive after a wait: count, 0 (nothing), -1, -2.
//
// A signal that interrupts a wait (the lane controller's 100 ms SIGALRM tick
// is installed without SA_RESTART) never shortens it: the wait resumes with
// the time that remains.
#pragma once

#include <cstdint>

#include "JuxNetWait.h"

int socket_connect(const char *address, unsigned short port, int ms);
int socket_connect2(uint32_t address, unsigned short port, int ms);
int socket_send(int sock, const void *data, int n, int ms);
int socket_recv(int sock, void *buffer, int n, int ms);
int socket_recv_unknown(int sock, void *buffer, int n, int ms);
// type is SOCK_STREAM or SOCK_DGRAM; *port 0 asks the system for one and
// receives it. Returns the socket or -1.
int socket_listen(int type, unsigned short *port, int backlog);
// Addresses are IPv4 in network order; either pointer may be null.
int socket_accept(int listener, uint32_t *local_address, uint32_t *peer_address, int ms);

namespace jux::camera {

// The bounded waits with a stop descriptor live in foundation (JuxNetWait.h)
// and are shared with the other links; the camera link uses them as before.
// The event channel passes its stop descriptor so that stopping never waits
// for a time-out to run out. A cancelled wait behaves like a time-out.
using jux::net::socket_connect2_cancel;
using jux::net::socket_recv_cancel;
using jux::net::socket_recv_now;
using jux::net::socket_send_cancel;
using jux::net::wait_ready;

}  // namespace jux::camera
