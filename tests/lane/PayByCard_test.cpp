// The transport-card reader in-process: its frames byte for byte, the
// receive parser, and the deduction driver against the reader stand-in
// (its own codec and script) behind a serial port that hands every RS232
// send to the stand-in and its answer back to the ring. Time runs by the
// real tick, 100 ms per driver step.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "BfIniFile.h"
#include "CardReaderSim.h"
#include "JuxBusiness.h"
#include "JuxBusinessWait.h"
#include "JuxDeviceLane.h"
#include "JuxDevices.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPayByCard.h"
#include "JuxPaymentState.h"
#include "JuxSerialPort.h"
#include "JuxTestSupport.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_PayByCard_test {

inline namespace local {

using Bytes = std::vector<uint8_t>;
using cardsim::BadFrame;
using cardsim::ReplyByte;

// The device clock of the harness, 2026-03-15 08:05:09, as the reader's BCD.
const Bytes kClockBcd = {0x20, 0x26, 0x03, 0x15, 0x08, 0x05, 0x09};

class CardReader : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = this;
    lane.Dynamic().ParaBusiness_RoadWayType = 2;
    lane.Dynamic().ExistFlag_ReserveRS485 = '2';
    lane.Restart();
    lane.CloudLink(48);  // an online link takes the upload request
    tDeviceParameterStaticInfoType &st = *pDeviceParameterStaticInfo;
    st.ParaShangHai_IndustryCode = 7;
    st.ParaShangHai_UserCode = 0x1234;
    st.ParaShangHai_DeviceID = 3;
    for (uint8_t i = 0; i < 12; ++i) st.ParaShangHai_ServiceCode[i] = static_cast<uint8_t>(i + 1);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    PayByCard_InitializeRecord();
    PayByCard_StartParser();
    Device_ClearServerRequests();
    Serial_UsePort({&Take, &Send});
  }
  void TearDown() override {
    Serial_UsePort(Serial_CameraPort());
    pPayByCardStatus->ucStatus = kPayByCardNone;
    current_ = nullptr;
  }

  // ---- the port between the driver and the stand-in ----
  static bool Take(unsigned char &out) {
    if (current_->rx.empty()) return false;
    out = current_->rx.front();
    current_->rx.pop_front();
    return true;
  }
  static uint8_t Send(uint8_t port, const unsigned char *data, uint16_t length) {
    const Bytes frame(data, data + length);
    current_->sent.push_back(frame);
    if (port == 1 && current_->attached) {
      const Bytes answer = current_->reader.OnFrame(frame);
      current_->rx.insert(current_->rx.end(), answer.begin(), answer.end());
    }
    return 0;
  }

  // The vehicle the lane hands the devices: the payment order from its
  // notice, as the lane's device step fills it.
  DeviceVehicle Vehicle() const {
    const BusinessFlowInfoType &b = *pBusinessFlowInfo;
    DeviceVehicle v{};
    v.pPlate = &b.tVehicle.tPlate;
    DevicePaymentOrder &o = v.tPayment;
    memcpy(o.ucVehiclePlateNumber, b.tPaymentNotice.ucVehiclePlateNumber, 10);
    o.ucPlateType = b.tPaymentNotice.ucReserved;
    o.Minutes = b.tPaymentNotice.Minutes;
    o.ParkingFee = b.tPaymentNotice.ParkingFee;
    o.RealFee = b.tPaymentNotice.RealFee;
    o.Discount = b.tPaymentNotice.Discount;
    o.Payed = b.tPaymentNotice.Payed;
    o.ulCaptureTime = b.ulNoticeCaptureTime;
    o.ucRecordType = b.ucNoticeVirtualFlag;
    return v;
  }
  // One driver step and one 100 ms tick, n times.
  void Steps(int n) {
    for (int i = 0; i < n; ++i) {
      PayByCard_DealProcess(Vehicle());
      lane.Ticks(1);
    }
  }
  // The requests the driver left for the lane to post.
  std::vector<uint8_t> Mailbox() {
    std::vector<uint8_t> out;
    for (uint8_t code = 0; Device_TakeServerRequest(code);) out.push_back(code);
    return out;
  }
  // Steps until the driver is in `state` (at most `seconds`).
  bool StepsUntil(uint8_t state, int seconds = 40) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (pPayByCardStatus->ucStatus == state) return true;
      Steps(1);
    }
    return pPayByCardStatus->ucStatus == state;
  }
  // The reader initialised, as after start-up.
  void Ready() { ASSERT_TRUE(StepsUntil(kPayByCardReady)); }
  // What a payment notice does: the amount and state 128.
  void Deduct(uint32_t fen, const std::string &plate = "TEST123") {
    BusinessFlowInfoType &b = lane.Lane();
    memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, plate.data(), std::min<size_t>(plate.size(), 10));
    b.tPaymentNotice.ucReserved = 4;
    b.tPaymentNotice.Minutes = 95;
    b.tPaymentNotice.ParkingFee = 130;
    b.tPaymentNotice.RealFee = static_cast<uint16_t>(fen / 10);
    b.tPaymentNotice.Discount = 5;
    b.tPaymentNotice.Payed = 0;
    b.ulNoticeCaptureTime = 1773561900;
    b.ucNoticeVirtualFlag = 0;
    pPayByCardStatus->ulAmount = fen;
    pPayByCardStatus->ucFlag = 0;
    pPayByCardStatus->ucStatus = kPayByCardDeduct;
  }
  size_t Sent(uint8_t command) const {
    size_t n = 0;
    for (const Bytes &f : sent) n += f.size() > 13 && f[13] == command ? 1 : 0;
    return n;
  }
  std::vector<PayByCardRecordEntry> Stored() {
    std::vector<PayByCardRecordEntry> out(8);
    const uint8_t n = PayByCardRecord_FindRecordEx(reinterpret_cast<unsigned char *>(out.data()), 8, 1);
    out.resize(n == 255 ? 0 : n);
    return out;
  }
  static void WriteSerialFile(const char *value) {
    ASSERT_EQ(BF_IniWriteProfileString(PayByCard_ParameterSection, PayByCard_ParameterKey, value,
                                       PayByCard_ParameterFileName),
              1);
  }
  // The settings file's word on the write in flight ("1" while one is).
  static std::string InFlightSaved() {
    char value[8] = {};
    BF_IniReadProfileString(PayByCard_WriteSection, "InFlight", value, sizeof value, "", PayByCard_ParameterFileName);
    return value;
  }
  // The replies the stand-in held back (Late) arrive now.
  void DeliverHeldReplies() {
    const Bytes held = reader.TakeDelayed();
    rx.insert(rx.end(), held.begin(), held.end());
  }
  // The program restarts (kill -9): the driver's memory is gone, the files
  // stay, the reader is initialised again.
  void Restart() {
    PayByCard_InitializeRecord();
    PayByCard_StartParser();
    rx.clear();
  }
  static std::string PlateOf(const PayByCardRecordEntry &r) { return lanetest::PlateOf(r.ucVehiclePlateNumber); }
  // The deduction table takes no further row (PayByCardRecord_AddRecord
  // meets SQLITE_FULL), or has room again.
  static void FillDeductionTable() {
    sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    PayByCardRecordEntry filler{};
    for (int i = 0; i < 400; ++i) {
      filler.ulDateTime = 1000u + static_cast<uint32_t>(i);
      if (PayByCardRecord_AddRecord(&filler) != 0) return;
      PayByCardRecord_DeleteRecordEx(1, 1);  // acknowledged: only the new rows are looked at
    }
    FAIL() << "the table never filled up";
  }
  static void RoomAgain() {
    ASSERT_EQ(sqlite3_exec(PayByCardRecord_DatabaseConnect.get(), "PRAGMA max_page_count = 100000;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }

  static inline CardReader *current_ = nullptr;
  lanetest::LaneHarness lane;
  cardsim::CardReaderSim reader;
  bool attached = true;
  std::deque<unsigned char> rx;
  std::vector<Bytes> sent;
};

Bytes ReadFrame(uint8_t seqHigh, uint8_t seqLow, uint8_t crcHigh, uint8_t crcLow) {
  Bytes f = {0xAA, 0xA5, 0x02, seqHigh, seqLow, 0, 0, 0, 0, 0, 0, 0, 0, 0x87, 0x00, crcHigh, crcLow, 0xCD};
  return f;
}

// ---- frames ------------------------------------------------------------------------

TEST_F(CardReader, CommandFramesByteForByte) {
  attached = false;
  pPayByCardStatus->usSerialNo = 5;
  PayByCard_SendReadCardCommand();
  pPayByCardStatus->usSerialNo = 32767;
  PayByCard_SendReadCardCommand();
  PayByCard_SendReadCardCommand();  // the counter wrapped to 0
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], ReadFrame(0x00, 0x05, 0x81, 0xC7));
  EXPECT_EQ(sent[1], ReadFrame(0x7F, 0xFF, 0x26, 0x91));
  EXPECT_EQ(sent[2], ReadFrame(0x00, 0x00, 0x08, 0xC9));
  EXPECT_EQ(pPayByCardStatus->usSerialNo, 1);

  sent.clear();
  pPayByCardStatus->usSerialNo = 7;
  pPayByCardStatus->TradeSerialNo = 42;
  PayByCard_SendWriteCardCommand(1250);
  Bytes write = {0xAA, 0xA5, 0x11, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x88};
  write.insert(write.end(), kClockBcd.begin(), kClockBcd.end());
  write.insert(write.end(), {0x00, 0x00, 0x00, 0x2A, 0xE2, 0x04, 0x00, 0x00, 0x00, 0x28, 0xA4, 0xCD});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], write);
  EXPECT_EQ(pPayByCardStatus->usLastTradeSerialNo, 42);
  EXPECT_EQ(pPayByCardStatus->TradeSerialNo, 43);

  sent.clear();
  pPayByCardStatus->usSerialNo = 0;
  PayByCard_SendInitializeCardCommand();
  Bytes init = {0xAA, 0xA5, 0x18, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0x07, 0x12, 0x34, 0x03};
  for (uint8_t i = 1; i <= 12; ++i) init.push_back(i);
  init.insert(init.end(), kClockBcd.begin(), kClockBcd.end());
  init.insert(init.end(), {0xAE, 0x0A, 0xCD});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], init);

  // The stand-in's own codec reads all of them back with a good CRC.
  for (const Bytes &f : {sent[0], write}) {
    std::string error;
    const auto c = cardsim::DecodeFrame(f, &error);
    ASSERT_TRUE(c.has_value()) << error;
    EXPECT_TRUE(c->crcOk);
  }
  EXPECT_EQ(cardsim::Crc16Xmodem(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
}

TEST_F(CardReader, ParserTakesFramesAndSkipsBadOnes) {
  const Bytes good = cardsim::EncodeFrame(9, 0x07, Bytes{0x00, 0x01});
  auto feed = [&](std::initializer_list<Bytes> parts) {
    rx.clear();
    for (const Bytes &p : parts) rx.insert(rx.end(), p.begin(), p.end());
  };
  uint8_t out[kPayByCardMaxFrame];

  // AA AA A5 ...: the frame starts at the second AA; noise before is dropped;
  // bytes after a frame stay for the next call.
  Bytes doubled = good;
  doubled.insert(doubled.begin(), 0xAA);
  feed({Bytes{0x01, 0x55}, doubled, Bytes{0xAA}});
  ASSERT_EQ(PayByCard_ReceiveRs232Data(out), good.size());
  EXPECT_EQ(Bytes(out, out + good.size()), good);
  EXPECT_EQ(rx.size(), 1u) << "the byte after the frame is left in the ring";
  EXPECT_EQ(PayByCard_ReceiveRs232Data(out), 0);

  // A bad CRC (either byte), a wrong end byte and an oversize LEN are
  // skipped; the good reply behind them is taken.
  Bytes crcHigh = good, crcLow = good, wrongEnd = good;
  crcHigh[good.size() - 3] ^= 1;
  crcLow[good.size() - 2] ^= 1;
  wrongEnd.back() = 0xCC;
  Bytes oversize = {0xAA, 0xA5, 241};
  oversize.resize(60, 0x00);
  for (const Bytes &bad : {crcHigh, crcLow, wrongEnd, oversize}) {
    pPayByCardStatus->ucReceiveStatus = kPayByCardRxHead1;
    feed({bad, good});
    EXPECT_EQ(PayByCard_ReceiveRs232Data(out), good.size());
    EXPECT_EQ(Bytes(out, out + good.size()), good);
  }
  // LEN 240 is the largest reply taken whole.
  const Bytes largest = cardsim::EncodeFrame(3, 0x08, Bytes(239, 0x11));
  feed({largest});
  EXPECT_EQ(PayByCard_ReceiveRs232Data(out), 256);

  // Another device on the port: nothing is read.
  lane.Dynamic().ExistFlag_ReserveRS485 = '1';
  feed({good});
  EXPECT_EQ(PayByCard_ReceiveRs232Data(out), 0);
  EXPECT_EQ(rx.size(), good.size());
}

// ---- the driver over the stand-in ---------------------------------------------------

TEST_F(CardReader, InitialisesOnceAndRetriesWithoutASamCard) {
  reader.script([](cardsim::Script &s) { s.sam = {}; });
  Steps(1);
  EXPECT_EQ(Sent(0x86), 1u);
  Steps(2);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardInitialize) << "a zero SAM card number goes back to 1";
  Steps(100);  // 10 s: the wait of the first attempt is not over
  EXPECT_EQ(Sent(0x86), 1u);
  Steps(60);
  EXPECT_EQ(Sent(0x86), 2u) << "the next attempt 15 s after the first";

  reader.script([](cardsim::Script &s) { s.sam = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}; });
  ASSERT_TRUE(StepsUntil(kPayByCardReady));
  EXPECT_EQ(Bytes(pPayByCardStatus->ucSamCardNo, pPayByCardStatus->ucSamCardNo + 6),
            (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
  Steps(300);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardReady);
  EXPECT_EQ(Sent(0x86), 3u) << "never initialised again";
}

