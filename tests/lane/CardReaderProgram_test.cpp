// The real lane controller at an exit lane with a transport-card reader on
// the camera's RS232 port: the reader stand-in answers through the camera
// stand-in's serial pass-through, the cloud server stand-in holds the
// vehicle's release request and sends the payment notice.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "CardReaderSim.h"
#include "ProgramFixture.h"
#include "ServerCommands.h"
#include "ServerSim.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_CardReaderProgram_test {

inline namespace local {

using jux::test::AllLogs;
using rig::Eventually;

constexpr char kDeviceId[] = "12345678901234567890";
const std::string kTemporary = "\xD4\xC1\x43\x35\x34\x33\x32\x31";  // 粤C54321
const std::string kOther = "\xD4\xC1\x42\x31\x32\x33\x34\x35";      // 粤B12345
const std::string kBlue = "\xC0\xB6\xC9\xAB";                      // 蓝色

// Rows of the program's deduction table (whatever their upload flags).
int StoredDeductions() {
  sqlite3 *db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2("WUV80XN.Database.PayByCardRecord", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The program may be writing the table at that moment.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(1) FROM Table_PayByCardRecord", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      rows = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

class CardReaderProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    reader.Attach(lane.camera());
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             std::to_string(cloud.port()) +
                             "\nParaEthernet_FrontServerUseFlag=0\nParaShangHai_IndustryCode=7\n");
    // An exit without loops, the card reader on the RS232 port ('2').
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                         "ParaBusiness_RoadWayType=2\nExistFlag_ReserveRS485=50\n");
    // The server keeps the vehicle waiting for its decision.
    cloud.script([](srvsim::Script &s) {
      s.runningMode = 1;  // the lane runs normally
      s.withhold.insert(0x33);
    });
    lane.StartProgram();
    ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= 1; }, 30000)) << AllLogs(dir.path());
    ASSERT_TRUE(reader.wait_commands(0x86, 1, 20000)) << "the reader is initialised at start-up";
  }
  void TearDown() override { lane.camera().commands().set_serial_sink(nullptr); }

  // A temporary vehicle at the exit, then the server's notice of its fee.
  void VehiclePays(uint16_t fee, const std::string &plate = kTemporary, uint8_t methods = 0, int minutesLater = 0) {
    const size_t asked = cloud.frames(0x33).size();
    ASSERT_TRUE(lane.PushPlateLater(plate, kBlue, minutesLater));
    ASSERT_TRUE(Eventually([&] { return cloud.frames(0x33).size() > asked; }, 10000)) << AllLogs(dir.path());
    ASSERT_NO_FATAL_FAILURE(Notice(plate, fee, methods));
  }
  // The server's payment notice (0x35), answered.
  void Notice(const std::string &plate, uint16_t fee, uint8_t methods = 0) {
    srvsim::PaymentNotice notice;
    notice.plate = plate;
    notice.minutes = 95;
    notice.parkingFee = fee;
    notice.realFee = fee;
    notice.methods = methods;
    const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
    ASSERT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems);
  }
  // Deductions the server acknowledged, in the order they came.
  std::vector<srvsim::UploadedDeduction> Uploaded() {
    std::vector<srvsim::UploadedDeduction> out;
    for (const srvsim::DeductionUpload &u : cloud.request_log().deductionUploads) {
      if (u.acknowledged && u.record) out.push_back(*u.record);
    }
    return out;
  }
  size_t BoardSays(const std::string &text) {
    const std::string board = lane.BoardTexts();
    size_t n = 0;
    for (size_t at = board.find(text); at != std::string::npos; at = board.find(text, at + 1)) ++n;
    return n;
  }

  srvsim::ServerSim &cloud = lane.cloud();
  srvsim::CommandSender sender{cloud, 3, kDeviceId};
  cardsim::CardReaderSim reader;
};

