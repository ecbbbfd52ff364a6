// Words for the timeline: what a server frame is and who sent it, what a
// record's type and remote flag mean, what a server's answer says. Read
// from the frames' layouts with the stand-ins' own decoders.
#pragma once

#include <cstdint>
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
// Who made a deduction ("transport card", "ETC road-side unit", ...).
std::string DeductTypeName(int type);
// A release-authorisation result (1 "wait", 22 "refused", 36 "granted,
// temporary vehicle", ...).
std::string AuthorisationResultName(unsigned result);
// "粤A00001, long-term vehicle (type 1), decided by the lane".
std::string PassRecordText(const srvsim::UploadedPassRecord &record);
// "粤B20002, 10.0 yuan by transport card".
std::string DeductionText(const srvsim::UploadedDeduction &record);
// A fee in 0.1 yuan as "10.0 yuan".
std::string Yuan(unsigned tenths);
// Plate bytes (GBK, up to 10, zero-padded) as UTF-8; "(no plate)" when empty.
std::string PlateText(const uint8_t *bytes, size_t size);

// What a frame the lane sent to a server is, in words, the lane being the
// actor ("asks the front server whether 粤B20002 may pass (0x33)", "answers
// the release order: taken"); empty for the link's own sign-in and
// heartbeat frames. server: "cloud" or "front".
std::string LaneFrameText(const srvsim::Frame &frame, const std::string &server);
// What a frame a server stand-in sent is, the server being the actor
// ("answers 22: refused (reason 6)", "sends a release order for 粤B30003");
// empty for routine answers (heartbeats without news, sign-init).
std::string ServerFrameText(const srvsim::Frame &frame);
// Whether a frame belongs to the link's routine (sign-init, heartbeat and
// their answers), shown only with --verbose.
bool RoutineFrame(const srvsim::Frame &frame);

}  // namespace day
