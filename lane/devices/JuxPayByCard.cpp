// exec-charset: GBK — the reader's log lines are GBK like every other
//
// The transport-card reader: frames, the receive parser over the shared
// RS232 ring, the replies' fields and the deduction driver.
#include "JuxPayByCard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxByteOrder.h"
#include "JuxCrc.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxSerialPort.h"
#include "JuxTimer.h"

PayByCardStatus tPayByCardStatus;
PayByCardStatus *pPayByCardStatus = &tPayByCardStatus;

namespace {

constexpr uint8_t kReaderDevice = '2';

bool ReaderConfigured() { return pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485 == kReaderDevice; }

// LEN of a received frame (its byte 2).
uint8_t LenOf(const uint8_t *frame) { return frame[kPayByCardLenAt]; }

// ---- commands --------------------------------------------------------------------

// Builds one command under the current sequence number, sends it on RS232
// and advances the counter, whatever the send gave (the reader never sees a
// number twice in a row).
uint8_t SendCommand(uint8_t command, const uint8_t *data, uint8_t dataLength) {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame] = {};
  const uint8_t len = static_cast<uint8_t>(dataLength + 1);
  frame[0] = kPayByCardHead1;
  frame[1] = kPayByCardHead2;
  frame[kPayByCardLenAt] = len;
  jux::bytes::PutU16Be(frame + 3, s.usSerialNo);
  frame[kPayByCardCommandAt] = command;
  if (dataLength > 0) memcpy(frame + 14, data, dataLength);
  const uint16_t crc = JUX_ITUC_CRC16(frame + kPayByCardLenAt, static_cast<uint16_t>(len + 11));
  jux::bytes::PutU16Be(frame + len + 13, crc);
  frame[len + 15] = kPayByCardEnd;
  const uint8_t result = jux::serial::SendRs232(frame, static_cast<uint16_t>(len + kPayByCardFrameOverhead));
  s.usSerialNo = static_cast<uint16_t>((s.usSerialNo + 1) % 32768);
  return result;
}

void ClockBcd(uint8_t out[7]) { BF_SecondToDateTimeBCD(ulSystemTimerCount.load(), out); }

// ---- the write in flight -------------------------------------------------------------

using jux::payment::GetHex;
using jux::payment::GetNumber;
using jux::payment::PutHex;

void SetNumber(BfIniBatch &batch, const char *key, uint32_t value) {
  jux::payment::SetNumber(batch, PayByCard_WriteSection, key, value);
}

// The next trade serial number and the write it goes out with, saved in one
// synced rewrite (temporary file, fsync, rename) before the write goes out:
// a power cut can neither make the reader see a number twice nor leave a
// write nobody knows of. False when it could not be saved.
bool SaveWriteInFlight(uint16_t tradeSerialNo, const PayByCardWriteInFlight &w) {
  BfIniBatch batch;
  char text[2 * sizeof w.ucCardData12 + 1];
  snprintf(text, sizeof text, "%ld", static_cast<long>(tradeSerialNo));
  batch.Set(PayByCard_ParameterSection, PayByCard_ParameterKey, text);
  batch.Set(PayByCard_WriteSection, "InFlight", "1");
  SetNumber(batch, "TradeSerialNo", w.TradeSerialNo);
  SetNumber(batch, "Amount", w.ulAmount);
  SetNumber(batch, "Balance", w.ulBalance);
  SetNumber(batch, "CardType", w.ucCardType);
  PutHex(text, w.ucCardData12, sizeof w.ucCardData12);
  batch.Set(PayByCard_WriteSection, "CardData", text);
  SetNumber(batch, "WriteTime", w.ulWriteTime);
  jux::payment::SetOrder(batch, PayByCard_WriteSection, w.tOrder);
  return jux::payment::Commit(batch);
}

// The write saved before a restart, if one was left unsettled.
bool LoadWriteInFlight(PayByCardWriteInFlight &w) {
  uint32_t v = 0;
  if (!GetNumber(PayByCard_WriteSection, "InFlight", 1, &v) || v != 1) return false;
  w = PayByCardWriteInFlight{};
  uint32_t serial = 0, type = 0;
  char text[2 * sizeof w.ucCardData12 + 1] = {};
  const bool ok = GetNumber(PayByCard_WriteSection, "TradeSerialNo", 0xFFFF, &serial) &&
                  GetNumber(PayByCard_WriteSection, "Amount", UINT32_MAX, &w.ulAmount) &&
                  GetNumber(PayByCard_WriteSection, "Balance", UINT32_MAX, &w.ulBalance) &&
                  GetNumber(PayByCard_WriteSection, "CardType", 0xFF, &type) &&
                  BF_IniReadProfileString(PayByCard_WriteSection, "CardData", text, sizeof text, nullptr,
                                          PayByCard_ParameterFileName) == 1 &&
                  GetHex(text, w.ucCardData12, sizeof w.ucCardData12) &&
                  jux::payment::GetOrder(PayByCard_WriteSection, &w.tOrder);
  if (!ok) {
    Debug_PrintInformation(2, "  PayByCard_StartParser: 未结写卡记录无法读取，待对账\n");
    return false;
  }
  // A write saved before its time was kept is dated by its vehicle's capture.
  if (!GetNumber(PayByCard_WriteSection, "WriteTime", UINT32_MAX, &w.ulWriteTime)) w.ulWriteTime = w.tOrder.ulCaptureTime;
  w.TradeSerialNo = static_cast<uint16_t>(serial);
  w.ucCardType = static_cast<uint8_t>(type);
  w.bActive = true;
  return true;
}

