// The responses the proxy builds for the browser: the three builders every
// answering step uses, the answer of the liveness path, the 503 answer while
// the data files load, the failure answer of a request whose handling
// failed, the refusal of a clear-text login and the 403 refusal. No response carries a Content-Length: the connection is closed
// after the body.
//
// Thread-safety: pure functions.
#pragma once

#include <exception>
#include <string>

#include "qeth/http_message.h"
#include "support/uri.h"

namespace trevalo {

inline constexpr const char* kLoadingDataBody = "Error: Trevalo is still loading data files. Try again in a minute.";
inline constexpr const char* kAliveBody = "Trevalo is alive.";
inline constexpr const char* kLoginRefusedText =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
    "especially for proxy connections. Enable javascript to use Qeth's safer hash-based login system!";
inline constexpr const char* kOtherOriginText =
    "Error: Trevalo does not take a form sent by a page of another site.";

// 200 with "Content-Type: text/html; charset=UTF-8", "Cache-Control:
// no-cache", then the caller's headers (nothing replaced or merged). The uri
// is the page being answered; it does not enter the response.
Response make_html_response(std::string body, const Uri& uri, const Headers& headers);
// 200 with the caller's headers only.
Response make_bare_response(std::string body, const Uri& uri, const Headers& headers);
// 302 with the two default headers, then the caller's headers.
Response make_redirect_response(std::string body, const Uri& uri, const Headers& headers);

// "Content-Type: text/plain; charset=UTF-8", "Cache-Control: no-cache".
Headers plainTextHeaders();
// 503 with the plain-text headers and kLoadingDataBody.
Response loadingDataResponse();
// 200 with the plain-text headers and kAliveBody.
Response aliveResponse();
// 500 with the plain-text headers and "Error:\n\n" + the printed failure.
Response failureResponse(const std::exception_ptr& failure);
// The refusal of a login that would send the password in clear text: 200
// with the two default HTML headers and kLoginRefusedText.
Response loginRefusedResponse();
// 403 with the plain-text headers and the one-line reason as the body.
Response forbiddenResponse(std::string reason);

}  // namespace trevalo
