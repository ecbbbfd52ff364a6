// The soak run's device faults on the stand-ins alone: which device goes
// wrong after which vehicle and for how long, and that each hook really
// silences its stand-in and brings it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardReaderSim.h"
#include "EtcHttpSim.h"
#include "RsuSim.h"
#include "SoakFaults.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_SoakFaults_test {

inline namespace local {

using day::DeviceFault;

// A card read as the lane sends it; the reader's answer (empty: silence).
cardsim::Bytes ReaderAnswersRead(cardsim::CardReaderSim &reader) {
  const cardsim::Bytes frame = cardsim::EncodeFrame(1, 0x87, {});
  return reader.OnFrame(frame);
}

struct Stand {
  cardsim::CardReaderSim reader;
  rsusim::RsuSim rsu{"127.0.0.1", 0};  // never started: only its script is used
  etcsim::EtcHttpSim httpUnit{"127.0.0.1", 0};
  std::vector<bool> peerCalls;
};

TEST(SoakFaults, EachDeviceGoesWrongInTurnForItsVehiclesAndComesBack) {
  Stand s;
  day::FaultTargets t;
  t.reader = &s.reader;
  t.rsu = &s.rsu;
  t.httpUnit = &s.httpUnit;
  t.peer = [&s](bool gone) {
    s.peerCalls.push_back(gone);
    return true;
  };
  day::DeviceFaults faults(t, 3, 2);
  ASSERT_FALSE(ReaderAnswersRead(s.reader).empty()) << "a healthy reader answers";

  // Vehicle -> the fault running once it has passed.
  const struct {
    int vehicle;
    DeviceFault fault;
  } steps[] = {
      {0, DeviceFault::kNone},           {1, DeviceFault::kNone},
      {2, DeviceFault::kRsuSilent},      {3, DeviceFault::kRsuSilent},
      {4, DeviceFault::kNone},           {5, DeviceFault::kHttpUnitSilent},
      {6, DeviceFault::kHttpUnitSilent}, {7, DeviceFault::kNone},
      {8, DeviceFault::kReaderSilent},   {9, DeviceFault::kReaderSilent},
      {10, DeviceFault::kNone},          {11, DeviceFault::kPeerGone},
      {12, DeviceFault::kPeerGone},      {13, DeviceFault::kNone},
      {14, DeviceFault::kRsuSilent},
  };
  for (const auto &step : steps) {
    const std::string line = faults.AfterVehicle(step.vehicle);
    EXPECT_EQ(faults.current(), step.fault) << "after vehicle " << step.vehicle << ": " << line;
    EXPECT_EQ(s.rsu.current().silent, step.fault == DeviceFault::kRsuSilent) << step.vehicle;
    EXPECT_EQ(ReaderAnswersRead(s.reader).empty(), step.fault == DeviceFault::kReaderSilent) << step.vehicle;
  }
  EXPECT_EQ(s.peerCalls, (std::vector<bool>{true, false})) << "the peer goes once and comes back";
  EXPECT_EQ(faults.injected(), 5);
  EXPECT_NE(faults.EndAll().find("over: the ETC road-side unit"), std::string::npos);
  EXPECT_FALSE(s.rsu.current().silent);
}

TEST(SoakFaults, DevicesTheRunLacksAreLeftOutAndAFailedHookInjectsNothing) {
  Stand s;
  {
    day::FaultTargets t;
    t.reader = &s.reader;  // the reader alone: every fault is the reader's
    day::DeviceFaults faults(t, 2, 1);
    for (int v = 0; v < 8; ++v) {
      faults.AfterVehicle(v);
      EXPECT_EQ(faults.current(), v % 2 == 1 ? DeviceFault::kReaderSilent : DeviceFault::kNone) << v;
    }
    EXPECT_EQ(faults.injected(), 4);
  }
  {
    day::FaultTargets t;
    t.peer = [](bool) { return false; };  // the peer cannot be taken away
    day::DeviceFaults faults(t, 1, 1);
    EXPECT_NE(faults.AfterVehicle(0).find("fault not injected: the peer lane disappears"), std::string::npos);
    EXPECT_EQ(faults.current(), DeviceFault::kNone);
    EXPECT_EQ(faults.injected(), 0);
  }
  {
    day::FaultTargets t;
    t.reader = &s.reader;
    day::DeviceFaults none(t, 0, 1);  // no faults asked for
    for (int v = 0; v < 5; ++v) EXPECT_EQ(none.AfterVehicle(v), "");
    EXPECT_EQ(none.injected(), 0);
  }
}

TEST(SoakFaults, ASilentReaderAnswersAgainWithSuccessAndAQueuedAnswerIsDropped) {
  cardsim::CardReaderSim reader;
  reader.script([](cardsim::Script &s) { s.read.push_back(cardsim::Result(0x13)); });
  day::SetReaderSilent(reader, true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ReaderAnswersRead(reader).empty());
  day::SetReaderSilent(reader, false);
  EXPECT_TRUE(reader.current().read.empty()) << "the refusal queued before the fault is gone";
  EXPECT_FALSE(ReaderAnswersRead(reader).empty());
}

}  // namespace
}  // namespace whole_SoakFaults_test