// The write is settled: no longer in flight, in memory and in the file.
void ClearWriteInFlight() {
  PayByCardStatus &s = *pPayByCardStatus;
  s.tInFlight.bActive = false;
  s.bInFlightAwaitsStore = false;
  if (!s.bInFlightSaved) return;
  s.bInFlightSaved = false;
  if (BF_IniWriteProfileString(PayByCard_WriteSection, "InFlight", "0", PayByCard_ParameterFileName,
                               jux::io::kRecordFileMode) != 1) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 写卡记录清除失败，交易流水号=%d\n", s.tInFlight.TradeSerialNo);
  }
}

// The unsettled write, for reconciliation: it is never written again for
// that vehicle, and nobody knows whether the card paid.
void LogForReconciliation(const char *why) {
  const PayByCardWriteInFlight &w = pPayByCardStatus->tInFlight;
  Debug_PrintInformation(2, "  PayByCard_DealProcess: 写卡结果未知(%s)，交易流水号=%d，金额=%d分，车牌=%.10s，待对账\n",
                         why, w.TradeSerialNo, static_cast<int>(w.ulAmount),
                         reinterpret_cast<const char *>(w.tOrder.ucVehiclePlateNumber));
}

// ---- the deduction record ----------------------------------------------------------

// Bytes first..last of the write reply into the deduction text.
void CopyWrite(unsigned char *to, int first, int last) {
  memcpy(to, pPayByCardStatus->ucWriteData + (first - 16), static_cast<size_t>(last - first + 1));
}

// A charge settled with no vehicle waiting for it (at start-up): kept with
// its order, so that its vehicle, still at the barrier, is let out on the
// server's next notice instead of being charged again.
void KeepSettledCharge(const PayByCardWriteInFlight &w) {
  SettledCharge charge{};
  charge.ucDevice = kSettledByCard;
  charge.ulChargedAt = w.ulWriteTime;
  charge.tOrder = w.tOrder;
  Payment_KeepSettledCharge(charge);
}

// Stores the deduction of `order` (kept and stored again when the table
// refuses it) and leaves its upload for the lane to post right after the
// device step. The saved write is cleared once the row is stored. At
// start-up (no vehicle waits for it) the charge is also kept as settled.
void StoreDeduction(const DevicePaymentOrder &order, bool startup) {
  PayByCardStatus &s = *pPayByCardStatus;
  PayByCard_FillCommonFields(s.tRecord, order);
  PayByCard_FillDeductInfo(s.tRecord.DeductInfo);
  if (startup && s.tInFlight.bActive) KeepSettledCharge(s.tInFlight);
  if (startup && PayByCardRecord_FindDeduction(&s.tRecord) == 0) {
    // Stored before the restart, which came before the saved write was
    // cleared: the card paid once, and once it is recorded.
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 扣款记录已存在，交易流水号=%d\n", s.tInFlight.TradeSerialNo);
    ClearWriteInFlight();
    return;
  }
  s.tInFlight.bActive = false;  // settled: the card paid
  // The saved write is cleared in a later step, once the record is stored
  // (at once, or when the table takes it again), so that its synced rewrite
  // does not hold up the barrier.
  s.bInFlightAwaitsStore = true;
  const unsigned char stored = PayByCardRecord_AddRecordOrKeep(&s.tRecord);
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 增加扣款记录，使用数量=%d, 空闲数量=%d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
  if (stored == 0) Device_PostServerRequest(0x3D);
}

// The stored trade serial number plus 1 (65535 wraps to 0), saved with the
// write in flight before the write goes out. False, with a log line, when
// the stored number cannot be read, a deduction could not be stored or the
// save failed: no write goes out then.
bool PrepareWrite(uint16_t *next) {
  PayByCardStatus &s = *pPayByCardStatus;
  uint16_t stored = 0;
  if (!PayByCard_ReadTradeSerialNo(&stored)) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 交易流水号无法读取，不扣款\n");
    return false;
  }
  if (!PayByCardRecord_CanAddRecord()) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 扣款记录无法保存，不扣款\n");
    return false;
  }
  *next = static_cast<uint16_t>(stored + 1);
  PayByCardWriteInFlight w{};
  w.bActive = true;
  w.TradeSerialNo = *next;
  w.ulAmount = s.ulDeductAmount;
  w.ulBalance = s.ulBalance;
  w.ucCardType = s.ucCardType;
  memcpy(w.ucCardData12, s.ucCardData12, sizeof w.ucCardData12);
  w.ulWriteTime = ulSystemTimerCount.load();
  w.tOrder = s.tOrder;
  if (!SaveWriteInFlight(*next, w)) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 交易流水号保存失败，不扣款\n");
    return false;
  }
  s.tInFlight = w;
  s.bInFlightSaved = true;
  return true;
}

// ---- settling a write whose outcome is unknown --------------------------------------

