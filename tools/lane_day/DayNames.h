// Words for the timeline: what a server frame is and who sent it, what a
// record's type and remote flag mean, what a server's answer says. Read
// from the frames' layouts with the stand-ins' own decoders.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ServerCodec.h"
#include "ServerSimRequests.h"

namespace day {

// Pass-record type ("long-term vehicle", "temporary vehicle", "server
// opening", ...), with its number.
std::string RecordTypeName(int type);
// Remote-operation flag ("decided by the lane", "forced passage", "remote
// opening", ...).
std::string RemoteFlagName(int flag);
// Who made a deduction ("a card payment (transport card)", ...).
std::string DeductTypeName(int type);
// The device alone ("transport card", "ETC road-side unit", ...).
std::string DeductDeviceName(int type);
// A release-authorisation result (1 "wait", 22 "refused", 36 "granted,
// temporary vehicle", ...).
std::string AuthorisationResultName(unsigned result);
// What the reason byte of an authorisation answer with this result tells
// (what the lane shows for it): 6 with a refusal "temporary car: see the
// attendant (misread plate: back up and try again)", 55 with a grant
// "temporary car, shown the farewell", ...
std::string AuthorisationReasonName(unsigned result, unsigned reason);
// How a release order (0x37) says the car was settled, by its payment
// channel: 1 "paid by scanning a payment code", 4 "fee waived", ...
std::string ReleaseChannelName(unsigned channel);
// Whether a release order's channel says the fee was paid (the lane's
// money): scanned code, paid, paid already, deducted already.
bool ReleaseChannelPaid(unsigned channel);
// "粤A00001, long-term vehicle (type 1), decided by the lane"; a record
// that the server decided (decidedBy, e.g. "granted by the server") says
// so instead of "decided by the lane".
std::string PassRecordText(const srvsim::UploadedPassRecord &record, const std::string &decidedBy = {});
// "粤B20002, 10.0 yuan by transport card".
std::string DeductionText(const srvsim::UploadedDeduction &record);
// A fee in 0.1 yuan as "10.0 yuan".
std::string Yuan(unsigned tenths);
// An amount in fen as yuan: "37.5 yuan", "37.55 yuan".
std::string YuanOfFen(unsigned fen);
// Plate bytes (GBK, up to 10, zero-padded) as UTF-8; "(no plate)" when empty.
std::string PlateText(const uint8_t *bytes, size_t size);

// Who let each car of one lane through, as that lane's server frames tell
// it (fed in the order they happened): a car whose authorisation request
// the server granted, or that a release order let go, was decided by the
// server; one paid for by a lane's device was let through after that
// payment; the lane decided any other. A new request for a plate forgets
// what was said of it before.
class Deciders {
 public:
  // A frame the lane sent (requests, deduction uploads).
  void FromLane(const srvsim::Frame &frame);
  // A frame a server sent (answers, release orders).
  void FromServer(const srvsim::Frame &frame);
  // "granted by the server", "let go by the server's release order",
  // "paid by transport card, then opened by the lane", or "" (the lane
  // decided) for a plate (GBK, up to 10 bytes).
  std::string Of(const std::string &plateGbk) const;

 private:
  std::string asked_;  // plate of the authorisation request awaiting its answer
  std::map<std::string, std::string> by_;
};

// What a frame the lane sent to a server is, in words, the lane being the
// actor ("asks the front server whether 粤B20002 may pass (0x33)", "answers
// the release order: taken"); empty for the link's own sign-in and
// heartbeat frames. server: "cloud" or "front". Pass records are said with
// who decided them when `deciders` knows.
std::string LaneFrameText(const srvsim::Frame &frame, const std::string &server, const Deciders *deciders = nullptr);
// What a frame a server stand-in sent is, the server being the actor
// ("answers 22: refused, reason 6: temporary car: see the attendant ...",
// "sends a release order for 粤B30003"); empty for routine answers
// (heartbeats without news, sign-init).
std::string ServerFrameText(const srvsim::Frame &frame);
// Whether a frame belongs to the link's routine (sign-init, heartbeat and
// their answers), shown only with --verbose.
bool RoutineFrame(const srvsim::Frame &frame);

}  // namespace day
