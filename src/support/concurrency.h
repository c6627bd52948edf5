// Small concurrency kit shared by the whole system: an unbounded FIFO channel,
// a one-shot result slot whose result can be awaited many times, a cell whose
// value is replaced whole, a first-come turn, and the one entry through which
// every thread starts.
//
// No destructor here allocates or throws (beyond what the held values'
// own destructors do): a destructor that ran out of memory would end the
// whole program, and memory runs out exactly when things are torn down
// after a failure.
//
// Thread-safety: every type here is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace trevalo {

// A result that may be waited for by any thread, any number of times; get()
// returns the value or rethrows the failure that produced it.
template <class T>
using Waitable = std::shared_future<T>;

// Unbounded multi-producer FIFO queue with one taker. push never blocks.
template <class T>
class Channel {
 public:
  // Puts item at the end and wakes the taker at once.
  void push(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
      urgent_ = true;
    }
    cv_.notify_one();
  }

  // Puts item at the end; wakes the taker only when the channel was empty,
  // since a taker only ever waits on an empty channel or, in takeBatch, for
  // a batch's time to be up. Many items then cost the taker one wake-up.
  void pushLazily(T item) {
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wasEmpty = items_.empty();
      if (wasEmpty) firstWaiting_ = std::chrono::steady_clock::now();
      items_.push_back(std::move(item));
    }
    if (wasEmpty) cv_.notify_one();
  }

  // Blocks until an item is there, lets the items gather until the first
  // of them has waited `gather` (or until a push() or close() asks for them
  // at once) and takes them all, in push order. Empty only once the channel
  // is closed and every item pushed before has been taken.
  std::deque<T> takeBatch(std::chrono::steady_clock::duration gather) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (!urgent_ && !closed_) {
      cv_.wait_until(lock, firstWaiting_ + gather, [this] { return urgent_ || closed_; });
    }
    urgent_ = false;
    std::deque<T> batch;
    batch.swap(items_);
    return batch;
  }

  // Blocks until an item is there and takes it.
  T pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Blocks until an item is there and takes it; nullopt once the channel is
  // closed and every item pushed before has been taken.
  std::optional<T> take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Tells take() to stop waiting once the channel is empty. Allocates
  // nothing, so a destructor can use it to stop the channel's taker.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Takes an item when one is there, without waiting.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // Set by push: the items waiting are wanted at once.
  bool urgent_ = false;  // guarded by mu_
  // When the channel last became non-empty through pushLazily.
  std::chrono::steady_clock::time_point firstWaiting_;  // guarded by mu_
};

namespace channel_detail {

// The failure of a slot dropped unset: made once, shared by every slot, so
// that dropping one needs no memory. THROWS std::bad_alloc on its first use
// when memory runs out (a slot's construction then fails, never its
// destruction).
const std::exception_ptr& droppedSlotFailure();

// What both forms of OneShot share: the once-only guard, failures and waiting.
template <class T>
class OneShotBase {
 public:
  OneShotBase() : dropped_(droppedSlotFailure()), future_(promise_.get_future().share()) {}
  // A slot dropped unset fails its waiters with droppedSlotFailure(); left
  // to the promise, they would get a failure made here, in the destructor.
  ~OneShotBase() { set_exception(dropped_); }
  OneShotBase(const OneShotBase&) = delete;
  OneShotBase& operator=(const OneShotBase&) = delete;

  bool set_exception(std::exception_ptr failure) {
    return settle([&](std::promise<T>& promise) { promise.set_exception(std::move(failure)); });
  }

  Waitable<T> waitable() const { return future_; }

 protected:
  // Runs fill on the promise unless the slot is already set; false then.
  template <class F>
  bool settle(F fill) {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return false;
    set_ = true;
    fill(promise_);
    return true;
  }

 private:
  std::mutex mu_;
  bool set_ = false;  // guarded by mu_
  const std::exception_ptr dropped_;
  std::promise<T> promise_;
  Waitable<T> future_;  // constant after construction
};

}  // namespace channel_detail

// One-shot result slot: set exactly once (value or failure); a second set is
// ignored and reported by returning false. waitable() may be handed out
// before or after the slot is set.
template <class T>
class OneShot : public channel_detail::OneShotBase<T> {
 public:
  bool set_value(T value) {
    return this->settle([&](std::promise<T>& promise) { promise.set_value(std::move(value)); });
  }
};

template <>
class OneShot<void> : public channel_detail::OneShotBase<void> {
 public:
  bool set_value() {
    return settle([](std::promise<void>& promise) { promise.set_value(); });
  }
};

// The value of a handle whose waiter is the only one it will ever have,
// moved out rather than copied: a page on its way to the one thread that
// uses it is not copied. The value in the shared state was made as a T,
// not a const T, so moving from it is sound once nobody else reads it.
// REQUIRES: no other copy of handle is waited on, before or after.
// THROWS the stored failure, as get() does.
template <class T>
T takeOnlyValue(const Waitable<T>& handle) {
  return std::move(const_cast<T&>(handle.get()));
}

// A value replaced whole. get() returns a copy; set() replaces it.
// update() runs read-change-put-back under the cell's own update lock, so two
// updaters never lose each other's change; the function must not block on the
// network, a database or a script.
//
// A replaced value is destroyed only after the cell's locks are released:
// destroying one may run foreign code (closing a cached script instance runs
// its finalizers), and that code may need this very cell, also from another
// thread it waits for.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::swap(value_, value);
    }
    // value now holds the replaced value and goes here, unlocked.
  }
  template <class F>
  void update(F&& change) {
    // Declared before the lock so that both are destroyed after it is
    // released: the value read, and the value replaced.
    std::optional<T> current;
    std::optional<T> replaced;
    {
      std::lock_guard<std::mutex> update_lock(update_mu_);
      current.emplace(get());
      T next = change(*current);
      std::lock_guard<std::mutex> lock(mu_);
      std::swap(value_, next);
      replaced.emplace(std::move(next));
    }
  }

 private:
  // Lock order: update_mu_ before mu_.
  std::mutex update_mu_;
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

// A turn that threads hold one at a time, handed on in the order in which
// they asked for it: a thread that asks while the turn is held waits, and
// when the holder lets go the turn passes straight to the longest waiter,
// which alone is woken. No asker waits behind one that asked later. Neither
// taking nor handing on allocates or throws.
class FifoTurn {
 public:
  FifoTurn() = default;
  FifoTurn(const FifoTurn&) = delete;
  FifoTurn& operator=(const FifoTurn&) = delete;

  // Holds the turn from construction to destruction.
  class Held {
   public:
    explicit Held(FifoTurn& turn) : turn_(turn) { turn_.acquire(); }
    ~Held() { turn_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FifoTurn& turn_;
  };

  // Blocks until the caller holds the turn.
  void acquire();
  // Hands the turn to the longest waiter, or frees it when none waits.
  // REQUIRES: the caller holds the turn.
  void release();
  // How many askers wait for the turn now (for tests and diagnostics).
  int waiting();

 private:
  // One waiting asker, on its own stack for as long as it waits.
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;     // guarded by mu_
    Waiter* next = nullptr;   // guarded by mu_
  };
  std::mutex mu_;
  bool held_ = false;          // guarded by mu_
  Waiter* first_ = nullptr;    // guarded by mu_: the longest waiter
  Waiter* last_ = nullptr;     // guarded by mu_
  int waiting_ = 0;            // guarded by mu_: the waiters from first_ to last_
};

// Starts a detached thread running body. Any failure that escapes body is
// caught and printed as one line: prefix followed by the printed failure.
void startThread(std::string prefix, std::function<void()> body);

}  // namespace trevalo
