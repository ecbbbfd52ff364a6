// The program's real wiring, checked by what it does: WUV80XN's Main.cpp
// runs Lane_WireSubsystems() and Server_WireSubsystems() before start-up.
// Every start-up entry and main-loop entry production needs must do its
// work through the wrappers the program calls, and every device module that
// is built (its header is in lane/devices/) must be in the device step and
// step from the program's main loop when it is configured. An entry left
// empty is skipped silently by the program; this test fails instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusiness.h"
#include "JuxBusinessFlow.h"
#include "JuxDeviceCommServer.h"
#include "JuxDevices.h"
#include "JuxGox40.h"
#include "JuxGroundSense.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxSeams.h"
#include "JuxServerSeams.h"
#include "JuxTestDir.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_Wiring_test {

inline namespace local {

std::vector<std::string> g_trace;
std::vector<uint8_t> g_boardCommands;

uint8_t CaptureBoard(uint8_t /*port*/, const unsigned char *data, uint16_t length) {
  // The command byte of a board frame follows its 4-byte header.
  if (length > 4) g_boardCommands.push_back(data[4]);
  return 0;
}

bool ModuleBuilt(const char *module) {
  return module != nullptr &&
         std::filesystem::exists(std::filesystem::path(JUX_SOURCE_DIR) / "lane" / "devices" / (std::string(module) + ".h"));
}

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Lane_WireSubsystems();
    Server_WireSubsystems();
    MainLoop_SetSleepFunction([](uint32_t) {});
    // Log into the temporary directory, every grade.
    Parameter_DebugPrintInformationFlag = 2;
    jux::log::SetInformationGrade(4);
    Parameter_InitializeDeviceGlobalParameter();
    strcpy(tDeviceParameterDeviceIdInfo.ucDeviceName, "12345678901234567890");
    pDeviceParameterDynamicInfo->ExistFlag_Ethernet = 0;  // no server link in these steps
    g_trace.clear();
    g_boardCommands.clear();
    Devices_SetTrace([](const char *event, uint8_t value) {
      g_trace.push_back(std::string(event) + (std::string(event) == "RS232" ? " " + std::to_string(value) : ""));
    });
    GOX40_SetSendFunction(CaptureBoard);
    Device_ClearServerRequests();
  }
  void TearDown() override {
    Devices_SetTrace(nullptr);
    GOX40_SetSendFunction(nullptr);
    MainLoop_SetSleepFunction(nullptr);
    Parameter_DebugPrintInformationFlag = 0;
    Devices_SelectSerialParser(0);
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
  }
  jux::test::TempWorkDir dir_;
};

// Each start-up entry, through the wrapper the start-up calls, leaves what
// the program relies on.
TEST_F(WiringTest, StartUpEntriesDoTheirWork) {
  // The records' start values: the links, the loops, the lane record.
  tDeviceCommCloudServer.ucLastCommand = 0;
  tDeviceCommFrontServer.usLastSerialNo = 0;
  GroundSense_DirectionStatus = 16;
  jux::startup::ResetSubsystemRecords();
  EXPECT_EQ(tDeviceCommCloudServer.ucLastCommand, 0xFF) << "server link records not reset";
  EXPECT_EQ(tDeviceCommFrontServer.usLastSerialNo, 0xFFFF) << "server link records not reset";
  EXPECT_EQ(GroundSense_DirectionStatus, 0) << "loop records not reset";
  ASSERT_EQ(pBusinessFlowInfo, &BusinessFlowInfo) << "lane record not reset";

  jux::startup::SetLinkStartStates(16, 32);
  EXPECT_EQ(tDeviceCommCloudServer.ucLinkStatus, 16) << "link start states not set";
  EXPECT_EQ(tDeviceCommFrontServer.ucLinkStatus, 32) << "link start states not set";

  jux::startup::SetLaneIdleState(0x20);
  EXPECT_EQ(pBusinessFlowInfo->ucStatus, 0x20) << "lane idle state not set";

  jux::startup::SetUpDisplayBoard();
  EXPECT_FALSE(g_boardCommands.empty()) << "display board not set up";

  jux::startup::CountRecordTables();
  EXPECT_NE(jux::test::AllLogs(dir_.path()).find("White List Used"), std::string::npos) << "record tables not counted";

  jux::startup::StartPeerLane();
  EXPECT_NE(jux::test::AllLogs(dir_.path()).find("  MeetVehicle_InitializeParameter: Begin\n"), std::string::npos)
      << "peer lane not started";

  jux::startup::SelectSerialParser('1');
  EXPECT_EQ(Devices_SerialDevice(), '1') << "RS232 parser not chosen at start-up";
  jux::startup::InstallDrivers();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"RS232 49", "ETC_Init", "Reader_Init"})) << "payment drivers not installed";
}

