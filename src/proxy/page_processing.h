// The page operation of page requests: every game page fetched on the page
// road (the browser's page, the pages scripts load, the settings store)
// is fetched on the session's connection, run through
// "scripts/process-page.lua" and recorded in the ascension's page-load log.
//
// processPage returns as soon as the fetch is queued. A worker thread of
// the page waits for the fetch, runs the script and starts the thread that
// writes the page-load row; the caller's handle never raises: a failed
// fetch becomes an error page under "/error", a script error the
// unprocessed page with a red box.
//
// Thread-safety: every function may be called from any thread; several
// pages may be in progress at once, their requests reaching the game server
// in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "proxy/background.h"
#include "qeth/util_types.h"

namespace trevalo {

// The page-load rows on their way to the log: each is counted in when its
// logging thread is started and out when that thread has seen the row
// committed (or given it up), so that a request can wait for the rows of
// its pages before it answers. One for the whole program: the cached
// script instances that load pages keep the page operations of the request
// that made them.
//
// Thread-safety: safe for concurrent use.
class PendingPageLoads {
 public:
  void started();
  void finished();
  // The number of rows started so far.
  uint64_t startedCount() const;
  // Waits, at most timeout, until every started row is finished; false
  // when the time ran out.
  bool waitUntilFinished(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;       // guarded by mu_
  uint64_t started_ = 0;  // guarded by mu_
};

// The parameters a page script sees: the query parameters of requested,
// then those of retrieved, then the form parameters; absent groups add
// nothing.
Params scriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& form);

// Takes the status-before handle, the time and the state snapshot, starts
// the fetch with ref's fetchPageFn and the page's worker on one of threads
// (which also runs the page-load logging), and returns the handle of the
// PageResult. Every wait yields the same result. The page's row is counted
// in pending when it is given.
Waitable<PageResult> processPage(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                                 const OptParams& params, std::shared_ptr<PendingPageLoads> pending = nullptr);

}  // namespace trevalo
