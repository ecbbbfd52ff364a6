// The soak run's device faults on the stand-ins alone: which device goes
// wrong after which vehicle and for how long, and that each hook really
// makes its stand-in go wrong (silent, a lost write reply, repeated and
// unasked unit answers, slow deductions) and brings it back; and the money
// tally: what the devices charged, vehicle by vehicle, against the records
// stored and acknowledged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CardReaderSim.h"
#include "DayMoney.h"
#include "EtcHttpSim.h"
#include "ProgramRig.h"
#include "RsuSim.h"
#include "SoakFaults.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_SoakFaults_test {

inline namespace local {

using day::DeviceFault;

// A card read as the lane sends it; the reader's answer (empty: silence).
cardsim::Bytes ReaderAnswersRead(cardsim::CardReaderSim &reader) {
  const cardsim::Bytes frame = cardsim::EncodeFrame(1, 0x87, {});
  return reader.OnFrame(frame);
}

// A card write of `fen` as the lane sends it (trade serial `serial`); the
// reader's answer now.
cardsim::Bytes ReaderAnswersWrite(cardsim::CardReaderSim &reader, uint16_t seq, uint16_t serial, uint32_t fen) {
  std::vector<uint8_t> data(16, 0);
  data[9] = static_cast<uint8_t>(serial >> 8);
  data[10] = static_cast<uint8_t>(serial);
  for (int i = 0; i < 4; ++i) data[11 + i] = static_cast<uint8_t>(fen >> (8 * i));
  return reader.OnFrame(cardsim::EncodeFrame(seq, 0x88, data));
}

// The command codes of the reader's replies in a byte stream.
std::vector<uint8_t> ReplyCodes(const cardsim::Bytes &bytes) {
  std::vector<uint8_t> codes;
  for (size_t at = 0; at + 17 <= bytes.size();) {
    const size_t size = bytes[at + 2] + 16u;
    if (at + size > bytes.size()) break;
    if (const auto c = cardsim::DecodeFrame(std::span<const uint8_t>(bytes).subspan(at, size))) codes.push_back(c->code);
    at += size;
  }
  return codes;
}

struct Stand {
  cardsim::CardReaderSim reader;
  rsusim::RsuSim rsu{"127.0.0.1", 0};  // never started: only its script is used
  etcsim::EtcHttpSim httpUnit{"127.0.0.1", 0};
  std::vector<bool> peerCalls;
};

TEST(SoakFaults, EachDeviceGoesWrongInTurnForItsVehiclesAndComesBack) {
  Stand s;
  day::FaultTargets t;
  t.reader = &s.reader;
  t.rsu = &s.rsu;
  t.httpUnit = &s.httpUnit;
  t.peer = [&s](bool gone) {
    s.peerCalls.push_back(gone);
    return true;
  };
  day::DeviceFaults faults(t, 3, 2);
  ASSERT_FALSE(ReaderAnswersRead(s.reader).empty()) << "a healthy reader answers";

  // Vehicle -> the fault running once it has passed.
  const struct {
    int vehicle;
    DeviceFault fault;
  } steps[] = {
      {0, DeviceFault::kNone},           {1, DeviceFault::kNone},
      {2, DeviceFault::kRsuSilent},      {3, DeviceFault::kRsuSilent},
      {4, DeviceFault::kNone},           {5, DeviceFault::kHttpUnitSilent},
      {6, DeviceFault::kHttpUnitSilent}, {7, DeviceFault::kNone},
      {8, DeviceFault::kReaderSilent},   {9, DeviceFault::kReaderSilent},
      {10, DeviceFault::kNone},          {11, DeviceFault::kPeerGone},
      {12, DeviceFault::kPeerGone},      {13, DeviceFault::kNone},
      {14, DeviceFault::kRsuSilent},
  };
  for (const auto &step : steps) {
    const std::string line = faults.AfterVehicle(step.vehicle);
    EXPECT_EQ(faults.current(), step.fault) << "after vehicle " << step.vehicle << ": " << line;
    EXPECT_EQ(s.rsu.current().silent, step.fault == DeviceFault::kRsuSilent) << step.vehicle;
    EXPECT_EQ(ReaderAnswersRead(s.reader).empty(), step.fault == DeviceFault::kReaderSilent) << step.vehicle;
  }
  EXPECT_EQ(s.peerCalls, (std::vector<bool>{true, false})) << "the peer goes once and comes back";
  EXPECT_EQ(faults.injected(), 5);
  EXPECT_NE(faults.EndAll().find("over: the ETC road-side unit"), std::string::npos);
  EXPECT_FALSE(s.rsu.current().silent);
}

TEST(SoakFaults, DevicesTheRunLacksAreLeftOutAndAFailedHookInjectsNothing) {
  Stand s;
  {
    day::FaultTargets t;
    t.reader = &s.reader;  // the reader alone: every fault is the reader's
    day::DeviceFaults faults(t, 2, 1);
    for (int v = 0; v < 8; ++v) {
      faults.AfterVehicle(v);
      EXPECT_EQ(faults.current(), v % 2 == 1 ? DeviceFault::kReaderSilent : DeviceFault::kNone) << v;
    }
    EXPECT_EQ(faults.injected(), 4);
  }
  {
    day::FaultTargets t;
    t.peer = [](bool) { return false; };  // the peer cannot be taken away
    day::DeviceFaults faults(t, 1, 1);
    EXPECT_NE(faults.AfterVehicle(0).find("fault not injected: the peer lane disappears"), std::string::npos);
    EXPECT_EQ(faults.current(), DeviceFault::kNone);
    EXPECT_EQ(faults.injected(), 0);
  }
  {
    day::FaultTargets t;
    t.reader = &s.reader;
    day::DeviceFaults none(t, 0, 1);  // no faults asked for
    for (int v = 0; v < 5; ++v) EXPECT_EQ(none.AfterVehicle(v), "");
    EXPECT_EQ(none.injected(), 0);
  }
}

TEST(SoakFaults, ASilentReaderAnswersAgainWithSuccessAndAQueuedAnswerIsDropped) {
  cardsim::CardReaderSim reader;
  reader.script([](cardsim::Script &s) { s.read.push_back(cardsim::Result(0x13)); });
  day::SetReaderSilent(reader, true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ReaderAnswersRead(reader).empty());
  day::SetReaderSilent(reader, false);
  EXPECT_TRUE(reader.current().read.empty()) << "the refusal queued before the fault is gone";
  EXPECT_FALSE(ReaderAnswersRead(reader).empty());
}

// The newer faults in the turn the soak gives them: each makes its stand-in
// go wrong while it lasts, and the stand-in is as before once it is over.
TEST(SoakFaults, TheNewerFaultsGoWrongInTheirTurnAndComeBack) {
  Stand s;
  day::FaultTargets t;
  t.reader = &s.reader;
  t.rsu = &s.rsu;
  t.httpUnit = &s.httpUnit;
  day::DeviceFaults faults(t, 2, 1,
                           {DeviceFault::kReaderReplyLost, DeviceFault::kRsuRepeats, DeviceFault::kNoticeDuringDeduction});
  const struct {
    int vehicle;
    DeviceFault fault;
  } steps[] = {
      {0, DeviceFault::kNone},       {1, DeviceFault::kReaderReplyLost}, {2, DeviceFault::kNone},
      {3, DeviceFault::kRsuRepeats}, {4, DeviceFault::kNone},            {5, DeviceFault::kNoticeDuringDeduction},
      {6, DeviceFault::kNone},       {7, DeviceFault::kReaderReplyLost}, {8, DeviceFault::kNone},
  };
  uint16_t serial = 100;
  for (const auto &step : steps) {
    const std::string line = faults.AfterVehicle(step.vehicle);
    ASSERT_EQ(faults.current(), step.fault) << "after vehicle " << step.vehicle << ": " << line;
    // Every write charges the card; its reply is lost, late, or comes now.
    const size_t charged = s.reader.charges().size();
    const cardsim::Bytes reply = ReaderAnswersWrite(s.reader, serial, serial, 100);
    ++serial;
    EXPECT_EQ(s.reader.charges().size(), charged + 1) << step.vehicle;
    const bool lost = step.fault == DeviceFault::kReaderReplyLost;
    const bool slow = step.fault == DeviceFault::kNoticeDuringDeduction;
    EXPECT_EQ(ReplyCodes(reply), (lost || slow ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x08})) << step.vehicle;
    EXPECT_EQ(ReplyCodes(s.reader.TakeDelayed()), (slow ? std::vector<uint8_t>{0x08} : std::vector<uint8_t>{}))
        << step.vehicle;
    const rsusim::Script unit = s.rsu.current();
    const bool repeats = step.fault == DeviceFault::kRsuRepeats;
    EXPECT_EQ(unit.deductRepeats, repeats ? 2 : 0) << step.vehicle;
    EXPECT_EQ(unit.unaskedAfterRead, repeats) << step.vehicle;
    EXPECT_EQ(unit.deductDelayMs, slow ? day::kSlowDeductionMs : 0) << step.vehicle;
  }
  EXPECT_EQ(faults.injected(), 4);
  EXPECT_EQ(faults.injectedByKind(), (std::map<DeviceFault, int>{{DeviceFault::kReaderReplyLost, 2},
                                                                   {DeviceFault::kRsuRepeats, 1},
                                                                   {DeviceFault::kNoticeDuringDeduction, 1}}));
}

