// What the stages of the request pipeline share: the one way they print a
// diagnostic line, and the one way they run work on a thread of its own
// whose outcome someone waits for.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/channel.h"

namespace trevalo::proxy_detail {

// Writes line and a line feed to standard output in one piece.
void printLine(const std::string& line);

// Runs body on a new thread and returns at once with its result handle.
// Whatever body returns or throws goes into the handle; when no thread can
// be started, the handle holds that failure. Every handle is filled.
template <class T>
Waitable<T> runInBackground(const std::string& prefix, std::function<T()> body) {
  auto slot = std::make_shared<OneShot<T>>();
  Waitable<T> result = slot->waitable();
  try {
    startThread(prefix, [slot, body = std::move(body)] {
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

}  // namespace trevalo::proxy_detail
