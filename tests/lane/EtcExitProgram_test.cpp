// The real lane controller at an exit lane with a MingChuang ETC road-side
// unit (its stand-in on loopback) and the server stand-ins.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// A temporary vehicle whose fee the server sends in a payment notice pays
// through the unit: the barrier opens with the ETC deduction text and the
// deduction record reaches the server once. A unit that never answers
// leaves the lane deciding the vehicles that follow. A unit whose success
// comes late and three times, and later once more unasked, makes one
// deduction and lets the vehicle out once; one streaming frame heads costs
// the log a few lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramFixture.h"
#include "RsuSim.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcExitProgram_test {

inline namespace local {

using rig::Eventually;

const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";   // 粤B12345
const std::string kOther = "\xD4\xC1\x43\x35\x34\x33\x32\x31";   // 粤C54321
const std::string kBlue = "\xC0\xB6\xC9\xAB";                    // 蓝色
constexpr char kUnitAddress[] = "127.0.66.1";
constexpr uint16_t kUnitPort = 7313;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

class EtcExitProgram : public jux::test::LaneProgramFixture {
 protected:
  void StartLane(const std::string &outMode) {
    ASSERT_TRUE(unit.start()) << "unit address taken";
    ASSERT_NO_FATAL_FAILURE(StartServers());
    // The servers keep the lane open (running mode 0 would close it).
    lane.cloud().script([](srvsim::Script &s) { s.runningMode = 1; });
    lane.front().script([](srvsim::Script &s) { s.runningMode = 1; });
    lane.WriteDynamic("ParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=" + outMode +
                      "\nETC_DeviceType=2\nETC_IP=" + kUnitAddress + "\nETC_Port=" + std::to_string(kUnitPort) +
                      "\nETC_ParkId=4401000001\nETC_LaneId=07\nETC_MerchantId=123456789\n");
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  }
  bool Told(const std::string &utf8) {
    const std::string texts = lane.BoardTexts();
    return texts.find(utf8) != std::string::npos;
  }
  // Deduction uploads the servers acknowledged (the lane picks the front
  // server first when both are online), and every upload received.
  std::vector<srvsim::DeductionUpload> Uploads() {
    std::vector<srvsim::DeductionUpload> all = lane.front().request_log().deductionUploads;
    for (const auto &u : lane.cloud().request_log().deductionUploads) all.push_back(u);
    return all;
  }
  size_t Deductions() {
    const auto all = Uploads();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [](const srvsim::DeductionUpload &u) { return u.acknowledged; }));
  }

  // The deductions the servers acknowledged, each once however often it was
  // uploaded (a kill between the server's acknowledgement and the lane's
  // marking sends a record again): by transaction number and bytes.
  std::vector<srvsim::UploadedDeduction> Recorded() {
    std::vector<srvsim::UploadedDeduction> out;
    for (const auto &u : Uploads()) {
      if (!u.acknowledged || !u.record) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const srvsim::UploadedDeduction &r) {
        return r.deductInfo == u.record->deductInfo && r.plate == u.record->plate;
      });
      if (!seen) out.push_back(*u.record);
    }
    return out;
  }

  // Authorisation requests (0x33) either server got.
  size_t Asked() { return lane.front().frames(0x33).size() + lane.cloud().frames(0x33).size(); }
  // The plate comes (its capture `later` minutes on) and, once the lane has
  // asked a server about it, the server's notice of fee (0.1 yuan, 95
  // minutes, payable by ETC) under serial.
  void ArriveAndNotice(srvsim::CommandSender &sender, const std::string &plate, uint16_t fee, uint16_t serial,
                       int later) {
    const size_t before = Asked();
    ASSERT_TRUE(lane.PushPlateLater(plate, kBlue, later));
    ASSERT_TRUE(Eventually([&] { return Asked() > before; }, 15000)) << lane.Log();
    srvsim::PaymentNotice notice;
    notice.plate = plate;
    notice.minutes = 95;
    notice.parkingFee = fee;
    notice.realFee = fee;
    notice.methods = 0x20;
    sender.set_serial(serial);
    const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
    EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  }

  rsusim::RsuSim unit{kUnitAddress, kUnitPort};
};

