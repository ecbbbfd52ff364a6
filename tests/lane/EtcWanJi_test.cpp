// The WanJi ETC unit driver against its stand-in over loopback: the request
// bodies byte for byte, the parking-time words, the reply fields, one table
// of outcomes (success, refusal, no rCode, not JSON, long replies, replies
// past the bound, no server, too slow) for a read and for a deduction, with
// the 100 ms tick's SIGALRM firing throughout, and the deduction whose
// answer did not come: asked again under the same paySerialNo and recorded
// once, with the order it was made for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "EtcHttpSim.h"
#include "JuxETC.h"
#include "JuxETCWanJi.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"
#include "JuxTestSupport.h"
#include "etc_fake_driver.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcWanJi_test {

inline namespace local {

using jux::test::Gbk;
using lanetest::LaneHarness;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Text(const unsigned char *bytes, size_t n) {
  return std::string(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), n));
}

// 2024-03-05 07:08:09 on the device clock.
uint32_t ExitTime() { return BF_YearMonthDayHourMinueSecondToSecond(2024, 3, 5, 7, 8, 9); }

// The example payment notice: 粤B12345, 59 minutes, fee 35 (3.5 yuan).
EtcDeductionOrder ExampleOrder() {
  EtcDeductionOrder o{};
  const std::string plate = Gbk(U8(u8"粤B12345"));
  memcpy(o.ucVehiclePlateNumber, plate.data(), plate.size());
  o.ucPlateType = 2;
  o.Minutes = 59;
  o.ParkingFee = 40;
  o.RealFee = 35;
  o.Discount = 5;
  o.Payed = 0;
  o.ulExitTime = ExitTime();
  o.ucRecordType = 1;
  return o;
}

const std::string kExampleDeductBody =
    U8(u8"{\"laneId\":\"01\",\"sType\":\"9001\",\"tType\":\"0\",\"paySerialNo\":\"P0010120240305070809\","
       u8"\"transAmount\":350,\"vehplateColor\":\"1\",\"vehplateNo\":\"粤B12345\",\"parkTime\":\"59分0秒\","
       u8"\"enterTime\":\"20240305060909\",\"leaveTime\":\"20240305070809\","
       u8"\"exitOrderNo\":\"P0010120240305070809\"}");

// ---- bodies, words and replies ----------------------------------------------

TEST(WanJiBodies, ReadAndDeductionBodiesAreTheUnitsExactBytes) {
  char out[768];
  ASSERT_GT(WanJi_ReadBody("01", out, sizeof out), 0u);
  EXPECT_STREQ(out, "{\"laneId\":\"01\",\"sType\":\"9003\"}");

  char txNo[kWanJiTxNoSize];
  const size_t n = WanJi_DeductBody(ExampleOrder(), "P001", "01", 1, out, sizeof out, txNo);
  // 59 minutes before 07:08:09 is 06:09:09.
  EXPECT_EQ(std::string(out, n), kExampleDeductBody);
  EXPECT_STREQ(txNo, "P0010120240305070809");
}

TEST(WanJiBodies, QuotesAndBackslashesAreEscapedAndLongIdentitiesFitTheTransactionNumber) {
  char out[768];
  ASSERT_GT(WanJi_ReadBody("0\"1\\", out, sizeof out), 0u);
  EXPECT_STREQ(out, "{\"laneId\":\"0\\\"1\\\\\",\"sType\":\"9003\"}");

  // Park and lane identities as long as the parameter list stores them
  // (15 characters), and fields without a terminator cut at 15: the
  // transaction number is 44 characters whole.
  char park[16];
  char lane[16];
  memset(park, 'P', sizeof park);
  memset(lane, 'L', sizeof lane);
  char txNo[kWanJiTxNoSize];
  ASSERT_GT(WanJi_DeductBody(ExampleOrder(), park, lane, 1, out, sizeof out, txNo), 0u);
  EXPECT_EQ(std::string(txNo), std::string(15, 'P') + std::string(15, 'L') + "20240305070809");
  EXPECT_NE(std::string(out).find("\"laneId\":\"" + std::string(15, 'L') + "\""), std::string::npos) << out;

  // A plate holding a quote reaches the unit as one escaped string.
  EtcDeductionOrder order = ExampleOrder();
  memcpy(order.ucVehiclePlateNumber, "AB\"C\\", 6);
  ASSERT_GT(WanJi_DeductBody(order, "P001", "01", 1, out, sizeof out, txNo), 0u);
  EXPECT_NE(std::string(out).find("\"vehplateNo\":\"AB\\\"C\\\\\""), std::string::npos) << out;

  // Too small a buffer gives nothing rather than a cut request.
  EXPECT_EQ(WanJi_ReadBody("01", out, 10), 0u);
  EXPECT_STREQ(out, "");
}

