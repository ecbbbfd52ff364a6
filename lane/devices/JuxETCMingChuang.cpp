// exec-charset: GBK — the unit's log lines are GBK, as the rest of the log
//
// The MingChuang road-side unit driver: the link state machine (connect
// poll, back-off, settings, talking with a 5 s watchdog), the frame codec and
// what the driver does with every reply.
#include "JuxETCMingChuang.h"

#include "JuxETCMingChuangOwed.h"
#include "JuxLoopWake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxByteOrder.h"
#include "JuxCrc.h"
#include "JuxLogLimit.h"
#include "JuxNetWait.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"
#include "JuxSettings.h"

const EtcDriverTable MingChuang_DriverTable{MingChuang_Init, MingChuang_DealProcess, MingChuang_DecTimeout,
                                            MingChuang_Destroy, MingChuang_Config};

// Named (not anonymous) so the unity build never mixes these with another
// module's helpers.
namespace jux::mingchuang {

using jux::bytes::GetU16Be;
using jux::bytes::GetU32Be;
using jux::bytes::PutU16Be;
using jux::bytes::PutU32Be;

// Commands.
constexpr uint8_t kCmdDeduct = 0xC6;
constexpr uint8_t kCmdSettings = 0xC3;
constexpr uint8_t kCmdAntenna = 0xC4;
constexpr uint8_t kCmdAck = 0xC1;
constexpr uint8_t kCmdRecord = 0xC7;
constexpr uint8_t kCmdHeartbeat = 0xCF;
// Replies and reports.
constexpr uint8_t kRepHeartbeat = 0xB1;
constexpr uint8_t kRepRead = 0xB2;
constexpr uint8_t kRepSettings = 0xB3;
constexpr uint8_t kRepDeduct = 0xB5;
constexpr uint8_t kRepRecord = 0xB6;
constexpr uint8_t kRepRecordAlt = 0xB7;

// Seconds: the link's reply watchdog, the wait before rebuilding a lost
// link, the first connect back-off, the read and deduction time-outs and the
// pause between re-sent transaction records.
constexpr uint16_t kWatchdog = 5;
constexpr uint16_t kRelink = 5;
constexpr uint16_t kBackOffStep = 16;
constexpr uint16_t kReadTimeout = 2;
constexpr uint16_t kDeductTimeout = 5;
constexpr uint16_t kResendPause = 16;
constexpr uint8_t kPayByCardToUnit = 2;  // record destination: the ETC unit

// Driver state (the tick decrements usTimeOut, hence the atomic).
uint8_t Status = MC_LINK_RELEASED;
std::atomic<uint16_t> usTimeOut{0};
uint8_t ucConnectErrorTimes = 0;
int iDeviceCommSocketNo = -1;  // -1: none (descriptor 0 is a valid socket)
uint16_t unSendedCount = 0;
uint16_t preventResend = 0;
uint8_t OBUID[4] = {};
char TxNo[kMingChuangTxNoLength] = {};
uint8_t disassemblyEnable = 0;
uint8_t sequence = 0;  // of the last frame sent

// The deduction the unit was asked for. It keeps its own copy of the order
// from the moment it starts: a payment notice that arrives meanwhile changes
// the lane's notice, never what this deduction records. The unit's 0xB5
// does not name the transaction it answers, so one is taken only while a
// deduction awaits it, and only once: a repeated or unasked 0xB5 would
// otherwise store a deduction the unit never made.
struct Deduction {
  EtcDeductionOrder order{};
  bool prepared = false;  // its 0xC6 waits in the transmit buffer
  bool awaiting = false;  // its 0xC6 went out and no 0xB5 has answered it
  bool restored = false;  // taken up from the settings file at start
  uint32_t askedAt = 0;   // device clock when its 0xC6 was made
};
Deduction g_deduction;

// A deduction whose settle time passed without an answer. The unit may
// still answer it, and a 0xB5 names no transaction: while another deduction
// awaits its answer, a success cannot be told apart from this one's. It is
// remembered (memory only) until one 0xB5 has been set against it, or for
// one more settle time.
struct GivenUp {
  bool active = false;
  EtcDeductionOrder order{};
  char txNo[kMingChuangTxNoLength] = {};
  uint32_t askedAt = 0;
};
GivenUp g_givenUp;

// The saved deduction is cleared once the lane has taken its success (the
// vehicle let out): until then a kill leaves it to be settled again.
bool g_clearOnceTaken = false;

// Lines a unit can cause at any rate: at most one a second of each kind
// (device clock), with a count of the rest.
enum LogLine : unsigned {
  kLineSelectError,
  kLineFdIsSet,
  kLineOverflow,
  kLineBadLength,
  kLineCrc,
  kLineUnknownType,
  kLineUnasked,
};
jux::logging::LogLineLimit g_logLimit("  MingChuang_ReceiveData");

bool LineDue(LogLine line, const char *label, unsigned char level) {
  return g_logLimit.Due(line, label, level, static_cast<int64_t>(ulSystemTimerCount.load(std::memory_order_relaxed)));
}

static_assert(std::atomic<uint16_t>::is_always_lock_free, "the tick decrements usTimeOut");

void CountDown(std::atomic<uint16_t> &c) {
  uint16_t v = c.load(std::memory_order_relaxed);
  while (v != 0 && !c.compare_exchange_weak(v, static_cast<uint16_t>(v - 1), std::memory_order_relaxed)) {
  }
}

std::string Hex(const uint8_t *p, size_t n) { return jux::logging::HexDump(p, n, n); }

// To prepare a command: one pending at a time, a new one replaces it.
// Answers the lane owes the unit (0xC1, 0xCF) are queued apart (OweAnswer)
// and never replace it, nor it them.
void Prepare(const uint8_t *data, size_t length) {
  PayByETCStatusType &r = *pPayByETCStatus;
  memcpy(r.ucTransmitBuffer, data, length);
  r.usTransmitLength = static_cast<uint16_t>(length);
  r.ucSendFlag = 1;
}

void PrepareAntenna(uint8_t on) {
  const uint8_t data[2] = {kCmdAntenna, on};
  Prepare(data, sizeof data);
}

void PrepareAck(const uint8_t (&id)[4]) {
  const uint8_t data[6] = {kCmdAck, id[0], id[1], id[2], id[3], 0x00};
  OweAnswer(data, sizeof data);
}

// Copies up to n bytes of a text field, the rest zeros.
void Field(uint8_t *out, const char *text, size_t n, size_t fieldSize) {
  memset(out, 0, n);
  memcpy(out, text, strnlen(text, n < fieldSize ? n : fieldSize));
}

void CloseSocket() {
  if (iDeviceCommSocketNo < 0) return;
  shutdown(iDeviceCommSocketNo, SHUT_RDWR);
  close(iDeviceCommSocketNo);
  iDeviceCommSocketNo = -1;
}

void SetLinkDownBit(bool down) {
  uint16_t &s = pDeviceParameterRunningInfo->ParaCommunication_Status;
  s = static_cast<uint16_t>(down ? (s | ETC_STATUS_CONFIGURED | ETC_STATUS_LINK_DOWN) : (s & ~ETC_STATUS_LINK_DOWN));
}

[[noreturn]] void EndProcess(int error) { exit(error); }

void SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// ---- link ---------------------------------------------------------------------

// A failed connect: the back-off grows 16, 32, 48 and stays at 48.
void ConnectFailed() {
  CloseSocket();
  if (ucConnectErrorTimes < 255) ++ucConnectErrorTimes;
  usTimeOut = static_cast<uint16_t>(ucConnectErrorTimes <= 3 ? kBackOffStep * ucConnectErrorTimes : 48);
  Status = MC_LINK_CONNECT;
  Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect Failure, End Connect Time=%ld\n",
                         static_cast<long>(ulSystemTimerCount.load()));
}

