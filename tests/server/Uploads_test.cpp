// Pass-record and deduction uploads against the server stand-in: batches of
// six, deletion only on acknowledgement, exactly the rows the answered frame
// carried, resends on failure, wrong serial and silence;
// a deduction is marked only by the reply with its upload's serial.
#include <sqlite3.h>

#include <map>
#include <set>
#include <vector>

#include "request_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_Uploads_test {

inline namespace local {

using jux::test::RequestLinkTest;
using srvsim::AnswerKind;
using srvsim::UploadAnswer;

class Uploads : public RequestLinkTest {
 protected:
  // The server's coded acknowledgement (result 1) of the upload `command`
  // sent under `serial`.
  bool Acknowledge(uint8_t command, uint16_t serial) {
    srvsim::Frame ack;
    ack.type = 0x31;
    ack.serial = serial;
    ack.coding = 0x11;
    ack.body = {command, 1, 0};
    return sim.send_frame(ack);
  }
};

std::vector<std::string> Plates(const std::vector<srvsim::UploadedPassRecord> &records) {
  std::vector<std::string> out;
  for (const auto &r : records) out.push_back(r.plate);
  return out;
}

std::vector<std::string> StoredPlates() {
  PassRecordEntry entries[64];
  const unsigned char n = PassRecord_FindRecordEx(entries, 64);
  std::vector<std::string> out;
  for (unsigned char i = 0; i < n && n != 255; ++i) {
    out.emplace_back(reinterpret_cast<const char *>(entries[i].ucVehiclePlateNumber),
                     strnlen(reinterpret_cast<const char *>(entries[i].ucVehiclePlateNumber), 10));
  }
  return out;
}

// Rows in the pass-record table, whatever the counters say.
long long StoredRows() {
  sqlite3_stmt *count = nullptr;
  long long rows = -1;
  if (sqlite3_prepare_v2(PassRecord_DatabaseConnect.get(), "SELECT COUNT(*) FROM Table_PassRecord;", -1, &count,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  return rows;
}

TEST_F(Uploads, SevenRecordsGoUpAsSixThenOneAndAreDeletedOnlyWhenAcknowledged) {
  for (int i = 0; i < 7; ++i) AddPass(("A" + std::to_string(i)).c_str(), 1700000000u + i);
  sim.requests([](srvsim::RequestScript &s) { s.passRecordAnswers = {{AnswerKind::None, 1}}; });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().passUploads.size() == 1; }, 10));
  // Sent but not answered: nothing is deleted.
  EXPECT_EQ(link->usRequestWord, 0x3800);
  EXPECT_EQ(usPassRecordUseCount, 7);
  EXPECT_EQ(StoredPlates().size(), 7u);
  const auto first = sim.request_log().passUploads[0];
  EXPECT_EQ(first.records.size(), 6u);
  EXPECT_EQ(first.useCount, 7);
  EXPECT_EQ(first.freeCount, PassRecord_Capacity - 7);
  EXPECT_EQ(first.records[0], (srvsim::UploadedPassRecord{"A0", 2, "", 0, 1, 0, 1700000000u, 0, 2, 0}));

  ASSERT_TRUE(RunUntil([&] { return usPassRecordUseCount == 0; }, 60));
  const auto log = sim.request_log();
  ASSERT_GE(log.passUploads.size(), 3u);  // the unanswered one was sent again
  EXPECT_EQ(Plates(sim.acknowledged_pass_records()),
            (std::vector<std::string>{"A0", "A1", "A2", "A3", "A4", "A5", "A6"}));
  EXPECT_EQ(log.passUploads.back().records.size(), 1u);
  EXPECT_TRUE(StoredPlates().empty());
  // A heartbeat comes between two batches.
  EXPECT_TRUE(RunUntil([&] { return link->usRequestWord == 0x1300; }, 10));
}