TEST(WanJiBodies, ParkingTimeWords) {
  const struct {
    uint32_t minutes;
    const char8_t *words;
  } cases[] = {
      {59, u8"59分0秒"}, {60, u8"1小时0分0秒"}, {1500, u8"1天1小时0分0秒"}, {0, u8"0分0秒"}, {1441, u8"1天0小时1分0秒"},
  };
  for (const auto &c : cases) {
    char gbk[32];
    WanJi_ParkTime(c.minutes, gbk);
    EXPECT_EQ(std::string(gbk), Gbk(U8(c.words))) << c.minutes;
  }
  // Sent as UTF-8 in the deduction body.
  EtcDeductionOrder order = ExampleOrder();
  order.Minutes = 1500;
  char out[768];
  char txNo[kWanJiTxNoSize];
  ASSERT_GT(WanJi_DeductBody(order, "P001", "01", 1, out, sizeof out, txNo), 0u);
  EXPECT_NE(std::string(out).find(U8(u8"\"parkTime\":\"1天1小时0分0秒\"")), std::string::npos) << out;
  EXPECT_NE(std::string(out).find("\"enterTime\":\"20240304060809\""), std::string::npos) << out;
}

TEST(WanJiReplies, ReadReplyFieldsAndCodes) {
  const std::string example = U8(
      u8"{\"rCode\":\"0000\",\"vehplateNo\":\"粤B12345\",\"vehplateColor\":\"0\",\"vehicleType\":\"1\",\"balance\":\"1234\"}");
  WanJiReadReply r = WanJi_ParseReadReply(example.data(), example.size());
  ASSERT_EQ(r.outcome, WanJiOutcome::kOk);
  EXPECT_EQ(Text(r.plate, 10), Gbk(U8(u8"粤B12345")));
  EXPECT_EQ(r.plateColor, 0);
  EXPECT_EQ(r.plateType, 1);
  EXPECT_EQ(r.balance, 1234u);

  const struct {
    std::string body;
    WanJiOutcome outcome;
  } cases[] = {
      {"{\"rCode\":\"00001\",\"vehplateColor\":\"4\"}", WanJiOutcome::kOk},  // begins with 0000
      {"{\"rCode\":\"0001\"}", WanJiOutcome::kRefused},
      {"{\"rCode\":\"000\"}", WanJiOutcome::kRefused},
      {"{\"rCode\":0}", WanJiOutcome::kNoCode},
      {"{\"rMsg\":\"x\"}", WanJiOutcome::kNoCode},
      {"[\"rCode\"]", WanJiOutcome::kNotJson},
      {"Service Unavailable", WanJiOutcome::kNotJson},
      {"", WanJiOutcome::kNotJson},
  };
  for (const auto &c : cases) {
    const WanJiReadReply reply = WanJi_ParseReadReply(c.body.data(), c.body.size());
    EXPECT_EQ(reply.outcome, c.outcome) << c.body;
  }
  // Missing fields leave zeros; a plate longer than the field is cut.
  const std::string sparse = U8(u8"{\"rCode\":\"0000\",\"vehplateNo\":\"粤B123456789\",\"balance\":\"-5\"}");
  r = WanJi_ParseReadReply(sparse.data(), sparse.size());
  ASSERT_EQ(r.outcome, WanJiOutcome::kOk);
  EXPECT_EQ(Text(r.plate, 10), Gbk(U8(u8"粤B1234567")));
  EXPECT_EQ(r.plateColor, 0);
  EXPECT_EQ(r.plateType, 0);
  EXPECT_EQ(r.balance, 0u);
}

TEST(WanJiReplies, DeductionReplyFieldsJoinedAndCut) {
  etcsim::Deduction d;
  const std::string body = etcsim::DeductOk(d).body;
  WanJiDeductReply r = WanJi_ParseDeductReply(body.data(), body.size());
  ASSERT_EQ(r.outcome, WanJiOutcome::kOk);
  EXPECT_EQ(Text(r.deductInfo, 150),
            "P0010120240305070809,350,C1,T1,PS1,CS1,PN1,R1,TAC1,4401,1234,884,09,22,1,D1,OBU1,1,1,I1,S1");

  // Missing texts are empty, missing numbers 0; a long text is cut at 149.
  const std::string sparse = "{\"rCode\":\"0000\",\"tac\":\"" + std::string(300, 'T') + "\"}";
  r = WanJi_ParseDeductReply(sparse.data(), sparse.size());
  ASSERT_EQ(r.outcome, WanJiOutcome::kOk);
  const std::string info = Text(r.deductInfo, 150);
  EXPECT_EQ(info.size(), 149u);
  EXPECT_EQ(info.rfind(",0,,,,,,,TTT", 0), 0u) << info;
  EXPECT_EQ(r.deductInfo[149], 0);

  const std::string refused = etcsim::Refused().body;
  EXPECT_EQ(WanJi_ParseDeductReply(refused.data(), refused.size()).outcome, WanJiOutcome::kRefused);
  // A deduction succeeds on the same codes as a read: "0000" and any code
  // that begins with it.
  for (const std::string code : {"0000", "00000", "0000-ok"}) {
    const std::string body = "{\"rCode\":\"" + code + "\"}";
    EXPECT_EQ(WanJi_ParseDeductReply(body.data(), body.size()).outcome, WanJiOutcome::kOk) << code;
  }
  const std::string noCode = etcsim::NoCode().body;
  EXPECT_EQ(WanJi_ParseDeductReply(noCode.data(), noCode.size()).outcome, WanJiOutcome::kNoCode);
}

