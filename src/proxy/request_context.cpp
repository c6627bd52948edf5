/*
 * Joins the query and body parameters of a request into one list, keeping order and duplicates.
 */
#include "proxy/request_context.h"

#include "qeth/util.h"

namespace trevalo {

Params allParameters(const Uri& uri, const OptParams& bodyParams) {
  Params all = getQueryParams(uri).value_or(Params{});
  if (bodyParams) all.insert(all.end(), bodyParams->begin(), bodyParams->end());
  return all;
}

}  // namespace trevalo