TEST_F(Uploads, FailedRepliesSendTheSameBatchAgainAfterSixteenSeconds) {
  struct Case {
    const char *name;
    UploadAnswer answer;
  };
  const Case cases[] = {
      {"other result", {AnswerKind::Result, 2}},
      {"wrong serial", {AnswerKind::WrongSerial, 1}},
      {"no answer", {AnswerKind::None, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassRecord_Initialize();
    PassRecord_GetCount();
    for (int i = 0; i < 3; ++i) AddPass(("B" + std::to_string(i)).c_str(), 1700000100u + i);
    const size_t before = sim.request_log().passUploads.size();
    const size_t ackedBefore = sim.acknowledged_pass_records().size();
    sim.requests([&](srvsim::RequestScript &s) { s.passRecordAnswers = {c.answer}; });
    if (link->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE) SignIn();
    link->usRequestWord = 0x38;
    ASSERT_TRUE(StepUntil([&] { return sim.request_log().passUploads.size() == before + 1; }));
    StepUntil([] { return false; }, 100);  // the reply (if any) is taken in
    EXPECT_EQ(link->usRequestWord, 0x3800);
    EXPECT_EQ(usPassRecordUseCount, 3);
    Seconds(15);
    EXPECT_EQ(sim.request_log().passUploads.size(), before + 1);
    ASSERT_TRUE(RunUntil([&] { return usPassRecordUseCount == 0; }, 10));
    const auto log = sim.request_log();
    ASSERT_EQ(log.passUploads.size(), before + 2);
    EXPECT_EQ(Plates(log.passUploads[before].records), Plates(log.passUploads[before + 1].records));
    EXPECT_EQ(sim.acknowledged_pass_records().size(), ackedBefore + 3);
  }
  EXPECT_NE(jux::test::AllLogs(dir.path()).find("Receive Data SerialNumber("), std::string::npos);
}

TEST_F(Uploads, AnAcknowledgementDeletesExactlyTheRowsItsFrameCarried) {
  // What came between the send and the answer, and what must survive it.
  struct Case {
    const char *name;
    std::function<void()> between;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"nothing (the plain case)", [] {}, {}},
      {"a record with an older time", [] { AddPass("OLD", 1600000000u); }, {"OLD"}},
      {"the table re-created and refilled",
       [] {
         PassRecord_Initialize();
         PassRecord_GetCount();
         for (int i = 0; i < 4; ++i) AddPass(("N" + std::to_string(i)).c_str(), 1700000500u + i);
       },
       {"N0", "N1", "N2", "N3"}},
      {"the retention clear took them already",
       [] {
         PassRecord_Initialize();
         PassRecord_GetCount();
       },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassRecord_Initialize();
    PassRecord_GetCount();
    for (int i = 0; i < 4; ++i) AddPass(("C" + std::to_string(i)).c_str(), 1700000200u + i);
    sim.requests([](srvsim::RequestScript &s) { s.passRecordAnswers = {{AnswerKind::None, 1}}; });
    if (link->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE) SignIn();
    const size_t before = sim.request_log().passUploads.size();
    link->usRequestWord = 0x38;
    ASSERT_TRUE(StepUntil([&] { return sim.request_log().passUploads.size() == before + 1; }));
    c.between();
    // The late acknowledgement of that frame.
    ASSERT_TRUE(Acknowledge(0x38, sim.request_log().passUploads.back().serial));
    ASSERT_TRUE(StepUntil([&] { return link->usRequestWord != 0x3800; }));
    EXPECT_EQ(StoredPlates(), c.left);
    EXPECT_EQ(usPassRecordUseCount, c.left.size());
  }
}

TEST_F(Uploads, AnAcknowledgedBatchWhoseDeleteFailedIsNeverSentAgain) {
  for (int i = 0; i < 8; ++i) AddPass(("E" + std::to_string(i)).c_str(), 1700000400u + i);
  sim.requests([](srvsim::RequestScript &s) { s.passRecordAnswers = {{AnswerKind::None, 1}}; });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().passUploads.size() == 1; }, 10));
  // Another connection holds the table while the acknowledgement comes.
  sqlite3 *blocker = nullptr;
  ASSERT_EQ(sqlite3_open(PassRecord_DatabaseFileName, &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(Acknowledge(0x38, sim.request_log().passUploads[0].serial));
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord != 0x3800; }));
  // The heartbeat reply asks for the next batch: still locked, nothing goes.
  Seconds(4);
  EXPECT_EQ(sim.request_log().passUploads.size(), 1u);
  sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  ASSERT_TRUE(RunUntil([&] { return usPassRecordUseCount == 0; }, 20));
  const auto log = sim.request_log();
  ASSERT_EQ(log.passUploads.size(), 2u);
  EXPECT_EQ(Plates(log.passUploads[1].records), (std::vector<std::string>{"E6", "E7"}));
}