// ---- the driver over loopback ---------------------------------------------------

// The lane as the driver sees it, recorded.
struct FakeLane {
  VehiclePlateEntry vehicle{};
  EtcDeductionOrder order{};
  int posts = 0;
  bool awaits = false;  // the vehicle still waits at the barrier to pay
};
FakeLane g_lane;
const EtcLaneAccess kAccess{[] { return &g_lane.vehicle; }, [](EtcDeductionOrder *o) { *o = g_lane.order; },
                            [] {
                              ++g_lane.posts;
                              return true;
                            },
                            [](const EtcDeductionOrder &) { return g_lane.awaits; }};

// The 100 ms tick as the program runs it: SIGALRM without restart of
// interrupted calls, the ETC driver's countdown once a second.
class Tick {
 public:
  Tick() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      if (++ticks_ % 10 == 0) ETC_DecTimeout();
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_);
    itimerval t{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Tick() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  static int Count() { return ticks_; }

 private:
  static inline std::atomic<int> ticks_{0};
  struct sigaction old_ {};
};

enum class Unit { kAnswer, kNoServer };

struct Row {
  const char *name;
  Unit unit;
  etcsim::UnitAnswer read;
  etcsim::UnitAnswer deduct;
  uint8_t readState;
  uint8_t deductState;
  const char8_t *readLog;
  const char8_t *deductLog;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class WanJiOutcomes : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    PayByCardRecord_GetCount(1);
    g_lane = FakeLane{};
    g_lane.order = ExampleOrder();
    g_lane.vehicle.ucObuPlateColor = 1;
    ETC_SetLaneAccess(&kAccess);
    tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
    strcpy(d.ETC_ParkId, "P001");
    strcpy(d.ETC_LaneId, "01");
    ASSERT_TRUE(unit_.start());
    port_ = unit_.port();
    if (GetParam().unit == Unit::kNoServer) unit_.Shutdown();
    etcfake::Configure(d, ETC_DEVICE_TYPE_WANJI, "127.0.0.1", port_);
    ETC_Init();
    ASSERT_EQ(ETC_State(), ETC_STATE_IDLE);
    ASSERT_EQ(std::string(WanJi_DeviceUrl()), "http://127.0.0.1:" + std::to_string(port_) + "/box/services");
  }
  void TearDown() override {
    unit_.Shutdown();
    lane_.Dynamic().ETC_DeviceType = 0;
    ETC_Init();
  }
  // One operation: the request state, one main-loop step of the driver;
  // the seconds it took.
  double Run(uint8_t request) {
    ETC_SetState(request);
    const auto start = std::chrono::steady_clock::now();
    ETC_DealProcess();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool Logged(const char8_t *utf8) const { return lane_.Log().find(Gbk(U8(utf8))) != std::string::npos; }

  LaneHarness lane_;
  etcsim::EtcHttpSim unit_{"127.0.0.1", 0};
  uint16_t port_ = 0;
};