TEST_F(EtcExitProgram, PaymentNoticePaysThroughTheUnitOpensAndUploadsTheDeductionOnce) {
  unit.script([](rsusim::Script &s) {
    s.read.plate = kPlate;
    s.read.balance = 50000;
    s.ackRecordResult = 0;  // the unit takes the record with its acknowledgement
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));  // temporary vehicles wait for the server
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";

  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(unit.waitFor(0xC4, 1, 10000)) << lane.Log();  // the read
  // The read, then the lane asks the server and waits for its answer.
  ASSERT_TRUE(Eventually([&] { return lane.Log().find("Status=193") != std::string::npos; }, 10000)) << lane.Log();

  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  notice.minutes = 95;
  notice.parkingFee = 125;
  notice.realFee = 125;
  notice.methods = 0x20;  // ETC
  const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
  EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);

  ASSERT_TRUE(unit.waitFor(0xC6, 1, 10000)) << lane.Log();
  std::optional<rsusim::Deduct> deduct;
  for (const auto &f : unit.received().all())
    if (f.data[0] == 0xC6) deduct = rsusim::DecodeDeduct(f.data);
  ASSERT_TRUE(deduct);
  EXPECT_EQ(deduct->plate, kPlate);
  EXPECT_EQ(deduct->amountFen, 1250u);
  EXPECT_EQ(deduct->parkedSeconds, 95u * 60);

  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"已通过ETC扣款，12.5元")); }, 5000)) << lane.BoardTexts();

  // The deduction record reaches the server, once, as the unit made it: the
  // heartbeats and upload turns that follow on the link that took it (the
  // lane's pass-record post may have replaced the await) send it no more.
  ASSERT_TRUE(Eventually([&] { return Deductions() == 1; }, 15000)) << lane.Log();
  srvsim::ServerSim &took = lane.front().request_log().deductionUploads.empty() ? lane.cloud() : lane.front();
  const size_t beats = took.frames(0x13).size();
  ASSERT_TRUE(took.wait_frames(0x13, beats + 2, 60000)) << lane.Log();
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads.front().record);
  const srvsim::UploadedDeduction &r = *uploads.front().record;
  EXPECT_EQ(r.plate, kPlate);
  EXPECT_EQ(r.realFee, 125);
  EXPECT_EQ(r.minutes, 95u);
  EXPECT_EQ(r.deductType, 2);
  EXPECT_EQ(std::string(r.deductInfo.begin(), r.deductInfo.begin() + 26), deduct->txNo);
  const auto tx = unit.lastTransaction();
  EXPECT_TRUE(std::equal(tx.begin(), tx.end(), r.deductInfo.begin() + 26));
  // A while later still once: acknowledged records are not sent again.
  Eventually([] { return false; }, 2500);
  EXPECT_EQ(Deductions(), 1u);
  EXPECT_EQ(unit.count(0xC6), 1u);
}

TEST_F(EtcExitProgram, UnitThatNeverAnswersLeavesTheLaneDecidingOtherVehicles) {
  unit.script([](rsusim::Script &s) { s.silent = true; });
  ASSERT_NO_FATAL_FAILURE(StartLane("2"));  // temporary vehicles leave at once
  ASSERT_TRUE(unit.wait_connections(1, 20000)) << lane.Log();

  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  ASSERT_TRUE(lane.PushPlate(kOther, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 15000)) << lane.Log();
  EXPECT_TRUE(Told(U8(u8"粤C54321"))) << lane.BoardTexts();
  EXPECT_EQ(unit.count(0xC6), 0u);
}