// A write whose reply is lost has charged the card (the card read again
// shows it); a slow write charges at once and answers later.
TEST(SoakFaults, AWriteWhoseReplyIsLostHasChargedTheCard) {
  cardsim::CardReaderSim reader;
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.card = rig::Gbk("粤B00001");
  });
  day::SetReaderReplyLost(reader, true);
  EXPECT_TRUE(ReaderAnswersWrite(reader, 7, 41, 1250).empty()) << "the reply never comes";
  EXPECT_EQ(reader.current().balance, 3750u) << "the card was charged";
  EXPECT_EQ(ReplyCodes(ReaderAnswersRead(reader)), std::vector<uint8_t>{0x07}) << "a read is answered";
  day::SetReaderReplyLost(reader, false);
  EXPECT_EQ(ReplyCodes(ReaderAnswersWrite(reader, 8, 42, 100)), std::vector<uint8_t>{0x08});
  day::SetDeductionsSlow(&reader, nullptr, true);
  EXPECT_TRUE(ReaderAnswersWrite(reader, 9, 43, 100).empty());
  EXPECT_EQ(reader.delayed(), 1u);
  EXPECT_EQ(ReplyCodes(reader.TakeDelayed()), std::vector<uint8_t>{0x08});
  day::SetDeductionsSlow(&reader, nullptr, false);
  EXPECT_EQ(ReplyCodes(ReaderAnswersWrite(reader, 10, 44, 100)), std::vector<uint8_t>{0x08});
  // A refused write and a write with no card charge nothing.
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::Result(0x13)); });
  ReaderAnswersWrite(reader, 11, 45, 100);
  reader.script([](cardsim::Script &s) { s.cardPresent = false; });
  ReaderAnswersWrite(reader, 12, 46, 100);
  const std::vector<cardsim::Charge> charges = reader.charges();
  ASSERT_EQ(charges.size(), 4u);
  for (size_t i = 0; i < charges.size(); ++i) {
    EXPECT_EQ(charges[i].tradeSerialNo, 41 + i);
    EXPECT_EQ(charges[i].amount, i == 0 ? 1250u : 100u);
    EXPECT_EQ(charges[i].card, rig::Gbk("粤B00001"));
  }
}