TEST_P(WanJiOutcomes, ReadAndDeductionEndInTheirStates) {
  const Row &row = GetParam();
  unit_.Script(row.read);
  unit_.Script(row.deduct);
  Tick tick;

  // The read.
  const int ticksBefore = Tick::Count();
  const double readSeconds = Run(ETC_STATE_READ_REQUEST);
  EXPECT_EQ(ETC_State(), row.readState);
  if (row.read.delayMs > 0) {
    EXPECT_GT(Tick::Count(), ticksBefore + 5) << "the tick fired during the exchange";
  }
  EXPECT_TRUE(Logged(row.readLog)) << lane_.Log();
  if (row.readState == ETC_STATE_READ_OK) {
    EXPECT_EQ(Text(g_lane.vehicle.ucVehiclePlateAuxNumber, 10), Gbk(U8(u8"粤B12345")));
    EXPECT_EQ(g_lane.vehicle.ucEtcMatch, 2);
    EXPECT_EQ(g_lane.vehicle.ucObuPlateColor, 1);
    EXPECT_EQ(g_lane.vehicle.ucObuPlateType, 1);
    EXPECT_EQ(uint32_t{g_lane.vehicle.ulBalance}, 1234u);  // packed field: a copy
  } else {
    EXPECT_EQ(g_lane.vehicle.ucEtcMatch, 0);
    EXPECT_EQ(g_lane.vehicle.ucVehiclePlateAuxNumber[0], 0);
  }
  if (row.readState == ETC_STATE_READ_TIMEOUT && row.read.delayMs > 0) {
    // Not cut short by the tick's signals.
    EXPECT_GE(readSeconds, kWanJiReadSeconds - 0.2);
  }

  // The deduction. Without a whole answer from a unit that took the
  // request its outcome is unknown: it stays open (33) to be asked again.
  const double deductSeconds = Run(ETC_STATE_DEDUCT_REQUEST);
  EXPECT_EQ(ETC_State(), row.deductState);
  EXPECT_TRUE(Logged(row.deductLog)) << lane_.Log();
  if (row.deduct.delayMs > 0 && row.deductState != ETC_STATE_DEDUCT_OK) {
    EXPECT_GE(deductSeconds, kWanJiDeductSeconds - 0.2);
  }
  EXPECT_EQ(std::string(WanJi_OpenDeduction()),
            row.deductState == ETC_STATE_DEDUCTING ? "P0010120240305070809" : "");

  // What the unit received, byte for byte.
  if (row.unit == Unit::kAnswer) {
    ASSERT_TRUE(unit_.requests().wait_for(2, 10000));
    const std::vector<etcsim::UnitRequest> seen = unit_.requests().all();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &r : seen) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/box/services");
      EXPECT_EQ(r.contentType, "application/json; charset=UTF-8");
    }
    EXPECT_EQ(seen[0].body, "{\"laneId\":\"01\",\"sType\":\"9003\"}");
    EXPECT_EQ(seen[1].body, kExampleDeductBody);
  }

  // A deduction that went through is stored once and its upload posted once.
  unsigned char rows[4 * PayByCardRecord_ReadSize] = {};
  const uint8_t stored = PayByCardRecord_FindRecordEx(rows, 4, 1);
  if (row.deductState == ETC_STATE_DEDUCT_OK) {
    ASSERT_EQ(stored, 1);
    PayByCardRecordEntry e{};
    memcpy(&e, rows, PayByCardRecord_ReadSize);
    EXPECT_EQ(Text(e.ucVehiclePlateNumber, 10), Gbk(U8(u8"粤B12345")));
    EXPECT_EQ(uint32_t{e.ulDateTime}, ExitTime());
    EXPECT_EQ(e.PlateType, 2);
    EXPECT_EQ(uint32_t{e.Minutes}, 59u);
    EXPECT_EQ(uint16_t{e.ParkingFee}, 40);
    EXPECT_EQ(uint16_t{e.RealFee}, 35);
    EXPECT_EQ(uint16_t{e.Discount}, 5);
    EXPECT_EQ(uint16_t{e.Payed}, 0);
    EXPECT_EQ(e.DeductType, 3);
    EXPECT_EQ(e.InfoVersion, 1);
    EXPECT_EQ(e.RecordType, 1);
    EXPECT_EQ(Text(e.DeductInfo, 150),
              "P0010120240305070809,350,C1,T1,PS1,CS1,PN1,R1,TAC1,4401,1234,884,09,22,1,D1,OBU1,1,1,I1,S1");
    // Stored as confirmed to the unit already.
    EXPECT_EQ(PayByCardRecord_GetCount(2), 0);
    EXPECT_EQ(g_lane.posts, 1);
    EXPECT_TRUE(Logged(u8"  WanJi DealTalking: 增加扣款记录，使用数量=1, 空闲数量=17919\n")) << lane_.Log();
  } else {
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(g_lane.posts, 0);
  }

  // The driver leaves the outcome alone on later steps (an open deduction
  // is asked again only after its pause: below).
  if (row.deductState != ETC_STATE_DEDUCTING) {
    ETC_DealProcess();
    EXPECT_EQ(ETC_State(), row.deductState);
  }
}

