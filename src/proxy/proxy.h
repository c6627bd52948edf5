// The request handler of ordinary page requests: starts the background
// data-file check, prepares the request's reference (page operations
// installed, session state loaded) and dispatches on the request path to the
// local pages and the login behind the state gate, or to the page road.
//
// Thread-safety: handleRequest runs on the connection thread of its
// request, one request at a time process-wide.
#pragma once

#include <functional>
#include <memory>

#include "hardcoded_game_stuff/game_data_update.h"
#include "support/reused_threads.h"
#include "proxy/local_pages.h"
#include "proxy/login.h"
#include "proxy/page_processing.h"
#include "qeth/http_message.h"
#include "qeth/util_types.h"

namespace trevalo {

// What the handler needs beyond the request; made once at server start.
struct ProxyContext {
  // Checks the game data at the start of every request; never awaited
  // (a thread is started only when its markers show a rebuild may be due).
  // Absent: no check.
  std::shared_ptr<GameDataUpdater> dataUpdater;
  // Run the page workers, the page-load logging and the data checks.
  BackgroundThreads threads;
  // The pages of "/custom-logs". Empty: those pages fail, naming
  // themselves.
  LogsPageFn logsPage = nullptr;
  // Started after each successful login. Empty: one line says that the
  // earlier logs are not compressed.
  StartLogCompression startLogCompression = nullptr;
  // The page-load rows not yet committed; nobody's answer waits for them,
  // but a new page load waits while too many do.
  std::shared_ptr<PageLoadBacklog> pageLoads = std::make_shared<PageLoadBacklog>();
};

// The response of the handler chosen for the request, unchanged. Timing
// intervals "make ref for: " (loadState, on ref) and "run handler for: "
// (the dispatch, on the prepared reference) carry the request URI.
// When the request's scripts or pages set state values, it returns (or
// throws) only once those writes are committed (waiting at most 30 s), so
// a value the player has seen the effect of survives a killed program; that
// wait needs no game reply. It never waits for page-load rows.
// THROWS what the chosen handler throws; the browser then gets the failure
// answer.
Response handleRequest(const ProxyContext& context, const Uri& uri, OptParams params, const RefType& ref);

// handleRequest bound to context, in the form the server calls it.
std::function<Response(const Uri&, OptParams, const RefType&)> makeRequestHandler(ProxyContext context);

}  // namespace trevalo