TEST_F(EtcExitProgram, ALateRepeatedOrUnaskedUnitReplyMakesOneDeductionAndOneOpening) {
  unit.script([](rsusim::Script &s) {
    s.read.plate = kPlate;
    s.read.balance = 50000;
    s.ackRecordResult = 0;
    s.deductDelayMs = 6500;  // after the lane's 5 s
    s.deductRepeats = 2;     // and three times over
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(unit.waitFor(0xC4, 1, 10000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return lane.Log().find("Status=193") != std::string::npos; }, 10000)) << lane.Log();

  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  notice.minutes = 95;
  notice.parkingFee = 125;
  notice.realFee = 125;
  notice.methods = 0x20;  // ETC
  const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
  EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  ASSERT_TRUE(unit.waitFor(0xC6, 1, 10000)) << lane.Log();

  // The lane stops waiting after 5 s and asks for the fee again.
  ASSERT_TRUE(Eventually([&] { return Told(U8(u8"扣款失败")); }, 10000)) << lane.BoardTexts();
  EXPECT_EQ(Openings(), 0u);
  // The unit's success comes after all: the vehicle it paid for goes out.
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"已通过ETC扣款，12.5元")); }, 5000)) << lane.BoardTexts();

  // A success nobody asked for, later: dropped (the unit's next heartbeat
  // is answered behind it).
  const uint8_t obu[4] = {0x12, 0x34, 0x56, 0x78};
  uint8_t tx[83] = {};
  const size_t answered = unit.count(0xCF);
  unit.sendData(rsusim::DeductReply(0, obu, tx));
  ASSERT_TRUE(unit.waitFor(0xCF, answered + 1, 10000)) << lane.Log();
  EXPECT_NE(lane.Log().find("without a deduction awaiting it"), std::string::npos) << lane.Log();

  // One deduction stored and uploaded, the one the unit made.
  ASSERT_TRUE(Eventually([&] { return Deductions() == 1; }, 15000)) << lane.Log();
  srvsim::ServerSim &took = lane.front().request_log().deductionUploads.empty() ? lane.cloud() : lane.front();
  const size_t beats = took.frames(0x13).size();
  ASSERT_TRUE(took.wait_frames(0x13, beats + 2, 60000)) << lane.Log();
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads.front().record);
  EXPECT_EQ(uploads.front().record->plate, kPlate);
  EXPECT_EQ(uploads.front().record->realFee, 125);
  EXPECT_EQ(unit.charges(), 1);
  EXPECT_EQ(unit.count(0xC6), 1u);
  EXPECT_EQ(Openings(), 1u);

  // A unit streaming frame heads: a few lines a second, never a dump of
  // each bad frame.
  const size_t logged = lane.Log().size();
  unit.script([](rsusim::Script &s) { s.streamHeads = true; });
  const bool streamed = Eventually([&] { return unit.streamed() > 256 * 1024; }, 10000);
  unit.script([](rsusim::Script &s) { s.streamHeads = false; });
  ASSERT_TRUE(streamed);
  EXPECT_GT(jux::test::CountOf(lane.Log().substr(logged), "CRC16 ERROR("), 0u);
  EXPECT_LT(lane.Log().size() - logged, 64u * 1024) << "bytes of log for " << unit.streamed() << " bytes of heads";
}

