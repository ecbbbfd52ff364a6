// server_sim: plays the cloud or the front server for one lane controller
// and prints every frame it decodes (and every run of bytes it drops) until
// interrupted. Its defaults are the lane's (foundation/JuxSettings.h): the
// cloud server's address and port, the device key the lane starts with, and
// the running mode that keeps the lane open. Lines on standard input send
// server commands (ServerCommands.h, RunCommandLine; payment notices and
// release orders, PayOrders.h) and print the reply check.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JuxSettings.h"
#include "PayOrders.h"
#include "ServerCommands.h"
#include "ServerSim.h"

namespace {

// Set by the signal handler and polled by the main loop; volatile sig_atomic_t makes this single
// store from the handler well defined.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Complete lines that standard input holds now (never waits); nothing once
// it has ended.
class StdinLines {
 public:
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    // A zero timeout makes poll only report whether data is ready, so a quiet terminal never holds
    // up the 50 ms loop.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (open_ && poll(&in, 1, 0) > 0) {
      char chunk[512];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      // A read of 0 means end of input, and a negative result is an error; either way nothing more
      // is read, and later calls only hand back lines already buffered.
      if (n <= 0) {
        open_ = false;
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    // Only text up to a newline becomes a line, with the newline dropped; a partial line stays in
    // buffer_ until a later call completes it.
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      lines.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    return lines;
  }

 private:
  std::string buffer_;
  bool open_ = true;
};

void Usage(FILE *to) {
  fprintf(to,
          "usage: server_sim [--address A] [--port N] [--key K] [--time-offset S] [--mode M] [--flags F]\n"
          "                  [--reply-link 3|2] [--device-id ID]\n"
          "Plays the cloud (or front) server for one lane controller; prints every frame it decodes.\n"
          "Defaults are the lane's own, so a provisioned lane with its built-in key signs in:\n"
          "  --address A      listen address (default %s)\n"
          "  --port N         listen port (default %u, the lane's cloud and front server port)\n"
          "  --key K          the device's DES key, to check its sign-in (default: the lane's built-in key)\n"
          "  --time-offset S  server time = system time + 8 h + S seconds (default 0)\n"
          "  --mode M         running mode in sign-in and heartbeat replies (default %u: the lane runs;\n"
          "                   0 closes it, 2 refuses temporary vehicles, 3 registered ones)\n"
          "  --flags F        refresh flags in heartbeat replies (1 white list, 2 parameters, 4 pre-authorisations,\n"
          "                   16 pre-payments; default 0)\n"
          "  --reply-link L   link byte the lane's replies must carry: 3 cloud (default), 2 front\n"
          "  --device-id ID   device id the lane's replies must carry (default: not checked)\n"
          "Standard input, one command a line, each answered with the reply check (release, waive and\n"
          "notice take plates in UTF-8):\n"
          "  release PLATE CHANNEL FEE [RECORDTYPE]   release order 0x37 (fee in 0.1 yuan)\n"
          "  waive PLATE TEXT [RECORDTYPE]            release order, fee waived (channel 4) with TEXT\n"
          "  notice PLATE FEE MINUTES MASK [PAYED]    payment notice 0x35\n"
          "  door PLATE ORDER                         door control 0x30 (1 open, 2 close, 4 capture)\n"
          "  mode M | spaces TEMP TOTAL               running mode 0x31 | free spaces 0x32\n"
          "  param CODE HEX [CODE HEX ...]            parameter push 0x24\n"
          "  identify [4] | clear-auth | upload | camera | clear-pass\n"
          "  upgrade APP MD5 URL SIZE                 upgrade order 0x72\n"
          "  cmd CODE HEX...                          any server command with a raw body\n",
          jux::settings::kCloudServerIP, static_cast<unsigned>(jux::settings::kCloudServerPort),
          static_cast<unsigned>(jux::settings::kRunningMode));
}

}  // namespace