TEST_F(Uploads, WithoutPassRecordsAnUnacknowledgedDeductionGoesUpAndIsMarked) {
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  auto add = [](const char *plate, uint32_t time, uint16_t fee) {
    PayByCardRecordEntry e{};
    memcpy(e.ucVehiclePlateNumber, plate, strlen(plate));
    e.ulDateTime = time;
    e.RealFee = fee;
    e.DeductType = 2;
    memset(e.DeductInfo, 'x', sizeof e.DeductInfo);
    ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
  };
  add("D1", 1700000300u, 50);
  add("D2", 1700000301u, 60);
  sim.requests([](srvsim::RequestScript &s) { s.payByCardAnswers = {{AnswerKind::Result, 2}}; });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().deductionUploads.size() == 1; }, 10));
  // A failure with deductions left keeps waiting; the same record goes again.
  StepUntil([] { return false; }, 100);
  EXPECT_EQ(link->usRequestWord, 0x3D00);
  EXPECT_EQ(usPayByCardRecordUseCount, 2);
  ASSERT_TRUE(RunUntil([&] { return usPayByCardRecordUseCount == 0; }, 60));
  const auto log = sim.request_log();
  ASSERT_GE(log.deductionUploads.size(), 3u);
  ASSERT_TRUE(log.deductionUploads[0].record.has_value());
  EXPECT_EQ(log.deductionUploads[0].record->plate, "D1");
  EXPECT_EQ(log.deductionUploads[1].record->plate, "D1");
  EXPECT_EQ(log.deductionUploads[0].record->realFee, 50);
  EXPECT_EQ(log.deductionUploads[0].record->deductInfo, srvsim::Bytes(150, 'x'));
  std::set<std::string> acked;
  for (const auto &d : log.deductionUploads) {
    if (d.acknowledged) acked.insert(d.record->plate);
  }
  EXPECT_EQ(acked, (std::set<std::string>{"D1", "D2"}));
  // Marked for the server only: the ETC unit has still to get both.
  EXPECT_EQ(PayByCardRecord_GetCount(2), 2);
}

void AddDeduction(const char *plate, uint32_t time, uint16_t fee) {
  PayByCardRecordEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate, strlen(plate));
  e.ulDateTime = time;
  e.RealFee = fee;
  e.DeductType = 2;
  memset(e.DeductInfo, 'x', sizeof e.DeductInfo);
  ASSERT_EQ(PayByCardRecord_AddRecord(&e), 0);
}

// How often the stand-in acknowledged each deduction (result 1, right
// serial), from upload `from` on.
std::map<std::string, int> DeductionAcks(const srvsim::RequestLog &log, size_t from = 0) {
  std::map<std::string, int> out;
  for (size_t i = from; i < log.deductionUploads.size(); ++i) {
    if (log.deductionUploads[i].acknowledged) ++out[log.deductionUploads[i].record->plate];
  }
  return out;
}

