// The real lane controller at an exit lane with a WanJi ETC unit (the HTTP
// unit stand-in on loopback), the camera stand-in and the cloud server
// stand-in.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// A vehicle that the server asks to pay by ETC is read, charged through the
// unit and let out, and its one deduction record reaches the server; a unit that
// never answers costs each vehicle the read's time-out and nothing more; a
// deduction whose long answer came too late is asked again under its
// paySerialNo, and the vehicle leaves once, charged once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "EtcHttpSim.h"
#include "JuxTestSupport.h"
#include "ProgramFixture.h"
#include "dez_ezeder.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcWanJiProgram_test {

inline namespace local {

using rig::Eventually;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

const std::string kPlateUtf8 = U8(u8"粤B12345");
const std::string kPlate = "\xD4\xC1\x42\x31\x32\x33\x34\x35";   // 粤B12345
const std::string kSecond = "\xD4\xC1\x43\x35\x34\x33\x32\x31";  // 粤C54321
const std::string kBlue = "\xC0\xB6\xC9\xAB";                     // 蓝色

class EtcWanJiProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(unit.start());
  }
  // An exit lane without loops whose ETC unit is the stand-in.
  std::string EtcLines() const {
    return "ParaBusiness_RoadWayType=2\nETC_DeviceType=3\nETC_IP=127.0.0.1\nETC_Port=" + std::to_string(unit.port()) +
           "\nETC_ParkId=P001\nETC_LaneId=01\n";
  }
  size_t Uploads(srvsim::ServerSim &sim) { return sim.request_log().deductionUploads.size(); }
  // The cloud server decides: the lane is open (running mode 1) and kept
  // waiting for the server's decision (0x33 withheld), which is the payment
  // notice; temporary vehicles leave only on the server's word (out mode
  // 3); short heartbeats, so that the upload turns after them come soon.
  void CloudDecides() {
    ASSERT_TRUE(lane.StartServers());
    srvsim::ServerSim &cloud = lane.cloud();
    lane.WriteStatic("ParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                     "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                     std::to_string(cloud.port()) + "\nParaEthernet_FrontServerUseFlag=0\n");
    lane.WriteDynamic(EtcLines() +
                      "ExistFlag_Ethernet=1\nParaBusiness_TempVehicleOutMode=3\nParaLog_InformationGrade=4\n"
                      "ParaCommunication_HeartBeatTimeOut=3\n");
    cloud.script([](srvsim::Script &s) {
      s.runningMode = 1;
      s.withhold.insert(0x33);
    });
  }
  // The server's payment notice: 3.5 yuan for 59 minutes, by ETC.
  static srvsim::PaymentNotice EtcNotice() {
    srvsim::PaymentNotice notice;
    notice.plate = kPlate;
    notice.minutes = 59;
    notice.parkingFee = 35;
    notice.realFee = 35;
    notice.methods = 0x20;
    return notice;
  }

  etcsim::EtcHttpSim unit{"127.0.0.1", 0};
};

