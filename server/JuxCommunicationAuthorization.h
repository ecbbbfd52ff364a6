// The server's replies to the lane's release-authorisation requests: 0x33
// (temporary authorisation under the device id) and 0x2F (full
// authorisation under the virtual device name). A reply either keeps the
// vehicle waiting with a prompt for its reason, grants (the record filled,
// the barrier opened or held for the single-lane passage), reports a server
// exception (two resends 5 s apart, then the service-exception opening
// rule) or asks for a new sign-in. Main thread only.
#pragma once

#include <cstdint>

#include "JuxDeviceCommServer.h"

// Reply bodies as the server sends them (byte 0 the command, 1-2 the result,
// 23 the reason; 0x2F replies also 24 vehicle type, 25 plate-type code, 26
// brand, 27-28 validity end as a day number since 2000-01-01, 29 record
// type, 30-39 plate, 40-43 the record's time). A shorter body reads as zeros
// behind its length.
inline constexpr unsigned kAuthorizationReplyLength = 44;

// Result codes of the replies.
inline constexpr uint16_t kAuthorizationWaiting = 1;
inline constexpr uint16_t kAuthorizationLongGrant = 3;
inline constexpr uint16_t kAuthorizationTempGrant = 4;
inline constexpr uint16_t kAuthorizationServiceException = 18;
inline constexpr uint16_t kAuthorizationSignAgain = 19;
inline constexpr uint16_t kAuthorizationRefused = 22;
inline constexpr uint16_t kAuthorizationLongGrantOther = 35;
inline constexpr uint16_t kAuthorizationTempGrantOther = 36;

// Handles one reply with the awaited command (0x33 or 0x2F in body[0]; a
// body with any other command changes nothing). The caller has marked the
// frame handled and set usLinkTimer to 16; the await word stays unless the
// result says otherwise (1 and 22: heartbeat next; 19: sign in again).
void Communication_DealAuthorizationReply(DeviceCommServer *link, const uint8_t *body, uint16_t length);

// The same for the link's await step, which hands over the received frame
// (body in ucBody, usBodyLength bytes): always stays online (0).
uint8_t Communication_AuthorizationReply(DeviceCommServer *link, uint8_t command);
