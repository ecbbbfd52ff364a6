// camera_sim: serves the camera's event (8200), command (8117) and ONVIF
// (8080) services on a loopback address, by default the lane's camera
// address (foundation/JuxSettings.h), where both programs look for it.
//
//   camera_sim [--address 127.0.0.1] [--heartbeat answer|silent|reject]
//              [--password TEXT] [--event-every MS] [--event-type HEX]
//              [--event-size N] [--framed] [--commands] [--plates N]
//
// Prints one line per message received from its clients (event channels,
// commands, ONVIF requests), naming the barrier commands and the reboot and
// decoding what the display/voice board is told; every client gets the
// events. Commands are answered with result 1. With --event-every it pushes
// an event of the given type and size (filled with a counter) at that
// interval, in plain form or, with --framed, in framed form. With
// --plates it pushes N plate results, each with a generated JPEG-like full
// picture and its own capture second (the current local time onward), one
// every 200 ms once a client is connected. With --commands it also reads
// event commands from its standard input (StdinCommands.h). Runs until
// SIGINT or SIGTERM.
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BoardRecording.h"
#include "CameraSim.h"
#include "JuxSettings.h"
#include "dez_ezeder.h"
#include "StdinCommands.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

// A picture that looks like a JPEG to whoever stores it: start-of-image,
// an APP0 "JFIF" segment, filler that differs per picture, end-of-image.
std::vector<uint8_t> jpeg_like_picture(uint32_t number, size_t size) {
  std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  for (size_t k = 0; picture.size() + 2 < size; ++k) picture.push_back(static_cast<uint8_t>(number * 31 + k));
  picture.push_back(0xFF);
  picture.push_back(0xD9);
  return picture;
}