TEST_F(EtcWanJiProgram, ServerAsksForAnEtcPaymentTheUnitDeductsAndTheBarrierOpens) {
  ASSERT_NO_FATAL_FAILURE(CloudDecides());
  srvsim::ServerSim &cloud = lane.cloud();
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  etcsim::Deduction d;
  d.paySerialNo = "UNIT-SERIAL-1";
  unit.Script(etcsim::DeductOk(d));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << lane.Log();

  // The vehicle arrives: the unit reads its on-board unit, the lane asks the
  // server.
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(cloud.wait_frames(0x33, 1, 15000)) << "unit reads: " << unit.Count("9003") << "\n" << lane.Log();
  ASSERT_EQ(unit.Count("9003"), 1u);
  EXPECT_EQ(Openings(), 0u);

  // The server's payment notice: 3.5 yuan for 59 minutes, by ETC.
  srvsim::CommandSender sender{cloud, 3, rig::kRigDeviceId};
  const srvsim::PaymentNotice notice = EtcNotice();
  const srvsim::CommandOutcome sent = sender.send(srvsim::NoticePayBody(notice));
  EXPECT_TRUE(sent.ok()) << ::testing::PrintToString(sent.problems) << lane.Log();

  // The unit is asked to deduct 350 fen, the barrier opens.
  ASSERT_TRUE(Eventually([&] { return unit.Count("9001") == 1; }, 15000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  // The board tells the driver the fee was taken by ETC.
  EXPECT_TRUE(Eventually([&] { return lane.BoardTexts().find(U8(u8"已通过ETC扣款")) != std::string::npos; }, 5000))
      << lane.BoardTexts();
  const std::string body = unit.requests().all().back().body;
  for (const std::string &part : {std::string("\"laneId\":\"01\",\"sType\":\"9001\""), std::string("\"transAmount\":350"),
                                  "\"vehplateNo\":\"" + kPlateUtf8 + "\"", U8(u8"\"parkTime\":\"59分0秒\""),
                                  std::string("\"paySerialNo\":\"P00101"), std::string("\"vehplateColor\":\"1\"")}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }

  // The deduction record reaches the server once, acknowledged. The lane's
  // pass-record post (the barrier opened) may take the link before the
  // server's answer arrives; the late answer still settles the record, so
  // the heartbeats and upload turns that follow send it no more.
  ASSERT_TRUE(Eventually([&] { return Uploads(cloud) >= 1; }, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return !cloud.acknowledged_pass_records().empty(); }, 30000)) << lane.Log();
  const size_t beats = cloud.frames(0x13).size();
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 2, 60000)) << lane.Log();
  const srvsim::RequestLog log = cloud.request_log();
  ASSERT_EQ(log.deductionUploads.size(), 1u) << lane.Log();
  EXPECT_TRUE(log.deductionUploads[0].acknowledged);
  for (const srvsim::DeductionUpload &u : log.deductionUploads) {
    ASSERT_TRUE(u.record.has_value());
    const srvsim::UploadedDeduction &r = *u.record;
    EXPECT_EQ(r.plate, kPlate);
    EXPECT_EQ(r.minutes, 59u);
    EXPECT_EQ(r.realFee, 35);
    EXPECT_EQ(r.deductType, 3);
    EXPECT_EQ(r.infoVersion, 1);
    EXPECT_EQ(r.time, log.deductionUploads[0].record->time);
    EXPECT_EQ(std::string(r.deductInfo.begin(), r.deductInfo.begin() + 18), "UNIT-SERIAL-1,350,");
  }
  // One record was stored for the one deduction.
  EXPECT_EQ(jux::test::CountOf(lane.Log(), U8(u8"  WanJi DealTalking: 增加扣款记录")), 1u);
  EXPECT_NE(lane.Log().find(U8(u8"  MingChuang DealTalking: 扣费成功 0000")), std::string::npos);
  EXPECT_EQ(unit.Count("9001"), 1u) << "one deduction only";
}

TEST_F(EtcWanJiProgram, ADeductionWhoseAnswerNeverCameIsAskedAgainAndTheVehicleLeavesOnce) {
  ASSERT_NO_FATAL_FAILURE(CloudDecides());
  srvsim::ServerSim &cloud = lane.cloud();
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  // The unit charges the card, and its answer, longer than any before,
  // comes after the lane stopped waiting for it.
  etcsim::Deduction d;
  d.paySerialNo = "UNIT-SERIAL-2";
  unit.Script(etcsim::Padded(etcsim::Late(etcsim::DeductOk(d), 8000), 3000));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << lane.Log();
  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(cloud.wait_frames(0x33, 1, 15000)) << lane.Log();

  srvsim::CommandSender sender{cloud, 3, rig::kRigDeviceId};
  const srvsim::PaymentNotice notice = EtcNotice();
  const srvsim::CommandOutcome sent = sender.send(srvsim::NoticePayBody(notice));
  EXPECT_TRUE(sent.ok()) << ::testing::PrintToString(sent.problems) << lane.Log();

  // Asked again with the very same request; the unit answers the
  // transaction it made, and the vehicle goes out.
  ASSERT_TRUE(Eventually([&] { return unit.Count("9001") == 2; }, 20000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return lane.BoardTexts().find(U8(u8"已通过ETC扣款")) != std::string::npos; }, 5000))
      << lane.BoardTexts();
  EXPECT_EQ(lane.BoardTexts().find(U8(u8"扣款失败")), std::string::npos) << "never asked to pay again";
  std::vector<std::string> bodies;
  for (const etcsim::UnitRequest &r : unit.requests().all()) {
    if (r.sType == "9001") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);

  // One record, uploaded once; one charge.
  ASSERT_TRUE(Eventually([&] { return Uploads(cloud) >= 1; }, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return !cloud.acknowledged_pass_records().empty(); }, 30000)) << lane.Log();
  const size_t beats = cloud.frames(0x13).size();
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 2, 60000)) << lane.Log();
  const srvsim::RequestLog log = cloud.request_log();
  ASSERT_EQ(log.deductionUploads.size(), 1u) << lane.Log();
  ASSERT_TRUE(log.deductionUploads[0].record.has_value());
  const srvsim::UploadedDeduction &r = *log.deductionUploads[0].record;
  EXPECT_EQ(r.plate, kPlate);
  EXPECT_EQ(r.realFee, 35);
  EXPECT_EQ(std::string(r.deductInfo.begin(), r.deductInfo.begin() + 18), "UNIT-SERIAL-2,350,");
  EXPECT_EQ(unit.Charges(), 1u);
  EXPECT_EQ(Openings(), 1u);
}

