// The lane's side of the gate board's remote control: each main-loop step
// takes at most one key from the board's message ring (JuxDoorGate.h).
// Close, stop and double stop are only logged. An open key never commands
// the barrier (the board opened it itself): it records and reports the
// opening of the vehicle the lane is dealing with. Main thread only.
#pragma once

#include <cstdint>

// Takes one waiting remote-control message, if any, into the lane record's
// remote-control message (key id, a zero byte right behind it, the type)
// and acts on an open key:
// - with the passage machine (ExistFlag_GroundSenseTwo 2): the current
//   vehicle's remote open is marked pending with the key id and request
//   0x3C is posted; the lane state stays;
// - waiting for the server (0x50..0x52 / 0xC0..0xC2): the pass record is
//   filled with remote flag 1 and the key id as auxiliary plate (a generated
//   plate in 0x52 / 0xC2); request 0x3C with a link online, otherwise the
//   welcome (entrance) or see-off (exit) message and voice; then 0x66 / 0xD7;
// - closed or idle (0x10, 0x20, 0x80, 0x90): nothing more;
// - any other state: the record as above, the welcome or see-off message
//   and voice without posting, then 0x66 / 0xD7.
void Business_DealDoorGateMessage();
