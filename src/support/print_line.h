// The one way the system writes its diagnostic lines: one line on standard
// output, written whole and flushed at once, so that a line is on the
// terminal (or in the file standard output goes to) before anything that
// follows it can fail, and lines of different threads never mix.
//
// Thread-safety: every function may be called from any thread; each line is
// one write of its own.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace trevalo {

// Writes line and a line feed to standard output in one write, then flushes.
// Every byte of line is written, NUL bytes included. Never throws a failure
// of the write itself (a closed standard output loses the line).
// THROWS std::bad_alloc when the line cannot be put together.
void printLine(std::string_view line);

// Prints prefix followed by the printed failure (showException) as one line.
// THROWS std::bad_alloc when the line cannot be put together.
void printFailure(std::string_view prefix, const std::exception_ptr& failure);

}  // namespace trevalo