// A connect the unit answered with a refusal (or that failed at once): tried
// again after the fixed 16 s. Only connects that never complete back off:
// they hold a socket for the whole wait.
void ConnectRefused() {
  CloseSocket();
  usTimeOut = kBackOffStep;
  Status = MC_LINK_CONNECT;
}

void Connected(const char *which) {
  SetBlocking(iDeviceCommSocketNo, true);
  // Bytes left from a lost connection are no part of this one's frames.
  pPayByETCStatus->usReceiveCount = 0;
  pPayByETCStatus->ucReceiveStatus = MC_RX_NOTHING;
  // Nor are answers owed on it: the unit sends again what it still holds.
  ClearOwed();
  usTimeOut = 0;
  ucConnectErrorTimes = 0;
  Status = MC_LINK_SETTINGS;
  Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect OK(%s), End Connect Time=%ld\n", which,
                         static_cast<long>(ulSystemTimerCount.load()));
}

void BeginConnect() {
  SetLinkDownBit(true);
  PayByETCStatusType &r = *pPayByETCStatus;
  Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Begin Connect IP=%s, Time=%ld\n", r.DeviceIP,
                         static_cast<long>(ulSystemTimerCount.load()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(r.DevicePort);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || inet_pton(AF_INET, r.DeviceIP, &addr.sin_addr) != 1) {
    const int error = fd < 0 ? errno : EINVAL;
    if (fd >= 0) close(fd);
    Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect Error errno=%d\n", error);
    ConnectRefused();
    return;
  }
  iDeviceCommSocketNo = fd;
  // A close resets the connection at once (no lingering half-closed link).
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Small frames go out at once: without this the deduction frame waits for
  // the unit's delayed acknowledgement of the unanswered frame before it
  // (tens of ms per payment). A failure only costs that time; the link works.
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: TCP_NODELAY errno=%d\n", errno);
  }
  SetBlocking(fd, false);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    Connected("First");
  } else if (errno == EINPROGRESS || errno == EALREADY) {
    usTimeOut = kBackOffStep;
    Status = MC_LINK_CONNECTING;
    Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect Error connResult=%d\n", rc);
  } else {
    Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect Error errno=%d\n", errno);
    ConnectRefused();
  }
}

// 0 connected, 1 still in progress, 255 failed.
uint8_t MingChuang_Ethernet_Connect() {
  const int ready = jux::net::wait_ready(iDeviceCommSocketNo, POLLOUT, 0, -1);
  if (ready == 0) return 1;
  if (ready < 0) return 255;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(iDeviceCommSocketNo, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return 255;
  if (error == 0) return 0;
  return (error == EINPROGRESS || error == EALREADY) ? 1 : 255;
}

// 0 sent, 254 the socket never became writable, 255 error.
uint8_t MingChuang_Ethernet_SendData(const uint8_t *data, uint16_t length) {
  const int fd = iDeviceCommSocketNo;
  int ready = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ready = jux::net::wait_ready(fd, POLLOUT, 1000, -1);
    if (ready != 0) break;
    if (attempt < 3) {
      Debug_PrintInformation(4, "  MingChuang_SendData: Send Data Select Timeout, lwip_send_enable count=%d !\n",
                             3 - attempt);
      usleep(50);
    }
  }
  if (ready == 0) {
    Debug_PrintInformation(4, "  MingChuang_SendData: Send Data Select Timeout, return error !\n");
    return 254;
  }
  if (ready < 0) {
    const int error = errno;
    Debug_PrintInformation(4, "  MingChuang_SendData: Send Data Select ERROR %d !\n", error);
    if (error == ENOMEM) EndProcess(error);
    return 255;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
    Debug_PrintInformation(4, "  MingChuang_SendData: Send Data Select SocketError, return error !\n");
    return 255;
  }
  uint8_t frame[kEtcBufferSize];
  sequence = static_cast<uint8_t>(sequence >= 9 ? 1 : sequence + 1);
  const size_t n = MingChuang_BuildFrame(sequence, data, length, frame, sizeof frame);
  if (n == 0 || jux::net::socket_send_cancel(fd, frame, static_cast<int>(n), 1000, -1) != static_cast<int>(n)) {
    Debug_PrintInformation(4, "  MingChuang_SendData: Send Data SendError, return error !\n");
    return 255;
  }
  if (data[0] != kCmdHeartbeat) {
    Debug_PrintInformation(4, "  MingChuang_SendData: Send Data, Length=%d, Data=%s\n", static_cast<int>(n),
                           Hex(frame, n).c_str());
  }
  return 0;
}

void Parse() {
  PayByETCStatusType &r = *pPayByETCStatus;
  if (r.usReceiveCount == 0) {
    r.ucReceiveStatus = MC_RX_NOTHING;
    return;
  }
  r.ucReceiveStatus = MingChuang_ParsePackage(r.ucReceiveBuffer, &r.usReceiveCount);
}