// Every outcome of one deduction, over the stand-in.
TEST_F(CardReader, DeductionOutcomes) {
  struct Case {
    const char *name;
    uint8_t cardType;
    uint32_t balance;
    std::function<void(cardsim::Script &)> script;
    uint8_t state;      // where the deduction ends
    size_t writes;      // write commands sent
    size_t records;     // deduction records stored
  };
  const Case cases[] = {
      {"balance equal to the fee", 1, 1250, nullptr, kPayByCardDeducted, 1, 1},
      {"type 2 card", 2, 5000, nullptr, kPayByCardDeducted, 1, 1},
      {"one fen short", 1, 1249, nullptr, kPayByCardRefused, 0, 0},
      {"no read reply", 1, 5000, [](cardsim::Script &s) { s.read.push_back(cardsim::Silent()); },
       kPayByCardReadFailed, 0, 0},
      {"read refused", 1, 5000, [](cardsim::Script &s) { s.read.push_back(cardsim::Result(0x01)); },
       kPayByCardReadFailed, 0, 0},
      {"read reply too short for its balance", 1, 5000,
       [](cardsim::Script &s) { s.read.push_back(cardsim::CutTo(20)); }, kPayByCardReadFailed, 0, 0},
      {"unknown card type", 9, 5000, nullptr, kPayByCardReadFailed, 0, 0},
      {"type 3 card refused before the write", 3, 5000, nullptr, kPayByCardRefused, 0, 0},
      {"type 4 card refused before the write", 4, 5000, nullptr, kPayByCardRefused, 0, 0},
      // A write whose outcome is unknown is settled by reading the card
      // again, never by a second write on a card that may have paid.
      {"no write reply, the card untouched: read again, then written again", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::Silent()); }, kPayByCardDeducted, 2, 1},
      {"write reply lost, the card charged: read again and recorded", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::Lost()); }, kPayByCardDeducted, 1, 1},
      {"write reply lost and the card gone: payment failed, no second write", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::RemovesCard(cardsim::Lost())); }, kPayByCardUnsettled, 1,
       0},
      {"write reply without a result byte: read again and recorded", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::CutTo(1)); }, kPayByCardDeducted, 1, 1},
      {"write reply repeated at once: one record", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::Twice()); }, kPayByCardDeducted, 1, 1},
      {"card moved", 1, 5000, [](cardsim::Script &s) { s.write.push_back(cardsim::Result(0x13)); },
       kPayByCardRefused, 1, 0},
      {"write failed otherwise", 1, 5000, [](cardsim::Script &s) { s.write.push_back(cardsim::Result(0x22)); },
       kPayByCardRefused, 1, 0},
      {"result-0 write reply cut short: the card paid, recorded", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::CutTo(100)); }, kPayByCardDeducted, 1, 1},
      {"result-0 write reply with the result only", 1, 5000,
       [](cardsim::Script &s) { s.write.push_back(cardsim::CutTo(2)); }, kPayByCardDeducted, 1, 1},
      {"bad frames before each reply", 1, 5000,
       [](cardsim::Script &s) {
         s.read.push_back(cardsim::AfterBad({BadFrame::kCrcHigh, BadFrame::kOversizeLen}));
         s.write.push_back(cardsim::AfterBad({BadFrame::kCrcLow, BadFrame::kWrongEnd}));
       },
       kPayByCardDeducted, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);  // no write of an earlier case left to settle
    SetUp();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    sent.clear();
    Device_ClearServerRequests();
    const size_t writesBefore = reader.received(0x88).size();
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.cardType = c.cardType;
      s.balance = c.balance;
      if (c.script) c.script(s);
    });
    Ready();
    lane.ClearOutputs();
    Deduct(1250);
    const auto final = [](uint8_t s) {
      return s == kPayByCardDeducted || s == kPayByCardReadFailed || s == kPayByCardRefused ||
             s == kPayByCardUnsettled;
    };
    for (int i = 0; i < 400 && !final(pPayByCardStatus->ucStatus); ++i) Steps(1);
    EXPECT_EQ(pPayByCardStatus->ucStatus, c.state);
    EXPECT_EQ(Sent(0x88), c.writes);
    EXPECT_EQ(Stored().size(), c.records);
    EXPECT_EQ(Mailbox(), c.records == 1 ? std::vector<uint8_t>{0x3D} : std::vector<uint8_t>{})
        << "0x3D posted with the record";
    if (c.writes >= 1) {
      const auto writes = reader.received(0x88);
      ASSERT_EQ(writes.size(), writesBefore + c.writes);
      EXPECT_EQ(cardsim::DecodeWrite(writes.back())->amount, 1250u);
    }
    // The card paid exactly what was recorded.
    // (Left unsettled, the card paid: the serial number is logged for
    // reconciliation.)
    EXPECT_EQ(reader.current().balance,
              c.balance - (c.records == 1 || c.state == kPayByCardUnsettled ? 1250u : 0u));
    Steps(1);  // a settled write is cleared from the file in the step after
    EXPECT_EQ(InFlightSaved() == "1", c.state == kPayByCardUnsettled) << "the write stays saved only while unsettled";
  }
}

