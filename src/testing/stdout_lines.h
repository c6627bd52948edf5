// Captures what the process writes to standard output (file descriptor 1)
// while the object lives (passed on at its end), so a test can wait for a
// line that a background thread prints instead of sleeping.
//
// Thread-safety: waitFor may be called from any thread; text() from one
// thread at a time. One object at a time per process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testing/output_reader.h"

namespace trevalo::test_support {

class StdoutLines {
 public:
  StdoutLines();
  // Restores standard output and writes what was captured to it.
  ~StdoutLines();
  StdoutLines(const StdoutLines&) = delete;
  StdoutLines& operator=(const StdoutLines&) = delete;

  // Everything captured so far (written before the call and flushed).
  std::string text();
  // Waits (at most timeout) until the captured text contains needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  int marks_ = 0;  // touched by text() callers one at a time
  int saved_ = -1;
  std::unique_ptr<OutputReader> reader_;
};

}  // namespace trevalo::test_support
