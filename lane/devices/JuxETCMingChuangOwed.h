// What the MingChuang driver owes the unit, and the successes it has heard.
//
// Answers owed: every 0xB5 success and every transaction record result gets
// its 0xC1, every heartbeat its 0xCF. They wait in a queue of their own, not
// in the one-command transmit buffer of PayByETCStatus: a command prepared
// there replaces the one before it, and an acknowledgement replaced by a
// heartbeat answer (a unit that writes both in one segment) leaves the unit
// resending its result for ever. The queue is emptied with the link: on a
// new link the unit sends again what it still holds.
//
// Successes heard: the unit keeps every successful 0xB5 until a 0xC1 with
// its on-board unit id arrives and sends the oldest again every few seconds
// and after each new link's settings. Such a resend names no deduction; one
// whose bytes equal a deduction the lane stored (or a success it set aside
// in this run) is acknowledged again and never taken as the answer to the
// deduction in flight. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jux::mingchuang {

inline constexpr size_t kOwedMax = 32;        // answers waiting to go out
inline constexpr size_t kOwedFrameMax = 6;    // the longest owed answer (0xC1)
inline constexpr size_t kHeardMax = 32;       // successes remembered
inline constexpr size_t kHeardTxLength = 83;  // the unit's transaction bytes

// Queues an answer (length at most kOwedFrameMax). A full queue drops its
// oldest heartbeat answer to make room (an acknowledgement is never
// dropped); false when only acknowledgements wait and it is full.
bool OweAnswer(const uint8_t *data, size_t length);
size_t OwedCount();
// The oldest owed answer; nullptr when none.
const uint8_t *OwedFront(size_t *length);
void PopOwed();
void ClearOwed();

// A success the lane took (stored) or set aside.
void RememberResult(const uint8_t (&obu)[4], const uint8_t (&tx)[kHeardTxLength]);
// A success whose on-board unit id and transaction bytes equal one heard in
// this run, or whose transaction bytes equal those of a road-side deduction
// among the latest 256 stored (the record keeps the transaction bytes, not
// the unit id).
bool KnownResult(const uint8_t (&obu)[4], const uint8_t (&tx)[kHeardTxLength]);
void ForgetResults();

}  // namespace jux::mingchuang