void MingChuang_Ethernet_ReceiveData() {
  PayByETCStatusType &r = *pPayByETCStatus;
  const int fd = iDeviceCommSocketNo;
  pollfd p{fd, POLLIN | POLLPRI, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int error = errno;
    if (error == ENOMEM || LineDue(kLineSelectError, "Select ERROR", 4)) {
      Debug_PrintInformation(4, "  MingChuang_ReceiveData: Receive Data Select ERROR %d !\n", error);
    }
    if (error == ENOMEM) {
      Debug_PrintInformation(4, "  MingChuang ENOMEM, restart !\n");
      EndProcess(error);
    }
    rc = 0;
  }
  if (rc == 0) {
    Parse();
    return;
  }
  if ((p.revents & (POLLIN | POLLHUP)) == 0) {
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      Debug_PrintInformation(4, "  MingChuang_ReceiveData: Receive Data Select SocketError, return error !\n");
      r.ucReceiveStatus = MC_RX_SOCKET_ERROR;
      return;
    }
    if (r.usReceiveCount == 0) {
      if (LineDue(kLineFdIsSet, "FD_ISSET Error", 4)) {
        Debug_PrintInformation(4, "  MingChuang_ReceiveData: FD_ISSET Error !\n");
      }
      r.ucReceiveStatus = MC_RX_NOTHING;
      return;
    }
    Parse();
    return;
  }
  if (r.usReceiveCount >= kEtcBufferSize) {
    if (LineDue(kLineOverflow, "Buffer Overflow", 2)) {
      Debug_PrintInformation(2, "  MingChuang_ReceiveData: Buffer Overflow !\n");
    }
    r.usReceiveCount = 0;
  }
  const int got = jux::net::socket_recv_now(fd, r.ucReceiveBuffer + r.usReceiveCount,
                                            kEtcBufferSize - r.usReceiveCount, 0);
  if (got == 0) {  // woken but nothing there after all
    Parse();
    return;
  }
  if (got < 0) {
    Debug_PrintInformation(4, "  MingChuang_ReceiveData: Receive Error, recv length:%d !\n", got == -2 ? 0 : got);
    r.ucReceiveStatus = MC_RX_SOCKET_ERROR;
    return;
  }
  r.usReceiveCount = static_cast<uint16_t>(r.usReceiveCount + got);
  Parse();
}

// ---- replies --------------------------------------------------------------------

void MingChuang_DealSign() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  uint8_t data[kMingChuangSettingsLength];
  data[0] = kCmdSettings;
  data[1] = '0';
  data[2] = '1';
  Field(data + 3, d.ETC_MerchantId, 9, sizeof d.ETC_MerchantId);
  Field(data + 12, d.ETC_ParkId, 10, sizeof d.ETC_ParkId);
  Field(data + 22, d.ETC_ParkName, 20, sizeof d.ETC_ParkName);
  data[42] = d.ParaBusiness_RoadWayType == 1 ? 3 : 4;
  Field(data + 43, d.ETC_LaneId, 2, sizeof d.ETC_LaneId);
  Prepare(data, sizeof data);
  preventResend = 1;
  Debug_PrintInformation(4, "  MingChuang_DealSign: Send Setting Cmd !\n");
}

// ---- the deduction in flight in the settings file -----------------------------------

// Saved (one synced rewrite) before its 0xC6 goes out, cleared once settled:
// after a restart the unit's answer to it is recorded as that deduction.
// (Keys: none is the start of another.)
constexpr char kInFlightSection[] = "Rsu Deduction In Flight";

uint32_t Now() { return ulSystemTimerCount.load(std::memory_order_relaxed); }

// A clock set back past `since` cannot measure the time: counted as passed.
bool Elapsed(uint32_t since, uint32_t seconds) {
  const uint32_t now = Now();
  return now < since || now - since >= seconds;
}

bool SaveInFlight(const Deduction &d, const char (&txNo)[kMingChuangTxNoLength]) {
  BfIniBatch batch;
  batch.Set(kInFlightSection, "InFlight", "1");
  char hex[2 * kMingChuangTxNoLength + 1];
  jux::payment::PutHex(hex, reinterpret_cast<const uint8_t *>(txNo), sizeof txNo);
  batch.Set(kInFlightSection, "TxNo", hex);
  jux::payment::SetNumber(batch, kInFlightSection, "AskedAt", d.askedAt);
  ETC_SetOrder(batch, kInFlightSection, d.order);
  return jux::payment::Commit(batch);
}

bool LoadInFlight(Deduction *d, char (&txNo)[kMingChuangTxNoLength]) {
  uint32_t v = 0;
  if (!jux::payment::GetNumber(kInFlightSection, "InFlight", 1, &v) || v != 1) return false;
  Deduction o;
  char hex[2 * kMingChuangTxNoLength + 1] = {};
  char tx[kMingChuangTxNoLength];
  const bool ok = BF_IniReadProfileString(kInFlightSection, "TxNo", hex, sizeof hex, nullptr,
                                          PayByCard_ParameterFileName) == 1 &&
                  jux::payment::GetHex(hex, reinterpret_cast<uint8_t *>(tx), sizeof tx) &&
                  jux::payment::GetNumber(kInFlightSection, "AskedAt", UINT32_MAX, &o.askedAt) &&
                  ETC_GetOrder(kInFlightSection, &o.order);
  if (!ok) {
    Debug_PrintInformation(2, "  MingChuang_Init: saved deduction unreadable, for reconciliation\n");
    return false;
  }
  memcpy(txNo, tx, sizeof tx);
  *d = o;
  return true;
}

void ClearInFlight() {
  g_clearOnceTaken = false;
  if (BF_IniWriteProfileString(kInFlightSection, "InFlight", "0", PayByCard_ParameterFileName,
                               jux::io::kRecordFileMode) != 1) {
    Debug_PrintInformation(2, "  MingChuang_DealProcess: saved deduction %.26s not cleared\n", TxNo);
  }
}

// A deduction nobody can settle any more, for the reconciliation.
void LogForReconciliation(const char *txNo, const EtcDeductionOrder &order, const char *what) {
  Debug_PrintInformation(2, "  MingChuang_DealProcess: OBU Deduct %.26s %s: plate %.10s, %u fen, for reconciliation\n",
                         txNo, what, reinterpret_cast<const char *>(order.ucVehiclePlateNumber),
                         static_cast<unsigned>(order.RealFee) * 10u);
}

// The deduction record of an order, as the table holds it.
PayByCardRecordEntry RecordOf(const EtcDeductionOrder &order) {
  PayByCardRecordEntry e;
  ETC_DeductionRecordOf(order, 2, &e);
  return e;
}

// Money taken for a vehicle that is not let out on it now: kept with its
// order for the server's next notice for that plate.
void KeepSettled(const Deduction &d) { ETC_KeepSettledCharge(kSettledByRoadSideUnit, d.askedAt, d.order); }

// The deduction at the unit is settled (or was never sent): the unit is
// free for the next one.
void UnitFree() { ETC_SetHandOffClosed(false); }

// The awaited deduction's settle time passed without an answer: given up,
// the unit handed the next notices again.
void GiveUp() {
  LogForReconciliation(TxNo, g_deduction.order, "not answered within its settle time, outcome unknown");
  g_givenUp.active = true;
  g_givenUp.order = g_deduction.order;
  memcpy(g_givenUp.txNo, TxNo, sizeof TxNo);
  g_givenUp.askedAt = g_deduction.askedAt;
  g_deduction.awaiting = false;
  g_deduction.prepared = false;
  ClearInFlight();
  UnitFree();
}

