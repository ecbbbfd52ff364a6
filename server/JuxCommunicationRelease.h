// The release order 0x37: the server lets a vehicle go, usually at an exit
// after its fee was settled. The lane keeps the pass record the server
// describes, gets a prompt that says how the vehicle was settled, and the
// barrier opens unless a vehicle holds the single-lane passage. It arrives
// unasked on an online link, like the other server commands.
//
// Body of 0x37 (little-endian):
//   0      0x37
//   1-10   plate
//   11-20  auxiliary plate of the record; 11 is also the payment channel,
//          12-13 the fee (u16, 0.1 yuan), and for channel 4 the text from 12
//   41     vehicle type, 42 colour, 43 brand
//   44     record type: 1 long-term, 9 violation, else temporary
//   45-48  u32 time of the record
// A shorter body reads as zeros behind its length.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "JuxDeviceCommServer.h"

// Length of the reply: 0x37, u16 result 1, the 20-byte identity.
inline constexpr uint16_t kReleaseOrderReplyLength = 23;

// Carries out a release order: the record, virtual mode, the prompt, the
// passage check and the opening. serverNo names the link in the log. Writes
// the reply body into reply (kReleaseOrderReplyLength bytes) and returns its
// length.
uint16_t Communication_ReleaseOrder(uint8_t serverNo, const uint8_t *body, uint16_t length, uint8_t *reply);

// The order as the link received it (its body in ucBody): carried out, then
// answered DES-coded. 0, or 255 when the reply could not be sent (the link
// is dropped; the barrier has already opened).
uint8_t Communication_DealReleaseOrder(DeviceCommServer *link);

// The online pass's handler of unasked server requests: a plain request
// that changes state is dropped (Communication_ServerRequestCodingAccepted),
// an order outside its length or with a field that means nothing is
// refused unanswered
// (Communication_OrderRefusal, logged at level 2), the release order is
// carried out here, every other command goes to the
// command dispatcher (Communication_DealReceivedServerCommand); the orders
// not safe twice only once across a restart too (JuxCommandMemory.h).
// Returns the seam's results (kServerCommandDone, kServerCommandEndPass,
// kServerCommandDropLink).
uint8_t Communication_DealUnaskedServerRequest(DeviceCommServer *link);
