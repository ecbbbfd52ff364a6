// server_sim [--address 127.0.0.1] --port N [--key 12345678]
//            [--time-offset S] [--mode M] [--flags F]
//            [--reply-link 3|2] [--device-id ID]
// Plays a cloud or front server for one lane controller and prints every
// frame it decodes (and every run of bytes it drops) until interrupted.
// Lines on standard input send server commands (ServerCommands.h,
// RunCommandLine; payment notices and release orders, PayOrders.h) and print
// the reply check.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PayOrders.h"
#include "ServerCommands.h"
#include "ServerSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Complete lines that standard input holds now (never waits); nothing once
// it has ended.
class StdinLines {
 public:
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (open_ && poll(&in, 1, 0) > 0) {
      char chunk[512];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        open_ = false;
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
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

void Usage() {
  fprintf(stderr,
          "usage: server_sim [--address A] --port N [--key K] [--time-offset S] [--mode M] [--flags F]"
          " [--reply-link L] [--device-id ID]\n");
}

}  // namespace

int main(int argc, char **argv) {
  srvsim::Options options;
  int32_t offset = 0;
  int mode = 0;
  int flags = 0;
  int replyLink = 3;
  std::string deviceId;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char *value = argv[++i];
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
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
      Usage();
      return 2;
    }
  }
  if (options.port == 0) {
    Usage();
    return 2;
  }
  srvsim::ServerSim sim(options);
  sim.script([&](srvsim::Script &s) {
    s.timeOffset = offset;
    s.runningMode = static_cast<uint8_t>(mode);
    s.refreshFlags = static_cast<uint8_t>(flags);
  });
  if (!sim.start()) {
    fprintf(stderr, "server_sim: cannot listen on %s:%u: %s\n", options.address.c_str(), options.port,
            strerror(errno));
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  printf("server_sim: listening on %s:%u\n", options.address.c_str(), sim.port());
  fflush(stdout);
  srvsim::CommandSender sender(sim, static_cast<uint8_t>(replyLink), deviceId);
  StdinLines commands;
  size_t shown = 0;
  size_t shownDropped = 0;
  while (g_stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto frames = sim.frames();
    for (; shown < frames.size(); ++shown) {
      const srvsim::Frame &f = frames[shown].frame;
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
      const auto pay = srvsim::RunPayCommandLine(sim, sender, {static_cast<uint8_t>(replyLink), 1, deviceId, {}}, line);
      printf("%s\n", pay ? pay->c_str() : srvsim::RunCommandLine(sender, line).c_str());
    }
    fflush(stdout);
  }
  sim.stop();
  return 0;
}
