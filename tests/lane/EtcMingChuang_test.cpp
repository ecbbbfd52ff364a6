// The road-side unit driver on the lane harness, against the unit's stand-in
// over loopback: reads, deductions and their records, the re-sent
// transaction record, the link's watchdog, reconnects and back-off. The
// driver's timers run on the harness's ticks (ten ticks make a second);
// only the network round trips take real time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxETC.h"
#include "JuxETCMingChuang.h"
#include "JuxETCMingChuangOwed.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"
#include "JuxTestSupport.h"
#include "JuxTimer.h"
#include "RsuSim.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcMingChuang_test {

inline namespace local {

using jux::test::Gbk;
using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

constexpr uint16_t kPort = 7311;
// A GBK plate (the province character is two bytes), as units deliver it.
const std::string kPlate = "\xd4\xc1" "B12345";

void SetText(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  memcpy(field, text, strnlen(text, size));
}

size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lane with a MingChuang unit at its own loopback address (tests run in
// parallel), the stand-in listening there unless told to refuse.
class MingChuangLane : public ::testing::Test {
 protected:
  explicit MingChuangLane(const char *address = nullptr)
      : address_(address != nullptr ? address : NextAddress()), unit_(address_, kPort) {}

  static std::string NextAddress() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // One address per test: a hash of its name in 127.0.77.x.
    unsigned h = 0;
    for (const char *p = info->name(); *p != '\0'; ++p) h = h * 31 + static_cast<unsigned char>(*p);
    return "127.0.77." + std::to_string(1 + h % 250);
  }

  void SetUp() override {
    // The tick's second reaches the ETC driver as in the program's wiring.
    Timer_SetEtcDecTimeout(ETC_DecTimeout);
    unit_.script([](rsusim::Script &s) { s.heartbeatMs = 0; });  // heartbeats by the test's seconds
    auto &d = lane_.Dynamic();
    SetText(d.ETC_ParkId, sizeof d.ETC_ParkId, "4401000001");
    SetText(d.ETC_LaneId, sizeof d.ETC_LaneId, "07");
    SetText(d.ETC_MerchantId, sizeof d.ETC_MerchantId, "123456789");
    SetText(d.ETC_ParkName, sizeof d.ETC_ParkName, "Test Park");
    d.ETC_DeviceType = ETC_DEVICE_TYPE_MINGCHUANG;
    SetText(d.ETC_IP, sizeof d.ETC_IP, address_.c_str());
    d.ETC_Port = kPort;
  }

  void TearDown() override {
    lane_.Dynamic().ETC_DeviceType = 0;
    ETC_Init();  // the driver's link is closed
    Timer_SetEtcDecTimeout(nullptr);
  }

  void Install(bool listening = true) {
    if (listening) {
      ASSERT_TRUE(unit_.start());
    }
    ETC_Init();
    ASSERT_EQ(ETC_State(), ETC_STATE_IDLE);
  }

  // Main-loop steps of the driver until `done` (real time, bounded).
  bool Pump(const std::function<bool()> &done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ETC_DealProcess();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Steps for a while with nothing to wait for.
  void PumpFor(int ms) {
    Pump([] { return false; }, ms);
  }

  // One second of the lane while the unit is talking: the unit's heartbeat,
  // answered, then ten ticks.
  void TalkingSecond() {
    const size_t answered = unit_.count(0xCF);
    unit_.heartbeat();
    ASSERT_TRUE(Pump([&] { return unit_.count(0xCF) > answered; })) << "heartbeat not answered";
    lane_.Ticks(10);
  }
  void TalkingSeconds(int n) {
    for (int i = 0; i < n; ++i) TalkingSecond();
  }

  // Connected, settings sent and accepted.
  void Talking() {
    ASSERT_TRUE(Pump([] {
      const MingChuangLinkView v = MingChuang_Link();
      return v.Status == MC_LINK_TALKING && v.preventResend == 0;
    })) << "link not up";
  }

  void PaymentNotice(uint16_t fee) {
    BusinessFlowInfoType &b = lane_.Lane();
    memset(&b.tPaymentNotice, 0, sizeof b.tPaymentNotice);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, kPlate.data(), 8);
    b.tPaymentNotice.ucReserved = 2;
    b.tPaymentNotice.Minutes = 95;
    b.tPaymentNotice.ParkingFee = 150;
    b.tPaymentNotice.RealFee = fee;
    b.tPaymentNotice.Discount = 25;
    b.tPaymentNotice.Payed = 0;
    b.ulNoticeCaptureTime = lane_.Clock() - 5;
    b.ucNoticeVirtualFlag = 3;
  }

  // The exit vehicle waits at the barrier for the unit to deduct its fee
  // (the server link's hand-off on a notice that names ETC).
  void PayingAtTheBarrier(uint16_t fee) {
    PaymentNotice(fee);
    BusinessFlowInfoType &b = lane_.Lane();
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, kPlate.data(), kPlate.size());
    b.tPaymentNotice.ucPayMethod = 0x20;
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
    b.ucSubStatus = 0;
    ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  }
  size_t UploadPosts() const { return static_cast<size_t>(std::count(lane_.Posts().begin(), lane_.Posts().end(), 0x3D)); }
  // Everything the unit sent before now has been taken: a heartbeat sent
  // behind it is answered.
  void Settle() { TalkingSecond(); }

  // Deductions not yet confirmed to the unit (kind 2) or not yet
  // acknowledged by the server (kind 1: every stored one, here).
  static std::vector<PayByCardRecordEntry> UnconfirmedRecords(uint8_t kind = 2) {
    std::vector<PayByCardRecordEntry> out;
    uint8_t rows[4 * PayByCardRecord_ReadSize];
    const uint8_t n = PayByCardRecord_FindRecordEx(rows, 4, kind);
    for (uint8_t i = 0; i < n && n != 255; ++i) {
      PayByCardRecordEntry e{};
      memcpy(&e, rows + i * PayByCardRecord_ReadSize, PayByCardRecord_ReadSize);
      out.push_back(e);
    }
    return out;
  }

  // The program killed (kill -9) and started again: the driver's memory and
  // its connection are gone, the settings file and the tables stay.
  void RestartDriver() {
    ETC_SetHandOffClosed(false);
    pPayByETCStatus->usTimeOut.store(0);
    ETC_SetState(ETC_STATE_IDLE);
    MingChuang_Init();
  }
  // The unit's transaction bytes of its last 0xB5 as the lane logs them.
  std::string TransactionHex() const {
    std::string hex;
    char two[4];
    for (const uint8_t b : unit_.lastTransaction()) {
      snprintf(two, sizeof two, "%02x ", b);
      hex += two;
    }
    return hex.substr(0, 3 * 8);  // its start is enough to tell it
  }

  LaneHarness lane_;
  std::string address_;
  rsusim::RsuSim unit_;
};

