// Server orders that are not safe twice, remembered across a restart: the
// lane on its harness, the link on one end of a socket pair, orders sent as
// coded frames through the online pass, and a restart played by resetting
// the link records (their repeat filter forgotten, the files kept).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "JuxCommandMemory.h"
#include "JuxCommunication.h"
#include "JuxCommunicationCommand.h"
#include "JuxCommunicationRequest.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxSettings.h"
#include "JuxWhiteList.h"
#include "PayOrders.h"
#include "ServerCommands.h"
#include "lane_harness.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_CommandMemory_test {

inline namespace local {

using srvsim::Bytes;
using srvsim::Frame;

uint8_t NoParameters(const uint8_t *, uint16_t) { return 0; }
uint8_t NoAddress() { return 0; }
int NoReboot() { return 1; }
void NoSleep(uint32_t) {}

class CommandMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const ServerCommandHooks hooks{NoParameters, nullptr, NoAddress, NoReboot, NoSleep};
    Communication_SetServerCommandHooks(&hooks);
    strcpy(DeviceHardwareSoftwareVersonNumber, "WUV80XN_2022080101");
    WhiteList_GetCount();
    PreAuthorization_GetCount();
    PassRecord_GetCount();
    Online();
  }
  void TearDown() override { Communication_SetServerCommandHooks(nullptr); }

  void Online() {
    DeviceCommServer *link = pDeviceCommCloudServer;
    link->ucLinkStatus = 48;
    link->usRequestWord = 0x1300;
    link->usLinkTimer = 10;
    link->usSilenceTimer = 100;
  }
  // The program starts again: fresh link records, same files and tables.
  void Restart() {
    const int socket = pair.link->iSocketNo;
    Communication_ResetLinkRecords();
    pair.link->iSocketNo = socket;
    Online();
  }
  // One order as the server sends it, taken by one online pass; the frames
  // the device sent back.
  std::vector<Frame> Order(const Bytes &body, uint16_t serial) {
    Frame request;
    request.type = 0x21;
    request.serial = serial;
    request.coding = 0x11;
    request.body = body;
    pair.Send(srvsim::Encode(request, srvsim::KeyFromText("12345678")));
    EXPECT_EQ(Communication_DealRefresh(pair.link), 0);
    return Sent();
  }
  std::vector<Frame> Sent() {
    std::vector<Frame> frames;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      for (srvsim::Decoded &d : decoder.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        if (d.frame) frames.push_back(*d.frame);
      }
    }
    return frames;
  }
  size_t Passes() { return lane.StoredPasses().size(); }

  lanetest::LaneHarness lane;
  jux::test::SocketPairLink pair;
  srvsim::StreamDecoder decoder{srvsim::KeyFromText("12345678")};
};

srvsim::ReleaseOrder Release(const std::string &plate) {
  srvsim::ReleaseOrder release;
  release.plate = plate;
  release.channel = 1;
  release.fee = 50;
  return release;
}

