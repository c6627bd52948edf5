#include "proxy/request_operations.h"

#include <mutex>

#include "logging.h"
#include "support/reused_threads.h"
#include "proxy/page_processing.h"
#include "qeth/api.h"
#include "qeth/http.h"
#include "state.h"
#include "support/print_line.h"

namespace trevalo {

ProcessingRefStuff pageRequestOperations(BackgroundThreads threads, std::shared_ptr<PageLoadBacklog> backlog) {
  // The game requests finish on the reused threads too: a page then starts
  // no thread of its own once the threads are warm.
  ThreadStarter start = threads;
  auto request = [start = std::move(start)](const RefType& ref, const Uri& uri, const OptParams& params, bool reset) {
    return pipedRequestOn(ref, uri, params, reset, start);
  };
  auto process = [threads, backlog](const RefType& ref, const Uri& uri, OptParams params) {
    return processPage(threads, ref, uri, std::move(params), backlog);
  };
  auto processNow = [threads = std::move(threads), backlog = std::move(backlog)](const RefType& ref, const Uri& uri,
                                                                                  OptParams params) {
    return processPageInline(threads, ref, uri, std::move(params), backlog);
  };
  return ProcessingRefStuff{process, fetchPageAsync, request, getSessionStatus, processNow};
}

RefType loadState(const RefType& ref, const ProcessingRefStuff& operations) {
  RefType prepared = ref;
  prepared.processingStuff = operations;
  try {
    // The identity is read from the status, so the status comes first.
    refreshStatus(prepared);
    loadStateFromDatabase(prepared);
    prepared.stateValid = true;
  } catch (...) {
    printFailure("loadstate exception: ", std::current_exception());
    prepared.stateValid = false;
  }
  return prepared;
}

Waitable<PageReply> fetchPageAsync(const RefType& ref, const Uri& uri, const OptParams& params) {
  log_file_retrieval(ref, uri, params);
  // The request layer's handle already keeps its outcome for every waiter
  // and is completed by its first waiter (or as its reply arrives), so it
  // serves as this operation's handle without a second waiting thread.
  return ref.processing().requestFn(ref, uri, params, true);
}

StatusAction getSessionStatus(const RefType& ref) { return slotStatus(ref, ref.sessionData().cachedStatus->get()); }

Waitable<PageResult> fetchPageUnprocessed(BackgroundThreads threads, const RefType& ref, const Uri& uri,
                                          const OptParams& params) {
  Waitable<PageReply> fetch = ref.processing().fetchPageFn(ref, uri, params);
  return runInBackground<PageResult>(threads, "fetch page error: ", [fetch] {
    const PageReply& reply = fetch.get();
    return PageResult{PageResult::Kind::Page, reply.body, reply.uri};
  });
}

}  // namespace trevalo