// A given-up deduction stays a candidate for one more settle time: an
// answer later than that is no longer looked for (it would otherwise make
// every success of the next minutes one that cannot be told apart).
void ExpireGivenUp() {
  if (g_givenUp.active && Elapsed(g_givenUp.askedAt, 2 * kEtcSettleSeconds)) g_givenUp.active = false;
}

void OnRead(const MingChuangReply &rep) {
  const uint8_t state = ETC_State();
  if (!rep.complete || rep.result != 0) {
    Debug_PrintInformation(3, "  MingChuang DealTalking: 读车牌失败:%02x\n", rep.result);
    if (state == ETC_STATE_READING) ETC_SetState(ETC_STATE_READ_FAILED);
  } else if (state != ETC_STATE_READING || (rep.removal != 0 && disassemblyEnable == 0)) {
    Debug_PrintInformation(3, "  MingChuang DealTalking: 读车牌成功但ETC读超时，车牌:%.10s，拆卸状态:%02x\n",
                           reinterpret_cast<const char *>(rep.plate), rep.removal);
  } else {
    VehiclePlateEntry &v = *ETC_Vehicle();
    memcpy(v.ucVehiclePlateAuxNumber, rep.plate, sizeof v.ucVehiclePlateAuxNumber);
    v.ucObuPlateColor = rep.plateColor;
    v.ucObuPlateType = rep.plateType;
    v.ulBalance = rep.balance;
    v.ucEtcMatch = 2;
    Debug_PrintInformation(3,
                           "  MingChuang DealTalking: 读车牌成功，车牌:%.10s, 车牌类型:%2x, 车牌颜色:%2x, 余额:%d, "
                           "拆卸状态:%02x\n",
                           reinterpret_cast<const char *>(rep.plate), rep.plateType, rep.plateColor,
                           static_cast<int>(rep.balance), rep.removal);
    pPayByETCStatus->usTimeOut = 0;
    ETC_SetState(ETC_STATE_READ_OK);
  }
  PrepareAntenna(0);
}

