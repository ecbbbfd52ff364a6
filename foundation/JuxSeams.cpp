/*
 * Forwards each start-up step to the matching entry of the global Startup_Seams table, and does
 * nothing when that entry has not been installed.
 */
#include "JuxSeams.h"

// Value-initialised, so every entry is null until the program installs it. A wrapper called before
// that does nothing.
StartupSeams Startup_Seams{};

namespace jux::startup {
namespace {

// Calls an entry when it is installed.
template <typename Entry, typename... Args>
void Run(Entry entry, Args... args) {
  if (entry != nullptr) entry(args...);
}

}  // namespace

void ResetSubsystemRecords() { Run(Startup_Seams.ResetSubsystemRecords); }
void SetUpDisplayBoard() { Run(Startup_Seams.SetUpDisplayBoard); }
void CountRecordTables() { Run(Startup_Seams.CountRecordTables); }
void StartPeerLane() { Run(Startup_Seams.StartPeerLane); }
// Both states are passed to the entry unchanged and in the same order.
void SetLinkStartStates(uint8_t cloudState, uint8_t frontState) {
  Run(Startup_Seams.SetLinkStartStates, cloudState, frontState);
}
void SetLaneIdleState(uint8_t status) { Run(Startup_Seams.SetLaneIdleState, status); }
void SelectSerialParser(uint8_t device) { Run(Startup_Seams.SelectSerialParser, device); }
void InstallDrivers() { Run(Startup_Seams.InstallDrivers); }

}  // namespace jux::startup