// The lane's side of a road-side unit's link: frames out, frames in.
class UnitLink {
 public:
  explicit UnitLink(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~UnitLink() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const rsusim::Bytes &data) {
    const rsusim::Bytes frame = rsusim::Encode(++seq_, data);
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // The reply types of the frames that came: once `expected` are in (at
  // most 10 s), whatever follows within 200 ms as well.
  std::vector<uint8_t> Replies(size_t expected) {
    std::vector<uint8_t> types;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool settling = false;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      if (!settling && types.size() >= expected) {
        settling = true;
        end = now + std::chrono::milliseconds(200);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count())) <= 0)
        continue;
      uint8_t buf[1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      decoder_.feed(buf, static_cast<size_t>(n));
      while (auto f = decoder_.next()) types.push_back(f->data.empty() ? 0 : f->data[0]);
    }
    return types;
  }

 private:
  int fd_;
  bool connected_ = false;
  uint8_t seq_ = 0;
  rsusim::Decoder decoder_;
};

// A deduction command (0xC6) as the lane sends it.
rsusim::Bytes DeductCommand(const std::string &plateGbk, uint32_t fen) {
  rsusim::Bytes d(72, 0);
  d[0] = 0xC6;
  for (size_t i = 0; i < plateGbk.size() && i < 10; ++i) d[1 + i] = static_cast<uint8_t>(plateGbk[i]);
  for (int i = 0; i < 4; ++i) d[13 + i] = static_cast<uint8_t>(fen >> (24 - 8 * i));
  for (size_t i = 24; i < 50; ++i) d[i] = '1';
  d[50] = d[51] = '0';
  d[52] = '0';
  d[53] = '7';
  return d;
}

