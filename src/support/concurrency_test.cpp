#include "support/concurrency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/failures.h"
#include "support/reused_threads.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

// Sets the slot with a value: the text for OneShot<std::string>, nothing for
// OneShot<void>.
bool setValue(OneShot<std::string>& slot, const std::string& text) { return slot.set_value(text); }
bool setValue(OneShot<void>& slot, const std::string&) { return slot.set_value(); }

template <class T>
class OneShotTest : public ::testing::Test {};
using SlotTypes = ::testing::Types<std::string, void>;
TYPED_TEST_SUITE(OneShotTest, SlotTypes);

TYPED_TEST(OneShotTest, FirstSetWinsAndLaterOnesAreRefused) {
  OneShot<TypeParam> slot;
  Waitable<TypeParam> early = slot.waitable();
  EXPECT_TRUE(setValue(slot, "first"));
  EXPECT_FALSE(setValue(slot, "second"));
  EXPECT_FALSE(slot.set_exception(std::make_exception_ptr(std::runtime_error("late"))));
  if constexpr (std::is_void_v<TypeParam>) {
    early.get();
    slot.waitable().get();
  } else {
    EXPECT_EQ(early.get(), "first");
    EXPECT_EQ(slot.waitable().get(), "first");
  }
}

TYPED_TEST(OneShotTest, AFailureSetFirstReachesEveryWaiter) {
  OneShot<TypeParam> slot;
  Waitable<TypeParam> early = slot.waitable();
  EXPECT_TRUE(slot.set_exception(std::make_exception_ptr(std::runtime_error("lost"))));
  EXPECT_FALSE(setValue(slot, "late"));
  EXPECT_THROW(early.get(), std::runtime_error);
  EXPECT_THROW(slot.waitable().get(), std::runtime_error);
}


// A value whose destruction runs code: it waits for another thread that
// reads and updates the very cell the value lived in, as a script finalizer
// that loads a page does.
struct UsesCellWhenDestroyed {
  std::function<void()> onDestroy;
  ~UsesCellWhenDestroyed() {
    if (onDestroy) onDestroy();
  }
};
using FinalizedCell = Cell<std::shared_ptr<UsesCellWhenDestroyed>>;

// Runs body on another thread and waits for it. A deadlock ends the test
// run with a message instead of hanging it.
void onOtherThreadAndWait(const std::function<void()>& body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the cell was still locked while its old value was destroyed\n");
    std::abort();
  }
  worker.join();
}

std::shared_ptr<UsesCellWhenDestroyed> valueUsing(FinalizedCell& cell) {
  auto value = std::make_shared<UsesCellWhenDestroyed>();
  value->onDestroy = [&cell] {
    onOtherThreadAndWait([&cell] {
      (void)cell.get();
      cell.update([](std::shared_ptr<UsesCellWhenDestroyed> current) { return current; });
    });
  };
  return value;
}

TEST(Cell, ReplacedValuesAreDestroyedAfterTheLocksAreReleased) {
  const std::function<void(FinalizedCell&)> replacements[] = {
      [](FinalizedCell& cell) { cell.set(nullptr); },
      [](FinalizedCell& cell) { cell.update([](std::shared_ptr<UsesCellWhenDestroyed>) { return nullptr; }); },
  };
  for (const auto& replace : replacements) {
    FinalizedCell cell;
    cell.set(valueUsing(cell));
    replace(cell);
    EXPECT_EQ(cell.get(), nullptr);
  }
}

TEST(Cell, TheValueReadByAnUpdateIsReleasedUnlockedToo) {
  // Another thread replaces the value while the update's change runs, so
  // the copy the update read is the last one left.
  FinalizedCell cell;
  cell.set(valueUsing(cell));
  cell.update([&](std::shared_ptr<UsesCellWhenDestroyed> current) {
    std::thread([&cell] { cell.set(nullptr); }).join();
    return current == nullptr ? nullptr : std::make_shared<UsesCellWhenDestroyed>();
  });
  EXPECT_NE(cell.get(), nullptr);
}

// A failure whose printed form holds every kind of byte, a NUL among them.
class BinaryFailure : public TrevaloError {
 public:
  std::string printed() const override { return std::string("bytes \0\x01\xff end", 13); }
};

