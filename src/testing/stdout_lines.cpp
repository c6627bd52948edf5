#include "testing/stdout_lines.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace trevalo::test_support {

StdoutLines::StdoutLines() {
  std::fflush(stdout);
  std::cout.flush();
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("stdout capture: pipe failed");
  saved_ = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  reader_ = std::make_unique<OutputReader>(fds[0]);
}

StdoutLines::~StdoutLines() {
  std::cout.flush();
  std::fflush(stdout);
  // Closing the last write end lets the reader see the end.
  ::dup2(saved_, 1);
  ::close(saved_);
  const std::string captured = reader_->untilEnd();
  // Passed on without the marks, so what a failing test printed is seen.
  std::string passed;
  bool inMark = false;
  for (char c : captured) {
    if (c == '\x01') {
      inMark = !inMark;
    } else if (!inMark) {
      passed += c;
    }
  }
  std::fwrite(passed.data(), 1, passed.size(), stdout);
  std::fflush(stdout);
}

std::string StdoutLines::text() {
  std::cout.flush();
  std::fflush(stdout);
  // Everything written before the mark has been read once the mark is.
  const std::string mark = std::string("\x01") + "capture mark " + std::to_string(++marks_) + "\x01";
  if (::write(1, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) {
    throw std::runtime_error("stdout capture: mark not written");
  }
  if (!reader_->waitFor(mark)) throw std::runtime_error("stdout capture: mark not read back");
  reader_->erase(mark);
  return reader_->text();
}

bool StdoutLines::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  return reader_->waitFor(needle, timeout);
}

}  // namespace trevalo::test_support