// A repeating unit answers each deduction three times and follows each
// read answer with a deduction answer nobody asked for; it charges once
// per deduction, the on-board unit it read.
TEST(SoakFaults, ARepeatingUnitAnswersADeductionThriceAndAReadWithAnAnswerNobodyAskedFor) {
  rsusim::RsuSim unit("127.0.0.1", 0);
  unit.script([](rsusim::Script &s) {
    s.heartbeatMs = 0;
    s.read.plate = rig::Gbk("粤B00001");
  });
  ASSERT_TRUE(unit.start());
  ASSERT_NE(unit.port(), 0) << "the port the system chose";
  UnitLink lane(unit.port());
  ASSERT_TRUE(lane.connected());
  ASSERT_TRUE(unit.wait_connections(1, 5000));
  const struct {
    bool repeats;
    std::vector<uint8_t> read, deduct;
  } cases[] = {
      {true, {0xB2, 0xB5}, {0xB5, 0xB5, 0xB5}},
      {false, {0xB2}, {0xB5}},
  };
  for (const auto &c : cases) {
    day::SetRsuRepeats(unit, c.repeats);
    lane.Send({0xC4, 0x01});
    EXPECT_EQ(lane.Replies(c.read.size()), c.read) << c.repeats;
    lane.Send(DeductCommand(rig::Gbk("粤B00009"), 850));
    EXPECT_EQ(lane.Replies(c.deduct.size()), c.deduct) << c.repeats;
  }
  const std::vector<rsusim::RsuSim::Charge> charges = unit.chargedDeductions();
  ASSERT_EQ(charges.size(), 2u) << "one charge a deduction: repeats and unasked answers charge nothing";
  EXPECT_EQ(unit.charges(), 2);
  for (const auto &charge : charges) {
    EXPECT_EQ(charge.payer, rig::Gbk("粤B00001")) << "the on-board unit it read pays";
    EXPECT_EQ(charge.asked.plate, rig::Gbk("粤B00009"));
    EXPECT_EQ(charge.asked.amountFen, 850u);
  }
  day::SetDeductionsSlow(nullptr, &unit, true);
  EXPECT_EQ(unit.current().deductDelayMs, day::kSlowDeductionMs);
  day::SetDeductionsSlow(nullptr, &unit, false);
  EXPECT_EQ(unit.current().deductDelayMs, 0);
}