TEST(ThreadEntry, AFailureThatEscapesABodyIsPrintedWholeWithItsPrefix) {
  const BackgroundThreads reused(std::chrono::milliseconds(100));
  const std::function<void(std::string, std::function<void()>)> starters[] = {
      [](std::string prefix, std::function<void()> body) { startThread(std::move(prefix), std::move(body)); },
      [&reused](std::string prefix, std::function<void()> body) { reused.run(std::move(prefix), std::move(body)); },
  };
  for (const auto& start : starters) {
    test_support::StdoutLines out;
    start("worker error: ", [] { throw BinaryFailure(); });
    EXPECT_TRUE(out.waitFor("worker error: " + BinaryFailure().printed() + "\n", std::chrono::seconds(5)));
  }
}

TEST(Channel, ABatchTakesEveryItemInPushOrder) {
  struct Case {
    const char* name;
    std::function<void(Channel<int>&)> fill;
    std::chrono::milliseconds gather;
    std::vector<int> batch;
  } cases[] = {
      // A push asks for the items at once, however long they could gather.
      {"lazy items then a push", [](Channel<int>& c) { c.pushLazily(1); c.pushLazily(2); c.push(3); }, std::chrono::hours(1), {1, 2, 3}},
      {"a push then lazy items", [](Channel<int>& c) { c.push(1); c.pushLazily(2); }, std::chrono::hours(1), {1, 2}},
      // Lazy items alone are taken once the first has waited its time.
      {"lazy items only", [](Channel<int>& c) { c.pushLazily(1); c.pushLazily(2); }, std::chrono::milliseconds(0), {1, 2}},
      // A close hands over what is there, and nothing after it.
      {"lazy items then a close", [](Channel<int>& c) { c.pushLazily(1); c.close(); }, std::chrono::hours(1), {1}},
  };
  for (const auto& c : cases) {
    Channel<int> channel;
    c.fill(channel);
    std::deque<int> batch = channel.takeBatch(c.gather);
    EXPECT_EQ(std::vector<int>(batch.begin(), batch.end()), c.batch) << c.name;
    EXPECT_EQ(channel.size(), 0u) << c.name;
  }
  Channel<int> closed;
  closed.close();
  EXPECT_TRUE(closed.takeBatch(std::chrono::hours(1)).empty());
}

TEST(Channel, ALazyItemWakesATakerThatWaitsOnAnEmptyChannel) {
  Channel<int> channel;
  auto taken = std::async(std::launch::async, [&] { return channel.takeBatch(std::chrono::milliseconds(1)); });
  channel.pushLazily(7);
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(taken.get(), std::deque<int>{7});
}

// Askers that queue up while the turn is held get it one at a time, in the
// order in which they asked, and a late asker does not pass them.
TEST(FifoTurn, AskersGetTheTurnOneAtATimeInTheOrderTheyAsked) {
  constexpr int kAskers = 8;
  FifoTurn turn;
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  auto ask = [&](int who) {
    FifoTurn::Held held(turn);
    int now = ++inside;
    mostInside = std::max(mostInside.load(), now);
    {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(who);
    }
    std::this_thread::yield();
    --inside;
  };
  std::vector<std::thread> askers;
  {
    FifoTurn::Held first(turn);
    for (int who = 0; who < kAskers; ++who) {
      askers.emplace_back(ask, who);
      // The next asker starts only once this one waits in line.
      while (turn.waiting() != who + 1) std::this_thread::yield();
    }
  }
  for (auto& asker : askers) asker.join();
  std::vector<int> expected(kAskers);
  for (int who = 0; who < kAskers; ++who) expected[who] = who;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(turn.waiting(), 0);
  // Free again: taken at once.
  FifoTurn::Held again(turn);
}

// Many threads taking the turn over and over never hold it together, and
// every one of them gets it.
TEST(FifoTurn, ManyThreadsNeverHoldTheTurnTogether) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  FifoTurn turn;
  int counter = 0;  // guarded by turn
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        FifoTurn::Held held(turn);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
}  // namespace trevalo