TEST_F(CardReader, NoReplyWaitsFifteenSeconds) {
  reader.script([](cardsim::Script &s) {
    s.initialize.push_back(cardsim::Silent());
    s.read.push_back(cardsim::Silent());
  });
  Steps(1);
  Steps(140);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardAwaitInit) << "still waiting after 14 s";
  ASSERT_TRUE(StepsUntil(kPayByCardReady, 20));
  EXPECT_EQ(Sent(0x86), 2u) << "initialise again after 15 s";

  Deduct(100);
  Steps(140);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardDeduct);
  EXPECT_TRUE(StepsUntil(kPayByCardReadFailed, 3));
}

TEST_F(CardReader, DeductionRecordCarriesTheNoticeAndTheReadersFields) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  reader.script([](cardsim::Script &s) { s.balance = 0x01020304; });
  Ready();
  Deduct(1250);
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 5));
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u);
  const PayByCardRecordEntry &r = records[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.ucVehiclePlateNumber), 7), "TEST123");
  EXPECT_EQ(uint32_t{r.ulDateTime}, 1773561900u);  // packed: copied out
  EXPECT_EQ(r.PlateType, 4);
  EXPECT_EQ(uint32_t{r.Minutes}, 95u);
  EXPECT_EQ(uint16_t{r.ParkingFee}, 130);
  EXPECT_EQ(uint16_t{r.RealFee}, 125);
  EXPECT_EQ(uint16_t{r.Discount}, 5);
  EXPECT_EQ(uint16_t{r.Payed}, 0);
  EXPECT_EQ(r.DeductType, 1);
  EXPECT_EQ(r.InfoVersion, 1);
  EXPECT_EQ(r.RecordType, 0);

  // DeductInfo as the reader's fields lie: W n = write reply byte n, R n =
  // read reply byte n (the stand-in puts n at position n).
  Bytes want(150, 0);
  auto w = [&](size_t at, int first, int last) {
    for (int p = first; p <= last; ++p) want[at + static_cast<size_t>(p - first)] = ReplyByte(p);
  };
  auto text = [&](size_t at, const std::string &t) { memcpy(want.data() + at, t.data(), t.size()); };
  w(0, 79, 82);
  text(4, "07");
  // R 32-35: the balance's high byte (frame byte 32), then bytes 33-35.
  const uint32_t r32 = 0x01u | (33u << 8) | (34u << 16) | (35u << 24);
  char digits[16];
  snprintf(digits, sizeof digits, "%010u", r32);
  text(6, digits);
  w(16, 84, 94);
  w(27, 127, 132);
  w(33, 97, 104);
  w(41, 105, 112);
  w(49, 113, 120);
  w(57, 121, 126);
  w(63, 141, 148);
  w(71, 95, 96);
  text(109, "0");
  w(110, 65, 66);
  text(112, "123456789abc");
  w(124, 71, 78);
  text(132, "88");
  w(134, 149, 150);
  EXPECT_EQ(Bytes(r.DeductInfo, r.DeductInfo + 150), want);
}