// What the soak's unit does around a lane that was killed: the result the
// lane never acknowledged goes out again on its next link after the
// settings answer; a deduction that came while the unit was silent is
// answered (failed) once it talks again; the hook sees each deduction
// request before its answer.
TEST(SoakFaults, AUnitGivesItsResultsToALaneThatComesBack) {
  rsusim::RsuSim unit("127.0.0.1", 0);
  int hooked = 0;
  unit.onDeduct([&] { ++hooked; });
  unit.script([](rsusim::Script &s) {
    s.heartbeatMs = 0;
    s.resendUnacknowledged = true;
    s.answerAfterSilence = true;
  });
  ASSERT_TRUE(unit.start());
  {
    UnitLink lane(unit.port());
    ASSERT_TRUE(lane.connected());
    lane.Send(DeductCommand(rig::Gbk("粤B00009"), 850));
    EXPECT_EQ(lane.Replies(1), std::vector<uint8_t>{0xB5});
  }  // killed before its 0xC1
  {
    UnitLink lane(unit.port());
    ASSERT_TRUE(unit.wait_connections(2, 5000));
    lane.Send({0xC3});
    EXPECT_EQ(lane.Replies(2), (std::vector<uint8_t>{0xB3, 0xB5})) << "the result again";
    lane.Send({0xC1, 0x12, 0x34, 0x56, 0x78, 0x00});
    EXPECT_EQ(lane.Replies(1), std::vector<uint8_t>{0xB6});
    // Silent: a deduction comes and is neither charged nor answered.
    day::SetRsuSilent(unit, true);
    lane.Send(DeductCommand(rig::Gbk("粤B00010"), 850));
    EXPECT_TRUE(lane.Replies(0).empty());
  }
  day::SetRsuSilent(unit, false);
  UnitLink lane(unit.port());
  ASSERT_TRUE(unit.wait_connections(3, 5000));
  lane.Send({0xC3});
  EXPECT_EQ(lane.Replies(2), (std::vector<uint8_t>{0xB3, 0xB5})) << "the silent one answered, failed";
  EXPECT_EQ(unit.charges(), 1) << "acknowledged results are not sent again; a silent unit charges nothing";
  EXPECT_EQ(hooked, 2);
}

// The lane killed at deduction steps is a fault of the payments: it takes
// its turn only in a run that kills lanes, and changes no stand-in.
TEST(SoakFaults, LaneKillsTakeTheirTurnOnlyWhereTheRunKillsLanes) {
  Stand s;
  const std::vector<DeviceFault> turn = {DeviceFault::kKillAfterRequest, DeviceFault::kKillAfterStore};
  for (const bool kills : {false, true}) {
    SCOPED_TRACE(kills);
    day::FaultTargets t;
    t.rsu = &s.rsu;
    t.laneKills = kills;
    day::DeviceFaults faults(t, 2, 1, turn);
    faults.AfterVehicle(1);
    EXPECT_EQ(faults.current(), kills ? DeviceFault::kKillAfterRequest : DeviceFault::kNone);
    EXPECT_EQ(day::IsLaneKill(faults.current()), kills);
    EXPECT_FALSE(s.rsu.current().silent);
    EXPECT_EQ(s.rsu.current().deductDelayMs, 0);
    faults.AfterVehicle(2);
    faults.AfterVehicle(3);
    EXPECT_EQ(faults.current(), kills ? DeviceFault::kKillAfterStore : DeviceFault::kNone);
    EXPECT_EQ(faults.injected(), kills ? 2 : 0);
  }
}

// A deduction request to the HTTP unit, as the lane sends it.
cloudsim::HttpRequest HttpDeduction(const std::string &serial, const std::string &plateUtf8, int fen) {
  cloudsim::HttpRequest r;
  r.method = "POST";
  r.path = r.target = "/box/services";
  r.body = "{\"sType\":\"9001\",\"paySerialNo\":\"" + serial + "\",\"transAmount\":" + std::to_string(fen) +
           ",\"vehplateNo\":\"" + plateUtf8 + "\"}";
  return r;
}