TEST_F(CardReaderProgram, CardPaysTheFeeTheBarrierOpensAndTheDeductionIsUploadedOnce) {
  reader.script([](cardsim::Script &s) { s.balance = 1250; });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125));
  ASSERT_TRUE(reader.wait_commands(0x88, 1, 15000)) << AllLogs(dir.path());
  EXPECT_EQ(cardsim::DecodeWrite(reader.received(0x88)[0])->amount, 1250u) << "12.5 yuan in fen";
  EXPECT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return lane.BoardTexts().find("刷卡成功") != std::string::npos; }, 10000))
      << "the board says the card paid:\n" << lane.BoardTexts();

  auto acknowledged = [&] {
    size_t n = 0;
    for (const srvsim::DeductionUpload &u : cloud.request_log().deductionUploads) n += u.acknowledged ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return acknowledged() >= 1; }, 30000)) << AllLogs(dir.path());
  // A few heartbeats later it has not been sent again.
  const size_t beats = cloud.frames(0x13).size();
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= beats + 2; }, 20000));
  const auto uploads = cloud.request_log().deductionUploads;
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].record.has_value());
  const srvsim::UploadedDeduction &d = *uploads[0].record;
  EXPECT_EQ(d.plate, kTemporary);
  EXPECT_EQ(d.realFee, 125);
  EXPECT_EQ(d.minutes, 95u);
  EXPECT_EQ(d.deductType, 1);
  ASSERT_EQ(d.deductInfo.size(), 150u);
  EXPECT_EQ(std::string(d.deductInfo.begin() + 4, d.deductInfo.begin() + 6), "07");
  EXPECT_EQ(std::string(d.deductInfo.begin() + 112, d.deductInfo.begin() + 124), "123456789abc");
  EXPECT_EQ(std::string(d.deductInfo.begin() + 132, d.deductInfo.begin() + 134), "88");
  EXPECT_EQ(reader.current().balance, 0u);
}

TEST_F(CardReaderProgram, ShortBalanceAsksForTheCardAgainAndStoresNothing) {
  reader.script([](cardsim::Script &s) { s.balance = 1249; });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125));
  ASSERT_TRUE(reader.wait_commands(0x87, 3, 15000)) << "the card is read again and again" << AllLogs(dir.path());
  EXPECT_TRUE(reader.received(0x88).empty()) << "nothing is written to the card";
  EXPECT_EQ(Openings(), 0u);
  EXPECT_EQ(StoredDeductions(), 0);
  EXPECT_TRUE(cloud.request_log().deductionUploads.empty());

  // The driver tops the card up: the next read pays.
  reader.script([](cardsim::Script &s) { s.balance = 2000; });
  EXPECT_TRUE(reader.wait_commands(0x88, 1, 15000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
}

// The reader's answers to a write that may have paid: one write, one
// deduction, whatever came back. A result-0 reply cut short paid; a lost
// reply with the card gone is a failed payment the driver is told of, with
// no second write, and once the card is back its balance shows it paid.
TEST_F(CardReaderProgram, AWriteThatMayHavePaidIsNeverWrittenAgain) {
  // Cut short: the card paid, the barrier opens at once.
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.write.push_back(cardsim::CutTo(100));
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kTemporary, 0x01));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  EXPECT_EQ(reader.received(0x88).size(), 1u);
  EXPECT_EQ(reader.current().balance, 5000u - 1250u);
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());

  // Lost, and the card taken away: 15 s, the card read again and gone.
  reader.script([](cardsim::Script &s) { s.write.push_back(cardsim::RemovesCard(cardsim::Lost())); });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther, 0x01));
  ASSERT_TRUE(reader.wait_commands(0x88, 2, 15000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return BoardSays("扣款失败") > 0; }, 25000))
      << "the driver is told the payment failed:\n" << lane.BoardTexts();
  const size_t reads = reader.received(0x87).size();
  ASSERT_TRUE(reader.wait_commands(0x87, reads + 3, 15000)) << "the card is asked for again";
  EXPECT_EQ(reader.received(0x88).size(), 2u) << "no second write for the vehicle";
  EXPECT_EQ(Openings(), 1u);
  EXPECT_EQ(StoredDeductions(), 1);

  reader.script([](cardsim::Script &s) { s.cardPresent = true; });
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 10000)) << AllLogs(dir.path());
  EXPECT_EQ(reader.received(0x88).size(), 2u);
  EXPECT_EQ(reader.current().balance, 5000u - 2 * 1250u) << "each vehicle paid once";
  EXPECT_EQ(BoardSays("刷卡成功"), 2u) << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 2; }, 30000)) << AllLogs(dir.path());
  const auto uploads = Uploaded();
  EXPECT_EQ(uploads[1].plate, kOther);
  EXPECT_EQ(uploads[1].realFee, 125);
  EXPECT_EQ(StoredDeductions(), 2);
}

