// The server link state machine's work: the handler of each link state
// (installed in the state table of JuxEthernet.cpp), the connect poll, the
// main loop's link step and the links' one-second countdown.
//
// States (ucLinkStatus) and where they go:
//   0  off: nothing (final until restart)
//   16 look up the cloud host name -> 32 (address found or cached), 16 (retry in 16 s)
//   18 connect pending -> 33 (connected), 32 (16 s window over; back-off 0/16/32/48/48 s)
//   32 idle -> 0 (cloud disabled), 16 (cached/private-address rules), 18, 33
//   33 sign-init and sign-in -> 48, 16 (sign failure: unlink)
//   48 online -> 32 (failure: unlink), 33 (server asks for a new sign-in)
#pragma once

#include <cstdint>

#include "JuxCommunication.h"
#include "JuxEthernet.h"

// One pass of the link's state machine, through the state table.
void Ethernet_ServerProcessFlow(DeviceCommServer *link);
// Polls a pending connect: 0 connected, 1 pending or failed. A failure read
// once (Linux reports a refused connect only once) is kept until the
// connect window closes.
int Ethernet_Connect(DeviceCommServer *link);

// One pass of each state (the state table's handlers).
void Ethernet_StateOff(DeviceCommServer *link);
void Ethernet_StateDns(DeviceCommServer *link);
void Ethernet_StateConnecting(DeviceCommServer *link);
void Ethernet_StateIdle(DeviceCommServer *link);
void Ethernet_StateSign(DeviceCommServer *link);
void Ethernet_StateOnline(DeviceCommServer *link);

// The main loop's link step: the cloud link, then the front link, when
// ExistFlag_Ethernet is 1.
void Ethernet_StepServerLinks();

// One second passed for both links: what the tick does to their registered
// countdowns (usLinkTimer, usSilenceTimer), for tests that drive the link
// timers by hand. Safe in a signal handler.
void Ethernet_TickSecond();
// Registers both links' countdowns with the tick (start-up wiring).
void Ethernet_RegisterCountdowns();
// Has the main loop watch the links' sockets and step again at once while a
// link makes progress (JuxLoopWake.h; start-up wiring).
void Ethernet_WireMainLoop();

// Host-name look-up of the cloud server for link serverNo (IPv4 only):
// writes the dotted address of the last result into out (bounded) and
// returns true, or false when the name does not resolve. Tests replace it;
// nullptr restores the system resolver.
using EthernetResolver = bool (*)(int serverNo, const char *name, char *out, unsigned size);
void Ethernet_SetResolver(EthernetResolver resolver);