bool Succeeded(const cloudsim::HttpReply &reply) { return reply.body.find("\"rCode\":\"0000\"") != std::string::npos; }

// The HTTP unit charges only the on-board unit within its reach, once per
// transaction: a transaction of a car that has gone is refused.
TEST(SoakFaults, TheHttpUnitChargesTheOnBoardUnitInItsReachOncePerTransaction) {
  etcsim::EtcHttpSim unit("127.0.0.1", 0);  // requests handed over directly
  unit.SetDefault(etcsim::DeductOk());
  unit.SetOnBoardUnit("粤B00002");
  EXPECT_FALSE(Succeeded(unit.handle(HttpDeduction("T1", "粤B00001", 100)))) << "a car not at the unit";
  EXPECT_EQ(unit.Charges(), 0u);
  EXPECT_TRUE(Succeeded(unit.handle(HttpDeduction("T2", "粤B00002", 100))));
  EXPECT_TRUE(Succeeded(unit.handle(HttpDeduction("T2", "粤B00002", 100)))) << "a repeat gets the first answer";
  EXPECT_EQ(unit.Charges(), 1u);
  unit.SetOnBoardUnit("");  // any plate, as without a unit named
  EXPECT_TRUE(Succeeded(unit.handle(HttpDeduction("T1", "粤B00001", 350))));
  const std::vector<etcsim::EtcHttpSim::Charge> charges = unit.ChargedTransactions();
  ASSERT_EQ(charges.size(), 2u);
  EXPECT_EQ(charges[0].paySerialNo, "T2");
  EXPECT_EQ(charges[0].plateUtf8, "粤B00002");
  EXPECT_EQ(charges[1].paySerialNo, "T1");
  EXPECT_EQ(charges[1].amountFen, 350);
  EXPECT_EQ(unit.Count("9001"), 4u);
}

// ---- the money tally ------------------------------------------------------------------

srvsim::UploadedDeduction Acked(const std::string &plate, uint32_t time, char tx = 'x') {
  srvsim::UploadedDeduction r;
  r.plate = plate;
  r.time = time;
  r.realFee = 10;
  r.deductType = 1;
  r.deductInfo.assign(150, static_cast<uint8_t>(tx));
  return r;
}

rig::DeductionRow Row(const std::string &plate, long long time, bool uploaded) {
  rig::DeductionRow r;
  r.plate = plate;
  r.time = time;
  r.realFee = 10;
  r.deductType = 1;
  r.uploaded = uploaded;
  return r;
}

day::SiteDeductions Exit(std::vector<srvsim::UploadedDeduction> acked, std::vector<rig::DeductionRow> rows,
                         bool rowsRead = true) {
  return {"exit", std::move(acked), rowsRead, std::move(rows)};
}

std::string TallyText(const day::MoneyTally &t) {
  return "charged " + std::to_string(t.charged) + ", stored " + std::to_string(t.stored) + ", uploaded " +
         std::to_string(t.uploaded) + ", waiting " + std::to_string(t.waiting) + ", lost " + std::to_string(t.lost) +
         ", duplicated " + std::to_string(t.duplicated) + ", charged twice " + std::to_string(t.chargedTwice) +
         ", without a charge " + std::to_string(t.withoutCharge);
}

