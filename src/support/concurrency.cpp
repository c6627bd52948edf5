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

void FifoTurn::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!held_ && first_ == nullptr) {
    held_ = true;
    return;
  }
  Waiter self;
  (last_ ? last_->next : first_) = &self;
  last_ = &self;
  ++waiting_;
  self.cv.wait(lock, [&self] { return self.granted; });
}

int FifoTurn::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

void FifoTurn::release() {
  Waiter* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = first_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    first_ = next->next;
    if (first_ == nullptr) last_ = nullptr;
    --waiting_;
    // The turn stays held: it passes to next without a moment free, so no
    // later asker can slip in ahead of it.
    next->granted = true;
    // Notified under the lock: once granted is seen, next may return and
    // its Waiter (on its stack) be gone.
    next->cv.notify_one();
  }
}

}  // namespace trevalo
