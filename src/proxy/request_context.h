// What the dispatch of one page request hands to the handler it chooses
// (the page road, the state gate, the local pages and the login).
//
// Thread-safety: a value of one request, used by its request's thread in the page turn.
#pragma once

#include <functional>
#include <string>

#include "qeth/util_types.h"

namespace trevalo {

struct RequestContext {
  // Loads the page of the request it is given (the prepared reference, the
  // request URI and the body parameters) on the page road and waits for the
  // PageResult.
  std::function<PageResult(const RequestContext&)> pageFetch;
  // The request's reference after loadState.
  RefType prepared;
  // The query parameters of the request URI.
  Params queryParams;
  // Present exactly when the request had a non-empty body.
  OptParams bodyParams;
  // The query parameters, then the body parameters, read where they are:
  // a big form is not held twice. Lives as long as this context.
  ParamGroups allParams() const { return {&queryParams, bodyParams ? &*bodyParams : nullptr}; }
  Uri requestUri;
  // The reference the connection thread built, before loadState.
  RefType requestRef;
  // The page operations loadState installs (also for a second load).
  ProcessingRefStuff operations;
};

// The query parameters of uri followed by the body parameters, as one list
// of its own (allParams of a context holding them, copied).
Params allParameters(const Uri& uri, const OptParams& bodyParams);

}  // namespace trevalo