TEST_F(MingChuangLane, ConnectsSendsTheLaneSettingsAndNumbersFramesOneToNine) {
  lane_.Dynamic().ParaBusiness_RoadWayType = 2;  // an exit lane
  Install();
  Talking();
  EXPECT_EQ(pDeviceParameterRunningInfo->ParaCommunication_Status & ETC_STATUS_LINK_DOWN, 0);
  ASSERT_TRUE(unit_.waitFor(0xC3, 1, 1000));
  auto settings = rsusim::DecodeSettings(unit_.received().all()[0].data);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->merchantId, "123456789");
  EXPECT_EQ(settings->parkId, "4401000001");
  EXPECT_EQ(settings->parkName, "Test Park");
  EXPECT_EQ(settings->direction, 4);
  EXPECT_EQ(settings->laneId, "07");

  // Nine heartbeat answers follow the settings: sequence 1..9, then 1 again.
  TalkingSeconds(9);
  const auto frames = unit_.received().all();
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].seq, i < 9 ? i + 1 : 1) << i;

  // A parameter list that leaves the unit as it is sends the settings again.
  ETC_Init();
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC3) == 2; }));
  EXPECT_EQ(unit_.connection_count(), 1);
}

TEST_F(MingChuangLane, ReadFillsTheVehicleAndClosesTheAntenna) {
  unit_.script([](rsusim::Script &s) {
    s.read.plate = kPlate;
    s.read.colour = 1;
    s.read.type = 2;
    s.read.balance = 98765;
    s.split = true;  // every answer arrives in two parts
  });
  Install();
  Talking();
  ETC_SetState(ETC_STATE_READ_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_READ_OK; }));
  const VehiclePlateEntry &v = lane_.Lane().tVehicle.tPlate;
  EXPECT_EQ(PlateOf(v.ucVehiclePlateAuxNumber), kPlate);
  EXPECT_EQ(v.ucEtcMatch, 2);
  EXPECT_EQ(v.ucObuPlateColor, 1);
  EXPECT_EQ(v.ucObuPlateType, 2);
  EXPECT_EQ(uint32_t{v.ulBalance}, 98765u);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC4) == 2; }));
  const auto frames = unit_.received().all();
  EXPECT_EQ(frames[frames.size() - 1].data, (rsusim::Bytes{0xC4, 0x00}));
}

TEST_F(MingChuangLane, ReadWithoutAnswerFailsAfterTwoSecondsAndRemovedUnitsAreRefused) {
  struct Case {
    const char *name;
    std::function<void(rsusim::Script &)> script;
  };
  const Case cases[] = {
      {"no answer", [](rsusim::Script &s) { s.answerReads = false; }},
      {"on-board unit removed from its vehicle", [](rsusim::Script &s) {
         s.read.plate = kPlate;
         s.read.removal = 1;
       }},
      {"bad CRC, then a heartbeat in the same segment", [](rsusim::Script &s) {
         s.read.plate = kPlate;
         s.badCrcFrames = 1;
         s.join = true;
       }},
  };
  Install();
  Talking();
  // The maker's test host is not configured: removed units stay refused.
  EXPECT_EQ(MingChuang_Link().disassemblyEnable, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unit_.script([](rsusim::Script &s) { s = rsusim::Script{}; s.heartbeatMs = 0; });
    unit_.script(c.script);
    const size_t closes = unit_.count(0xC4);
    ETC_SetState(ETC_STATE_READ_REQUEST);
    ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_READING; }));
    PumpFor(100);
    TalkingSecond();
    PumpFor(50);
    EXPECT_EQ(ETC_State(), ETC_STATE_READING);
    TalkingSecond();
    ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_READ_TIMEOUT; }));
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC4) >= closes + 2; }));  // read, then close
    EXPECT_EQ(lane_.Lane().tVehicle.tPlate.ucEtcMatch, 0);
    ETC_SetState(ETC_STATE_IDLE);
  }
}

TEST_F(MingChuangLane, DeductionStoresTheRecordPostsItAndResendsItUntilTheUnitConfirms) {
  unit_.script([](rsusim::Script &s) { s.recordRefusals = 2; });
  lane_.CloudLink(48);
  Install();
  Talking();
  PaymentNotice(125);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
  auto deduct = rsusim::DecodeDeduct(unit_.received().all().back().data);
  ASSERT_TRUE(deduct);
  EXPECT_EQ(deduct->amountFen, 1250u);

  // Stored with the notice, the transaction number and the unit's bytes.
  auto records = UnconfirmedRecords();
  ASSERT_EQ(records.size(), 1u);
  const PayByCardRecordEntry &r = records[0];
  EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), kPlate);
  EXPECT_EQ(uint32_t{r.ulDateTime}, lane_.Clock() - 5);
  EXPECT_EQ(r.PlateType, 2);
  EXPECT_EQ(uint32_t{r.Minutes}, 95u);
  EXPECT_EQ(uint16_t{r.ParkingFee}, 150);
  EXPECT_EQ(uint16_t{r.RealFee}, 125);
  EXPECT_EQ(uint16_t{r.Discount}, 25);
  EXPECT_EQ(r.DeductType, 2);
  EXPECT_EQ(r.InfoVersion, 1);
  EXPECT_EQ(r.RecordType, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.DeductInfo), 26), deduct->txNo);
  const auto tx = unit_.lastTransaction();
  ASSERT_EQ(tx.size(), 83u);
  EXPECT_EQ(0, memcmp(r.DeductInfo + 26, tx.data(), 83));
  EXPECT_EQ(r.DeductInfo[109], 0);

  // Posted once to the server, and acknowledged to the unit with its id.
  EXPECT_EQ(std::count(lane_.Posts().begin(), lane_.Posts().end(), 0x3D), 1);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC1) == 1; }));
  for (const auto &f : unit_.received().all()) {
    if (f.data[0] == 0xC1) {
      EXPECT_EQ(f.data, (rsusim::Bytes{0xC1, 0x12, 0x34, 0x56, 0x78, 0x00}));
    }
  }
  EXPECT_EQ(MingChuang_Link().unSendedCount, 1);

  // The lane takes the result; the record goes to the unit at once, and
  // again every 16 s while the unit refuses it.
  ETC_SetState(ETC_STATE_IDLE);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC7) == 1; }));
  for (const auto &f : unit_.received().all()) {
    if (f.data[0] != 0xC7) continue;
    ASSERT_EQ(f.data.size(), 110u);
    EXPECT_EQ(0, memcmp(f.data.data() + 1, r.DeductInfo, 109));
  }
  TalkingSeconds(15);
  EXPECT_EQ(unit_.count(0xC7), 1u);
  TalkingSecond();
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC7) == 2; }));
  TalkingSeconds(16);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC7) == 3; }));
  // The third is accepted: confirmed to the unit, no more re-sending.
  ASSERT_TRUE(Pump([] { return MingChuang_Link().unSendedCount == 0; }));
  EXPECT_TRUE(UnconfirmedRecords().empty());
  TalkingSeconds(17);
  PumpFor(50);
  EXPECT_EQ(unit_.count(0xC7), 3u);
  EXPECT_EQ(std::count(lane_.Posts().begin(), lane_.Posts().end(), 0x3D), 1);
}

