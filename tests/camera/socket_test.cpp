#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "socket.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_socket_test {

inline namespace local {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A listener on a port the system picks and a connected pair over loopback.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned short port = 0;
    listener_ = socket_listen(SOCK_STREAM, &port, 4);
    ASSERT_GE(listener_, 0);
    ASSERT_NE(port, 0);
    port_ = port;
    client_ = socket_connect("127.0.0.1", port_, 1000);
    ASSERT_GE(client_, 0);
    uint32_t local = 0, peer = 0;
    server_ = socket_accept(listener_, &local, &peer, 1000);
    ASSERT_GE(server_, 0);
    EXPECT_EQ(peer, inet_addr("127.0.0.1"));
    EXPECT_EQ(local, inet_addr("127.0.0.1"));
  }
  void TearDown() override {
    for (int fd : {client_, server_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  int listener_ = -1, client_ = -1, server_ = -1;
  unsigned short port_ = 0;
};

TEST_F(SocketPair, RecvReturnsWhatArrivedWithinTheWait) {
  char buf[32];
  auto start = Clock::now();
  EXPECT_EQ(socket_recv(client_, buf, 32, 100), 0);  // a time-out is not an error
  EXPECT_GE(elapsed_ms(start), 95);

  ASSERT_EQ(socket_send(server_, "abcdefghijklmnopqrst", 20, 100), 20);
  EXPECT_EQ(socket_recv(client_, buf, 32, 100), 20);
  EXPECT_EQ(memcmp(buf, "abcdefghijklmnopqrst", 20), 0);

  // Pieces that arrive within each wait add up.
  std::thread trickle([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      socket_send(server_, "12345678", 8, 100);
    }
  });
  EXPECT_EQ(socket_recv(client_, buf, 32, 500), 32);
  trickle.join();
}

TEST_F(SocketPair, PeerCloseGivesMinusTwo) {
  ASSERT_EQ(socket_send(server_, "xy", 2, 100), 2);
  close(server_);
  server_ = -1;
  char buf[8];
  // Bytes before the close are lost to this call: the close is reported.
  EXPECT_EQ(socket_recv(client_, buf, 8, 200), -2);
  EXPECT_EQ(socket_recv_unknown(client_, buf, 8, 200), -2);
}

TEST_F(SocketPair, RecvUnknownTakesOneReceive) {
  char buf[64];
  EXPECT_EQ(socket_recv_unknown(client_, buf, 64, 50), 0);
  ASSERT_EQ(socket_send(server_, "hello", 5, 100), 5);
  EXPECT_EQ(socket_recv_unknown(client_, buf, 64, 500), 5);
}

TEST_F(SocketPair, SendStopsWithAShortCountWhenThePeerDoesNotRead) {
  std::vector<char> big(64 << 20, 'x');
  const int sent = socket_send(client_, big.data(), static_cast<int>(big.size()), 50);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
}

TEST_F(SocketPair, SendToAClosedPeerFailsWithoutSigpipe) {
  close(server_);
  server_ = -1;
  std::vector<char> data(1 << 16, 'x');
  int rc = 0;
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    rc = socket_send(client_, data.data(), static_cast<int>(data.size()), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(rc, -1);  // the process is still alive: no SIGPIPE
}

TEST(Socket, ConnectWhereNothingListensFailsAtOnce) {
  unsigned short port = 0;
  const int probe = socket_listen(SOCK_STREAM, &port, 1);
  ASSERT_GE(probe, 0);
  close(probe);  // the port is now free
  const auto start = Clock::now();
  EXPECT_EQ(socket_connect("127.0.0.2", port, 1000), -1);
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_EQ(socket_connect(nullptr, port, 10), -1);
}

TEST_F(SocketPair, ConnectedSocketIsBlockingAgain) {
  EXPECT_EQ(fcntl(client_, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Socket, AcceptTimesOutAndListenMakesDatagramSockets) {
  unsigned short port = 0;
  const int listener = socket_listen(SOCK_STREAM, &port, 1);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(socket_accept(listener, nullptr, nullptr, 50), -1);
  close(listener);

  unsigned short udp_port = 0;
  const int udp = socket_listen(SOCK_DGRAM, &udp_port, 1);
  ASSERT_GE(udp, 0);
  EXPECT_NE(udp_port, 0);
  close(udp);
}

// The lane controller's tick is a SIGALRM without SA_RESTART every 100 ms;
// here it fires every 3 ms, already while the pair connects. Every wait must
// still last its full time.
class Interrupted : public SocketPair {
 protected:
  static void on_alarm(int) { ++ticks; }
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &old_);
    itimerval t{{0, 3000}, {0, 3000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    SocketPair::SetUp();
  }
  void TearDown() override {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
    SocketPair::TearDown();
  }
  static inline std::atomic<int> ticks{0};
  struct sigaction old_ {};
};

TEST_F(Interrupted, WaitsResumeWithTheTimeLeft) {
  const int before = ticks.load();
  char buf[16];
  auto start = Clock::now();
  EXPECT_EQ(socket_recv(client_, buf, 16, 300), 0);
  EXPECT_GE(elapsed_ms(start), 295);
  start = Clock::now();
  EXPECT_EQ(socket_recv_unknown(client_, buf, 16, 200), 0);
  EXPECT_GE(elapsed_ms(start), 195);
  start = Clock::now();
  EXPECT_EQ(socket_accept(listener_, nullptr, nullptr, 200), -1);
  EXPECT_GE(elapsed_ms(start), 195);
  EXPECT_GT(ticks.load() - before, 20);  // the signals really came

  // Data that arrives late in an interrupted wait is still received.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    socket_send(server_, "0123456789abcdef", 16, 100);
  });
  EXPECT_EQ(socket_recv(client_, buf, 16, 1000), 16);
  late.join();
}

}  // namespace
}  // namespace camera_socket_test