TEST_F(EtcWanJiProgram, AUnitThatNeverAnswersStillLetsTheNextVehiclesBeDecided) {
  // Temporary vehicles leave at once (out mode 2); the unit takes every
  // request and never answers.
  lane.WriteDynamic(EtcLines() + "ParaBusiness_TempVehicleOutMode=2\n");
  unit.SetDefault(etcsim::Late(etcsim::Refused(), 120000));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());

  ASSERT_TRUE(lane.PushPlate(kPlate, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 20000)) << lane.Log();
  EXPECT_EQ(unit.Count("9003"), 1u);
  ASSERT_TRUE(lane.PushPlate(kSecond, kBlue));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 20000)) << lane.Log();
  EXPECT_EQ(unit.Count("9003"), 2u);
  EXPECT_EQ(jux::test::CountOf(lane.Log(), U8(u8"  WanJi DealTalking: 读车牌失败，可能超时或者连接失败\n")), 2u)
      << lane.Log();
  ASSERT_TRUE(Eventually([&] { return StoredPasses().size() == 2; }, 10000)) << lane.Log();
}

// Killed (-9) while the unit holds its answer to the deduction (it has
// charged the card), restarted: the deduction is asked again under its
// paySerialNo and recorded; the vehicle, read again, and the server's
// notice again: it leaves on that charge, charged once.
TEST_F(EtcWanJiProgram, ADeductionOnItsWayAtAKillIsSettledAndTheVehicleLeavesChargedOnce) {
  ASSERT_NO_FATAL_FAILURE(CloudDecides());
  srvsim::ServerSim &cloud = lane.cloud();
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  unit.Script(etcsim::Late(etcsim::DeductOk(), 8000));
  // Any deduction under another paySerialNo would be charged.
  unit.SetDefault(etcsim::DeductOk());
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << lane.Log();
  srvsim::CommandSender sender{cloud, 3, rig::kRigDeviceId};
  const srvsim::PaymentNotice notice = EtcNotice();
  auto arriveAndNotice = [&](size_t asked) {
    // Read again after the restart: another capture.
    ASSERT_TRUE(lane.PushPlateLater(kPlate, kBlue, static_cast<int>(asked) - 1));
    ASSERT_TRUE(cloud.wait_frames(0x33, asked, 15000)) << lane.Log();
    sender.set_serial(static_cast<uint16_t>(0x3500 + asked));
    const srvsim::CommandOutcome sent = sender.send(srvsim::NoticePayBody(notice));
    EXPECT_TRUE(sent.ok()) << ::testing::PrintToString(sent.problems) << lane.Log();
  };
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(1));
  ASSERT_TRUE(Eventually([&] { return unit.Count("9001") == 1; }, 15000)) << lane.Log();
  lane.program()->Stop(SIGKILL, 10000);
  EXPECT_EQ(unit.Charges(), 1u);

  const size_t beats = cloud.frames(0x13).size();
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 1, 30000)) << lane.Log();
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(2));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 20000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return lane.BoardTexts().find(U8(u8"已通过ETC扣款")) != std::string::npos; }, 5000))
      << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return !cloud.request_log().deductionUploads.empty(); }, 30000)) << lane.Log();
  const srvsim::RequestLog log = cloud.request_log();
  ASSERT_TRUE(log.deductionUploads[0].record.has_value());
  EXPECT_EQ(log.deductionUploads[0].record->plate, kPlate);
  EXPECT_EQ(log.deductionUploads[0].record->realFee, 35);
  EXPECT_EQ(unit.Charges(), 1u) << "charged once";
  std::vector<std::string> deductions;
  for (const etcsim::UnitRequest &r : unit.requests().all()) {
    if (r.sType == "9001") deductions.push_back(r.body);
  }
  ASSERT_FALSE(deductions.empty());
  for (const std::string &body : deductions) EXPECT_EQ(body, deductions[0]) << "one transaction only";
}

