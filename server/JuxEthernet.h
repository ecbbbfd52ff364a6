// The server link state machine: one pass per main-loop step for the cloud
// link, then the front link (Ethernet_ServerProcessFlow).
//
// Link states (ucLinkStatus of a link record):
//   0  DEVICE_COMMUNICATION_STATUS_OFF         link not used; the step does nothing
//   16 DEVICE_COMMUNICATION_STATUS_DNS         resolve the cloud server's host name
//   18 DEVICE_COMMUNICATION_STATUS_CONNECTING  a non-blocking connect is pending
//   32 DEVICE_COMMUNICATION_STATUS_IDLE        not connected; connect when the link timer ran out
//   33 DEVICE_COMMUNICATION_STATUS_SIGN        connected; sign-init and sign-in
//   48 DEVICE_COMMUNICATION_STATUS_ONLINE      signed in; requests, heartbeats, server commands
// Start states: 0 without Ethernet or an unused link; the cloud link 16
// with DNS, else 32; the front link 32 (Parameter_LinkStartState).
//
// Every state has one handler in the state table (JuxEthernet.cpp), which
// runs one pass of that state for a link and makes its transitions; each
// handler's comment names the states it moves to.
#pragma once

#include <cstdint>
#include <span>

// The link record (cloud or front server).
struct DeviceCommServer;

inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_OFF = 0;
inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_DNS = 16;
inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_CONNECTING = 18;
inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_IDLE = 32;
inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_SIGN = 33;
inline constexpr uint8_t DEVICE_COMMUNICATION_STATUS_ONLINE = 48;

// One pass of a link in one state.
using EthernetStateHandler = void (*)(DeviceCommServer *link);

struct EthernetStateEntry {
  uint8_t status;
  const char *name;  // the code's name without DEVICE_COMMUNICATION_STATUS_
  EthernetStateHandler handler;
};

// Every link state with its handler, in code order.
std::span<const EthernetStateEntry> Ethernet_StateTable();
// The entry of a link state; nullptr for a byte that is no link state.
const EthernetStateEntry *Ethernet_FindState(uint8_t status);
