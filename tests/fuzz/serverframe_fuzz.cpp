// The server link's receive path against whatever a server may send, in two
// modes chosen by the first input byte.
//
// Stream mode (bit 7 clear): an arbitrary byte stream, cut into arbitrary
// pieces, fed to the receive step as if the server had sent it: reassembly,
// the length, end-byte and CRC checks, DES bodies and the repeat filter
// must never read or write out of bounds, never hold more than the
// 1024-byte buffer, and every delivered body must have zeros behind its
// length. The receive step's clock is the fuzzer's: each piece is 10 ms
// after the last, a step with nothing new is 2 s later, so a frame cut short
// is given up. Once the peer falls silent, everything buffered must drain:
// no bytes can make the link deaf. Input after the mode byte: the first 8
// bytes are the device key, then pieces, each a length byte (0 = one step
// with nothing new) and that many bytes.
//
// Link mode (bit 7 set): the cloud link online, with the lane's key and
// every production handler behind it (replies, downloads, grants, uploads,
// server commands), the lane in a waiting state; each step a frame the
// fuzzer builds plain or coded with the lane's key (so bodies reach the
// handlers), raw bytes, or a protocol word and seconds, then one online
// pass. Input after the mode byte: steps [op][n][n bytes]:
//   op & 3 = 0  the n bytes as they are; with op & 4, one of the lane's
//               own frames of this input sent back instead: the header
//               and first block of the frame the first byte picks (among
//               the last 16 it sent; with op & 16 any of its blocks, by
//               the second byte), then one block for every further byte
//               (frame and block picked by its halves), frame type 0x31
//               (op & 8: 0x21), length and CRC made anew; with op & 4 and
//               op & 32, the bytes after the first as random cipher blocks
//               (whole blocks) closed by the last block of the frame the
//               first byte picks, under its header (padding that always
//               decodes)
//   op & 3 = 1  a plain frame with this body
//   op & 3 = 2  a frame coded with the lane's key (body cut to 247 bytes)
//   op & 3 = 3  the protocol word from a table (first byte), then op >> 2
//               seconds ticked
//   frames: op & 4 a server request (type 0x21), else a reply (0x31); op & 8
//   the serial of the link's request, else 0x100 + (op >> 4).
// Besides the buffer checks: an input of plain frames only, the lane's own
// frames sent back whole or put together from their blocks, random blocks
// before one of its last blocks, words and seconds changes nothing in the
// lane: no barrier, no
// record, no clock, mode, free spaces, list or version, no key, no board
// frame. A server without the key can send nothing else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessEtc.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxCommunicationDownload.h"
#include "JuxCrc.h"
#include "JuxDES.h"
#include "JuxETC.h"
#include "JuxEthernetIo.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxWhiteList.h"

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

// ---- stream mode ---------------------------------------------------------------

int StreamMode(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  memset(&tDeviceParameterDeviceIdInfo, 0, sizeof tDeviceParameterDeviceIdInfo);
  memcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, data, 8);
  data += 8;
  size -= 8;
  Communication_ResetLinkRecords();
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

// ---- link mode -------------------------------------------------------------------