// The reader repeats the last vehicle's write success before answering this
// vehicle's write with "card moved": the barrier stays shut and nothing is
// recorded for the vehicle that did not pay.
TEST_F(CardReaderProgram, AnEarlierVehiclesReplyDoesNotOpenForTheNext) {
  reader.script([](cardsim::Script &s) { s.balance = 5000; });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());

  reader.script([](cardsim::Script &s) {
    s.write.push_back(cardsim::RepeatOlder(cardsim::RemovesCard(cardsim::Result(0x13))));
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther));
  ASSERT_TRUE(reader.wait_commands(0x88, 2, 15000)) << AllLogs(dir.path());
  const size_t reads = reader.received(0x87).size();
  ASSERT_TRUE(reader.wait_commands(0x87, reads + 3, 15000)) << "the card is asked for again";
  EXPECT_EQ(Openings(), 1u) << "the barrier stays shut";
  EXPECT_EQ(StoredDeductions(), 1);
  EXPECT_EQ(reader.current().balance, 5000u - 1250u);
  EXPECT_EQ(BoardSays("刷卡成功"), 1u) << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());
  EXPECT_EQ(Uploaded()[0].plate, kTemporary);
  EXPECT_EQ(reader.received(0x88).size(), 2u);
}

// A second payment notice while the write is on its way: the deduction and
// its upload keep the vehicle and fee the write was made for.
TEST_F(CardReaderProgram, ASecondNoticeDuringTheWriteChangesNotTheDeduction) {
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.write.push_back(cardsim::Late(1500));
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther));
  ASSERT_TRUE(reader.wait_commands(0x88, 1, 15000)) << AllLogs(dir.path());
  ASSERT_NO_FATAL_FAILURE(Notice(kTemporary, 10));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());
  const srvsim::UploadedDeduction d = Uploaded()[0];
  EXPECT_EQ(d.plate, kOther);
  EXPECT_EQ(d.realFee, 125);
  EXPECT_EQ(reader.received(0x88).size(), 1u);
  EXPECT_EQ(cardsim::DecodeWrite(reader.received(0x88)[0])->amount, 1250u);
  EXPECT_EQ(reader.current().balance, 5000u - 1250u);
  EXPECT_EQ(StoredDeductions(), 1);
}

