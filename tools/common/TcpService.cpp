/*
 * Runs one listening TCP service. A single service thread polls the stop eventfd, the listener and
 * the connected clients, accepts new connections and hands readable clients to the subclass. The
 * client list is guarded by mutex_: the thread polls a copy of it, while sends and waits lock it.
 * Because every send holds the lock, sends are serialised, and the thread cannot close a client
 * during a send. start() binds and spawns the thread. stop() signals the eventfd, joins the thread
 * and only then closes every descriptor.
 */
#include "TcpService.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "JuxNetWait.h"

namespace standin {

TcpService::TcpService(std::string address, uint16_t port, Clients clients)
    : address_(std::move(address)), port_(port), mode_(clients) {}

TcpService::~TcpService() { stop(); }

bool TcpService::start() {
  // A second start while running keeps the existing listener and thread.
  if (running_.load()) return true;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  const int one = 1;
  // Lets a restarted service bind its port again while connections from the previous run linger in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  // inet_addr expects dotted IPv4 text, so callers pass an address rather than a host name.
  sa.sin_addr.s_addr = inet_addr(address_.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      listen(listener_, 8) < 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  // Port 0: the system's choice, kept for a later start (a stand-in that
  // comes back after refusing listens where it did).
  socklen_t size = sizeof sa;
  if (port_ == 0 && getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &size) == 0) port_ = ntohs(sa.sin_port);
  // Writing to this eventfd makes it readable, which wakes the poll in run() as soon as stop() is
  // called.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return true;
}

void TcpService::stop() {
  // The exchange makes stop idempotent: only the first call after a start goes on, and the
  // destructor's call after an explicit stop does nothing.
  if (!running_.exchange(false)) return;
  const uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // eventfd writes of 1 do not fail short of overflow
  }
  // Joining before closing keeps the service thread from polling or reading descriptors that have
  // already been closed.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_all_locked();
  }
  close(listener_);
  close(stop_fd_);
  listener_ = stop_fd_ = -1;
}

bool TcpService::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !clients_.empty();
}

bool TcpService::wait_connections(int count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // connections_ is never reset, so the count includes connections from earlier starts.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return connections_.load() >= count; });
}

bool TcpService::wait_connected(int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !clients_.empty(); });
}

bool TcpService::send(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clients_.empty()) return false;
  // Goes to the newest client only, with a 5000 ms limit. The lock is held for the whole send, so
  // the service thread cannot accept or close a client meanwhile.
  return jux::net::socket_send_cancel(clients_.back(), bytes.data(), static_cast<int>(bytes.size()), 5000, -1) ==
         static_cast<int>(bytes.size());
}

bool TcpService::send_to(int client, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return jux::net::socket_send_cancel(client, bytes.data(), static_cast<int>(bytes.size()), 5000, -1) ==
         static_cast<int>(bytes.size());
}

bool TcpService::broadcast(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no clients the result is false. The send is written before "&& all", so every client
  // still gets the bytes after one send has failed.
  bool all = !clients_.empty();
  for (const int client : clients_) {
    all = jux::net::socket_send_cancel(client, bytes.data(), static_cast<int>(bytes.size()), 5000, -1) ==
              static_cast<int>(bytes.size()) &&
          all;
  }
  return all;
}

void TcpService::drop_client() {
  // Only the service thread closes the descriptor (it may be reading from
  // it); shutting it down makes that read see the close.
  std::lock_guard<std::mutex> lock(mutex_);
  // Only shuts the socket down. The service thread then sees the close, and on_readable's read
  // failure removes the client.
  if (!clients_.empty()) shutdown(clients_.back(), SHUT_RDWR);
}

void TcpService::close_client_locked(int client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (*it == client) {
      close(client);
      clients_.erase(it);
      break;
    }
  }
  // Waiters are notified even when the client was not in the list.
  changed_.notify_all();
}

void TcpService::close_all_locked() {
  for (const int c : clients_) close(c);
  clients_.clear();
  changed_.notify_all();
}

bool TcpService::read_exact(int client, uint8_t *buffer, size_t n, int ms) {
  return jux::net::socket_recv_cancel(client, buffer, static_cast<int>(n), ms, -1) == static_cast<int>(n);
}

void TcpService::run() {
  for (;;) {
    // Polling a copy keeps the mutex free during the up-to-200 ms poll, so sends and waits are not
    // held up.
    std::vector<int> clients;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients = clients_;
    }
    // Slot 0 is the stop eventfd and slot 1 the listener; clients start at index 2, which is where
    // the serving loop begins.
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const int c : clients) fds.push_back({c, POLLIN, 0});
    const int rc = poll(fds.data(), fds.size(), 200);
    // Any poll error other than an interrupted call ends the service thread.
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) {
        // A stand-in answers at once: without this, a small answer written
        // while the device has not yet acknowledged the previous one waits
        // for its delayed acknowledgement (about 40 ms on loopback).
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // In one-client mode a new connection closes every earlier one.
          if (mode_ == Clients::kOne) close_all_locked();
          clients_.push_back(s);
          connections_.fetch_add(1);
        }
        // on_connected runs without the lock, so it may call send, which takes the lock itself.
        on_connected();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          changed_.notify_all();
        }
      }
      // Clients are not served in the same round as an accept, because in one-client mode the
      // polled copy may hold descriptors that were just closed. Their readiness is picked up on
      // the next poll.
      continue;
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const int client = fds[k].fd;
      // Any revents, hang-up or error included, goes to on_readable. A false return closes the
      // client and removes it from the list.
      if (!on_readable(client)) {
        std::lock_guard<std::mutex> lock(mutex_);
        close_client_locked(client);
      }
    }
  }
}

}  // namespace standin
