// The page operation of page requests: every game page fetched on the page
// road (the browser's page, the pages scripts load, the settings store)
// is fetched on the session's connection, run through
// "scripts/process-page.lua" and recorded in the ascension's page-load log.
//
// processPage returns as soon as the fetch is queued. A worker of the
// page (on a thread of its own, or in the caller's for processPageInline)
// waits for the fetch, runs the script and starts the thread that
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

#include "page_load_log.h"
#include "support/reused_threads.h"
#include "qeth/util_types.h"

namespace trevalo {

// The page-load rows on their way to the log, from the start of their
// logging (waiting for the two statuses) to their commit. Nobody's answer
// waits for them; but when too many rows, or too many bytes of row text,
// wait, a new page load waits until the backlog falls below the bound (and
// says so once on standard output), so memory stays bounded while the game
// is slow to give statuses or the disk to take rows. One for the whole
// program.
//
// Thread-safety: safe for concurrent use.
class PageLoadBacklog {
 public:
  static constexpr size_t kMaxRows = 8;
  static constexpr size_t kMaxBytes = 32u << 20;
  explicit PageLoadBacklog(size_t maxRows = kMaxRows, size_t maxBytes = kMaxBytes);

  // Blocks while the backlog is at or over its bound.
  void admit();
  // One row more, with bytes of text so far.
  void started(size_t bytes);
  // The row's text grew from before to after bytes.
  void grew(size_t before, size_t after);
  // The row of bytes is committed or given up.
  void finished(size_t bytes);
  // Waits, at most timeout, until no row waits; false when the time ran out.
  bool waitUntilEmpty(std::chrono::milliseconds timeout);
  // The state text of the last row, for the rows that follow.
  StateTexts& stateTexts() { return stateTexts_; }

 private:
  bool full() const;  // REQUIRES: mu_ held

  const size_t maxRows_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t rows_ = 0;      // guarded by mu_
  size_t bytes_ = 0;     // guarded by mu_
  bool warned_ = false;  // guarded by mu_: the wait was told since the backlog was last empty
  StateTexts stateTexts_;
};

// The parameters a page script sees: the query parameters of requested,
// then those of retrieved, then the form parameters; absent groups add
// nothing. The form is read where it is (it must outlive the value): a big
// form is not copied for the scripts.
struct ScriptParameters {
  ScriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& form);
  ParamGroups groups() const { return {&requestedQuery, &retrievedQuery, form}; }

  Params requestedQuery;
  Params retrievedQuery;
  const Params* form;
};

// Waits while backlog (when given) is full, then takes the status-before
// handle, the time and the state snapshot, starts the fetch with ref's
// fetchPageFn and the page's worker on one of threads (which also runs the
// page-load logging, counted in backlog), and returns the handle of the
// PageResult. Every wait yields the same result; the result never waits
// for the page-load row.
Waitable<PageResult> processPage(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                                 OptParams params, std::shared_ptr<PageLoadBacklog> backlog = nullptr);

// processPage for a caller that waits for the result at once: the same
// steps, the page's worker run in the caller's thread (the page-load
// logging still on one of threads), and its result returned. Never
// raises but for want of memory.
PageResult processPageInline(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                          OptParams params, std::shared_ptr<PageLoadBacklog> backlog = nullptr);

}  // namespace trevalo