TEST_F(CardReader, TradeSerialNumbersContinueFromTheFile) {
  ASSERT_NO_FATAL_FAILURE(WriteSerialFile("41"));
  Ready();
  for (int i = 0; i < 2; ++i) {
    Deduct(100);
    ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 5));
  }
  const auto writes = reader.received(0x88);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(cardsim::DecodeWrite(writes[0])->tradeSerialNo, 42);
  EXPECT_EQ(cardsim::DecodeWrite(writes[1])->tradeSerialNo, 43);
  EXPECT_EQ(BF_IniReadProfileInt(PayByCard_ParameterSection, PayByCard_ParameterKey, -1, PayByCard_ParameterFileName),
            43);

  // The number is stored before the write goes out, also when the write
  // then fails.
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::Silent()); });
  Deduct(100);
  Steps(3);
  EXPECT_EQ(reader.received(0x88).size(), 3u);
  EXPECT_EQ(BF_IniReadProfileInt(PayByCard_ParameterSection, PayByCard_ParameterKey, -1, PayByCard_ParameterFileName),
            44);
}

TEST_F(CardReader, NoWriteWhenTheSerialNumberCannotBeStored) {
  Ready();
  // A directory where the settings file should be: it cannot be written.
  ASSERT_EQ(mkdir(PayByCard_ParameterFileName, 0755), 0);
  Deduct(100);
  Steps(20);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardRefused);
  EXPECT_EQ(Sent(0x88), 0u);
  rmdir(PayByCard_ParameterFileName);
}

