// The single-lane passage exchange with the controller at the other end of
// the passage: each end tells the other when a vehicle enters the passage
// (state 0) and when it is free again (state 1), in a 7-byte UDP datagram.
//
// The receiver thread stores the peer's state in the running block's
// ucMeetVehicleState, which the 100 ms tick samples into the passage
// record (GroundSenseMeetVehicle); the direction detector of the passage
// machine (loop configuration 2) sends our state through
// MeetVehicle_DealProcess.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MeetVehicleDatagram {
  uint8_t ucHead;        // 0xAA
  uint8_t ucState;       // the sender's passage: 1 free, 0 a vehicle in it
  uint32_t ulDateTime;   // the sender's device clock (not read by the receiver)
  uint8_t ucTail;        // 0x55
};
#pragma pack(pop)
static_assert(sizeof(MeetVehicleDatagram) == 7);

// What a received peer datagram is: good, or the first check it failed
// (length, head byte 0xAA, tail byte 0x55).
enum class PeerDatagram : uint8_t { kGood, kWrongLength, kNoHead, kNoTail };

// Checks the bytes of one received passage datagram (the receive takes at
// most 7 bytes, so a longer datagram arrives as its first 7); on kGood the
// datagram is copied to *out.
PeerDatagram MeetVehicle_CheckDatagram(const unsigned char *data, size_t length, MeetVehicleDatagram *out);

// Start-up: with a second loop (ExistFlag_GroundSenseTwo) and the peer flag
// (ParaSingleGate_Flag) set, binds ParaMeetVehicle_LocalUdpPort, prepares the
// send to ParaSingleGate_RemoteIpAddress:ParaMeetVehicle_RemoteUdpPort and
// starts the receiver thread. Only datagrams from the peer's address are
// taken.
void MeetVehicle_InitializeParameter();

// Tells the peer our passage state (0 a vehicle, 1 free): 255 when
// ParaSingleGate_Flag is 0 (nothing sent); otherwise sends one datagram with
// the device clock, logs it and returns 0 (a lost datagram is not noticed).
uint8_t MeetVehicle_DealProcess(uint8_t state);

// Ends the receiver thread and closes the sockets (tests; the program keeps
// them for its whole life).
void MeetVehicle_Stop();
