// The one way the log reports and the compression write their diagnostic
// lines: one line on standard output, flushed at once.
//
// Thread-safety: may be called from any thread; a line is written whole.
#pragma once

#include <string_view>

namespace trevalo::log_parser {

void printLine(std::string_view line);

}  // namespace trevalo::log_parser