// Killed (-9) right after the 0xC6 went out, its answer not yet read;
// restarted: the unit's success, sent again once the link is back, is
// recorded as that deduction; the vehicle read again and the server's
// notice again let it out on that charge: one 0xC6, one charge.
TEST_F(EtcExitProgram, ADeductionOnItsWayAtAKillIsRecordedAndTheVehicleLeavesChargedOnce) {
  unit.script([](rsusim::Script &s) {
    s.read.plate = kPlate;
    s.read.balance = 50000;
    s.ackRecordResult = 0;
    s.deductDelayMs = 500;
    s.resendUnacknowledged = true;
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";
  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  srvsim::PaymentNotice notice;
  notice.plate = kPlate;
  notice.minutes = 95;
  notice.parkingFee = 125;
  notice.realFee = 125;
  notice.methods = 0x20;
  // Authorisation requests (0x33) either server got.
  auto asked = [&] { return lane.front().frames(0x33).size() + lane.cloud().frames(0x33).size(); };
  auto arriveAndNotice = [&](uint16_t serial) {
    const size_t before = asked();
    // Read again after the restart: another capture.
    ASSERT_TRUE(lane.PushPlateLater(kPlate, kBlue, serial - 0x3501));
    ASSERT_TRUE(Eventually([&] { return asked() > before; }, 15000)) << lane.Log();
    sender.set_serial(serial);
    const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
    EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
  };
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(0x3501));
  ASSERT_TRUE(unit.waitFor(0xC6, 1, 10000)) << lane.Log();
  lane.program()->Stop(SIGKILL, 10000);
  EXPECT_EQ(unit.charges(), 1);

  const size_t settings = unit.count(0xC3);
  lane.StartProgram();
  ASSERT_TRUE(unit.waitFor(0xC3, settings + 1, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return Deductions() == 1; }, 30000)) << lane.Log();
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(0x3502));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"已通过ETC扣款，12.5元")); }, 5000)) << lane.BoardTexts();
  EXPECT_EQ(unit.count(0xC6), 1u) << "never asked twice";
  EXPECT_EQ(unit.charges(), 1);
  const auto uploads = Uploads();
  ASSERT_FALSE(uploads.empty());
  ASSERT_TRUE(uploads.front().record);
  EXPECT_EQ(uploads.front().record->plate, kPlate);
  EXPECT_EQ(uploads.front().record->realFee, 125);
}

// A unit as such units behave: every success held until a 0xC1 with its
// on-board unit id, the oldest resent every 3 s and after each link's
// settings, heartbeats on its own clock, a cycle's frames in one segment.
void RealUnit(rsusim::Script &s) {
  s.ackRecordResult = 0;
  s.resendUnacknowledged = true;
  s.resendEveryMs = 3000;
  s.oneSegment = true;
}

// Vehicle A pays (its 0xC1s never reach the unit: its success stays held);
// vehicle B's deduction is on its way when the lane is killed (-9). After
// the restart the unit's first frame is A's held success, then B's: A's is
// acknowledged and records nothing, B's is recorded under B and B leaves on
// it when it comes back. Each charge reaches the server once, under its own
// plate; the unit is left holding nothing; nobody leaves unpaid.
TEST_F(EtcExitProgram, AfterAKillTheUnitsResentResultOfAnotherVehicleNeverSettlesTheOneInFlight) {
  unit.script([](rsusim::Script &s) {
    RealUnit(s);
    s.read.plate = kPlate;
    s.read.balance = 50000;
    s.takeAcks = false;
    const uint8_t a[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    memcpy(s.obuId, a, 4);
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";
  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  auto arriveAndNotice = [&](const std::string &plate, uint16_t fee, uint16_t serial, int later) {
    ArriveAndNotice(sender, plate, fee, serial, later);
  };

  // A pays and leaves; the unit keeps its result.
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(kPlate, 125, 0x3501, 0));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 1; }, 30000)) << lane.Log();
  EXPECT_EQ(unit.unacknowledged(), 1u);

  // B's deduction goes out, its answer half a second away: killed.
  unit.script([](rsusim::Script &s) {
    s.read.plate = kOther;
    s.deductDelayMs = 500;
    const uint8_t b[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    memcpy(s.obuId, b, 4);
  });
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(kOther, 60, 0x3502, 1));
  ASSERT_TRUE(unit.waitFor(0xC6, 2, 10000)) << lane.Log();
  lane.program()->Stop(SIGKILL, 10000);
  ASSERT_EQ(unit.charges(), 2);
  EXPECT_EQ(unit.unacknowledged(), 2u) << "A's result and B's, held";
  const size_t openedBefore = Openings();
  EXPECT_EQ(openedBefore, 1u);

  unit.script([](rsusim::Script &s) { s.takeAcks = true; });
  const size_t settings = unit.count(0xC3);
  lane.StartProgram();
  ASSERT_TRUE(unit.waitFor(0xC3, settings + 1, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return unit.unacknowledged() == 0; }, 20000)) << "results left at the unit";
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 2; }, 30000)) << lane.Log();
  EXPECT_EQ(Openings(), 1u) << "nobody let out on A's resent result";

  // B comes back and leaves on its own charge.
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(kOther, 60, 0x3503, 2));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 15000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"已通过ETC扣款，6元")); }, 5000)) << lane.BoardTexts();

  EXPECT_EQ(unit.count(0xC6), 2u) << "never asked twice";
  EXPECT_EQ(unit.charges(), 2);
  const std::vector<srvsim::UploadedDeduction> records = Recorded();
  ASSERT_EQ(records.size(), 2u) << lane.Log();
  EXPECT_NE(records[0].plate, records[1].plate) << "one charge under two plates";
  for (const auto &r : records) {
    EXPECT_TRUE(r.plate == kPlate || r.plate == kOther);
    EXPECT_EQ(r.realFee, r.plate == kPlate ? 125 : 60);
    // The unit's transaction bytes carry the on-board unit that paid.
    const uint8_t expected = r.plate == kPlate ? 0xA1 : 0xB1;
    EXPECT_EQ(r.deductInfo[26 + 4], expected) << "recorded with another vehicle's transaction";
  }
  EXPECT_EQ(unit.unacknowledged(), 0u);
}

