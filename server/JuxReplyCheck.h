// What a coded frame must be before a link takes it: not the lane's own
// coded bytes sent back, and, for a reply, its command's layout.
//
// The sign-in cannot prove the server's key, and DES codes block by block
// under one frame key that the frame's own nonce chooses. A server without
// the key can therefore send the lane's own coded frames back (the frame
// type set to a reply, the CRC recomputed: it uses no key), or frames put
// together from their blocks, behind or before random blocks too; the lane
// decodes them with its own key. Only a frame's first block says what it
// is (its command and leading fields): so
//   - a coded frame, order or reply, whose first block is one the lane
//     coded under the frame's nonce, on either link and however long ago,
//     is dropped. Of the lane's blocks, those whose first byte is a
//     command of the link's table are remembered (with their nonce), up to
//     kServerOwnFirstBlocks; the others decode to no command a link acts
//     on. Later blocks are not compared: a genuine order carries the same
//     plate tail, device id, version or zero fill there as the lane's
//     frames, and cannot be told from a splice by them;
//   - a reply whose body equals one of the lane's recent requests of its
//     command is dropped under any nonce;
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

// Blocks of the lane's remembered at most: some days of an honest lane's
// traffic (a heartbeat's first block changes with its counts, a request
// for a plate codes its plate). When the memory is full it is emptied and
// both links sign in again, so that an honest server hands out new nonces.
inline constexpr unsigned kServerOwnFirstBlocks = 32768;

// Whether a body beginning with this byte names a command of the link's
// table: one a server frame could carry to be acted on (an order, or a
// reply to one of the lane's requests). An honest server codes no other.
bool Communication_CommandOfTheTable(uint8_t code);

// Empties the memory of the lane's own blocks (at start-up).
void Communication_ForgetOwnBlocks();

// Why the coded frame just received (ucBody, usBodyLength, the nonce in
// ucReceiveHeader) is the lane's own: "the lane's own request" (or reply),
// "the lane's own first block"; nullptr when it does not begin with what
// the lane coded. The receive step drops such a frame before the repeat
// filter sees it.
const char *Communication_OwnFrameRefusal(const DeviceCommServer *link);

// Why the coded frame just received cannot count as the reply its command
// names (not its layout, or a result the lane does not act on); nullptr
// when it may. Frames whose command is no request of the lane pass (they
// are judged where they are handled).
const char *Communication_ReplyRefusal(const DeviceCommServer *link);

// The refusal of a reply outside its command's layout (a result the lane
// does not act on is another: an honest server may send one).
extern const char kReplyNotItsLayout[];