enum class Settled { kCharged, kUnchanged, kUnknown };

// Frame bytes 32-35 of a type 1 or 2 read reply: the card's number (the
// record carries it as ten digits). Its first byte is also the balance's
// highest, which no transport card's balance reaches.
constexpr size_t kCardNumberAt = 32 - 16;
constexpr size_t kCardNumberSize = 4;

// The card read after the write, against the card and balance read before
// it: only the same card (type and number) tells anything.
Settled CompareBalance(uint8_t cardType, uint32_t balance) {
  const PayByCardStatus &s = *pPayByCardStatus;
  const PayByCardWriteInFlight &w = s.tInFlight;
  if (cardType != w.ucCardType) return Settled::kUnknown;
  if (memcmp(s.ucCardData12 + kCardNumberAt, w.ucCardData12 + kCardNumberAt, kCardNumberSize) != 0) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 读到的不是写卡时的卡，交易流水号=%d\n", w.TradeSerialNo);
    return Settled::kUnknown;
  }
  if (balance == w.ulBalance) return Settled::kUnchanged;
  if (w.ulBalance >= w.ulAmount && balance == w.ulBalance - w.ulAmount) return Settled::kCharged;
  return Settled::kUnknown;
}

// The deduction of the settled write: its own order, and the read reply it
// was written after (the write reply's fields stay zero when none came).
void StoreSettledDeduction(bool startup) {
  PayByCardStatus &s = *pPayByCardStatus;
  Debug_PrintInformation(2, "  PayByCard_DealProcess: 核对余额，写卡已扣款，交易流水号=%d，金额=%d分\n",
                         s.tInFlight.TradeSerialNo, static_cast<int>(s.tInFlight.ulAmount));
  s.ucCardType = s.tInFlight.ucCardType;
  memcpy(s.ucCardData12, s.tInFlight.ucCardData12, sizeof s.ucCardData12);
  const DevicePaymentOrder order = s.tInFlight.tOrder;
  StoreDeduction(order, startup);
}

// The write's outcome could not be settled: no second write for the
// vehicle; at start-up the reader is ready for the next vehicle.
void Unsettled(const char *why) {
  PayByCardStatus &s = *pPayByCardStatus;
  LogForReconciliation(why);
  s.ucFlag = 0;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  s.ucStatus = s.bSettleAtStartup ? kPayByCardReady : kPayByCardUnsettled;
  s.bSettleAtStartup = false;
}

// The write went out and its outcome is unknown: the card is read again.
void OutcomeUnknown(const char *why) {
  PayByCardStatus &s = *pPayByCardStatus;
  Debug_PrintInformation(2, "  PayByCard_DealProcess: 写卡结果未知(%s)，读卡核对，交易流水号=%d\n", why,
                         s.tInFlight.TradeSerialNo);
  s.bSettleAtStartup = false;
  s.ucFlag = 0;
  s.ucStatus = kPayByCardSettle;
}

// A write reply that answers the write in flight: result 0 (whole or cut
// short) says the card paid, any other result that it did not.
void TakeWriteOutcome(const uint8_t *frame, uint16_t n) {
  PayByCardStatus &s = *pPayByCardStatus;
  const uint8_t result = frame[kPayByCardResultAt];
  const bool startup = s.bSettleAtStartup;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  s.usWriteSerialNo = kPayByCardNoSerial;
  s.bSettleAtStartup = false;
  s.ucFlag = 0;
  if (result == PAY_BY_CARD_ANSWER_CODE_SUCCESS) {
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到写卡命令 成功 返回数据包，长度=0x%02x\n", n);
    if (PayByCard_TakeWriteReply(frame, n) != PayByCardReply::kTaken) {
      // The reader took the money: what arrived of its fields is recorded.
      Debug_PrintInformation(2, "  PayByCard_DealProcess: 写卡返回数据包过短，按已扣款记录，长度=0x%02x\n", n);
    }
    const DevicePaymentOrder order = s.tInFlight.bActive ? s.tInFlight.tOrder : s.tOrder;
    StoreDeduction(order, startup);
    s.ucStatus = startup ? kPayByCardReady : kPayByCardDeducted;
    return;
  }
  if (result == PAY_BY_CARD_ANSWER_CODE_OPERATING_MOVE_CARD) {
    Debug_PrintInformation(3,
                           "  PayByCard_DealProcess: 收到写卡命令 卡移动 返回数据包："
                           "返回码(PAY_BY_CARD_ANSWER_CODE_OPERATING_MOVE_CARD)=0x%02x\n",
                           result);
  } else {
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到写卡命令 其他情况 返回数据包：返回码=0x%02x\n", result);
  }
  // The reader says the card was not charged: a new write is safe.
  if (s.tInFlight.bActive) ClearWriteInFlight();
  s.ucStatus = startup ? kPayByCardReady : kPayByCardRefused;
}

// ---- the driver's states -------------------------------------------------------------

// Sends a command and awaits its reply (15 s).
void SendAndAwait(uint8_t (*send)()) {
  PayByCardStatus &s = *pPayByCardStatus;
  s.usAwaitSerialNo = s.usSerialNo;
  send();
  s.usCountDown.store(kPayByCardReplyWait);
  s.ucFlag = 1;
}