using etcsim::Late;
const Row kRows[] = {
    {"Success", Unit::kAnswer, etcsim::ReadOk(U8(u8"粤B12345"), "1", "1", "1234"), etcsim::DeductOk(),
     ETC_STATE_READ_OK, ETC_STATE_DEDUCT_OK, u8"  WanJi DealTalking: 读车牌成功，车牌:粤B12345, 车牌类型: 1, 车牌颜色: 1, 余额:1234\n",
     u8"  MingChuang DealTalking: 扣费成功 0000\n"},
    // In time, with the tick's signals falling throughout the wait.
    {"SlowButInTime", Unit::kAnswer, Late(etcsim::ReadOk(U8(u8"粤B12345"), "1", "1", "1234"), 1500),
     Late(etcsim::DeductOk(), 1500), ETC_STATE_READ_OK, ETC_STATE_DEDUCT_OK, u8"读车牌成功", u8"扣费成功 0000"},
    {"Refused", Unit::kAnswer, etcsim::Refused(), etcsim::Refused(), ETC_STATE_READ_FAILED, ETC_STATE_DEDUCT_FAILED,
     u8"  WanJi DealTalking: 读车牌失败，返回:0001\n", u8"  WanJi DealTalking: 扣费失败，返回:0001\n"},
    {"NoCode", Unit::kAnswer, etcsim::NoCode(), etcsim::NoCode(), ETC_STATE_READ_FAILED, ETC_STATE_DEDUCT_FAILED,
     u8"  WanJi DealTalking: 读车牌失败，返回:无rCode\n", u8"  WanJi DealTalking: 扣费失败，返回:无rCode\n"},
    {"NotJson", Unit::kAnswer, etcsim::NotJson(), etcsim::NotJson(), ETC_STATE_READ_FAILED, ETC_STATE_DEDUCT_FAILED,
     u8"  WanJi DealTalking:Read Error before: Service Unavailable\n",
     u8"  WanJi DealTalking: Deduct Error before: Service Unavailable\n"},
    // Longer than the unit's replies ever were, and read whole.
    {"LongReplies", Unit::kAnswer, etcsim::Padded(etcsim::ReadOk(U8(u8"粤B12345"), "1", "1", "1234"), 3000),
     etcsim::Padded(etcsim::DeductOk(), 3000), ETC_STATE_READ_OK, ETC_STATE_DEDUCT_OK, u8"读车牌成功",
     u8"  MingChuang DealTalking: 扣费成功 0000\n"},
    // Past the bound: a read fails; a deduction's answer was not read, so
    // its outcome is unknown.
    {"PastTheBound", Unit::kAnswer, etcsim::Padded(etcsim::ReadOk(U8(u8"粤B12345"), "1", "1", "1234"), 20000),
     etcsim::Padded(etcsim::DeductOk(), 20000), ETC_STATE_READ_TIMEOUT, ETC_STATE_DEDUCTING,
     u8"  not enough memory (realloc returned NULL)\n",
     u8"  WanJi DealTalking: deduction P0010120240305070809 not answered, asked again in 1 s\n"},
    {"NoServer", Unit::kNoServer, {}, {}, ETC_STATE_READ_TIMEOUT, ETC_STATE_DEDUCT_TIMEOUT,
     u8"  WanJi DealTalking: 读车牌失败，可能超时或者连接失败\n", u8"  WanJi DealTalking: 扣费失败，可能超时或者连接失败\n"},
    {"TooSlow", Unit::kAnswer, Late(etcsim::ReadOk(U8(u8"粤B12345"), "1", "1", "1234"), 4000),
     Late(etcsim::DeductOk(), 6000), ETC_STATE_READ_TIMEOUT, ETC_STATE_DEDUCTING,
     u8"  WanJi DealTalking: 读车牌失败，可能超时或者连接失败\n",
     u8"  WanJi DealTalking: deduction P0010120240305070809 not answered, asked again in 1 s\n"},
};
INSTANTIATE_TEST_SUITE_P(Unit, WanJiOutcomes, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });


// ---- deductions whose answer did not come ------------------------------------

