// Camera search over raw Ethernet and the interface query it needs.
#include "dez_ezeder_search.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "dez_ezeder.h"

namespace {

// Owns one descriptor and closes it on destruction; a negative value owns nothing, and copying is
// barred so that no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool interface_request(const char *interface, ifreq *request) {
  *request = ifreq{};
  // A name the kernel cannot hold names no interface.
  if (interface == nullptr || strnlen(interface, IFNAMSIZ) >= IFNAMSIZ) return false;
  // No terminator is copied; the zeroed request together with the length check above guarantees
  // one.
  memcpy(request->ifr_name, interface, strlen(interface));
  return true;
}

// A raw packet socket for all protocols, bound to one interface. ok() stays false if the socket,
// the name, the index lookup or the bind fails.
class PacketLink : public SearchLink {
 public:
  explicit PacketLink(const char *interface)
      : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    ifreq request;
    if (fd_.get() < 0 || !interface_request(interface, &request)) return;
    const unsigned index = if_nametoindex(request.ifr_name);
    if (index == 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    ok_ = bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  bool ok() const { return ok_; }
  bool send(const uint8_t *frame, size_t length) override {
    // A send counts as done only when the whole frame went out.
    return ::send(fd_.get(), frame, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  // Non-blocking: an interrupted call is retried, an empty queue gives 0, and any other error
  // gives -1.
  int receive(uint8_t *buffer, size_t capacity) override {
    for (;;) {
      const ssize_t n = recv(fd_.get(), buffer, capacity, MSG_DONTWAIT);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
  }

 private:
  Fd fd_;
  bool ok_ = false;
};

}  // namespace

void camera_search_frame(const uint8_t own_mac[6], uint8_t frame[kSearchFrameSize]) {
  memset(frame, 0xFF, 6);
  memcpy(frame + 6, own_mac, 6);
  // The EtherType is written high byte first, as Ethernet requires.
  frame[12] = static_cast<uint8_t>(kSearchEtherType >> 8);
  frame[13] = static_cast<uint8_t>(kSearchEtherType & 0xFF);
}

bool camera_search_answer(const uint8_t *frame, size_t length, const uint8_t own_mac[6],
                          std::string *line) {
  // 18 bytes are the 14-byte header and the camera's 4-byte address at 14.
  if (length < 18 || memcmp(frame, own_mac, 6) != 0) return false;
  if (((frame[12] << 8) | frame[13]) != kSearchAnswerEtherType) return false;
  char address[INET_ADDRSTRLEN];
  in_addr a;
  memcpy(&a, frame + 14, 4);
  inet_ntop(AF_INET, &a, address, sizeof address);
  std::string second;
  if (length >= 79) {
    // The first text starts at 78; the reported one follows its terminator.
    const uint8_t *end = frame + length;
    const uint8_t *p = frame + 78;
    // The search for the first text's terminator is bounded by the frame's end; without a
    // terminator no text is taken.
    const auto *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (nul != nullptr) {
      const uint8_t *s = nul + 1;
      size_t n = 0;
      // The terminator is a control byte too.
      while (s + n < end && n < kSearchTextMax && s[n] >= 0x20 && s[n] != 0x7F) ++n;
      second.assign(reinterpret_cast<const char *>(s), n);
    }
  }
  char head[64];
  // At most 17 MAC characters, a space, 15 address characters and a space fit easily in 64 bytes.
  snprintf(head, sizeof head, "%02X-%02X-%02X-%02X-%02X-%02X %s ", frame[6], frame[7], frame[8],
           frame[9], frame[10], frame[11], address);
  *line = head + second + "\r\n";
  return true;
}

int camera_search_run(SearchLink &link, const uint8_t own_mac[6], char *text, size_t capacity,
                      int ms) {
  if (text == nullptr || capacity == 0) return 0;
  text[0] = '\0';
  uint8_t frame[kSearchFrameSize];
  camera_search_frame(own_mac, frame);
  link.send(frame, sizeof frame);
  // A monotonic clock: a clock set backwards can neither stretch nor cut
  // the collection.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ms / 1000);
  size_t used = 0;
  int found = 0;
  uint8_t buffer[2048];
  while (std::chrono::steady_clock::now() < until) {
    const int n = link.receive(buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      // A 1 ms pause on an empty queue keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::string line;
    if (!camera_search_answer(buffer, static_cast<size_t>(n), own_mac, &line)) continue;
    // One byte is kept for the terminator: with capacity 100 and 60 bytes used, a 40-byte line
    // stops the collection.
    if (line.size() >= capacity - used) break;  // the first line that does not fit ends it
    memcpy(text + used, line.data(), line.size());
    used += line.size();
    text[used] = '\0';
    ++found;
  }
  return found;
}

// Returns 0 with the MAC and the IPv4 address (network order) of the interface, and -1 otherwise.
int get_addr(const char *interface, uint32_t *address, uint8_t mac[6]) {
  if (address == nullptr || mac == nullptr) return -1;
  const Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return -1;
  ifreq request;
  if (!interface_request(interface, &request)) return -1;
  // Either query failing leaves nothing to search with.
  if (ioctl(s.get(), SIOCGIFHWADDR, &request) != 0) return -1;
  memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  // The request is rebuilt because the first ioctl wrote its answer over the request's union.
  if (!interface_request(interface, &request) || ioctl(s.get(), SIOCGIFADDR, &request) != 0) {
    return -1;
  }
  sockaddr_in in;
  memcpy(&in, &request.ifr_addr, sizeof in);
  *address = in.sin_addr.s_addr;
  return 0;
}

// -1 for bad arguments, a failed interface query or a raw link that cannot be opened; otherwise
// the number of cameras that answered.
int DEZ_EZEDER_SearchDev(const char *interface, char *text, int capacity, int ms) {
  if (text == nullptr || capacity <= 0) return -1;
  text[0] = '\0';
  uint32_t address;
  uint8_t mac[6];
  if (get_addr(interface, &address, mac) != 0) return -1;
  PacketLink link(interface);
  if (!link.ok()) return -1;
  return camera_search_run(link, mac, text, static_cast<size_t>(capacity), ms);
}