// The reader waits for a card while none lies on it, as readers do. A
// vehicle's card is refused for a short balance; the lane asks for the card
// again, the driver takes it away and leaves. The next vehicle's plate
// arrives and the server's notice of its fee comes while the reader still
// waits to read for the earlier order; then the next driver presents a
// card. It pays its own fee only, once: nothing for the vehicle that left.
TEST_F(CardReaderProgram, TheNextDriversCardPaysOnlyItsOwnFeeAfterARefusedCard) {
  reader.script([](cardsim::Script &s) {
    s.balance = 1000;  // 10 yuan: short of 12.5
    s.card = "first";
    s.waitForCardMs = 14000;  // within the lane's 15 s read wait
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kTemporary));
  ASSERT_TRUE(reader.wait_commands(0x87, 2, 15000)) << "refused, asked for again" << AllLogs(dir.path());
  // The driver takes the card away; a read then waits for a card.
  reader.script([](cardsim::Script &s) { s.cardPresent = false; });
  ASSERT_TRUE(Eventually([&] { return reader.readWaiting(); }, 15000)) << AllLogs(dir.path());

  // The next vehicle: its notice, 1 yuan, while that read waits.
  ASSERT_NO_FATAL_FAILURE(VehiclePays(10, kOther, 0, 1));
  reader.script([](cardsim::Script &s) {
    s.card = "next";
    s.balance = 5000;
    s.cardPresent = true;
  });
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 20000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return BoardSays("刷卡成功") == 1; }, 5000)) << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());
  const std::vector<cardsim::Charge> charges = reader.charges();
  ASSERT_EQ(charges.size(), 1u) << AllLogs(dir.path());
  EXPECT_EQ(charges[0].card, "next");
  EXPECT_EQ(charges[0].amount, 100u) << "its own fee";
  EXPECT_EQ(reader.current().balance, 5000u - 100u);
  const srvsim::UploadedDeduction d = Uploaded()[0];
  EXPECT_EQ(d.plate, kOther);
  EXPECT_EQ(d.realFee, 10);
  EXPECT_EQ(StoredDeductions(), 1);
}

// As above, but the first driver's card is answered "no card" before the
// next vehicle's notice: the notice takes the reader as it always did, and
// the next card pays its own fee.
TEST_F(CardReaderProgram, AfterANoCardAnswerTheNextNoticeTakesTheReader) {
  reader.script([](cardsim::Script &s) {
    s.balance = 1000;
    s.card = "first";
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kTemporary));
  ASSERT_TRUE(reader.wait_commands(0x87, 2, 15000)) << AllLogs(dir.path());
  reader.script([](cardsim::Script &s) { s.cardPresent = false; });
  const size_t reads = reader.received(0x87).size();
  ASSERT_TRUE(reader.wait_commands(0x87, reads + 2, 15000)) << "answered no card, asked again";

  ASSERT_NO_FATAL_FAILURE(VehiclePays(10, kOther, 0, 1));
  reader.script([](cardsim::Script &s) {
    s.card = "next";
    s.balance = 5000;
    s.cardPresent = true;
  });
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 20000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());
  const std::vector<cardsim::Charge> charges = reader.charges();
  ASSERT_EQ(charges.size(), 1u);
  EXPECT_EQ(charges[0].card, "next");
  EXPECT_EQ(charges[0].amount, 100u);
  EXPECT_EQ(Uploaded()[0].plate, kOther);
  EXPECT_EQ(StoredDeductions(), 1);
}

// Killed (-9) once the reader has taken the write, before its reply was
// read; the server away meanwhile. The program settles the write at its
// next start and the deduction reaches the server once it is back.
TEST_F(CardReaderProgram, AWriteTheProgramDidNotLiveToSeeIsRecordedAtTheNextStart) {
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.write.push_back(cardsim::Lost());
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther));
  ASSERT_TRUE(reader.wait_commands(0x88, 1, 15000)) << AllLogs(dir.path());
  lane.program()->Stop(SIGKILL, 10000);
  EXPECT_EQ(StoredDeductions(), 0);
  cloud.stop();

  lane.StartProgram();
  ASSERT_TRUE(reader.wait_commands(0x86, 2, 20000)) << "initialised again";
  ASSERT_TRUE(Eventually([&] { return StoredDeductions() == 1; }, 15000)) << AllLogs(dir.path());
  ASSERT_TRUE(cloud.start());
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 60000)) << AllLogs(dir.path());
  const srvsim::UploadedDeduction d = Uploaded()[0];
  EXPECT_EQ(d.plate, kOther);
  EXPECT_EQ(d.realFee, 125);
  EXPECT_EQ(d.deductType, 1);
  EXPECT_EQ(reader.received(0x88).size(), 1u) << "never written again";
  EXPECT_EQ(reader.current().balance, 5000u - 1250u);
  EXPECT_EQ(Openings(), 0u);
}

