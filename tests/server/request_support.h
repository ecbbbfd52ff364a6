// A signed-in link against the server stand-in with the lane record and the
// record tables in a temporary working directory, for the protocol-word
// tests. Seconds are ticked by hand (Ethernet_TickSecond).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessFlow.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxEthernetLink.h"
#include "JuxGox40.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxTestDir.h"
#include "JuxWhiteList.h"
#include "ServerSim.h"
#include "server_support.h"

namespace jux::test {

class RequestLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDeviceIdentity();
    // Log into the daily file of the temporary directory (AllLogs).
    Parameter_DebugPrintInformationFlag = 2;
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterStaticInfo, 0, sizeof tDeviceParameterStaticInfo);
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
    auto &d = tDeviceParameterDynamicInfo;
    d.ExistFlag_Ethernet = 1;
    d.ParaCommunication_HeartBeatTimeOut = 16;
    d.ParaLog_InformationGrade = 4;
    strcpy(d.VirtualDeviceName, "VIRTUAL0000000000042");
    auto &s = tDeviceParameterStaticInfo;
    s.ParaEthernet_CloudServerUseFlag = 1;
    strcpy(s.ParaEthernet_FrontServerIP, "127.0.0.1");
    strcpy(s.ParaEthernet_CloudServerIP, "127.0.0.1");
    Communication_ResetLinkRecords();
    Communication_ResetFirstSignInFlag();
    // The bare link: commands only marked, replies accepted, downloads idle.
    Communication_SetServerCommandHandler(Communication_ServerCommandOnlyMarked);
    Communication_SetAuthorizationReplyHandler(Communication_AuthorizationReplyAccepted);
    Communication_SetDownloadHandler(Communication_DownloadGoesIdle);
    GOX40_SetSendFunction(&CaptureBoard);
    Board().clear();
    Business_InitializeRecord();
    ulSystemTimerCount = 1700000000u;
    PassRecord_GetCount();
    PayByCardRecord_GetCount(1);
    WhiteList_GetCount();
    ASSERT_TRUE(sim.start());
    s.ParaEthernet_FrontServerPort = sim.port();
    s.ParaEthernet_CloudServerPort = sim.port();
  }
  void TearDown() override {
    for (DeviceCommServer *l : {pDeviceCommCloudServer, pDeviceCommFrontServer}) {
      if (l->iSocketNo >= 0) close(l->iSocketNo);
      l->iSocketNo = -1;
    }
    sim.stop();
    GOX40_SetSendFunction(nullptr);
    Communication_SetServerCommandHandler(nullptr);
    Communication_SetAuthorizationReplyHandler(nullptr);
    Communication_SetDownloadHandler(nullptr);
  }

  static std::string &Board() {
    static std::string bytes;
    return bytes;
  }
  static uint8_t CaptureBoard(uint8_t, const unsigned char *data, uint16_t length) {
    Board().append(reinterpret_cast<const char *>(data), length);
    return 0;
  }

  // Steps the link every millisecond until the condition holds (no ticks).
  bool StepUntil(const std::function<bool()> &done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      Ethernet_ServerProcessFlow(link);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Steps the link a few times per device second, ticking seconds, until
  // the condition holds or seconds have passed.
  bool RunUntil(const std::function<bool()> &done, int seconds) {
    for (int s = 0; s <= seconds; ++s) {
      if (StepUntil(done, 40)) return true;
      Ethernet_TickSecond();
    }
    return done();
  }
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      Ethernet_TickSecond();
      StepUntil([] { return false; }, 5);
    }
  }
  // Signs the front link in and leaves it idle after its first heartbeat
  // (the heartbeat reply asks for the pass records: none yet).
  void SignIn() {
    link->ucLinkStatus = DEVICE_COMMUNICATION_STATUS_IDLE;
    ASSERT_TRUE(StepUntil([&] { return link->ucLinkStatus == DEVICE_COMMUNICATION_STATUS_ONLINE; }));
  }

  static PassRecordEntry Pass(const char *plate, uint32_t time, uint8_t type = 2) {
    PassRecordEntry e{};
    memcpy(e.ucVehiclePlateNumber, plate, strnlen(plate, 10));
    e.ucRecordType = type;
    e.ulDateTime = time;
    e.ucVehicleColor = 1;
    e.ucReliabilityFlag = 2;
    return e;
  }
  static void AddPass(const char *plate, uint32_t time, uint8_t type = 2) {
    const PassRecordEntry e = Pass(plate, time, type);
    ASSERT_EQ(PassRecord_AddRecord(&e), 0);
  }

  TempWorkDir dir;
  srvsim::ServerSim sim{srvsim::Options{"127.0.0.1", 0, "12345678"}};
  DeviceCommServer *link = &tDeviceCommFrontServer;
};

}  // namespace jux::test