int main(int argc, char **argv) {
  srvsim::Options options;
  options.port = jux::settings::kCloudServerPort;
  int32_t offset = 0;
  int mode = jux::settings::kRunningMode;
  int flags = 0;
  int replyLink = 3;
  std::string deviceId;
  // Every option except --help takes a value, so the index skips past it; an option without a
  // value, or an unknown option, prints usage to stderr and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    const char *value = argv[++i];
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      // atoi gives 0 for text that is not a number, and the port check below then refuses it.
      options.port = static_cast<uint16_t>(atoi(value));
    } else if (arg == "--key") {
      options.deviceKey = value;
    } else if (arg == "--time-offset") {
      offset = atoi(value);
    } else if (arg == "--mode") {
      mode = atoi(value);
    } else if (arg == "--flags") {
      flags = atoi(value);
    } else if (arg == "--reply-link") {
      replyLink = atoi(value);
    } else if (arg == "--device-id") {
      deviceId = value;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (options.port == 0) {
    Usage(stderr);
    return 2;
  }
  // The script is set before start, so a lane that connects at once already sees the time offset,
  // running mode and refresh flags.
  srvsim::ServerSim sim(options);
  sim.script([&](srvsim::Script &s) {
    s.timeOffset = offset;
    s.runningMode = static_cast<uint8_t>(mode);
    s.refreshFlags = static_cast<uint8_t>(flags);
  });
  // The message reports errno through strerror; exit status 1 marks a listen failure, and 2 marks
  // a usage error.
  if (!sim.start()) {
    fprintf(stderr, "server_sim: cannot listen on %s:%u: %s\n", options.address.c_str(), options.port,
            strerror(errno));
    return 1;
  }
  // The handlers are installed only after listening succeeds; Ctrl-C or SIGTERM then ends the
  // loop, so sim.stop() runs before exit.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // sim.port() is printed and flushed at once, so a script that reads standard output sees the
  // port before any frames.
  printf("server_sim: listening on %s:%u\n", options.address.c_str(), sim.port());
  fflush(stdout);
  srvsim::CommandSender sender(sim, static_cast<uint8_t>(replyLink), deviceId);
  StdinLines commands;
  // These count the frames and dropped runs already printed; each pass prints only the entries
  // past them, which relies on both lists only growing.
  size_t shown = 0;
  size_t shownDropped = 0;
  while (g_stop == 0) {
    // Each pass sleeps 50 ms, then prints new frames, new dropped bytes and the results of any
    // complete command lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto frames = sim.frames();
    for (; shown < frames.size(); ++shown) {
      const srvsim::Frame &f = frames[shown].frame;
      // For a frame with command 0x11, the frame's proofOk flag is added as proof=ok or proof=BAD.
      printf("frame #%d type=%02x serial=%u coding=%02x command=%02x%s body=%s\n", frames[shown].connection,
             f.type, f.serial, f.coding, f.command(),
             f.command() == 0x11 ? (frames[shown].proofOk ? " proof=ok" : " proof=BAD") : "",
             srvsim::Hex(f.body).c_str());
    }
    const auto dropped = sim.dropped();
    for (; shownDropped < dropped.size(); ++shownDropped) {
      printf("dropped %s: %s\n", dropped[shownDropped].error.c_str(), srvsim::Hex(dropped[shownDropped].raw).c_str());
    }
    for (const std::string &line : commands.take()) {
      // Payment commands are tried first; when RunPayCommandLine returns nothing, the line goes to
      // RunCommandLine, and either way exactly one result line is printed.
      const auto pay = srvsim::RunPayCommandLine(sim, sender, {static_cast<uint8_t>(replyLink), 1, deviceId, {}}, line);
      printf("%s\n", pay ? pay->c_str() : srvsim::RunCommandLine(sender, line).c_str());
    }
    fflush(stdout);
  }
  sim.stop();
  return 0;
}