// Killed (-9) once the reader has taken the write, before its reply was
// read; the vehicle still at the barrier is read again after the restart
// and the server sends its notice again. The write, settled at the start,
// pays that notice: the barrier opens, the card is not written again.
TEST_F(CardReaderProgram, AWriteSettledAtTheNextStartPaysTheVehiclesNextNotice) {
  reader.script([](cardsim::Script &s) {
    s.balance = 5000;
    s.write.push_back(cardsim::Lost());
  });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther));
  ASSERT_TRUE(reader.wait_commands(0x88, 1, 15000)) << AllLogs(dir.path());
  lane.program()->Stop(SIGKILL, 10000);
  const size_t beats = cloud.frames(0x13).size();

  lane.StartProgram();
  ASSERT_TRUE(reader.wait_commands(0x86, 2, 20000)) << "initialised again";
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 1, 30000)) << AllLogs(dir.path());
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125, kOther, 0, 1));  // read again: another capture
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 20000)) << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return BoardSays("刷卡成功") == 1; }, 5000)) << lane.BoardTexts();
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 1; }, 30000)) << AllLogs(dir.path());
  EXPECT_EQ(Uploaded()[0].plate, kOther);
  EXPECT_EQ(reader.received(0x88).size(), 1u) << "the card is written once";
  EXPECT_EQ(reader.current().balance, 5000u - 1250u);
  EXPECT_EQ(StoredDeductions(), 1);
}

// The working directory on a small file system of its own, mounted before
// anything is written there (needs CAP_SYS_ADMIN: skipped without it).
class CardReaderFullCardProgram : public CardReaderProgram {
 protected:
  void SetUp() override {
    if (!small.Mount(dir.path(), 2ull << 20)) GTEST_SKIP() << "no small file system: " << small.error();
    ASSERT_NO_FATAL_FAILURE(CardReaderProgram::SetUp());
  }
  jux::test::SmallFileSystem small;
};

// Two card payments, the card filled to its last byte after each and the
// server slow to acknowledge: the check before the second payment leaves no
// empty row, and both deductions reach the server once on the idle link,
// no payment after them; nothing without a plate and a time is ever sent.
TEST_F(CardReaderFullCardProgram, DeductionsOfAFullCardAndASlowServerAllGoUpOnAnIdleLink) {
  cloud.script([](srvsim::Script &s) { s.replyDelay = std::chrono::milliseconds(1500); });
  reader.script([](cardsim::Script &s) { s.balance = 5000; });
  ASSERT_NO_FATAL_FAILURE(VehiclePays(125));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 15000)) << AllLogs(dir.path());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  small.Fill();
  ASSERT_NO_FATAL_FAILURE(VehiclePays(130, kOther));
  ASSERT_TRUE(Eventually([&] { return Openings() == 2; }, 20000)) << AllLogs(dir.path());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  small.Fill();
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() >= 2; }, 60000)) << AllLogs(dir.path());
  small.Free();
  const size_t beats = cloud.frames(0x13).size();
  ASSERT_TRUE(Eventually([&] { return cloud.frames(0x13).size() >= beats + 2; }, 30000));
  const std::vector<srvsim::UploadedDeduction> uploaded = Uploaded();
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0].plate, kTemporary);
  EXPECT_EQ(uploaded[0].realFee, 125);
  EXPECT_EQ(uploaded[1].plate, kOther);
  EXPECT_EQ(uploaded[1].realFee, 130);
  for (const srvsim::DeductionUpload &u : cloud.request_log().deductionUploads) {
    ASSERT_TRUE(u.record.has_value());
    EXPECT_FALSE(u.record->plate.empty()) << "an empty row was sent";
  }
  EXPECT_EQ(StoredDeductions(), 2) << "an empty row was left";
}

}  // namespace
}  // namespace lane_CardReaderProgram_test
