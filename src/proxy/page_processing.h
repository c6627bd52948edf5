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

#include "proxy/background.h"
#include "qeth/util_types.h"

namespace trevalo {

// The parameters a page script sees: the query parameters of requested,
// then those of retrieved, then the form parameters; absent groups add
// nothing.
Params scriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& form);

// Takes the status-before handle, the time and the state snapshot, starts
// the fetch with ref's fetchPageFn and the page's worker on one of threads
// (which also runs the page-load logging), and returns the handle of the
// PageResult. Every wait yields the same result.
Waitable<PageResult> processPage(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                                 const OptParams& params);

}  // namespace trevalo
