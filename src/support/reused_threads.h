// A set of threads that are kept after their work and reused, so that work
// handed to another thread costs no thread start once the threads are warm;
// and the one way work is run on another thread for a waiter: the thread
// starter a caller hands in, and the slot it fills.
//
// Thread-safety: BackgroundThreads is safe for concurrent use; the functions
// may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "support/concurrency.h"

namespace trevalo {

// Starts body on a thread, printing prefix and the failure that escapes it:
// startThread, or a set of reused threads. THROWS std::system_error when no
// thread can be started (body is then not run).
using ThreadStarter = std::function<void(std::string prefix, std::function<void()> body)>;

// Threads that are kept after their work and reused: a body is handed to a
// waiting thread, and a new thread is started only when none waits, so
// bodies that wait for each other never wait for a free thread; of the
// waiting threads, the one that became idle last takes it. A thread that
// has had nothing to do for a while ends. Made once at server start and
// handed to what needs it. Copies share the threads. A BackgroundThreads is
// itself a ThreadStarter: calling it is run().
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
  void operator()(std::string prefix, std::function<void()> body) const { run(std::move(prefix), std::move(body)); }

  // How many threads wait for work now (for tests).
  size_t idleThreads() const;

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

// What a slot gets instead of the failure when no thread can be started.
template <class T>
using NoThreadAnswer = std::function<T(const std::exception_ptr& failure)>;

// Runs body on a thread from start and returns at once; whatever body
// returns or throws goes into slot. When no thread can be started, slot gets
// that failure, or ifNoThread(failure) when ifNoThread is given. Every slot
// is filled, once: a slot already set keeps its result.
template <class T>
void fillInBackground(const ThreadStarter& start, std::string prefix, std::shared_ptr<OneShot<T>> slot,
                      std::type_identity_t<std::function<T()>> body,
                      std::type_identity_t<NoThreadAnswer<T>> ifNoThread = nullptr) {
  try {
    start(std::move(prefix), [slot, body = std::move(body)] {
      try {
        slot->set_value(body());
      } catch (...) {
        slot->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    // No thread to run body: its waiter must not wait for ever.
    if (!ifNoThread) {
      slot->set_exception(std::current_exception());
      return;
    }
    try {
      slot->set_value(ifNoThread(std::current_exception()));
    } catch (...) {
      slot->set_exception(std::current_exception());
    }
  }
}

// fillInBackground into a new slot; returns its result handle.
template <class T>
Waitable<T> runInBackground(const ThreadStarter& start, std::string prefix, std::type_identity_t<std::function<T()>> body,
                            std::type_identity_t<NoThreadAnswer<T>> ifNoThread = nullptr) {
  auto slot = std::make_shared<OneShot<T>>();
  Waitable<T> result = slot->waitable();
  fillInBackground<T>(start, std::move(prefix), std::move(slot), std::move(body), std::move(ifNoThread));
  return result;
}

}  // namespace trevalo