// The main loop's entries: the server links' step is installed by the
// server link (it runs up), the rest are the lane's own calls; one real
// main-loop step reaches the lane, the devices and the display refresh.
TEST_F(WiringTest, MainLoopStepReachesTheLaneTheDevicesAndTheBoard) {
  EXPECT_NE(Lane_Seams.StepServerLinks, nullptr) << "server links' step not installed";
  jux::startup::ResetSubsystemRecords();
  jux::startup::SetLaneIdleState(Business_IdleStatus());
  ulSystemTimerCount = 1700000000u;
  ulSendDisplayDateTime = ulSystemTimerCount.load() - 30;
  Business_DealProcessFlow();
  EXPECT_NE(std::find(g_trace.begin(), g_trace.end(), "StepDevices"), g_trace.end()) << "device step not run";
  EXPECT_EQ(ulSendDisplayDateTime, ulSystemTimerCount.load()) << "display refresh not run";
  EXPECT_FALSE(g_boardCommands.empty()) << "date/status frames not sent";
}

// Every device module that is built has its row in the device step, and
// its step runs from the program's main loop once it is configured.
TEST_F(WiringTest, EveryBuiltDeviceStepsFromTheMainLoopWhenConfigured) {
  jux::startup::ResetSubsystemRecords();
  jux::startup::SetLaneIdleState(Business_IdleStatus());
  const auto slots = Devices_Slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const DeviceSlot &slot = slots[i];
    SCOPED_TRACE(slot.module);
    if (ModuleBuilt(slot.module)) {
      EXPECT_NE(slot.step, nullptr) << "built but not in the device step (JuxDevices.cpp)";
    }
    if (slot.step == nullptr) continue;
    // Configure it: an RS232 device by its ExistFlag_ReserveRS485 value.
    for (uint8_t device : {uint8_t{0}, uint8_t{'1'}, uint8_t{'2'}, uint8_t{'3'}}) {
      Devices_SelectSerialParser(device);
      if (slot.configured == nullptr || slot.configured()) break;
    }
    ASSERT_TRUE(slot.configured == nullptr || slot.configured()) << "no RS232 value configures it";
    const uint32_t before = Devices_StepCount(i);
    Business_DealProcessFlow();
    EXPECT_EQ(Devices_StepCount(i), before + 1) << "configured but its step did not run";
  }
  for (const SerialParserSlot &p : Devices_SerialParsers()) {
    SCOPED_TRACE(p.device);
    if (ModuleBuilt(p.module)) {
      EXPECT_NE(p.start, nullptr) << "built but not in the RS232 parser table";
    }
  }
}

// Only the chosen RS232 device steps: the other two never read its bytes.
TEST_F(WiringTest, OnlyTheChosenRs232DeviceSteps) {
  const auto slots = Devices_Slots();
  for (uint8_t device : {uint8_t{0}, uint8_t{'1'}, uint8_t{'2'}, uint8_t{'3'}}) {
    Devices_SelectSerialParser(device);
    int chosen = 0;
    for (const DeviceSlot &slot : slots)
      if (slot.configured != nullptr && slot.configured()) ++chosen;
    EXPECT_EQ(chosen, device == 0 ? 0 : 1) << int(device);
  }
}

// A device's server request reaches the online link in the same main-loop
// step, in posting order; without an online link nothing is posted.
TEST_F(WiringTest, DeviceRequestsArePostedByTheLane) {
  jux::startup::ResetSubsystemRecords();
  jux::startup::SetLaneIdleState(Business_IdleStatus());
  tDeviceCommCloudServer.ucLinkStatus = 0;
  tDeviceCommFrontServer.ucLinkStatus = 0;
  ASSERT_TRUE(Device_PostServerRequest(0x3D));
  Business_DealProcessFlow();
  EXPECT_NE(tDeviceCommCloudServer.usRequestWord, 0x3D);
  uint8_t code = 0;
  EXPECT_FALSE(Device_TakeServerRequest(code)) << "the lane takes the mailbox empty every step";

  tDeviceCommCloudServer.ucLinkStatus = kDeviceCommLinkOnline;
  tDeviceCommCloudServer.usRequestWord = 0;
  ASSERT_TRUE(Device_PostServerRequest(0x3D));
  Business_DealProcessFlow();
  EXPECT_EQ(tDeviceCommCloudServer.usRequestWord, 0x3D);
}