TEST_F(Uploads, OnlyTheReplyWithTheDeductionUploadsSerialMarksItsRecord) {
  struct Case {
    const char *name;
    UploadAnswer answer;
    bool settledAtOnce;
    size_t uploads;  // of the record until it is marked
  };
  const Case cases[] = {
      {"the upload's serial (the plain case)", {AnswerKind::Result, 1}, true, 1},
      {"another serial", {AnswerKind::WrongSerial, 1}, false, 2},
  };
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PayByCardRecord_Initialize(), 0);
    PayByCardRecord_GetCount(1);
    AddDeduction("F1", 1700000600u, 70);
    sim.requests([&](srvsim::RequestScript &s) { s.payByCardAnswers = {c.answer}; });
    if (link->ucLinkStatus != DEVICE_COMMUNICATION_STATUS_ONLINE) SignIn();
    const size_t before = sim.request_log().deductionUploads.size();
    link->usRequestWord = 0x3D;
    ASSERT_TRUE(StepUntil([&] { return sim.request_log().deductionUploads.size() == before + 1; }));
    StepUntil([] { return false; }, 100);  // the reply is taken in
    EXPECT_EQ(usPayByCardRecordUseCount, c.settledAtOnce ? 0 : 1);
    EXPECT_EQ(link->usRequestWord, c.settledAtOnce ? 0x1300 : 0x3D00);
    // The record goes again after the wait and is marked once acknowledged.
    ASSERT_TRUE(RunUntil([&] { return usPayByCardRecordUseCount == 0; }, 20));
    Seconds(20);
    const auto log = sim.request_log();
    EXPECT_EQ(log.deductionUploads.size(), before + c.uploads);
    EXPECT_EQ(log.deductionUploads.back().serial, log.deductionUploads[before].serial);
    EXPECT_TRUE(log.deductionUploads.back().acknowledged);
    EXPECT_EQ(DeductionAcks(log, before), (std::map<std::string, int>{{"F1", 1}}));
    EXPECT_EQ(PayByCardRecord_GetCount(1), 0);
  }
  EXPECT_NE(jux::test::AllLogs(dir.path()).find("Receive Data SerialNumber("), std::string::npos);
}

TEST_F(Uploads, ARepeatedEarlierDeductionAcknowledgementDoesNotMarkTheNextRecord) {
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  AddDeduction("G1", 1700000700u, 80);
  AddDeduction("G2", 1700000701u, 90);
  // G1 is acknowledged; G2's first upload is not answered.
  sim.requests([](srvsim::RequestScript &s) {
    s.payByCardAnswers = {{AnswerKind::Result, 1}, {AnswerKind::None, 1}};
  });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().deductionUploads.size() == 2; }, 10));
  ASSERT_EQ(usPayByCardRecordUseCount, 1);
  ASSERT_EQ(link->usRequestWord, 0x3D00);
  const auto sent = sim.request_log();
  ASSERT_EQ(sent.deductionUploads[1].record->plate, "G2");
  ASSERT_NE(sent.deductionUploads[0].serial, sent.deductionUploads[1].serial);
  // The server repeats G1's acknowledgement while G2 is awaited.
  ASSERT_TRUE(Acknowledge(0x3D, sent.deductionUploads[0].serial));
  StepUntil([] { return false; }, 200);
  EXPECT_EQ(usPayByCardRecordUseCount, 1) << "G2 marked by G1's acknowledgement";
  EXPECT_EQ(link->usRequestWord, 0x3D00);
  // G2 goes again after the wait and is marked by its own acknowledgement.
  ASSERT_TRUE(RunUntil([&] { return usPayByCardRecordUseCount == 0; }, 20));
  Seconds(20);
  const auto log = sim.request_log();
  ASSERT_EQ(log.deductionUploads.size(), 3u);
  EXPECT_EQ(log.deductionUploads[2].record->plate, "G2");
  EXPECT_EQ(DeductionAcks(log), (std::map<std::string, int>{{"G1", 1}, {"G2", 1}}));
  EXPECT_NE(jux::test::AllLogs(dir.path()).find("Receive Data SerialNumber("), std::string::npos);
}

