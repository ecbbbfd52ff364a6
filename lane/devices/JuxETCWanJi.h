// The WanJi ETC unit: an HTTP service on the lane's network that reads the
// vehicle's on-board unit and deducts fees from its card. One JSON request
// per operation is POSTed to "http://<unit>:<port>/box/services" (port 4000
// when 0); the JSON reply says how it went. No connection is held.
//
// The driver plugs into the ETC table (JuxETC.h) as WanJi_DriverTable and
// works through pPayByETCStatus: the request text goes into the transmit
// buffer; the reply body is read whole into the driver's own buffer (at most
// kWanJiReplyLimit bytes; a longer reply fails the exchange).
//
//   state 16: read request {"laneId":..,"sType":"9003"}, 3 s
//             -> 18 (vehicle entry filled), 19 (refused, no rCode, not
//             JSON) or 20 (no answer, no connection, too long a reply)
//   state 32: deduction request (sType "9001"), 5 s
//             -> 34 (record stored, upload 0x3D posted), 35 (refused, no
//             rCode, not JSON) or 36 (no connection: nothing reached the
//             unit)
//
// A deduction request that reached the unit and got no whole answer (too
// slow, cut, too long) has an unknown outcome: the unit may have charged the
// card. It stays open, the state stays 33, and the same request (the same
// paySerialNo, which names the transaction at the unit) is sent again after
// a pause (1 s, doubling up to a minute) until an answer comes; that answer
// is recorded. No other deduction goes to the unit before it.
//
// The exchange blocks the main loop for up to those seconds. Texts are GBK
// inside the lane and UTF-8 in the JSON.
//
// Main thread only, except WanJi_DecTimeout (the tick's signal handler),
// which only counts the shared countdown down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JuxETC.h"

// The driver table entries (JuxETC.h describes their duties).
void WanJi_Init();
void WanJi_DealProcess();
void WanJi_DecTimeout();
void WanJi_Destroy();
void WanJi_Config();

// The URL the driver posts to (formed by Config from the installed address
// and port).
const char *WanJi_DeviceUrl();

// ---- request bodies (also used by the tests) ----------------------------

// Exchange time limits, seconds (the connection alone: 1000 ms).
inline constexpr long kWanJiReadSeconds = 3;
inline constexpr long kWanJiDeductSeconds = 5;
// The largest reply body kept; one byte more fails the exchange. Far above
// what the unit sends (a deduction reply with every field is well under
// 1 KiB), so a reply is never cut.
inline constexpr int kWanJiReplyLimit = 16384;
// Pauses before a deduction with an unknown outcome is asked again: the
// first, doubling up to the last (seconds).
inline constexpr uint16_t kWanJiAskAgainFirstSeconds = 1;
inline constexpr uint16_t kWanJiAskAgainMaxSeconds = 60;

// The transaction number: park id, lane id (15 characters each at most, as
// the parameter list stores them) and the exit time as 14 digits.
inline constexpr int kWanJiTxNoSize = 15 + 15 + 14 + 1;

// The parking time in words (GBK) for m minutes: "%d天%d小时%d分0秒" with
// days, "%d分0秒" under an hour, "%d小时%d分0秒" otherwise.
void WanJi_ParkTime(uint32_t minutes, char (&gbk)[32]);

// The read request for lane `laneId` (a parameter field of 16 bytes, read up
// to its first NUL and at most 15 bytes) into out; its length, or 0 when it
// does not fit room (out then holds an empty text).
size_t WanJi_ReadBody(const char *laneId, char *out, size_t room);

// The deduction request for `order`, with the park and lane identities (as
// for WanJi_ReadBody) and the OBU plate colour of the lane's vehicle. txNo
// receives the transaction number. Length, or 0 when it does not fit.
size_t WanJi_DeductBody(const EtcDeductionOrder &order, const char *parkId, const char *laneId, uint8_t obuColour,
                        char *out, size_t room, char (&txNo)[kWanJiTxNoSize]);

// ---- replies (also used by the tests and the fuzz target) ----------------

enum class WanJiOutcome : uint8_t {
  kOk,       // "rCode" is a text beginning with "0000"
  kRefused,  // "rCode" is a text that does not
  kNoCode,   // no "rCode", or not a text
  kNotJson,  // the body is no JSON object
};

// What a read reply says; the vehicle fields only when kOk.
struct WanJiReadReply {
  WanJiOutcome outcome = WanJiOutcome::kNotJson;
  char code[64] = {};     // the rCode text (cut), for the log
  size_t errorAt = 0;     // kNotJson: where parsing stopped
  unsigned char plate[10] = {};  // GBK, zero-padded
  uint8_t plateType = 0;
  uint8_t plateColor = 0;
  uint32_t balance = 0;
};
WanJiReadReply WanJi_ParseReadReply(const char *body, size_t length);

// What a deduction reply says; DeductInfo (the 21 reply fields joined by
// commas, cut to 149 characters, zero-filled) and the amount only when kOk.
struct WanJiDeductReply {
  WanJiOutcome outcome = WanJiOutcome::kNotJson;
  char code[64] = {};
  size_t errorAt = 0;
  unsigned char deductInfo[150] = {};
  bool hasTransAmount = false;  // "transAmount" is a number
  int transAmount = 0;          // fen (0 when missing)
};
WanJiDeductReply WanJi_ParseDeductReply(const char *body, size_t length);

// ---- the HTTP exchange (JuxETCWanJiHttp.cpp) -------------------------------

// What an exchange came to.
struct WanJiExchange {
  int code = 0;          // 0 on success, else the libcurl error code (logged)
  bool reached = false;  // the request may have reached the unit: a
                         // connection was made and request bytes went out
};

// POSTs body[0, length) to url as JSON and collects the reply body into
// reply (at most room - 1 bytes, then a zero; *count says how many; more
// fails the exchange). Connect limit 1000 ms, whole exchange `seconds`; the
// tick's SIGALRM does not cut it short.
WanJiExchange WanJi_Post(const char *url, const char *body, size_t length, long seconds, unsigned char *reply,
                         size_t room, size_t *count);

// Tests: the paySerialNo of a deduction whose answer has not come ("" when
// none is open).
const char *WanJi_OpenDeduction();
