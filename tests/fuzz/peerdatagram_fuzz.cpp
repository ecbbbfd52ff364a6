// Feeds arbitrary datagrams to the two peer-lane checks, the whole datagram
// and, as the receivers take it, its first 7 or 17 bytes: a datagram is
// taken only at its exact length with head 0xAA and tail 0x55, and what is
// taken is exactly its bytes. Exact-size copies, so the sanitizer sees a
// read past the end. A plate datagram's time is then judged against a clock
// and window taken from the input: refused exactly when it is ahead of the
// clock by more than the window. A good passage datagram is taken as the
// receiver takes it: the peer's state becomes ours to sample, reported as a
// change exactly when it differs from the one held before; a second one,
// dated from the input, is taken unless it is a "free" dated before the
// first (late).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BfDateTime.h"
#include "JuxMeetVehicle.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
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
  MeetVehicleDatagram passage;
  if (MeetVehicle_CheckDatagram(data, size < 7 ? size : 7, &passage) == PeerDatagram::kGood) {
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    MeetVehicle_InitializeRecord();  // nothing heard of the far end yet
    const uint8_t before = size > 7 ? data[7] : 1;
    tDeviceParameterRunningInfo.ucMeetVehicleState = before;
    if (MeetVehicle_TakeState(passage) != (before != passage.ucState)) abort();
    if (tDeviceParameterRunningInfo.ucMeetVehicleState != passage.ucState) abort();
    if (MeetVehicle_TakeState(passage)) abort();  // the same state again: no change
    // A second datagram, dated from the input: a "free" dated before the
    // first by at most the clock step arrived late and is not taken;
    // anything else is.
    if (size >= 13) {
      MeetVehicleDatagram second = passage;
      second.ucState = data[8];
      uint32_t date;
      memcpy(&date, data + 9, sizeof date);
      second.ulDateTime = date;
      const uint32_t first = passage.ulDateTime;
      const bool late = second.ucState != 0 && date < first && first - date <= kMeetVehicleClockStepSeconds;
      const uint8_t held = tDeviceParameterRunningInfo.ucMeetVehicleState;
      const bool changed = MeetVehicle_TakeState(second);
      const uint8_t expected = late ? held : second.ucState;
      if (tDeviceParameterRunningInfo.ucMeetVehicleState != expected) abort();
      if (changed != (expected != held)) abort();
    }
  }
  if (size >= sizeof(SingleDoorEntry) + 6) {
    SingleDoorEntry entry;
    memcpy(&entry, data, sizeof entry);
    uint32_t now;
    uint16_t range;
    memcpy(&now, data + sizeof entry, sizeof now);
    memcpy(&range, data + sizeof entry + sizeof now, sizeof range);
    ulSystemTimerCount = now;
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
    tDeviceParameterStaticInfo.ParaSingleGate_TimeRange = range;
    const bool ahead = int64_t{entry.ulDateTime} - int64_t{now} > int64_t{range};
    if (SingleDoorRecord_DatedAhead(entry.ulDateTime) != ahead) abort();
  }
  return 0;
}
