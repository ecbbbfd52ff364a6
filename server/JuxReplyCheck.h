// What a coded frame must be before a link takes it: not the lane's own
// coded bytes sent back, and, for a reply, its command's layout.
//
// The sign-in cannot prove the server's key, and DES codes block by block
// under one frame key that the frame's own nonce chooses. A server without
// the key can therefore send the lane's own coded frames back (the frame
// type set to a reply, the CRC recomputed: it uses no key), or frames put
// together from their blocks, behind random blocks too; the lane decodes
// them with its own key. So
//   - a coded frame, order or reply, carrying any block that one of the
//     lane's recent coded frames (requests and replies, kept per command)
//     carried under the same nonce is dropped, whatever command it claims
//     to be; blocks any frame may share (eight zeros, a whole block of
//     padding) do not count, or genuine orders with zero-filled fields
//     would be dropped too. A reply whose body equals one of the lane's
//     requests of its command is dropped under any nonce;
//   - a reply counts only in its command's layout (the exact length of a
//     heartbeat reply, an acknowledgement or a download's closing reply,
//     whole items in a download piece, the minimum of an authorisation
//     reply) and with a result the lane acts on for that command.
// Main thread only.
#pragma once

#include <cstdint>

struct DeviceCommServer;

// Remembers a frame the link codes now, request or reply: its plain body
// and the nonce its frame key comes from. Called for every coded frame the
// link frames.
void Communication_RememberOwnFrame(DeviceCommServer *link, const uint8_t *body, uint16_t length,
                                    const uint8_t nonce[4]);

// Why the coded frame just received (ucBody, usBodyLength, the nonce in
// ucReceiveHeader) is the lane's own: "the lane's own request" (or reply),
// "the lane's own first block", "the lane's own block"; nullptr when it
// carries nothing the lane coded. The receive step drops such a frame
// before the repeat filter sees it.
const char *Communication_OwnFrameRefusal(const DeviceCommServer *link);

// Why the coded frame just received cannot count as the reply its command
// names (not its layout, or a result the lane does not act on); nullptr
// when it may. Frames whose command is no request of the lane pass (they
// are judged where they are handled).
const char *Communication_ReplyRefusal(const DeviceCommServer *link);
