#include "testing/stdout_lines.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace trevalo::testing {

StdoutLines::StdoutLines() {
  std::fflush(stdout);
  std::cout.flush();
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("stdout capture: pipe failed");
  saved_ = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  readEnd_ = fds[0];
  reader_ = std::thread([this] { read(); });
}

StdoutLines::~StdoutLines() {
  std::cout.flush();
  std::fflush(stdout);
  // Closing the last write end lets the reader see the end.
  ::dup2(saved_, 1);
  ::close(saved_);
  reader_.join();
  ::close(readEnd_);
  // Passed on without the marks, so what a failing test printed is seen.
  std::string passed;
  bool inMark = false;
  for (char c : text_) {
    if (c == '\x01') {
      inMark = !inMark;
    } else if (!inMark) {
      passed += c;
    }
  }
  std::fwrite(passed.data(), 1, passed.size(), stdout);
  std::fflush(stdout);
}

void StdoutLines::read() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buffer, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
}

std::string StdoutLines::text() {
  std::cout.flush();
  std::fflush(stdout);
  // Everything written before the mark has been read once the mark is.
  const std::string mark = std::string("\x01") + "capture mark " + std::to_string(++marks_) + "\x01";
  if (::write(1, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) {
    throw std::runtime_error("stdout capture: mark not written");
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return text_.find(mark) != std::string::npos; })) {
    throw std::runtime_error("stdout capture: mark not read back");
  }
  text_.erase(text_.find(mark), mark.size());
  return text_;
}

bool StdoutLines::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

}  // namespace trevalo::testing
