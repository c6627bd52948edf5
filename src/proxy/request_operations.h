// The page operations a request carries in its reference, and the state
// load that turns the connection thread's reference into the prepared
// reference of a page request.
//
// Page requests get processPage (page_processing.h), fetchPageAsync,
// pipedRequest and getSessionStatus; chat and favicon requests get
// fetchPageUnprocessed, pipedRequest without status reset, pipedRequest and
// getSessionStatus. Every operation returns at once with a handle that any
// thread may wait on any number of times, always with the same outcome
// (a status handle whose fetch failed fetches again at its next wait).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <memory>

#include "support/reused_threads.h"
#include "proxy/page_processing.h"
#include "qeth/util_types.h"

namespace trevalo {

// The four operations of a page request, in field order; processPage runs
// its page workers and logging on threads and counts its rows in backlog
// (when given).
ProcessingRefStuff pageRequestOperations(BackgroundThreads threads,
                                         std::shared_ptr<PageLoadBacklog> backlog = nullptr);

// A copy of ref with operations (pageRequestOperations) installed and stateValid
// set exactly when the status wait and loadStateFromDatabase both
// succeeded. Raises nothing: a failure prints "loadstate exception: " and
// the printed failure, and leaves stateValid false. Blocks while the status
// is fetched and while the state database reads the state sets.
RefType loadState(const RefType& ref, const ProcessingRefStuff& operations);

// Writes the "files-downloaded.txt" line (the URI, two blanks, the printed
// parameters), then queues the request through ref's requestFn with the
// status reset set, so the session gets a new empty status slot and a
// background refresh behind the page. The handle yields the fetched page or
// raises the request's failure on every wait; the page is requested once.
Waitable<PageReply> fetchPageAsync(const RefType& ref, const Uri& uri, const OptParams& params);

// A handle bound to the status slot that is current now. Waiting takes the
// slot's lock; an empty slot is filled while the lock is held, from the
// status request its page fetch sent (queued) or else with getStatus, so one
// slot causes at most one status request at a time. A failed fetch leaves
// the slot empty and is raised to that waiter.
StatusAction getSessionStatus(const RefType& ref);
// (slotStatus of qeth/api.h on the current slot.)

// The fetch through ref's fetchPageFn, as a page (never an error page): no
// script, no page-load record; the waiting runs on one of threads. The
// fetch's failure is raised to the waiter.
Waitable<PageResult> fetchPageUnprocessed(BackgroundThreads threads, const RefType& ref, const Uri& uri,
                                          const OptParams& params);

}  // namespace trevalo
