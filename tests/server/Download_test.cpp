// The versioned downloads in-process against the server stand-in on
// loopback: pieces applied and versions kept, the results that end, fail or
// restart a download, the re-decision of a waiting or refused vehicle and
// the camera restart after network changes. Seconds are ticked by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "DownloadSim.h"
#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCommunication.h"
#include "JuxCommunicationDownload.h"
#include "JuxCommunicationRequest.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "JuxTestSupport.h"
#include "JuxWhiteList.h"
#include "ServerSim.h"
#include "server_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_Download_test {

inline namespace local {

using jux::test::TempWorkDir;
using srvsim::DownloadSim;
using Clock = std::chrono::steady_clock;

// The list tables sync every row; on a loaded machine's disk the 500-plate
// download would spend most of its time in fsync. Memory-backed files when
// the machine has them (an explicit TMPDIR is kept): what is tested is what
// the link does with the pieces, not how fast the disk syncs.
// Set by this file's fixture only: the other files of its test program keep
// the machine's TMPDIR.
void TablesInMemory() {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 0);
}

std::vector<std::string> g_camera;
uint8_t RecordSetIp() {
  g_camera.push_back("SetIpAddress");
  return 0;
}
int RecordReboot() {
  g_camera.push_back("Reboot");
  return 1;
}
const CommunicationDownloadCamera kRecordingCamera{RecordSetIp, RecordReboot};

uint8_t NoBoard(uint8_t, const unsigned char *, uint16_t) { return 0; }

int g_openings = 0;
uint8_t CountOpening() {
  ++g_openings;
  return 0;
}
uint8_t NoCamera() { return 0; }
const BusinessCameraOutputs kCountingCamera{CountOpening, NoCamera, NoCamera};

// Day numbers of the white list: valid from 2000 to 2054.
constexpr uint16_t kFirstDay = 0;
constexpr uint16_t kLastDay = 20000;

std::string PlateOf(int i) {
  char plate[16];
  snprintf(plate, sizeof plate, "WL%05d", i);
  return plate;
}

