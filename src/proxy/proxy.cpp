// The road of a page request, stage by stage: data check, reference
// preparation, dispatch, the records kept before the answer.
#include "proxy/proxy.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "logging.h"
#include "support/reused_threads.h"
#include "proxy/page_road.h"
#include "proxy/request_context.h"
#include "proxy/request_operations.h"
#include "proxy/state_gate.h"
#include "qeth/login_form.h"
#include "qeth/util.h"
#include "state.h"
#include "trevalo_server/lost_writes_page.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// Stage 1: the data-file check, on a thread of its own that nobody waits for.
// A check that would find the data fresh does nothing, so the markers are
// read here first and no thread is woken for it: a rebuild that may be due
// (or a marker that cannot be read) still gets its thread, which checks
// again and reports what it finds.
void startDataFileCheck(const ProxyContext& context) {
  if (!context.dataUpdater) return;
  if (!context.dataUpdater->rebuild_may_be_due()) return;
  try {
    context.threads.run("data file check error: ",
                        [updater = context.dataUpdater] { updater->load_data_in_background(); });
  } catch (...) {
    printFailure("data file check error: ", std::current_exception());
  }
}

// Stage 2: the prepared reference.
RefType prepareReference(const Uri& uri, const RefType& ref, const ProcessingRefStuff& operations) {
  return log_time_interval(ref, {"make ref for: ", loggedUri(uri)}, [&] { return loadState(ref, operations); });
}

// Stage 3: what every handler may use; building it has no effect.
// The form is moved in, not copied: a big form is held as few times as can be.
RequestContext requestContext(const Uri& uri, OptParams params, const RefType& ref, ProcessingRefStuff operations,
                              RefType prepared) {
  RequestContext request;
  request.operations = std::move(operations);
  request.prepared = std::move(prepared);
  request.queryParams = getQueryParams(uri).value_or(Params{});
  request.bodyParams = std::move(params);
  request.requestUri = uri;
  request.requestRef = ref;
  request.pageFetch = [](const RequestContext& r) { return processPageNow(r.prepared, r.requestUri, r.bodyParams); };
  return request;
}

// The log pages, or the failure answer naming them when the program has
// none.
std::string logsPageOf(const ProxyContext& context, const Uri& uri, const std::optional<std::string>& which) {
  if (!context.logsPage) throw InternalError("The log pages (" + uri.path + ") are not available");
  return context.logsPage(which);
}

void startLogCompression(const ProxyContext& context, const std::string& name, int64_t ascension) {
  if (!context.startLogCompression) {
    printLine("Log compression is not available: the logs of earlier ascensions stay uncompressed.");
    return;
  }
  context.startLogCompression(name, ascension);
}

// Stage 4: the dispatch: the local pages on their exact path, the login on
// the login page as the game reads its path.
Response dispatch(const ProxyContext& context, const RequestContext& request) {
  const std::string& path = request.requestUri.path;
  const Uri& uri = request.requestUri;
  const RefType& prepared = request.prepared;
  const PasswordCheck check = [&request](const RefType& ref) { return pagePasswordCheck(request.allParams(), ref); };
  const std::pair<const char*, PageHandler> localPages[] = {
      {"/custom-clear-lua-script-cache", [&] { return clearScriptCachePage(uri, check, prepared); }},
      {"/custom-load-settings", [&] { return loadSettingsPage(uri, check, prepared); }},
      {"/custom-logs",
       [&] {
         return logsPage(uri, [&](const std::optional<std::string>& which) { return logsPageOf(context, uri, which); });
       }},
      {"/custom-settings", [&] { return settingsPage(uri, request.bodyParams, request.allParams(), check, prepared); }},
      {"/custom-store-settings", [&] { return storeSettingsPage(uri, check, prepared); }},
      {"/trevalo-automation-script",
       [&] { return automationPage(uri, request.bodyParams, request.allParams(), check, prepared); }},
  };
  for (const auto& [localPath, page] : localPages) {
    if (path == localPath) return stateGate(page, request);
  }
  // Every request of the login page that could carry a login goes to the
  // login, which forwards only the hash form: a path written another way,
  // or a password in the query, must not take the page road to the game.
  if (loginKind(uri, request.bodyParams) != LoginKind::NotALogin) {
    return stateGate(
        [&] {
          return handleLogin(request.requestRef, uri, prepared, request.bodyParams.value_or(Params{}),
                             [&](const std::string& name, int64_t ascension) {
                               startLogCompression(context, name, ascension);
                             });
        },
        request);
  }
  return pageRoad(request);
}

// How long an answer waits for the state database's commit at most.
constexpr std::chrono::seconds kStateWait{30};

// Stage 5: before the browser sees the answer, the state values that the
// request set are committed, so that they stay even when the program is
// killed the moment after. A request in whose time the session set no
// value waits for nothing; a failed write has been printed by its owner
// thread, and is told on this page (stage 6). (Script instances are
// cached per session and may outlive the request that made them, so the
// writes are counted per session.)
void keepStateWrites(const RefType& prepared, uint64_t writesBefore) {
  const std::shared_ptr<StateWriteCommits>& writes = prepared.sessionData().stateWrites;
  if (writes && !writes->waitForWritesAfter(writesBefore, kStateWait)) {
    printLine("page records error: the state database did not commit this request's values within 30 s");
  }
}

}  // namespace

Response handleRequest(const ProxyContext& context, const Uri& uri, OptParams params, const RefType& ref) {
  startDataFileCheck(context);
  ProcessingRefStuff operations = pageRequestOperations(context.threads, context.pageLoads);
  const std::shared_ptr<StateWriteCommits>& writes = ref.sessionData().stateWrites;
  const uint64_t writesBefore = writes ? writes->count() : 0;
  RefType prepared = prepareReference(uri, ref, operations);
  RequestContext request = requestContext(uri, std::move(params), ref, std::move(operations), std::move(prepared));
  try {
    Response response = log_time_interval(request.prepared, {"run handler for: ", loggedUri(uri)},
                                          [&] { return dispatch(context, request); });
    keepStateWrites(request.prepared, writesBefore);
    // Stage 6: a page tells the writes the database owners gave up: this
    // request's own values, settled by stage 5, and those lost since the
    // last page (page-load rows are written in the background). One
    // uncontended lock per answer.
    tellLostWrites(request.prepared.sessionData().lostWrites.get(), response);
    return response;
  } catch (...) {
    keepStateWrites(request.prepared, writesBefore);
    throw;
  }
}

std::function<Response(const Uri&, OptParams, const RefType&)> makeRequestHandler(ProxyContext context) {
  return [context = std::move(context)](const Uri& uri, OptParams params, const RefType& ref) {
    return handleRequest(context, uri, std::move(params), ref);
  };
}

}  // namespace trevalo