// The unit charges every request it takes, whatever its paySerialNo. The
// vehicle pays, its deduction is recorded, and the camera never answers the
// barrier command: the lane is killed (-9) inside that wait, with the
// deduction still saved. After the restart the unit is not asked again:
// the vehicle, read again, and the server's notice again, is let out on the
// recorded charge. The card is charged once and recorded once.
TEST_F(EtcWanJiProgram, ARecordedDeductionAtAKillInTheBarrierWaitIsNotAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(CloudDecides());
  srvsim::ServerSim &cloud = lane.cloud();
  unit.ChargeEveryRequest(true);
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  etcsim::Deduction d;
  d.paySerialNo = "UNIT-SERIAL-3";
  unit.Script(etcsim::DeductOk(d));
  // Any later deduction request would be charged again.
  unit.SetDefault(etcsim::DeductOk(d));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard());
  lane.camera().commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kSilent);
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << lane.Log();
  srvsim::CommandSender sender{cloud, 3, rig::kRigDeviceId};
  const srvsim::PaymentNotice notice = EtcNotice();
  auto arriveAndNotice = [&](size_t asked) {
    ASSERT_TRUE(lane.PushPlateLater(kPlate, kBlue, static_cast<int>(asked) - 1));
    ASSERT_TRUE(cloud.wait_frames(0x33, asked, 15000)) << lane.Log();
    sender.set_serial(static_cast<uint16_t>(0x3600 + asked));
    const srvsim::CommandOutcome sent = sender.send(srvsim::NoticePayBody(notice));
    EXPECT_TRUE(sent.ok()) << ::testing::PrintToString(sent.problems) << lane.Log();
  };
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(1));
  ASSERT_TRUE(Eventually([&] { return unit.Count("9001") == 1; }, 15000)) << lane.Log();
  // The barrier command has reached the camera, which does not answer.
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << lane.Log();
  ASSERT_TRUE(Eventually(
      [&] { return jux::test::CountOf(lane.Log(), U8(u8"  WanJi DealTalking: 增加扣款记录")) == 1; }, 5000))
      << lane.Log();
  lane.program()->Stop(SIGKILL, 10000);
  ASSERT_EQ(unit.Charges(), 1u);
  // The kill came before the lane took the success: the deduction is still
  // saved (the case this test is about).
  const std::string saved = jux::test::ReadFile(lane.dir() / "WUV80XN.Parameter.PayByCard");
  const size_t section = saved.find("[Http Deduction In Flight]");
  ASSERT_NE(section, std::string::npos) << saved;
  ASSERT_NE(saved.find("InFlight=1", section), std::string::npos) << saved;

  lane.camera().commands().set_reply(kCmdOpenGate, camsim::ReplyMode::kRight);
  const size_t beats = cloud.frames(0x13).size();
  unit.Script(etcsim::ReadOk(kPlateUtf8, "1", "1", "1234"));
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 1, 30000)) << lane.Log();
  ASSERT_NO_FATAL_FAILURE(arriveAndNotice(2));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 20000)) << lane.Log();
  EXPECT_TRUE(Eventually([&] { return lane.BoardTexts().find(U8(u8"已通过ETC扣款")) != std::string::npos; }, 5000))
      << lane.BoardTexts();
  EXPECT_EQ(unit.Count("9001"), 1u) << "the unit is not asked again";
  EXPECT_EQ(unit.Charges(), 1u) << "charged once";
  EXPECT_NE(lane.Log().find("recorded before the restart, not asked again"), std::string::npos) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return !cloud.acknowledged_pass_records().empty(); }, 30000)) << lane.Log();
  ASSERT_TRUE(Eventually([&] { return Uploads(cloud) >= 1; }, 30000)) << lane.Log();
  const size_t later = cloud.frames(0x13).size();
  ASSERT_TRUE(cloud.wait_frames(0x13, later + 2, 60000)) << lane.Log();
  const srvsim::RequestLog log = cloud.request_log();
  // One deduction, the one made before the kill (its upload may have gone
  // again when the kill cut off the acknowledgement).
  ASSERT_FALSE(log.deductionUploads.empty());
  bool acknowledged = false;
  for (const srvsim::DeductionUpload &u : log.deductionUploads) {
    ASSERT_TRUE(u.record.has_value());
    EXPECT_EQ(u.record->plate, kPlate);
    EXPECT_EQ(u.record->realFee, 35);
    EXPECT_EQ(u.record->time, log.deductionUploads[0].record->time);
    EXPECT_EQ(std::string(u.record->deductInfo.begin(), u.record->deductInfo.begin() + 18), "UNIT-SERIAL-3,350,");
    acknowledged = acknowledged || u.acknowledged;
  }
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ(jux::test::CountOf(lane.Log(), U8(u8"  WanJi DealTalking: 增加扣款记录")), 1u) << "recorded once";
}

}  // namespace
}  // namespace lane_EtcWanJiProgram_test