// Each order not safe twice, resent under its serial after a restart (the
// reply lost with the power): neither carried out nor answered again. What
// changed between the two (a record stored, a plate added) stays.
TEST_F(CommandMemoryTest, AGuardedOrderResentAfterARestartIsNeitherCarriedOutNorAnswered) {
  struct Row {
    const char *name;
    Bytes body;
    std::function<void()> between;   // after the order, before the restart
    std::function<long()> effect;    // what a second run would change
  };
  const std::vector<Row> rows = {
      {"door open", srvsim::DoorControlBody("A12345", 1), [] {},
       [this] { return static_cast<long>(lane.Openings() * 100 + Passes()); }},
      {"release order", srvsim::ReleaseOrderBody(Release("B12345")), [] {},
       [this] {
         lane.Step();
         return static_cast<long>(lane.Openings() * 100 + Passes());
       }},
      {"clear pass records", srvsim::ClearPassRecordBody(),
       [] {
         PassRecordEntry record{};
         memcpy(record.ucVehiclePlateNumber, "C12345", 6);
         ASSERT_EQ(PassRecord_AddRecord(&record), 0);
       },
       [this] { return static_cast<long>(Passes()); }},
      {"clear white list", srvsim::ClearAuthorizationBody(),
       [] {
         PlateListItem item{};
         memcpy(item.ucVehiclePlateNumber, "D12345", 6);
         item.tWhiteList.usEndDay = 0xFFFF;
         ASSERT_EQ(WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&item), sizeof item), 0);
       },
       [] {
         WhiteList_GetCount();
         return static_cast<long>(usWhiteListUseCount);
       }},
      {"upload now", srvsim::UploadPassRecordBody(), [] {},
       [this] { return static_cast<long>(pair.link->usRequestWord); }},
      {"upgrade order", srvsim::UpgradeBody("WUV80XN", "0123456789abcdef0123456789abcdef", "http://h/p", "1024"),
       [] { std::filesystem::remove("upgrade.conf"); },
       [] { return static_cast<long>(std::filesystem::exists("upgrade.conf")); }},
  };
  uint16_t serial = 0x0600;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    ++serial;
    const std::vector<Frame> first = Order(row.body, serial);
    ASSERT_FALSE(first.empty()) << "answered the first time";
    EXPECT_EQ(first.front().serial, serial);
    row.between();
    Restart();
    const long before = row.effect();
    // (A pass record the lane stored meanwhile may go up in the same pass.)
    for (const Frame &f : Order(row.body, serial)) EXPECT_NE(f.command(), row.body[0]) << "answered again";
    EXPECT_EQ(row.effect(), before) << "carried out again";
    EXPECT_EQ(pair.link->ucReceiveStatus, kReceiveNothing) << "marked handled";
  }
  std::vector<uint8_t> remembered;
  for (const CommandMemoryEntry &e : CommandMemory_Parse(jux::test::ReadFile(CommandMemory_FileName))) {
    EXPECT_TRUE(e.done);
    remembered.push_back(e.command);
  }
  EXPECT_EQ(remembered, (std::vector<uint8_t>{0x30, 0x37, 0x29, 0x23, 0x26, 0x72}));
}

// Beside it, what still runs: the same serial with another body, the same
// order once the bound has passed, and the orders that are not remembered
// (the payment notice, which a settled exit relies on to be sent again; the
// running mode).
TEST_F(CommandMemoryTest, OtherBodiesLaterOrdersAndUnguardedOrdersStillRun) {
  const Bytes open = srvsim::DoorControlBody("A12345", 1);
  ASSERT_FALSE(Order(open, 0x0700).empty());
  ASSERT_EQ(lane.Openings(), 1);
  Restart();
  EXPECT_FALSE(Order(srvsim::DoorControlBody("B12345", 1), 0x0700).empty()) << "another body, same serial";
  EXPECT_EQ(lane.Openings(), 2);
  Restart();
  lane.SetClock(lane.Clock() + jux::settings::kServerOrderRepeatSeconds + 1);
  EXPECT_FALSE(Order(open, 0x0700).empty()) << "after the bound";
  EXPECT_EQ(lane.Openings(), 3);
  EXPECT_EQ(Passes(), 3u);

  const Bytes notice = srvsim::NoticePayBody({"E12345", 10, 50, 50, 0, 0, 0x01});
  ASSERT_FALSE(Order(notice, 0x0701).empty());
  lane.Lane().tPaymentNotice.RealFee = 0;
  Restart();
  EXPECT_FALSE(Order(notice, 0x0701).empty()) << "a notice sent again after a restart";
  EXPECT_EQ(static_cast<int>(lane.Lane().tPaymentNotice.RealFee), 50) << "and taken again";

  ASSERT_FALSE(Order(srvsim::RunningModeBody(0), 0x0702).empty());
  lane.Dynamic().ParaBusiness_RunningMode = 1;
  Restart();
  EXPECT_FALSE(Order(srvsim::RunningModeBody(0), 0x0702).empty());
  EXPECT_EQ(lane.Dynamic().ParaBusiness_RunningMode, 0);

}