// The driver against the stand-in, its countdown run by hand (no tick).
class WanJiUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    PayByCardRecord_GetCount(1);
    g_lane = FakeLane{};
    g_lane.order = ExampleOrder();
    g_lane.vehicle.ucObuPlateColor = 1;
    ETC_SetLaneAccess(&kAccess);
    tDeviceParameterDynamicInfoType &d = lane_.Dynamic();
    strcpy(d.ETC_ParkId, "P001");
    strcpy(d.ETC_LaneId, "01");
    ASSERT_TRUE(unit_.start());
    etcfake::Configure(d, ETC_DEVICE_TYPE_WANJI, "127.0.0.1", unit_.port());
    ETC_Init();
  }
  void TearDown() override {
    unit_.Shutdown();
    lane_.Dynamic().ETC_DeviceType = 0;
    ETC_Init();
  }
  void Deduct() {
    ETC_SetState(ETC_STATE_DEDUCT_REQUEST);
    ETC_DealProcess();
  }
  // The second notice: another vehicle, fee and exit.
  static EtcDeductionOrder OtherOrder() {
    EtcDeductionOrder o = ExampleOrder();
    memset(o.ucVehiclePlateNumber, 0, sizeof o.ucVehiclePlateNumber);
    const std::string plate = Gbk(U8(u8"粤C54321"));
    memcpy(o.ucVehiclePlateNumber, plate.data(), plate.size());
    o.RealFee = 10;
    o.ParkingFee = 10;
    o.Discount = 0;
    o.Minutes = 3;
    o.ulExitTime = ExitTime() + 60;
    return o;
  }
  static std::vector<PayByCardRecordEntry> Stored() {
    std::vector<PayByCardRecordEntry> out;
    unsigned char rows[4 * PayByCardRecord_ReadSize] = {};
    const uint8_t n = PayByCardRecord_FindRecordEx(rows, 4, 1);
    for (uint8_t i = 0; i < n && n != 255; ++i) {
      PayByCardRecordEntry e{};
      memcpy(&e, rows + i * PayByCardRecord_ReadSize, PayByCardRecord_ReadSize);
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> DeductionBodies() const {
    std::vector<std::string> out;
    for (const etcsim::UnitRequest &r : unit_.requests().all()) {
      if (r.sType == "9001") out.push_back(r.body);
    }
    return out;
  }
  bool Logged(const char8_t *utf8) const { return lane_.Log().find(Gbk(U8(utf8))) != std::string::npos; }

  LaneHarness lane_;
  etcsim::EtcHttpSim unit_{"127.0.0.1", 0};
};

TEST_F(WanJiUnit, ADeductionWithoutAnswerIsAskedAgainUnderItsPaySerialNoAndRecordedOnceAsItWasAsked) {
  // The unit takes the money; its answer comes after the lane stopped
  // waiting for it.
  etcsim::Deduction d;
  unit_.Script(Late(etcsim::DeductOk(d), 8000));
  Deduct();
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCTING) << "still deducting: the vehicle is not asked to pay again";
  EXPECT_STREQ(WanJi_OpenDeduction(), "P0010120240305070809");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(unit_.Charges(), 1u);

  // A notice for another vehicle changes the lane's order meanwhile.
  g_lane.order = OtherOrder();
  // Not again before the pause is over.
  ETC_DealProcess();
  EXPECT_EQ(DeductionBodies().size(), 1u);
  ETC_DecTimeout();
  ETC_DealProcess();

  // The same request again: the unit answers the transaction it made.
  EXPECT_EQ(DeductionBodies(), (std::vector<std::string>{kExampleDeductBody, kExampleDeductBody}));
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
  EXPECT_STREQ(WanJi_OpenDeduction(), "");
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Text(stored[0].ucVehiclePlateNumber, 10), Gbk(U8(u8"粤B12345")));
  EXPECT_EQ(uint16_t{stored[0].RealFee}, 35);
  EXPECT_EQ(uint32_t{stored[0].ulDateTime}, ExitTime());
  EXPECT_EQ(Text(stored[0].DeductInfo, 150).rfind("P0010120240305070809,350,", 0), 0u);
  EXPECT_EQ(g_lane.posts, 1);
  EXPECT_EQ(unit_.Charges(), 1u);
}

TEST_F(WanJiUnit, ADeductionForAnotherExitGoesOnlyOnceTheOpenOneIsSettled) {
  unit_.Script(Late(etcsim::DeductOk(), 8000));
  Deduct();
  ASSERT_EQ(ETC_State(), ETC_STATE_DEDUCTING);

  // The vehicle backed out; the next one's notice hands it to the unit.
  g_lane.order = OtherOrder();
  etcsim::Deduction other;
  other.paySerialNo = "P0010120240305070909";
  other.transAmount = 100;
  unit_.Script(etcsim::DeductOk(other));
  Deduct();

  // The open one first (its own request again), then the new one.
  const auto bodies = DeductionBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], kExampleDeductBody);
  EXPECT_NE(bodies[2].find("\"paySerialNo\":\"P0010120240305070909\""), std::string::npos) << bodies[2];
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(Text(stored[0].ucVehiclePlateNumber, 10), Gbk(U8(u8"粤B12345")));
  EXPECT_EQ(uint16_t{stored[0].RealFee}, 35);
  EXPECT_EQ(Text(stored[1].ucVehiclePlateNumber, 10), Gbk(U8(u8"粤C54321")));
  EXPECT_EQ(uint16_t{stored[1].RealFee}, 10);
  EXPECT_EQ(g_lane.posts, 2);
  EXPECT_EQ(unit_.Charges(), 2u);
}

