// The steps of the day that need the lane's decisions and the servers'
// answers.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "DaySteps.h"

#include "AuthorizationReplies.h"
#include "PayOrders.h"
#include "ServerCommands.h"

namespace day {

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] void Expect(std::vector<Check> &checks, const std::string &step, const std::string &what, bool ok) {
  checks.push_back({step, what, ok});
}

[[maybe_unused]] size_t RecordsIn(Site &site) {
  const std::string log = site.lane->Log();
  size_t n = 0;
  for (size_t at = log.find("增加通行记录"); at != std::string::npos; at = log.find("增加通行记录", at + 1)) ++n;
  return n;
}

// The plate is read and the vehicle rolls onto loop one (the lane decides).
[[maybe_unused]] void Arrive(Day &day, Site &site, const std::string &plate) {
  day.Plate(site, plate);
  std::this_thread::sleep_for(200ms);
  day.Note(site.name, "driver", "rolls onto loop one and waits at the barrier");
  day.Loops(site, true, false);
}

// Through the open barrier: over loop two and away.
[[maybe_unused]] void Leave(Day &day, Site &site) {
  day.Note(site.name, "driver", "drives on over loop two and away");
  day.Loops(site, true, true);
  day.Loops(site, false, true);
  day.Loops(site, false, false);
}

[[maybe_unused]] bool StoredSince(Site &site, size_t before) {
  return rig::Eventually([&] { return RecordsIn(site) > before; }, 10000);
}

// A vehicle the lane lets through by itself: it arrives, the barrier opens,
// it leaves and its pass is stored.
[[maybe_unused]] void Through(Day &day, Site &site, const std::string &plate, int recordType, const std::string &step,
             std::vector<Check> &checks) {
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  Arrive(day, site, plate);
  Expect(checks, step, site.name + ": the barrier opens for " + plate, day.WaitBarrierOpen(site, opens, 10000));
  Leave(day, site);
  Expect(checks, step, site.name + ": the pass of " + plate + " is stored", StoredSince(site, records));
  day.ExpectRecord(site, plate, recordType, 0);
}

struct Answer {
  uint16_t result;
  uint8_t reason;
};
// The servers' next answers to a lane's authorisation requests (0x33):
// through the stand-in's scripted authorisation replies when it has them,
// else through its request script.
void Answers(Site &site, const std::vector<Answer> &answers) {
  if (!site.answers) {
    auto made = std::make_shared<srvsim::AuthorizationReplies>();
    made->Install(site.lane->cloud());
    made->Install(site.lane->front());
    site.answers = made;
  }
  auto *r = static_cast<srvsim::AuthorizationReplies *>(site.answers.get());
  for (const Answer &a : answers) {
    srvsim::AuthorizationAnswer answer;
    answer.result = a.result;
    answer.reason = a.reason;
    r->Push(0x33, answer);
  }
}

// A release order (0x37) for the plate from the front server, the link the
// lane asks first.
bool Release(Site &site, const std::string &plateUtf8, uint16_t fee) {
  static uint16_t serial = 0x2000;
  srvsim::ReleaseOrder order;
  order.plate = rig::Gbk(plateUtf8);
  order.channel = 1;
  order.fee = fee;
  srvsim::ReplyExpectation expect;
  expect.linkByte = 2;
  expect.deviceId = rig::kRigDeviceId;
  return srvsim::SendReleaseOrder(site.lane->front(), srvsim::ReleaseOrderBody(order), serial++, expect).ok();
}

// A payment notice (0x35) for the plate from the front server.
bool Notice(Site &site, const std::string &plateUtf8, uint16_t fee, uint32_t minutes) {
  srvsim::CommandSender sender(site.lane->front(), 2, rig::kRigDeviceId);
  srvsim::PaymentNotice n;
  n.plate = rig::Gbk(plateUtf8);
  n.minutes = minutes;
  n.parkingFee = fee;
  n.realFee = fee;
  n.methods = 0x01;
  return sender.send(srvsim::NoticePayBody(n)).ok();
}

}  // namespace

void WhiteListedInAndOut(Day &day, std::vector<Check> &checks) {
  const std::string step = "a white-listed car in and out";
  day.Step(step);
  Through(day, day.entrance(), kWhiteListed, 1, step, checks);
  Expect(checks, step, "the entrance greets it as a monthly car", day.WaitBoard(day.entrance(), "月租车", 5000));
  Through(day, day.exit(), kWhiteListed, 1, step, checks);
}