bool Found(unsigned char (*find)(PlateListEntry *), const std::string &plate) {
  PlateListEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, plate.data(), std::min<size_t>(plate.size(), 10));
  return find(&entry) == 0;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TablesInMemory(); }
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 2;
    Debug_PrintInformationFlag = 1;
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    Parameter_ReadDeviceParameter();
    // A first start asks for the parameters; these tests flag each download.
    tDeviceParameterRunningInfo.ParameterRefreshFlag = 0;
    jux::test::SetDeviceIdentity();
    strcpy(DeviceHardwareSoftwareVersonNumber, "WUV80XN_2022080101");
    auto &d = tDeviceParameterDynamicInfo;
    d.ExistFlag_Ethernet = 1;
    d.ParaCommunication_HeartBeatTimeOut = 16;
    d.ExistFlag_GroundSenseOne = 0;
    d.ParaBusiness_MatchPlateChineseFlag = 0;
    auto &s = tDeviceParameterStaticInfo;
    s.ParaEthernet_CloudServerUseFlag = 1;
    s.ParaEthernet_DnsUseFlag = 0;
    strcpy(s.ParaEthernet_CloudServerIP, "127.0.0.1");
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    Communication_SetDownloadHandler(nullptr);  // the production download handler
    Communication_SetDownloadCamera(&kRecordingCamera);
    g_camera.clear();
    GOX40_SetSendFunction(NoBoard);
    GroundSense_InitializeRecords();
    Business_InitializeRecord();
    ulSystemTimerCount = 1700000000u;
    ulRunningTimerCount = 100;
    usTimeZoneDefault = 8;
    ulTimeZoneTimeBySecond = 28800;
    WhiteList_GetCount();
    PreAuthorization_GetCount();
    PrePayment_GetCount();
    ASSERT_TRUE(sim.start());
    s.ParaEthernet_CloudServerPort = sim.port();
  }
  void TearDown() override {
    if (cloud->iSocketNo >= 0) close(cloud->iSocketNo);
    cloud->iSocketNo = -1;
    sim.stop();
    GOX40_SetSendFunction(nullptr);
    Communication_SetDownloadCamera(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
  }

  bool StepUntil(const std::function<bool()> &done, int ms = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      Ethernet_ServerProcessFlow(cloud);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      Ethernet_TickSecond();
      Ethernet_ServerProcessFlow(cloud);
    }
  }
  // Signs in; the first cloud sign-in asks for the pre-payments (none
  // here), after which the link is at its heartbeat.
  void SignInAndIdle() {
    cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    ASSERT_TRUE(StepUntil([&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
    ASSERT_TRUE(StepUntil([&] { return cloud->usRequestWord == 0x1300 && downloads.asked(DownloadSim::kPrePayment).size() == 1; }));
    ASSERT_TRUE(StepUntil([&] {
      const auto beats = sim.frames(0x13);
      return cloud->usRequestWord == 0x1300 && beats.size() == 1 &&
             cloud->usRequestSerialNo == static_cast<uint16_t>(beats[0].frame.serial + 1);
    }));
  }
  // The reply to the last request of this download code has been handled.
  bool ReplyTaken(uint8_t code) {
    const auto requests = sim.frames(code);
    return !requests.empty() && cloud->ucLastCommand == code &&
           cloud->usLastSerialNo == requests.back().frame.serial && cloud->ucReceiveStatus != kReceiveFrame;
  }
  // The next heartbeat reply flags one download; the flag is taken back
  // once the download has been asked for.
  void FlagDownload(uint8_t flag, uint8_t list) {
    const size_t before = downloads.asked(list).size();
    sim.script([&](srvsim::Script &s) { s.refreshFlags = flag; });
    cloud->usRequestWord = 0x13;
    ASSERT_TRUE(StepUntil([&] { return downloads.asked(list).size() > before; }));
    sim.script([&](srvsim::Script &s) { s.refreshFlags = 0; });
  }
  // Steps until the download has ended and the link is back at its heartbeat.
  bool UntilDone(uint8_t list, size_t requests) {
    return StepUntil([&] {
      return downloads.asked(list).size() >= requests && cloud->usRequestWord == 0x1300;
    }, 60000);
  }
  void SetCurrentPlate(const char *plate, uint8_t status) {
    memset(pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);
    memcpy(pBusinessFlowInfo->tVehicle.tPlate.ucVehiclePlateNumber, plate, strnlen(plate, 10));
    pBusinessFlowInfo->ucStatus = status;
  }

  TempWorkDir dir;
  srvsim::ServerSim sim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  DownloadSim &downloads = sim.downloads();
  DeviceCommServer *cloud = &tDeviceCommCloudServer;
};

TEST_F(DownloadTest, WhiteListOfFiveHundredPlatesArrivesInPiecesWithItsVersion) {
  for (int i = 0; i < 500; ++i) downloads.add_white_list(PlateOf(i), kFirstDay, kLastDay);
  SignInAndIdle();
  FlagDownload(0x01, DownloadSim::kWhiteList);
  // 8 items of 28 bytes per piece: 63 pieces, then "done".
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, 64));
  EXPECT_EQ(downloads.pieces(DownloadSim::kWhiteList), 63u);
  const std::vector<uint64_t> asked = downloads.asked(DownloadSim::kWhiteList);
  ASSERT_EQ(asked.size(), 64u);
  EXPECT_EQ(asked.front(), 0u);  // the heartbeat flag asks for the whole list
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GT(asked[i], asked[i - 1]);
  EXPECT_EQ(asked.back(), downloads.version(DownloadSim::kWhiteList));
  const srvsim::ListVersion last = srvsim::MakeListVersion(downloads.version(DownloadSim::kWhiteList));
  EXPECT_EQ(memcmp(tDeviceParameterRunningInfo.WhiteListVersion, last.data(), 8), 0);
  EXPECT_EQ(usWhiteListUseCount, 500);
  for (int i : {0, 7, 8, 250, 499}) EXPECT_TRUE(Found(WhiteList_FindRecordEx, PlateOf(i))) << i;
  EXPECT_FALSE(Found(WhiteList_FindRecordEx, PlateOf(500)));
  EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListRefreshedFlag, 0);
  // Every piece came back under a new request serial.
  const auto requests = sim.frames(0x22);
  ASSERT_EQ(requests.size(), 64u);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i].frame.serial, requests[i - 1].frame.serial);
  EXPECT_EQ(requests[0].frame.body.size(), 13u);

  // Later additions come as changes since the stored version.
  downloads.add_white_list(PlateOf(500), kFirstDay, kLastDay);
  FlagDownload(0x01, DownloadSim::kWhiteList);  // the flag asks from zero again
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, 64 + 64));
  EXPECT_EQ(usWhiteListUseCount, 501);
}