unsigned g_openings = 0;
unsigned g_boardFrames = 0;
uint8_t Opened() {
  ++g_openings;
  return 0;
}
uint8_t Done() { return 0; }
int Rebooted() { return 1; }
void NoSleep(uint32_t) {}
uint8_t BoardFrame(uint8_t, const unsigned char *, uint16_t) {
  ++g_boardFrames;
  return 0;
}
int64_t SystemNow() { return 1'800'000'000; }

const BusinessCameraOutputs kCamera{Opened, Done, Done};
const CommunicationDownloadCamera kDownloadCamera{Done, Rebooted};

// The parameter blocks as the start-up read them: every input starts from
// them again, whatever a coded parameter piece of the previous one set.
tDeviceParameterStaticInfoType g_static;
tDeviceParameterDynamicInfoType g_dynamic;
tDeviceParameterRunningInfoType g_running;

// The lane's files live in a working directory of its own: the link mode
// runs inside it and goes back to the fuzzer's between inputs, where
// libFuzzer keeps its corpus (a crash inside an input leaves its artifact
// in the lane's directory; the log shows the input).
std::filesystem::path g_laneDir;
int g_fuzzerDir = -1;

void EnterLaneDir() {
  if (chdir(g_laneDir.c_str()) != 0) abort();
}
void LeaveLaneDir() {
  if (fchdir(g_fuzzerDir) != 0) abort();
}

// Once per process: the parameter files and record tables of a fresh
// device, the lane's outputs counted.
void StartLane() {
  static bool started = false;
  if (started) return;
  started = true;
  char templ[] = "/tmp/jux-serverframe-fuzz-XXXXXX";
  const char *dir = mkdtemp(templ);
  g_fuzzerDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir == nullptr || g_fuzzerDir < 0) abort();
  g_laneDir = dir;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_laneDir, ec);
  });
  EnterLaneDir();
  Parameter_DebugPrintInformationFlag = 0;
  Parameter_InitializeDeviceGlobalParameter();
  tDeviceParameterDynamicInfo.ExistFlag_Ethernet = 1;
  tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut = 16;
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = 0;
  tDeviceParameterDynamicInfo.ExistFlag_GroundSenseTwo = 0;
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  strcpy(tDeviceParameterDynamicInfo.VirtualDeviceName, "VIRTUAL0000000000042");
  g_static = tDeviceParameterStaticInfo;
  g_dynamic = tDeviceParameterDynamicInfo;
  g_running = tDeviceParameterRunningInfo;
  PassRecord_GetCount();
  PayByCardRecord_GetCount(1);
  WhiteList_GetCount();
  PreAuthorization_GetCount();
  PrePayment_GetCount();
  GOX40_SetSendFunction(BoardFrame);
  Business_SetCameraOutputs(&kCamera);
  Communication_SetDownloadCamera(&kDownloadCamera);
  static const ServerCommandHooks hooks{nullptr, nullptr, Done, Rebooted, NoSleep};
  Communication_SetServerCommandHooks(&hooks);
  Communication_SetSystemTimeSource(SystemNow);
  ETC_InitializeRecord();
  ETC_SetLaneAccess(&Business_EtcLaneAccess());
  GroundSense_InitializeRecords();
  LeaveLaneDir();
}

// Every input starts with one long-term vehicle and one stored pass: the
// lane's own heartbeat and upload then carry a 1 where a reply has its
// result (made again only when an input changed them).
void OneOfEach() {
  if (usWhiteListUseCount != 1) {
    WhiteList_Initialize();
    PlateListItem item{};
    memcpy(item.ucVehiclePlateNumber, "WHITE01", 7);
    item.tWhiteList.usEndDay = 62000;
    item.tWhiteList.ucLongType = 1;
    WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item);
    WhiteList_GetCount();
  }
  if (usPassRecordUseCount != 1) {
    PassRecord_Initialize();
    PassRecord_GetCount();
    PassRecordEntry pass{};
    memcpy(pass.ucVehiclePlateNumber, "PASS01", 6);
    pass.ulDateTime = 1'700'000'000u;
    PassRecord_AddRecord(&pass);
    PassRecord_GetCount();
  }
}

// What a reply may change in the lane.
struct LaneState {
  unsigned openings, boardFrames;
  unsigned short passes, deductions, whiteList, preAuthorizations, prePayments;
  uint32_t clock;
  uint8_t runningMode, status;
  uint16_t tempFree, totalFree;
  uint8_t versions[4][8];
  char keyCopy[32];
  bool operator==(const LaneState &) const = default;
};

LaneState Snapshot() {
  LaneState s{};
  s.openings = g_openings;
  s.boardFrames = g_boardFrames;
  s.passes = usPassRecordUseCount;
  s.deductions = usPayByCardRecordUseCount;
  s.whiteList = usWhiteListUseCount;
  s.preAuthorizations = usPreAuthorizationUseCount;
  s.prePayments = usPrePaymentUseCount;
  s.clock = ulSystemTimerCount.load();
  s.runningMode = pDeviceParameterDynamicInfo->ParaBusiness_RunningMode;
  s.status = pBusinessFlowInfo->ucStatus;
  const tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  s.tempFree = r.TempVehicleFreeCount;
  s.totalFree = r.TotalVehicleFreeCount;
  memcpy(s.versions[0], r.ParameterVersion, 8);
  memcpy(s.versions[1], r.WhiteListVersion, 8);
  memcpy(s.versions[2], r.PreAuthorizationVersion, 8);
  memcpy(s.versions[3], r.PrePaymentVersion, 8);
  memcpy(s.keyCopy, r.ucDeviceDesKeyCopy, sizeof s.keyCopy);
  return s;
}

constexpr uint16_t kWords[] = {0x13,   0x1300, 0x2F00, 0x3300, 0x3400, 0x3600, 0x3A00, 0x3C00, 0x3800, 0x3D00, 0x2100,
                               0x2200, 0x2700, 0x3B00, 0x38,   0x3D,   0x21,   0x22,   0x27,   0x3B,   0x33,   0x2F};