// A deduction stored while a vehicle's own request holds the link (a card
// write settled at start-up as the next vehicle is read): the upload does not
// replace that request, which would leave the vehicle waiting for the answer
// to a request never sent. It goes after the heartbeat. A word holding no
// request anyone waits on (idle, a heartbeat, another upload, a server wait
// already answered, as the word stays once the vehicle is let out) takes it
// at once, as before.
TEST_F(WiringTest, AnUploadNeverReplacesARequestAVehicleWaitsOn) {
  struct Case {
    uint8_t status;
    uint16_t word;
    bool replaced;
  } cases[] = {
      {0xC1, 0x33, false},   {0xC1, 0x3300, false}, {0x51, 0x3300, false}, {0xF1, 0x2F00, false},
      {0x90, 0x33, false},   {0x90, 0x34, false},   {0x90, 0x3C, false},   {0xC1, 0x3A, false},
      {0x90, 0x3300, true},  {0xC9, 0x3300, true},  {0xC1, 0x3400, true},  {0xC1, 0x1300, true},
      {0xC1, 0x13, true},    {0xC1, 0x3800, true},  {0xC1, 0x3B, true},    {0x90, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << int(c.status) << ", word 0x" << c.word);
    jux::startup::ResetSubsystemRecords();
    jux::startup::SetLaneIdleState(Business_IdleStatus());
    tDeviceCommFrontServer.ucLinkStatus = 0;
    tDeviceCommCloudServer.ucLinkStatus = kDeviceCommLinkOnline;
    tDeviceCommCloudServer.usRequestWord = c.word;
    ASSERT_TRUE(Device_PostServerRequest(0x3D));
    // The drain as the main loop runs it, in the vehicle's state.
    pBusinessFlowInfo->ucStatus = c.status;
    for (uint8_t code = 0; Device_TakeServerRequest(code);) Business_PostUpload(code);
    EXPECT_EQ(tDeviceCommCloudServer.usRequestWord, c.replaced ? 0x3D : c.word);
    tDeviceCommCloudServer.usRequestWord = c.word;
    EXPECT_EQ(Business_PostUpload(0x38) != nullptr, c.replaced);
    EXPECT_EQ(tDeviceCommCloudServer.usRequestWord, c.replaced ? 0x38 : c.word);
  }
}

TEST(DeviceMailbox, KeepsOrderAndRefusesWhenFull) {
  Device_ClearServerRequests();
  for (int i = 0; i < kDeviceMailboxSize; ++i) EXPECT_TRUE(Device_PostServerRequest(static_cast<uint8_t>(0x30 + i)));
  EXPECT_FALSE(Device_PostServerRequest(0x3D));
  for (int i = 0; i < kDeviceMailboxSize; ++i) {
    uint8_t code = 0;
    ASSERT_TRUE(Device_TakeServerRequest(code));
    EXPECT_EQ(code, 0x30 + i);
  }
  uint8_t code = 0;
  EXPECT_FALSE(Device_TakeServerRequest(code));
}

// The lane's entries are test doubles: a double set runs instead of the
// real part; foundation's start-up hooks skip an empty entry.
TEST(SeamWrappers, DoublesReplaceTheRealPartAndEmptyStartUpEntriesAreSkipped) {
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  static int calls = 0;
  calls = 0;
  Lane_Seams.CameraInitialize = [] { ++calls; return 7; };
  Lane_Seams.LaneStep = []() -> uint8_t { ++calls; return 1; };
  EXPECT_EQ(jux::lane::CameraInitialize(), 7);
  EXPECT_EQ(jux::lane::LaneStep(), 1);
  EXPECT_EQ(calls, 2);
  jux::lane::StepServerLinks();  // runs up: empty does nothing
  jux::startup::SetLinkStartStates(16, 32);
  jux::startup::InstallDrivers();
  Lane_Seams = LaneSeams{};
}

}  // namespace
}  // namespace lane_Wiring_test
