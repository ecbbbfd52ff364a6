// The camera search over raw Ethernet, split so that the frames can be
// tested without the privileges a raw socket needs: the link is a seam, the
// answer parsing a plain function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint16_t kSearchEtherType = 0xFFF0;
inline constexpr uint16_t kSearchAnswerEtherType = 0xFFF1;
inline constexpr size_t kSearchFrameSize = 14;
// The longest text taken from one answer.
inline constexpr size_t kSearchTextMax = 63;

// One raw link on an interface.
class SearchLink {
 public:
  virtual ~SearchLink() = default;
  virtual bool send(const uint8_t *frame, size_t length) = 0;
  // One frame without waiting: its length, 0 when none is there, -1 on error.
  virtual int receive(uint8_t *buffer, size_t capacity) = 0;
};

// The search frame: broadcast destination, own MAC as source, EtherType
// 0xFFF0, no payload.
void camera_search_frame(const uint8_t own_mac[6], uint8_t frame[kSearchFrameSize]);

// One received frame: true when it answers our search (destination our MAC,
// EtherType 0xFFF1, at least the camera's address inside it), with the line
// "MAC address text\r\n" in *line. Nothing outside the frame's length is
// read: the text is taken only from a frame of at least 79 bytes and ends at
// the frame's end when the camera left out its terminator. The text is the
// camera's word, not ours: it ends at its first control byte (below 0x20,
// or 0x7F) and after kSearchTextMax bytes, so that it can neither add a
// line nor steer a terminal.
bool camera_search_answer(const uint8_t *frame, size_t length, const uint8_t own_mac[6],
                          std::string *line);

// Sends the frame on link, then for ms / 1000 whole seconds collects answers
// into text (capacity bytes, cleared first, always terminated); the first
// line that does not fit ends the collection. Returns the number of lines.
int camera_search_run(SearchLink &link, const uint8_t own_mac[6], char *text, size_t capacity,
                      int ms);
