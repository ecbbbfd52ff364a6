// Black-box tests of the real programs against the stand-ins: a lane
// controller (WUV80XN) or image service (wuva_image) started in a fresh
// temporary working directory with its parameter files, the stand-ins it
// talks to on chosen loopback addresses, readiness waits, and what came out
// (board texts decoded to UTF-8, barrier commands, stored records, logs).
// The machinery is tools/rig (also used by the demo and the soak run); this
// header adds the GoogleTest fixtures.
//
// Tests using the camera address 127.0.0.1 in the test's own network
// namespace say `ctest-resource-lock: camera-127.0.0.1` in their first
// lines: where namespaces can be made, each test of their program then runs
// in a namespace of its own (tests/support/NetnsRun.cpp), elsewhere ctest
// runs them one at a time. A station made with ownNamespace = true runs in
// a namespace of its own (needs CAP_SYS_ADMIN) whatever the test does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "JuxTestSupport.h"
#include "Stations.h"

namespace jux::test {

// Where the test's build put the programs.
inline rig::LaneOptions LaneIn(const std::filesystem::path &dir, bool ownNamespace = false) {
  rig::LaneOptions o;
  o.dir = dir;
  o.binaryDir = JUX_BINARY_DIR;
  o.ownNamespace = ownNamespace;
  return o;
}

inline rig::ImageOptions ImageIn(const std::filesystem::path &dir, bool ownNamespace = false) {
  rig::ImageOptions o;
  o.dir = dir;
  o.binaryDir = JUX_BINARY_DIR;
  o.ownNamespace = ownNamespace;
  return o;
}

// The lane controller in a fresh temporary working directory (also the
// test's current directory), provisioned with rig::kRigDeviceId and
// rig::kRigDeviceKey, its camera stand-in at 127.0.0.1. Write the static
// and dynamic files in the test before Start().
class LaneProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(JUX_BINARY_DIR) + "/lane/WUV80XN"));
    lane.WriteDeviceId();
  }
  // Starts the camera stand-in (and the server stand-ins when servers is
  // set: their addresses are added to the static file's lines) and the
  // program.
  void StartCameraAndProgram() {
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.StartProgram();
  }
  // As StartCameraAndProgram, then waits until the board's start-up
  // configuration went out (the program's main loop then runs).
  void StartAndWaitForBoard() {
    ASSERT_NO_FATAL_FAILURE(StartCameraAndProgram());
    ASSERT_TRUE(lane.WaitBoardReady(20000)) << "no start-up frames";
  }
  // The server stand-ins, and the static file pointing both links at them
  // followed by the given lines.
  void StartServers(const std::string &staticLines = "") {
    ASSERT_TRUE(lane.StartServers());
    lane.WriteStatic(lane.ServerLines() + staticLines);
  }
  bool Logged(const std::string &utf8, int limit_ms = 10000) {
    return rig::Eventually([&] { return lane.Log().find(utf8) != std::string::npos; }, limit_ms);
  }
  // Barrier openings the camera was told so far.
  size_t Openings() {
    const std::vector<std::string> barrier = lane.Barrier();
    return static_cast<size_t>(std::count(barrier.begin(), barrier.end(), "open"));
  }
  // "plate recordType remoteFlag" of every stored pass, oldest first (plate
  // in GBK; -1 for a missing byte).
  std::vector<std::string> StoredPasses() {
    std::vector<std::string> rows;
    for (const rig::PassRow &r : lane.Passes())
      rows.push_back(r.plate + " " + std::to_string(r.recordType) + " " + std::to_string(r.remote));
    return rows;
  }

  TempWorkDir dir;
  rig::LaneStation lane{LaneIn(dir.path())};
};

// The image service in a fresh temporary working directory (the test's
// current directory) with its camera stand-in at 127.0.0.1 and, when
// asked, the cloud and object-storage stand-ins on 127.0.5.1 and 127.0.5.2.
// image.CreateCameraLog() makes the camera link note each handled capture.
class ImageProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(JUX_BINARY_DIR) + "/imageservice/wuva_image"));
  }
  // Pushes one plate result (with its picture) and waits until the service
  // has handled it. A freshly started service may not have its event
  // channel up yet: the send is retried.
  void PushHandled(const std::vector<uint8_t> &payload) {
    const int before = image.PlatesHandled();
    ASSERT_TRUE(rig::Eventually([&] { return image.camera().events().send_plain(kEvtpPlateResult, payload); },
                                10000))
        << image.Output();
    ASSERT_TRUE(rig::Eventually([&] { return image.PlatesHandled() > before; }, 10000)) << image.Output();
  }

  TempWorkDir dir;
  rig::ImageStation image{ImageIn(dir.path())};
};

}  // namespace jux::test
