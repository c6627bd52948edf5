#include "support/reused_threads.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/failures.h"
#include "support/concurrency.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

struct Job {
  std::string prefix;
  std::function<void()> body;
};

}  // namespace

struct BackgroundThreads::Rep {
  explicit Rep(std::chrono::milliseconds limit) : idleLimit(limit) {}

  // A thread waiting for work; a job is handed to it directly. Shared by
  // the waiting thread and the one that hands it a job, which tells it
  // after releasing the lock (told under the lock, the waiter would wake
  // only to wait for the lock again).
  struct Waiter {
    std::condition_variable cv;
    std::optional<Job> job;
  };

  const std::chrono::milliseconds idleLimit;
  std::mutex mu;
  // Guarded by mu: the threads waiting for a job, the one that became idle
  // last at the back. It takes the next job: its caches and its processor
  // are the likeliest to be warm still, and a thread woken on a processor
  // that had gone to sleep costs tens of microseconds more.
  std::vector<std::shared_ptr<Waiter>> idle;

  // The life of one thread: its first job, then the jobs handed to it while
  // it waits, each run outside the lock.
  void serve(Job job) {
    const auto me = std::make_shared<Waiter>();
    for (;;) {
      try {
        job.body();
      } catch (...) {
        printFailure(job.prefix, std::current_exception());
      }
      // The job's captures go before the lock is taken again: they may run
      // foreign destructors.
      job = Job{};
      std::unique_lock<std::mutex> lock(mu);
      idle.push_back(me);
      const bool got = me->cv.wait_for(lock, idleLimit, [&] { return me->job.has_value(); });
      if (!got) {
        std::erase(idle, me);
        return;
      }
      job = std::move(*me->job);
      me->job.reset();
    }
  }
};

BackgroundThreads::BackgroundThreads(std::chrono::milliseconds idleLimit) : rep_(std::make_shared<Rep>(idleLimit)) {}

void BackgroundThreads::run(std::string prefix, std::function<void()> body) const {
  Job job{std::move(prefix), std::move(body)};
  std::shared_ptr<Rep::Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(rep_->mu);
    if (!rep_->idle.empty()) {
      waiter = std::move(rep_->idle.back());
      rep_->idle.pop_back();
      waiter->job = std::move(job);
    }
  }
  if (waiter) {
    waiter->cv.notify_one();
    return;
  }
  // Every job handed over needs a thread of its own: none waits.
  // When no thread can start the job's captures go here, with no lock held.
  startThread("background thread error: ",
              [rep = rep_, job = std::move(job)]() mutable { rep->serve(std::move(job)); });
}

size_t BackgroundThreads::idleThreads() const {
  std::lock_guard<std::mutex> lock(rep_->mu);
  return rep_->idle.size();
}

}  // namespace trevalo