// The record of a deduction the unit answered: its own order, as the 0xC6
// asked for it, its transaction number and the unit's transaction bytes.
// A deduction taken up after a restart may have been recorded before it.
void StoreDeduction(const EtcDeductionOrder &order, const char (&txNo)[kMingChuangTxNoLength],
                    const MingChuangReply &rep, bool restored) {
  PayByCardRecordEntry e = RecordOf(order);
  memcpy(e.DeductInfo, txNo, sizeof txNo);
  memcpy(e.DeductInfo + sizeof txNo, rep.transaction, sizeof rep.transaction);
  if (restored && PayByCardRecord_FindDeduction(&e) == 0) {
    Debug_PrintInformation(2, "  MingChuang DealTalking: OBU Deduct %.26s recorded already\n", txNo);
    return;
  }
  PayByCardRecord_AddRecordOrKeep(&e);
  Debug_PrintInformation(3, "  MingChuang DealTalking: 增加扣款记录，使用数量=%d, 空闲数量=%d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
}

// A 0xB5 success's fields, for the lines of reconciliation.
std::string ObuOf(const MingChuangReply &rep) { return Hex(rep.obuId, sizeof rep.obuId); }
std::string TransactionOf(const MingChuangReply &rep) { return Hex(rep.transaction, sizeof rep.transaction); }

// The unit is told its deduction is recorded (0xC1) and gets the record
// back (0xC7) until it confirms it.
void AcknowledgeSuccess(const MingChuangReply &rep) {
  RememberResult(rep.obuId, rep.transaction);
  memcpy(OBUID, rep.obuId, sizeof OBUID);
  PrepareAck(OBUID);
  ++unSendedCount;
  preventResend = 1;
}

// A success the lane does not record: acknowledged all the same (the unit
// would otherwise send it again for ever), remembered as heard.
void SetAside(const MingChuangReply &rep) {
  RememberResult(rep.obuId, rep.transaction);
  PrepareAck(rep.obuId);
}

void OnDeduct(const MingChuangReply &rep) {
  const bool success = rep.complete && (rep.result == 0 || rep.result == 9);
  if (success && KnownResult(rep.obuId, rep.transaction)) {
    // The unit sends a success again until it has its 0xC1: this one is
    // recorded (or set aside) already. It answers no deduction in flight.
    Debug_PrintInformation(3,
                           "  MingChuang DealTalking: 0xB5 (%02x) resent, recorded already: OBU %s, transaction %s, "
                           "acknowledged again\n",
                           rep.result, ObuOf(rep).c_str(), TransactionOf(rep).c_str());
    PrepareAck(rep.obuId);
    return;
  }
  ExpireGivenUp();
  if (!g_deduction.awaiting) {
    if (g_givenUp.active) {
      // Only the deduction given up can be answered: it was charged after
      // its settle time (nobody waits for it now) or it failed.
      g_givenUp.active = false;
      if (success) {
        Debug_PrintInformation(2,
                               "  MingChuang DealTalking: 0xB5 (%02x) after the settle time of %.26s, not recorded: "
                               "OBU %s, transaction %s, for reconciliation\n",
                               rep.result, g_givenUp.txNo, ObuOf(rep).c_str(), TransactionOf(rep).c_str());
        SetAside(rep);
      } else {
        Debug_PrintInformation(2, "  MingChuang DealTalking: 扣费失败:%02x (%.26s, after its settle time)\n",
                               rep.result, g_givenUp.txNo);
      }
      return;
    }
    if (success) {
      // Never asked for; but it may have taken money: named.
      Debug_PrintInformation(2,
                             "  MingChuang DealTalking: 0xB5 (%02x) without a deduction awaiting it, not recorded: "
                             "OBU %s, transaction %s, last deduction %.26s, for reconciliation\n",
                             rep.result, ObuOf(rep).c_str(), TransactionOf(rep).c_str(), TxNo);
      SetAside(rep);
    } else if (LineDue(kLineUnasked, "0xB5 without a deduction awaiting it", 2)) {
      Debug_PrintInformation(2, "  MingChuang DealTalking: 0xB5 (%02x) without a deduction awaiting it, dropped\n",
                             rep.result);
    }
    return;
  }
  const uint8_t state = ETC_State();
  if (g_givenUp.active) {
    // Two transactions the unit may answer: this 0xB5 is either the given-up
    // one's, late, or the awaited one's. Nobody is let out on it; a success
    // is recorded once, under the earlier 0xC6's order (so the unit gets its
    // record back), and the awaited deduction keeps waiting for its own.
    GivenUp earlier = g_givenUp;
    g_givenUp.active = false;
    if (!success) {
      Debug_PrintInformation(2, "  MingChuang DealTalking: 扣费失败:%02x (%.26s or %.26s)\n", rep.result, earlier.txNo,
                             TxNo);
      return;
    }
    Debug_PrintInformation(2,
                           "  MingChuang DealTalking: 0xB5 (%02x) of %.26s or %.26s, cannot be told apart: OBU %s, "
                           "transaction %s; recorded under %.26s, nobody let out, for reconciliation\n",
                           rep.result, earlier.txNo, TxNo, ObuOf(rep).c_str(), TransactionOf(rep).c_str(),
                           earlier.txNo);
    StoreDeduction(earlier.order, earlier.txNo, rep, false);
    ETC_PostDeductionUpload();
    AcknowledgeSuccess(rep);
    return;
  }
  // One reply settles the transaction, whatever it says.
  g_deduction.awaiting = false;
  UnitFree();
  if (!success) {
    Debug_PrintInformation(2, "  MingChuang DealTalking: 扣费失败:%02x\n", rep.result);
    if (state == ETC_STATE_DEDUCTING) {
      ETC_SetState(ETC_STATE_DEDUCT_FAILED);
    } else {
      Debug_PrintInformation(2, "  MingChuang DealTalking: 扣费失败但ETC状态为:%02x\n", state);
    }
    PrepareAntenna(0);
    preventResend = 0;
    ClearInFlight();
    return;
  }
  Debug_PrintInformation(3, "  MingChuang DealTalking: 扣费成功:%02x\n", rep.result);
  // Stored even after the deduction timed out: the card was charged.
  StoreDeduction(g_deduction.order, TxNo, rep, g_deduction.restored);
  ETC_PostDeductionUpload();
  if (state == ETC_STATE_DEDUCTING) {
    pPayByETCStatus->usTimeOut = 0;
    ETC_SetState(ETC_STATE_DEDUCT_OK);
    g_clearOnceTaken = true;
  } else if ((state == ETC_STATE_IDLE || state == ETC_STATE_DEDUCT_TIMEOUT) && ETC_VehicleAwaits(g_deduction.order)) {
    // Late, but the vehicle it paid for still waits at the barrier: it is
    // let out rather than asked to pay a second time.
    Debug_PrintInformation(3, "  MingChuang DealTalking: late deduction %.26s, the vehicle is let out\n", TxNo);
    ETC_SetState(ETC_STATE_DEDUCT_OK);
    g_clearOnceTaken = true;
  } else {
    Debug_PrintInformation(2, "  MingChuang DealTalking: 扣费成功但ETC状态为:%02x\n", state);
    KeepSettled(g_deduction);
    ClearInFlight();
  }
  AcknowledgeSuccess(rep);
}

void OnRecord(const MingChuangReply &rep) {
  const bool b6 = rep.type == kRepRecord;
  if (rep.complete && rep.result == 0) {
    Debug_PrintInformation(3, b6 ? "  MingChuang DealTalking: 交易流水传输成功(B6 Success)\n"
                                 : "  MingChuang DealTalking: 交易流水传输成功(B7 Success)\n");
    PayByCardRecord_DeleteRecordEx(1, kPayByCardToUnit);
    if (unSendedCount != 0) --unSendedCount;
    Debug_PrintInformation(3, "  MingChuang DealTalking: Mark UploadFlag Success\n");
  } else {
    Debug_PrintInformation(2, b6 ? "  MingChuang DealTalking: 交易流水传输失败(B6 Fail)\n"
                                 : "  MingChuang DealTalking: 交易流水传输失败(B7 Fail)\n");
  }
  if (b6) {
    PrepareAck(OBUID);
    preventResend = 0;
  } else {
    const uint8_t zero[4] = {};
    PrepareAck(zero);
  }
}

void ActOn(const uint8_t *frame, size_t length) {
  const MingChuangReply rep = MingChuang_DecodeReply(frame, length);
  switch (rep.type) {
    case kRepHeartbeat: {
      const uint8_t data[2] = {kCmdHeartbeat, 0x00};
      OweAnswer(data, sizeof data);
      break;
    }
    case kRepRead:
      OnRead(rep);
      break;
    case kRepSettings:
      if (rep.complete && rep.result == 0) {
        preventResend = 0;
        Debug_PrintInformation(3, "  MingChuang DealTalking: 参数设置成功\n");
      } else {
        Status = MC_LINK_SETTINGS;
        usTimeOut = kRelink;
        Debug_PrintInformation(2, "  MingChuang DealTalking: 参数设置失败\n");
      }
      break;
    case kRepDeduct:
      OnDeduct(rep);
      break;
    case kRepRecord:
    case kRepRecordAlt:
      OnRecord(rep);
      break;
    default:
      if (LineDue(kLineUnknownType, "Unknow cmdType", 4)) {
        Debug_PrintInformation(4, "  MingChuang DealTalking: Unknow cmdType:%02x\n", rep.type);
      }
      break;
  }
}

// One talking step; false when the link is lost.
bool MingChuang_DealTalking() {
  PayByETCStatusType &r = *pPayByETCStatus;
  if (r.ucSendFlag != 0 || OwedCount() != 0) {
    // The answers owed first (each was asked for by a frame already taken),
    // then the command: all of them in this step, as long as the unit takes
    // them.
    uint8_t rc = 0;
    size_t length = 0;
    while (rc == 0 && OwedFront(&length) != nullptr) {
      uint8_t answer[kOwedFrameMax];
      memcpy(answer, OwedFront(&length), length);
      rc = MingChuang_Ethernet_SendData(answer, static_cast<uint16_t>(length));
      if (rc == 0) PopOwed();
    }
    if (rc == 0 && r.ucSendFlag != 0) rc = MingChuang_Ethernet_SendData(r.ucTransmitBuffer, r.usTransmitLength);
    if (rc == 0 && r.ucSendFlag != 0) {
      r.ucSendFlag = 0;
      if (g_deduction.prepared && r.ucTransmitBuffer[0] == kCmdDeduct) {
        // From now on the unit may charge the card: its answer is awaited
        // even after the lane's wait for it has run out.
        g_deduction.prepared = false;
        g_deduction.awaiting = true;
      }
    } else if (rc == 255) {
      CloseSocket();
      ClearOwed();
      usTimeOut = kRelink;
      Status = MC_LINK_CONNECT;
    } else if (rc != 0 && usTimeOut == 0) {
      // The unit takes nothing and has sent nothing for the watchdog's
      // time: without this, a pending command would hold every later step
      // for its four one-second waits and the receive (with its watchdog)
      // would never run again.
      Debug_PrintInformation(4, "  MingChuang DealTalking: 5秒未收到数据，关闭连接\n");
      return false;
    }
    return true;
  }
  MingChuang_Ethernet_ReceiveData();
  if (r.ucReceiveStatus != MC_RX_FRAME) {
    if (r.ucReceiveStatus == MC_RX_SOCKET_ERROR) {
      r.usReceiveCount = 0;
      return false;
    }
    if (usTimeOut != 0) return true;
    Debug_PrintInformation(4, "  MingChuang DealTalking: 5秒未收到数据，关闭连接\n");
    return false;
  }
  while (r.ucReceiveStatus == MC_RX_FRAME) {
    // Widened: L + 10 of a frame at the buffer's start never passes the count.
    const size_t frameLength = static_cast<size_t>(GetU16Be(r.ucReceiveBuffer + 6)) + kMingChuangFrameOverhead;
    ActOn(r.ucReceiveBuffer, frameLength);
    const size_t rest = r.usReceiveCount - frameLength;
    memmove(r.ucReceiveBuffer, r.ucReceiveBuffer + frameLength, rest);
    r.usReceiveCount = static_cast<uint16_t>(rest);
    r.ucReceiveStatus = MC_RX_NOTHING;
    if (rest != 0) Parse();
  }
  usTimeOut = kWatchdog;
  return true;
}

void MingChuang_Ethernet_StatusFlow() {
  switch (Status) {
    case MC_LINK_CONNECT:
      if (usTimeOut != 0) return;
      BeginConnect();
      return;
    case MC_LINK_CONNECTING: {
      const uint8_t rc = MingChuang_Ethernet_Connect();
      if (rc == 0) {
        Connected("Second");
      } else if (rc == 255) {
        Debug_PrintInformation(3, "  MingChuang_Ethernet_StatusFlow: Connect Refused, End Connect Time=%ld\n",
                               static_cast<long>(ulSystemTimerCount.load()));
        ConnectRefused();
      } else if (usTimeOut == 0) {
        // Still not through after 16 s.
        ConnectFailed();
      }
      return;
    }
    case MC_LINK_SETTINGS:
      if (usTimeOut != 0) return;
      MingChuang_DealSign();
      Status = MC_LINK_TALKING;
      // The watchdog starts with the talk: the unit has 5 s for its first
      // frame, as for every later one.
      usTimeOut = kWatchdog;
      return;
    case MC_LINK_TALKING:
      SetLinkDownBit(false);
      if (!MingChuang_DealTalking()) {
        CloseSocket();
        ClearOwed();
        usTimeOut = kRelink;
        ucConnectErrorTimes = 0;
        Status = MC_LINK_CONNECT;
        pPayByETCStatus->usReceiveCount = 0;
        g_logLimit.Flush();
        Debug_PrintInformation(2, "  MingChuang_Ethernet_StatusFlow: DealRefresh UnLink !\n");
      }
      return;
    default:
      return;
  }
}

// State 32: the 0xC6 for the lane's payment notice, built from the
// deduction's own copy of it, saved before it goes out.
void StartDeduction() {
  PayByETCStatusType &r = *pPayByETCStatus;
  EtcDeductionOrder order;
  ETC_DeductionOrder(&order);
  uint8_t data[kMingChuangDeductLength];
  char txNo[kMingChuangTxNoLength];
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  char park[sizeof d.ETC_ParkId + 1] = {};
  char lane[sizeof d.ETC_LaneId + 1] = {};
  memcpy(park, d.ETC_ParkId, sizeof d.ETC_ParkId);
  memcpy(lane, d.ETC_LaneId, sizeof d.ETC_LaneId);
  MingChuang_BuildDeduct(order, park, lane, data, txNo);
  if (g_deduction.awaiting && memcmp(txNo, TxNo, sizeof TxNo) == 0) {
    // The same exit asked again while the unit's answer to its first 0xC6
    // may still come: a second 0xC6 could charge the card twice. The lane
    // waits for that answer once more instead.
    ETC_SetState(ETC_STATE_DEDUCTING);
    r.usTimeOut = kDeductTimeout;
    Debug_PrintInformation(2, "  MingChuang_DealProcess: OBU Deduct %.26s not answered yet, waiting for it\n", TxNo);
    return;
  }
  if (g_deduction.awaiting) {
    // One deduction at the unit at a time: an answer to either could not be
    // told apart. (The server link hands no notice to the unit meanwhile.)
    Debug_PrintInformation(2, "  MingChuang_DealProcess: OBU Deduct %.26s not sent, %.26s before it not answered\n",
                           txNo, TxNo);
    ETC_SetState(ETC_STATE_DEDUCT_TIMEOUT);
    return;
  }
  if (Payment_FindSettledCharge(order.ucVehiclePlateNumber, Now(), nullptr)) {
    // Paid already in this stay: the lane lets it out on that charge.
    Debug_PrintInformation(3, "  MingChuang_DealProcess: %.10s paid already, no deduction\n",
                           reinterpret_cast<const char *>(order.ucVehiclePlateNumber));
    ETC_SetState(ETC_STATE_IDLE);
    return;
  }
  Deduction next;
  next.order = order;
  next.prepared = true;
  next.askedAt = Now();
  if (!SaveInFlight(next, txNo)) {
    // A deduction nobody would know of after a power cut is not made.
    Debug_PrintInformation(2, "  MingChuang_DealProcess: OBU Deduct %.26s not saved, not sent\n", txNo);
    ETC_SetState(ETC_STATE_DEDUCT_FAILED);
    return;
  }
  g_clearOnceTaken = false;
  g_deduction = next;
  memcpy(TxNo, txNo, sizeof TxNo);
  ETC_SetHandOffClosed(true);
  Prepare(data, sizeof data);
  ETC_SetState(ETC_STATE_DEDUCTING);
  r.usTimeOut = kDeductTimeout;
  Debug_PrintInformation(4, "  MingChuang_DealProcess: OBU Deduct!\n");
}

void ResendOldest() {
  PayByETCStatusType &r = *pPayByETCStatus;
  if (r.usTimeOut != 0 || unSendedCount == 0 || preventResend != 0 || r.ucSendFlag != 0) return;
  uint8_t row[PayByCardRecord_ReadSize];
  if (PayByCardRecord_FindRecordEx(row, 1, kPayByCardToUnit) != 1) {
    unSendedCount = 0;
    return;
  }
  uint8_t data[kMingChuangRecordLength];
  data[0] = kCmdRecord;
  memcpy(data + 1, row + offsetof(PayByCardRecordEntry, DeductInfo), kMingChuangRecordLength - 1);
  Prepare(data, sizeof data);
  r.usTimeOut = kResendPause;
  Debug_PrintInformation(4, "  MingChuang_DealProcess: Resend record, unSendedCount:%d!\n", unSendedCount);
}

}  // namespace jux::mingchuang

