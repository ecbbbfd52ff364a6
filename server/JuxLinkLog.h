// Lines a misbehaving or hostile server can make a link write on every
// pass (receive errors, replies it did not wait for, replies it drops):
// each kind at most once a second per link, the lines held back counted and
// said as "Server %d N more" with the next line of the kind, or once its
// second has passed. Main thread only.
#pragma once

#include <cstdint>

struct DeviceCommServer;

enum class LinkLogLine : uint8_t {
  kSelectError,
  kSocketError,
  kRecvError,
  kFdIsSet,
  kNoStart,
  kShort1,
  kLength,
  kShort2,
  kTail,
  kCrc,
  kDes,
  kRepeat,
  kGivenUp,
  kWrongReply,    // a frame other than the awaited reply ("Receive Data no ...")
  kPlainReply,    // a reply dropped because it came plain
  kPlainRequest,  // a server request dropped because it came plain
  kUnfitReply,    // a coded reply dropped: the lane's own frame, or not its layout
  kRefusedOrder,  // a coded server order refused: not its length or values
  kOwnBlocks,     // a coded frame dropped: it carries blocks the lane coded itself
  kCount,
};

// True when a line of this kind may be written now (the count held back for
// the kind is written first); false, and counted, when one went out less
// than a second ago.
bool Link_LogLineDue(const DeviceCommServer *link, LinkLogLine kind);

// Writes the counts of the kinds whose second has passed; the receive step
// calls it on every pass, so a count never waits for the next error.
void Link_LogFlush(const DeviceCommServer *link);
