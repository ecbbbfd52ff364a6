/*
 * Turns the text commands typed on standard input into camera events pushed to every connected
 * client. run_stdin_commands waits on stdin for up to the given time, appends what it reads to
 * g_pending and hands each complete line to run_command. run_command picks the event by the first
 * word and builds its payload, using to_gbk for texts and parse_hex_bytes for hex byte lists. It
 * reports each outcome on stdout.
 */
#include "StdinCommands.h"

#include <iconv.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace camsim {

namespace {

// The camera speaks GBK; the command line is UTF-8.
std::string to_gbk(const std::string &utf8) {
  // If GBK conversion cannot be set up or fails on the input, the UTF-8 text is sent unchanged
  // rather than dropped.
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string in = utf8;
  // The buffer is twice the input plus 4. A two-character Chinese text of 6 UTF-8 bytes gets 16
  // bytes, uses 4, leaves dst_left 12, and is resized to 4.
  std::string out(in.size() * 2 + 4, '\0');
  char *src = in.data();
  size_t src_left = in.size();
  char *dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return utf8;
  out.resize(out.size() - dst_left);
  return out;
}

// The unfinished tail of stdin between calls: bytes after the last newline wait here until their
// newline arrives.
std::string g_pending;

}  // namespace

void run_command(CameraSim &sim, const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  // A blank or all-whitespace line does nothing and prints nothing.
  if (!(in >> verb)) return;
  bool sent = false;
  if (verb == "plate") {
    std::string plate;
    std::string colour = "蓝色";
    std::string picture_file;  // optional: without it the result carries no picture
    in >> plate >> colour >> picture_file;
    // The colour stays at its default when the line stops after the plate. The plate and colour
    // are converted to GBK here, but the colour-code lookup below compares the UTF-8 name.
    PlateResultFields result = sample_plate(to_gbk(plate), to_gbk(colour));
    // An unreadable picture file aborts the command, so no plate result is pushed at all.
    if (!picture_file.empty()) {
      std::ifstream file(picture_file, std::ios::binary);
      if (!file) {
        printf("camera_sim: cannot read picture %s\n", picture_file.c_str());
        fflush(stdout);
        return;
      }
      result.picture.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // The camera's colour code that goes with the name (-1 unknown).
    static const char *const kCodes[] = {"黑色", "蓝色", "灰色", "棕色", "绿色", "夜间深色", "紫色", "红色", "白色", "黄色"};
    // The index in kCodes is the code sent. The default colour, for example, matches index 1; a
    // name not in the list leaves -1.
    result.fixed.s32ColorCode = -1;
    for (int i = 0; i < 10; ++i) {
      if (colour == kCodes[i]) result.fixed.s32ColorCode = i;
    }
    sent = sim.events().send_plain(kEvtpPlateResult, plate_result_payload(result));
  } else if (verb == "io") {
    // Levels missing from the end of the line keep 1, the idle level.
    int a = 1, b = 1, c = 1, d = 1;
    in >> a >> b >> c >> d;
    sent = sim.events().send_plain(kEvtpIoEvent,
                                   io_levels_payload(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                                     static_cast<uint8_t>(c), static_cast<uint8_t>(d)));
  } else if (verb == "rs232") {
    std::string text;
    std::getline(in >> std::ws, text);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    sent = sim.events().send_plain(kEvtpRs232Data, serial_payload(bytes));
  } else if (verb == "rs232hex" || verb == "rs485hex") {
    std::string text;
    std::getline(in >> std::ws, text);
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(text, bytes)) {
      printf("camera_sim: %s: not hex bytes: %s\n", verb.c_str(), text.c_str());
      fflush(stdout);
      return;
    }
    sent = sim.events().send_plain(verb == "rs232hex" ? kEvtpRs232Data : kEvtpRs485Data, serial_payload(bytes));
  } else if (verb == "state") {
    int32_t word = 0;
    in >> word;
    const int32_t words[] = {word};
    sent = sim.events().send_plain(kEvtpStateEvent, state_words_payload(words));
  } else {
    printf("camera_sim: unknown command: %s\n", line.c_str());
    fflush(stdout);
    return;
  }
  // send_plain's result tells whether any client received the event.
  printf("camera_sim: %s %s\n", sent ? "pushed" : "no client for", line.c_str());
  fflush(stdout);
}

// "AA0B3d" and "AA 0B 3d" both give 0xAA 0x0B 0x3D: 'A','A' set high=10, then push 10*16+10=170.
// "A A" fails because a space falls inside a byte.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return false;  // a byte split by a space
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A trailing lone digit or an empty or all-space text fails, and out keeps its old contents.
  if (high >= 0 || bytes.empty()) return false;
  out = std::move(bytes);
  return true;
}

bool run_stdin_commands(CameraSim &sim, int ms) {
  struct pollfd p {STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&p, 1, ms);
  // A timeout (0) or a signal interruption counts as "stdin still open". Any other poll error ends
  // command reading.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[1024];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  // A read of 0 bytes is end of input and returns false. Only an interrupted read keeps going.
  if (n <= 0) return n < 0 && errno == EINTR;
  g_pending.append(buffer, static_cast<size_t>(n));
  // Each complete line is removed from g_pending before it runs, so a partial line stays buffered
  // for the next call. A '\r' before the newline stays in the line.
  for (size_t end = g_pending.find('\n'); end != std::string::npos; end = g_pending.find('\n')) {
    const std::string line = g_pending.substr(0, end);
    g_pending.erase(0, end + 1);
    run_command(sim, line);
  }
  return true;
}

}  // namespace camsim
