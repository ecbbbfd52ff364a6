// Log texts of the event channel, as the GBK bytes the camera's log holds.
#pragma once

namespace jux::camera::evtp_text {
extern const char kLogSource[];
extern const char kTextHeartbeatLost[];
extern const char kTextLeadFailed[];
extern const char kTextFramedHeaderFailed[];
extern const char kTextFragmentFailed[];
extern const char kTextPlainHeaderFailed[];
extern const char kTextPayloadFailed[];
extern const char kTextPayloadIncomplete[];
extern const char kTextFramedLimits[];
extern const char kTextNotFirst[];
extern const char kTextBadTail[];
extern const char kTextPasswordRejected[];
extern const char kTextReceived[];
extern const char kTextCallback[];
extern const char kTextQueueFull[];
}  // namespace jux::camera::evtp_text