// Killed right after A's deduction was stored and A let out, the unit
// holding A's success (its 0xC1s lost). After the restart the unit sends
// A's success again: acknowledged, nothing recorded twice; B then pays
// through the unit while the unit still resends and heartbeats, and only
// B's own success lets B out.
TEST_F(EtcExitProgram, AKillRightAfterADeductionWasStoredRecordsItOnceAndTheNextVehiclePaysItsOwn) {
  unit.script([](rsusim::Script &s) {
    RealUnit(s);
    s.read.plate = kPlate;
    s.read.balance = 50000;
    s.takeAcks = false;
    const uint8_t a[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    memcpy(s.obuId, a, 4);
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";
  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  auto arriveAndNotice = [&](const std::string &plate, uint16_t fee, uint16_t serial, int later) {
    ArriveAndNotice(sender, plate, fee, serial, later);
  };
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(kPlate, 125, 0x3501, 0));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  lane.program()->Stop(SIGKILL, 10000);
  EXPECT_EQ(unit.unacknowledged(), 1u);

  unit.script([](rsusim::Script &s) {
    s.takeAcks = true;
    s.read.plate = kOther;
    const uint8_t b[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    memcpy(s.obuId, b, 4);
  });
  const size_t settings = unit.count(0xC3);
  lane.StartProgram();
  ASSERT_TRUE(unit.waitFor(0xC3, settings + 1, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return unit.unacknowledged() == 0; }, 20000)) << "A's result left at the unit";
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 1; }, 30000)) << lane.Log();

  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(kOther, 60, 0x3502, 1));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 15000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return Told(U8(u8"已通过ETC扣款，6元")); }, 5000)) << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 2; }, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return unit.unacknowledged() == 0; }, 20000)) << "B's result left at the unit";
  EXPECT_EQ(unit.count(0xC6), 2u);
  EXPECT_EQ(unit.charges(), 2);
  const std::vector<srvsim::UploadedDeduction> records = Recorded();
  ASSERT_EQ(records.size(), 2u) << lane.Log();
  EXPECT_NE(records[0].plate, records[1].plate) << "one charge under two plates";
  for (const auto &r : records) {
    EXPECT_EQ(r.realFee, r.plate == kPlate ? 125 : 60);
    EXPECT_EQ(r.deductInfo[26 + 4], r.plate == kPlate ? 0xA1 : 0xB1) << "recorded with another vehicle's transaction";
  }
  EXPECT_EQ(Openings(), 2u);
}