TEST_F(MingChuangLane, FailedOrShortDeductionRepliesGiveTheFailedStateAndNoRecord) {
  struct Case {
    const char *name;
    rsusim::Bytes reply;  // sent by the test in place of the unit's own
  };
  const uint8_t obu[4] = {1, 2, 3, 4};
  uint8_t tx[83] = {};
  rsusim::Bytes shortReply = rsusim::DeductReply(0, obu, tx);
  shortReply.resize(40);  // "success", but cut before the transaction ends
  const Case cases[] = {
      {"refused by the card", rsusim::DeductReply(3, obu, tx)},
      {"reply shorter than its fields", shortReply},
  };
  unit_.script([](rsusim::Script &s) { s.answerDeducts = false; });
  lane_.CloudLink(48);
  Install();
  Talking();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PaymentNotice(50);
    const size_t closes = unit_.count(0xC4);
    ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) >= 1 && ETC_State() == ETC_STATE_DEDUCTING; }));
    unit_.sendData(c.reply);
    ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_FAILED; }));
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC4) == closes + 1; }));
    EXPECT_TRUE(UnconfirmedRecords().empty());
    EXPECT_EQ(std::count(lane_.Posts().begin(), lane_.Posts().end(), 0x3D), 0);
    ETC_SetState(ETC_STATE_IDLE);
  }
}

TEST_F(MingChuangLane, DeductionAnsweredAfterItsTimeOutIsStillRecorded) {
  unit_.script([](rsusim::Script &s) {
    s.answerDeducts = false;
    s.ackRecordResult = 0;  // the unit takes the record with the acknowledgement
  });
  lane_.CloudLink(48);
  Install();
  Talking();
  PaymentNotice(125);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));
  TalkingSeconds(5);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_TIMEOUT; }));
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC4) == 1; }));  // antenna closed
  EXPECT_TRUE(UnconfirmedRecords().empty());

  // The card was charged after all: a record, an upload; the state stays.
  const uint8_t obu[4] = {9, 9, 9, 9};
  uint8_t tx[83];
  memset(tx, 0x42, sizeof tx);
  unit_.script([](rsusim::Script &s) { s.answerDeducts = true; });
  unit_.sendData(rsusim::DeductReply(9, obu, tx));
  ASSERT_TRUE(Pump([] { return MingChuang_Link().unSendedCount == 1; }));
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_TIMEOUT);
  const auto records = UnconfirmedRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].DeductInfo[26], 0x42);
  EXPECT_EQ(std::count(lane_.Posts().begin(), lane_.Posts().end(), 0x3D), 1);
}

TEST_F(MingChuangLane, FiveSilentSecondsCloseTheLinkAndItComesBackWithTheSettings) {
  Install();
  Talking();
  ASSERT_EQ(unit_.connection_count(), 1);
  // Four silent seconds are within the watchdog.
  lane_.Ticks(40);
  PumpFor(100);
  EXPECT_EQ(MingChuang_Link().Status, MC_LINK_TALKING);
  lane_.Ticks(10);
  ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_CONNECT; }));
  EXPECT_EQ(MingChuang_Link().usTimeOut, 5);
  EXPECT_NE(lane_.Log().find("DealRefresh UnLink"), std::string::npos);
  // Rebuilt five seconds later, the settings sent again.
  lane_.Ticks(40);
  PumpFor(100);
  EXPECT_EQ(unit_.connection_count(), 1);
  lane_.Ticks(10);
  ASSERT_TRUE(unit_.wait_connections(2, 100) || Pump([&] { return unit_.connection_count() == 2; }));
  Talking();
  EXPECT_EQ(unit_.count(0xC3), 2u);
}

TEST_F(MingChuangLane, ASilentUnitHasFiveSecondsForItsFirstFrame) {
  // The watchdog starts when the talk starts: a unit that has not yet
  // answered the settings is not dropped at the first empty receive.
  unit_.script([](rsusim::Script &s) { s.silent = true; });
  Install();
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC3) == 1; }));
  PumpFor(200);
  lane_.Ticks(40);
  PumpFor(100);
  EXPECT_EQ(MingChuang_Link().Status, MC_LINK_TALKING);
  EXPECT_EQ(lane_.Log().find("DealRefresh UnLink"), std::string::npos);
  lane_.Ticks(10);
  ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_CONNECT; }));
  EXPECT_EQ(unit_.connection_count(), 1);
}

TEST_F(MingChuangLane, AUnitThatTakesNothingIsDroppedOnceTheWatchdogHasRunOut) {
  // Connections complete but nothing is ever read: the unit's small
  // receive window fills and the lane's sends back up. (About 5 s: one
  // send waits out its four one-second tries.)
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int small = 2048, one = 1;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  Install(/*listening=*/false);
  ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_TALKING; }));
  lane_.Ticks(50);  // the watchdog has run out; every step has a command to send
  // Quiet while the buffers fill (a log line per frame would take longer
  // than the fill itself).
  const uint8_t logMode = Parameter_DebugPrintInformationFlag.exchange(0);
  bool dropped = false;
  int steps = 0;
  while (steps < 2000000 && !dropped) {
    ETC_SetState(ETC_STATE_READ_REQUEST);
    ETC_DealProcess();
    ++steps;
    dropped = MingChuang_Link().Status == MC_LINK_CONNECT;
  }
  Parameter_DebugPrintInformationFlag = logMode;
  close(listener);
  EXPECT_TRUE(dropped) << steps << " steps";
  // Dropped like any lost link: rebuilt 5 s later.
  EXPECT_EQ(MingChuang_Link().usTimeOut, 5);
}