constexpr uint8_t kLaneStates[] = {0x20, 0x51, 0xC1, 0xF1};

// The frames the lane sent in this input, the last 16 of them (as many as
// the link keeps of each command): all a server without the key has to
// answer with.
struct OwnFrames {
  static constexpr size_t kKept = 16;
  uint8_t frames[kKept][kServerLinkBufferSize];
  uint16_t lengths[kKept];
  size_t count = 0;
  uint8_t pending[4 * kServerLinkBufferSize];
  size_t pendingLength = 0;

  // Reads what the lane sent and keeps its whole frames.
  void Take(int fd) {
    for (;;) {
      const ssize_t got = recv(fd, pending + pendingLength, sizeof pending - pendingLength, MSG_DONTWAIT);
      if (got <= 0) break;
      pendingLength += static_cast<size_t>(got);
      size_t at = 0;
      while (pendingLength - at >= kServerFrameOverhead) {
        const uint16_t length = static_cast<uint16_t>(pending[at + 1] | (pending[at + 2] << 8));
        const size_t total = static_cast<size_t>(length) + 4;
        if (pending[at] != kServerFrameStart || total > kServerLinkBufferSize) abort();  // the lane's own framing
        if (pendingLength - at < total) break;
        const size_t slot = count % kKept;
        memcpy(frames[slot], pending + at, total);
        lengths[slot] = static_cast<uint16_t>(total);
        ++count;
        at += total;
      }
      memmove(pending, pending + at, pendingLength - at);
      pendingLength -= at;
    }
  }
  size_t Kept() const { return count < kKept ? count : kKept; }
  const uint8_t *Frame(uint8_t pick) const { return frames[(count - Kept() + pick % Kept()) % kKept]; }
  uint16_t Length(uint8_t pick) const { return lengths[(count - Kept() + pick % Kept()) % kKept]; }

  // A frame put together from them (0 when there is none to take): its
  // first block the picked frame's first (anyFirst: the block the second
  // pick names), then any block.
  uint16_t SendBack(uint8_t type, const uint8_t *picks, size_t n, bool anyFirst, uint8_t *out) const {
    if (Kept() == 0 || n == 0) return 0;
    const uint8_t *head = Frame(picks[0]);
    memcpy(out, head, kServerFrameHeaderLength);
    out[9] = type;
    size_t body = 0;
    const size_t start = anyFirst ? 1 : 0;
    for (size_t i = start; i < n && kServerFrameHeaderLength + body + 8 + 3 <= kServerLinkBufferSize; ++i) {
      const bool first = i == 0;
      const uint8_t *frame = first ? head : Frame(picks[i] >> 4);
      const size_t blocks = ((first ? Length(picks[0]) : Length(picks[i] >> 4)) - kServerFrameOverhead) / 8;
      if (blocks == 0) return 0;
      const size_t block = first ? 0 : (picks[i] & 15) % blocks;
      memcpy(out + kServerFrameHeaderLength + body, frame + kServerFrameHeaderLength + 8 * block, 8);
      body += 8;
    }
    return Close(body, out);
  }

  // Random cipher blocks (the whole blocks of bytes) closed by the last
  // block of the frame the first pick names, under its header.
  uint16_t RandomBlocks(uint8_t type, const uint8_t *bytes, size_t n, uint8_t *out) const {
    if (Kept() == 0 || n == 0) return 0;
    const uint8_t *frame = Frame(bytes[0]);
    const size_t wire = Length(bytes[0]) - kServerFrameOverhead;
    if (wire < 8) return 0;
    memcpy(out, frame, kServerFrameHeaderLength);
    out[9] = type;
    size_t body = 8 * ((n - 1) / 8);
    if (body > kDesMaxCipherLength - 8) body = kDesMaxCipherLength - 8;
    memcpy(out + kServerFrameHeaderLength, bytes + 1, body);
    memcpy(out + kServerFrameHeaderLength + body, frame + kServerFrameHeaderLength + wire - 8, 8);
    return Close(body + 8, out);
  }

  static uint16_t Close(size_t body, uint8_t *out) {
    const uint16_t length = static_cast<uint16_t>(body + 16);
    out[1] = static_cast<uint8_t>(length);
    out[2] = static_cast<uint8_t>(length >> 8);
    const uint16_t crc = JUX_CRC_16(out + 1, length);
    out[length + 1] = static_cast<uint8_t>(crc);
    out[length + 2] = static_cast<uint8_t>(crc >> 8);
    out[length + 3] = kServerFrameEnd;
    return static_cast<uint16_t>(length + 4);
  }
};

