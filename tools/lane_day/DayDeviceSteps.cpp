// The steps of the day with the lanes' devices: the transport-card reader,
// the ETC road-side unit and the ETC HTTP unit and the payment-code scanner
// at the exit, the card-number reader and the gate board at the entrance,
// and two controllers at the ends of a single-lane passage. The server
// switches each device on with its parameter command (0x24) when its step
// begins, as a parking lot's operator would, so the steps before run on a
// lane without devices and only one payment device answers a payment
// notice at a time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DayNames.h"
#include "DayStepSupport.h"
#include "DaySteps.h"

namespace day {

using namespace support;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

size_t ToServers(Site &site, uint8_t command) {
  return site.lane->cloud().frames(command).size() + site.lane->front().frames(command).size();
}

// A car waits at the exit: the server holds its decision ("wait") and asks
// for its fee with a payment notice. false when the lane did not ask or
// did not take the notice.
bool ArriveAndOwe(Day &day, Site &site, const std::string &plate, uint16_t fee, uint8_t methods) {
  Answers(site, {{1, 0}});
  const size_t before = Asked(site);
  Arrive(day, site, plate);
  if (!rig::Eventually([&] { return Asked(site) > before; }, 10000)) return false;
  return Notice(site, plate, fee, 95, methods);
}

}  // namespace

void CardPaysAtTheExit(Day &day, std::vector<Check> &checks) {
  const std::string step = "a car pays by transport card at the exit";
  day.Step(step);
  Site &site = day.exit();
  cardsim::CardReaderSim &reader = day.CardReader(site);
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.card = rig::Gbk(kCardPayer);  // the driver's card
  });
  const size_t inits = reader.received(0x86).size(), writes = reader.received(0x88).size();
  Expect(checks, step, "the lane takes the reader's parameters",
         day.SetParameters(site, {Byte(kSerialDevice, '2')}, "transport-card reader on the RS232 port"));
  Expect(checks, step, "the lane sets the reader up", reader.wait_commands(0x86, inits + 1, 15000));
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const uint16_t fee = 125;
  Expect(checks, step, "the server's payment notice is taken", ArriveAndOwe(day, site, kCardPayer, fee, 0x01));
  day.Note(site.name, "driver", "holds the transport card to the reader");
  const bool written = reader.wait_commands(0x88, writes + 1, 15000);
  const auto write = written ? cardsim::DecodeWrite(reader.received(0x88).back()) : std::nullopt;
  Expect(checks, step, "the reader is told to take 12.5 yuan off the card", write && write->amount == fee * 10u);
  if (write)
    day.Note(site.name, "reader", "takes " + YuanOfFen(write->amount) + " off the card (" +
                                      YuanOfFen(reader.current().balance) + " left)");
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
  Expect(checks, step, "the board says the card paid", day.WaitBoard(site, "刷卡成功", 5000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kCardPayer, 2, 0);
  day.ExpectDeduction(site, kCardPayer, fee, 1);
}