TEST_F(MingChuangLane, SettingsRefusedAreSentAgainFiveSecondsLater) {
  unit_.script([](rsusim::Script &s) { s.settingsResult = 1; });
  Install();
  // Refused: back to the settings state, 5 s to wait.
  ASSERT_TRUE(Pump([&] {
    const MingChuangLinkView v = MingChuang_Link();
    return unit_.count(0xC3) == 1 && v.Status == MC_LINK_SETTINGS && v.usTimeOut == 5;
  }));
  EXPECT_EQ(MingChuang_Link().preventResend, 1);
  unit_.script([](rsusim::Script &s) { s.settingsResult = 0; });
  lane_.Ticks(40);
  PumpFor(50);
  EXPECT_EQ(unit_.count(0xC3), 1u);
  lane_.Ticks(10);
  Talking();
  EXPECT_EQ(unit_.count(0xC3), 2u) << lane_.Log();
  EXPECT_EQ(unit_.connection_count(), 1);
}

TEST_F(MingChuangLane, RefusedConnectsAreTriedAgainEverySixteenSeconds) {
  // A unit that refuses answers at once: each try costs nothing, so the
  // next comes after the fixed 16 s however often it was refused.
  Install(/*listening=*/false);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(Pump([&] { return Occurrences(lane_.Log(), "Begin Connect") == static_cast<size_t>(attempt); }));
    ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_CONNECT; }));
    EXPECT_EQ(MingChuang_Link().usTimeOut, 16);
    EXPECT_EQ(MingChuang_Link().ucConnectErrorTimes, 0);
    EXPECT_NE(pDeviceParameterRunningInfo->ParaCommunication_Status & ETC_STATUS_LINK_DOWN, 0);
    // No new attempt before the wait is over.
    lane_.Ticks(10 * 15);
    PumpFor(30);
    EXPECT_EQ(Occurrences(lane_.Log(), "Begin Connect"), static_cast<size_t>(attempt));
    if (attempt < 4) lane_.Ticks(10);
  }
  // The unit comes back: the next attempt connects and talks.
  ASSERT_TRUE(unit_.start());
  lane_.Ticks(10);
  Talking();
  EXPECT_EQ(unit_.count(0xC3), 1u);
}

TEST_F(MingChuangLane, ConnectsThatNeverCompleteBackOffSixteenThirtyTwoFortyEightFortyEight) {
  // A listener whose queue is full (backlog 0, one connection waiting):
  // the unit's host takes no new connection and answers nothing, so every
  // connect stays in progress until the lane gives it up.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  Install(/*listening=*/false);
  const uint16_t expected[] = {16, 32, 48, 48};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_CONNECTING; }));
    PumpFor(30);
    EXPECT_EQ(MingChuang_Link().Status, MC_LINK_CONNECTING) << "the connect is still in progress";
    lane_.Ticks(10 * 16);
    ASSERT_TRUE(Pump([&] { return MingChuang_Link().ucConnectErrorTimes == attempt; }));
    EXPECT_EQ(MingChuang_Link().Status, MC_LINK_CONNECT);
    EXPECT_EQ(MingChuang_Link().usTimeOut, expected[attempt - 1]);
    // No new attempt before the wait is over.
    lane_.Ticks(10 * (expected[attempt - 1] - 1));
    PumpFor(30);
    EXPECT_EQ(Occurrences(lane_.Log(), "Begin Connect"), static_cast<size_t>(attempt));
    lane_.Ticks(10);
  }
  close(filler);
  close(listener);
}

TEST_F(MingChuangLane, StoredRecordsAreCountedAtInstallationAndWaitForAcceptedSettings) {
  // A record the unit never confirmed, left from before a restart.
  PayByCardRecordEntry e{};
  memcpy(e.ucVehiclePlateNumber, "\xd4\xc1" "A00001", 8);
  ASSERT_EQ(PayByCardRecord_GetCount(2), 0);  // opens the table
  e.ulDateTime = lane_.Clock() - 3600;
  e.DeductType = 2;
  e.InfoVersion = 1;
  memset(e.DeductInfo, 'T', 109);
  ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0) << lane_.Log();
  unit_.script([](rsusim::Script &s) { s.settingsResult = 1; });
  Install();
  EXPECT_EQ(MingChuang_Link().unSendedCount, 1);
  ASSERT_TRUE(Pump([&] {
    const MingChuangLinkView v = MingChuang_Link();
    return unit_.count(0xC3) == 1 && v.Status == MC_LINK_SETTINGS && v.usTimeOut == 5;
  }));
  PumpFor(50);
  EXPECT_EQ(unit_.count(0xC7), 0u);  // not before the settings are accepted
  unit_.script([](rsusim::Script &s) { s.settingsResult = 0; });
  lane_.Ticks(50);
  Talking();
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC7) == 1; }));
  ASSERT_TRUE(Pump([] { return MingChuang_Link().unSendedCount == 0; }));
}


TEST_F(MingChuangLane, ADeductionReplyIsTakenOnceAndOnlyWhileADeductionAwaitsIt) {
  const uint8_t obu[4] = {1, 2, 3, 4};
  uint8_t tx[83];
  memset(tx, 0x33, sizeof tx);
  struct Case {
    const char *name;
    int repeats;        // the unit sends its 0xB5 this many times more
    bool asked;         // a payment notice asked for the deduction
    size_t records;     // deductions stored and uploaded
    size_t acks;        // 0xC1s: one a 0xB5, one after the unit's 0xB6
    const char *line;   // what the log says of a reply not recorded
  };
  const Case cases[] = {
      {"one reply", 0, true, 1, 2, nullptr},
      {"the reply repeated twice at once", 2, true, 1, 4, "resent, recorded already"},
      {"a reply nobody asked for", 0, false, 0, 1, "without a deduction awaiting it, not recorded"},
  };
  unit_.script([](rsusim::Script &s) { s.ackRecordResult = 0; });
  lane_.CloudLink(48);
  Install();
  Talking();
  size_t records = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unit_.script([&](rsusim::Script &s) { s.deductRepeats = c.repeats; });
    const size_t posts = UploadPosts();
    const size_t acks = unit_.count(0xC1);
    if (c.asked) {
      PaymentNotice(125);
      ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
      ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
    } else {
      unit_.sendData(rsusim::DeductReply(0, obu, tx));
    }
    // Every success the unit sent is acknowledged, the ones not recorded
    // too (the unit would send them again for ever).
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC1) == acks + c.acks; })) << unit_.count(0xC1);
    PumpFor(50);
    Settle();
    Settle();
    EXPECT_EQ(unit_.count(0xC1), acks + c.acks);
    records += c.records;
    EXPECT_EQ(UnconfirmedRecords(1).size(), records) << lane_.Log();
    EXPECT_EQ(UploadPosts(), posts + c.records);
    if (c.line != nullptr) {
      EXPECT_NE(lane_.Log().find(c.line), std::string::npos) << lane_.Log();
    }
    ETC_SetState(ETC_STATE_IDLE);
  }
  // Every stored deduction is one the unit made, with the notice it was for.
  for (const PayByCardRecordEntry &e : UnconfirmedRecords(1)) {
    EXPECT_EQ(PlateOf(e.ucVehiclePlateNumber), kPlate);
    EXPECT_EQ(uint16_t{e.RealFee}, 125);
  }
  EXPECT_EQ(unit_.charges(), 2);
}

