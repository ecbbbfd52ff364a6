// Server link figures: frames parsed per second by the receive step (a
// 16-byte DES heartbeat reply and a 247-byte DES body), and one sign-in plus
// heartbeat round trip of a link against the server stand-in on loopback.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "BfPublicForLinux.h"
#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxParameter.h"
#include "ServerSim.h"

namespace {

void Identity() {
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, "12345678");
  Parameter_DebugPrintInformationFlag = 0;
}

void BM_ParseDesFrames(benchmark::State &state) {
  Identity();
  Communication_ResetLinkRecords();
  DeviceCommServer *link = pDeviceCommCloudServer;
  int fds[2];
  // The link owns one end of a local stream pair and the loop writes to the other, so each pass
  // times one write plus one receive step with no network in between.
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  link->iSocketNo = fds[0];
  srvsim::Frame f;
  f.type = 0x31;
  f.coding = 0x11;
  f.nonce = {1, 2, 3, 4};
  f.body.assign(static_cast<size_t>(state.range(0)), 0x5A);
  f.body[0] = 0x13;
  // The frame is encoded once, before timing; the body has range(0) bytes, the first set to 0x13.
  const srvsim::Bytes wire = srvsim::Encode(f, srvsim::KeyFromText("12345678"));
  for (auto _ : state) {
    if (write(fds[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) state.SkipWithError("write");
    Ethernet_ReceiveData(link);
    // Any pass that does not leave a whole parsed frame marks the run as failed.
    if (link->ucReceiveStatus != kReceiveFrame) state.SkipWithError("not parsed");
  }
  state.SetItemsProcessed(state.iterations());
  close(fds[0]);
  close(fds[1]);
  // Setting -1 leaves the shared link record without a closed descriptor for later benchmarks.
  link->iSocketNo = -1;
}
BENCHMARK(BM_ParseDesFrames)->Arg(16)->Arg(247);

void BM_SignInAndHeartbeatRoundTrip(benchmark::State &state) {
  Identity();
  // A send function that always returns 0 stands in for the board output during the round trip.
  GOX40_SetSendFunction([](uint8_t, const unsigned char *, uint16_t) -> uint8_t { return 0; });
  const auto dir = std::filesystem::temp_directory_path() / "jux-serverlink-bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  srvsim::ServerSim sim(srvsim::Options{"127.0.0.1", 0, "12345678"});
  if (!sim.start()) {
    state.SkipWithError("stand-in cannot listen");
    return;
  }
  auto &s = tDeviceParameterStaticInfo;
  s.ParaEthernet_CloudServerUseFlag = 1;
  s.ParaEthernet_DnsUseFlag = 0;
  strcpy(s.ParaEthernet_CloudServerIP, "127.0.0.1");
  s.ParaEthernet_CloudServerPort = sim.port();
  tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
  for (auto _ : state) {
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    DeviceCommServer *link = pDeviceCommFrontServer;  // no first-sign-in download
    strcpy(s.ParaEthernet_FrontServerIP, "127.0.0.1");
    s.ParaEthernet_FrontServerPort = sim.port();
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    // Sign in, send one heartbeat and take its reply.
    while (!(link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE && link->usRequestWord != 0x13 && link->usRequestWord != 0x1300)) {
      // Each call advances the link state machine one step; the loop spins until the link is
      // online with no 0x13 request pending.
      Ethernet_ServerProcessFlow(link);
      // Back at idle with its timer running is taken as a dropped link.
      if (link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_IDLE && link->usLinkTimer.load() != 0) {
        state.SkipWithError("link dropped");
        break;
      }
    }
    // Closing here makes the next pass connect and sign in from idle again.
    close(link->iSocketNo);
    link->iSocketNo = -1;
  }
  sim.stop();
  GOX40_SetSendFunction(nullptr);
}
BENCHMARK(BM_SignInAndHeartbeatRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
