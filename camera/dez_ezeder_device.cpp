// Device commands of the camera: factory capture, voice clips, device id,
// user data, input levels, the offline-state query, the trigger that waits
// for its plate result, and the comparison of two feature vectors.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JuxByteOrder.h"
#include "dez_ezeder.h"
#include "dez_ezeder_transport.h"

using jux::camera::CommandCall;
using jux::camera::copy_field;

// Clip names that DEZ_EZEDER_Broadcast picks by index, so index 0 sends "0.g711a"; the name is
// sent with position word 0.
const char *const filelist[kVoiceClipCount] = {
    "0.g711a", "1.g711a", "2.g711a", "3.g711a", "4.g711a", "5.g711a", "6.g711a", "7.g711a",
    "8.g711a", "9.g711a", "10.g711a", "100.g711a", "1000.g711a", "year.g711a", "month.g711a",
    "date.g711a", "hour.g711a", "minute.g711a", "second.g711a", "yuan.g711a", "welcome.g711a",
    "welinr.g711a", "thsout.g711a", "readcdf.g711a", "cardbf.g711a", "cardaf.g711a",
    "cardend.g711a", "cardear.g711a", "readagain.g711a", "cardnuse.g711a", "cardloss.g711a",
    "cardedat.g711a", "entered.g711a", "exited.g711a", "park.g711a", "consume.g711a",
    "callin.g711a", "callout.g711a", "callbusy.g711a", "noanswer.g711a", "Errtime.g711a",
    "exitsub.g711a", "entersub.g711a", "exitmain.g711a", "netfail.g711a", "thsin.g711a",
    "thsouted.g711a", "lessmey.g711a", "nordcard.g711a", "notwork.g711a", "insertcard.g711a",
    "chargeagain.g711a", "takein.g711a", "takeout.g711a", "lestmey.g711a", "charge.g711a",
    "readOK.g711a", "Motorcycle.g711a", "SmallCar.g711a", "MiddleCar.g711a", "BigCar.g711a",
    "SpuCar.g711a", "PreDefCar.g711a", "NoAuthEnter.g711a", "WatchCard.g711a",
    "OperateCard.g711a", "ChsCarType.g711a", "tian.g711a", "takecard.g711a", "69.g711a",
    "70.g711a", "71.g711a", "72.g711a", "73.g711a", "74.g711a", "75.g711a"};

namespace {

// The clip payload holds the name in its first 128 bytes and the little-endian position word at
// byte 128.
constexpr size_t kClipPayloadSize = 256;
// The payload is zeroed and at most 127 name bytes are copied, so byte 127 always stays zero and
// terminates the name.
constexpr size_t kClipNameMax = 127;  // the name ends before the word at 128
// The input bytes read by DEZ_EZEDER_GetIOState; inputs 0 to 3 must fall inside whatever part of
// these 16 bytes the camera sent.
constexpr size_t kIoBodyMax = 16;
// Only the first little-endian word of the 36-byte offline answer is returned.
constexpr size_t kOffLineAnswerSize = 36;
// DEZ_EZEDER_GetDevID uses this one wait for the connect, the reply header and the id body alike.
constexpr int kDevIdWaitMs = 3000;
constexpr int kTriggerPollMs = 30;
// 300 polls of 30 ms give a trigger result about 9 seconds to arrive, plus sleep overshoot.
constexpr int kTriggerPolls = 300;
// "无牌车" (no plate), GBK.
constexpr char kNoPlate[] = "\xCE\xDE\xC5\xC6\xB3\xB5";

// Sends one clip payload; 1 when answered with the reply code and size 32.
int broadcast_payload(int handle, const uint8_t (&payload)[kClipPayloadSize]) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdBroadcast, payload, sizeof payload);
  // u32Size counts the 32-byte header, so 32 means an answer without a body; GetDevID checks 32 +
  // kDevIdSize in the same way.
  return call.read_reply(kCmdBroadcast) && call.reply().u32Size == 32 ? 1 : 0;
}

// Position 0 marks a clip chosen by index, 1 a single named clip, and 1, 2, 3 and so on the clips
// of a group in order.
int broadcast_name(int handle, const char *name, uint32_t position) {
  uint8_t payload[kClipPayloadSize] = {};
  memcpy(payload, name, strnlen(name, kClipNameMax));
  jux::bytes::PutU32Le(payload + 128, position);
  return broadcast_payload(handle, payload);
}

}  // namespace