TEST_F(CardReader, OnlyWhileTheReaderIsTheConfiguredDevice) {
  Ready();
  lane.Dynamic().ExistFlag_ReserveRS485 = '1';  // the gate board now
  pPayByCardStatus->ucStatus = kPayByCardInitialize;
  Deduct(100);
  sent.clear();
  Steps(200);
  EXPECT_TRUE(sent.empty()) << "no command goes to the gate board";
  lane.Dynamic().ExistFlag_ReserveRS485 = '2';
  Steps(1);
  EXPECT_EQ(Sent(0x87), 1u);
}

// ---- money moves once ---------------------------------------------------------------

// The write's own reply, after the 15 s wait, still settles it while the
// card is being read again: the deduction is recorded with the reader's
// fields, the card written once.
TEST_F(CardReader, AWriteReplyAfterTheWaitStillSettlesTheWrite) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::Late(1)); });
  Ready();
  Deduct(1250);
  ASSERT_TRUE(StepsUntil(kPayByCardSettle, 20)) << "no reply within 15 s: the card is read again";
  reader.script([](cardsim::Script &s) { s.read.push_back(cardsim::Late(1)); });
  Steps(1);
  ASSERT_EQ(Sent(0x87), 2u);
  DeliverHeldReplies();  // the write's reply first, then the read's
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 2));
  EXPECT_EQ(Sent(0x88), 1u);
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Bytes(records[0].DeductInfo, records[0].DeductInfo + 4),
            (Bytes{ReplyByte(79), ReplyByte(80), ReplyByte(81), ReplyByte(82)}))
      << "the write reply's own fields";
  EXPECT_EQ(reader.current().balance, 10000u - 1250u);
  EXPECT_EQ(Mailbox(), std::vector<uint8_t>{0x3D});
  Steps(1);
  EXPECT_EQ(InFlightSaved(), "0");
}

// Only a reply whose sequence number answers the command in flight is
// taken. Vehicle B's card is read and written after vehicle A's: the
// reader repeats A's read (the balance before A paid) and A's write success
// before B's own answers, and neither opens for B.
TEST_F(CardReader, RepliesToEarlierCommandsAreDropped) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  reader.script([](cardsim::Script &s) { s.balance = 2000; });
  Ready();
  Deduct(1250, "A11111");
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 5));
  ASSERT_EQ(Stored().size(), 1u);
  Mailbox();

  // B's read: A's old reply (2000 fen) comes first, then B's own (750).
  reader.script([](cardsim::Script &s) { s.read.push_back(cardsim::RepeatOlder()); });
  Deduct(1250, "B22222");
  Steps(5);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardRefused) << "750 fen do not pay 12.5 yuan";
  EXPECT_EQ(Sent(0x88), 1u) << "nothing written on the stale balance";

  // B's write: A's old success comes first, then B's own answer, card moved.
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.write.push_back(cardsim::RepeatOlder(cardsim::Result(0x13)));
  });
  Deduct(1250, "B22222");
  Steps(5);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardRefused);
  EXPECT_EQ(Sent(0x88), 2u);
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u) << "no deduction for B, who did not pay";
  EXPECT_EQ(PlateOf(records[0]), "A11111");
  EXPECT_TRUE(Mailbox().empty());
  EXPECT_EQ(reader.current().balance, 5000u);
  EXPECT_NE(lane.Log().find(jux::test::Gbk("序号=")), std::string::npos) << "the dropped replies are logged";
}

// A second payment notice while the write is on its way: the deduction
// records the order it started with.
TEST_F(CardReader, ADeductionRecordsTheOrderItStartedWith) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::Late(1)); });
  Ready();
  Deduct(1250, "B12345");
  for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
  ASSERT_EQ(Sent(0x88), 1u);
  // The lane's notice now names another vehicle and fee.
  BusinessFlowInfoType &b = lane.Lane();
  memset(b.tPaymentNotice.ucVehiclePlateNumber, 0, 10);
  memcpy(b.tPaymentNotice.ucVehiclePlateNumber, "C54321", 6);
  b.tPaymentNotice.RealFee = 10;
  b.tPaymentNotice.Minutes = 7;
  b.ulNoticeCaptureTime = 1773569999;
  DeliverHeldReplies();
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 2));
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PlateOf(records[0]), "B12345");
  EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
  EXPECT_EQ(uint32_t{records[0].Minutes}, 95u);
  EXPECT_EQ(uint32_t{records[0].ulDateTime}, 1773561900u);
  EXPECT_EQ(cardsim::DecodeWrite(reader.received(0x88)[0])->amount, 1250u);
}

// What the reader tells a payment notice: the plate of the order it only
// reads a card for (all zero before its read has gone out), so that another
// vehicle's notice may take it; nothing once a write may have taken money
// (the write on its way, an earlier write unsettled), nor while it is
// ready, nor when the port serves another device.
TEST_F(CardReader, OnlyAReadWithNothingWrittenGivesWayToAnotherNotice) {
  auto readingFor = [] {
    const unsigned char *p = PayByCard_OnlyReadingFor();
    return p == nullptr ? std::string("none") : lanetest::PlateOf(p);
  };
  reader.script([](cardsim::Script &s) {
    s.cardPresent = false;
    s.waitForCardMs = 60000;  // the read waits for a card
    s.write.push_back(cardsim::Late(60000));
  });
  Ready();
  EXPECT_EQ(readingFor(), "none") << "ready";
  Deduct(1250, "B12345");
  EXPECT_EQ(readingFor(), "") << "its read not sent yet";
  Steps(1);
  ASSERT_EQ(Sent(0x87), 1u);
  ASSERT_EQ(pPayByCardStatus->ucStatus, kPayByCardDeduct);
  EXPECT_EQ(readingFor(), "B12345") << "reading for its order";
  lane.Dynamic().ExistFlag_ReserveRS485 = '3';
  EXPECT_EQ(readingFor(), "none") << "the port serves another device";
  lane.Dynamic().ExistFlag_ReserveRS485 = '2';
  pPayByCardStatus->tInFlight.bActive = true;
  EXPECT_EQ(readingFor(), "none") << "an earlier write unsettled";
  pPayByCardStatus->tInFlight.bActive = false;

  // The card comes: read, then written; the write's reply is late.
  reader.script([](cardsim::Script &s) { s.cardPresent = true; });
  Deduct(1250, "B12345");
  for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
  ASSERT_EQ(Sent(0x88), 1u);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardWrite);
  EXPECT_EQ(readingFor(), "none") << "the write may have taken money";
}