TEST_F(DownloadTest, RefusedOrWaitingVehicleInTheNewListIsDecidedAgain) {
  struct Case {
    const char *name;
    uint8_t flag, list, status;
    uint8_t loopOne, present;  // ExistFlag_GroundSenseOne, a vehicle on it
    const char *plate;
    uint8_t expected;
  };
  const Case cases[] = {
      {"entry refused, white list", 0x01, DownloadSim::kWhiteList, 0x71, 0, 0, "ENTRY1", 0x30},
      {"entry waiting, white list, loop occupied", 0x01, DownloadSim::kWhiteList, 0x51, 1, 1, "ENTRY2", 0x30},
      {"entry refused, loop configured and free", 0x01, DownloadSim::kWhiteList, 0x71, 1, 0, "ENTRY3", 0x71},
      {"plate not in the list", 0x01, DownloadSim::kWhiteList, 0x71, 0, 0, "OTHER", 0x71},
      {"exit refused, pre-authorisation", 0x04, DownloadSim::kPreAuthorization, 0xE1, 0, 0, "EXIT1", 0xA0},
      {"exit waiting, pre-payment", 0x10, DownloadSim::kPrePayment, 0xC1, 0, 0, "EXIT2", 0xA0},
      {"a pre-payment never lets a vehicle in", 0x10, DownloadSim::kPrePayment, 0x71, 0, 0, "ENTRY4", 0x71},
      {"idle lane stays idle", 0x01, DownloadSim::kWhiteList, 0x20, 0, 0, "ENTRY5", 0x20},
  };
  SignInAndIdle();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // "OTHER": the list brings another plate than the lane's.
    const bool other = strcmp(c.plate, "OTHER") == 0;
    const std::string plate = other ? "NOTLISTED" : c.plate;
    if (c.list == DownloadSim::kWhiteList) {
      downloads.add_white_list(other ? "SOMEONE" : c.plate, kFirstDay, kLastDay);
    } else {
      downloads.add_timed(c.list, c.plate, 1600000000u, 2100000000u);
    }
    tDeviceParameterDynamicInfo.ExistFlag_GroundSenseOne = c.loopOne;
    GroundSenseOne.ucPresent = c.present;
    SetCurrentPlate(plate.c_str(), c.status);
    const size_t before = downloads.asked(c.list).size();
    FlagDownload(c.flag, c.list);
    ASSERT_TRUE(UntilDone(c.list, before + 2));
    EXPECT_EQ(pBusinessFlowInfo->ucStatus, c.expected);
  }
}