void AwaitInitialize() {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame];
  const uint16_t n = PayByCard_ReceiveRs232Data(frame);
  if (n == 0) {
    if (s.usCountDown.load() == 0) s.ucStatus = kPayByCardInitialize;
    return;
  }
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到初始化数据包，长度=0x%02x\n", n);
  if (frame[kPayByCardCommandAt] != (PAY_BY_CARD_COMMAND_INITIALIZE & 0x7F)) return;
  if (PayByCard_TakeInitializeReply(frame, n) != PayByCardReply::kTaken) {
    s.ucStatus = kPayByCardInitialize;
    return;
  }
  static constexpr uint8_t kNoSam[6] = {};
  if (memcmp(s.ucSamCardNo, kNoSam, sizeof kNoSam) == 0) {
    // No SAM card in the reader: try again once the wait has run out.
    s.ucStatus = kPayByCardInitialize;
    return;
  }
  const uint8_t *sam = s.ucSamCardNo;
  Debug_PrintInformation(3,
                         "  PayByCard_DealProcess: 设备初始化成功，ParaShangHai_SamCardNo=0x%02x 0x%02x 0x%02x 0x%02x "
                         "0x%02x 0x%02x\n",
                         sam[0], sam[1], sam[2], sam[3], sam[4], sam[5]);
  s.ucFlag = 0;
  if (s.tInFlight.bActive) {
    // A write left unsettled by the last run: the card tells whether it paid.
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 启动时核对未结写卡，交易流水号=%d\n", s.tInFlight.TradeSerialNo);
    s.bSettleAtStartup = true;
    s.ucStatus = kPayByCardSettle;
    return;
  }
  s.ucStatus = kPayByCardReady;
}

// A read of the card for a vehicle whose last write is unsettled: true when
// the write may go on (the card shows the last write was not taken, or it
// was another vehicle's); otherwise the state is set here.
// Whether the order is the unsettled write's vehicle: the same plate (a
// vehicle that backed out and came back, or a restart, brings a new capture
// time), or without a plate the same capture.
bool SameVehicle(const DevicePaymentOrder &a, const DevicePaymentOrder &b) {
  if (memcmp(a.ucVehiclePlateNumber, b.ucVehiclePlateNumber, sizeof a.ucVehiclePlateNumber) != 0) return false;
  return a.ucVehiclePlateNumber[0] != 0 || a.ulCaptureTime == b.ulCaptureTime;
}

// Whether the unsettled write belongs to this stay of its vehicle: a write
// older than the stay bound settles no later visit (that visit pays its
// own fee; the old write stays a line for reconciliation).
bool SameStay(const PayByCardWriteInFlight &w) {
  return jux::payment::WithinStay(w.ulWriteTime, ulSystemTimerCount.load());
}

bool SettleBeforeWrite(uint32_t balance) {
  PayByCardStatus &s = *pPayByCardStatus;
  const PayByCardWriteInFlight &w = s.tInFlight;
  if (!SameVehicle(w.tOrder, s.tOrder) || !SameStay(w)) {
    LogForReconciliation(SameVehicle(w.tOrder, s.tOrder) ? "已过停留时限" : "另一车辆");
    ClearWriteInFlight();
    return true;
  }
  switch (CompareBalance(s.ucCardType, balance)) {
    case Settled::kCharged:
      if (w.ulAmount != s.ulDeductAmount) {
        Debug_PrintInformation(2, "  PayByCard_DealProcess: 未结写卡已扣款%d分，本次通知金额%d分，车牌=%.10s\n",
                               static_cast<int>(w.ulAmount), static_cast<int>(s.ulDeductAmount),
                               reinterpret_cast<const char *>(w.tOrder.ucVehiclePlateNumber));
      }
      StoreSettledDeduction(false);
      s.ucFlag = 0;
      s.ucStatus = kPayByCardDeducted;
      return false;
    case Settled::kUnchanged:
      Debug_PrintInformation(2, "  PayByCard_DealProcess: 核对余额，写卡未扣款，交易流水号=%d\n", w.TradeSerialNo);
      ClearWriteInFlight();
      return true;
    case Settled::kUnknown:
      break;
  }
  LogForReconciliation("余额不符");
  s.ucStatus = kPayByCardRefused;
  return false;
}

void AwaitRead() {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame];
  const uint16_t n = PayByCard_ReceiveRs232Data(frame);
  if (n == 0) {
    if (s.usCountDown.load() == 0) s.ucStatus = kPayByCardReadFailed;
    return;
  }
  if (frame[kPayByCardCommandAt] != (PAY_BY_CARD_COMMAND_READ_CARD & 0x7F)) return;
  if (!PayByCard_Answers(frame, s.usAwaitSerialNo)) return;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  uint32_t balance = 0;
  const PayByCardReply reply = PayByCard_TakeReadReply(frame, n, &balance);
  if (reply == PayByCardReply::kRefused) {
    s.ucStatus = kPayByCardReadFailed;
    return;
  }
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到读卡命令返回数据包，长度=0x%02x\n", n);
  if (reply != PayByCardReply::kTaken) {
    // An unknown card type, or a reply too short to hold its balance.
    s.ucStatus = kPayByCardReadFailed;
    return;
  }
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 卡的种类=%d，卡的余额=%d分\n", s.ucCardType, balance);
  if (s.tInFlight.bActive && !SettleBeforeWrite(balance)) return;
  if (s.ucCardType == 3 || s.ucCardType == 4) {
    // No deduction record exists for these cards: they are refused before
    // anything is taken from them.
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 卡的种类=%d 不支持扣款\n", s.ucCardType);
    s.ucStatus = kPayByCardRefused;
    return;
  }
  if (balance < s.ulDeductAmount) {
    s.ucStatus = kPayByCardRefused;
    return;
  }
  s.ulBalance = balance;
  s.ucFlag = 0;
  s.ucStatus = kPayByCardWrite;
}

