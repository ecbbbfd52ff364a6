// Feeds an arbitrary byte stream, cut into arbitrary pieces, to a server
// link's receive step as if the server had sent it: reassembly, the length,
// end-byte and CRC checks, DES bodies and the repeat filter must never read
// or write out of bounds, never hold more than the 1024-byte buffer, and
// every delivered body must have zeros behind its length.
//
// The receive step's clock is the fuzzer's: each piece is 10 ms after the
// last, a step with nothing new is 2 s later, so a frame cut short is given
// up. Once the peer falls silent, everything buffered must drain: no bytes
// can make the link deaf.
//
// Input: pieces, each a length byte (0 = one step with nothing new) and
// that many bytes; the first 8 bytes of the input are the device key.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "JuxCommunication.h"
#include "JuxEthernetIo.h"
#include "JuxParameter.h"

namespace {

int64_t g_now = 0;
int64_t Now() { return g_now; }

void Check(const DeviceCommServer *link) {
  if (link->usReceiveCount > kServerLinkBufferSize) abort();
  const uint8_t status = link->ucReceiveStatus;
  if (status != 0 && status != 1 && status != 2 && status != 251 && status != 253 && status != 255) abort();
  if (status == 0 || status == 251) {
    if (link->usBodyLength == 0 || link->usBodyLength > kServerLinkBufferSize - kServerFrameOverhead) abort();
    for (unsigned i = link->usBodyLength; i < kServerLinkBufferSize; ++i) {
      if (link->ucBody[i] != 0) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  memset(&tDeviceParameterDeviceIdInfo, 0, sizeof tDeviceParameterDeviceIdInfo);
  memcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, data, 8);
  data += 8;
  size -= 8;
  Communication_ResetLinkRecords();
  Ethernet_SetClockFunction(&Now);
  DeviceCommServer *link = pDeviceCommCloudServer;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  link->iSocketNo = fds[0];
  size_t at = 0;
  while (at < size) {
    const size_t piece = data[at++];
    const size_t n = piece < size - at ? piece : size - at;
    if (n != 0 && write(fds[1], data + at, n) != static_cast<ssize_t>(n)) break;
    at += n;
    g_now += n == 0 ? 2000 : 10;
    Ethernet_ReceiveData(link);
    Check(link);
    if (link->ucReceiveStatus == 255) break;
  }
  // Drain what is buffered with the peer silent: one frame per step, a
  // partial frame given up once it went stale.
  for (int i = 0; i < 64 && link->ucReceiveStatus != 255; ++i) {
    g_now += 2000;
    Ethernet_ReceiveData(link);
    Check(link);
    if (link->ucReceiveStatus == 1) break;
  }
  if (link->ucReceiveStatus != 255 && link->usReceiveCount != 0) abort();
  close(fds[0]);
  close(fds[1]);
  link->iSocketNo = -1;
  return 0;
}