using namespace jux::mingchuang;

size_t MingChuang_BuildFrame(uint8_t seq, const uint8_t *data, uint16_t length, uint8_t *out, size_t room) {
  const size_t n = static_cast<size_t>(length) + kMingChuangFrameOverhead;
  if (length > kMingChuangMaxDataLength || n > room) return 0;
  out[0] = 0xFF;
  out[1] = 0xFF;
  out[2] = 0x00;
  out[3] = seq;
  out[4] = 0x00;
  out[5] = 0x00;
  PutU16Be(out + 6, length);
  if (length != 0) memcpy(out + 8, data, length);
  PutU16Be(out + 8 + length, CRC16_X25(out + 2, static_cast<uint32_t>(length) + 6));
  return n;
}

uint8_t MingChuang_ParsePackage(uint8_t *buffer, uint16_t *count) {
  const size_t n = *count;
  uint8_t status = MC_RX_NO_START;
  size_t i = 0;
  auto keepFrom = [&](size_t from, uint8_t st) {
    memmove(buffer, buffer + from, n - from);
    *count = static_cast<uint16_t>(n - from);
    return st;
  };
  while (i < n) {
    const void *ff = memchr(buffer + i, 0xFF, n - i);
    if (ff == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t *>(ff) - buffer);
    if (i + 1 == n) return keepFrom(i, MC_RX_INCOMPLETE);
    if (buffer[i + 1] != 0xFF) {
      ++i;
      continue;
    }
    if (n - i < static_cast<size_t>(kMingChuangFrameOverhead)) return keepFrom(i, MC_RX_INCOMPLETE);
    const size_t length = GetU16Be(buffer + i + 6);  // wide: L + 10 never wraps
    if (length > static_cast<size_t>(kMingChuangMaxDataLength)) {
      // No frame that long fits the buffer: a bad start, skipped like a
      // wrong CRC.
      if (LineDue(kLineBadLength, "Bad Frame Length", 4)) {
        Debug_PrintInformation(4, "  MingChuang_ReceiveData: Bad Frame Length=%d\n", static_cast<int>(length));
      }
      status = MC_RX_BAD_CRC;
      i += 2;
      continue;
    }
    if (n - i < length + kMingChuangFrameOverhead) return keepFrom(i, MC_RX_INCOMPLETE);
    const uint16_t computed = CRC16_X25(buffer + i + 2, static_cast<uint32_t>(length) + 6);
    const uint16_t received = GetU16Be(buffer + i + 8 + length);
    if (computed == received) {
      keepFrom(i, MC_RX_FRAME);
      if (buffer[8] != kRepHeartbeat) {
        // The frame's first bytes only (its length is on the line).
        Debug_PrintInformation(4, "  MingChuang_ReceiveData: Receive Data, Length=%d, Data=%s\n",
                               static_cast<int>(length + kMingChuangFrameOverhead),
                               jux::logging::HexDump(buffer, length + kMingChuangFrameOverhead).c_str());
      }
      return MC_RX_FRAME;
    }
    if (LineDue(kLineCrc, "CRC16 ERROR", 4)) {
      Debug_PrintInformation(4, "  MingChuang_ReceiveData: CRC16 ERROR(%d,%d), Length=%d, Data=%s\n", computed,
                             received, static_cast<int>(n), jux::logging::HexDump(buffer + i, n - i).c_str());
    }
    status = MC_RX_BAD_CRC;
    i += 2;
  }
  // Nothing usable left: what was scanned is dropped.
  *count = 0;
  return status;
}

