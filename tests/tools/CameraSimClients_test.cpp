// ctest-resource-lock: camera-127.0.0.1 (the event service listens on its fixed port 8200)
// The camera stand-in's event service with one client (the tests' default:
// a new connection replaces the old one, as for a channel that reconnects)
// and with every client at once (the program: both programs of a camera
// hold a channel, and each gets every event and its own heartbeat answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "EventService.h"

namespace tools_CameraSimClients_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;

constexpr char kAddress[] = "127.0.9.1";

// A client connection to the stand-in.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEventServicePort);
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool connected() const { return connected_; }

  void Send(const Bytes &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // n bytes within 3 s; fewer when the stand-in closed the connection.
  Bytes Read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      uint8_t chunk[256];
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  // Whether the stand-in closed the connection (within 3 s).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    uint8_t byte;
    return ::poll(&p, 1, 3000) == 1 && ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

uint32_t TypeOf(const Bytes &message) { return message.size() >= 32 ? camera_header_decode(message.data()).u32Type : 0; }

Bytes Heartbeat() {
  CameraMessageHeader h{};
  h.u32Size = 32;
  h.u32Type = kEvtpHeartbeat;
  Bytes out = camsim::header_bytes(h);
  out.resize(32 + kEvtpHeartbeatBodySize, 0);
  return out;
}

TEST(CameraSimClients, EveryClientGetsEachEventAndItsOwnHeartbeatAnswers) {
  camsim::EventService events(kAddress, kEventServicePort, standin::TcpService::Clients::kMany);
  ASSERT_TRUE(events.start());
  Client lane, image;
  ASSERT_TRUE(lane.connected() && image.connected());
  ASSERT_TRUE(events.wait_connections(2, 3000));
  const Bytes payload{1, 2, 3, 4};
  ASSERT_TRUE(events.send_plain(kEvtpRs232Data, payload));
  for (Client *c : {&lane, &image}) {
    const Bytes got = c->Read(32 + payload.size());
    ASSERT_EQ(got.size(), 32 + payload.size());
    EXPECT_EQ(TypeOf(got), kEvtpRs232Data);
    EXPECT_EQ(Bytes(got.begin() + 32, got.end()), payload);
  }
  image.Send(Heartbeat());
  EXPECT_EQ(TypeOf(image.Read(32)), kEvtpHeartbeatAnswer);
  lane.Send(Heartbeat());
  EXPECT_EQ(TypeOf(lane.Read(32)), kEvtpHeartbeatAnswer);
  events.stop();
}

TEST(CameraSimClients, OneClientIsReplacedByTheNextByDefault) {
  camsim::EventService events(kAddress);
  ASSERT_TRUE(events.start());
  Client first;
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(events.wait_connections(1, 3000));
  Client second;
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(events.wait_connections(2, 3000));
  EXPECT_TRUE(first.Closed());
  ASSERT_TRUE(events.send_plain(kEvtpRs232Data, Bytes{9}));
  EXPECT_EQ(TypeOf(second.Read(33)), kEvtpRs232Data);
  second.Send(Heartbeat());
  EXPECT_EQ(TypeOf(second.Read(32)), kEvtpHeartbeatAnswer);
  events.stop();
}

}  // namespace local

}  // namespace tools_CameraSimClients_test