// The body is cut to capacity, so a 50000-byte picture read into a 40000-byte buffer yields
// *length 40000 and a result of 1.
int DEZ_EZEDER_Capture(int handle, unsigned char *buffer, int capacity, int *length) {
  if (buffer == nullptr || length == nullptr || capacity < 0) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdCapture, nullptr, 0);
  if (!call.read_reply(kCmdCapture)) return 0;
  const size_t n = std::min(call.body_size(), static_cast<size_t>(capacity));
  if (!call.read_body(buffer, n)) return 0;
  *length = static_cast<int>(n);
  return 1;
}

int DEZ_EZEDER_Broadcast(int handle, int16_t index) {
  // The index is checked before filelist is read, because an index outside 0 to kVoiceClipCount -
  // 1 would read past the array.
  if (index < 0 || index >= kVoiceClipCount) return 0;
  return broadcast_name(handle, filelist[index], 0);
}

int DEZ_EZEDER_Broadcast_ByName(int handle, const char *name) {
  if (name == nullptr) return 0;
  return broadcast_name(handle, name, 1);
}

// Names are split on semicolons, newlines, commas, tabs and spaces, so "a;b c" sends a at position
// 1 and b at position 2. The call returns 1 for any non-null text, even one with no names.
int DEZ_EZEDER_BroadcastGroup_ByName(int handle, const char *names) {
  if (names == nullptr) return 0;
  static constexpr char kSeparators[] = ";\n,\t ";
  uint32_t position = 0;
  const char *p = names;
  while (*p != '\0') {
    // Runs of separators, including leading ones, are skipped, so n is 0 only at the end of the
    // text.
    p += strspn(p, kSeparators);
    const size_t n = strcspn(p, kSeparators);
    if (n == 0) break;
    // The name is copied into its own string because broadcast_name needs a terminated name and
    // the original text has no terminator at the name's end.
    const std::string name(p, n);
    broadcast_name(handle, name.c_str(), ++position);
    p += n;
  }
  return 1;
}

// Returns 1 whenever the handle is open: without a valid answer, the connection's address is
// written in place of the id.
int DEZ_EZEDER_GetDevID(int handle, char *out) {
  if (out == nullptr) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  char id[kDevIdSize] = {};
  bool answered = false;
  {
    // The call lives in its own block, so its connection is released before the id is copied out.
    CommandCall call(*conn, kCommandServicePort, kDevIdWaitMs);
    if (call.connected()) {
      call.send_request(kCmdGetDevId, nullptr, 0);
      // An id is accepted only when the reply is exactly the header plus kDevIdSize bytes and the
      // whole body arrives within the wait.
      answered = call.read_reply(kCmdGetDevId, kDevIdWaitMs) &&
                 call.reply().u32Size == 32 + kDevIdSize && call.read_body(id, sizeof id, kDevIdWaitMs);
    }
  }
  // The id text is cut to the 64-byte field and always terminated.
  copy_field(out, kDevIdSize, answered ? std::string(id, strnlen(id, sizeof id)).c_str()
                                       : conn->address);
  return 1;
}

int DEZ_EZEDER_WriteUserData(int handle, const char *text) {
  if (text == nullptr) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  // The text goes without its terminator, since strlen excludes it.
  call.send_request(kCmdWriteUserData, text, strlen(text));
  return call.read_reply(kCmdWriteUserData) && call.reply().u32Size == 32 ? 1 : 0;
}

int DEZ_EZEDER_ReadUserData(int handle, char *out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  out[0] = '\0';
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdReadUserData, nullptr, 0);
  if (!call.read_reply(kCmdReadUserData)) return 0;
  // One byte is kept for the terminator: with capacity 10 and a 20-byte body, 9 bytes are read and
  // out[9] is set to 0.
  const size_t n = std::min(call.body_size(), static_cast<size_t>(capacity) - 1);
  if (!call.read_body(out, n)) {
    out[0] = '\0';
    return 0;
  }
  out[n] = '\0';
  return 1;
}

// On success the camera's u32Result from the reply header is returned, not 1. With a 2-byte body,
// input 3 is refused.
int DEZ_EZEDER_GetIOState(int handle, int input, int *level, int * /*spare*/) {
  if (input < 0 || input > 3 || level == nullptr) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdGetIoState, nullptr, 0);
  if (!call.read_reply(kCmdGetIoState) || call.reply().u32Size <= 32) return 0;
  uint8_t body[kIoBodyMax] = {};
  const size_t n = std::min(call.body_size(), kIoBodyMax);
  // The input's byte must be among those the camera sent.
  if (static_cast<size_t>(input) >= n || !call.read_body(body, n)) return 0;
  *level = body[input];
  return static_cast<int>(call.reply().u32Result);
}

