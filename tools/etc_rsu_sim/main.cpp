// etc_rsu_sim [--address 127.0.0.1] --port N [--heartbeat-ms 1000]
// Plays the MingChuang ETC road-side unit for one lane controller and prints
// every frame it receives until interrupted. The lane has no unit unless its
// parameters name one (ETC_DeviceType 2, ETC_IP, ETC_Port), so the port has
// no default. Lines on standard input change the script (Usage below).
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "RsuSim.h"

namespace {

// Set by OnSignal on SIGINT or SIGTERM; the main loop checks it on each pass, so it ends within
// about one 50 ms poll or sleep.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A line is split into a verb and its first argument. Only an argument of exactly "on" turns a
// switch on; anything else, including no argument, turns it off. Numbers go through atoi, so text
// that is not a number reads as 0.
void Apply(rsusim::RsuSim &sim, const std::string &line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  const bool on = arg == "on";
  if (verb == "silent") sim.script([&](rsusim::Script &s) { s.silent = on; });
  else if (verb == "refuse") sim.refuse(on);
  else if (verb == "split") sim.script([&](rsusim::Script &s) { s.split = on; });
  else if (verb == "join") sim.script([&](rsusim::Script &s) { s.join = on; });
  else if (verb == "badcrc") sim.script([&](rsusim::Script &s) { s.badCrcFrames = atoi(arg.c_str()); });
  else if (verb == "settings") sim.script([&](rsusim::Script &s) { s.settingsResult = static_cast<uint8_t>(atoi(arg.c_str())); });
  else if (verb == "noread") sim.script([&](rsusim::Script &s) { s.answerReads = false; });
  else if (verb == "nodeduct") sim.script([&](rsusim::Script &s) { s.answerDeducts = false; });
  else if (verb == "records") sim.script([&](rsusim::Script &s) { s.recordRefusals = atoi(arg.c_str()); });
  else if (verb == "heartbeat") sim.heartbeat();
  else if (verb == "resend") {
    // A positive interval turns on both the resend after each settings answer and the timed
    // resend; 0 or a negative value turns both off.
    const int every = atoi(arg.c_str());
    sim.script([&](rsusim::Script &s) {
      s.resendUnacknowledged = every > 0;
      s.resendEveryMs = every;
    });
  }
  else if (verb == "segment") sim.script([&](rsusim::Script &s) { s.oneSegment = on; });
  else if (verb == "heads") sim.script([&](rsusim::Script &s) { s.streamHeads = on; });
  else if (verb == "b5") {
    // This is the same id as the Script default, with all-zero transaction bytes. It goes straight
    // to sendData, so it is neither held nor counted as a charge.
    const uint8_t obu[4] = {0x12, 0x34, 0x56, 0x78};
    uint8_t tx[83] = {};
    sim.sendData(rsusim::DeductReply(static_cast<uint8_t>(atoi(arg.c_str())), obu, tx));
  }
  else if (verb == "read") {
    // Missing numbers leave 0: a zero balance and not removed.
    long balance = 0, removed = 0;
    in >> balance >> removed;
    sim.script([&](rsusim::Script &s) {
      s.answerReads = true;
      s.read.plate = arg;
      s.read.balance = static_cast<uint32_t>(balance);
      s.read.removal = static_cast<uint8_t>(removed);
    });
  } else if (verb == "deduct") {
    // Missing delay and repeats stay 0, which gives one immediate answer.
    int delay = 0, repeats = 0;
    in >> delay >> repeats;
    sim.script([&](rsusim::Script &s) {
      s.answerDeducts = true;
      s.deductResult = static_cast<uint8_t>(atoi(arg.c_str()));
      s.deductDelayMs = delay;
      s.deductRepeats = repeats;
    });
  } else {
    fprintf(stderr, "unknown line: %s\n", line.c_str());
  }
}

void Usage(FILE *to) {
  fprintf(to,
          "usage: etc_rsu_sim [--address A] --port N [--heartbeat-ms MS]\n"
          "Plays the ETC road-side unit (ETC_DeviceType 2) and prints every frame it receives.\n"
          "  --address A        listen address (default 127.0.0.1)\n"
          "  --port N           listen port: the lane's ETC_Port (the lane has no unit by default)\n"
          "  --heartbeat-ms MS  a heartbeat every MS milliseconds (default 1000; 0: none)\n"
          "Standard input, one line each, changes the script:\n"
          "  read PLATE [BALANCE] [REMOVED]   the next reads find this on-board unit (REMOVED 1: taken off\n"
          "                                   its vehicle)\n"
          "  noread                           reads go unanswered\n"
          "  deduct RESULT [DELAY_MS] [REPEATS]  deductions answer RESULT (0 success), after DELAY_MS,\n"
          "                                   then REPEATS more times\n"
          "  b5 RESULT                        send a deduction answer nobody asked for\n"
          "  heads on|off                     stream frame heads without frames\n"
          "  nodeduct                         deductions go unanswered\n"
          "  settings RESULT                  the answer to the lane's settings frame\n"
          "  records N                        refuse the next N transaction records\n"
          "  silent on|off                    answer nothing, send no heartbeats\n"
          "  refuse on|off                    refuse connections (and drop the current one)\n"
          "  split on|off | join on|off       send frames in two parts | joined with a heartbeat\n"
          "  badcrc N                         the next N frames carry a wrong CRC\n"
          "  heartbeat                        send a heartbeat now\n"
          "  resend MS                        held successes (no 0xC1 with their on-board unit id yet)\n"
          "                                   go out again after each link's settings and the oldest\n"
          "                                   every MS milliseconds (0: never, the default)\n"
          "  segment on|off                   write the frames of one cycle in one send\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string address = "127.0.0.1";
  int port = 0, heartbeat = 1000;
  // --help is checked before the value check, so it works even as the last argument. Every other
  // option needs a following value; without one, usage goes to stderr and the exit code is 2.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    if (strcmp(argv[i], "--address") == 0) address = argv[++i];
    else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[++i]);
    else if (strcmp(argv[i], "--heartbeat-ms") == 0) heartbeat = atoi(argv[++i]);
    else {
      Usage(stderr);
      return 2;
    }
  }
  // A missing or non-numeric --port stays 0 and is rejected here.
  if (port <= 0 || port > 65535) {
    Usage(stderr);
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  rsusim::RsuSim sim(address, static_cast<uint16_t>(port));
  // The heartbeat interval is applied before listening starts, through the same locked script
  // change used for stdin lines.
  sim.script([&](rsusim::Script &s) { s.heartbeatMs = heartbeat; });
  if (!sim.start()) {
    fprintf(stderr, "cannot listen on %s:%d\n", address.c_str(), port);
    return 1;
  }
  size_t shown = 0;
  std::string pending;
  bool inputOpen = true;
  while (!g_stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The poll waits up to 50 ms, which paces the loop; once input is closed, usleep keeps the
    // same pace.
    if (inputOpen && poll(&in, 1, 50) > 0) {
      char chunk[256];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      // A read of 0 or an error closes input for good, so text after the last newline is never
      // applied.
      if (n <= 0) inputOpen = false;
      else pending.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // Only complete lines are applied; a partial line stays in pending until the rest arrives.
      while ((nl = pending.find('\n')) != std::string::npos) {
        Apply(sim, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    } else if (!inputOpen) {
      usleep(50000);
    }
    // shown counts the frames already printed, so each pass prints only the new ones, as the
    // sequence number followed by the payload in hex.
    const auto frames = sim.received().all();
    for (; shown < frames.size(); ++shown) {
      printf("seq %u:", frames[shown].seq);
      for (const uint8_t b : frames[shown].data) printf(" %02x", b);
      printf("\n");
      fflush(stdout);
    }
  }
  return 0;
}