void AwaitWrite() {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame];
  const uint16_t n = PayByCard_ReceiveRs232Data(frame);
  if (n == 0) {
    if (s.usCountDown.load() == 0) OutcomeUnknown("无返回");
    return;
  }
  if (frame[kPayByCardCommandAt] != (PAY_BY_CARD_COMMAND_WRITE_CARD & 0x7F)) return;
  if (!PayByCard_Answers(frame, s.usWriteSerialNo)) return;
  if (LenOf(frame) < 2) {
    OutcomeUnknown("无返回码");
    return;
  }
  TakeWriteOutcome(frame, n);
}

// Reading the card after a write whose outcome is unknown. The write's own
// reply, late, still settles it.
void AwaitSettle() {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame];
  const uint16_t n = PayByCard_ReceiveRs232Data(frame);
  if (n == 0) {
    if (s.usCountDown.load() == 0) Unsettled("读卡无返回");
    return;
  }
  const uint8_t command = frame[kPayByCardCommandAt];
  if (command == (PAY_BY_CARD_COMMAND_WRITE_CARD & 0x7F) && s.usWriteSerialNo != kPayByCardNoSerial &&
      LenOf(frame) >= 2 && jux::bytes::GetU16Be(frame + 3) == s.usWriteSerialNo) {
    TakeWriteOutcome(frame, n);
    return;
  }
  if (command != (PAY_BY_CARD_COMMAND_READ_CARD & 0x7F)) return;
  if (!PayByCard_Answers(frame, s.usAwaitSerialNo)) return;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  uint32_t balance = 0;
  if (PayByCard_TakeReadReply(frame, n, &balance) != PayByCardReply::kTaken) {
    Unsettled("卡已移走");
    return;
  }
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 卡的种类=%d，卡的余额=%d分\n", s.ucCardType, balance);
  const bool startup = s.bSettleAtStartup;
  switch (CompareBalance(s.ucCardType, balance)) {
    case Settled::kCharged:
      StoreSettledDeduction(startup);
      s.usWriteSerialNo = kPayByCardNoSerial;
      s.bSettleAtStartup = false;
      s.ucFlag = 0;
      s.ucStatus = startup ? kPayByCardReady : kPayByCardDeducted;
      return;
    case Settled::kUnchanged:
      Debug_PrintInformation(2, "  PayByCard_DealProcess: 核对余额，写卡未扣款，交易流水号=%d\n",
                             s.tInFlight.TradeSerialNo);
      ClearWriteInFlight();
      s.usWriteSerialNo = kPayByCardNoSerial;
      s.bSettleAtStartup = false;
      s.ucFlag = 0;
      if (startup) {
        s.ucStatus = kPayByCardReady;
      } else if (balance < s.ulDeductAmount) {
        s.ucStatus = kPayByCardRefused;
      } else {
        // Not taken: the deduction is written again, under a new number.
        s.ulBalance = balance;
        s.ucStatus = kPayByCardWrite;
      }
      return;
    case Settled::kUnknown:
      break;
  }
  Unsettled("余额不符");
}

}  // namespace

// ---- start-up ----------------------------------------------------------------------

void PayByCard_InitializeRecord() {
  pPayByCardStatus = &tPayByCardStatus;
  PayByCardStatus &s = *pPayByCardStatus;
  s.ucReceiveStatus = 0;
  s.usReceiveCount = 0;
  s.ucReceiveLength = 0;
  s.ucStatus = kPayByCardNone;
  s.ucFlag = 0;
  s.usSerialNo = 0;
  s.TradeSerialNo = 0;
  s.ulAmount = 0;
  s.usLastTradeSerialNo = 0;
  s.usCountDown.store(0);
  s.tOrder = DevicePaymentOrder{};
  s.ulDeductAmount = 0;
  s.ulBalance = 0;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  s.usWriteSerialNo = kPayByCardNoSerial;
  s.tInFlight = PayByCardWriteInFlight{};
  s.bSettleAtStartup = false;
  s.bInFlightSaved = false;
  s.bInFlightAwaitsStore = false;
  Timer_RegisterCountdown(&s.usCountDown);  // false when already there: fine
}

