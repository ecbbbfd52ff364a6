// What a coded frame must be before an online link takes it as the
// server's answer to one of the lane's requests.
//
// The sign-in cannot prove the server's key, and DES codes block by block
// under one frame key that the frame's own nonce chooses. A server without
// the key can therefore send the lane's own coded frames back (the frame
// type set to a reply, the CRC recomputed: it uses no key), or frames put
// together from their blocks; the lane decodes them with its own key. So a
// reply counts only when
//   - it is not the lane's own: its body equals none of the bodies the link
//     sent lately with that command (whatever serial it carries), and its
//     first block is none of theirs under the same nonce;
//   - it has its command's layout (the exact length of a heartbeat reply, an
//     acknowledgement or a download's closing reply, whole items in a
//     download piece, the minimum of an authorisation reply) and a result
//     the lane acts on for that command.
// Main thread only.
#pragma once

#include <cstdint>

struct DeviceCommServer;

// Remembers a request the link codes now: its plain body and the nonce its
// frame key comes from. Called for every coded request the link frames.
void Communication_RememberOwnRequest(DeviceCommServer *link, const uint8_t *body, uint16_t length,
                                      const uint8_t nonce[4]);

// Why the coded frame just received (ucBody, usBodyLength, ucReceiveHeader)
// cannot count as the reply its command names; nullptr when it may.
// Frames whose command is no request of the lane pass (they are judged
// where they are handled).
const char *Communication_ReplyRefusal(const DeviceCommServer *link);