// A write whose outcome the card could not tell is followed by no other
// write for that vehicle, however often the lane asks for the card: the
// driver is told the payment failed, and once the card is back its balance
// settles the write.
TEST_F(CardReader, AnUnsettledWriteIsNeverFollowedByASecondWriteForThatVehicle) {
  Business_SetPaymentHooks(nullptr);  // the real reader behind the payment states
  struct Case {
    const char *name;
    cardsim::Answer write;  // the first write's fate; the card then leaves
    size_t writes;          // in all, once the card is back
  } cases[] = {
      {"the card paid: recorded once it is back", cardsim::RemovesCard(cardsim::Lost()), 1},
      {"the write never reached the card: written again once it is back", cardsim::RemovesCard(cardsim::Silent()), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    sent.clear();
    rx.clear();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.write.push_back(c.write);
    });
    const size_t writesBefore = reader.received(0x88).size();
    Ready();
    Deduct(1250);
    BusinessFlowInfoType &b = lane.Lane();
    b.tPaymentNotice.ucPayMethod = 0x01;  // WeChat scan
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, "TEST123", 7);
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
    b.ucSubStatus = 0;
    lane.ClearOutputs();
    auto step = [&] {
      Steps(1);
      lane.Step();
    };
    // 15 s without a reply, the card read again and gone; then the lane
    // keeps asking for it for half a minute.
    for (int i = 0; i < 500; ++i) step();
    EXPECT_EQ(reader.received(0x88).size(), writesBefore + 1) << "no second write";
    EXPECT_FALSE(lane.Opened());
    EXPECT_TRUE(lane.Mentions("扣款失败")) << "the driver is told the payment failed";
    EXPECT_GE(Sent(0x87), 3u) << "the card is asked for again";
    EXPECT_TRUE(Stored().empty());
    EXPECT_NE(lane.Log().find(jux::test::Gbk("待对账")), std::string::npos) << "logged for reconciliation";

    reader.script([](cardsim::Script &s) { s.cardPresent = true; });
    for (int i = 0; i < 50 && !lane.Opened(); ++i) step();
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_EQ(reader.received(0x88).size(), writesBefore + c.writes);
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_EQ(reader.current().balance, 10000u - 1250u) << "the card paid once";
  }
}

// The write in flight is saved before it goes out, so a restart right
// after the reader took it (kill -9) settles it once the reader is ready.
TEST_F(CardReader, AWriteInFlightAtARestartIsSettledAtStartUp) {
  struct Case {
    const char *name;
    cardsim::Answer write;
    size_t records;
    bool stillSaved;  // left for reconciliation
  } cases[] = {
      {"the card paid: recorded and uploaded", cardsim::Lost(), 1, false},
      {"the write never reached the card: nothing", cardsim::Silent(), 0, false},
      {"the card gone: logged for reconciliation", cardsim::RemovesCard(cardsim::Lost()), 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    sent.clear();
    rx.clear();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.write.push_back(c.write);
    });
    Ready();
    Deduct(1250, "B12345");
    for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
    ASSERT_EQ(Sent(0x88), 1u);
    Restart();
    Mailbox();
    ASSERT_TRUE(StepsUntil(kPayByCardReady, 40));
    Steps(1);
    const auto records = Stored();
    ASSERT_EQ(records.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(PlateOf(records[0]), "B12345");
      EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
      EXPECT_EQ(uint32_t{records[0].ulDateTime}, 1773561900u);
      EXPECT_EQ(records[0].DeductType, 1);
      EXPECT_EQ(Mailbox(), std::vector<uint8_t>{0x3D});
    }
    EXPECT_EQ(InFlightSaved() == "1", c.stillSaved);
    EXPECT_EQ(Sent(0x88), 1u) << "never written at start-up";
    if (c.stillSaved) {
      EXPECT_NE(lane.Log().find(jux::test::Gbk("待对账")), std::string::npos);
    }
  }
}

// Killed after the record was stored but before the saved write was
// cleared: the start-up finds the record and stores no second one.
TEST_F(CardReader, AStoredDeductionIsNotRecordedAgainAtStartUp) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  Ready();
  Deduct(1250, "B12345");
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 5));
  ASSERT_EQ(Stored().size(), 1u);
  ASSERT_EQ(BF_IniWriteProfileString(PayByCard_WriteSection, "InFlight", "1", PayByCard_ParameterFileName), 1);
  Restart();
  ASSERT_TRUE(StepsUntil(kPayByCardReady, 40));
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(InFlightSaved(), "0");
  EXPECT_EQ(Sent(0x87), 2u) << "the card was read to settle it";
}

