// Camera search over raw Ethernet with synthetic frames: the search frame,
// which answers count and what is read from them (never past the frame),
// the collection into the caller's text, and the interface query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dez_ezeder.h"
#include "dez_ezeder_search.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_search_test {

inline namespace local {

// Our MAC as the search sends it. kCamera is the source of every answer built here and appears in
// the lines as "00-1A-2B-3C-4D-EF".
const uint8_t kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kCamera[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef};

// An answer frame: destination, the camera's MAC, EtherType, its address at
// 14, then the bytes from 78 on (the frame is padded to reach them).
std::vector<uint8_t> answer(const uint8_t *to, uint16_t type, const char *address,
                            const std::string &from78, bool pad_to_78 = true) {
  // The 14-byte Ethernet header: destination, source, then the EtherType with its high byte first.
  std::vector<uint8_t> f(14);
  memcpy(f.data(), to, 6);
  memcpy(f.data() + 6, kCamera, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  in_addr a{};
  // The address goes in as inet_pton leaves it, in network byte order, at bytes 14 to 17.
  inet_pton(AF_INET, address, &a);
  f.resize(18);
  memcpy(f.data() + 14, &a, 4);
  // Spaces fill bytes 18 to 77; without padding, the frame ends right after the address, at 18
  // bytes.
  if (pad_to_78) f.resize(78, 0x20);
  f.insert(f.end(), from78.begin(), from78.end());
  return f;
}

// Broadcast destination, our MAC as source, EtherType 0xFFF0 and nothing after it; answers come
// back with 0xFFF1.
TEST(SearchFrame, IsABroadcastOf14Bytes) {
  uint8_t frame[kSearchFrameSize];
  camera_search_frame(kOwn, frame);
  const std::vector<uint8_t> expected = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11,
                                         0x22, 0x33, 0x44, 0x55, 0xff, 0xf0};
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + sizeof frame), expected);
}