TEST_F(DownloadTest, PlateRefusedAtTheEntranceOpensAfterADownloadBringsIt) {
  // An entrance without loops that refuses temporary vehicles.
  auto &d = tDeviceParameterDynamicInfo;
  d.ParaBusiness_RoadWayType = 1;
  d.ParaBusiness_TempVehicleInMode = 0;
  d.ExistFlag_GroundSenseTwo = 0;
  for (AutoPassVehicleRule &slot : d.ParaBusiness_AutoPassVehicle) slot.ucFlag = 255;
  tDeviceParameterRunningInfo.Parameter_TodayWeekNo = 6;
  tDeviceParameterRunningInfo.TempVehicleFreeCount = 100;
  tDeviceParameterRunningInfo.TotalVehicleFreeCount = 100;
  Business_SetCameraOutputs(&kCountingCamera);
  g_openings = 0;
  const char plate[] = "\xD4\xC1" "B12345";  // the province character in GBK
  sim.script([](srvsim::Script &s) { s.runningMode = 1; });  // the lane runs normally
  SignInAndIdle();
  auto runLane = [] {
    for (int i = 0; i < 32 && Business_DealBusinessFlow() != 0; ++i) {
    }
  };
  SetCurrentPlate(plate, BUSINESS_FLOW_STATUS_IN_GET_PLATE);
  runLane();
  ASSERT_EQ(pBusinessFlowInfo->ucStatus, BUSINESS_FLOW_STATUS_IN_REFUSE);
  EXPECT_EQ(g_openings, 0);

  downloads.add_white_list(plate, kFirstDay, kLastDay);
  FlagDownload(0x01, DownloadSim::kWhiteList);
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, 2));
  EXPECT_EQ(pBusinessFlowInfo->ucStatus, BUSINESS_FLOW_STATUS_IN_GET_PLATE);
  runLane();
  EXPECT_EQ(g_openings, 1);
  EXPECT_NE(pBusinessFlowInfo->ucStatus, BUSINESS_FLOW_STATUS_IN_REFUSE);
  Business_SetCameraOutputs(nullptr);
}

TEST_F(DownloadTest, ParameterPiecesApplyItemsAndNetworkChangesRestartTheCamera) {
  downloads.add_parameter(17, {2});
  downloads.add_parameter(44, {30});
  for (int i = 0; i < 8; ++i) downloads.add_parameter(100, {static_cast<uint8_t>(i)});  // unknown, passed over
  downloads.add_parameter(1, {'1', '0', '.', '0', '.', '0', '.', '5'});
  auto &s = tDeviceParameterStaticInfo;
  strcpy(s.ParaEthernet_DeviceIP, "192.168.1.221");
  s.ParaEthernet_DeviceRestartCameraFlag = 0;
  s.ParaEthernet_DeviceRestartCameraSet = 0xFFFFFFFF;
  s.ParaEthernet_DeviceGateFlag = 0;
  SignInAndIdle();

  // Without the auxiliary gateway flag the camera keeps running.
  FlagDownload(0x02, DownloadSim::kParameter);
  ASSERT_TRUE(UntilDone(DownloadSim::kParameter, 3));
  EXPECT_EQ(downloads.pieces(DownloadSim::kParameter), 2u);
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 2);
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaCommunication_HeartBeatTimeOut, 30);
  EXPECT_EQ(s.ParaEthernet_DeviceRestartCameraFlag, 1u);
  const srvsim::ListVersion last = srvsim::MakeListVersion(downloads.version(DownloadSim::kParameter));
  EXPECT_EQ(memcmp(tDeviceParameterRunningInfo.ParameterVersion, last.data(), 8), 0);
  EXPECT_TRUE(g_camera.empty());

  // With it, and a restart set that covers the address bit: re-address, reboot.
  s.ParaEthernet_DeviceGateFlag = 1;
  s.ParaEthernet_DeviceRestartCameraSet = 0x01;
  FlagDownload(0x02, DownloadSim::kParameter);
  ASSERT_TRUE(UntilDone(DownloadSim::kParameter, 6));
  EXPECT_EQ(g_camera, (std::vector<std::string>{"SetIpAddress", "Reboot"}));

  // A restart set without the changed bit leaves the camera alone.
  g_camera.clear();
  s.ParaEthernet_DeviceRestartCameraSet = 0x02;
  FlagDownload(0x02, DownloadSim::kParameter);
  ASSERT_TRUE(UntilDone(DownloadSim::kParameter, 9));
  EXPECT_TRUE(g_camera.empty());
}

