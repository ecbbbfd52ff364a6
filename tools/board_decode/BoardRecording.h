// What the camera stand-in's RS485 pass-through carried, read as board
// messages. Kept apart from BoardDecode.h so that GBK-compiled sources can
// use the decoder without the stand-in's headers.
#pragma once

#include <vector>

#include "BoardDecode.h"
#include "CommandService.h"

namespace boardsim {

// The RS485 pass-through requests (0x1037) among the stand-in's recorded
// commands, each decoded; a frame that does not decode becomes a message
// named "Invalid" whose only text is the reason.
std::vector<BoardMessage> DecodeRs485Requests(const std::vector<camsim::CommandRequest> &requests);

}  // namespace boardsim
