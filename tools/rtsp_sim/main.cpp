// rtsp_sim: the camera's RTSP server on a loopback address.
//
//   rtsp_sim [--address 127.0.4.1] [--port 554] [--no-track]
//            [--silent-setup interleaved|all] [--no-session]
//            [--frames N] [--gap K] [--refuse METHOD=STATUS]...
//
// Prints every request it receives. After PLAY it sends N access units
// (sequence and picture parameter sets, then an 8 KiB IDR picture in FU-A
// fragments), one every 40 ms, over the transport the client set up; --gap K
// leaves out the K-th packet (counted from 1) to show the client dropping the
// broken unit. --refuse answers every request of the method with the status
// (e.g. PLAY=454). Runs until SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RtspSim.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

void usage(FILE *to) {
  fprintf(to,
          "usage: rtsp_sim [--address A] [--port P] [--no-track] [--silent-setup interleaved|all]\n"
          "                [--no-session] [--frames N] [--gap K] [--refuse METHOD=STATUS]...\n"
          "Plays the camera's RTSP server and prints every request it receives. Neither program starts\n"
          "the library's RTSP client, so there is no lane default to match; the default address keeps\n"
          "it away from the camera's event port.\n"
          "  --address A             listen address (default %s)\n"
          "  --port P                listen port (default %u)\n"
          "  --no-track              DESCRIBE without \"a=control:trackID=\"\n"
          "  --silent-setup MODE     leave SETUP unanswered: interleaved only, or all\n"
          "  --no-session            SETUP answers without a session\n"
          "  --frames N              after PLAY send N access units, one every 40 ms\n"
          "  --gap K                 leave out the K-th packet (counted from 1)\n"
          "  --refuse METHOD=STATUS  answer every request of the method with the status\n"
          "No standard-input commands.\n",
          rtspsim::Options{}.address.c_str(), static_cast<unsigned>(rtspsim::Options{}.port));
}

int usage_error() {
  usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  rtspsim::Options options;
  int frames = 0;
  int gap = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(atoi(argv[++i]));
    } else if (arg == "--no-track") {
      options.track_id = -1;
    } else if (arg == "--silent-setup" && has_value) {
      const std::string v = argv[++i];
      if (v == "interleaved") {
        options.setup = rtspsim::SetupReply::kSilentInterleaved;
      } else if (v == "all") {
        options.setup = rtspsim::SetupReply::kSilent;
      } else {
        return usage_error();
      }
    } else if (arg == "--no-session") {
      options.session.clear();
    } else if (arg == "--frames" && has_value) {
      frames = atoi(argv[++i]);
    } else if (arg == "--gap" && has_value) {
      gap = atoi(argv[++i]);
    } else if (arg == "--refuse" && has_value) {
      const std::string v = argv[++i];
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage_error();
      const int status = atoi(v.c_str() + eq + 1);
      if (status < 100 || status > 999) return usage_error();
      options.refuse[v.substr(0, eq)] = status;
    } else {
      return usage_error();
    }
  }
  options.on_request = [](const std::string &text) {
    printf("request:\n%s", text.c_str());
    fflush(stdout);
  };
  rtspsim::RtspSim sim(options);
  if (!sim.start()) {
    fprintf(stderr, "rtsp_sim: cannot listen on %s:%u\n", options.address.c_str(), options.port);
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  printf("rtsp_sim: listening on %s:%u\n", options.address.c_str(), options.port);
  fflush(stdout);
  while (g_quit == 0) {
    if (frames <= 0 || !sim.wait_playing(200)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    rtspsim::RtpStream stream;
    int packet_number = 0;
    for (int f = 0; f < frames && g_quit == 0; ++f) {
      const uint32_t timestamp = static_cast<uint32_t>(f) * 3600;
      for (const auto &unit : {rtspsim::make_nal(7, 12, 1), rtspsim::make_nal(8, 4, 2),
                               rtspsim::make_nal(5, 8192, static_cast<uint8_t>(f))}) {
        for (const auto &packet : stream.nal(unit, timestamp)) {
          if (++packet_number != gap) sim.send_rtp(packet);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    printf("rtsp_sim: sent %d access units\n", frames);
    fflush(stdout);
    frames = 0;
  }
  sim.stop();
  return 0;
}