TEST_F(MingChuangLane, ALateSuccessLetsTheVehicleStillAtTheBarrierOut) {
  lane_.Dynamic().ParaBusiness_RoadWayType = 2;
  lane_.Restart();
  unit_.script([](rsusim::Script &s) {
    s.answerDeducts = false;
    s.ackRecordResult = 0;
  });
  lane_.CloudLink(48);
  Install();
  Talking();
  PayingAtTheBarrier(125);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));
  TalkingSeconds(5);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_TIMEOUT; }));
  // The lane asks for the fee again, with the failed-deduction words.
  lane_.Step();
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  EXPECT_EQ(lane_.Status(), BUSINESS_FLOW_STATUS_OUT_PAY);
  EXPECT_TRUE(lane_.Mentions(U8(u8"扣款失败"))) << ::testing::PrintToString(lane_.BoardTexts());
  EXPECT_FALSE(lane_.Opened());

  // The unit's success comes after all: stored, uploaded, and the vehicle
  // it paid for goes out with the ETC words.
  const uint8_t obu[4] = {9, 9, 9, 9};
  uint8_t tx[83];
  memset(tx, 0x42, sizeof tx);
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; })) << lane_.Log();
  lane_.Step();
  EXPECT_EQ(lane_.Openings(), 1);
  EXPECT_TRUE(lane_.Mentions(U8(u8"已通过ETC扣款，12.5元"))) << ::testing::PrintToString(lane_.BoardTexts());
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  const auto records = UnconfirmedRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate);
  EXPECT_EQ(records[0].DeductInfo[26], 0x42);
  EXPECT_EQ(UploadPosts(), 1u);
  EXPECT_EQ(unit_.count(0xC6), 1u);
}

TEST_F(MingChuangLane, ANoticeArrivingDuringTheDeductionChangesNothingItRecords) {
  unit_.script([](rsusim::Script &s) { s.answerDeducts = false; });
  lane_.CloudLink(48);
  Install();
  Talking();
  PaymentNotice(125);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));
  // A second notice for another vehicle and fee, while the unit deducts.
  BusinessFlowInfoType &b = lane_.Lane();
  const std::string other = Gbk(U8(u8"粤C54321"));
  memcpy(b.tPaymentNotice.ucVehiclePlateNumber, other.data(), other.size());
  b.tPaymentNotice.RealFee = 10;
  b.tPaymentNotice.Minutes = 3;
  b.ulNoticeCaptureTime = lane_.Clock();
  // The deduction is in flight the whole time (the server link holds
  // notices back while the state says so).
  for (int second = 0; second < 3; ++second) {
    TalkingSecond();
    EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
  }
  const uint8_t obu[4] = {1, 1, 1, 1};
  uint8_t tx[83] = {};
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
  const auto records = UnconfirmedRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate);
  EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
  EXPECT_EQ(uint32_t{records[0].Minutes}, 95u);
  EXPECT_EQ(uint32_t{records[0].ulDateTime}, lane_.Clock() - 5 - 3);
  std::optional<rsusim::Deduct> deduct;
  for (const auto &f : unit_.received().all()) {
    if (f.data[0] == 0xC6) deduct = rsusim::DecodeDeduct(f.data);
  }
  ASSERT_TRUE(deduct);
  EXPECT_EQ(deduct->plate, kPlate);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(records[0].DeductInfo), 26), deduct->txNo);
}

TEST_F(MingChuangLane, TheSameExitIsNotAskedTwiceWhileItsAnswerMayStillCome) {
  unit_.script([](rsusim::Script &s) { s.answerDeducts = false; });
  lane_.CloudLink(48);
  Install();
  Talking();
  PaymentNotice(125);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));
  TalkingSeconds(5);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_TIMEOUT; }));
  ETC_SetState(ETC_STATE_IDLE);

  // The same notice hands the vehicle to the unit again: the lane waits for
  // the first answer once more rather than asking the card a second time.
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCTING; }));
  TalkingSecond();
  EXPECT_EQ(unit_.count(0xC6), 1u);
  const uint8_t obu[4] = {1, 1, 1, 1};
  uint8_t tx[83] = {};
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
  EXPECT_EQ(UnconfirmedRecords(1).size(), 1u);
  ETC_SetState(ETC_STATE_IDLE);

  // Another exit (a later notice) is a new transaction: its 0xC6 goes out.
  lane_.Ticks(20);
  PaymentNotice(60);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 2; }));
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
}