int DEZ_EZEDER_OffLineState(int handle) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  // The query goes to the event service port, not the command port that the other commands use.
  CommandCall call(*conn, kEventServicePort);
  if (!call.connected()) return 0;
  // Like the heartbeat: u32Size 32 although the 132-byte body follows.
  uint8_t message[32 + kEvtpHeartbeatBodySize] = {};
  CameraMessageHeader header{};
  header.u32Size = 32;
  header.u32Type = kCmdOffLineState;
  camera_header_encode(header, message);
  jux::bytes::PutU32Le(message + 32, static_cast<uint32_t>(kEvtpHeartbeatBodySize));
  message[36] = 3;
  call.send_bytes(message, sizeof message, jux::camera::kCommandWaitMs);
  // The reply must be header-only by its size word, yet 36 more bytes are then read as the answer.
  if (!call.read_reply(kCmdOffLineState) || call.reply().u32Size != 32) return 0;
  uint8_t answer[kOffLineAnswerSize];
  if (!call.read_body(answer, sizeof answer)) return 0;
  return static_cast<int>(jux::bytes::GetU32Le(answer));
}

// Both strings are cleared before any check, so a caller sees empty text after every failure that
// leaves them non-null.
int DEZ_EZEDER_Trigger(int handle, char *plate, char *colour, unsigned char *picture,
                       int capacity, int *length) {
  if (plate != nullptr) plate[0] = '\0';
  if (colour != nullptr) colour[0] = '\0';
  if (plate == nullptr || colour == nullptr || picture == nullptr || length == nullptr ||
      capacity < 0) {
    return 0;
  }
  const auto conn = dez_connection(handle);
  // The shared result area must exist, since the wait below copies out of it.
  if (!conn || !conn->trigger_result) return 0;
  // The lock is held for the whole wait, so a second trigger on this handle blocks until the first
  // one returns.
  std::lock_guard<std::mutex> one_at_a_time(conn->trigger_mutex);
  {
    // The command call is closed before the wait, so the socket is not held through the polling.
    CommandCall call(*conn);
    if (!call.connected()) return 0;
    call.send_request(kCmdTrigger, nullptr, 0);
    if (!call.read_reply(kCmdTrigger)) return 0;
  }
  // Setting the flag to 1 starts the wait; the loop reads its return to 0 as a stored result.
  conn->trigger_wait.store(1);
  for (int poll = 0; poll < kTriggerPolls; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTriggerPollMs));
    if (conn->trigger_wait.load() != 0) continue;
    // The dispatcher stored the result (cut to the area) before clearing the
    // flag; lengths are taken from what it copied, never from the camera's
    // word alone.
    const uint8_t *r = conn->trigger_result.get();
    const size_t copied = conn->trigger_length;
    CameraPlateResult fixed{};
    // Copying into an aligned struct lets a result shorter than the struct leave the missing
    // fields at zero.
    memcpy(&fixed, r, std::min(copied, sizeof fixed));
    if (fixed.s32PlatePresent != 0) {
      copy_field(plate, sizeof fixed.szPlate,
                 std::string(fixed.szPlate, strnlen(fixed.szPlate, sizeof fixed.szPlate)).c_str());
      copy_field(colour, sizeof fixed.szColorName,
                 std::string(fixed.szColorName, strnlen(fixed.szColorName, sizeof fixed.szColorName))
                     .c_str());
    } else {
      copy_field(plate, sizeof fixed.szPlate, kNoPlate);
    }
    // The picture length is the smallest of the declared length, the bytes copied after the fixed
    // part, and capacity. For example, kPlateResultFixedSize + 1000 copied bytes, a declared 5000
    // and a capacity of 4000 give 1000.
    const size_t available = copied > kPlateResultFixedSize ? copied - kPlateResultFixedSize : 0;
    const size_t n = std::min({static_cast<size_t>(fixed.u32PictureLength), available,
                               static_cast<size_t>(capacity)});
    memcpy(picture, r + kPlateResultFixedSize, n);
    *length = static_cast<int>(n);
    return 1;
  }
  // No result in time: stop waiting, so no later plate is copied for nobody.
  conn->trigger_wait.store(0);
  return 0;
}

float DEZ_EZEDER_VBR_CompareFeat(const float *a, int count_a, const float *b, int count_b) {
  if (a == nullptr || b == nullptr || count_a != 20 || count_b != 20) return 0.0f;
  // Identifiers compare as integers after truncation; a value that is no
  // number never matches.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      if (std::isfinite(a[i]) && std::isfinite(b[j]) && std::trunc(a[i]) == std::trunc(b[j])) {
        return (a[10 + i] + b[10 + j]) / 2.0f;
      }
    }
  }
  return 0.0f;
}
