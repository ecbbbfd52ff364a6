// board_decode: reads display/voice board frames as hexadecimal text, one
// frame per line on standard input, and prints what each tells the board.
//
//   echo "AA A0 06 00 00 09 01 32 E2 A5" | board_decode
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "BoardDecode.h"

namespace {

void Usage(FILE *to) {
  fprintf(to,
          "usage: board_decode < FRAMES\n"
          "Reads display/voice board frames as hexadecimal text on standard input, one frame a line\n"
          "(\"AA A0 06 ...\" or \"AAA006...\"), and prints what each tells the board (command, fields,\n"
          "texts in UTF-8). Exits 1 when a line is not a valid frame. No options.\n");
}

}  // namespace

// Any argument prints usage: --help or -h writes it to standard output and exits 0, anything else
// writes it to standard error and exits 2.
int main(int argc, char **argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    Usage(help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    std::vector<uint8_t> bytes;
    std::string digits;
    // Every character that is not a hex digit is dropped, so spaces and other separators don't
    // matter; a line with no digits is skipped.
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.empty()) continue;
    if (digits.size() % 2 != 0) {
      fprintf(stderr, "board_decode: odd number of hex digits in \"%s\"\n", line.c_str());
      status = 1;
      continue;
    }
    // Each pair of digits becomes one byte, in order.
    for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    boardsim::BoardMessage message;
    std::string error;
    if (boardsim::DecodeBoardFrame(bytes.data(), bytes.size(), &message, &error)) {
      printf("%s\n", boardsim::DescribeBoardMessage(message).c_str());
    } else {
      printf("invalid frame: %s\n", error.c_str());
      status = 1;
    }
  }
  // 1 when any line had an odd digit count or was not a valid frame; later lines are still
  // decoded.
  return status;
}