void PayByCard_StartParser() {
  PayByCardStatus &s = *pPayByCardStatus;
  s.ucFlag = 0;
  s.ucStatus = kPayByCardInitialize;
  s.usReceiveCount = 0;
  s.ucReceiveStatus = kPayByCardRxHead1;
  s.usAwaitSerialNo = kPayByCardNoSerial;
  s.usWriteSerialNo = kPayByCardNoSerial;
  s.bSettleAtStartup = false;
  if (!s.tInFlight.bActive && LoadWriteInFlight(s.tInFlight)) {
    s.bInFlightSaved = true;
    Debug_PrintInformation(2, "  PayByCard_StartParser: 未结写卡，交易流水号=%d，金额=%d分，车牌=%.10s\n",
                           s.tInFlight.TradeSerialNo, static_cast<int>(s.tInFlight.ulAmount),
                           reinterpret_cast<const char *>(s.tInFlight.tOrder.ucVehiclePlateNumber));
  }
}

// ---- commands ----------------------------------------------------------------------

uint8_t PayByCard_SendInitializeCardCommand() {
  const tDeviceParameterStaticInfoType &p = *pDeviceParameterStaticInfo;
  uint8_t data[23];
  data[0] = p.ParaShangHai_IndustryCode;
  jux::bytes::PutU16Be(data + 1, p.ParaShangHai_UserCode);
  data[3] = p.ParaShangHai_DeviceID;
  memcpy(data + 4, p.ParaShangHai_ServiceCode, 12);
  ClockBcd(data + 16);
  return SendCommand(PAY_BY_CARD_COMMAND_INITIALIZE, data, sizeof data);
}

uint8_t PayByCard_SendReadCardCommand() {
  const uint8_t data[1] = {0x00};
  return SendCommand(PAY_BY_CARD_COMMAND_READ_CARD, data, sizeof data);
}

uint8_t PayByCard_SendWriteCardCommand(uint32_t amount) {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t data[16] = {};
  ClockBcd(data);
  jux::bytes::PutU16Be(data + 9, s.TradeSerialNo);
  jux::bytes::PutU32Le(data + 11, amount);
  s.usLastTradeSerialNo = s.TradeSerialNo;
  s.TradeSerialNo = static_cast<uint16_t>(s.TradeSerialNo + 1);
  return SendCommand(PAY_BY_CARD_COMMAND_WRITE_CARD, data, sizeof data);
}

uint8_t PayByCard_SendRepeatReadCardCommand() {
  uint8_t data[16] = {};
  jux::bytes::PutU16Be(data + 2, pPayByCardStatus->usLastTradeSerialNo);
  return SendCommand(PAY_BY_CARD_COMMAND_REPEAT_READ, data, sizeof data);
}

uint8_t PayByCard_SendGetRecordCommand() {
  const uint8_t data[1] = {0x00};
  return SendCommand(PAY_BY_CARD_COMMAND_GET_RECORD, data, sizeof data);
}

// ---- receive parser ------------------------------------------------------------------

uint16_t PayByCard_ReceiveRs232Data(uint8_t *out) {
  if (!ReaderConfigured()) return 0;
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t *f = s.ucReceiveBuffer;
  unsigned char byte = 0;
  while (jux::serial::TakeRs232Byte(byte)) {
    switch (s.ucReceiveStatus) {
      case kPayByCardRxHead2:
        if (byte == kPayByCardHead1) break;  // AA AA A5: the frame starts at the later AA
        if (byte == kPayByCardHead2) {
          f[s.usReceiveCount++] = byte;
          s.ucReceiveStatus = kPayByCardRxLength;
        } else {
          s.ucReceiveStatus = kPayByCardRxHead1;
        }
        break;
      case kPayByCardRxLength:
        if (byte > kPayByCardMaxLen) {
          // The whole frame would not fit the 256-byte reply: drop it here
          // and look for the next head.
          s.ucReceiveStatus = kPayByCardRxHead1;
          break;
        }
        f[s.usReceiveCount++] = byte;
        s.ucReceiveLength = byte;
        s.ucReceiveStatus = kPayByCardRxBody;
        break;
      case kPayByCardRxBody:
        f[s.usReceiveCount++] = byte;
        if (s.usReceiveCount >= s.ucReceiveLength + 15) s.ucReceiveStatus = kPayByCardRxEnd;
        break;
      case kPayByCardRxEnd: {
        f[s.usReceiveCount++] = byte;
        s.ucReceiveStatus = kPayByCardRxHead1;
        if (byte != kPayByCardEnd) break;
        const uint8_t len = s.ucReceiveLength;
        const uint16_t crc = JUX_ITUC_CRC16(f + kPayByCardLenAt, static_cast<uint16_t>(len + 11));
        if ((crc >> 8) != f[len + 13]) {
          Debug_PrintInformation(3, "  PayByCard_ReceiveRs232Data: CRC第一字节错误\n");
          break;
        }
        if ((crc & 0xFF) != f[len + 14]) {
          Debug_PrintInformation(3, "  PayByCard_ReceiveRs232Data: CRC第二字节错误\n");
          break;
        }
        const uint16_t n = static_cast<uint16_t>(len + kPayByCardFrameOverhead);
        memcpy(out, f, n);
        return n;
      }
      default:  // waiting for the head (or not started)
        if (byte == kPayByCardHead1) {
          s.usReceiveCount = 0;
          f[s.usReceiveCount++] = byte;
          s.ucReceiveStatus = kPayByCardRxHead2;
        }
        break;
    }
  }
  return 0;
}

// ---- the deduction record --------------------------------------------------------