int LinkMode(uint8_t mode, const uint8_t *data, size_t size) {
  StartLane();
  EnterLaneDir();
  // The lane's key (stream mode sets its own).
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  memset(&tDeviceParameterDeviceIdInfo, 0, sizeof tDeviceParameterDeviceIdInfo);
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
  strcpy(tDeviceParameterDeviceIdInfo.ucDeviceDesKey, "12345678");
  tDeviceParameterStaticInfo = g_static;
  tDeviceParameterDynamicInfo = g_dynamic;
  tDeviceParameterRunningInfo = g_running;
  tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType = (mode & 4) != 0 ? 2 : 1;
  OneOfEach();
  Business_InitializeRecord();
  Business_SetIdleState(Business_IdleStatus());
  VehiclePlateEntry &v = pBusinessFlowInfo->tVehicle.tPlate;
  memcpy(v.ucVehiclePlateNumber, "FUZZ0001", 8);
  v.ulDateTime = 1'700'000'000u;
  pBusinessFlowInfo->ucStatus = kLaneStates[mode & 3];
  ulSystemTimerCount = 1'700'000'000u;
  Communication_ResetLinkRecords();
  DeviceCommServer *link = pDeviceCommCloudServer;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  link->iSocketNo = fds[0];
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_ONLINE;
  link->usRequestWord = 0x1300;
  link->usRequestSerialNo = 0x40;
  link->usLinkTimer = 16;
  link->usSilenceTimer = 128;

  const LaneState before = Snapshot();
  static OwnFrames own;
  own.count = 0;
  own.pendingLength = 0;
  bool plainOnly = true;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at];
    const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const uint8_t *bytes = data + at + 2;
    at += 2 + n;
    const uint8_t kind = op & 3;
    if (kind == 3) {
      if (n != 0) {
        link->usRequestWord = kWords[bytes[0] % (sizeof kWords / sizeof kWords[0])];
        link->usLinkTimer = 16;
      }
      for (int s = 0; s < (op >> 2) && s < 20; ++s) Ethernet_TickSecond();
    } else if (kind == 0 && (op & 4) != 0) {
      uint8_t frame[kServerLinkBufferSize];
      const uint8_t type = (op & 8) != 0 ? 0x21 : 0x31;
      const uint16_t total = (op & 32) != 0 ? own.RandomBlocks(type, bytes, n, frame)
                                            : own.SendBack(type, bytes, n, (op & 16) != 0, frame);
      if (total != 0 && write(fds[1], frame, total) != static_cast<ssize_t>(total)) break;
    } else if (kind == 0) {
      plainOnly = plainOnly && n == 0;
      if (n != 0 && write(fds[1], bytes, n) != static_cast<ssize_t>(n)) break;
    } else {
      const bool coded = kind == 2;
      plainOnly = plainOnly && !coded;
      const uint16_t length = static_cast<uint16_t>(coded ? (n < kDesMaxPlainLength ? n : kDesMaxPlainLength) : n);
      if (length == 0) continue;
      const uint8_t type = (op & 4) != 0 ? 0x21 : 0x31;
      const uint16_t serial = (op & 8) != 0 ? link->usRequestSerialNo : static_cast<uint16_t>(0x100 + (op >> 4));
      static const uint8_t kSession[4] = {0x51, 0x52, 0x53, 0x54};
      uint8_t frame[kServerLinkBufferSize];
      const uint16_t total = Communication_PackageSendData(0, kSession, type, serial, coded ? kServerCodingDes : kServerCodingPlain,
                                                           0x04030201u, bytes, length, frame);
      if (total == 0 || write(fds[1], frame, total) != static_cast<ssize_t>(total)) break;
    }
    g_now += 10;
    const uint8_t result = Communication_DealRefresh(link);
    Check(link);
    own.Take(fds[1]);
    if (result != 0) break;
  }
  const bool changed = !(Snapshot() == before);
  close(fds[0]);
  close(fds[1]);
  link->iSocketNo = -1;
  link->ucLinkStatus = 0;
  LeaveLaneDir();
  // A server without the key changed the lane.
  if (plainOnly && changed) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Ethernet_SetClockFunction(&Now);
  if ((data[0] & 0x80) == 0) return StreamMode(data + 1, size - 1);
  return LinkMode(data[0], data + 1, size - 1);
}