// The power goes while a door-open runs: before its entry is on disk (the
// order had not begun; sent again, it runs), or after it ran but before it
// was marked done (sent again, it is not carried out, and a level-2 line
// says its outcome is unknown).
TEST_F(CommandMemoryTest, AnOrderCutOffByAPowerCutIsRunAgainOnlyWhenItNeverBegan) {
  struct Row {
    int cutAt;  // the memory file's first replacement is the entry, the second its mark
    size_t passesAfterCut;
    size_t passesAfterResend;
    bool unknownLogged;
  };
  const Row rows[] = {{1, 0, 1, false}, {2, 1, 1, true}};
  uint16_t serial = 0x0800;
  for (const Row &row : rows) {
    SCOPED_TRACE("cut at " + std::to_string(row.cutAt));
    PassRecord_Initialize();
    PassRecord_GetCount();
    std::filesystem::remove(CommandMemory_FileName);
    jux::test::RemoveLogs(".");
    const Bytes open = srvsim::DoorControlBody("F12345", 1);
    ++serial;
    Frame request;
    request.type = 0x21;
    request.serial = serial;
    request.coding = 0x11;
    request.body = open;
    pair.Send(srvsim::Encode(request, srvsim::KeyFromText("12345678")));
    const int status = jux::test::RunInChild([this, &row] {
      jux::test::CutAtReplacement(row.cutAt);
      Communication_DealRefresh(pair.link);
      return 0;
    });
    ASSERT_EQ(status, jux::test::kCut);
    (void)Sent();
    PassRecord_GetCount();
    EXPECT_EQ(Passes(), row.passesAfterCut);
    Restart();
    const std::vector<Frame> again = Order(open, serial);
    EXPECT_EQ(again.empty(), row.unknownLogged);
    EXPECT_EQ(Passes(), row.passesAfterResend);
    EXPECT_EQ(lane.Log().find("its outcome is unknown") != std::string::npos, row.unknownLogged) << lane.Log();
  }
}

// The file's lines: what is written is read back; lines that are not a
// whole entry are passed over, and only the last entries are kept.
TEST(CommandMemoryFile, LinesReadBackAndBadLinesArePassedOver) {
  const std::vector<CommandMemoryEntry> entries = {{1, 513, 0x30, 0x0123456789abcdefull, 1710000000u, true},
                                                   {2, 65535, 0x72, 0, 4294967295u, false}};
  const std::string text = CommandMemory_Format(entries);
  EXPECT_EQ(text, "1 513 30 0123456789abcdef 1710000000 done\n2 65535 72 0000000000000000 4294967295 run\n");
  EXPECT_EQ(CommandMemory_Parse(text), entries);
  const char *bad[] = {
      "3 513 30 0123456789abcdef 1710000000 done",   // no such link
      "1 65536 30 0123456789abcdef 1710000000 done",  // serial too large
      "1 513 3 0123456789abcdef 1710000000 done",    // command of one digit
      "1 513 30 0123456789ABCDEF 1710000000 done",   // upper-case digest
      "1 513 30 0123456789abcde 1710000000 done",    // short digest
      "1 513 30 0123456789abcdef 4294967296 done",   // time too large
      "1 513 30 0123456789abcdef 1710000000 maybe",
      "1 513 30 0123456789abcdef 1710000000 done ",
      "1  513 30 0123456789abcdef 1710000000 done",
      "",
  };
  for (const char *line : bad) EXPECT_TRUE(CommandMemory_Parse(line).empty()) << line;
  std::string many;
  for (unsigned i = 0; i < jux::settings::kServerOrderMemoryEntries + 3; ++i) {
    many += "1 " + std::to_string(i) + " 30 0000000000000000 1 done\n";
  }
  const std::vector<CommandMemoryEntry> kept = CommandMemory_Parse(many);
  ASSERT_EQ(kept.size(), jux::settings::kServerOrderMemoryEntries);
  EXPECT_EQ(kept.front().serial, 3);
}

}  // namespace
}  // namespace server_CommandMemory_test
