// Events pushed by hand (or by the demo script) through camera_sim's
// standard input, one command per line, texts in UTF-8:
//
//   plate PLATE [COLOUR] [PICTURE.jpg]
//                          a real-time plate result (colour name default 蓝色;
//                          the named file as its picture, none without)
//   io A B C D             the four IO input levels (1 idle, 0 active)
//   rs232 TEXT             TEXT as bytes received on the camera's RS232 port
//   rs232hex HEX...        bytes in hex ("AA 0B 3d" or "AA0B3D") received on
//                          the RS232 port (a gate board, card reader, scanner)
//   rs485hex HEX...        the same on the camera's RS485 port
//   state WORD             a state event with one 32-bit word
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CameraSim.h"

namespace camsim {

// Reads whatever complete lines stdin holds within ms and runs them; false
// once stdin has ended.
bool run_stdin_commands(CameraSim &sim, int ms);
// Runs one command line; prints what it pushed (or why not).
void run_command(CameraSim &sim, const std::string &line);
// Bytes of a hex text: pairs of hex digits, spaces between bytes allowed.
// false (and out untouched) for anything else: an odd digit count, a
// character that is no hex digit, no byte at all.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out);

}  // namespace camsim