// The trade serial number goes on from the stored one (65535 wraps to 0);
// while the stored one cannot be read nothing is written, so no number is
// used twice.
TEST_F(CardReader, NoWriteWhileTheStoredTradeSerialNumberCannotBeRead) {
  struct Case {
    const char *name;
    const char *file;  // nullptr: no file
    int next;          // -1: refused
  } cases[] = {
      {"no file yet", nullptr, 1},
      {"a number", "[Pay By Card]\npPayByCardStatus->TradeSerialNo=41\n", 42},
      {"the last number", "[Pay By Card]\npPayByCardStatus->TradeSerialNo=65535\n", 0},
      {"not a number", "[Pay By Card]\npPayByCardStatus->TradeSerialNo=4x1\n", -1},
      {"empty", "[Pay By Card]\npPayByCardStatus->TradeSerialNo=\n", -1},
      {"out of range", "[Pay By Card]\npPayByCardStatus->TradeSerialNo=70000\n", -1},
      {"the key missing", "[Pay By Card]\nsomething=else\n", -1},
      {"an empty file", "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    sent.clear();
    rx.clear();
    if (c.file != nullptr) jux::test::WriteFile(PayByCard_ParameterFileName, c.file);
    const size_t writesBefore = reader.received(0x88).size();
    Ready();
    Deduct(100);
    for (int i = 0; i < 20 && pPayByCardStatus->ucStatus != kPayByCardDeducted &&
                    pPayByCardStatus->ucStatus != kPayByCardRefused;
         ++i) {
      Steps(1);
    }
    const auto writes = reader.received(0x88);
    if (c.next < 0) {
      EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardRefused);
      EXPECT_EQ(writes.size(), writesBefore) << "nothing written";
    } else {
      EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardDeducted);
      ASSERT_EQ(writes.size(), writesBefore + 1);
      EXPECT_EQ(cardsim::DecodeWrite(writes.back())->tradeSerialNo, c.next);
    }
  }
}

// A full deduction table: no money is taken that could not be recorded,
// and a deduction that met a full table after the write is kept and stored
// once there is room, then uploaded.
TEST_F(CardReader, AFullDeductionTableLosesNoDeduction) {
  ASSERT_EQ(PayByCardRecord_Initialize(), 0);
  ASSERT_NE(PayByCardRecord_GetCount(1), 255);
  Ready();
  ASSERT_NO_FATAL_FAILURE(FillDeductionTable());
  Deduct(1250, "B12345");
  Steps(5);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardRefused);
  EXPECT_EQ(Sent(0x88), 0u) << "nothing taken that could not be stored";

  // Room when the write goes out; full again before its reply is stored.
  ASSERT_NO_FATAL_FAILURE(RoomAgain());
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::Late(1)); });
  Deduct(1250, "B12345");
  for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
  ASSERT_EQ(Sent(0x88), 1u);
  ASSERT_NO_FATAL_FAILURE(FillDeductionTable());
  Mailbox();
  DeliverHeldReplies();
  ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 2)) << "the card paid: the vehicle may go";
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(PayByCardRecord_KeptCount(), 1u);
  EXPECT_TRUE(Mailbox().empty());
  EXPECT_EQ(InFlightSaved(), "1") << "saved until its record is stored";

  // The device step stores it again once a second; once there is room it
  // is stored and its upload posted.
  for (int i = 0; i < 20; ++i) {
    StepDevices(Vehicle());
    Steps(1);
  }
  EXPECT_TRUE(Stored().empty());
  ASSERT_NO_FATAL_FAILURE(RoomAgain());
  for (int i = 0; i < 20 && Stored().empty(); ++i) {
    StepDevices(Vehicle());
    Steps(1);
  }
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PlateOf(records[0]), "B12345");
  EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
  EXPECT_EQ(Mailbox(), std::vector<uint8_t>{0x3D});
  EXPECT_EQ(PayByCardRecord_KeptCount(), 0u);
  Steps(1);
  EXPECT_EQ(InFlightSaved(), "0");
}

// ---- the exit lane with the reader ---------------------------------------------------

TEST_F(CardReader, ExitPaymentOpensOnACardAndAsksAgainOnAFailure) {
  Business_SetPaymentHooks(nullptr);  // the real reader behind the payment states
  reader.script([](cardsim::Script &s) { s.balance = 1249; });
  Ready();
  Deduct(1250);
  BusinessFlowInfoType &b = lane.Lane();
  memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, "TEST123", 7);
  b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
  b.ucSubStatus = 0;
  lane.ClearOutputs();
  auto opened = [&] { return lane.Opened(); };
  // One fen short: refused, and the lane asks the card again at once.
  for (int i = 0; i < 20; ++i) {
    Steps(1);
    lane.Step();
  }
  EXPECT_FALSE(opened());
  EXPECT_GE(Sent(0x87), 2u) << "the card is read again";
  EXPECT_EQ(Sent(0x88), 0u);
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_PAY);

  reader.script([](cardsim::Script &s) { s.balance = 5000; });
  for (int i = 0; i < 20 && !opened(); ++i) {
    Steps(1);
    lane.Step();
  }
  EXPECT_TRUE(opened());
  EXPECT_EQ(Sent(0x88), 1u);
  EXPECT_EQ(pPayByCardStatus->ucStatus, kPayByCardReady) << "the lane took the deduction";
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER);
}

// After a write whose reply was lost, the card on the reader is read
// again; only the card the write went to tells how it went. Another card
// (another number) says nothing, whatever its balance: no second write.
TEST_F(CardReader, AnUnknownWriteIsSettledOnlyByTheCardItWentTo) {
  struct Case {
    const char *name;
    cardsim::Answer write;      // what became of the first write
    bool swapped;               // another card lies on the reader when it is read again
    uint32_t otherBalance;      // that card's balance
    uint8_t state;              // where the deduction ends
    size_t writes;              // in all
    size_t records;
  } cases[] = {
      {"the same card, charged: recorded", cardsim::Lost(), false, 0, kPayByCardDeducted, 1, 1},
      {"the same card, untouched: written again", cardsim::Silent(), false, 0, kPayByCardDeducted, 2, 1},
      {"another card with the first one's balance: no second write", cardsim::Lost(), true, 5000,
       kPayByCardUnsettled, 1, 0},
      {"another card short by the fee: not taken for a charge", cardsim::Silent(), true, 5000 - 1250,
       kPayByCardUnsettled, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    sent.clear();
    const size_t chargesBefore = reader.charges().size();
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.balance = 5000;
      s.card = "X";
      s.cardNumber = 0x11223300;
      s.write.push_back(c.write);
    });
    Ready();
    Deduct(1250);
    for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
    ASSERT_EQ(Sent(0x88), 1u);
    if (c.swapped) {
      reader.script([&](cardsim::Script &s) {
        s.card = "Y";
        s.cardNumber = 0x55667700;
        s.balance = c.otherBalance;
      });
    }
    const auto final = [](uint8_t st) { return st == kPayByCardDeducted || st == kPayByCardUnsettled; };
    for (int i = 0; i < 400 && !final(pPayByCardStatus->ucStatus); ++i) Steps(1);
    EXPECT_EQ(pPayByCardStatus->ucStatus, c.state);
    EXPECT_EQ(Sent(0x88), c.writes);
    EXPECT_EQ(Stored().size(), c.records);
    const auto charges = reader.charges();
    int charged = 0;
    for (size_t i = chargesBefore; i < charges.size(); ++i) charged += static_cast<int>(charges[i].amount);
    EXPECT_LE(charged, 1250) << "no card paid twice, no second card charged";
    if (c.state == kPayByCardUnsettled) {
      EXPECT_NE(lane.Log().find(jux::test::Gbk("待对账")), std::string::npos) << "logged for reconciliation";
    }
  }
}

