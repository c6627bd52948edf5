// The responses the proxy builds for the browser: every answer is made
// here from a body and a short header list (no header of a game reply is
// passed on, and none carries a Content-Length: the connection is closed
// after the body).
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "qeth/http_message.h"
#include "support/uri.h"

namespace trevalo {

// 200 with "Content-Type" "text/html; charset=UTF-8", "Cache-Control"
// "no-cache", then headers. uri names the page answered; it does not enter
// the response.
Response make_html_response(const std::string& body, const Uri& uri, const Headers& headers);
// 200 with the given headers only.
Response make_bare_response(const std::string& body, const Uri& uri, const Headers& headers);
// 302 with the two default headers, then headers.
Response make_redirect_response(const std::string& body, const Uri& uri, const Headers& headers);

}  // namespace trevalo
