// Collects what arrives on a pipe (another process's output, or this
// process's own standard output) on a thread of its own, so a test can wait
// for a text instead of sleeping.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace trevalo::test_support {

class OutputReader {
 public:
  // Takes over fd, the read end of a pipe, and reads it until its end.
  explicit OutputReader(int fd);
  // Waits for the end of the pipe (every write end closed), then closes fd.
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Everything read so far.
  std::string text();
  // Waits for the end of the pipe and returns everything read.
  std::string untilEnd();
  // Waits (at most timeout) until what was read contains needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Removes the first occurrence of needle from what was read.
  void erase(const std::string& needle);

 private:
  void read();

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace trevalo::test_support
