/*
 * Puts prefix, message and line feed into one string first, so that fwrite gets a line as a single
 * piece; printFailure goes through printLine.
 */
#include "support/print_line.h"

#include <cstdio>
#include <string>

#include "support/failures.h"

namespace trevalo {

void printLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printFailure(std::string_view prefix, const std::exception_ptr& failure) {
  std::string line(prefix);
  line += showException(failure);
  printLine(line);
}

}  // namespace trevalo