// Plate result number `number`: plate "\xd5\xe3A1234<n>" (GBK), blue, its
// capture time `when` in local time.
std::vector<uint8_t> plate_event(uint32_t number, std::time_t when) {
  const std::string plate = "\xd5\xe3" "A1234" + std::to_string(number % 10);
  camsim::PlateResultFields plate_result = camsim::sample_plate(plate, "\xc0\xb6\xc9\xab");
  struct tm local {};
  localtime_r(&when, &local);
  camsim::set_camera_time(plate_result.fixed.au16CaptureTime, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
  plate_result.picture = jpeg_like_picture(number, 4096 + 512 * (number % 8));
  return camsim::plate_result_payload(plate_result);
}

void usage(FILE *to) {
  fprintf(to,
          "usage: camera_sim [--address A] [--heartbeat answer|silent|reject] [--password P]\n"
          "                  [--event-every MS] [--event-type HEX] [--event-size N] [--framed]\n"
          "                  [--commands] [--plates N]\n"
          "Serves the camera's event (TCP %u), command (%u) and ONVIF (%u) services and prints every\n"
          "message it receives (barrier commands named, display/voice board frames decoded). Every\n"
          "client gets the events, so WUV80XN and wuva_image can share it as they share the camera.\n"
          "  --address A         address to serve on (default %s, where both programs open their camera)\n"
          "  --heartbeat MODE    answer the event channel's heartbeats (default), stay silent, or reject\n"
          "                      the password\n"
          "  --password P        the password the heartbeats must prove (default: none asked)\n"
          "  --event-every MS    push an event every MS milliseconds: --event-type HEX (default RS232\n"
          "                      data), --event-size N bytes (default 16), --framed for the framed form\n"
          "  --plates N          push N plate results with generated pictures once a client is connected\n"
          "  --commands          read event commands on standard input, one a line (texts in UTF-8):\n"
          "    plate PLATE [COLOUR] [PICTURE.jpg]   a plate result (colour default 蓝色; no picture unless named)\n"
          "    io A B C D                           the four IO input levels (1 idle, 0 active)\n"
          "    rs232 TEXT | rs232hex HEX...         bytes received on the camera's RS232 port\n"
          "    rs485hex HEX...                      bytes received on the RS485 port\n"
          "    state WORD                           a state event with one 32-bit word\n",
          kEventServicePort, kCommandServicePort, kOnvifServicePort, jux::settings::kCameraAddress);
}

int usage_error() {
  usage(stderr);
  return 2;
}

// What a command does, for the commands a person at the lane would see.
const char *command_name(uint32_t type) {
  switch (type) {
    case kCmdOpenGate: return " (barrier open)";
    case kCmdCloseGate: return " (barrier close)";
    case kCmdTrigger: return " (capture)";
    case kCmdRs232: return " (RS232 send)";
    default: return "";
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string address = jux::settings::kCameraAddress;
  camsim::HeartbeatMode mode = camsim::HeartbeatMode::kAnswer;
  const char *password = nullptr;
  int every_ms = 0;
  uint32_t type = kEvtpRs232Data;
  size_t size = 16;
  bool framed = false;
  bool commands = false;
  long plates = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--framed") {
      framed = true;
    } else if (arg == "--commands") {
      commands = true;
    } else if (!has_value) {
      return usage_error();
    } else if (arg == "--address") {
      address = argv[++i];
    } else if (arg == "--heartbeat") {
      const std::string m = argv[++i];
      if (m == "answer") mode = camsim::HeartbeatMode::kAnswer;
      else if (m == "silent") mode = camsim::HeartbeatMode::kSilent;
      else if (m == "reject") mode = camsim::HeartbeatMode::kRejectPassword;
      else return usage_error();
    } else if (arg == "--password") {
      password = argv[++i];
    } else if (arg == "--event-every") {
      every_ms = atoi(argv[++i]);
    } else if (arg == "--event-type") {
      type = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--event-size") {
      size = strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--plates") {
      plates = atol(argv[++i]);
    } else {
      return usage_error();
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Both programs of a camera hold an event channel at once: every event
  // goes to each.
  camsim::CameraSim sim(address, standin::TcpService::Clients::kMany);
  sim.events().set_heartbeat_mode(mode);
  if (password != nullptr) sim.events().set_password(password);
  if (!sim.start()) {
    fprintf(stderr, "camera_sim: cannot serve on %s (ports %u, %u, %u)\n", address.c_str(),
            kEventServicePort, kCommandServicePort, kOnvifServicePort);
    return 1;
  }
  printf("camera_sim: event service on %s:%u, commands on %u, ONVIF on %u\n", address.c_str(),
         kEventServicePort, kCommandServicePort, kOnvifServicePort);
  fflush(stdout);

  size_t printed = 0;
  size_t printed_commands = 0;
  size_t printed_onvif = 0;
  uint32_t counter = 0;
  std::vector<uint8_t> payload(size);
  long plates_sent = 0;
  const std::time_t first_capture = std::time(nullptr);
  while (g_quit == 0) {
    if (plates_sent < plates && sim.events().connected()) {
      // Let the client's first heartbeat settle before the first result.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto number = static_cast<uint32_t>(plates_sent);
      if (sim.events().send_plain(kEvtpPlateResult, plate_event(number, first_capture + plates_sent))) {
        ++plates_sent;
        printf("pushed plate result %ld of %ld\n", plates_sent, plates);
      }
    }
    const int wait_ms = every_ms > 0 ? every_ms : 100;
    if (commands) {
      if (!camsim::run_stdin_commands(sim, wait_ms)) commands = false;  // stdin ended
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    if (every_ms > 0 && sim.events().connected()) {
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(counter + k);
      ++counter;
      if (framed) sim.events().send_framed(type, payload);
      else sim.events().send_plain(type, payload);
    }
    const auto received = sim.events().received();
    for (; printed < received.size(); ++printed) {
      const CameraMessageHeader &h = received[printed].header;
      printf("received type 0x%04X size %u param %u body %zu\n", h.u32Type, h.u32Size,
             h.u32Param, received[printed].body.size());
    }
    const auto requests = sim.commands().requests();
    for (; printed_commands < requests.size(); ++printed_commands) {
      const CameraMessageHeader &h = requests[printed_commands].header;
      printf("command 0x%04X size %u payload %zu%s\n", h.u32Type, h.u32Size,
             requests[printed_commands].payload.size(), command_name(h.u32Type));
      // What the display/voice board on the RS485 port was told, decoded.
      if (h.u32Type == kCmdRs485) {
        const auto board = boardsim::DecodeRs485Requests({requests[printed_commands]});
        printf("rs485 board %s\n", boardsim::DescribeBoardMessage(board.front()).c_str());
      }
    }
    const auto onvif = sim.onvif().requests();
    for (; printed_onvif < onvif.size(); ++printed_onvif) {
      const std::string &body = onvif[printed_onvif].body;
      const char *what = body.find("SystemReboot") != std::string::npos            ? " (reboot)"
                         : body.find("SetSystemDateAndTime") != std::string::npos ? " (set the clock)"
                                                                                  : "";
      printf("onvif request of %zu bytes%s\n", body.size(), what);
    }
    fflush(stdout);
  }
  sim.stop();
  return 0;
}
