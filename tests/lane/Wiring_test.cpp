// What the real program wires: WUV80XN's Main.cpp runs Lane_WireSubsystems()
// and Server_WireSubsystems() before start-up. A part that is built (its
// module header exists) but whose hook is left empty would be silently
// skipped by the program; this test fails instead.
#include <gtest/gtest.h>

#include "JuxBusiness.h"
#include "JuxBusinessJobs.h"
#include "JuxLaneSeams.h"
#include "JuxRecordStartup.h"
#include "JuxSeams.h"
#include "JuxEthernet.h"
#include "JuxServerSeams.h"

namespace {

struct Hook {
  const char *name;
  bool wired;
  // The module that provides the hook's work is built.
  bool built;
};

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
    Lane_WireSubsystems();
    Server_WireSubsystems();
  }
  void TearDown() override {
    Lane_Seams = LaneSeams{};
    Startup_Seams = StartupSeams{};
  }
};

// A device module is taken as built once its header exists: the build sets
// JUX_MODULE_<header> to 1 or 0 (tests/lane/CMakeLists.txt; part of the
// command line, so a new header recompiles this test). When a module lands,
// its row below turns "built" and the wiring must follow.
constexpr bool kCamera = JUX_MODULE_JuxCameraHuaXiaMstar;
constexpr bool kRecordTables = JUX_MODULE_JuxRecordStartup;
constexpr bool kTimer = JUX_MODULE_JuxTimer;
constexpr bool kOkButton = JUX_MODULE_JuxButtonOk;
constexpr bool kDoorGate = JUX_MODULE_JuxDoorGate;
constexpr bool kDisplay = JUX_MODULE_JuxLedDisplay;
constexpr bool kPeerLane = JUX_MODULE_JuxSingleDoor;
constexpr bool kEtc = JUX_MODULE_JuxETC;

// The lane logic and the server links are built once one of their states
// has a real handler.
bool LaneLogicBuilt() {
  for (const BusinessStateEntry &e : Business_StateTable())
    if (e.handler != Business_StateWithoutWork) return true;
  return false;
}
bool ServerLinksBuilt() {
  for (const EthernetStateEntry &e : Ethernet_StateTable())
    if (e.handler != Ethernet_StateNotBuiltYet) return true;
  return false;
}

TEST_F(WiringTest, EveryBuiltPartIsWired) {
  const bool laneLogic = LaneLogicBuilt();
  const bool serverLinks = ServerLinksBuilt();
  const LaneSeams &l = Lane_Seams;
  const StartupSeams &s = Startup_Seams;
  const Hook hooks[] = {
      {"CameraPreInitialize", l.CameraPreInitialize != nullptr, kCamera},
      {"CameraInitialize", l.CameraInitialize != nullptr, kCamera},
      {"CameraClose", l.CameraClose != nullptr, kCamera},
      {"CameraReboot", l.CameraReboot != nullptr, kCamera},
      // The RS232 ring is the first record with a start value here.
      {"ResetSubsystemRecords", s.ResetSubsystemRecords != nullptr, kCamera},
      {"CountRecordTables", s.CountRecordTables != nullptr, kRecordTables},
      {"ClearPreAuthorization", l.ClearPreAuthorization != nullptr, kRecordTables},
      {"ClearExpiredRecords", l.ClearExpiredRecords != nullptr, kRecordTables},
      {"TimerInitialize", l.TimerInitialize != nullptr, kTimer},
      {"PollOkButton", l.PollOkButton != nullptr, kOkButton},
      {"StepServerLinks", l.StepServerLinks != nullptr, serverLinks},
      {"SetLinkStartStates", s.SetLinkStartStates != nullptr, serverLinks},
      {"LaneStep", l.LaneStep != nullptr, laneLogic},
      {"SetLaneIdleState", s.SetLaneIdleState != nullptr, laneLogic},
      {"StepDevices", l.StepDevices != nullptr, kDoorGate || kEtc},
      {"SelectSerialParser", s.SelectSerialParser != nullptr, kDoorGate},
      {"InstallDrivers", s.InstallDrivers != nullptr, kEtc},
      {"SendDisplayDateTime", l.SendDisplayDateTime != nullptr, kDisplay},
      {"SetUpDisplayBoard", s.SetUpDisplayBoard != nullptr, kDisplay},
      {"StartPeerLane", s.StartPeerLane != nullptr, kPeerLane},
  };
  for (const Hook &h : hooks) {
    // Built and not wired: the program would skip the part. Wired and not
    // built: a row above names the wrong module.
    EXPECT_EQ(h.wired, h.built) << h.name;
  }
}

TEST_F(WiringTest, RecordTableHooksRunTheRealJobs) {
  EXPECT_EQ(Startup_Seams.CountRecordTables, &Parameter_CountRecordTables);
  EXPECT_EQ(Lane_Seams.ClearPreAuthorization, &Business_ClearPreAuthorization);
  EXPECT_EQ(Lane_Seams.ClearExpiredRecords, &Business_ClearExpiredRecords);
}

TEST(SeamWrappers, EmptyEntriesAreSkippedWithNeutralResults) {
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  EXPECT_EQ(jux::lane::CameraPreInitialize(), 0);
  EXPECT_EQ(jux::lane::CameraInitialize(), 0);
  EXPECT_EQ(jux::lane::LaneStep(), 0);
  jux::lane::CameraClose();
  jux::lane::StepServerLinks();
  jux::startup::SetLinkStartStates(16, 32);
  jux::startup::InstallDrivers();
}

}  // namespace
