// HTTP messages on the game-server side: building the requests the program
// sends to the game server (or through the upstream proxy to any server),
// encoding form bodies, and reading the responses of a persistent
// connection from its buffered stream.
//
// Thread-safety: makeServerRequest, encodeFormBody, normalizeForSending and
// headerPairs are pure. The reading functions use one stream from one thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qeth/http_lowlevel/reader.h"
#include "qeth/http_message.h"
#include "qeth/util_types.h"
#include "support/stream.h"

namespace trevalo {

// (printed header name, value), in the order of the headers.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A request for an absolute URI: GET without parameters, a form POST with
// them; headers "User-Agent", "Cookie" (when given), for a POST
// "Content-Type" and "Content-Length", then "Host" in the proxy form.
// The first of the pair is uri unchanged. Never throws.
std::pair<Uri, Request> makeServerRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                          const Uri& uri, const OptParams& params, bool proxyForm);

// application/x-www-form-urlencoded text of the pairs, in order.
std::string encodeFormBody(const Params& params);

// The request completed for sending: with proxyForm, a "Host" header holding
// the URI's authority is appended when missing; with close, every
// "Connection" header is replaced by one "Connection: close" in front; a
// "User-Agent" is added when missing.
Request normalizeForSending(Request request, bool close, bool proxyForm);

// The reading functions raise the failures of the handle as NetworkError
// (network.h), the connection layer's failure.

// The next line with "\n" appended (its LF removed, a CR before it kept).
// THROWS NetworkError at the end of the connection before any byte of a
// line, and on a socket failure.
std::string readHandleLine(BufferedStream& handle);

// The lines of one response head, up to and including the first line that
// is exactly CR LF. THROWS as readHandleLine, and for a head past the bounds
// of reader.h. With a budget: the head is one of the heads of a response
// that share it (see switchResponseFramed).
std::vector<std::string> readResponseHeadLines(BufferedStream& handle);
std::vector<std::string> readResponseHeadLines(BufferedStream& handle, HeadBudget& budget);

// The rest of the response after its head, following the status code and
// the headers. A failed head comes back unchanged. Body failures and bad
// framing come back as StreamError: a body shorter than its Content-Length
// is ErrorClosed. A response without a length is read to the end of the
// connection ("WARNING! No content-length header!" on standard output) and
// the stream is closed. A 417 reply when retryAllowed is off is
// ErrorParse "switchResponse Expectation failed" (never sent again); more
// than kMaxInterimReplies interim replies, or heads past the bounds of
// reader.h together, are ErrorParse as well.
// THROWS NetworkError for socket failures, and for a negative Content-Length.
StreamResult<Response> switchResponse(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                      const StreamResult<ResponseHead>& head, const Request& request);

// As switchResponse, the heads it reads sharing the budget with the first
// head (read with readResponseHeadLines and the same budget); also tells
// whether the response was read up to the end of the connection (the
// connection cannot carry another response).
StreamResult<Response> switchResponseFramed(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                            const StreamResult<ResponseHead>& head, const Request& request,
                                            HeadBudget& budget, bool& readToClose);

// The printed name and value of every header, in order.
HeaderPairs headerPairs(const Headers& headers);

}  // namespace trevalo