TEST_F(MingChuangLane, AUnitStreamingFrameHeadsCostsAFewLogLinesASecond) {
  Install();
  Talking();
  const size_t before = lane_.Log().size();
  unit_.script([](rsusim::Script &s) { s.streamHeads = true; });
  // A device-clock second of heads: one line of each kind.
  ASSERT_TRUE(Pump([&] { return unit_.streamed() > 64 * 1024; }, 10000));
  PumpFor(20);
  std::string log = lane_.Log().substr(before);
  EXPECT_EQ(Occurrences(log, "CRC16 ERROR("), 1u);
  // The next second: the next line, after the count of those held back.
  lane_.Ticks(10);
  ASSERT_TRUE(Pump([&] { return Occurrences(lane_.Log().substr(before), "CRC16 ERROR(") == 2; }, 10000))
      << lane_.Log().substr(before);
  unit_.script([](rsusim::Script &s) { s.streamHeads = false; });
  log = lane_.Log().substr(before);
  EXPECT_NE(log.find("  MingChuang_ReceiveData: "), std::string::npos);
  EXPECT_NE(log.find(" more CRC16 ERROR\n"), std::string::npos) << log;
  // Dumps stop after 64 bytes.
  for (size_t at = log.find("CRC16 ERROR("); at != std::string::npos; at = log.find("CRC16 ERROR(", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LE(line.size(), 64u * 3 + 80) << line;
    EXPECT_NE(line.find("... "), std::string::npos) << line;
  }
  EXPECT_LT(log.size(), 4096u) << "a few lines, not one per bad frame";
}

// Killed (kill -9) right after the 0xC6 went out, restarted: the deduction
// was saved before it went out and is taken up; the unit's 0xB5 after the
// reconnect is recorded as that deduction (its plate, fee and transaction
// number), and kept for the vehicle's next notice. A deduction recorded
// before the kill is not recorded again; one the unit never answers is
// given up after its settle time, logged for reconciliation.
TEST_F(MingChuangLane, ADeductionInFlightAtARestartIsSettledByTheUnitsAnswer) {
  struct Case {
    const char *name;
    bool answered;      // the unit charges and answers (again after the reconnect)
    bool storedBefore;  // the lane stored the record before the kill
    size_t records;
  } cases[] = {
      {"answered after the reconnect: recorded as that deduction", true, false, 1},
      {"recorded before the kill: not recorded again", true, true, 1},
      {"never answered: given up after its settle time, for reconciliation", false, false, 0},
  };
  lane_.CloudLink(48);
  Install();
  uint32_t exit = lane_.Clock();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(PayByCard_ParameterFileName);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    unit_.script([&](rsusim::Script &s) {
      s = rsusim::Script{};
      s.heartbeatMs = 0;
      s.answerDeducts = c.answered;
      s.deductDelayMs = 300;  // the answer still on its way when the lane dies
      s.resendUnacknowledged = true;
      s.ackRecordResult = 0;
    });
    Talking();
    PaymentNotice(125);
    lane_.Lane().ulNoticeCaptureTime = exit += 100;  // each case its own exit
    const size_t deducts = unit_.count(0xC6);
    const int charges = unit_.charges();
    ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == deducts + 1; }));
    if (c.storedBefore) {
      ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
      ASSERT_TRUE(Pump([&] { return unit_.count(0xC1) >= 1; }));
      PumpFor(50);
    }
    EXPECT_EQ(ETC_HandOffOpen(), c.storedBefore) << "one deduction at the unit at a time";
    RestartDriver();
    if (c.answered) {
      Talking();
      ASSERT_TRUE(Pump([&] {
        return unit_.unacknowledged() == 0 && MingChuang_Link().preventResend == 0 &&
               pPayByETCStatus->ucSendFlag == 0 && jux::mingchuang::OwedCount() == 0;
      })) << "the unit's answer not taken and acknowledged";
      Settle();
      Settle();
      EXPECT_TRUE(ETC_HandOffOpen());
    } else {
      EXPECT_FALSE(ETC_HandOffOpen()) << "the saved deduction keeps the unit";
      Talking();
      TalkingSeconds(static_cast<int>(kEtcSettleSeconds) + 1);
      PumpFor(20);
      EXPECT_TRUE(ETC_HandOffOpen()) << "given up after its settle time";
      EXPECT_NE(lane_.Log().find("not answered within its settle time"), std::string::npos);
      EXPECT_NE(lane_.Log().find(Gbk(U8(u8"plate 粤B12345, 1250 fen, for reconciliation"))), std::string::npos);
    }
    const auto records = UnconfirmedRecords(1);
    ASSERT_EQ(records.size(), c.records) << lane_.Log();
    if (c.records == 1) {
      EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate);
      EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
      EXPECT_EQ(uint32_t{records[0].ulDateTime}, exit);
      EXPECT_TRUE(Payment_FindSettledCharge(records[0].ucVehiclePlateNumber, lane_.Clock(), nullptr))
          << "kept for the vehicle's next notice";
    }
    EXPECT_EQ(unit_.count(0xC6), deducts + 1) << "never asked twice";
    EXPECT_EQ(unit_.charges() - charges, c.answered ? 1 : 0);
    // The unit takes a 0xC1 as the answer to its oldest result: the next
    // case starts once the lane has acknowledged this one's.
    ASSERT_TRUE(Pump([&] { return unit_.unacknowledged() == 0; })) << "the recorded result not acknowledged";
    ETC_SetState(ETC_STATE_IDLE);
    unit_.script([](rsusim::Script &s) { s.resendUnacknowledged = false; });
  }
}

// Vehicle A's 0xC6 goes unanswered for 5 s (A is asked to pay again), then
// vehicle B's notice comes. A 0xB5 names no transaction: while A's answer
// may still come the unit gets no second deduction, so A's late success is
// certainly A's: recorded under A's order, and B, who paid nothing, is not
// let out on it.
TEST_F(MingChuangLane, ALateSuccessOfOneVehicleIsNeverTakenAsTheNextOnes) {
  lane_.Dynamic().ParaBusiness_RoadWayType = 2;
  lane_.Restart();
  unit_.script([](rsusim::Script &s) {
    s.answerDeducts = false;
    s.ackRecordResult = 0;
  });
  lane_.CloudLink(48);
  Install();
  Talking();
  PayingAtTheBarrier(125);  // A
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == 1; }));
  TalkingSeconds(5);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_TIMEOUT; }));
  lane_.Step();  // A is asked to pay again
  EXPECT_FALSE(ETC_HandOffOpen()) << "A's answer may still come";

  // B arrives and is handed to the unit all the same (the server link does
  // not do so while the hand-off is closed; the driver holds to it too).
  BusinessFlowInfoType &b = lane_.Lane();
  const std::string plateB = Gbk(U8(u8"粤C54321"));
  memset(b.tPaymentNotice.ucVehiclePlateNumber, 0, 10);
  memcpy(b.tPaymentNotice.ucVehiclePlateNumber, plateB.data(), plateB.size());
  memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
  memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, plateB.data(), plateB.size());
  b.tPaymentNotice.RealFee = 60;
  b.ulNoticeCaptureTime = lane_.Clock();
  b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_TIMEOUT; }));
  EXPECT_EQ(unit_.count(0xC6), 1u) << "no deduction for B while A's is open";
  lane_.Step();  // B is asked to pay by other means

  // A's success comes late: A's, recorded as A's; B stays shut.
  const uint8_t obu[4] = {7, 7, 7, 7};
  uint8_t tx[83];
  memset(tx, 0x41, sizeof tx);
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([] { return MingChuang_Link().unSendedCount == 1; }));
  lane_.Step();
  EXPECT_EQ(lane_.Openings(), 0) << "B paid nothing";
  const auto records = UnconfirmedRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate);
  EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
  EXPECT_TRUE(ETC_HandOffOpen());
}

