// exec-charset: GBK — the reader's log lines are GBK like every other
//
// The transport-card reader: frames, the receive parser over the shared
// RS232 ring, the replies' fields and the deduction driver.
#include "JuxPayByCard.h"

#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxByteOrder.h"
#include "JuxCrc.h"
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

// ---- the deduction record ----------------------------------------------------------

// Bytes first..last of the write reply into the deduction text.
void CopyWrite(unsigned char *to, int first, int last) {
  memcpy(to, pPayByCardStatus->ucWriteData + (first - 16), static_cast<size_t>(last - first + 1));
}

// The stored deduction and its upload, which the lane posts on the online
// link right after the device step.
void StoreDeduction() {
  PayByCardStatus &s = *pPayByCardStatus;
  PayByCard_FillDeductInfo(s.tRecord.DeductInfo);
  PayByCardRecord_AddRecord(&s.tRecord);
  Debug_PrintInformation(3, "  PayByCard_DealProcess: 增加扣款记录，使用数量=%d, 空闲数量=%d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
  Device_PostServerRequest(0x3D);
}

// The next trade serial number: the stored one plus 1, stored again before
// the write goes out (through a synced temporary file and a rename), so
// that a power cut can never make the reader see a number twice. False when
// it could not be stored.
bool NextTradeSerialNo() {
  const int stored = BF_IniReadProfileInt(PayByCard_ParameterSection, PayByCard_ParameterKey, 0,
                                          PayByCard_ParameterFileName);
  const uint16_t next = static_cast<uint16_t>(stored + 1);
  char text[16];
  snprintf(text, sizeof text, "%ld", static_cast<long>(next));
  if (BF_IniWriteProfileString(PayByCard_ParameterSection, PayByCard_ParameterKey, text,
                               PayByCard_ParameterFileName) != 1) {
    Debug_PrintInformation(2, "  PayByCard_DealProcess: 交易流水号保存失败，不扣款\n");
    return false;
  }
  pPayByCardStatus->TradeSerialNo = next;
  return true;
}

// ---- the driver's states -------------------------------------------------------------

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
  s.ucStatus = kPayByCardReady;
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
  if (s.ucCardType == 3 || s.ucCardType == 4) {
    // No deduction record exists for these cards: they are refused before
    // anything is taken from them.
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 卡的种类=%d 不支持扣款\n", s.ucCardType);
    s.ucStatus = kPayByCardRefused;
    return;
  }
  if (balance < s.ulAmount) {
    s.ucStatus = kPayByCardRefused;
    return;
  }
  s.ucFlag = 0;
  s.ucStatus = kPayByCardWrite;
}

void AwaitWrite(const DevicePaymentOrder &order) {
  PayByCardStatus &s = *pPayByCardStatus;
  uint8_t frame[kPayByCardMaxFrame];
  const uint16_t n = PayByCard_ReceiveRs232Data(frame);
  if (n == 0) {
    if (s.usCountDown.load() == 0) s.ucStatus = kPayByCardRefused;
    return;
  }
  if (frame[kPayByCardCommandAt] != (PAY_BY_CARD_COMMAND_WRITE_CARD & 0x7F)) return;
  const uint8_t result = LenOf(frame) >= 2 ? frame[kPayByCardResultAt] : 0xFF;
  if (result == PAY_BY_CARD_ANSWER_CODE_SUCCESS) {
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到写卡命令 成功 返回数据包，长度=0x%02x\n", n);
    if (PayByCard_TakeWriteReply(frame, n) != PayByCardReply::kTaken) {
      Debug_PrintInformation(2, "  PayByCard_DealProcess: 写卡返回数据包过短，长度=0x%02x\n", n);
      s.ucStatus = kPayByCardRefused;
      return;
    }
    PayByCard_FillCommonFields(s.tRecord, order);
    if (s.ucCardType != 1 && s.ucCardType != 2) {
      s.ucStatus = kPayByCardRefused;
      return;
    }
    StoreDeduction();
    s.ucFlag = 0;
    s.ucStatus = kPayByCardDeducted;
  } else if (result == PAY_BY_CARD_ANSWER_CODE_OPERATING_MOVE_CARD) {
    Debug_PrintInformation(3,
                           "  PayByCard_DealProcess: 收到写卡命令 卡移动 返回数据包："
                           "返回码(PAY_BY_CARD_ANSWER_CODE_OPERATING_MOVE_CARD)=0x%02x\n",
                           result);
    s.ucStatus = kPayByCardRefused;
  } else {
    Debug_PrintInformation(3, "  PayByCard_DealProcess: 收到写卡命令 其他情况 返回数据包：返回码=0x%02x\n", result);
    s.ucStatus = kPayByCardRefused;
  }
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
  Timer_RegisterCountdown(&s.usCountDown);  // false when already there: fine
}

void PayByCard_StartParser() {
  PayByCardStatus &s = *pPayByCardStatus;
  s.ucFlag = 0;
  s.ucStatus = kPayByCardInitialize;
  s.usReceiveCount = 0;
  s.ucReceiveStatus = kPayByCardRxHead1;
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
  if (len < kPayByCardWriteReplyMinLen) return PayByCardReply::kShort;
  PayByCardStatus &s = *pPayByCardStatus;
  // The frame's bytes from 16 on; the rest of the field would be another
  // frame's bytes, so it is zero.
  const size_t arrived = static_cast<size_t>(len + kPayByCardFrameOverhead - 16);
  memset(s.ucWriteData, 0, sizeof s.ucWriteData);
  memcpy(s.ucWriteData, frame + 16, arrived < sizeof s.ucWriteData ? arrived : sizeof s.ucWriteData);
  return PayByCardReply::kTaken;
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
        PayByCard_SendReadCardCommand();
        s.usCountDown.store(kPayByCardReplyWait);
        s.ucFlag = 1;
      } else if (s.ucFlag == 1) {
        AwaitRead();
      } else {
        s.ucStatus = kPayByCardReadFailed;
      }
      return;
    case kPayByCardWrite:
      if (s.ucFlag == 0) {
        if (!NextTradeSerialNo()) {
          s.ucStatus = kPayByCardRefused;
          return;
        }
        PayByCard_SendWriteCardCommand(s.ulAmount);
        Debug_PrintInformation(3, "  PayByCard_DealProcess: 发送命令 PayByCard_SendWriteCardCommand 完毕\n");
        s.usCountDown.store(kPayByCardReplyWait);
        s.ucFlag = 1;
      } else if (s.ucFlag == 1) {
        AwaitWrite(vehicle.tPayment);
      } else {
        s.ucStatus = kPayByCardRefused;
      }
      return;
    default:  // 0, 32, 145, 240, 241: nothing to do
      return;
  }
}

uint8_t PayByCard_State() { return pPayByCardStatus->ucStatus; }
void PayByCard_SetState(uint8_t state) { pPayByCardStatus->ucStatus = state; }
void PayByCard_ClearFlag() { pPayByCardStatus->ucFlag = 0; }