TEST_F(Uploads, AnUploadsOwnAcknowledgementCountsAfterADirectRequestWentOutMeanwhile) {
  // A log report (a direct request) goes out while the deduction upload is
  // awaited; the upload's acknowledgement still carries the upload's serial.
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  tDeviceParameterDynamicInfo.ParaLog_InformationGrade = 4;
  AddDeduction("H1", 1700000800u, 60);
  sim.requests([](srvsim::RequestScript &s) { s.payByCardAnswers = {{AnswerKind::None, 1}}; });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().deductionUploads.size() == 1; }, 10));
  ASSERT_EQ(link->usRequestWord, 0x3D00);
  const uint16_t uploadSerial = sim.request_log().deductionUploads[0].serial;
  // Direct requests go on the cloud link: here it is the link under test.
  DeviceCommServer *const cloud = pDeviceCommCloudServer;
  pDeviceCommCloudServer = link;
  const uint8_t sentReport = Bussiness_SendLogReport(1, 7, "a log report");
  pDeviceCommCloudServer = cloud;
  ASSERT_EQ(sentReport, 0);
  ASSERT_NE(link->usRequestSerialNo, uploadSerial);
  ASSERT_TRUE(Acknowledge(0x3D, uploadSerial));
  ASSERT_TRUE(StepUntil([] { return usPayByCardRecordUseCount == 0; }, 200)) << "its own acknowledgement was not taken";
  Seconds(20);
  // Marked once, never sent again.
  EXPECT_EQ(sim.request_log().deductionUploads.size(), 1u);
  EXPECT_EQ(PayByCardRecord_GetCount(1), 0);
}