// A's 0xC6 is not answered within its settle time: given up, the unit is
// handed the next notice again. A success that comes afterwards is named at
// level 2 (on-board unit, transaction bytes, transaction numbers) and never
// stored under the next vehicle: with nothing else awaited it is dropped;
// while B's deduction awaits its answer it cannot be told from B's, so it is
// recorded once under A's order and nobody is let out on it; B's own
// success after it lets B out.
TEST_F(MingChuangLane, ASuccessAfterTheSettleTimeIsNeverStoredUnderTheNextVehicle) {
  struct Case {
    const char *name;
    bool nextAwaits;  // B's 0xC6 went out after A's settle time
  } cases[] = {
      {"nothing else awaited: dropped, named for reconciliation", false},
      {"B awaits its answer: recorded under A, nobody let out", true},
  };
  lane_.Dynamic().ParaBusiness_RoadWayType = 2;
  lane_.Restart();
  lane_.CloudLink(48);
  Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(PayByCard_ParameterFileName);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    unit_.script([](rsusim::Script &s) {
      s = rsusim::Script{};
      s.heartbeatMs = 0;
      s.answerDeducts = false;
      s.ackRecordResult = 0;
    });
    Talking();
    lane_.ClearOutputs();
    const size_t deducts = unit_.count(0xC6);
    PayingAtTheBarrier(125);  // A
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == deducts + 1; }));
    TalkingSeconds(static_cast<int>(kEtcSettleSeconds) + 1);
    lane_.Step();
    ASSERT_TRUE(Pump([] { return ETC_HandOffOpen(); })) << "given up after its settle time";
    const size_t before = lane_.Log().size();
    BusinessFlowInfoType &b = lane_.Lane();
    if (c.nextAwaits) {
      const std::string plateB = Gbk(U8(u8"粤C54321"));
      memset(b.tPaymentNotice.ucVehiclePlateNumber, 0, 10);
      memcpy(b.tPaymentNotice.ucVehiclePlateNumber, plateB.data(), plateB.size());
      memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
      memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, plateB.data(), plateB.size());
      b.tPaymentNotice.RealFee = 60;
      b.ulNoticeCaptureTime = lane_.Clock();
      b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
      ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
      ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == deducts + 2; }));
    }
    const uint8_t obu[4] = {7, 7, 7, 7};
    uint8_t tx[83];
    memset(tx, 0x41, sizeof tx);
    tx[82] = c.nextAwaits ? 2 : 1;  // each case the unit's own transaction
    const rsusim::Bytes ackOfIt{0xC1, 7, 7, 7, 7, 0};
    const auto acksOfIt = [&] {
      const auto all = unit_.received().all();
      return std::count_if(all.begin(), all.end(), [&](const rsusim::Frame &f) { return f.data == ackOfIt; });
    };
    const auto acks = acksOfIt();
    unit_.sendData(rsusim::DeductReply(0, obu, tx));
    Settle();
    Settle();
    lane_.Step();
    // Acknowledged, recorded or not: the unit sends it no more.
    EXPECT_EQ(acksOfIt(), acks + 1);
    const std::string log = lane_.Log().substr(before);
    EXPECT_NE(log.find("OBU 07 07 07 07"), std::string::npos) << log;
    EXPECT_NE(log.find("transaction 41 41 41 41"), std::string::npos) << log;
    EXPECT_NE(log.find("4401000001"), std::string::npos) << "A's transaction number" << log;
    EXPECT_EQ(lane_.Openings(), 0) << "nobody let out";
    auto records = UnconfirmedRecords(1);
    if (!c.nextAwaits) {
      EXPECT_TRUE(records.empty());
      ETC_SetState(ETC_STATE_IDLE);
      continue;
    }
    EXPECT_NE(log.find("cannot be told apart"), std::string::npos) << log;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate) << "under A's order";
    EXPECT_EQ(uint16_t{records[0].RealFee}, 125);
    EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING) << "B still awaits its own answer";
    // B's own success: certainly B's now.
    memset(tx, 0x42, sizeof tx);
    unit_.sendData(rsusim::DeductReply(0, obu, tx));
    ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 1);
    records = UnconfirmedRecords(1);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(PlateOf(records[1].ucVehiclePlateNumber), Gbk(U8(u8"粤C54321")));
    EXPECT_EQ(uint16_t{records[1].RealFee}, 60);
    ETC_SetState(ETC_STATE_IDLE);
  }
}

