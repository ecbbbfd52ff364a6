// Feeds arbitrary datagrams to the two peer-lane checks, the whole datagram
// and, as the receivers take it, its first 7 or 17 bytes: a datagram is
// taken only at its exact length with head 0xAA and tail 0x55, and what is
// taken is exactly its bytes. Exact-size copies, so the sanitizer sees a
// read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "JuxMeetVehicle.h"
#include "JuxSingleDoor.h"

namespace {

template <typename Record, typename Check>
void Probe(const uint8_t *data, size_t size, Check check) {
  std::vector<unsigned char> bytes(data, data + size);
  Record out;
  memset(&out, 0x5A, sizeof out);
  const PeerDatagram verdict = check(bytes.data(), bytes.size(), &out);
  const bool good = size == sizeof(Record) && bytes[0] == 0xAA && bytes[sizeof(Record) - 1] == 0x55;
  if ((verdict == PeerDatagram::kGood) != good) abort();
  if (good && memcmp(&out, bytes.data(), sizeof out) != 0) abort();
  if (size != sizeof(Record) && verdict != PeerDatagram::kWrongLength) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Probe<MeetVehicleDatagram>(data, size, MeetVehicle_CheckDatagram);
  Probe<SingleDoorEntry>(data, size, SingleDoor_CheckDatagram);
  Probe<MeetVehicleDatagram>(data, size < 7 ? size : 7, MeetVehicle_CheckDatagram);
  Probe<SingleDoorEntry>(data, size < 17 ? size : 17, SingleDoor_CheckDatagram);
  return 0;
}
