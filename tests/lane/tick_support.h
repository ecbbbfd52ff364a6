// Drives the 100 ms tick by hand: each tick sets the occupancy of the six
// sources, runs Timer_Tick once and asks a detector.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "JuxCameraHuaXiaMstar.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxTimer.h"

namespace jux::test {

// Occupancy of one tick, one bit per source.
enum : uint8_t {
  kFree = 0,
  kOne = 1,
  kTwo = 2,
  kThree = 4,
  kFour = 8,
  kDoor = 16,
  kPeer = 32,
  kBoth = kOne | kTwo,
};

// `ticks` ticks with the same occupancy; results[i] is what the detector
// answers after tick i, the last one holds for the remaining ticks.
struct Phase {
  uint8_t occupied;
  int ticks;
  std::vector<int> results;
};

inline std::atomic<uint8_t> g_doorLoop{0};

// Sets the camera inputs (0 = active), the door-loop flag and the peer's
// passage state (0 = vehicle) for the next tick.
inline void SetSources(uint8_t occupied) {
  IO_State1 = (occupied & kOne) ? 0 : 1;
  IO_State2 = (occupied & kTwo) ? 0 : 1;
  IO_State3 = (occupied & kThree) ? 0 : 1;
  IO_State4 = (occupied & kFour) ? 0 : 1;
  g_doorLoop = (occupied & kDoor) ? 1 : 0;
  tDeviceParameterRunningInfo.ucMeetVehicleState = (occupied & kPeer) ? 0 : 1;
}

inline void Tick(uint8_t occupied) {
  SetSources(occupied);
  Timer_Tick();
}

// Fresh records, detector states and configuration, as after start-up.
class TickFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterStaticInfo, 0, sizeof tDeviceParameterStaticInfo);
    GroundSense_InitializeRecords();
    GroundSense_SetPeerNotify(nullptr);
    Timer_SetDoorLoopSource(&g_doorLoop);
    ulSystemTimerCountMicro = 0;
    SetSources(kFree);
  }
  void TearDown() override {
    Timer_SetDoorLoopSource(nullptr);
    GroundSense_SetPeerNotify(nullptr);
    SetSources(kFree);
  }

  // Runs the phases tick by tick and checks every answer of the detector.
  template <typename Detector>
  void Run(const std::string &name, const std::vector<Phase> &phases, Detector detector) {
    int tick = 0;
    for (size_t p = 0; p < phases.size(); ++p) {
      const Phase &phase = phases[p];
      for (int i = 0; i < phase.ticks; ++i, ++tick) {
        Tick(phase.occupied);
        const int want = phase.results[std::min<size_t>(i, phase.results.size() - 1)];
        const int got = detector();
        EXPECT_EQ(got, want) << name << ": phase " << p << ", tick " << i << " (tick " << tick << " overall)";
        if (got != want) return;  // one mismatch is enough to read
      }
    }
  }
};

}  // namespace jux::test