TEST_F(WanJiUnit, ASuccessWithAMissingOrOtherTransAmountStillPaysAndIsLogged) {
  const struct {
    const char *name;
    std::string body;
    bool logged;
  } cases[] = {
      {"the amount asked", etcsim::DeductOk().body, false},
      {"no transAmount", "{\"rCode\":\"0000\",\"paySerialNo\":\"X\"}", true},
      {"another transAmount", [] {
         etcsim::Deduction d;
         d.transAmount = 100;
         return etcsim::DeductOk(d).body;
       }(),
       true},
  };
  int posts = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = lane_.Log().size();
    g_lane.order.ulExitTime += 60;  // another exit each time
    etcsim::UnitAnswer answer;
    answer.body = c.body;
    unit_.Script(answer);
    Deduct();
    EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
    EXPECT_EQ(g_lane.posts, ++posts);
    const std::string log = lane_.Log().substr(before);
    EXPECT_EQ(log.find("  WanJi DealTalking: deduction P00101") != std::string::npos, c.logged) << log;
  }
  EXPECT_EQ(Stored().size(), 3u);
}

// Killed while a deduction's answer was on its way (kill -9: the driver's
// memory is gone, the settings file stays), then restarted: the deduction
// is taken up and asked again under its paySerialNo before anything else,
// and the same vehicle, read again with a later capture, is not charged
// under a second one; the charge pays its notice. A deduction that never
// reached the unit leaves nothing behind: the vehicle pays as usual.
TEST_F(WanJiUnit, ADeductionInFlightAtARestartIsSettledAndTheVehicleIsNotChargedAgain) {
  struct Case {
    const char *name;
    bool reached;         // the first request reached the unit (it charged)
    size_t charges;       // at the unit, in all
    size_t requests;      // deduction requests, in all
  } cases[] = {
      {"charged: asked again when the vehicle's notice comes, and it has paid", true, 1, 2},
      {"never reached the unit: the vehicle pays after the restart", false, 1, 1},
  };
  uint32_t exit = ExitTime();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(PayByCard_ParameterFileName);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    SetUp();
    exit += 3600;  // each case its own exits (the unit knows every transaction it made)
    g_lane.order.ulExitTime = exit;
    const size_t chargesBefore = unit_.Charges();
    const size_t requestsBefore = DeductionBodies().size();
    if (c.reached) {
      unit_.Script(Late(etcsim::DeductOk(), 8000));
    } else {
      unit_.Shutdown();
    }
    Deduct();
    ASSERT_EQ(ETC_State(), c.reached ? ETC_STATE_DEDUCTING : ETC_STATE_DEDUCT_TIMEOUT);

    // The restart: memory gone, the same unit (answering again).
    if (!c.reached) {
      ASSERT_TRUE(unit_.start());
    }
    pPayByETCStatus->usTimeOut.store(0);
    WanJi_Init();
    ETC_SetState(ETC_STATE_IDLE);
    // The vehicle read again: its notice has a later capture.
    g_lane.order.ulExitTime = exit + 60;
    if (!c.reached) unit_.Script(etcsim::DeductOk());  // only this vehicle's own request gets an answer
    Deduct();
    EXPECT_EQ(unit_.Charges() - chargesBefore, c.charges);
    EXPECT_EQ(DeductionBodies().size() - requestsBefore, c.requests);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(Text(stored[0].ucVehiclePlateNumber, 10), Gbk(U8(u8"粤B12345")));
    if (c.reached) {
      // Paid by the first transaction: the lane lets it out on that charge.
      EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
      EXPECT_EQ(uint32_t{stored[0].ulDateTime}, exit);
      EXPECT_TRUE(Payment_FindSettledCharge(g_lane.order.ucVehiclePlateNumber, exit + 60, nullptr));
    } else {
      EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
      EXPECT_EQ(uint32_t{stored[0].ulDateTime}, exit + 60);
    }
  }
}

