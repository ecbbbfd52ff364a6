// The ETC driver table with a fake unit driver: what ETC_Init installs,
// replaces or only reconfigures, the status bits it reports, and when the
// main loop and the tick reach the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JuxDevices.h"
#include "JuxETC.h"
#include "JuxLaneSeams.h"
#include "JuxParameter.h"
#include "JuxParameterSetting.h"
#include "JuxSeams.h"
#include "JuxTimer.h"
#include "etc_fake_driver.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_EtcDriverTable_test {

inline namespace local {

using etcfake::g_fake;
using lanetest::LaneHarness;
using Calls = std::vector<std::string>;

constexpr uint16_t kEtcBits = ETC_STATUS_CONFIGURED | ETC_STATUS_LINK_DOWN;

uint16_t StatusBits() { return pDeviceParameterRunningInfo->ParaCommunication_Status; }

class EtcDriverTableTest : public ::testing::Test {
 protected:
  LaneHarness lane_;
  etcfake::Installed fake_;

  void Configure(uint8_t type, const char *ip, uint16_t port) { etcfake::Configure(lane_.Dynamic(), type, ip, port); }
  // Installs a unit and forgets the calls that took.
  void Installed(uint8_t type = 2, const char *ip = "10.0.0.7", uint16_t port = 5000) {
    Configure(type, ip, port);
    ETC_Init();
    ASSERT_EQ(ETC_State(), ETC_STATE_IDLE);
    g_fake.calls.clear();
  }
  bool Logged(const std::string &line) const { return lane_.Log().find(line) != std::string::npos; }
};

TEST_F(EtcDriverTableTest, InstallsTheUnitOfItsTypeAtIdle) {
  pDeviceParameterRunningInfo->ParaCommunication_Status = 0x20;
  for (const uint8_t type : {ETC_DEVICE_TYPE_MINGCHUANG, ETC_DEVICE_TYPE_WANJI}) {
    SCOPED_TRACE(type);
    Configure(type, "10.0.0.7", 5000);
    g_fake.calls.clear();
    ETC_Init();
    EXPECT_EQ(pPayByETCStatus->DeviceType, type);
    EXPECT_STREQ(pPayByETCStatus->DeviceIP, "10.0.0.7");
    EXPECT_EQ(pPayByETCStatus->DevicePort, 5000);
    EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
    EXPECT_EQ(pPayByETCStatus->usTimeOut.load(), 0);
    EXPECT_EQ(StatusBits(), 0x20 | kEtcBits) << "other bits stay";
    // The second type replaces the first.
    EXPECT_EQ(g_fake.calls, (type == 2 ? Calls{"Init"} : Calls{"Destroy", "Init"}));
  }
  EXPECT_TRUE(Logged("  MingChuang_Init!\n"));
  EXPECT_TRUE(Logged("  WanJi_Init!\n"));
  EXPECT_TRUE(Logged("  pDeviceParameterDynamicInfo->ETC_IP:10.0.0.7\n"));
}

TEST_F(EtcDriverTableTest, UnchangedUnitOnlyCallsConfig) {
  Installed();
  // A read in progress and the driver's buffers survive a parameter list
  // that changes only the unit's identities.
  ETC_SetState(ETC_STATE_READING);
  pPayByETCStatus->usReceiveCount = 7;
  strcpy(lane_.Dynamic().ETC_ParkId, "P0042");
  ETC_Init();
  EXPECT_EQ(g_fake.calls, Calls{"Config"});
  EXPECT_EQ(ETC_State(), ETC_STATE_READING);
  EXPECT_EQ(pPayByETCStatus->usReceiveCount, 7);
  EXPECT_FALSE(Logged("  ETC_destroy!\n"));
}

TEST_F(EtcDriverTableTest, ANewAddressPortOrTypeDestroysZeroesAndInstallsAgain) {
  struct Case {
    const char *name;
    uint8_t type;
    const char *ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"address", 2, "10.0.0.8", 5000},
      {"port", 2, "10.0.0.7", 5001},
      {"type", 3, "10.0.0.7", 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installed();
    ETC_SetState(ETC_STATE_DEDUCTING);
    pPayByETCStatus->usTimeOut = 4;
    pPayByETCStatus->usReceiveCount = 7;
    pPayByETCStatus->ucSendFlag = 1;
    pPayByETCStatus->ucTransmitBuffer[0] = 0xC6;
    Configure(c.type, c.ip, c.port);
    ETC_Init();
    EXPECT_EQ(g_fake.calls, (Calls{"Destroy", "Init"}));
    EXPECT_EQ(g_fake.stateAtDestroy, ETC_STATE_NONE) << "the tick must not reach a driver being torn down";
    EXPECT_EQ(pPayByETCStatus->DeviceType, c.type);
    EXPECT_STREQ(pPayByETCStatus->DeviceIP, c.ip);
    EXPECT_EQ(pPayByETCStatus->DevicePort, c.port);
    EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
    EXPECT_EQ(pPayByETCStatus->usTimeOut.load(), 0);
    EXPECT_EQ(pPayByETCStatus->usReceiveCount, 0);
    EXPECT_EQ(pPayByETCStatus->ucSendFlag, 0);
    EXPECT_EQ(pPayByETCStatus->ucTransmitBuffer[0], 0);
  }
  EXPECT_TRUE(Logged("  ETC_Init\n"));
  EXPECT_TRUE(Logged("  ETC_destroy!\n"));
}

TEST_F(EtcDriverTableTest, TypeZeroRemovesTheUnitAndClearsTheBits) {
  Installed();
  pDeviceParameterRunningInfo->ParaCommunication_Status |= 0x10;
  Configure(0, "10.0.0.7", 5000);
  ETC_Init();
  EXPECT_EQ(g_fake.calls, Calls{"Destroy"});
  EXPECT_EQ(ETC_State(), ETC_STATE_NONE);
  EXPECT_EQ(pPayByETCStatus->DeviceType, 0);
  EXPECT_EQ(StatusBits(), 0x10);
  EXPECT_TRUE(Logged(" No ETC!\n"));
  // Nothing installed any more: the step and the second reach no driver.
  ETC_DealProcess();
  ETC_DecTimeout();
  EXPECT_EQ(g_fake.dealProcess, 0);
  EXPECT_EQ(g_fake.decTimeout.load(), 0);
}

TEST_F(EtcDriverTableTest, AnUnknownTypeSetsTheBitsAndInstallsNothing) {
  Installed();
  Configure(5, "10.0.0.7", 5000);
  ETC_Init();
  EXPECT_EQ(g_fake.calls, Calls{"Destroy"});
  EXPECT_EQ(ETC_State(), ETC_STATE_NONE) << "the lane then has no ETC unit";
  EXPECT_EQ(pPayByETCStatus->DeviceType, 0);
  EXPECT_EQ(StatusBits() & kEtcBits, kEtcBits);
  EXPECT_TRUE(Logged("  Unknown ETC DeviceType: 0x 5!\n"));
  // A vehicle arriving now is decided without an ETC wait.
  lane_.Lane().ucSkipSenseFlag = 1;
  lane_.PushPlate("B12345");
  lane_.Pass();
  EXPECT_EQ(lane_.Status(), 0x51) << std::hex << int{lane_.Status()};
}

TEST_F(EtcDriverTableTest, StateZeroCallsNeitherDealProcessNorDecTimeout) {
  Installed();
  ETC_DealProcess();
  ETC_DecTimeout();
  EXPECT_EQ(g_fake.dealProcess, 1);
  EXPECT_EQ(g_fake.decTimeout.load(), 1);
  ETC_SetState(ETC_STATE_NONE);
  ETC_DealProcess();
  ETC_DecTimeout();
  EXPECT_EQ(g_fake.dealProcess, 1);
  EXPECT_EQ(g_fake.decTimeout.load(), 1);
}

TEST_F(EtcDriverTableTest, TheTickRunsDecTimeoutOncePerTenTicks) {
  Installed();
  Timer_SetEtcDecTimeout(ETC_DecTimeout);
  pPayByETCStatus->usTimeOut = 2;
  lane_.Ticks(9);
  EXPECT_EQ(g_fake.decTimeout.load(), 0);
  lane_.Ticks(1);
  EXPECT_EQ(g_fake.decTimeout.load(), 1);
  EXPECT_EQ(pPayByETCStatus->usTimeOut.load(), 1);
  lane_.Ticks(40);
  EXPECT_EQ(g_fake.decTimeout.load(), 5);
  EXPECT_EQ(pPayByETCStatus->usTimeOut.load(), 0) << "stops at 0";
  Timer_SetEtcDecTimeout(nullptr);
}

TEST_F(EtcDriverTableTest, TheAddressIsCopiedWithABound) {
  // A 32-byte address without terminator: the record keeps 31 bytes and a
  // NUL, and the next list with the same settings does not reinstall.
  Configure(2, "", 5000);
  memset(lane_.Dynamic().ETC_IP, 'A', sizeof lane_.Dynamic().ETC_IP);
  ETC_Init();
  EXPECT_EQ(std::string(pPayByETCStatus->DeviceIP), std::string(31, 'A'));
  EXPECT_EQ(ETC_State(), ETC_STATE_IDLE);
  g_fake.calls.clear();
  ETC_Init();
  EXPECT_EQ(g_fake.calls, Calls{"Config"});
}

TEST_F(EtcDriverTableTest, StartUpAndEveryParameterListRunEtcInit) {
  Lane_WireSubsystems();
  Configure(2, "10.0.0.7", 5000);
  // Start-up: the record cleared in the first step, installed in the second.
  jux::startup::ResetSubsystemRecords();
  EXPECT_EQ(ETC_State(), ETC_STATE_NONE);
  jux::startup::InstallDrivers();
  EXPECT_EQ(g_fake.calls, Calls{"Init"});
  // The main-loop step's devices reach the driver.
  StepDevices(DeviceVehicle{});
  EXPECT_EQ(g_fake.dealProcess, 1);

  // A list that changes something else ends with Config; one that moves the
  // unit reinstalls it.
  const auto item = [](uint8_t code, const std::string &value) {
    std::vector<uint8_t> list{code, static_cast<uint8_t>(value.size())};
    list.insert(list.end(), value.begin(), value.end());
    for (int i = 0; i < 8; ++i) list.push_back(static_cast<uint8_t>('1' + i));
    return list;
  };
  g_fake.calls.clear();
  std::vector<uint8_t> list = item(93, "P0042");
  EXPECT_EQ(Parameter_Setting(list.data(), static_cast<uint16_t>(list.size())), 0);
  EXPECT_EQ(g_fake.calls, Calls{"Config"});
  g_fake.calls.clear();
  list = item(91, "10.0.0.9");
  EXPECT_EQ(Parameter_Setting(list.data(), static_cast<uint16_t>(list.size())), 0);
  EXPECT_EQ(g_fake.calls, (Calls{"Destroy", "Init"}));
  EXPECT_STREQ(pPayByETCStatus->DeviceIP, "10.0.0.9");

  Timer_SetEtcDecTimeout(nullptr);
}

}  // namespace
}  // namespace lane_EtcDriverTable_test