void PayByCard_FillCommonFields(PayByCardRecordEntry &r, const DevicePaymentOrder &o) {
  memcpy(r.ucVehiclePlateNumber, o.ucVehiclePlateNumber, sizeof r.ucVehiclePlateNumber);
  r.ulDateTime = o.ulCaptureTime;
  r.PlateType = o.ucPlateType;
  r.Minutes = o.Minutes;
  r.ParkingFee = o.ParkingFee;
  r.RealFee = o.RealFee;
  r.Discount = o.Discount;
  r.Payed = o.Payed;
  r.DeductType = 1;
  r.InfoVersion = 1;
  r.RecordType = o.ucRecordType;
  r.UploadJUXFlag = 0;
  r.UploadCardFlag = 1;  // nothing to confirm to the reader
}

// ---- replies -----------------------------------------------------------------------

PayByCardReply PayByCard_TakeInitializeReply(const uint8_t *frame, uint16_t length) {
  const uint8_t len = LenOf(frame);
  if (len < 2 || length < len + kPayByCardFrameOverhead) return PayByCardReply::kRefused;
  if (frame[kPayByCardResultAt] != PAY_BY_CARD_ANSWER_CODE_SUCCESS) return PayByCardReply::kRefused;
  if (len < kPayByCardInitReplyMinLen) return PayByCardReply::kShort;
  PayByCardStatus &s = *pPayByCardStatus;
  memcpy(s.ucInitData1, frame + 15, 2);
  memcpy(s.ucInitData2, frame + 17, 4);
  memcpy(s.ucSamCardNo, frame + 21, 6);
  memcpy(s.ucInitData3, frame + 27, 4);
  return PayByCardReply::kTaken;
}

PayByCardReply PayByCard_TakeReadReply(const uint8_t *frame, uint16_t length, uint32_t *balance) {
  const uint8_t len = LenOf(frame);
  if (len < 2 || length < len + kPayByCardFrameOverhead) return PayByCardReply::kRefused;
  if (frame[kPayByCardResultAt] != PAY_BY_CARD_ANSWER_CODE_SUCCESS) return PayByCardReply::kRefused;
  if (len < 3) return PayByCardReply::kShort;  // not even the card type
  PayByCardStatus &s = *pPayByCardStatus;
  const uint8_t type = frame[15];
  struct Layout {
    uint8_t minLen;
    uint8_t *kept;
    size_t size;
    int balanceAt;
  };
  Layout layout{};
  switch (type) {
    case 1:
    case 2: layout = {kPayByCardReadReplyMinLen12, s.ucCardData12, sizeof s.ucCardData12, 29}; break;
    case 3: layout = {kPayByCardReadReplyMinLen3, s.ucCardData3, sizeof s.ucCardData3, 31}; break;
    case 4: layout = {kPayByCardReadReplyMinLen4, s.ucCardData4, sizeof s.ucCardData4, 28}; break;
    default: return PayByCardReply::kBadType;
  }
  if (len < layout.minLen) return PayByCardReply::kShort;
  s.ucCardType = type;
  memcpy(layout.kept, frame + 16, layout.size);
  *balance = jux::bytes::GetU32Le(frame + layout.balanceAt);
  return PayByCardReply::kTaken;
}

PayByCardReply PayByCard_TakeWriteReply(const uint8_t *frame, uint16_t length) {
  const uint8_t len = LenOf(frame);
  if (len < 2 || length < len + kPayByCardFrameOverhead) return PayByCardReply::kRefused;
  if (frame[kPayByCardResultAt] != PAY_BY_CARD_ANSWER_CODE_SUCCESS) return PayByCardReply::kRefused;
  PayByCardStatus &s = *pPayByCardStatus;
  // The frame's data bytes from 16 on (CRC and end byte excluded); the rest
  // of the field would be another frame's bytes, so it is zero. A reply
  // cut short keeps what arrived: the card paid all the same.
  const size_t arrived = len > 3 ? static_cast<size_t>(len - 3) : 0;
  memset(s.ucWriteData, 0, sizeof s.ucWriteData);
  memcpy(s.ucWriteData, frame + 16, arrived < sizeof s.ucWriteData ? arrived : sizeof s.ucWriteData);
  return len < kPayByCardWriteReplyMinLen ? PayByCardReply::kShort : PayByCardReply::kTaken;
}

bool PayByCard_Answers(const uint8_t *frame, uint16_t serial) {
  const uint16_t got = jux::bytes::GetU16Be(frame + 3);
  if (got == serial) return true;
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 丢弃不相符的返回数据包，命令=0x%02x，序号=%d，等待序号=%d\n",
                         frame[kPayByCardCommandAt], got, serial);
  return false;
}

bool PayByCard_ReadTradeSerialNo(uint16_t *serial) {
  struct stat st {};
  if (stat(PayByCard_ParameterFileName, &st) != 0) {
    if (errno != ENOENT) return false;
    *serial = 0;  // never written: the first deduction is 1
    return true;
  }
  uint32_t value = 0;
  if (!GetNumber(PayByCard_ParameterSection, PayByCard_ParameterKey, 0xFFFF, &value)) return false;
  *serial = static_cast<uint16_t>(value);
  return true;
}