MingChuangReply MingChuang_DecodeReply(const uint8_t *frame, size_t frameLength) {
  MingChuangReply rep;
  if (frameLength < static_cast<size_t>(kMingChuangFrameOverhead)) return rep;
  rep.length = GetU16Be(frame + 6);
  if (static_cast<size_t>(rep.length) + kMingChuangFrameOverhead > frameLength || rep.length == 0) return rep;
  rep.type = frame[8];
  const auto covers = [&](size_t lastFrameByte) { return rep.length >= lastFrameByte - 8 + 1; };
  if (rep.type == kRepRecord || rep.type == kRepRecordAlt) {
    if (covers(21)) rep.result = frame[21];
    rep.complete = covers(21);
    return rep;
  }
  if (covers(9)) rep.result = frame[9];
  switch (rep.type) {
    case kRepRead:
      rep.complete = covers(61);
      if (rep.complete) {
        rep.removal = frame[30];
        memcpy(rep.plate, frame + 31, sizeof rep.plate);
        rep.plateColor = frame[43];
        rep.plateType = frame[44];
        rep.balance = GetU32Be(frame + 58);
      }
      break;
    case kRepDeduct:
      rep.complete = covers(96);
      if (rep.complete) {
        memcpy(rep.obuId, frame + 10, sizeof rep.obuId);
        memcpy(rep.transaction, frame + 14, sizeof rep.transaction);
      }
      break;
    case kRepSettings:
      rep.complete = covers(9);
      break;
    default:
      rep.complete = true;
      break;
  }
  return rep;
}

void MingChuang_BuildDeduct(const EtcDeductionOrder &order, const char *parkId, const char *laneId,
                            uint8_t (&data)[kMingChuangDeductLength], char (&txNo)[kMingChuangTxNoLength]) {
  const uint32_t t = order.ulExitTime;
  const uint32_t parked = order.Minutes * 60u;
  memset(data, 0, sizeof data);
  data[0] = kCmdDeduct;
  memcpy(data + 1, order.ucVehiclePlateNumber, 10);
  PutU32Be(data + 13, static_cast<uint32_t>(order.RealFee) * 10u);
  BF_SecondToDateTimeBCD(t, data + 17);
  // Transaction number: park, time to the second, and the time's last two
  // digits of seconds.
  memset(txNo, 0, sizeof txNo);
  memcpy(txNo, parkId, strnlen(parkId, 10));
  char digits[24];
  BF_SecondToDateTimeNoSeparator(t, digits);
  memcpy(txNo + 10, digits, 14);
  char lastTwo[4];
  snprintf(lastTwo, sizeof lastTwo, "%02u", static_cast<unsigned>(t % 100));
  memcpy(txNo + 24, lastTwo, 2);
  memcpy(data + 24, txNo, sizeof txNo);
  data[50] = '0';
  data[51] = '0';
  memcpy(data + 52, laneId, strnlen(laneId, 2));
  BF_SecondToDateTimeBCD(t - parked, data + 54);
  BF_SecondToDateTimeBCD(t, data + 61);
  PutU32Be(data + 68, parked);
}