// No kills, a unit that writes a cycle's frames in one segment (each
// answer with a heartbeat behind it) and resends what it holds: four
// vehicles, each with its own on-board unit, the third one's card short.
// The three that paid leave once each and are uploaded once each under
// their plates; the short one is not let out; every success was
// acknowledged and every heartbeat answered.
TEST_F(EtcExitProgram, AUnitWritingItsFramesTogetherGetsEveryAcknowledgementAndHeartbeatAnswer) {
  unit.script([](rsusim::Script &s) {
    RealUnit(s);
    s.join = true;
    s.read.balance = 50000;
  });
  ASSERT_NO_FATAL_FAILURE(StartLane("3"));
  ASSERT_TRUE(unit.waitFor(0xC3, 1, 20000)) << lane.Log();
  ASSERT_TRUE(lane.cloud().wait_frames(0x13, 1, 20000)) << "cloud link not online";
  srvsim::CommandSender sender(lane.cloud(), 3, rig::kRigDeviceId);
  auto asked = [&] { return lane.front().frames(0x33).size() + lane.cloud().frames(0x33).size(); };
  const std::string plates[] = {kPlate, kOther, "\xD4\xC1\x44\x31\x31\x31\x31\x31", "\xD4\xC1\x45\x32\x32\x32\x32\x32"};
  size_t opened = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool shortCard = i == 2;
    unit.script([&](rsusim::Script &s) {
      s.read.plate = plates[i];
      s.deductResult = shortCard ? 0x06 : 0;
      const uint8_t obu[4] = {0x0B, 0x0B, 0x0B, static_cast<uint8_t>(i)};
      memcpy(s.obuId, obu, 4);
    });
    const size_t before = asked();
    const size_t deducts = unit.count(0xC6);
    ASSERT_TRUE(lane.PushPlateLater(plates[i], kBlue, i));
    ASSERT_TRUE(Eventually([&] { return asked() > before; }, 15000)) << lane.Log();
    srvsim::PaymentNotice notice;
    notice.plate = plates[i];
    notice.minutes = 30;
    notice.parkingFee = 50;
    notice.realFee = 50;
    notice.methods = 0x20;
    sender.set_serial(static_cast<uint16_t>(0x3601 + i));
    const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
    EXPECT_TRUE(outcome.ok()) << (outcome.problems.empty() ? "" : outcome.problems[0]);
    ASSERT_TRUE(unit.waitFor(0xC6, deducts + 1, 10000)) << lane.Log();
    if (shortCard) {
      ASSERT_TRUE(Eventually([&] { return Told(U8(u8"扣款失败")); }, 10000)) << lane.BoardTexts();
      EXPECT_EQ(Openings(), opened) << "a refused card lets nobody out";
      // The vehicle backs off: the next one comes.
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return Openings() == opened + 1; }, 15000)) << lane.Log();
    ++opened;
    ASSERT_TRUE(Eventually([&] { return unit.unacknowledged() == 0; }, 15000)) << "success not acknowledged";
  }
  ASSERT_TRUE(Eventually([&] { return Deductions() == 3; }, 30000)) << lane.Log();
  // Every heartbeat sent so far answered (the lane answers nothing else
  // with 0xCF).
  const size_t beats = unit.heartbeats();
  EXPECT_TRUE(Eventually([&] { return unit.count(0xCF) >= beats; }, 10000)) << unit.count(0xCF) << " of " << beats;
  EXPECT_EQ(Openings(), 3u);
  EXPECT_EQ(unit.charges(), 3);
  std::vector<std::string> uploaded;
  for (const auto &u : Uploads())
    if (u.acknowledged && u.record) uploaded.push_back(u.record->plate);
  std::sort(uploaded.begin(), uploaded.end());
  std::vector<std::string> paid = {plates[0], plates[1], plates[3]};
  std::sort(paid.begin(), paid.end());
  EXPECT_EQ(uploaded, paid);
  EXPECT_EQ(unit.unacknowledged(), 0u);
}

}  // namespace
}  // namespace lane_EtcExitProgram_test
