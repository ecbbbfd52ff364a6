// One TCP service of a stand-in (camera, servers, peers, devices): a
// listener on a loopback address and port, and a service thread that waits on the listener, the clients and
// the stop descriptor. By default one client at a time (a new connection
// replaces the old one, as the camera's event service does for a
// reconnecting client); request/reply services (commands, ONVIF) serve many
// clients at once, as several threads of a program may command the camera
// together. Subclasses say what to do with a client's bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace standin {

class TcpService {
 public:
  enum class Clients { kOne, kMany };
  TcpService(std::string address, uint16_t port, Clients clients = Clients::kOne);
  virtual ~TcpService();
  TcpService(const TcpService &) = delete;
  TcpService &operator=(const TcpService &) = delete;

  // Binds and starts the service thread; false when the address is taken.
  bool start();
  // Closes the client and the listener and joins the thread. Idempotent.
  void stop();

  const std::string &address() const { return address_; }
  // The port listened on (once started, the system's choice for port 0).
  uint16_t port() const { return port_; }
  bool connected() const;
  int connection_count() const { return connections_.load(); }
  // Waits until at least count connections have been accepted (counted
  // since construction, over stops and starts).
  bool wait_connections(int count, int ms) const;
  // Waits until a client is connected now.
  bool wait_connected(int ms) const;
  // Sends raw bytes to the current (latest) client; false without one or on
  // failure.
  bool send(std::span<const uint8_t> bytes);
  // Sends to the given client (request/reply services answer the client that
  // asked).
  bool send_to(int client, std::span<const uint8_t> bytes);
  // Sends to every client; false without one or when a send failed.
  bool broadcast(std::span<const uint8_t> bytes);
  // Closes the current client (the peer sees an orderly close).
  void drop_client();

 protected:
  // Called on the service thread when the client has bytes to read. Return
  // false to close the client. Use read_exact for the reads.
  virtual bool on_readable(int client) = 0;
  virtual void on_connected() {}
  // Reads exactly n bytes with a bounded wait; false on close, error or
  // time-out.
  bool read_exact(int client, uint8_t *buffer, size_t n, int ms);

 private:
  void run();
  void close_client_locked(int client);
  void close_all_locked();

  std::string address_;
  uint16_t port_;
  Clients mode_;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards client_ and serialises sends
  mutable std::condition_variable changed_;
  std::vector<int> clients_;  // the latest last
  std::atomic<int> connections_{0};
  std::atomic<bool> running_{false};
};

}  // namespace standin