namespace {
void ListUnitSocket(LoopPollSet &set);
uint64_t UnitProgress();

// A deduction saved before a restart: recorded already (the kill came
// after its record), awaited again while its settle time lasts (the unit's
// 0xB5 for it is recorded as that deduction), or given up.
void TakeUpSavedDeduction() {
  Deduction saved;
  char txNo[kMingChuangTxNoLength];
  if (!LoadInFlight(&saved, txNo)) return;
  memcpy(TxNo, txNo, sizeof TxNo);
  PayByCardRecordEntry e = RecordOf(saved.order);
  if (PayByCardRecord_FindDeduction(&e) == 0) {
    Debug_PrintInformation(2, "  MingChuang_Init: OBU Deduct %.26s recorded before the restart\n", TxNo);
    KeepSettled(saved);
    ClearInFlight();
    return;
  }
  saved.restored = true;
  saved.awaiting = true;
  g_deduction = saved;
  Debug_PrintInformation(2, "  MingChuang_Init: OBU Deduct %.26s of %.10s, %u fen, taken up: its answer awaited\n",
                         TxNo, reinterpret_cast<const char *>(saved.order.ucVehiclePlateNumber),
                         static_cast<unsigned>(saved.order.RealFee) * 10u);
  if (Elapsed(saved.askedAt, kEtcSettleSeconds)) {
    GiveUp();
  } else {
    ETC_SetHandOffClosed(true);
  }
}
}  // namespace

void MingChuang_Init() {
  PayByETCStatusType &r = *pPayByETCStatus;
  CloseSocket();
  usTimeOut = 0;
  ucConnectErrorTimes = 0;
  Status = MC_LINK_CONNECT;
  sequence = 0;
  r.ucReceiveStatus = MC_RX_NOTHING;
  r.usReceiveCount = 0;
  r.ucSendFlag = 0;
  r.usTransmitLength = 0;
  g_deduction = Deduction{};
  g_givenUp = GivenUp{};
  g_clearOnceTaken = false;
  g_logLimit.Flush();
  ClearOwed();
  ForgetResults();
  const uint8_t count = PayByCardRecord_GetCount(kPayByCardToUnit);
  unSendedCount = count >= 254 ? 0 : count;
  preventResend = 1;
  // Reads of removed on-board units are accepted only against the maker's
  // test server (a setting, empty by default: never).
  const char *test = jux::settings::kEtcMakerTestServerName;
  if (test[0] != '\0' &&
      strncmp(pDeviceParameterStaticInfo->ParaEthernet_CloudServerName, test,
              sizeof pDeviceParameterStaticInfo->ParaEthernet_CloudServerName) == 0) {
    disassemblyEnable = 1;
  }
  Debug_PrintInformation(2, "  MingChuang_Init, Unsended Record Count:%d!\n", unSendedCount);
  TakeUpSavedDeduction();
  Loop_AddPollSource(ListUnitSocket);
  Loop_AddProgressSource(UnitProgress);
}

void MingChuang_DecTimeout() {
  CountDown(pPayByETCStatus->usTimeOut);
  CountDown(usTimeOut);
}

void MingChuang_Destroy() {
  if (g_deduction.awaiting) {
    Debug_PrintInformation(2, "  MingChuang_Destroy: OBU Deduct %.26s never answered, outcome unknown\n", TxNo);
    LogForReconciliation(TxNo, g_deduction.order, "never answered");
    ClearInFlight();
  } else if (g_deduction.prepared || g_clearOnceTaken) {
    ClearInFlight();
  }
  g_deduction = Deduction{};
  g_givenUp = GivenUp{};
  g_logLimit.Flush();
  CloseSocket();
  ClearOwed();
  Status = MC_LINK_RELEASED;
  ucConnectErrorTimes = 0;
  usTimeOut = 0;
}

void MingChuang_Config() {
  if (Status == MC_LINK_TALKING) MingChuang_DealSign();
}

void MingChuang_DealProcess() {
  PayByETCStatusType &r = *pPayByETCStatus;
  // The lane has let the vehicle of the last success out (or moved on).
  if (g_clearOnceTaken && ETC_State() != ETC_STATE_DEDUCT_OK) ClearInFlight();
  if (g_deduction.awaiting && Elapsed(g_deduction.askedAt, kEtcSettleSeconds)) GiveUp();
  switch (ETC_State()) {
    case ETC_STATE_IDLE:
      ResendOldest();
      break;
    case ETC_STATE_READ_REQUEST:
      PrepareAntenna(1);
      ETC_SetState(ETC_STATE_READING);
      r.usTimeOut = kReadTimeout;
      Debug_PrintInformation(4, "  MingChuang_DealProcess: Read OBU!\n");
      break;
    case ETC_STATE_READING:
      if (r.usTimeOut != 0) break;
      ETC_SetState(ETC_STATE_READ_TIMEOUT);
      PrepareAntenna(0);
      Debug_PrintInformation(2, "  MingChuang_DealProcess: Read OBU Timeout!\n");
      break;
    case ETC_STATE_DEDUCT_REQUEST:
      StartDeduction();
      break;
    case ETC_STATE_DEDUCTING:
      if (r.usTimeOut != 0) break;
      // A 0xC6 still waiting to go out is not sent any more (nothing was
      // asked of the unit); one that went out stays awaited (its 0xB5 may
      // still come and is recorded then).
      if (g_deduction.prepared) {
        g_deduction.prepared = false;
        ClearInFlight();
        UnitFree();
      }
      ETC_SetState(ETC_STATE_DEDUCT_TIMEOUT);
      PrepareAntenna(0);
      Debug_PrintInformation(2, "  MingChuang_DealProcess: OBU Deduct Timeout!\n");
      break;
    default:
      break;
  }
  MingChuang_Ethernet_StatusFlow();
}

MingChuangLinkView MingChuang_Link() {
  return MingChuangLinkView{Status, usTimeOut.load(), ucConnectErrorTimes, unSendedCount, preventResend,
                            disassemblyEnable};
}

namespace {

// The unit's socket wakes the main loop: its completion while connecting,
// its frames once connected.
void ListUnitSocket(LoopPollSet &set) {
  if (iDeviceCommSocketNo < 0) return;
  set.Add(iDeviceCommSocketNo, Status == MC_LINK_CONNECTING ? POLLOUT : POLLIN);
}

// A step that moved the link or took bytes has more to do at once (the next
// frame of the sign-on, a reply already buffered).
uint64_t UnitProgress() {
  const PayByETCStatusType *r = pPayByETCStatus;
  uint64_t v = Status;
  v = (v << 16) | static_cast<uint16_t>(iDeviceCommSocketNo);
  if (r != nullptr) v = (v << 24) | (uint64_t{r->usReceiveCount} << 8) | r->ucReceiveStatus;
  // Answers owed or a command prepared in this step go out in the next.
  v = (v << 8) | (OwedCount() & 0x7F) | (r != nullptr && r->ucSendFlag != 0 ? 0x80 : 0);
  return v;
}

}  // namespace