void PayByCard_FillDeductInfo(unsigned char deductInfo[150]) {
  const PayByCardStatus &s = *pPayByCardStatus;
  unsigned char *d = deductInfo;
  char text[24];
  CopyWrite(d + 0, 79, 82);
  // Two characters; a code above 99 keeps its first two digits.
  snprintf(text, sizeof text, "%02d", pDeviceParameterStaticInfo->ParaShangHai_IndustryCode);
  memcpy(d + 4, text, 2);
  // Read reply bytes 32-35 (kept from byte 16 on).
  snprintf(text, sizeof text, "%010ld", static_cast<long>(jux::bytes::GetU32Le(s.ucCardData12 + 16)));
  memcpy(d + 6, text, 10);
  CopyWrite(d + 16, 84, 94);
  CopyWrite(d + 27, 127, 132);
  CopyWrite(d + 33, 97, 104);
  CopyWrite(d + 41, 105, 112);
  CopyWrite(d + 49, 113, 120);
  CopyWrite(d + 57, 121, 126);
  CopyWrite(d + 63, 141, 148);
  CopyWrite(d + 71, 95, 96);
  memset(d + 73, 0, 36);
  d[109] = '0';
  CopyWrite(d + 110, 65, 66);
  for (int i = 0; i < 6; ++i) {
    snprintf(text, sizeof text, "%02x", s.ucSamCardNo[i]);
    memcpy(d + 112 + 2 * i, text, 2);
  }
  CopyWrite(d + 124, 71, 78);
  d[132] = '8';
  d[133] = '8';
  CopyWrite(d + 134, 149, 150);
  // 136-149 are never written: they stay as they were.
}

// ---- the driver --------------------------------------------------------------------

void PayByCard_DealProcess(const DeviceVehicle &vehicle) {
  // After a switch to another device the reader's state may still be set:
  // its commands must not go to that device.
  if (!ReaderConfigured()) return;
  PayByCardStatus &s = *pPayByCardStatus;
  // A settled write: once its record is stored the saved write goes.
  if (s.bInFlightAwaitsStore && PayByCardRecord_KeptCount() == 0) ClearWriteInFlight();
  switch (s.ucStatus) {
    case kPayByCardInitialize:
      if (s.usCountDown.load() != 0) return;
      PayByCard_SendInitializeCardCommand();
      Debug_PrintInformation(3, "  PayByCard_DealProcess: 发送命令 PayByCard_SendInitializeCardCommand 完毕\n");
      s.usCountDown.store(kPayByCardReplyWait);
      s.ucStatus = kPayByCardAwaitInit;
      return;
    case kPayByCardAwaitInit:
      AwaitInitialize();
      return;
    case kPayByCardDeduct:
      if (s.ucFlag == 0) {
        // The deduction starts: from now on it works on its own copy.
        s.tOrder = vehicle.tPayment;
        s.ulDeductAmount = s.ulAmount;
        SendAndAwait(PayByCard_SendReadCardCommand);
      } else if (s.ucFlag == 1) {
        AwaitRead();
      } else {
        s.ucStatus = kPayByCardReadFailed;
      }
      return;
    case kPayByCardWrite:
      if (s.ucFlag == 0) {
        uint16_t next = 0;
        if (!PrepareWrite(&next)) {
          s.ucStatus = kPayByCardRefused;
          return;
        }
        s.TradeSerialNo = next;
        memset(s.ucWriteData, 0, sizeof s.ucWriteData);
        s.usWriteSerialNo = s.usSerialNo;
        SendAndAwait([] { return PayByCard_SendWriteCardCommand(pPayByCardStatus->ulDeductAmount); });
        Debug_PrintInformation(3, "  PayByCard_DealProcess: 发送命令 PayByCard_SendWriteCardCommand 完毕\n");
      } else if (s.ucFlag == 1) {
        AwaitWrite();
      } else if (s.tInFlight.bActive) {
        OutcomeUnknown("状态错误");
      } else {
        s.ucStatus = kPayByCardRefused;
      }
      return;
    case kPayByCardSettle:
      if (!s.tInFlight.bActive) {
        // Nothing to settle (the state was set from outside).
        s.ucFlag = 0;
        s.ucStatus = kPayByCardReady;
      } else if (s.ucFlag == 0) {
        SendAndAwait(PayByCard_SendReadCardCommand);
      } else {
        AwaitSettle();
      }
      return;
    default:  // 0, 32, 145, 240, 241, 242: nothing to do
      return;
  }
}

const unsigned char *PayByCard_OnlyReadingFor() {
  static const unsigned char kNotYet[10] = {};
  const PayByCardStatus &s = *pPayByCardStatus;
  if (!ReaderConfigured() || s.ucStatus != kPayByCardDeduct || s.tInFlight.bActive) return nullptr;
  if (s.ucFlag == 0) return kNotYet;
  return s.ucFlag == 1 ? s.tOrder.ucVehiclePlateNumber : nullptr;
}

uint8_t PayByCard_State() { return pPayByCardStatus->ucStatus; }
void PayByCard_SetState(uint8_t state) { pPayByCardStatus->ucStatus = state; }
void PayByCard_ClearFlag() { pPayByCardStatus->ucFlag = 0; }