void EtcUnitsPay(Day &day, std::vector<Check> &checks) {
  Site &site = day.exit();
  {
    const std::string step = "a car pays through the ETC road-side unit";
    rsusim::RsuSim *unit = day.Rsu(site);
    if (unit == nullptr) {
      day.LeftOut(step, "the unit's address " + std::string(Day::kRsuAddress) + ":" + std::to_string(Day::kRsuPort));
    } else {
      day.Step(step);
      unit->script([](rsusim::Script &s) {
        s.read.plate = rig::Gbk(kRsuPayer);
        s.read.balance = 50000;
        s.ackRecordResult = 0;  // the unit takes the record with its acknowledgement
      });
      const size_t setups = unit->count(0xC3), reads = unit->count(0xC4), deducts = unit->count(0xC6);
      // The card reader goes: one payment device answers a notice.
      Expect(checks, step, "the lane takes the unit's parameters",
             day.SetParameters(site,
                               {Byte(kSerialDevice, 0), Byte(kEtcType, 2), Text(kEtcIp, Day::kRsuAddress),
                                U16(kEtcPort, Day::kRsuPort), Text(kEtcParkId, "4401000001"), Text(kEtcLaneId, "07"),
                                Text(kEtcMerchantId, "123456789")},
                               "ETC road-side unit at " + std::string(Day::kRsuAddress) + ", no RS232 device"));
      Expect(checks, step, "the lane connects to the unit and sets it up", unit->waitFor(0xC3, setups + 1, 20000));
      const size_t opens = day.Opens(site), records = RecordsIn(site);
      const uint16_t fee = 85;
      Answers(site, {{1, 0}});
      const size_t before = Asked(site);
      Arrive(day, site, kRsuPayer);
      Expect(checks, step, "the unit reads the car's on-board unit", unit->waitFor(0xC4, reads + 1, 10000));
      day.Note(site.name, "unit", "the ETC road-side unit reads the on-board unit of " + std::string(kRsuPayer));
      rig::Eventually([&] { return Asked(site) > before; }, 10000);
      Expect(checks, step, "the server's payment notice (by ETC) is taken", Notice(site, kRsuPayer, fee, 95, 0x20));
      const bool deducted = unit->waitFor(0xC6, deducts + 1, 10000);
      Expect(checks, step, "the unit is told to deduct", deducted);
      if (deducted) day.Note(site.name, "unit", "the ETC road-side unit deducts " + Yuan(fee));
      Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
      Expect(checks, step, "the board says ETC paid", day.WaitBoard(site, "已通过ETC扣款，8.5元", 5000));
      Leave(day, site);
      Expect(checks, step, "the pass is stored", StoredSince(site, records));
      day.ExpectRecord(site, kRsuPayer, 2, 0);
      day.ExpectDeduction(site, kRsuPayer, fee, 2);
    }
  }
  {
    const std::string step = "a car pays through the ETC HTTP unit";
    etcsim::EtcHttpSim *unit = day.EtcHttp(site);
    if (unit == nullptr) {
      day.LeftOut(step, "a port for the HTTP unit");
      return;
    }
    day.Step(step);
    const uint16_t fee = 35;
    unit->Script(etcsim::ReadOk(kHttpPayer, "1", "1", "5000"));
    etcsim::Deduction d;
    d.paySerialNo = "DAY-HTTP-0001";
    d.transAmount = fee * 10;
    unit->Script(etcsim::DeductOk(d));
    const size_t reads = unit->Count("9003"), deducts = unit->Count("9001");
    Expect(checks, step, "the lane takes the unit's parameters",
           day.SetParameters(site,
                             {Byte(kEtcType, 3), Text(kEtcIp, "127.0.0.1"), U16(kEtcPort, unit->port()),
                              Text(kEtcParkId, "P001"), Text(kEtcLaneId, "01")},
                             "ETC unit type switched to the HTTP unit on 127.0.0.1:" + std::to_string(unit->port())));
    const size_t opens = day.Opens(site), records = RecordsIn(site);
    Answers(site, {{1, 0}});
    const size_t before = Asked(site);
    Arrive(day, site, kHttpPayer);
    Expect(checks, step, "the unit reads the car's on-board unit",
           rig::Eventually([&] { return unit->Count("9003") > reads; }, 15000));
    day.Note(site.name, "unit", "the ETC HTTP unit reads the on-board unit of " + std::string(kHttpPayer));
    rig::Eventually([&] { return Asked(site) > before; }, 15000);
    Expect(checks, step, "the server's payment notice (by ETC) is taken", Notice(site, kHttpPayer, fee, 59, 0x20));
    const bool deducted = rig::Eventually([&] { return unit->Count("9001") > deducts; }, 15000);
    Expect(checks, step, "the unit is asked to deduct", deducted);
    if (deducted) day.Note(site.name, "unit", "the ETC HTTP unit deducts " + Yuan(fee));
    Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 15000));
    Expect(checks, step, "the board says ETC paid", day.WaitBoard(site, "已通过ETC扣款，3.5元", 5000));
    Leave(day, site);
    Expect(checks, step, "the pass is stored", StoredSince(site, records));
    day.ExpectRecord(site, kHttpPayer, 2, 0);
    day.ExpectDeduction(site, kHttpPayer, fee, 3);
  }
}