TEST_F(DownloadTest, ShortOrFailedPieceKeepsTheVersionAndIsAskedForAgain) {
  for (int i = 0; i < 10; ++i) downloads.add_white_list(PlateOf(i), kFirstDay, kLastDay);
  SignInAndIdle();
  // The first piece arrives shorter than one item.
  downloads.script(DownloadSim::kWhiteList, {2, size_t{3 + 27}});
  FlagDownload(0x01, DownloadSim::kWhiteList);
  ASSERT_TRUE(StepUntil([&] { return ReplyTaken(0x22); }));
  Seconds(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Seconds(1);
  EXPECT_EQ(usWhiteListUseCount, 0);
  EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListVersion[7], 0);
  EXPECT_EQ(downloads.asked(DownloadSim::kWhiteList).size(), 1u);
  // Sent again after 16 s without a frame, with the same version.
  Seconds(14);
  ASSERT_TRUE(StepUntil([&] { return downloads.asked(DownloadSim::kWhiteList).size() >= 2; }));
  EXPECT_EQ(downloads.asked(DownloadSim::kWhiteList)[1], 0u);

  // The table cannot be opened: the piece is not applied, the version stays.
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, 4));
  ASSERT_EQ(usWhiteListUseCount, 10);
  const std::vector<uint8_t> kept(tDeviceParameterRunningInfo.WhiteListVersion,
                                  tDeviceParameterRunningInfo.WhiteListVersion + 8);
  for (int i = 10; i < 14; ++i) downloads.add_white_list(PlateOf(i), kFirstDay, kLastDay);
  std::filesystem::remove(WhiteList_DatabaseFileName);
  std::filesystem::create_directory(WhiteList_DatabaseFileName);
  const size_t before = downloads.asked(DownloadSim::kWhiteList).size();
  sim.script([&](srvsim::Script &s) { s.refreshFlags = 0x01; });
  cloud->usRequestWord = 0x13;
  ASSERT_TRUE(StepUntil([&] { return downloads.pieces(DownloadSim::kWhiteList) == 4 && ReplyTaken(0x22); }));
  sim.script([&](srvsim::Script &s) { s.refreshFlags = 0; });
  Seconds(2);
  EXPECT_EQ(downloads.asked(DownloadSim::kWhiteList).size(), before + 1);
  EXPECT_EQ(std::vector<uint8_t>(tDeviceParameterRunningInfo.WhiteListVersion,
                                 tDeviceParameterRunningInfo.WhiteListVersion + 8),
            std::vector<uint8_t>(8, 0));  // the heartbeat flag asked from zero; still zero
  EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListRefreshedFlag, 0);
  // The table is back: after 16 s the same piece is asked for and applied.
  std::filesystem::remove(WhiteList_DatabaseFileName);
  WhiteList_Initialize();
  WhiteList_GetCount();
  Seconds(14);
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, before + 4));
  EXPECT_EQ(downloads.asked(DownloadSim::kWhiteList)[before + 1], 0u);
  EXPECT_EQ(usWhiteListUseCount, 14);
  EXPECT_NE(std::vector<uint8_t>(tDeviceParameterRunningInfo.WhiteListVersion,
                                 tDeviceParameterRunningInfo.WhiteListVersion + 8),
            kept);
}