// Both links, each against its own server. The cloud link uploads pass
// records while the front link is away; the front link coming back while
// the cloud's batch is awaited must not send the same rows to its server.
class TwoLinkUploads : public RequestLinkTest {
 protected:
  void SetUp() override {
    RequestLinkTest::SetUp();
    ASSERT_TRUE(cloudSim.start());
    tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort = cloudSim.port();
  }
  void TearDown() override {
    RequestLinkTest::TearDown();
    cloudSim.stop();
  }
  // Steps both links every millisecond until the condition holds.
  bool StepBoth(const std::function<bool()> &done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      Ethernet_ServerProcessFlow(cloud);
      Ethernet_ServerProcessFlow(link);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  bool RunBoth(const std::function<bool()> &done, int seconds) {
    for (int s = 0; s <= seconds; ++s) {
      if (StepBoth(done, 40)) return true;
      Ethernet_TickSecond();
    }
    return done();
  }
  void CloudAwaitsThreeRowsWhenTheFrontComesBack();
  srvsim::ServerSim cloudSim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  DeviceCommServer *cloud = &tDeviceCommCloudServer;
};

// The cloud link signs in alone (the front link is away) and uploads three
// rows; its server keeps the acknowledgement back. Then the front link
// comes back, and its heartbeat replies ask for the pass records every 2 s.
void TwoLinkUploads::CloudAwaitsThreeRowsWhenTheFrontComesBack() {
  for (int i = 0; i < 3; ++i) AddPass(("K" + std::to_string(i)).c_str(), 1700000900u + i);
  cloudSim.script([](srvsim::Script &s) { s.holdReplies[0x38] = 1; });
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  ASSERT_TRUE(StepBoth([&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  ASSERT_TRUE(RunBoth(
      [&] { return cloud->usRequestWord == 0x1300 || !cloudSim.request_log().passUploads.empty(); }, 20));
  // What the cloud's heartbeat reply asks for while the front link is away.
  if (cloudSim.request_log().passUploads.empty()) cloud->usRequestWord = 0x38;
  ASSERT_TRUE(StepBoth([&] { return cloudSim.request_log().passUploads.size() == 1 && cloudSim.held() == 1; }));
  ASSERT_EQ(cloudSim.request_log().passUploads[0].records.size(), 3u);
  ASSERT_EQ(cloud->usRequestWord, 0x3800);
  link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  ASSERT_TRUE(StepBoth([&] { return link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  RunBoth([] { return false; }, 6);
}

TEST_F(TwoLinkUploads, TheFrontLinkLeavesTheRowsTheCloudLinkAwaits) {
  ASSERT_NO_FATAL_FAILURE(CloudAwaitsThreeRowsWhenTheFrontComesBack());
  EXPECT_TRUE(sim.request_log().passUploads.empty()) << "the front link sent the rows the cloud link awaits";
  EXPECT_EQ(usPassRecordUseCount, 3);
  // The cloud's late acknowledgement settles them: no server gets them twice.
  ASSERT_EQ(cloudSim.release_held(), 1u);
  ASSERT_TRUE(StepBoth([] { return usPassRecordUseCount == 0; }));
  RunBoth([] { return false; }, 6);
  EXPECT_TRUE(sim.request_log().passUploads.empty());
  EXPECT_EQ(Plates(cloudSim.acknowledged_pass_records()), (std::vector<std::string>{"K0", "K1", "K2"}));
}

TEST_F(TwoLinkUploads, WhenTheCloudLinkDropsUnansweredTheFrontLinkUploadsTheRows) {
  ASSERT_NO_FATAL_FAILURE(CloudAwaitsThreeRowsWhenTheFrontComesBack());
  // The rows are not held back for good: once the cloud link is down, the
  // front link uploads them (the cloud's server may have them too; its
  // answer never reached the lane).
  cloudSim.stop();
  ASSERT_TRUE(RunBoth([] { return usPassRecordUseCount == 0; }, 20));
  EXPECT_EQ(Plates(sim.acknowledged_pass_records()), (std::vector<std::string>{"K0", "K1", "K2"}));
}

// A card that refuses every write (the table read-only here): the passes it
// refused go up from memory ahead of the stored ones (a kill would lose
// them, not the stored ones), in batches of six; once
// acknowledged they are neither stored nor sent again, and the stored rows
// whose delete the card refused are not sent again either (deleted once it
// takes writes).
TEST_F(Uploads, PassesTheCardRefusesGoUpFromMemoryAheadOfTheStoredOnesAndOnlyOnce) {
  PassRecord_ForgetKeptRecords();
  AddPass("S0", 1700001000u);
  AddPass("S1", 1700001001u);
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 8; ++i) {
    const PassRecordEntry e = Pass(("K" + std::to_string(i)).c_str(), 1700001010u + i);
    ASSERT_EQ(PassRecord_AddRecordOrKeep(&e), 254);
  }
  SignIn();
  link->usRequestWord = 0x38;
  ASSERT_TRUE(RunUntil([&] { return sim.acknowledged_pass_records().size() == 10; }, 20));
  Seconds(20);
  const auto log = sim.request_log();
  ASSERT_EQ(log.passUploads.size(), 2u) << "sent again";
  EXPECT_EQ(Plates(log.passUploads[0].records), (std::vector<std::string>{"K0", "K1", "K2", "K3", "K4", "K5"}));
  EXPECT_EQ(Plates(log.passUploads[1].records), (std::vector<std::string>{"K6", "K7", "S0", "S1"}));
  EXPECT_EQ(PassRecord_KeptCount(), 0u);
  // The card takes writes again: nothing acknowledged is stored or sent.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
  ++ulSystemTimerCount;
  EXPECT_EQ(PassRecord_AddKeptRecords(), 0u);
  link->usRequestWord = 0x38;
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord == 0x1300; }));
  EXPECT_TRUE(StoredPlates().empty());
  EXPECT_EQ(usPassRecordUseCount, 0);
  EXPECT_EQ(sim.request_log().passUploads.size(), 2u);
  EXPECT_NE(jux::test::AllLogs(dir.path()).find("acknowledged pass records deleted at last"), std::string::npos);
}

// A stored backlog acknowledged while the card refuses every delete (the
// table read-only): the whole backlog goes up once, the passes the card
// refused meanwhile (kept in memory) in the next upload, ahead of the rest
// of it, and once the card takes
// writes the rows are deleted and none is sent again. 200 rows stayed inside
// the old bound of remembered rows; 1,100 go past it.
class RefusedDeletes : public Uploads, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedDeletes, ABacklogAcknowledgedWhileTheCardRefusesDeletesGoesUpWholeWithTheRefusedPassesAheadOfItsRest) {
  const int stored = GetParam();
  constexpr int kRefused = 5;
  PassRecord_ForgetKeptRecords();
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < stored; ++i) AddPass(("S" + std::to_string(i)).c_str(), 1700002000u + i);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(usPassRecordUseCount, stored);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  SignIn();
  link->usRequestWord = 0x38;
  // Half the backlog is up when the vehicles come: their passes are refused
  // and kept in memory.
  ASSERT_TRUE(RunUntil([&] { return sim.acknowledged_pass_records().size() >= static_cast<size_t>(stored / 2); },
                       stored));
  for (int i = 0; i < kRefused; ++i) {
    const PassRecordEntry e = Pass(("K" + std::to_string(i)).c_str(), 1700009000u + i);
    ASSERT_EQ(PassRecord_AddRecordOrKeep(&e), 254);
  }
  ASSERT_TRUE(RunUntil([&] { return sim.acknowledged_pass_records().size() >= static_cast<size_t>(stored + kRefused); },
                       stored + 60))
      << sim.acknowledged_pass_records().size() << " acknowledged";
  Seconds(20);
  std::map<std::string, int> times;
  for (const std::string &plate : Plates(sim.acknowledged_pass_records())) ++times[plate];
  EXPECT_EQ(times.size(), static_cast<size_t>(stored + kRefused));
  for (const auto &[plate, n] : times) EXPECT_EQ(n, 1) << plate;
  for (int i = 0; i < kRefused; ++i) EXPECT_EQ(times.count("K" + std::to_string(i)), 1u) << i;
  // Kept in memory only, they went in the next upload, not after the rest
  // of the backlog.
  const std::vector<std::string> order = Plates(sim.acknowledged_pass_records());
  const auto first = std::find(order.begin(), order.end(), "K0");
  ASSERT_NE(first, order.end());
  EXPECT_LE(first - order.begin(), stored / 2 + 12);
  EXPECT_EQ(sim.request_log().passUploads.size(), static_cast<size_t>((stored + kRefused + 5) / 6)) << "sent again";
  EXPECT_EQ(PassRecord_KeptCount(), 0u);
  EXPECT_EQ(jux::test::AllLogs(dir.path()).find("acknowledged pass records not deleted yet"), std::string::npos);

  // The card takes writes again: every acknowledged row goes, none is sent
  // again.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
  ++ulSystemTimerCount;
  EXPECT_EQ(PassRecord_AddKeptRecords(), 0u);
  link->usRequestWord = 0x38;
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord == 0x1300; }));
  EXPECT_EQ(StoredRows(), 0);
  EXPECT_EQ(usPassRecordUseCount, 0);
  Seconds(10);
  EXPECT_EQ(sim.request_log().passUploads.size(), static_cast<size_t>((stored + kRefused + 5) / 6));
  EXPECT_NE(jux::test::AllLogs(dir.path()).find(std::to_string(stored) + " acknowledged pass records deleted at last"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backlog, RefusedDeletes, ::testing::Values(200, 1100));

// A kept pass read for an upload and stored before the answer came: the
// answer deletes the row it became, and it is not sent again.
TEST_F(Uploads, AKeptPassStoredWhileItsUploadWasAwaitedIsDeletedByItsAcknowledgement) {
  PassRecord_ForgetKeptRecords();
  sqlite3 *db = PassRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  const PassRecordEntry e = Pass("M0", 1700001100u);
  ASSERT_EQ(PassRecord_AddRecordOrKeep(&e), 254);
  sim.requests([](srvsim::RequestScript &s) { s.passRecordAnswers = {{AnswerKind::None, 1}}; });
  SignIn();
  link->usRequestWord = 0x38;
  ASSERT_TRUE(StepUntil([&] { return sim.request_log().passUploads.size() == 1; }));
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
  ++ulSystemTimerCount;
  ASSERT_EQ(PassRecord_AddKeptRecords(), 1u);
  ASSERT_EQ(StoredPlates(), (std::vector<std::string>{"M0"}));
  ASSERT_TRUE(Acknowledge(0x38, sim.request_log().passUploads[0].serial));
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord != 0x3800; }));
  EXPECT_TRUE(StoredPlates().empty());
  EXPECT_EQ(usPassRecordUseCount, 0);
  Seconds(20);
  EXPECT_EQ(sim.request_log().passUploads.size(), 1u);
}

