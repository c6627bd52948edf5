#include "support/reused_threads.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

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
  const std::chrono::milliseconds idleLimit;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;  // guarded by mu: handed over, not yet taken
  size_t waiting = 0;    // guarded by mu: threads waiting for a job

  // The life of one thread: take a job, run it outside the lock, wait again.
  void serve() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++waiting;
      const bool got = cv.wait_for(lock, idleLimit, [&] { return !jobs.empty(); });
      --waiting;
      if (!got) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job.body();
      } catch (...) {
        printFailure(job.prefix, std::current_exception());
      }
      // The job's captures go before the lock is taken again: they may run
      // foreign destructors.
      job = Job{};
      lock.lock();
    }
  }
};

BackgroundThreads::BackgroundThreads(std::chrono::milliseconds idleLimit) : rep_(std::make_shared<Rep>(idleLimit)) {}

void BackgroundThreads::run(std::string prefix, std::function<void()> body) const {
  std::unique_lock<std::mutex> lock(rep_->mu);
  rep_->jobs.push_back(Job{std::move(prefix), std::move(body)});
  // Every job handed over needs a waiting thread of its own.
  if (rep_->waiting >= rep_->jobs.size()) {
    lock.unlock();
    rep_->cv.notify_one();
    return;
  }
  try {
    startThread("background thread error: ", [rep = rep_] { rep->serve(); });
  } catch (...) {
    // No thread to take the job: it must not wait in the queue for ever.
    // Its captures go after the lock is released.
    Job lost = std::move(rep_->jobs.back());
    rep_->jobs.pop_back();
    lock.unlock();
    throw;
  }
}

}  // namespace trevalo