void ScannedPaymentCode(Day &day, std::vector<Check> &checks) {
  const std::string step = "a driver scans a payment code at the exit";
  day.Step(step);
  Site &site = day.exit();
  Expect(checks, step, "the lane takes the scanner's parameters",
         day.SetParameters(site, {Byte(kEtcType, 0), Byte(kSerialDevice, '3')},
                           "payment-code scanner on the RS232 port, no ETC unit"));
  // The server takes the code and answers that the payment is in progress,
  // then lets the car out with a release order.
  for (srvsim::ServerSim *sim : {&site.lane->cloud(), &site.lane->front()})
    sim->requests([](srvsim::RequestScript &s) {
      s.payCodeResult = 6;
      s.payCodePlate = rig::Gbk(kScanPayer);
      s.payCodeFee = 80;
    });
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const size_t codes = ToServers(site, 0x3E);
  Expect(checks, step, "the server's payment notice is taken", ArriveAndOwe(day, site, kScanPayer, 80, 0x01));
  Expect(checks, step, "the board shows the fee", day.WaitBoard(site, "8元", 5000));
  const std::string code = "134567890123456780";
  day.Note(site.name, "driver", "shows a payment code to the scanner");
  Expect(checks, step, "the scanner's bytes reach the lane",
         rig::Eventually([&] { return site.lane->PushRs232(Bytes(code.begin(), code.end())); }, 10000));
  Expect(checks, step, "the code reaches the server (0x3E)",
         rig::Eventually([&] { return ToServers(site, 0x3E) > codes; }, 10000));
  Expect(checks, step, "the server's answer is shown", day.WaitBoard(site, "处理中，请等待", 10000));
  // Paid on the server's side: the release order.
  std::this_thread::sleep_for(1s);
  Expect(checks, step, "paid: the release order is answered", Release(site, kScanPayer, 80));
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kScanPayer, 2, 0);
}