// The unit charges every request it takes, whatever its paySerialNo. A
// deduction answered and recorded, the vehicle being let out on it when
// the program is killed (the saved deduction still there): at the restart
// it is settled from the table, never asked again; the vehicle, read again
// with a later capture, is let out on that charge. The next vehicle's
// deduction then goes to the unit as usual.
TEST_F(WanJiUnit, ADeductionRecordedBeforeARestartIsSettledFromTheTableNotAskedAgain) {
  unit_.ChargeEveryRequest(true);
  const uint32_t exit = ExitTime() + 7200;
  g_lane.order.ulExitTime = exit;
  unit_.Script(etcsim::DeductOk());
  Deduct();
  ASSERT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
  ASSERT_EQ(Stored().size(), 1u);
  ASSERT_EQ(unit_.Charges(), 1u);

  // Killed before the lane took the success: memory gone, the same unit.
  unit_.SetDefault(etcsim::DeductOk());
  pPayByETCStatus->usTimeOut.store(0);
  const size_t logAt = lane_.Log().size();
  WanJi_Init();
  ETC_SetState(ETC_STATE_IDLE);
  EXPECT_STREQ(WanJi_OpenDeduction(), "") << "nothing taken up";
  EXPECT_NE(lane_.Log().find("recorded before the restart, not asked again", logAt), std::string::npos)
      << lane_.Log().substr(logAt);
  for (int i = 0; i < 3; ++i) {
    ETC_DecTimeout();
    ETC_DealProcess();
  }
  EXPECT_EQ(DeductionBodies().size(), 1u) << "the unit is not asked again";
  EXPECT_TRUE(Payment_FindSettledCharge(g_lane.order.ucVehiclePlateNumber, exit + 60, nullptr));

  // The vehicle read again: its notice has a later capture. It has paid.
  g_lane.order.ulExitTime = exit + 60;
  Deduct();
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  EXPECT_EQ(DeductionBodies().size(), 1u);
  EXPECT_EQ(unit_.Charges(), 1u) << "charged once";
  EXPECT_EQ(Stored().size(), 1u);

  // The next vehicle pays at the unit.
  g_lane.order = OtherOrder();
  g_lane.order.ulExitTime = exit + 120;
  Deduct();
  EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_OK);
  EXPECT_EQ(DeductionBodies().size(), 2u);
  EXPECT_EQ(unit_.Charges(), 2u);
  EXPECT_EQ(Stored().size(), 2u);
}

// A transaction the unit may have charged (an earlier request of it reached
// the unit) that the unit then refuses: the vehicle is asked to pay again,
// and the paySerialNo, plate and amount are logged for reconciliation. A
// refusal of a first request is a plain failure.
TEST_F(WanJiUnit, ARefusalOfATransactionAskedAgainIsLoggedForReconciliation) {
  struct Case {
    const char *name;
    bool slowFirst;  // the first request went unanswered
    bool logged;
  } cases[] = {
      {"refused at once", false, false},
      {"refused when asked again", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = lane_.Log().size();
    g_lane.order.ulExitTime += 60;  // another exit each time
    if (c.slowFirst) unit_.Script(Late(etcsim::Refused(), 8000));
    unit_.Script(etcsim::Refused());
    Deduct();
    if (c.slowFirst) {
      ASSERT_EQ(ETC_State(), ETC_STATE_DEDUCTING);
      ETC_DecTimeout();
      ETC_DealProcess();
    }
    EXPECT_EQ(ETC_State(), ETC_STATE_DEDUCT_FAILED);
    const std::string log = lane_.Log().substr(before);
    EXPECT_EQ(log.find("for reconciliation") != std::string::npos, c.logged) << log;
    if (c.logged) {
      EXPECT_NE(log.find("deduction P0010120240305"), std::string::npos) << log;
      EXPECT_NE(log.find(Gbk(U8(u8"plate 粤B12345, 350 fen"))), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(Stored().empty());
}

// ---- installation ---------------------------------------------------------------

TEST(WanJiInstall, PortZeroMeansFourThousandAndConfigFormsTheUrlAgain) {
  LaneHarness lane;
  etcfake::Configure(lane.Dynamic(), ETC_DEVICE_TYPE_WANJI, "127.0.0.9", 0);
  ETC_Init();
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  EXPECT_STREQ(WanJi_DeviceUrl(), "http://127.0.0.9:4000/box/services");
  EXPECT_NE(lane.Log().find("  WanJi DeviceUrl: http://127.0.0.9:4000/box/services\n"), std::string::npos);
  EXPECT_NE(lane.Log().find("  WanJi_Init!\n"), std::string::npos);
  // A parameter list that leaves the unit alone runs Config.
  ETC_Init();
  EXPECT_EQ(jux::test::CountOf(lane.Log(), "  WanJi DeviceUrl: "), 2u);
  // States the driver does not work on are left alone, without a request.
  for (const uint8_t state : {ETC_STATE_IDLE, ETC_STATE_READING, ETC_STATE_READ_OK, ETC_STATE_DEDUCTING,
                              ETC_STATE_DEDUCT_FAILED}) {
    ETC_SetState(state);
    ETC_DealProcess();
    EXPECT_EQ(ETC_State(), state);
  }
  // The countdown runs down to 0 and stays there.
  pPayByETCStatus->usTimeOut = 2;
  for (int i = 0; i < 3; ++i) ETC_DecTimeout();
  EXPECT_EQ(pPayByETCStatus->usTimeOut.load(), 0);
  lane.Dynamic().ETC_DeviceType = 0;
  ETC_Init();
}

}  // namespace
}  // namespace lane_EtcWanJi_test