void TemporaryRefusedThenGranted(Day &day, std::vector<Check> &checks) {
  const std::string step = "a temporary car refused, then granted by the server";
  day.Step(step);
  Site &site = day.entrance();
  // The first answer refuses ("临时车请联系管理员"), the next grants a
  // temporary stay ("临时车" with the welcome).
  Answers(site, {{22, 6}, {36, 55}});
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const auto asked = [&] { return site.lane->cloud().frames(0x33).size() + site.lane->front().frames(0x33).size(); };
  const size_t before = asked();
  const auto first = std::chrono::steady_clock::now();
  Arrive(day, site, kTemporary);
  Expect(checks, step, "the lane asks the server (0x33)", rig::Eventually([&] { return asked() > before; }, 10000));
  day.Note(site.name, "day", "waiting 2 s: a refusal opens nothing");
  Expect(checks, step, "the refusal opens nothing", !day.WaitBarrierOpen(site, opens, 2000));
  // The driver stays; the camera reads the plate again once the repeat
  // window (10 s of the device clock, which follows the tick) is over, and
  // the lane asks again. A reading inside the window would restart it, so
  // a second try waits a whole window more.
  auto last = first;
  bool again = false;
  for (int attempt = 0; attempt < 2 && !again; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + 12s - std::chrono::steady_clock::now());
    day.Wait(std::max(left, std::chrono::milliseconds(0)), site.name,
             "the lane takes the same plate again only after its repeat window (10 s of the device clock); "
             "the driver stays, the camera reads the plate once more");
    last = std::chrono::steady_clock::now();
    day.Plate(site, kTemporary);
    again = rig::Eventually([&] { return asked() > before + 1; }, 4000);
  }
  Expect(checks, step, "the lane asks again", again);
  Expect(checks, step, "the grant opens the barrier", day.WaitBarrierOpen(site, opens, 10000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kTemporary, 2, 0);
}

void NoPlateCar(Day &day, std::vector<Check> &checks) {
  const std::string step = "a car without plate at the entrance";
  day.Step(step);
  Site &site = day.entrance();
  Answers(site, {{36, 55}});
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const size_t uploaded = day.UploadedRecords(site).size();
  Arrive(day, site, "");
  Expect(checks, step, "the server grants and the barrier opens", day.WaitBarrierOpen(site, opens, 20000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, "", 2, 0);
  // A grant takes the current vehicle's plate, which this vehicle has not:
  // the record goes up without one.
  Expect(checks, step, "its record reaches the server (without plate, granted temporary)", rig::Eventually([&] {
           const auto records = day.UploadedRecords(site);
           for (size_t i = uploaded; i < records.size(); ++i)
             if (records[i].plate.empty() && records[i].recordType == 2) return true;
           return false;
         }, 20000));
}

void ReleaseOrder(Day &day, std::vector<Check> &checks) {
  const std::string step = "a release order from the server";
  day.Step(step);
  Site &site = day.entrance();
  Answers(site, {{1, 0}});
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const auto asked = [&] { return site.lane->cloud().frames(0x33).size() + site.lane->front().frames(0x33).size(); };
  const size_t before = asked();
  Arrive(day, site, kReleased);
  rig::Eventually([&] { return asked() > before; }, 10000);
  day.Wait(500ms, site.name, "the server's operator lets the car in");
  Expect(checks, step, "the lane answers the release order", Release(site, kReleased, 0));
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kReleased, 2, 0);
}

void PaymentAtTheExit(Day &day, std::vector<Check> &checks) {
  const std::string step = "a payment notice at the exit";
  day.Step(step);
  Site &site = day.exit();
  Answers(site, {{1, 0}});
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  const auto asked = [&] { return site.lane->cloud().frames(0x33).size() + site.lane->front().frames(0x33).size(); };
  const size_t before = asked();
  Arrive(day, site, kTemporary);
  rig::Eventually([&] { return asked() > before; }, 10000);
  Expect(checks, step, "the lane takes the payment notice", Notice(site, kTemporary, 100, 95));
  Expect(checks, step, "the board shows the fee", day.WaitBoard(site, "10元", 5000));
  // The driver scans the code and pays; the server then releases the car.
  day.Wait(2s, site.name, "the driver scans the payment code and pays");
  Expect(checks, step, "paid: the release order is answered", Release(site, kTemporary, 100));
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 10000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kTemporary, 2, 0);
}

void WhiteListDownload(Day &day, std::vector<Check> &checks) {
  const std::string step = "a white-list download lets a waiting car in";
  day.Step(step);
  Site &site = day.entrance();
  Answers(site, {{1, 0}});
  const size_t opens = day.Opens(site), records = RecordsIn(site);
  Arrive(day, site, kDownloaded);
  day.Wait(1s, site.name, "the car is not on the lane's white list yet: nothing opens");
  Expect(checks, step, "nothing opens before the download", day.Opens(site) == opens);
  srvsim::ServerSim &cloud = site.lane->cloud();
  const size_t asked = cloud.downloads().asked(srvsim::DownloadSim::kWhiteList).size();
  cloud.downloads().add_white_list(rig::Gbk(kDownloaded), 0, 62000);
  day.Note(site.name, "cloud", "adds " + std::string(kDownloaded) + " to its white list");
  cloud.script([](srvsim::Script &s) { s.refreshFlags = 0x01; });
  day.Waiting(site.name, "the lane's next heartbeat to the cloud (every 3 s), whose answer flags the download");
  Expect(checks, step, "the lane downloads the white list", rig::Eventually([&] {
           return cloud.downloads().asked(srvsim::DownloadSim::kWhiteList).size() > asked;
         }, 20000));
  cloud.script([](srvsim::Script &s) { s.refreshFlags = 0; });
  Expect(checks, step, "the barrier opens", day.WaitBarrierOpen(site, opens, 20000));
  Leave(day, site);
  Expect(checks, step, "the pass is stored", StoredSince(site, records));
  day.ExpectRecord(site, kDownloaded, 1, 0);
}

}  // namespace day