void CardNumberLetsIn(Day &day, std::vector<Check> &checks) {
  const std::string step = "a card-number reader's card lets a listed car in";
  day.Step(step);
  Site &site = day.entrance();
  Expect(checks, step, "the lane takes the reader's parameters",
         day.SetParameters(site, {Byte(kSerialDevice, '!')}, "card-number reader (XiRui) on the RS232 port"));
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  auto triggers = [&] {
    size_t n = 0;
    for (const auto &r : site.lane->camera().commands().requests()) n += r.header.u32Type == 0x1005;
    return n;
  };
  const size_t before = triggers();
  const std::string card = kListedCard;
  // The reader's frame: STX, the card number, CR LF, ETX.
  const std::string text = "\x02" + card + "\r\n\x03";
  const Bytes frame(text.begin(), text.end());
  day.Note(site.name, "driver", "holds card " + card + " to the card-number reader");
  Expect(checks, step, "the reader's frame reaches the lane",
         rig::Eventually([&] { return site.lane->PushRs232(frame); }, 10000));
  Expect(checks, step, "the card asks the camera for a capture",
         rig::Eventually([&] { return triggers() > before; }, 10000));
  // The capture the trigger brings reads a plate not on any list: the card
  // stands for the car.
  Arrive(day, site, "粤C99999");
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
  Expect(checks, step, "the board greets a monthly car", day.WaitBoard(site, "月租车", 5000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kListedCard, 1, 0);
}

void GateBoardRemoteKey(Day &day, std::vector<Check> &checks) {
  const std::string step = "a gate-board remote key opens for a car the server was asked about";
  day.Step(step);
  Site &site = day.entrance();
  Expect(checks, step, "the lane takes the gate board's parameters",
         day.SetParameters(site, {Byte(kSerialDevice, '1')}, "gate board on the RS232 port"));
  const size_t opens = day.Opens(site), records = RecordsIn(site), remotes = ToServers(site, 0x3C);
  Answers(site, {{1, 0}});
  const size_t before = Asked(site);
  Arrive(day, site, kRemoteOpened);
  Expect(checks, step, "the lane asks the server (0x33)", rig::Eventually([&] { return Asked(site) > before; }, 10000));
  // The attendant presses the open key: the board opens the barrier itself
  // and tells the lane (frame AA addr L s0 s1 0x91 0 key id.. sum A5).
  const std::string key = "RC20261215";
  const std::string head{'\xAA', '\xA0', static_cast<char>(1 + key.size() + 5), 0x00, 0x07, '\x91', 0x00, 0x00};
  const std::string body = head + key;
  Bytes f(body.begin(), body.end());
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(0xA5);
  day.Note(site.name, "gate", "the attendant presses remote key " + key + ": the gate board opens the barrier");
  Expect(checks, step, "the key's frame reaches the lane", rig::Eventually([&] { return site.lane->PushRs232(f); }, 10000));
  Expect(checks, step, "the lane reports the remote opening (0x3C)",
         rig::Eventually([&] { return ToServers(site, 0x3C) > remotes; }, 10000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored as a remote opening", StoredSince(site, records));
  Expect(checks, step, "the lane itself commands no barrier", day.Opens(site) == opens);
  day.ExpectRecord(site, kRemoteOpened, 2, 1);
}

// Two controllers at the ends of a single-lane passage, a pair of their own
// (the day's entrance and exit are not the two ends of one passage): each
// in its own namespace with its camera stand-in, the namespaces joined by
// a veth pair, each naming the other as its peer. No servers: the plates
// are white-listed.
void SingleLanePassage(Day &day, std::vector<Check> &checks) {
  const std::string step = "two ends of a single-lane passage hold a car while it is taken";
  if (!rig::CanLinkNamespaces()) {
    day.LeftOut(step, "the ip program to join two namespaces");
    return;
  }
  day.Step(step);
  const std::filesystem::path root = day.options().work / "passage";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string first = "粤B11111", second = "粤B22222";
  // Each end is a site of its own (a lane without image service or
  // servers), watched like the day's while the step runs.
  struct End {
    std::string address, peer;
    Site site;
  };
  End ends[2];
  ends[0].site.name = "passage A";
  ends[0].address = ends[1].peer = "10.201.0.1";
  ends[1].site.name = "passage B";
  ends[1].address = ends[0].peer = "10.201.0.2";
  for (End &e : ends) {
    rig::LaneOptions o;
    o.dir = root / (&e == &ends[0] ? "a" : "b");
    std::filesystem::create_directories(o.dir);
    o.binaryDir = day.options().binaryDir;
    o.ownNamespace = true;
    e.site.dir = o.dir;
    if (!rig::SeedWhiteList(o.dir, {rig::Gbk(first), rig::Gbk(second)})) {
      Expect(checks, step, e.site.name + ": the white list is written", false);
      return;
    }
    e.site.lane = std::make_unique<rig::LaneStation>(o);
    if (!e.site.lane->ok()) {
      Expect(checks, step, e.site.name + ": its namespace is made", false);
      return;
    }
  }
  std::string why;
  if (!rig::LinkNamespaces(ends[0].site.lane->ns(), ends[1].site.lane->ns(), "passa", ends[0].address + "/24", "passb",
                           ends[1].address + "/24", root, &why)) {
    Expect(checks, step, "the two ends are joined: " + why, false);
    return;
  }
  for (End &e : ends) {
    e.site.lane->WriteDeviceId();
    e.site.lane->WriteStatic("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=" + e.peer + "\n");
    // Loop two with the passage machine: a car comes over loop two, covers
    // both, stands on loop one and leaves.
    e.site.lane->WriteDynamic("ExistFlag_GroundSenseOne=0\nExistFlag_GroundSenseTwo=2\n");
    if (!e.site.lane->StartCamera(5000)) {
      Expect(checks, step, e.site.name + ": its camera stand-in listens", false);
      return;
    }
    e.site.lane->StartProgram();
  }
  day.Note("day", "started: the two ends of a single-lane passage, each naming the other as its peer");
  rig::LaneStation &a = *ends[0].site.lane;
  rig::LaneStation &b = *ends[1].site.lane;
  const bool ready = a.WaitBoardReady(30000) && b.WaitBoardReady(30000);
  Expect(checks, step, "both ends start", ready);
  if (!ready) return;
  // From here on the timeline tells what each end shows, opens and stores.
  for (End &e : ends) {
    e.site.commandsSeen = e.site.lane->camera().commands().requests().size();
    day.WatchAlso(e.site);
  }
  struct Unwatch {
    Day &day;
    End *ends;
    ~Unwatch() {
      for (int i = 0; i < 2; ++i) day.StopWatching(ends[i].site);
    }
  } unwatch{day, ends};
  auto logged = [](rig::LaneStation &lane, const std::string &text, int limit_ms = 10000) {
    return rig::Eventually([&] { return lane.Log().find(text) != std::string::npos; }, limit_ms);
  };
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto opens = [](rig::LaneStation &lane) {
    size_t n = 0;
    for (const auto &x : lane.Barrier()) n += x == "open";
    return n;
  };
  auto loops = [](rig::LaneStation &lane, bool one, bool two) {
    lane.Io(one ? 0 : 1, two ? 0 : 1);
    std::this_thread::sleep_for(600ms);
  };
  const std::string blue = rig::Gbk("蓝色");
  Expect(checks, step, "both ends run the passage",
         logged(a, "MeetVehicle_InitializeParameter: Thread Start OK", 20000) &&
             logged(b, "MeetVehicle_InitializeParameter: Thread Start OK", 20000));
  // End A lets the first car in; it drives into the passage.
  day.Note("passage A", "camera", "reads " + first + " (on the white list); the car drives onto loop two");
  loops(a, false, true);
  a.PushPlate(rig::Gbk(first), blue);
  Expect(checks, step, "end A opens for the first car", rig::Eventually([&] { return opens(a) == 1; }, 10000));
  day.Note("passage A", "driver", "drives into the passage: end A tells end B it is taken");
  loops(a, true, true);
  Expect(checks, step, "end B hears the passage is taken",
         logged(b, "MeetVehicleSocket_ThreadProcess: Receive Packet ucState=0"));
  // End B: the second car arrives and is held.
  day.Note("passage B", "camera", "reads " + second + " (on the white list) at the other end");
  loops(b, false, true);
  b.PushPlate(rig::Gbk(second), blue);
  const bool held = rig::Eventually([&] { return count(b.BoardTexts(), "会车，请等待") >= 1; }, 10000);
  Expect(checks, step, "end B holds the second car with the meeting prompt", held);
  if (held) day.Note("passage B", "driver", "waits: the lane holds its opening while the passage is taken");
  std::this_thread::sleep_for(1s);
  Expect(checks, step, "end B opens nothing while the passage is taken", opens(b) == 0);
  // The first car leaves the passage at A: B opens for the second.
  day.Note("passage A", "driver", "the first car leaves the passage: end A tells end B it is free");
  loops(a, true, false);
  loops(a, false, false);
  Expect(checks, step, "end B opens once the passage is free", rig::Eventually([&] { return opens(b) == 1; }, 10000));
  day.Note("passage B", "driver", "drives into the passage");
  loops(b, true, true);
  loops(b, true, false);
  loops(b, false, false);
  Expect(checks, step, "each end stored its car's pass", rig::Eventually([&] {
           const auto pa = a.Passes(), pb = b.Passes();
           return pa.size() == 1 && pb.size() == 1 && pa[0].plate == rig::Gbk(first) && pb[0].plate == rig::Gbk(second);
         }, 10000));
  // Stopped as the day's own programs are, and judged the same way.
  day.StopSitePrograms({&ends[0].site, &ends[1].site});
  for (End &e : ends) {
    day.StopWatching(e.site);
    // No server at either end: the records stay on the device.
    for (const rig::PassRow &r : e.site.lane->Passes()) {
      srvsim::UploadedPassRecord record;
      record.plate = r.plate;
      record.recordType = static_cast<uint8_t>(r.recordType);
      record.remoteFlag = static_cast<uint8_t>(r.remote);
      day.Note(e.site.name, "lane", "keeps the pass record on the device (no server at this end): " + PassRecordText(record));
    }
  }
  day.Note("day", "stopped: the two ends of the passage");
}

}  // namespace day
