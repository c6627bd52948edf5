// The road of a page request, stage by stage: data check, reference
// preparation, dispatch, the records kept before the answer.
#include "proxy/proxy.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "logging.h"
#include "proxy/page_road.h"
#include "proxy/request_context.h"
#include "proxy/request_operations.h"
#include "proxy/state_gate.h"
#include "qeth/util.h"
#include "trevalo_server/database_owners.h"

namespace trevalo {

namespace {

// Stage 1: the data-file check, on a thread of its own that nobody waits for.
void startDataFileCheck(const ProxyContext& context) {
  if (!context.dataUpdater) return;
  try {
    context.threads.run("data file check error: ",
                        [updater = context.dataUpdater] { updater->load_data_in_background(); });
  } catch (...) {
    logging_detail::printFailure("data file check error: ", std::current_exception());
  }
}

// Stage 2: the prepared reference.
RefType prepareReference(const Uri& uri, const RefType& ref, const ProcessingRefStuff& operations) {
  return log_time_interval(ref, "make ref for: " + uri.toString(), [&] { return loadState(ref, operations); });
}

// Stage 3: what every handler may use; building it has no effect.
RequestContext requestContext(const Uri& uri, const OptParams& params, const RefType& ref,
                              const ProcessingRefStuff& operations, RefType prepared) {
  RequestContext request;
  request.operations = operations;
  request.prepared = std::move(prepared);
  request.allParams = allParameters(uri, params);
  request.bodyParams = params;
  request.requestUri = uri;
  request.requestRef = ref;
  request.pageFetch = [prepared = request.prepared, uri, params] {
    return prepared.processing().processPageFn(prepared, uri, params).get();
  };
  return request;
}

// A page whose handler is not part of the program yet answers with the
// failure answer that names it.
PageHandler missingPage(const std::string& what, const Uri& uri) {
  return [what, path = uri.path]() -> Response { throw InternalError(what + " (" + path + ") is not available yet"); };
}

// Stage 4: the dispatch on the exact path.
Response dispatch(const RequestContext& request) {
  const std::string& path = request.requestUri.path;
  static constexpr std::pair<const char*, const char*> kLocalPages[] = {
      {"/custom-clear-lua-script-cache", "The clear-cache page"},
      {"/custom-load-settings", "The load-settings page"},
      {"/custom-logs", "The log pages"},
      {"/custom-settings", "The settings page"},
      {"/custom-store-settings", "The store-settings page"},
      {"/trevalo-automation-script", "The automation page"},
  };
  for (const auto& [localPath, name] : kLocalPages) {
    if (path == localPath) return stateGate(missingPage(name, request.requestUri), request);
  }
  if (path == "/login.php" && request.bodyParams) {
    return stateGate(missingPage("The login", request.requestUri), request);
  }
  return pageRoad(request);
}

// How long an answer waits for the rows of its pages at most. A row needs
// the game's status after its page, which normally comes within a moment;
// an answer is not held back longer for a status request that hangs.
constexpr std::chrono::seconds kRowsWait{2};
// How long it waits for the state database's commit at most.
constexpr std::chrono::seconds kStateWait{30};

// Stage 5: before the browser sees the answer of a request that loaded
// pages (rows were started since startedBefore), their rows and the state
// values their scripts set are committed, so that a page the player has
// seen stays in the log and the state even when the program is killed the
// moment after.
void keepRecords(const RefType& prepared, PendingPageLoads& pending, uint64_t startedBefore) {
  if (pending.startedCount() == startedBefore) return;
  pending.waitUntilFinished(kRowsWait);
  // Without a readable state no script could set a value.
  if (!prepared.stateValid) return;
  try {
    // The owner runs its queue in order: once this no-op is committed, so
    // is every state write queued before it. A failure is printed by the
    // owner thread.
    auto [operation, committed] = dbOperationWithResult(DbTransaction::Shared, [](Database&) {});
    prepared.sessionData().stateDatabase(prepared, std::move(operation));
    committed.wait_for(kStateWait);
  } catch (...) {
    logging_detail::printFailure("page records error: ", std::current_exception());
  }
}

}  // namespace

Response handleRequest(const ProxyContext& context, const Uri& uri, const OptParams& params, const RefType& ref) {
  startDataFileCheck(context);
  PendingPageLoads& pending = *context.pageLoads;
  const uint64_t startedBefore = pending.startedCount();
  const ProcessingRefStuff operations = pageRequestOperations(context.threads, context.pageLoads);
  RequestContext request = requestContext(uri, params, ref, operations, prepareReference(uri, ref, operations));
  try {
    Response response = log_time_interval(request.prepared, "run handler for: " + uri.toString(),
                                          [&] { return dispatch(request); });
    keepRecords(request.prepared, pending, startedBefore);
    return response;
  } catch (...) {
    keepRecords(request.prepared, pending, startedBefore);
    throw;
  }
}

std::function<Response(const Uri&, const OptParams&, const RefType&)> makeRequestHandler(ProxyContext context) {
  return [context = std::move(context)](const Uri& uri, const OptParams& params, const RefType& ref) {
    return handleRequest(context, uri, params, ref);
  };
}

}  // namespace trevalo
