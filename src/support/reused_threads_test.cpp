#include "support/reused_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/failures.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

BackgroundThreads shortLived() { return BackgroundThreads(std::chrono::milliseconds(100)); }

TEST(BackgroundThreadsTest, BodiesThatWaitForEachOtherNeverWaitForAFreeThread) {
  const BackgroundThreads threads = shortLived();
  // Each body waits for the next one; none can finish until the deepest has.
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 0;
    return runInBackground<int>(threads, "chain: ", [&chain, depth] { return chain(depth - 1) + 1; }).get();
  };
  EXPECT_EQ(chain(64), 64);
}

// Waits until n threads wait for work; a thread is idle only once its body
// has returned, which no signal of the body itself can tell.
void waitUntilIdle(const BackgroundThreads& threads, size_t n) {
  while (threads.idleThreads() < n) std::this_thread::yield();
}

TEST(BackgroundThreadsTest, TheThreadThatBecameIdleLastTakesTheNextBody) {
  const BackgroundThreads threads(std::chrono::milliseconds(60000));
  constexpr int kThreads = 3;
  OneShot<void> releases[kThreads];
  std::thread::id ids[kThreads];
  std::vector<Waitable<int>> started;
  for (int i = 0; i < kThreads; ++i) {
    started.push_back(runInBackground<int>(threads, "test: ", [&, i, release = releases[i].waitable()] {
      ids[i] = std::this_thread::get_id();
      release.wait();
      return i;
    }));
  }
  // They end, and become idle, in turn: the last one is the warmest.
  for (int i = 0; i < kThreads; ++i) {
    releases[i].set_value();
    started[i].get();
    waitUntilIdle(threads, i + 1);
  }
  for (int round = 0; round < 3; ++round) {
    const std::thread::id ran =
        runInBackground<std::thread::id>(threads, "test: ", [] { return std::this_thread::get_id(); }).get();
    EXPECT_EQ(ran, ids[kThreads - 1]) << "round " << round;
    waitUntilIdle(threads, kThreads);
  }
}

TEST(BackgroundThreadsTest, EveryBodyRunsAndEveryHandleIsFilled) {
  const BackgroundThreads threads = shortLived();
  std::atomic<int> ran{0};
  std::vector<Waitable<int>> results;
  for (int i = 0; i < 500; ++i) {
    results.push_back(runInBackground<int>(threads, "count: ", [&ran, i] {
      ++ran;
      if (i % 7 == 0) throw InternalError("seventh");
      return i;
    }));
  }
  for (int i = 0; i < 500; ++i) {
    if (i % 7 == 0) {
      EXPECT_THROW(results[static_cast<size_t>(i)].get(), InternalError);
    } else {
      EXPECT_EQ(results[static_cast<size_t>(i)].get(), i);
    }
  }
  EXPECT_EQ(ran.load(), 500);
}

// With an idle limit of a millisecond, bodies handed over at about that
// pace reach threads whose wait is running out: a body handed to a thread
// just as its wait ends must still run, on it or on a new thread.
TEST(BackgroundThreadsTest, ABodyHandedOverAsTheIdleLimitRunsOutStillRuns) {
  const BackgroundThreads threads(std::chrono::milliseconds(1));
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    const auto handedAt = std::chrono::steady_clock::now();
    std::vector<Waitable<int>> results;
    for (int k = 0; k <= i % 3; ++k) {
      results.push_back(runInBackground<int>(threads, "race: ", [&ran, k] {
        ++ran;
        return k;
      }));
    }
    for (size_t k = 0; k < results.size(); ++k) ASSERT_EQ(results[k].get(), static_cast<int>(k)) << i;
    // Spread the next hand-off around the moment the idle threads give up.
    const auto pause = std::chrono::microseconds(700 + 100 * (i % 7));
    while (std::chrono::steady_clock::now() - handedAt < pause) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 300 / 3 * (1 + 2 + 3));
}

TEST(BackgroundThreadsTest, AFailureThatEscapesABodyIsPrintedWithItsPrefix) {
  const BackgroundThreads threads = shortLived();
  test_support::StdoutLines out;
  threads.run("page worker error: ", [] { throw InternalError("lost page"); });
  EXPECT_TRUE(out.waitFor("page worker error: InternalError \"lost page\"\n"));
}

// A starter that can start no thread, as when the process has run out of them.
void noThread(std::string, std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
}

TEST(RunInBackgroundTest, WithoutAThreadTheHandleHoldsTheFailureOrTheAnswerGivenForIt) {
  bool ran = false;
  Waitable<int> failed = runInBackground<int>(noThread, "x: ", [&ran] {
    ran = true;
    return 1;
  });
  EXPECT_THROW(failed.get(), std::system_error);
  Waitable<int> answered = runInBackground<int>(
      noThread, "x: ", [] { return 1; }, [](const std::exception_ptr& failure) { return failure ? 7 : 0; });
  EXPECT_EQ(answered.get(), 7);
  Waitable<int> answerFailed = runInBackground<int>(
      noThread, "x: ", [] { return 1; }, [](const std::exception_ptr&) -> int { throw InternalError("no answer"); });
  EXPECT_THROW(answerFailed.get(), InternalError);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace trevalo
