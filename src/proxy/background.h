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
#include "support/reused_threads.h"

namespace trevalo {

namespace proxy_detail {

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
