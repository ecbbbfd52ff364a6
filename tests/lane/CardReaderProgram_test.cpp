// The real lane controller at an exit lane with a transport-card reader on
// the camera's RS232 port: the reader stand-in answers through the camera
// stand-in's serial pass-through, the cloud server stand-in holds the
// vehicle's release request and sends the payment notice.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
#include <gtest/gtest.h>
#include <sqlite3.h>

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
const std::string kBlue = "\xC0\xB6\xC9\xAB";                      // 蓝色

// Rows of the program's deduction table (whatever their upload flags).
int StoredDeductions() {
  sqlite3 *db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2("WUV80XN.Database.PayByCardRecord", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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
  void VehiclePays(uint16_t fee) {
    ASSERT_TRUE(lane.PushPlate(kTemporary, kBlue));
    ASSERT_TRUE(Eventually([&] { return cloud.frames(0x33).size() >= 1; }, 10000)) << AllLogs(dir.path());
    srvsim::PaymentNotice notice;
    notice.plate = kTemporary;
    notice.minutes = 95;
    notice.parkingFee = fee;
    notice.realFee = fee;
    const srvsim::CommandOutcome outcome = sender.send(srvsim::NoticePayBody(notice));
    ASSERT_TRUE(outcome.ok()) << ::testing::PrintToString(outcome.problems);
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

}  // namespace
}  // namespace lane_CardReaderProgram_test