// A parameter piece of the cloud port and the road-way type while the card
// is full: the files keep the old values, the stored version stays and the
// new values are not live; the same piece is asked for again (after 16 s
// without a frame, with the old version) until there is room, then stored,
// its version kept, and read again at the next start.
TEST_F(DownloadTest, AParameterPieceTheFullCardRefusedIsAskedForAgain) {
  namespace fs = std::filesystem;
  downloads.add_parameter(6, {0x28, 0x23});  // cloud port 9000
  downloads.add_parameter(17, {2});          // exit
  SignInAndIdle();
  // The parameter files on a card of their own.
  jux::test::SmallFileSystem card;
  if (!jux::test::MountKeeping(card, fs::current_path(), 1ull << 20, "WUV80XN.Parameter.")) {
    GTEST_SKIP() << card.error();
  }
  const uint16_t oldPort = tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort;
  ASSERT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 1);
  auto dynamicFile = [] { return jux::test::ReadFile(Parameter_DeviceParameterDynamicFileName); };
  auto staticFile = [] { return jux::test::ReadFile(Parameter_DeviceParameterStaticFileName); };
  const std::vector<uint8_t> zero(8, 0);
  auto storedVersion = [] {
    return std::vector<uint8_t>(tDeviceParameterRunningInfo.ParameterVersion,
                                tDeviceParameterRunningInfo.ParameterVersion + 8);
  };

  ASSERT_TRUE(card.Fill());
  FlagDownload(0x02, DownloadSim::kParameter);
  auto refused = [&](size_t piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    ASSERT_TRUE(StepUntil([&] { return downloads.pieces(DownloadSim::kParameter) == piece && ReplyTaken(0x21); }));
    EXPECT_EQ(cloud->usRequestWord, 0x2100) << "the await goes on";
    EXPECT_EQ(storedVersion(), zero);
    EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 1) << "not live";
    EXPECT_EQ(dynamicFile().find("ParaBusiness_RoadWayType=2"), std::string::npos);
    EXPECT_EQ(staticFile().find("ParaEthernet_CloudServerPort=9000"), std::string::npos);
  };
  ASSERT_NO_FATAL_FAILURE(refused(1));
  Seconds(15);
  EXPECT_EQ(downloads.asked(DownloadSim::kParameter).size(), 1u) << "not before 16 s";
  Seconds(1);
  ASSERT_TRUE(StepUntil([&] { return downloads.asked(DownloadSim::kParameter).size() == 2; }));
  EXPECT_EQ(downloads.asked(DownloadSim::kParameter)[1], 0u) << "asked again with the version stored";
  ASSERT_NO_FATAL_FAILURE(refused(2));
  EXPECT_EQ(tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort, oldPort);

  // Room again: the piece asked for next is stored and its version kept.
  card.Free();
  Seconds(16);
  ASSERT_TRUE(UntilDone(DownloadSim::kParameter, 4));
  EXPECT_EQ(downloads.asked(DownloadSim::kParameter)[2], 0u);
  const srvsim::ListVersion last = srvsim::MakeListVersion(downloads.version(DownloadSim::kParameter));
  EXPECT_EQ(memcmp(tDeviceParameterRunningInfo.ParameterVersion, last.data(), 8), 0);
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 2);
  EXPECT_NE(dynamicFile().find("ParaBusiness_RoadWayType=2"), std::string::npos);
  EXPECT_NE(staticFile().find("ParaEthernet_CloudServerPort=9000"), std::string::npos);
  // The next start reads the change.
  Parameter_ReadDeviceParameter();
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 2);
  EXPECT_EQ(tDeviceParameterStaticInfo.ParaEthernet_CloudServerPort, 9000);
}

