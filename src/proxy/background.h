// What the stages of the request pipeline share: the one way they print a
// diagnostic line, and the threads on which they run the work of a page
// that someone waits for (the page's worker, the page-load logging, the
// data-file check).
//
// Thread-safety: every function may be called from any thread;
// BackgroundThreads is safe for concurrent use.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/channel.h"

namespace trevalo {

// Threads that are kept after their work and reused: a body is handed to a
// waiting thread, and a new thread is started only when none waits, so
// bodies that wait for each other never wait for a free thread. A thread
// that has had nothing to do for a while ends. Made once at server start;
// page operations that need it are bound to it. Copies share the threads.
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

namespace proxy_detail {

// Writes line and a line feed to standard output in one piece.
void printLine(const std::string& line);

// Runs body on one of threads and returns at once with its result handle.
// Whatever body returns or throws goes into the handle; when no thread can
// be started, the handle holds that failure. Every handle is filled.
template <class T>
Waitable<T> runInBackground(const BackgroundThreads& threads, const std::string& prefix, std::function<T()> body) {
  auto slot = std::make_shared<OneShot<T>>();
  Waitable<T> result = slot->waitable();
  try {
    threads.run(prefix, [slot, body = std::move(body)] {
      try {
        slot->set_value(body());
      } catch (...) {
        slot->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    slot->set_exception(std::current_exception());
  }
  return result;
}

}  // namespace proxy_detail
}  // namespace trevalo