// An answer counts only when it is sent to our MAC with EtherType 0xFFF1. The line holds the
// camera's MAC, its address, the second text after byte 78 and CR LF; the first text is never
// shown.
TEST(SearchAnswer, ReadsOnlyInsideTheFrame) {
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char *name;
    std::vector<uint8_t> frame;
    bool counts;
    std::string line;
  };
  const std::string head = "00-1A-2B-3C-4D-EF 192.168.1.100 ";
  std::vector<Case> cases = {
      {"both texts", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("model\0V2.1 lane 3\0", 18)), true, head + "V2.1 lane 3\r\n"},
      {"no text at all (78 bytes)", answer(kOwn, 0xFFF1, "192.168.1.100", ""), true, head + "\r\n"},
      {"first text unterminated", answer(kOwn, 0xFFF1, "192.168.1.100", "model-without-end"), true, head + "\r\n"},
      {"second text runs to the end", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0tail", 6)), true, head + "tail\r\n"},
      {"empty second text", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0", 2)), true, head + "\r\n"},
      {"address only (18 bytes)", answer(kOwn, 0xFFF1, "10.0.0.7", "", false), true, "00-1A-2B-3C-4D-EF 10.0.0.7 \r\n"},
      {"to everyone", answer(broadcast, 0xFFF1, "192.168.1.100", ""), false, ""},
      {"our own search", answer(kOwn, 0xFFF0, "192.168.1.100", ""), false, ""},
      // The camera's text ends at its first control byte and after 63 bytes.
      {"a forged second line is cut off",
       answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0V2\r\n66-66-66-66-66-66 10.9.9.9 evil\0", 37)), true, head + "V2\r\n"},
      {"terminal escape", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0ok\x1b[2Jgone\0", 14)), true, head + "ok\r\n"},
      {"tab and DEL end it too", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0a\tb\0m\0c\x7f", 11)), true, head + "a\r\n"},
      {"a control byte first leaves it empty", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0\nx\0", 5)), true, head + "\r\n"},
      {"GBK bytes stay", answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0\xb3\xf6\xbf\xda 2\0", 9)), true, head + "\xb3\xf6\xbf\xda 2\r\n"},
      {"63 bytes are kept whole", answer(kOwn, 0xFFF1, "192.168.1.100", "m" + std::string(1, '\0') + std::string(63, 'x')), true, head + std::string(63, 'x') + "\r\n"},
      {"a longer text is cut to 63 bytes", answer(kOwn, 0xFFF1, "192.168.1.100", "m" + std::string(1, '\0') + std::string(64, 'y') + "z"), true, head + std::string(63, 'y') + "\r\n"},
      {"cut before the address", answer(kOwn, 0xFFF1, "1.2.3.4", "", false), false, ""},
  };
  // The last case keeps 17 bytes, one short of the address's end at 18, so it must not count.
  cases.back().frame.resize(17);
  for (const Case &c : cases) {
    // The frame sits at the end of its own allocation: a read past it is
    // caught by the address sanitizer.
    std::vector<uint8_t> exact(c.frame.begin(), c.frame.end());
    // The answer must overwrite this value when it counts; for the other cases it is not checked.
    std::string line = "untouched";
    EXPECT_EQ(camera_search_answer(exact.data(), exact.size(), kOwn, &line), c.counts) << c.name;
    if (c.counts) {
      EXPECT_EQ(line, c.line) << c.name;
    }
  }
}

class FakeLink : public SearchLink {
 public:
  // Keeps every sent frame, so the tests can check that exactly one search went out.
  bool send(const uint8_t *frame, size_t length) override {
    sent.emplace_back(frame, frame + length);
    return true;
  }
  // Hands out one queued frame per call, cut to the buffer's capacity, and returns 0 once the
  // queue is empty.
  int receive(uint8_t *buffer, size_t capacity) override {
    if (frames.empty()) return 0;
    const std::vector<uint8_t> f = frames.front();
    frames.pop_front();
    const size_t n = std::min(f.size(), capacity);
    memcpy(buffer, f.data(), n);
    return static_cast<int>(n);
  }
  std::vector<std::vector<uint8_t>> sent;
  std::deque<std::vector<uint8_t>> frames;
};

// other is addressed to kCamera rather than to us, so it is skipped and adds no line.
TEST(SearchRun, CollectsAnswersUntilOneDoesNotFit) {
  const std::vector<uint8_t> a = answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0A\0", 4));
  const std::vector<uint8_t> b = answer(kOwn, 0xFFF1, "192.168.1.101", std::string("m\0BB\0", 5));
  const std::vector<uint8_t> other = answer(kCamera, 0xFFF1, "192.168.1.102", "");
  const std::string line_a = "00-1A-2B-3C-4D-EF 192.168.1.100 A\r\n";
  const std::string line_b = "00-1A-2B-3C-4D-EF 192.168.1.101 BB\r\n";
  struct Case {
    const char *name;
    size_t capacity;
    std::deque<std::vector<uint8_t>> frames;
    int found;
    std::string text;
  };
  // Capacity counts the terminator: line_a.size() + 1 holds one line, while line_a.size() holds
  // none.
  const std::vector<Case> cases = {
      {"both fit", 200, {a, other, b}, 2, line_a + line_b},
      {"exactly room for one and its terminator", line_a.size() + 1, {a, b}, 1, line_a},
      {"one byte short", line_a.size(), {a, b}, 0, ""},
      // The first line that does not fit ends the search, even if a later
      // shorter one would.
      {"a long line ends it", line_a.size() + line_b.size(), {a, b, a}, 1, line_a},
      // A forged answer is one camera: its line break and what follows are
      // not taken.
      {"a forged answer adds no line", 200,
       {answer(kOwn, 0xFFF1, "192.168.1.100", std::string("m\0A\r\n00-1A-2B-3C-4D-EF 192.168.1.66 B\0", 39)), b},
       2, line_a + line_b},
  };
  for (const Case &c : cases) {
    FakeLink link;
    link.frames = c.frames;
    // One sentinel byte past the capacity must stay '#', which shows that nothing is written
    // beyond it.
    std::vector<char> text(c.capacity + 1, '#');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(camera_search_run(link, kOwn, text.data(), c.capacity, 1500), c.found) << c.name;
    // The run must end well within ten seconds for a 1500 ms timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(std::string(text.data()), c.text) << c.name;
    EXPECT_EQ(text[c.capacity], '#') << c.name;
    ASSERT_EQ(link.sent.size(), 1u) << c.name;
    EXPECT_EQ(link.sent[0].size(), kSearchFrameSize) << c.name;
  }
}

TEST(SearchRun, WaitsWholeSecondsOnly) {
  FakeLink link;
  link.frames = {answer(kOwn, 0xFFF1, "192.168.1.100", "")};
  char text[200] = "stale";
  // 999 ms gives no whole second to wait: no answer is read, and the text is emptied.
  EXPECT_EQ(camera_search_run(link, kOwn, text, sizeof text, 999), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(link.frames.size(), 1u);  // never looked
}

TEST(InterfaceQuery, FailsForAnInterfaceThatCannotBeAsked) {
  uint32_t address = 1;
  uint8_t mac[6];
  // Fails for an unknown name, for a 40-byte name longer than an interface name can be, and for a
  // null name.
  EXPECT_EQ(get_addr("no-such-if0", &address, mac), -1);
  EXPECT_EQ(get_addr(std::string(40, 'e').c_str(), &address, mac), -1);
  EXPECT_EQ(get_addr(nullptr, &address, mac), -1);
  char text[64] = "stale";
  // A failed search empties the caller's text; a null buffer or a zero capacity is refused.
  EXPECT_EQ(DEZ_EZEDER_SearchDev("no-such-if0", text, sizeof text, 1000), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(DEZ_EZEDER_SearchDev("lo", nullptr, 64, 1000), -1);
  EXPECT_EQ(DEZ_EZEDER_SearchDev("lo", text, 0, 1000), -1);
}

TEST(InterfaceQuery, LoopbackHasItsAddress) {
  uint32_t address = 0;
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_EQ(get_addr("lo", &address, mac), 0);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
}

}  // namespace
}  // namespace camera_dez_search_test