// Vehicle A paid (recorded, acknowledged); vehicle B's deduction is in
// flight when the unit sends A's success again (its 0xC1 did not reach it).
// The resend is acknowledged again and records nothing; B keeps waiting and
// only B's own success lets B out and is recorded under B. Once in this run
// (the lane remembers what it heard), once after a restart with B's
// deduction taken up from the settings file (only the table knows A then:
// the resend is the unit's first frame on the new link).
TEST_F(MingChuangLane, AResentSuccessIsAcknowledgedAndNeverAnswersTheDeductionInFlight) {
  struct Case {
    const char *name;
    bool restart;  // killed while B's deduction was in flight
  } cases[] = {
      {"in this run", false},
      {"after a restart, B's deduction taken up", true},
  };
  // The link up (its settings accepted once: a success acknowledged to a
  // unit that does not answer with 0xB6 holds the records back).
  const auto linked = [&] {
    ASSERT_TRUE(Pump([] { return MingChuang_Link().Status == MC_LINK_TALKING; })) << "link not up";
  };
  lane_.Dynamic().ParaBusiness_RoadWayType = 2;
  lane_.Restart();
  lane_.CloudLink(48);
  Install();
  uint32_t exit = lane_.Clock();
  const std::string plateB = Gbk(U8(u8"粤C54321"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(PayByCard_ParameterFileName);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    ASSERT_NE(PayByCardRecord_GetCount(1), 255);
    const uint8_t obuA[4] = {0xA0, 0, 0, static_cast<uint8_t>(c.restart)};
    unit_.script([&](rsusim::Script &s) {
      s = rsusim::Script{};
      s.heartbeatMs = 0;
      s.ackRecordResult = 0;
      memcpy(s.obuId, obuA, 4);
    });
    linked();
    lane_.ClearOutputs();
    // A pays.
    PayingAtTheBarrier(125);
    lane_.Lane().ulNoticeCaptureTime = exit += 100;
    ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
    lane_.Step();
    ASSERT_EQ(lane_.Openings(), 1);
    uint8_t txA[83];
    const auto lastTx = unit_.lastTransaction();
    ASSERT_EQ(lastTx.size(), sizeof txA);
    std::copy(lastTx.begin(), lastTx.end(), txA);
    ASSERT_TRUE(Pump([&] { return unit_.unacknowledged() == 0; }));
    ETC_SetState(ETC_STATE_IDLE);

    // B's deduction goes out; the unit does not answer it yet.
    unit_.script([](rsusim::Script &s) { s.answerDeducts = false; });
    BusinessFlowInfoType &b = lane_.Lane();
    PaymentNotice(60);
    memset(b.tPaymentNotice.ucVehiclePlateNumber, 0, 10);
    memcpy(b.tPaymentNotice.ucVehiclePlateNumber, plateB.data(), plateB.size());
    memset(b.tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
    memcpy(b.tVehicle.tPlate.ucVehiclePlateNumber, plateB.data(), plateB.size());
    b.tPaymentNotice.ucPayMethod = 0x20;
    b.ulNoticeCaptureTime = exit += 100;
    b.ucStatus = BUSINESS_FLOW_STATUS_OUT_PAY;
    const size_t deducts = unit_.count(0xC6);
    ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
    ASSERT_TRUE(Pump([&] { return unit_.count(0xC6) == deducts + 1; }));
    if (c.restart) {
      RestartDriver();
      Talking();
    }

    // A's success again.
    const auto acksOf = [&](const uint8_t (&obu)[4]) {
      const rsusim::Bytes ack{0xC1, obu[0], obu[1], obu[2], obu[3], 0};
      const auto all = unit_.received().all();
      return std::count_if(all.begin(), all.end(), [&](const rsusim::Frame &f) { return f.data == ack; });
    };
    const auto acksA = acksOf(obuA);
    const size_t before = lane_.Log().size();
    unit_.sendData(rsusim::DeductReply(0, obuA, txA));
    ASSERT_TRUE(Pump([&] { return acksOf(obuA) > acksA; })) << "the resend acknowledged" << lane_.Log().substr(before);
    Settle();
    lane_.Step();
    EXPECT_NE(lane_.Log().find("resent, recorded already", before), std::string::npos) << lane_.Log().substr(before);
    EXPECT_EQ(lane_.Openings(), 1) << "B is not let out on A's payment";
    EXPECT_EQ(UnconfirmedRecords(1).size(), 1u) << "nothing recorded for the resend";
    EXPECT_FALSE(ETC_HandOffOpen()) << "B's deduction still awaits its answer";
    if (!c.restart) {
      EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
    }

    // B's own success: recorded under B.
    const uint8_t obuB[4] = {0xB0, 0, 0, static_cast<uint8_t>(c.restart)};
    uint8_t txB[83];
    memcpy(txB, txA, sizeof txB);
    txB[0] ^= 0xFF;
    unit_.sendData(rsusim::DeductReply(0, obuB, txB));
    ASSERT_TRUE(Pump([&] { return acksOf(obuB) >= 1; }));
    ASSERT_TRUE(Pump([] { return ETC_HandOffOpen(); }));
    const auto records = UnconfirmedRecords(1);
    ASSERT_EQ(records.size(), 2u) << lane_.Log();
    EXPECT_EQ(PlateOf(records[0].ucVehiclePlateNumber), kPlate);
    EXPECT_EQ(0, memcmp(records[0].DeductInfo + 26, txA, 83));
    EXPECT_EQ(PlateOf(records[1].ucVehiclePlateNumber), plateB);
    EXPECT_EQ(uint16_t{records[1].RealFee}, 60);
    EXPECT_EQ(0, memcmp(records[1].DeductInfo + 26, txB, 83));
    // B, still at the barrier, is let out on it (after the restart as a
    // late success).
    EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
    lane_.Step();
    EXPECT_EQ(lane_.Openings(), 2) << "B let out on its own payment";
    ETC_SetState(ETC_STATE_IDLE);
    PumpFor(20);
  }
}

// A unit that writes its frames of one cycle together: a 0xB5 and a
// heartbeat in one segment (either first), a 0xB6 and a heartbeat. Each
// success gets its 0xC1 and every heartbeat its answer; the command the
// lane prepared meanwhile (the antenna closed after a read) goes out too.
TEST_F(MingChuangLane, AnswersOwedNeverReplaceEachOtherOrTheCommand) {
  unit_.script([](rsusim::Script &s) {
    s.ackRecordResult = 0;
    s.join = true;  // every answer joined with a heartbeat
  });
  lane_.CloudLink(48);
  Install();
  Talking();
  const size_t beats0 = unit_.count(0xCF);
  // The settings answer came with its heartbeat.
  ASSERT_TRUE(Pump([&] { return unit_.count(0xCF) >= 1; }));
  PaymentNotice(125);
  ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_DEDUCT_OK; }));
  // 0xB5 + 0xB1, then 0xB6 + 0xB1: two 0xC1s and a heartbeat answer each.
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC1) == 2 && unit_.count(0xCF) == beats0 + 3; }))
      << unit_.count(0xC1) << " " << unit_.count(0xCF);
  ETC_SetState(ETC_STATE_IDLE);

  // A read: its 0xB2 and a heartbeat together, the antenna closed as well.
  unit_.script([](rsusim::Script &s) { s.read.plate = kPlate; });
  ETC_SetState(ETC_STATE_READ_REQUEST);
  ASSERT_TRUE(Pump([] { return ETC_State() == ETC_STATE_READ_OK; }));
  ASSERT_TRUE(Pump([&] { return unit_.count(0xCF) == beats0 + 4 && unit_.count(0xC4) == 2; }));
  ETC_SetState(ETC_STATE_IDLE);

  // A heartbeat and then a success nobody asked for, in one segment.
  unit_.script([](rsusim::Script &s) {
    s.join = false;
    s.oneSegment = true;
  });
  const uint8_t obu[4] = {5, 5, 5, 5};
  uint8_t tx[83];
  memset(tx, 0x55, sizeof tx);
  const size_t acks = unit_.count(0xC1);
  unit_.heartbeat();
  unit_.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(Pump([&] { return unit_.count(0xC1) == acks + 1 && unit_.count(0xCF) == beats0 + 5; }))
      << unit_.count(0xC1) << " " << unit_.count(0xCF);
  EXPECT_EQ(jux::mingchuang::OwedCount(), 0u);
  EXPECT_EQ(UnconfirmedRecords(1).size(), 1u);
}

}  // namespace
}  // namespace lane_EtcMingChuang_test