TEST(SoakFaults, TheMoneyTallyWeighsEachVehiclesChargesAgainstItsRecords) {
  const std::string a = rig::Gbk("粤B00001"), b = rig::Gbk("粤B00002");
  const day::PaidMoney cardA{"exit", a, 1, 1000}, cardB{"exit", b, 1, 1000}, releaseA{"exit", a, 0, 1000};
  const struct Case {
    const char *name;
    std::vector<day::PaidMoney> paid;
    std::vector<day::SiteDeductions> sites;
    const char *tally;
  } cases[] = {
      {"one car charged once, its record stored and uploaded", {cardA}, {Exit({Acked(a, 1)}, {Row(a, 1, true)})},
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0"},
      {"a charge with no record: lost", {cardA}, {Exit({}, {})},
       "charged 1, stored 0, uploaded 0, waiting 0, lost 1, duplicated 0, charged twice 0, without a charge 0"},
      {"a record without a charge", {}, {Exit({Acked(a, 1)}, {Row(a, 1, true)})},
       "charged 0, stored 1, uploaded 1, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 1"},
      {"two charges for one car, one record", {cardA, cardA}, {Exit({Acked(a, 1)}, {Row(a, 1, true)})},
       "charged 2, stored 1, uploaded 1, waiting 0, lost 1, duplicated 0, charged twice 1, without a charge 0"},
      {"a car let out as paid by the server, then charged by a device", {releaseA, cardA},
       {Exit({Acked(a, 1)}, {Row(a, 1, true)})},
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 0, charged twice 1, without a charge 0"},
      {"two uploads of one record", {cardA}, {Exit({Acked(a, 1), Acked(a, 1)}, {Row(a, 1, true)})},
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 1, charged twice 0, without a charge 0"},
      {"two records of one car, alike byte for byte, each uploaded once", {cardA, cardA},
       {Exit({Acked(a, 1), Acked(a, 1)}, {Row(a, 1, true), Row(a, 1, true)})},
       "charged 2, stored 2, uploaded 2, waiting 0, lost 0, duplicated 0, charged twice 1, without a charge 0"},
      {"a record still waiting for its upload: not lost", {cardA}, {Exit({}, {Row(a, 1, false)})},
       "charged 1, stored 1, uploaded 0, waiting 1, lost 0, duplicated 0, charged twice 0, without a charge 0"},
      {"a row marked uploaded that no server acknowledged: lost", {cardA}, {Exit({}, {Row(a, 1, true)})},
       "charged 1, stored 1, uploaded 0, waiting 0, lost 1, duplicated 0, charged twice 0, without a charge 0"},
      {"an uploaded row the table let go: its acknowledgement counts", {cardA}, {Exit({Acked(a, 1)}, {})},
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0"},
      {"A was charged, the record says B", {cardA}, {Exit({Acked(b, 1)}, {Row(b, 1, true)})},
       "charged 1, stored 1, uploaded 1, waiting 0, lost 1, duplicated 0, charged twice 0, without a charge 1"},
      {"two cars, each charged and recorded once", {cardA, cardB},
       {Exit({Acked(a, 1), Acked(b, 2, 'y')}, {Row(a, 1, true), Row(b, 2, true)})},
       "charged 2, stored 2, uploaded 2, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0"},
      {"one plate at two lanes is two vehicles", {cardA, {"entrance", a, 1, 1000}},
       {Exit({Acked(a, 1)}, {Row(a, 1, true)}), {"entrance", {Acked(a, 2)}, true, {Row(a, 2, true)}}},
       "charged 2, stored 2, uploaded 2, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0"},
      {"a table not read yet (its program runs): nothing judged lost", {cardA}, {Exit({}, {}, false)},
       "charged 1, stored 0, uploaded 0, waiting -1, lost 0, duplicated 0, charged twice 0, without a charge 0"},
  };
  for (const Case &c : cases) EXPECT_EQ(TallyText(day::TallyMoney(c.paid, c.sites)), c.tally) << c.name;
}

// What a device charged, not what the lane asked: a write whose reply was
// lost (settled by reading the card again) charged once; an HTTP deduction
// the lane sent again under its transaction number charged once. Counting
// the lane's requests (three) would find a charge no record stands for.
TEST(SoakFaults, ChargesAreWhatTheDevicesTookNotTheRequestsTheLaneSent) {
  const std::string cardCar = rig::Gbk("粤B00001"), unitCar = rig::Gbk("粤B00002");
  cardsim::CardReaderSim reader;
  reader.script([&](cardsim::Script &s) { s.card = cardCar; });
  day::SetReaderReplyLost(reader, true);
  ReaderAnswersWrite(reader, 3, 17, 1000);
  ReaderAnswersRead(reader);
  etcsim::EtcHttpSim unit("127.0.0.1", 0);
  etcsim::Deduction d;
  d.paySerialNo = "P1";
  unit.SetDefault(etcsim::DeductOk(d));
  unit.handle(HttpDeduction("P0010120261215091554", "粤B00002", 1000));
  unit.handle(HttpDeduction("P0010120261215091554", "粤B00002", 1000));
  const size_t requests = reader.received(0x88).size() + unit.Count("9001");
  const std::vector<day::PaidMoney> charges = day::DeviceCharges("exit", &reader, nullptr, &unit);
  EXPECT_EQ(requests, 3u);
  ASSERT_EQ(charges.size(), 2u);
  EXPECT_EQ(charges[0].plate, cardCar);
  EXPECT_EQ(charges[0].deductType, 1);
  EXPECT_EQ(charges[1].plate, unitCar);
  EXPECT_EQ(charges[1].deductType, 3);
  // Each car's record, stored and acknowledged once.
  const std::vector<day::SiteDeductions> sites = {
      Exit({Acked(cardCar, 1), Acked(unitCar, 2, 'y')}, {Row(cardCar, 1, true), Row(unitCar, 2, true)})};
  EXPECT_EQ(TallyText(day::TallyMoney(charges, sites)),
            "charged 2, stored 2, uploaded 2, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0");
}

// A record acknowledged again: a resend when the lane cannot have read the
// first acknowledgement (it sent nothing more on that connection after it:
// killed, or the connection ended), a duplicate when it went on talking
// there and still sent the record again. Only a duplicate fails the run.
TEST(SoakFaults, TheTallySaysAResendAfterAKillApartFromADuplicate) {
  using Clock = std::chrono::steady_clock;
  const std::string a = rig::Gbk("粤B00001");
  const Clock::time_point t0 = Clock::now();
  auto upload = [&](int connection, int ms) {
    srvsim::DeductionUpload u;
    u.serial = static_cast<uint16_t>(100 + ms);
    u.record = Acked(a, 1);
    u.acknowledged = true;
    u.connection = connection;
    u.at = t0 + std::chrono::milliseconds(ms);
    return u;
  };
  auto frame = [&](int connection, int ms, uint8_t type, uint16_t serial, uint8_t command) {
    srvsim::Received r;
    r.frame.type = type;
    r.frame.serial = serial;
    r.frame.body = {command};
    r.connection = connection;
    r.at = t0 + std::chrono::milliseconds(ms);
    return r;
  };
  const struct Case {
    const char *name;
    bool laneSpokeAfterTheFirstAck;
    const char *tally;
  } cases[] = {
      {"killed before it read the acknowledgement: resent", false,
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 0, charged twice 0, without a charge 0, resent 1"},
      {"read it and sent the record again: duplicated", true,
       "charged 1, stored 1, uploaded 1, waiting 0, lost 0, duplicated 1, charged twice 0, without a charge 0, resent 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    day::ServerDeductions server;
    server.uploads = {upload(1, 0), upload(2, 1000)};
    server.sent = {frame(1, 1, 0x31, 100, 0x3D), frame(2, 1001, 0x31, 1100, 0x3D)};
    server.received = {frame(1, 0, 0x21, 100, 0x3D), frame(2, 1000, 0x21, 1100, 0x3D)};
    if (c.laneSpokeAfterTheFirstAck) server.received.push_back(frame(1, 5, 0x21, 101, 0x13));
    day::SiteDeductions site = Exit({}, {Row(a, 1, true)});
    day::AcknowledgedDeductions({server}, &site);
    ASSERT_EQ(site.acknowledged.size(), 2u);
    const day::MoneyTally t = day::TallyMoney({{"exit", a, 1, 1000}}, {site});
    EXPECT_EQ(TallyText(t) + ", resent " + std::to_string(t.resent), c.tally);
  }
}

}  // namespace local
}  // namespace whole_SoakFaults_test
