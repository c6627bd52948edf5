#include "support/concurrency.h"

#include <cstdio>
#include <thread>

#include "support/failures.h"
#include "support/print_line.h"

namespace trevalo {

namespace channel_detail {

const std::exception_ptr& droppedSlotFailure() {
  // Immutable once made; rethrowing one failure object in many threads is
  // what a shared result does anyway.
  static const std::exception_ptr failure =
      std::make_exception_ptr(InternalError("Result slot was dropped without a result"));
  return failure;
}

}  // namespace channel_detail

void startThread(std::string prefix, std::function<void()> body) {
  std::thread([prefix = std::move(prefix), body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      printFailure(prefix, std::current_exception());
    }
  }).detach();
}

}  // namespace trevalo