// Deductions waiting for the server go up on an idle link, one at a time,
// whatever the counter says (here it drifted to 0); a row without time and
// plate (left by an older version) is never sent, and is logged.
TEST_F(Uploads, WaitingDeductionsGoUpOnAnIdleLinkAndARowWithoutTimeAndPlateNever) {
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  AddDeduction("P1", 1700001200u, 2040);
  AddDeduction("P2", 1700001201u, 2050);
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO Table_PayByCardRecord VALUES (zeroblob(10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                         "zeroblob(150), 0, 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(PayByCardRecord_GetCount(1), 2);
  EXPECT_NE(jux::test::AllLogs(dir.path()).find("1 rows without time and plate in ./WUV80XN.Database.PayByCardRecord "
                                                "not uploaded"),
            std::string::npos);
  usPayByCardRecordUseCount = 0;  // drifted
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return DeductionAcks(sim.request_log()).size() == 2; }, 30));
  Seconds(20);
  const auto log = sim.request_log();
  EXPECT_EQ(DeductionAcks(log), (std::map<std::string, int>{{"P1", 1}, {"P2", 1}}));
  EXPECT_EQ(log.deductionUploads.size(), 2u);
  EXPECT_EQ(usPayByCardRecordUseCount, 0);
}

// A deduction acknowledged while the card refuses to mark it: it is not
// sent again, the pass records go on going up, and it is marked once the
// card takes writes.
TEST_F(Uploads, AnAcknowledgedDeductionTheCardWillNotMarkIsNotSentAgainAndPassesGoOn) {
  tDeviceParameterDynamicInfo.ETC_DeviceType = 1;
  AddDeduction("Q1", 1700001300u, 99);
  sim.requests([](srvsim::RequestScript &s) { s.payByCardAnswers = {{AnswerKind::None, 1}}; });
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return sim.request_log().deductionUploads.size() == 1; }, 10));
  sqlite3 *db = PayByCardRecord_DatabaseConnect.get();
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(Acknowledge(0x3D, sim.request_log().deductionUploads[0].serial));
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord != 0x3D00; }));
  AddPass("R0", 1700001301u);
  link->usRequestWord = 0x38;
  ASSERT_TRUE(RunUntil([&] { return sim.acknowledged_pass_records().size() == 1; }, 10));
  Seconds(20);
  EXPECT_EQ(sim.request_log().deductionUploads.size(), 1u) << "sent again";
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
  link->usRequestWord = 0x3D;
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord == 0x1300; }));
  EXPECT_EQ(PayByCardRecord_GetCount(1), 0);
  EXPECT_EQ(sim.request_log().deductionUploads.size(), 1u);
}

TEST_F(Uploads, WithoutRecordsOrDeductionsTheLinkGoesIdle) {
  SignIn();
  link->usRequestWord = 0x38;
  ASSERT_TRUE(StepUntil([&] { return link->usRequestWord == 0x1300; }));
  EXPECT_EQ(link->usLinkTimer.load(), 2);  // the front link's heartbeat period
  EXPECT_TRUE(sim.request_log().passUploads.empty());
  EXPECT_TRUE(sim.request_log().deductionUploads.empty());
}

}  // namespace
}  // namespace server_Uploads_test