// A write whose outcome stayed unknown (the card went away) settles that
// vehicle's next read only within its stay; a later visit of the same
// plate pays its own fee, and the old write is a line for reconciliation.
TEST_F(CardReader, AnUnsettledWriteSettlesOnlyTheSameStay) {
  Business_SetPaymentHooks(nullptr);  // the real reader behind the payment states
  struct Case {
    const char *name;
    uint32_t later;       // seconds between the two visits
    size_t writes;        // in all
    uint16_t recorded;    // fee of the record (0.1 yuan)
  } cases[] = {
      {"back within its stay: the first write was the payment", 120, 1, 125},
      {"another visit, past the stay: this visit's fee is written", 601, 2, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    sent.clear();
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.balance = 5000;
      s.write.push_back(cardsim::RemovesCard(cardsim::Lost()));
    });
    Ready();
    Deduct(1250, "B12345");
    ASSERT_TRUE(StepsUntil(kPayByCardUnsettled, 40)) << "the write's outcome stays unknown";
    ASSERT_EQ(Sent(0x88), 1u);

    // The vehicle comes back with its card, charged 12.5 yuan since.
    lane.SetClock(lane.Clock() + c.later);
    reader.script([](cardsim::Script &s) { s.cardPresent = true; });
    Deduct(200, "B12345");
    lane.Lane().ulNoticeCaptureTime = lane.Clock();
    ASSERT_TRUE(StepsUntil(kPayByCardDeducted, 40)) << lane.Log();
    EXPECT_EQ(Sent(0x88), c.writes);
    const auto records = Stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(uint16_t{records[0].RealFee}, c.recorded);
    if (c.writes == 2) {
      EXPECT_EQ(cardsim::DecodeWrite(reader.received(0x88).back())->amount, 200u);
      EXPECT_NE(lane.Log().find(jux::test::Gbk("已过停留时限")), std::string::npos) << "for reconciliation";
    }
  }
}

// A write settled at start-up, when no vehicle waited for it: the vehicle
// still at the barrier is read again and the server's notice comes again;
// the charge settled pays it, the card is not written a second time.
TEST_F(CardReader, AChargeSettledAtStartUpPaysTheVehiclesNextNotice) {
  Business_SetPaymentHooks(nullptr);
  struct Case {
    const char *name;
    cardsim::Answer write;  // what the killed program's write did
    size_t writes;          // in all, once the vehicle has left
  } cases[] = {
      {"the card paid before the kill: let out on that charge", cardsim::Lost(), 1},
      {"the write never reached the card: written now", cardsim::Silent(), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    SetUp();
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    sent.clear();
    reader.script([&](cardsim::Script &s) {
      s = cardsim::Script{};
      s.balance = 5000;
      s.write.push_back(c.write);
    });
    Ready();
    Deduct(1250, "B12345");
    for (int i = 0; i < 10 && Sent(0x88) == 0; ++i) Steps(1);
    ASSERT_EQ(Sent(0x88), 1u);
    Restart();
    lane.Restart();
    ASSERT_TRUE(StepsUntil(kPayByCardReady, 40));
    Steps(1);

    // Read again, the server asked, its notice for the same plate: the lane
    // waits in the exit's server wait with it.
    BusinessFlowInfoType &b = lane.Lane();
    Deduct(1250, "B12345");
    pPayByCardStatus->ucStatus = kPayByCardReady;  // the notice arms the reader only when it must pay
    memset(&b.tVehicle.tPlate, 0, sizeof b.tVehicle.tPlate);
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, "B12345", 6);
    b.tVehicle.tPlate.ulDateTime = b.ulNoticeCaptureTime;
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_CONFIRM;
    b.ucSubStatus = 2;
    lane.ClearOutputs();
    lane.Step();
    if (c.writes == 2) {
      // Nothing was charged: the exit pays through the reader as usual.
      EXPECT_FALSE(lane.Opened());
      b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
      b.ucSubStatus = 0;
      pPayByCardStatus->ucFlag = 0;
      pPayByCardStatus->ucStatus = kPayByCardDeduct;
      for (int i = 0; i < 50 && !lane.Opened(); ++i) {
        Steps(1);
        lane.Step();
      }
    }
    EXPECT_EQ(lane.Openings(), 1);
    EXPECT_TRUE(lane.Mentions("刷卡成功")) << ::testing::PrintToString(lane.BoardTexts());
    EXPECT_EQ(Sent(0x88), c.writes);
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_EQ(reader.current().balance, 5000u - 1250u) << "the card paid once";
    SettledCharge left{};
    EXPECT_FALSE(Payment_FindSettledCharge(reinterpret_cast<const unsigned char *>("B12345\0\0\0"), lane.Clock(), &left))
        << "it paid once";
  }
}

}  // namespace
}  // namespace lane_PayByCard_test
