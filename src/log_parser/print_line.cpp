/*
 * Prints a line and its newline in a single fwrite, so that output of other threads cannot split
 * them.
 */
#include "log_parser/print_line.h"

#include <cstdio>
#include <string>

namespace trevalo::log_parser {

void printLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace trevalo::log_parser
