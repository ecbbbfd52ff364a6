// The shared single gate: two controllers on the two faces of one gate. The
// camera that reads a vehicle's front plate tells the other side, whose
// camera then reads the same vehicle's rear plate and must not take it as a
// new vehicle. Each new plate is sent to the peer as a 17-byte
// SingleDoorEntry; plates the peer reported are kept in the single-gate
// table (JuxPassRecord.h) for ParaSingleGate_TimeRange seconds.
//
// The table is shared by the receiver thread (clear, delete, add) and the
// main loop (find), each under the module's Socket_ThreadMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "JuxMeetVehicle.h"
#include "JuxPassRecord.h"
#include "JuxVehiclePlateDetect.h"

// Held while the single-gate table is read or changed.
extern std::mutex Socket_ThreadMutex;

// Checks the bytes of one received plate datagram (the receive takes at most
// 17 bytes); on kGood the entry is copied to *out.
PeerDatagram SingleDoor_CheckDatagram(const unsigned char *data, size_t length, SingleDoorEntry *out);

// Start-up: empties the single-gate table (every start begins without the
// peer's plates); with ParaSingleGate_Flag set binds
// ParaSingleGate_LocalUdpPort, prepares the send to
// ParaSingleGate_RemoteIpAddress:ParaSingleGate_RemoteUdpPort and starts the
// receiver thread. Only datagrams from the peer's address are taken.
void SingleDoor_InitializeParameter();

// A new plate at this lane: 0 when the peer reported it within
// ParaSingleGate_TimeRange seconds either side of the device clock (the lane
// drops it); otherwise the plate is sent to the peer with the device clock
// and the result is 255 (the lane keeps it). A stored time further ahead of
// our clock than the window counts as old.
uint8_t SingleDoor_DealProcess(VehiclePlateEntry *entry);

// Both peer-lane exchanges at start-up with their log lines: the single
// gate, the table's counts, then the passage.
void PeerLane_Start();

// Ends the receiver thread and closes the sockets (tests).
void SingleDoor_Stop();
