// The last step of a page that goes to the browser: "scripts/printer.lua"
// shapes it and it is wrapped in a 200 HTML response.
//
// Thread-safety: may be called from any thread; runs the printer script in
// the caller's thread.
#pragma once

#include <string>

#include "qeth/http_message.h"
#include "qeth/util_types.h"

namespace trevalo {

// Runs the printer script over text (script parameters: the query
// parameters of requested, then of retrieved, then params) inside the
// "printing: " interval, and builds the response inside "making response":
// status 200, "Content-Type" "text/html; charset=UTF-8", "Cache-Control"
// "no-cache", then extraHeaders. A printer script error gives the unprinted
// text with a red "printer.lua error: " box, and prints nothing.
// THROWS what the script runner raises instead of returning a script error.
Response makeResponse(const RefType& ref, const Uri& requested, const Uri& retrieved, const Headers& extraHeaders,
                      const OptParams& params, std::string text);

}  // namespace trevalo
