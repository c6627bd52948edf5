/*
 * A thread started by the constructor appends each chunk it reads to text_ under mu_ and wakes the
 * waiters, while callers search, copy or trim that text under the same mutex.
 */
#include "testing/output_reader.h"

#include <unistd.h>

#include <cerrno>

namespace trevalo::test_support {

// The thread starts here, so reader_ has to stay the last member: the mutex, condition variable
// and text it uses are then already built.
OutputReader::OutputReader(int fd) : fd_(fd), reader_([this] { read(); }) {}

OutputReader::~OutputReader() {
  // Not joinable when untilEnd() has already joined.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

std::string OutputReader::untilEnd() {
  if (reader_.joinable()) reader_.join();
  return text();
}

void OutputReader::read() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buffer, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
}

std::string OutputReader::text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

bool OutputReader::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

void OutputReader::erase(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t at = text_.find(needle);
  if (at != std::string::npos) text_.erase(at, needle.size());
}

}  // namespace trevalo::test_support
