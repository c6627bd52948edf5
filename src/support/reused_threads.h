// A set of threads that are kept after their work and reused, so that work
// handed to another thread costs no thread start once the threads are warm.
//
// Thread-safety: BackgroundThreads is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace trevalo {

// Threads that are kept after their work and reused: a body is handed to a
// waiting thread, and a new thread is started only when none waits, so
// bodies that wait for each other never wait for a free thread. A thread
// that has had nothing to do for a while ends. Made once at server start and
// handed to what needs it. Copies share the threads.
class BackgroundThreads {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{30000};
  // idleLimit: how long a thread without work waits for more before it ends.
  explicit BackgroundThreads(std::chrono::milliseconds idleLimit = kIdleLimit);

  // Runs body on a thread of its own and returns at once. A failure that
  // escapes body is printed as one line: prefix and the printed failure.
  // THROWS std::system_error when no thread can be started (body is then
  // not run).
  void run(std::string prefix, std::function<void()> body) const;

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

}  // namespace trevalo
