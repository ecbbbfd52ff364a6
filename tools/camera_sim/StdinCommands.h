// Events pushed by hand (or by the demo script) through camera_sim's
// standard input, one command per line, texts in UTF-8:
//
//   plate PLATE [COLOUR]   a real-time plate result (colour name default 蓝色)
//   io A B C D             the four IO input levels (1 idle, 0 active)
//   rs232 TEXT             TEXT as bytes received on the camera's RS232 port
//   state WORD             a state event with one 32-bit word
#pragma once

#include <string>

#include "CameraSim.h"

namespace camsim {

// Reads whatever complete lines stdin holds within ms and runs them; false
// once stdin has ended.
bool run_stdin_commands(CameraSim &sim, int ms);
// Runs one command line; prints what it pushed (or why not).
void run_command(CameraSim &sim, const std::string &line);

}  // namespace camsim