// The first cloud sign-in makes the pre-payment table anew and asks for the
// whole list. On a card that is full then, the table cannot be made and the
// piece is refused; the piece asked for 16 s later, once there is room,
// makes the table and fills it. With room from the start (as ever) the
// first piece fills it. Either way the plate on it is found pre-paid.
class PrePaymentDownload : public DownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrePaymentDownload, ATableTheCardKeptFromBeingMadeIsMadeForTheNextPiece) {
  namespace fs = std::filesystem;
  const bool full = GetParam();
  downloads.add_timed(DownloadSim::kPrePayment, "PRE1", 0, 0xFFFFFFFFu);
  // The record tables on a card of their own.
  jux::test::SmallFileSystem card;
  if (!jux::test::MountKeeping(card, fs::current_path(), 1ull << 20, "WUV80XN.Database.")) {
    GTEST_SKIP() << card.error();
  }
  // No pre-payment file yet (a first start): a full card has no room for
  // its table.
  PrePayment_DatabaseConnect.reset();
  fs::remove(PrePayment_DatabaseFileName);
  if (full) {
    ASSERT_TRUE(card.Fill());
  }
  cloud->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
  ASSERT_TRUE(StepUntil([&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  ASSERT_TRUE(StepUntil([&] { return downloads.pieces(DownloadSim::kPrePayment) == 1 && ReplyTaken(0x3B); }));
  if (full) {
    EXPECT_EQ(cloud->usRequestWord, 0x3B00) << "the await goes on";
    EXPECT_EQ(usPrePaymentUseCount, 0);
    EXPECT_EQ(tDeviceParameterRunningInfo.PrePaymentVersion[7], 1) << "the whole list is asked for again";
    card.Free();
    Seconds(16);
  }
  ASSERT_TRUE(UntilDone(DownloadSim::kPrePayment, full ? 3 : 2));
  EXPECT_EQ(downloads.pieces(DownloadSim::kPrePayment), full ? 2u : 1u);
  EXPECT_EQ(usPrePaymentUseCount, 1);
  PlateListEntry entry{};
  memcpy(entry.ucVehiclePlateNumber, "PRE1", 4);
  EXPECT_EQ(PrePayment_FindRecordEx(&entry), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstSignIn, PrePaymentDownload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("CardFull") : std::string("Room");
                         });

TEST_F(DownloadTest, ResultsThatEndOrRestartADownload) {
  downloads.add_white_list(PlateOf(1), kFirstDay, kLastDay);
  downloads.add_timed(DownloadSim::kPreAuthorization, "PA1", 1600000000u, 2100000000u);
  SignInAndIdle();
  // 21 on the white list: the list is emptied and its version cleared.
  FlagDownload(0x01, DownloadSim::kWhiteList);
  ASSERT_TRUE(UntilDone(DownloadSim::kWhiteList, 2));
  ASSERT_EQ(usWhiteListUseCount, 1);
  downloads.script(DownloadSim::kWhiteList, {21, std::nullopt});
  FlagDownload(0x01, DownloadSim::kWhiteList);
  ASSERT_TRUE(StepUntil([&] { return cloud->usRequestWord == 0x1300; }));
  EXPECT_EQ(usWhiteListUseCount, 0);
  EXPECT_EQ(tDeviceParameterRunningInfo.WhiteListVersion[7], 0);

  // 21 on the pre-authorisations is another failure: the await goes on and
  // the request goes out again after 16 s.
  downloads.script(DownloadSim::kPreAuthorization, {21, std::nullopt});
  FlagDownload(0x04, DownloadSim::kPreAuthorization);
  ASSERT_TRUE(StepUntil([&] { return ReplyTaken(0x27); }));
  EXPECT_EQ(cloud->usRequestWord, 0x2700);
  Seconds(15);
  EXPECT_EQ(downloads.asked(DownloadSim::kPreAuthorization).size(), 1u);
  Seconds(1);
  ASSERT_TRUE(UntilDone(DownloadSim::kPreAuthorization, 3));
  EXPECT_TRUE(Found(PreAuthorization_FindRecordEx, "PA1"));

  // A parameter piece shorter than one item (10 bytes): nothing applied, no
  // version; the same request after 16 s.
  downloads.add_parameter(17, {2});
  downloads.script(DownloadSim::kParameter, {2, size_t{3 + 9}});
  tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType = 1;
  FlagDownload(0x02, DownloadSim::kParameter);
  ASSERT_TRUE(StepUntil([&] { return ReplyTaken(0x21); }));
  EXPECT_EQ(cloud->usRequestWord, 0x2100);
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 1);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParameterVersion[7], 0);
  Seconds(16);
  ASSERT_TRUE(UntilDone(DownloadSim::kParameter, 3));
  EXPECT_EQ(downloads.asked(DownloadSim::kParameter)[1], 0u);
  EXPECT_EQ(tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType, 2);

  // 19: sign in again on the open connection, at once (not after the 16 s
  // the reply reloaded: a vehicle may be waiting for the server).
  downloads.script(DownloadSim::kParameter, {19, std::nullopt});
  FlagDownload(0x02, DownloadSim::kParameter);
  ASSERT_TRUE(StepUntil([&] { return sim.frames(0x10).size() == 2u; }, 2000)) << "no tick needed";
  ASSERT_TRUE(StepUntil([&] { return cloud->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  EXPECT_EQ(sim.frames(0x11).size(), 2u);
}

}  // namespace
}  // namespace server_Download_test
